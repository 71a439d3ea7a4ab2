// Files of the Win32 layer: free space, folders made with their parents,
// long paths, files created and emptied (files.cpp).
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

TEST(Win32Files, FreeSpaceAnswersForAFolderAndFailsForNothing) {
  test::TempDir scratch;
  // The ASSERT on this result has to come before the dereference below, which is valid only when a
  // value is held.
  const auto free = platform::freeSpace(scratch / "");
  ASSERT_TRUE(free) << free.error().text;
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(platform::freeSpace(scratch / "missing"));
}

TEST(Win32Files, MakeDirsCreatesEveryMissingLevel) {
  test::TempDir scratch;
  struct Case {
    std::string dir;
    std::string check;
  };
  // The cases cover nested levels, a trailing separator, forward slashes mixed with the scratch
  // path's own, and non-ASCII names given as UTF-8 bytes. The check path is spelled separately
  // where the input form differs from the plain one.
  const Case cases[] = {
      {scratch / "a\\b\\c", scratch / "a\\b\\c"},
      {scratch / "trailing\\sep\\", scratch / "trailing\\sep"},
      {test::utf8(scratch.path()) + "/forward/slashes",
       scratch / "forward\\slashes"},
      {scratch / "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\x",
       scratch / "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0\\x"},
  };
  for (const auto &c : cases) {
    const auto made = makeDirs(c.dir);
    EXPECT_TRUE(made) << c.dir << ": " << made.error().text;
    EXPECT_TRUE(isDirectory(c.check)) << c.check;
    EXPECT_TRUE(makeDirs(c.dir)) << "an existing folder is success";
  }
}

TEST(Win32Files, MakeDirsFailsOnAFileInTheWayAndNamesTheCall) {
  test::TempDir scratch;
  writeFileW(scratch / "file", "x");
  // The file blocks the call in two ways: as the requested folder itself, and as the parent of
  // one.
  for (const auto &dir : {scratch / "file", scratch / "file\\below"}) {
    const auto made = makeDirs(dir);
    ASSERT_FALSE(made) << dir;
    EXPECT_NE(made.error().text.find("CreateDirectoryW"), std::string::npos)
        << made.error().text;
  }
}

TEST(Win32Files, PathsLongerThanMaxPathWork) {
  test::TempDir scratch;
  std::string dir = test::utf8(scratch.path());
  // MAX_PATH is 260, so 400 is well past it. Each pass adds 26 characters, so a 40-character
  // scratch path takes 14 passes and ends at 404, while each added name stays far below the limit
  // for a single component.
  while (dir.size() < 400)
    dir += "\\a-rather-long-folder-name";
  ASSERT_TRUE(makeDirs(dir));
  EXPECT_TRUE(isDirectory(dir));
  const std::string file = dir + "\\log.txt";
  {
    // The inner block ends this object's lifetime before the file is read back and its tree
    // removed.
    auto created = createTruncate(file, 0644);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_FALSE(writeFile(*created, "long").error);
  }
  EXPECT_EQ(readFile(file).value_or(""), "long");
  // This folder holds all the deeper ones, so removal has to handle the long paths too.
  const auto removed = removeTree(scratch / "a-rather-long-folder-name");
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(existsW(scratch / "a-rather-long-folder-name"));
}

TEST(Win32Files, CreateTruncateEmptiesAndIsNeverInherited) {
  test::TempDir scratch;
  const std::string path = scratch / "log.txt";
  // Longer than the later write on purpose: without truncation, 20 old bytes would still follow
  // the 4 new ones.
  writeFileW(path, "old content that must go");
  auto file = createTruncate(path, 0644);
  ASSERT_TRUE(file) << file.error().text;
  DWORD flags = 0;
  ASSERT_TRUE(
      ::GetHandleInformation(reinterpret_cast<HANDLE>(file->native()), &flags));
  // An inheritable handle would pass to any child process created with handle inheritance on.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  const auto outcome = writeFile(*file, "new\n");
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.written, 4u);
  // Others may read and even delete the file while it is open.
  EXPECT_EQ(readFile(path).value_or(""), "new\n");
}

TEST(Win32Files, ASecondTruncationLeavesNoHoleForTheFirstWriter) {
  test::TempDir scratch;
  const std::string path = scratch / "launcher.log";
  auto first = createTruncate(path, 0644);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_FALSE(writeFile(*first, "first run, line one\n").error);
  // A child writes through a duplicate, as spawn() hands it over.
  HANDLE copy = nullptr;
  // A duplicate refers to the same file object, so it shares the first handle's file position.
  ASSERT_TRUE(::DuplicateHandle(
      ::GetCurrentProcess(), reinterpret_cast<HANDLE>(first->native()),
      ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  const File child{reinterpret_cast<std::intptr_t>(copy)};

  auto second = createTruncate(path, 0644);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(readFile(path).value_or("?"), "");
  ASSERT_FALSE(writeFile(*second, "second run\n").error);
  // The first handle has already written 20 bytes, but the file now holds only the 11 of "second
  // run". Writing at the old position would leave 9 zero bytes between them, so the write must
  // land at the current end.
  ASSERT_FALSE(writeFile(*first, "first run, last line\n").error);
  ASSERT_FALSE(writeFile(child, "child\n").error);

  EXPECT_EQ(readFile(path).value_or(""),
            "second run\nfirst run, last line\nchild\n");
}

} // namespace
} // namespace launcher::platform
