#include "paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

struct RootCase {
  char sep;
  const char *path;
  RootKind kind;
  std::size_t length;
};

TEST(Paths, RootOfEveryKindOfPath) {
  using enum RootKind;
  const RootCase cases[] = {
      // '/' paths: the root "/" or none; nothing else reads as one.
      {'/', "", Relative, 0},
      {'/', "a/b", Relative, 0},
      {'/', "/", Rooted, 1},
      {'/', "//server/share", Rooted, 1},
      {'/', "C:/x", Relative, 0},
      {'/', "\\\\?\\C:\\x", Relative, 0},
      // Relative and drive roots.
      {'\\', "", Relative, 0},
      {'\\', "a\\b", Relative, 0},
      {'\\', "C", Relative, 0},
      {'\\', "1:\\x", Relative, 0},
      {'\\', ":x", Relative, 0},
      {'\\', "\\", Rooted, 1},
      {'\\', "/a", Rooted, 1},
      {'\\', "C:", DriveRelative, 2},
      {'\\', "c:x\\y", DriveRelative, 2},
      {'\\', "C:\\", Drive, 3},
      {'\\', "C:/x", Drive, 3},
      {'\\', "C:\\\\x", Drive, 3},
      // UNC: the server and the share, with the separator after them.
      {'\\', "\\\\", Unc, 2},
      {'\\', "\\\\server", Unc, 8},
      {'\\', "\\\\server\\", Unc, 9},
      {'\\', "\\\\server\\share", Unc, 14},
      {'\\', "\\\\server\\share\\x\\y", Unc, 15},
      {'\\', "//server/share/x", Unc, 15},
      {'\\', "\\\\server\\\\share\\x", Unc, 16},
      {'\\', "\\\\?", Unc, 3},
      {'\\', "\\\\?x\\s\\y", Unc, 7},
      // Verbatim: exactly "\\?\", then one element, or UNC with two more.
      {'\\', "\\\\?\\C:\\x", Verbatim, 7},
      {'\\', "\\\\?\\C:", Verbatim, 6},
      {'\\', "\\\\?\\Volume{1234}\\x", Verbatim, 17},
      {'\\', "\\\\?\\UNC\\server\\share\\x", VerbatimUnc, 21},
      {'\\', "\\\\?\\unc\\server\\share", VerbatimUnc, 20},
      {'\\', "\\\\?\\UNC\\server", VerbatimUnc, 14},
      {'\\', "\\\\?\\UNC", Verbatim, 7},
      {'\\', "\\\\?\\UNCx\\y", Verbatim, 9},
      // Device paths: "\\.\", or the verbatim prefix spelled otherwise.
      {'\\', "\\\\.\\COM1", Device, 8},
      {'\\', "\\\\.\\C:\\x", Device, 7},
      {'\\', "//?/C:/x", Device, 7},
      {'\\', "\\\\?/C:\\x", Device, 7},
      {'\\', "\\\\.\\UNC\\server\\share\\x", DeviceUnc, 21},
      {'\\', "//?/UNC/server/share", DeviceUnc, 20},
  };
  for (const auto &c : cases) {
    const PathRoot want{c.kind, c.length};
    EXPECT_EQ(parsePathRoot(std::string_view(c.path), c.sep), want)
        << c.path << " sep " << c.sep;
    const std::string narrow(c.path);
    const std::wstring wide(narrow.begin(), narrow.end());
    EXPECT_EQ(parsePathRoot(std::wstring_view(wide), c.sep), want)
        << c.path << " (wide) sep " << c.sep;
  }
}

TEST(Paths, SeparatorsOfEitherPlatform) {
  EXPECT_TRUE(isPathSeparator('/', '/'));
  EXPECT_FALSE(isPathSeparator('\\', '/'));
  EXPECT_TRUE(isPathSeparator('\\', '\\'));
  EXPECT_TRUE(isPathSeparator('/', '\\'));
  EXPECT_TRUE(isPathSeparator(L'/'));
  EXPECT_TRUE(isPathSeparator(L'\\'));
  EXPECT_FALSE(isPathSeparator(L':'));
  EXPECT_FALSE(isPathSeparator('a', '\\'));
  // A wide character whose low byte is a separator is none.
  EXPECT_FALSE(isPathSeparator(wchar_t(0x015C)));
  EXPECT_FALSE(isPathSeparator(wchar_t(0x012F)));
}

struct PathCase {
  char sep;
  const char *input;
  const char *expected;
};

TEST(Paths, NormaliseResolvesTextually) {
  const PathCase cases[] = {
      {'/', "", "."},
      {'/', "/", "/"},
      {'/', "//a///b/", "/a/b"},
      {'/', "/a/./b/../c", "/a/c"},
      {'/', "/../a", "/a"},
      {'/', "a/../../b", "../b"},
      {'/', "./", "."},
      {'/', "a\\b", "a\\b"},
      {'\\', "C:\\Drive\\\\app\\.\\x\\..\\y", "C:\\Drive\\app\\y"},
      {'\\', "C:/Drive/app", "C:\\Drive\\app"},
      {'\\', "C:\\..\\x", "C:\\x"},
      {'\\', "C:", "C:"},
      {'\\', "\\\\server\\share\\dir\\..\\x", "\\\\server\\share\\x"},
      {'\\', "\\\\server\\\\share", "\\\\server\\share"},
      {'\\', "\\a\\b", "\\a\\b"},
      // ".." never climbs above a share or a device; their roots take
      // either separator and are named without a trailing one.
      {'\\', "\\\\server\\share\\..\\..\\x", "\\\\server\\share\\x"},
      {'\\', "//server/share/", "\\\\server\\share"},
      {'\\', "\\\\", "\\\\"},
      {'\\', "\\\\?\\C:\\a\\..\\..\\b", "\\\\?\\C:\\b"},
      {'\\', "\\\\?\\UNC\\srv\\sh\\..\\x", "\\\\?\\UNC\\srv\\sh\\x"},
      {'\\', "//./COM1/", "\\\\.\\COM1"},
      {'\\', "\\\\?\\C:\\", "\\\\?\\C:"},
      // The leading separators stay as they are: three of them start a UNC
      // path, which collapsed would read as a verbatim "\\?\" one.
      {'\\', "\\\\\\?\\UNC\\\\.", "\\\\\\?\\UNC"},
      {'\\', "\\\\\\\\", "\\\\\\\\"},
      // A relative path stays relative when what is left reads as a drive.
      {'\\', "a\\..\\C:x", ".\\C:x"},
      {'\\', "x/../C:/..\\..", ".."},
      {'\\', "x/../C:/y", ".\\C:\\y"},
      {'\\', ".\\C:.", ".\\C:."},
      {'/', "a/../C:x", "C:x"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(normalizePath(c.input, c.sep), c.expected)
        << "input " << c.input << " sep " << c.sep;
}

TEST(Paths, JoinDropsEmptyElementsAndNormalises) {
  EXPECT_EQ(joinPath('/', "/drive/", {"logs", "", "launcher.log"}),
            "/drive/logs/launcher.log");
  EXPECT_EQ(joinPath('\\', "E:\\Portable\\", {"runtime", "windows-x64"}),
            "E:\\Portable\\runtime\\windows-x64");
  EXPECT_EQ(joinPath('/', "/drive", std::vector<std::string>{"a", "..", "b"}),
            "/drive/b");
  // Onto a root that ends in a separator: no second one, which would read
  // as the start of a UNC path.
  EXPECT_EQ(joinPath('\\', "\\", {"a", "b"}), "\\a\\b");
  EXPECT_EQ(joinPath('\\', "/", std::vector<std::string>{"a"}), "\\a");
  EXPECT_EQ(joinPath('\\', "E:\\", {"a"}), "E:\\a");
  EXPECT_EQ(joinPath('/', "/", {"a"}), "/a");
}

TEST(Paths, ParentDirOfEveryKindOfPath) {
  const PathCase cases[] = {
      {'/', "", "."},
      {'/', "TorvanelPLM", "."},
      {'/', "/TorvanelPLM", "/"},
      {'/', "/media/usb/Portable/TorvanelPLM", "/media/usb/Portable"},
      {'\\', "E:\\Portable\\TorvanelPLM.exe", "E:\\Portable"},
      {'\\', "E:\\TorvanelPLM.exe", "E:\\"},
      {'\\', "\\\\nas\\share\\TorvanelPLM.exe", "\\\\nas\\share"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parentDir(c.input, c.sep), c.expected) << c.input;
}

TEST(Paths, DriveRootFromExecutable) {
  const PathCase cases[] = {
      {'/', "/media/usb/Portable/TorvanelPLM", "/media/usb/Portable"},
      {'/', "/Volumes/USB/Torvanel PLM.app/Contents/MacOS/launcher",
       "/Volumes/USB"},
      {'/', "/Volumes/USB/Torvanel PLM.app/Contents/launcher", "/Volumes/USB"},
      // Only the first bundle counts, and the marker is case-sensitive.
      {'/', "/V/A.app/Contents/B.app/Contents/MacOS/x", "/V"},
      {'/', "/V/A.APP/Contents/MacOS/x", "/V/A.APP/Contents/MacOS"},
      // A text test: "ContentsX" holds the marker too.
      {'/', "/V/A.app/ContentsX/x", "/V"},
      {'/', "", "."},
      {'\\', "E:\\Portable\\TorvanelPLM.exe", "E:\\Portable"},
      {'\\', "E:\\X\\Torvanel.app\\Contents\\MacOS\\l.exe", "E:\\X"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rootFromExecutable(c.input, c.sep), c.expected) << c.input;
}

TEST(Paths, TranslocationIsCaseSensitiveText) {
  EXPECT_TRUE(isTranslocated("/private/var/folders/x/AppTranslocation/1/d"));
  EXPECT_TRUE(isTranslocated("C:\\AppTranslocation"));
  EXPECT_FALSE(isTranslocated("/private/var/apptranslocation/1"));
  EXPECT_FALSE(isTranslocated("/media/usb/Portable"));
}

} // namespace
} // namespace launcher
