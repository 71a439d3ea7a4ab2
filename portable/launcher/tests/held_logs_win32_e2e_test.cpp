// The logs on Windows: a log of the previous run held open by another
// program (an editor, a viewer that follows it) when the next start moves
// the logs aside. It can't be moved while the program does not share
// deleting; it is then left as it is, never emptied, and this run writes
// that log under a numbered name, which the failure block shows.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace launcher::test {
namespace {

// The path after "this run writes its log to " on the line that says a log
// stayed, or nothing.
std::optional<std::string> numberedLog(const std::string &output) {
  const std::string mark = "; this run writes its log to ";
  for (const auto &line : lines(output)) {
    if (!line.starts_with("The previous run's log stays where it is ("))
      continue;
    const auto at = line.find(mark);
    if (at == line.npos || !line.ends_with("."))
      return std::nullopt;
    const auto from = at + mark.size();
    return line.substr(from, line.size() - from - 1);
  }
  return std::nullopt;
}

TEST(HeldLogs, ALogHeldOpenIsLeftWholeAndThisRunWritesBesideIt) {
  struct Case {
    const char *name;
    DWORD share;
  };
  const Case cases[] = {
      {"server.log", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"server.log", FILE_SHARE_READ},
      {"database.log", FILE_SHARE_READ},
      {"launcher.log", FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  SKIP_UNLESS_APP_PORTS_QUIET();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", share " + std::to_string(c.share));
    PortableDrive drive;
    const auto failed = runLauncher(drive.exe(), quickFailure(drive));
    ASSERT_EQ(failed.status, 1) << failed.output;
    const fs::path heldPath = drive.logs() / c.name;
    const std::string before = readText(heldPath);
    ASSERT_FALSE(before.empty());

    HANDLE held =
        ::CreateFileW(heldPath.wstring().c_str(), GENERIC_READ, c.share,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto next = runLauncher(drive.exe(), quickFailure(drive));
    ::CloseHandle(held);
    EXPECT_EQ(next.status, 1) << next.output;

    // Never emptied, never moved.
    EXPECT_EQ(readText(heldPath), before);
    const auto numbered = numberedLog(next.output);
    ASSERT_TRUE(numbered) << next.output;
    const fs::path own = fromUtf8(*numbered);
    EXPECT_EQ(own.parent_path(), drive.logs());
    EXPECT_NE(own, heldPath);
    const std::string stem = heldPath.stem().string() + "-";
    EXPECT_TRUE(utf8(own.filename()).starts_with(stem)) << *numbered;
    // This run's log is that file, and the failure block shows it.
    if (std::string_view(c.name) == "launcher.log") {
      EXPECT_EQ(readText(own), next.output);
    } else if (std::string_view(c.name) == "server.log") {
      EXPECT_TRUE(contains(readText(own), "fake server stderr"));
      EXPECT_TRUE(contains(next.output, "Its log " + *numbered + " ends with:"))
          << next.output;
    } else {
      EXPECT_TRUE(contains(readText(own), "fake mongod listening on"));
    }
    // The other logs of the failed run went to its folder.
    const auto earlier = runFolders(drive.logs());
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_FALSE(fs::exists(drive.logs() / earlier[0] / c.name));
    EXPECT_TRUE(fs::exists(drive.logs() / earlier[0] / "run.info"));

    // Let go of: the next start moves the one left to its own run's folder
    // and the numbered one to the run that wrote it, and writes under the
    // usual names again.
    const auto third = runLauncher(drive.exe(), quickFailure(drive));
    EXPECT_EQ(third.status, 1) << third.output;
    EXPECT_FALSE(numberedLog(third.output)) << third.output;
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(readText(drive.logs() / "launcher.log"), third.output);
    EXPECT_EQ(readText(drive.logs() / earlier[0] / c.name), before);
    const auto kept = runFolders(drive.logs());
    ASSERT_EQ(kept.size(), 2u);
    const auto second = kept[0] == earlier[0] ? kept[1] : kept[0];
    EXPECT_TRUE(fs::exists(drive.logs() / second / own.filename()));
    EXPECT_FALSE(fs::exists(drive.logs() / second / c.name));
  }
}

} // namespace
} // namespace launcher::test
