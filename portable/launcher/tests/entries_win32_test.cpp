// Which reparse points are links (entries.cpp): links are opened, listed
// and removed as themselves; a cloud placeholder is the file or folder it
// stands for.
#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/win32_layer.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace launcher::platform {
namespace {

// The tags as Microsoft documents them (winnt.h, "Reparse Point Tags"); a
// OneDrive folder under Known Folder Move holds CLOUD_* placeholders.
TEST(Win32Links, OnlyNameSurrogatesAreLinks) {
  struct Case {
    const char *name;
    unsigned long tag;
    bool link;
  };
  const Case cases[] = {
      {"IO_REPARSE_TAG_MOUNT_POINT (junction)", 0xA0000003, true},
      {"IO_REPARSE_TAG_SYMLINK", 0xA000000C, true},
      {"IO_REPARSE_TAG_LX_SYMLINK", 0xA000001D, true},
      {"IO_REPARSE_TAG_GLOBAL_REPARSE", 0xA0000019, true},
      {"IO_REPARSE_TAG_WCI_LINK", 0xA0000027, true},
      {"IO_REPARSE_TAG_CLOUD", 0x9000001A, false},
      {"IO_REPARSE_TAG_CLOUD_1", 0x9000101A, false},
      {"IO_REPARSE_TAG_CLOUD_3", 0x9000301A, false},
      {"IO_REPARSE_TAG_CLOUD_F", 0x9000F01A, false},
      {"IO_REPARSE_TAG_ONEDRIVE", 0x80000021, false},
      {"IO_REPARSE_TAG_APPEXECLINK", 0x8000001B, false},
      {"IO_REPARSE_TAG_DEDUP", 0x80000013, false},
      {"IO_REPARSE_TAG_WOF", 0x80000017, false},
      {"IO_REPARSE_TAG_HSM", 0xC0000004, false},
      {"IO_REPARSE_TAG_PROJFS", 0x9000001C, false},
      {"IO_REPARSE_TAG_AF_UNIX", 0x80000023, false},
      {"no tag told (Wine's host links)", 0, true},
  };
  static_assert(IO_REPARSE_TAG_MOUNT_POINT == 0xA0000003);
  static_assert(IO_REPARSE_TAG_SYMLINK == 0xA000000C);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::isLinkTag(c.tag), c.link);
    EXPECT_EQ(win32::isLinkEntry(FILE_ATTRIBUTE_REPARSE_POINT, c.tag), c.link);
    EXPECT_EQ(win32::isLinkEntry(FILE_ATTRIBUTE_REPARSE_POINT |
                                     FILE_ATTRIBUTE_DIRECTORY,
                                 c.tag),
              c.link);
    // Without the attribute the tag field means nothing.
    EXPECT_FALSE(win32::isLinkEntry(FILE_ATTRIBUTE_DIRECTORY, c.tag));
  }
}

// A folder link is a link to every call that asks, and its tag comes with
// the listing of the folder that holds it.
TEST(Win32Links, AFolderLinkIsALinkWhereverItIsSeen) {
  test::TempDir scratch;
  const std::string target = scratch / "target";
  ASSERT_TRUE(makeDirs(target));
  const std::string link = scratch / "link";
  if (!makeLink(LinkKind::junction, link, target))
    GTEST_SKIP() << "this system can't make a folder link here";
  ASSERT_TRUE(makeDirs(scratch / "folder"));
  EXPECT_TRUE(isLink(link));
  EXPECT_FALSE(isLink(target));
  EXPECT_FALSE(isLink(scratch / "folder"));
  EXPECT_FALSE(isLink(scratch / "missing"));
  const auto entries = win32::entriesOf(win32::toWide(scratch.path().string()));
  ASSERT_TRUE(entries) << entries.error().text;
  int seen = 0;
  for (const auto &entry : *entries) {
    SCOPED_TRACE(win32::toUtf8(entry.name));
    EXPECT_EQ(win32::isLinkEntry(entry.attributes, entry.tag),
              entry.name == L"link");
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

} // namespace
} // namespace launcher::platform
