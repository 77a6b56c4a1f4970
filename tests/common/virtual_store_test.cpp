// The VirtualStore path mapping: which install directories have a VirtualStore
// folder, and how it is spelt.
#include "common/virtual_store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VirtualStoreTest, Mapping) {
  const char* const kLocal = "C:\\Users\\Ana\\AppData\\Local";
  const struct {
    const char* installDir;
    const char* windowsDrive;
    const char* localAppData;
    int result;
    const char* folder;
  } kCases[] = {
      {"C:\\Program Files (x86)\\Talbex\\Quorrin", "C:", kLocal, 1,
       "C:\\Users\\Ana\\AppData\\Local\\VirtualStore\\Program Files (x86)\\Talbex\\Quorrin\\"},
      // The payload stage's backslash, or the registry's own, adds nothing.
      {"C:\\Program Files (x86)\\Talbex\\Quorrin\\", "C:", kLocal, 1,
       "C:\\Users\\Ana\\AppData\\Local\\VirtualStore\\Program Files (x86)\\Talbex\\Quorrin\\"},
      {"C:\\Games\\Quorrin\\\\", "C:", "C:\\Users\\Ana\\AppData\\Local\\", 1,
       "C:\\Users\\Ana\\AppData\\Local\\VirtualStore\\Games\\Quorrin\\"},
      // Drive letters in either case.
      {"c:\\Games\\Quorrin", "C:", kLocal, 1, "C:\\Users\\Ana\\AppData\\Local\\VirtualStore\\Games\\Quorrin\\"},
      {"E:\\Games\\Quorrin", "e:", "E:\\Profiles\\Ana\\Local", 1,
       "E:\\Profiles\\Ana\\Local\\VirtualStore\\Games\\Quorrin\\"},
      // The root of the drive.
      {"C:\\", "C:", kLocal, 1, "C:\\Users\\Ana\\AppData\\Local\\VirtualStore\\"},
      // Any character passes through as it is (UTF-8).
      {"C:\\Games\\Quorrin \xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0", "C:", "C:\\Users\\J\xc3\xb6rg\\AppData\\Local", 1,
       "C:\\Users\\J\xc3\xb6rg\\AppData\\Local\\VirtualStore\\Games\\Quorrin \xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0\\"},
      // Nothing is redirected off the Windows drive.
      {"D:\\Games\\Quorrin", "C:", kLocal, 0, ""},
      {"\\\\server\\share\\Quorrin", "C:", kLocal, 0, ""},
      {"C:Games\\Quorrin", "C:", kLocal, 0, ""},
      {"Games\\Quorrin", "C:", kLocal, 0, ""},
      {"", "C:", kLocal, 0, ""},
      {"C:\\Games\\Quorrin", "", kLocal, 0, ""},
      {"C:\\Games\\Quorrin", "C:", "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.installDir);
    char folder[common::kVirtualStoreLength] = "unchanged";
    const int result = common::virtualStoreFolder(c.installDir, c.windowsDrive, c.localAppData, folder, sizeof folder);
    EXPECT_EQ(c.result, result);
    if (result == 1) {
      EXPECT_EQ(std::string(c.folder), folder);
    }
  }
}

TEST(VirtualStoreTest, TheLongestFoldersWindowsTakesFitTheBuffer) {
  // Paths of 259 and 258 UTF-16 units (the install directory leaves one for
  // the stage's backslash), in characters of three bytes of UTF-8 each.
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xe6\xb8\xb8";
  const std::string local = "C:\\Users\\" + wide.substr(0, 250 * 3);
  const std::string installDir = "C:\\" + wide;
  char folder[common::kVirtualStoreLength];
  ASSERT_EQ(1, common::virtualStoreFolder(installDir.c_str(), "C:", local.c_str(), folder, sizeof folder));
  EXPECT_EQ(local + "\\VirtualStore\\" + wide + "\\", folder);
}

TEST(VirtualStoreTest, TooLongIsRefusedNeverCut) {
  const std::string local = "C:\\Users\\Ana\\AppData\\Local";
  const std::string installDir = "C:\\Games\\Quorrin";
  const std::string whole = local + "\\VirtualStore\\Games\\Quorrin\\";
  char folder[64];
  ASSERT_LT(whole.size(), sizeof folder);
  for (std::size_t size = whole.size() - 1; size <= whole.size() + 1; ++size) {
    SCOPED_TRACE(size);
    const int result =
        common::virtualStoreFolder(installDir.c_str(), "C:", local.c_str(), folder, static_cast<int>(size));
    if (size > whole.size()) {
      EXPECT_EQ(1, result);
      EXPECT_EQ(whole, folder);
    } else {
      EXPECT_EQ(-1, result);
      EXPECT_EQ(std::string(), folder);
    }
  }
}

}  // namespace
