// The texts of the string table, shown in message boxes.
//
// Texts land in two process-wide buffers: the caption text has one of its own,
// every other text shares messageText, so fetching one of texts 2 to 6 replaces
// the one fetched before.
#pragma once

namespace app {

constexpr int kTextCaption = 1;
constexpr int kTextNotInstalled = 2;
constexpr int kTextPatchFailed = 3;
constexpr int kTextPatchApplied = 4;
constexpr int kTextConfirm = 5;
constexpr int kTextSavegamesFailed = 6;

constexpr int kTextBufferLength = 200;
constexpr const char* kMissingText = "...";

extern char captionText[kTextBufferLength];
extern char messageText[kTextBufferLength];

// Returns text `id` in captionText (id 1) or messageText (any other id), valid
// until the next fetch into the same buffer. A text that cannot be loaded comes
// back as "..." and is traced; the caller never sees a failure.
const char* getString(int id);

}  // namespace app
