// Paths of the Win32 layer: verbatim forms, the executable's path, the
// temporary folder (native_paths.cpp, executable.cpp, temp_dir.cpp).
#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/win32_layer.hpp"
#include "support/wine.hpp"

// Order matters: winsock2.h before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::platform {
namespace {

// Both conversions run over the same pairs, so each must undo the other: for a share,
// `\\?\UNC\server\share` loses everything up to `server` and gets a plain `\\` back, and the
// reverse restores it. The lists after the pairs hold input that one of the two must hand back
// untouched.
TEST(Win32Paths, VerbatimPrefixesAreStrippedAndAdded) {
  struct Case {
    std::wstring verbatim;
    std::wstring plain;
  };
  // Pairs that convert both ways.
  const Case pairs[] = {
      {L"\\\\?\\C:\\Portable\\TorvanelPLM.exe",
       L"C:\\Portable\\TorvanelPLM.exe"},
      {L"\\\\?\\d:\\", L"d:\\"},
      {L"\\\\?\\UNC\\server\\share\\dir\\a.exe",
       L"\\\\server\\share\\dir\\a.exe"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\server\\share"},
  };
  for (const auto &c : pairs) {
    EXPECT_EQ(win32::stripVerbatimPrefix(c.verbatim), c.plain);
    EXPECT_EQ(win32::verbatimPath(c.plain), c.verbatim);
  }
  // Outside the pairs because it converts one way only: stripping accepts "unc" in any case shown
  // here, while adding the prefix writes it in capitals, so the lower-case form would not come
  // back.
  EXPECT_EQ(win32::stripVerbatimPrefix(L"\\\\?\\unc\\host\\s\\x"),
            L"\\\\host\\s\\x");
  // Left alone: a volume GUID path has no drive-letter form; device paths,
  // plain paths and relative paths are not verbatim; nor is "UNC" anywhere
  // but right after the prefix and before a backslash.
  for (const std::wstring unchanged :
       {L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\x",
        L"\\\\.\\pipe\\name", L"C:\\already\\plain", L"relative\\dir", L"",
        L"\\\\?\\UNC/server/share", L"\\\\?\\\\UNC\\server\\share",
        L"\\\\.\\UNC\\server\\share"}) {
    EXPECT_EQ(win32::stripVerbatimPrefix(unchanged), unchanged);
  }
  // Device paths in either separator, a device share, a bare "\\".
  for (const std::wstring unchanged :
       {L"\\\\?\\C:\\x", L"\\\\.\\pipe\\name", L"relative\\dir", L"C:drive",
        L"", L"//?/C:/x", L"//./pipe/name", L"\\\\.\\UNC\\server\\share\\x",
        L"\\\\"}) {
    // A path that is already verbatim must not get a second prefix. "C:drive" depends on the
    // current folder of drive C, which a verbatim path cannot express, so it stays as it is too.
    EXPECT_EQ(win32::verbatimPath(unchanged), unchanged);
  }
}

TEST(Win32Paths, ExecutablePathIsTheStoredFullPath) {
  const std::string path = executablePath().value_or("");
  ASSERT_FALSE(path.empty());
  // Searching backwards from position 0 can match only at the very start, so this says that the
  // path does not begin with the verbatim prefix.
  EXPECT_NE(path.rfind("\\\\?\\", 0), 0u) << path;
  EXPECT_TRUE(existsW(path)) << path;
  // The comparison below takes -1 for both lengths and so stops at the first null character; equal
  // sizes rule out a difference after one. It also ignores case, since only the next test is about
  // case.
  EXPECT_EQ(toWide(path).size(), selfPath().size()) << path;
  EXPECT_EQ(::CompareStringOrdinal(toWide(path).c_str(), -1, selfPath().c_str(),
                                   -1, TRUE),
            CSTR_EQUAL)
      << path;
}

TEST(Win32Paths, ExecutablePathKeepsTheStoredCaseWhateverTheStartUsed) {
  // Started through an all-capitals path, the child must still report the
  // name as stored, not as typed.
  const std::wstring self = selfPath();
  std::wstring shouted = self;
  for (auto &c : shouted)
    c = static_cast<wchar_t>(std::towupper(c));
  // If the path had no lower-case letter, the child would start through the same spelling and the
  // test would prove nothing, so it stops here.
  ASSERT_NE(shouted, self);
  Command command = childCommand("report");
  command.program = toUtf8(shouted);
  const auto run = runChild(command);
  EXPECT_EQ(run.status, 7);
  // Child and parent run the same file, so the parent's own answer is the expected one. Comparing
  // whole vectors also demands that the child reports "exe" exactly once.
  EXPECT_EQ(valuesOf(run.report, "exe"),
            std::vector<std::string>{executablePath().value_or("")});
}

// The start path gives the drive, the final path gives the spelling, and the two are joined only
// if the final path ends in the folders and file name that follow the start drive.
// `X:\P\TorvanelPLM.exe` fits `D:\P\TorvanelPLM.exe`, but `C:\Desktop\TorvanelPLM.exe` does not
// fit `D:\TorvanelPLM.exe`, which lacks the Desktop folder.
TEST(Win32Paths, TheStartDriveIsKeptWhereTheFinalPathNamesTheSameFolders) {
  struct Case {
    const char *name;
    const wchar_t *module, *final;
    std::optional<std::wstring> kept;
  };
  // No value means that there is no start drive to put back: both paths are on the same drive, the
  // tails differ, or the start path has no drive letter.
  const Case cases[] = {
      {"subst X: -> C:\\Data", L"X:\\TorvanelPLM\\TorvanelPLM.exe",
       L"C:\\Data\\TorvanelPLM\\TorvanelPLM.exe",
       L"X:\\TorvanelPLM\\TorvanelPLM.exe"},
      {"subst to a drive's root", L"X:\\P\\TorvanelPLM.exe",
       L"D:\\P\\TorvanelPLM.exe", L"X:\\P\\TorvanelPLM.exe"},
      {"mapped Z: -> \\\\server\\share", L"Z:\\Tools\\P\\TorvanelPLM.exe",
       L"\\\\server\\share\\Tools\\P\\TorvanelPLM.exe",
       L"Z:\\Tools\\P\\TorvanelPLM.exe"},
      {"mapped below the share's root", L"Z:\\P\\TorvanelPLM.exe",
       L"\\\\server\\share\\users\\u\\P\\TorvanelPLM.exe",
       L"Z:\\P\\TorvanelPLM.exe"},
      {"stored case of the final path", L"x:\\portable\\torvanelplm.EXE",
       L"C:\\Data\\Portable\\TorvanelPLM.exe",
       L"x:\\Portable\\TorvanelPLM.exe"},
      {"plain C:", L"C:\\P\\TorvanelPLM.exe", L"C:\\P\\TorvanelPLM.exe",
       std::nullopt},
      {"drive letters in other case", L"c:\\P\\TorvanelPLM.exe",
       L"C:\\P\\TorvanelPLM.exe", std::nullopt},
      {"symlinked folder on the same drive", L"C:\\Links\\P\\TorvanelPLM.exe",
       L"C:\\Real\\P\\TorvanelPLM.exe", std::nullopt},
      {"symlink to another drive", L"C:\\Links\\P\\TorvanelPLM.exe",
       L"D:\\Real\\Q\\TorvanelPLM.exe", std::nullopt},
      {"linked executable on another drive", L"C:\\Desktop\\TorvanelPLM.exe",
       L"D:\\TorvanelPLM.exe", std::nullopt},
      {"other file name", L"X:\\P\\Launcher.exe",
       L"C:\\Data\\P\\TorvanelPLM.exe", std::nullopt},
      {"module not on a drive", L"\\\\server\\share\\P\\TorvanelPLM.exe",
       L"\\\\other\\share\\P\\TorvanelPLM.exe", std::nullopt},
      {"volume without a letter", L"X:\\P\\TorvanelPLM.exe",
       L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\P\\"
       L"TorvanelPLM.exe",
       L"X:\\P\\TorvanelPLM.exe"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(win32::pathOnStartDrive(c.module, c.final), c.kept)
        << toUtf8(c.module) << " / " << c.name;
}

TEST(Win32Paths, TempDirHasNoTrailingSeparatorAndIsMadeWhenMissing) {
  test::TempDir scratch;
  // The accented letter is given as its UTF-8 bytes, so the folder also has to survive the
  // conversion to wide characters and back.
  const std::string dir = scratch / "t\xc3\xa9mp";
  ASSERT_TRUE(makeDirs(dir));
  {
    test::ScopedEnv tmp("TMP", dir + "\\");
    EXPECT_EQ(tempDir(), dir);
  }
  {
    // Missing with its parent: both are made.
    const std::string missing = scratch / "missing\\temp";
    test::ScopedEnv tmp("TMP", missing);
    EXPECT_EQ(tempDir(), missing);
    EXPECT_TRUE(isDirectory(missing));
  }
  {
    // A file in the way: no temporary folder.
    ASSERT_TRUE(createTruncate(scratch / "file", 0644));
    // No folder can be made below a regular file, so the answer must be empty instead of a path
    // that cannot be used.
    test::ScopedEnv tmp("TMP", scratch / "file\\temp");
    EXPECT_EQ(tempDir(), std::nullopt);
  }
}

} // namespace
} // namespace launcher::platform
