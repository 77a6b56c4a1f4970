/*
 * Checks app::getString's text table and the trace helpers against the host world, which records
 * traces and can override any text id. Beyond the shipped texts, the tests cover the placeholder
 * and trace for a missing or empty text, one buffer shared by every text but the caption, the
 * 198-character cut, and the 199-character cap on traceFormat.
 */
#include "app/message_texts.h"
#include "common/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/run_patch.h"
#include "platform/host_platform.h"

namespace {

class MessageTextsTest : public ::testing::Test {
 protected:
  // A fresh world and run state for each test keep one test's overrides and traces out of the
  // next.
  void SetUp() override {
    host::resetWorld();
    app::resetRunState();
  }
};

TEST_F(MessageTextsTest, EveryTextOfTheTableAsShipped) {
  const struct {
    int id;
    const char* text;
  } kTexts[] = {
      {app::kTextCaption, "Quorrin Patch v%d.%02d"},
      {app::kTextNotInstalled, "Quorrin does not appear to be installed on your machine. Patch will exit."},
      {app::kTextPatchFailed, "There was an error during the patch process. Try rebooting, then run this patch again."},
      {app::kTextPatchApplied, "The patch was applied successfully."},
      {app::kTextConfirm, "This program will update your Quorrin files. Continue?"},
      {app::kTextSavegamesFailed,
       "There was a problem updating your saved games.  You may need to start with a new game."},
  };
  for (const auto& entry : kTexts) EXPECT_STREQ(entry.text, app::getString(entry.id)) << entry.id;
  EXPECT_TRUE(host::world().traces.empty());
}

TEST_F(MessageTextsTest, MissingOrEmptyTextIsPlaceholderAndTraced) {
  // An empty override is treated like a missing text.
  host::world().textOverrides[3] = "";
  EXPECT_STREQ("...", app::getString(7));
  EXPECT_STREQ("...", app::getString(3));
  EXPECT_STREQ("...", app::getString(0));
  // Id 0 is traced too, making three lines; only the first two are compared by text.
  ASSERT_EQ(3u, host::world().traces.size());
  EXPECT_EQ("getString() * couldn't get string 7 ***\n", host::world().traces[0]);
  EXPECT_EQ("getString() * couldn't get string 3 ***\n", host::world().traces[1]);
}

TEST_F(MessageTextsTest, CaptionTextHasItsOwnBufferOtherTextsShareOne) {
  const char* caption = app::getString(app::kTextCaption);
  const char* confirm = app::getString(app::kTextConfirm);
  EXPECT_STREQ("Quorrin Patch v%d.%02d", caption);
  EXPECT_STREQ("This program will update your Quorrin files. Continue?", confirm);
  const char* applied = app::getString(app::kTextPatchApplied);
  // Both calls return the same pointer, so a text must be used or copied before the next
  // non-caption call overwrites it; the next check shows confirm now reading the applied text.
  EXPECT_EQ(confirm, applied);
  EXPECT_STREQ("The patch was applied successfully.", confirm);
}

TEST_F(MessageTextsTest, LongTextIsCutTo198Characters) {
  host::world().textOverrides[4] = std::string(250, 'x');
  // The 250 characters come back as 198: a long text is cut, not refused.
  EXPECT_EQ(std::string(198, 'x'), app::getString(4));
}

TEST_F(MessageTextsTest, TraceFormatNeverWritesPastItsLine) {
  char guard[16];
  // These bytes are checked after the call as a canary against writes past the trace line.
  std::memset(guard, 0x5A, sizeof guard);
  std::string longName(500, 'n');
  common::traceFormat("  found opscript: %s version %lx, no appropriate patch.\n", longName.c_str(), 0x10000L);
  ASSERT_EQ(1u, host::world().traces.size());
  // The 500-character name yields a line capped at 199 characters, the same in the recorded trace
  // and in common::traceText.
  EXPECT_EQ(199u, host::world().traces[0].size());
  EXPECT_EQ(199u, std::strlen(common::traceText));
  for (unsigned char byte : guard) EXPECT_EQ(0x5A, byte);
}

TEST_F(MessageTextsTest, TracePassesTextUnchanged) {
  // Backslashes, the doubled pair included, come through as they are: trace does no escaping.
  common::trace("C:\\Games\\Quorrin\\\\savegame.000");
  common::trace("\n");
  common::traceFormat(" original fpan.s size is %d\n", 260253);
  ASSERT_EQ(3u, host::world().traces.size());
  EXPECT_EQ("C:\\Games\\Quorrin\\\\savegame.000", host::world().traces[0]);
  EXPECT_EQ("\n", host::world().traces[1]);
  EXPECT_EQ(" original fpan.s size is 260253\n", host::world().traces[2]);
}

}  // namespace
