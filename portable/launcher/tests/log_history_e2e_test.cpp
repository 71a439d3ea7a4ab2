// The logs of earlier runs: the next start moves them into a folder of
// their own below logs/, and keeps the newest five such folders.
#include "log_history.hpp"
#include "support/checks.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace launcher::test {
namespace {

TEST(EarlierRuns, AFailedRunsLogsStayReadableAfterTheNextStart) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  const auto failed = runLauncher(drive.exe(), quickFailure(drive));
  ASSERT_EQ(failed.status, 1) << failed.output;
  const std::string databaseLog = readText(drive.logs() / "database.log");
  const std::string serverLog = readText(drive.logs() / "server.log");
  ASSERT_TRUE(contains(databaseLog, "fake mongod listening on"));
  ASSERT_TRUE(contains(serverLog, "fake server stderr"));

  const auto next = runLauncher(drive.exe(), quickFailure(drive));
  EXPECT_EQ(next.status, 1) << next.output;

  const auto earlier = runFolders(drive.logs());
  ASSERT_EQ(earlier.size(), 1u);
  const fs::path kept = drive.logs() / earlier[0];
  EXPECT_EQ(namesIn(kept),
            (std::vector<std::string>{"database.log", "launcher.log",
                                      "run.info", "server.log"}));
  EXPECT_EQ(readText(kept / "launcher.log"), failed.output);
  EXPECT_EQ(readText(kept / "database.log"), databaseLog);
  EXPECT_EQ(readText(kept / "server.log"), serverLog);
  // This run's own logs are where they always are, and only its own.
  EXPECT_EQ(readText(drive.logs() / "launcher.log"), next.output);
  EXPECT_TRUE(fs::exists(drive.logs() / "database.log"));
  EXPECT_TRUE(fs::exists(drive.logs() / "server.log"));
}

TEST(EarlierRuns, TenStartsKeepTheNewestFiveEarlierRuns) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  // Each run's log gets a last line of the test's own, so that the kept
  // folders tell which runs they hold.
  for (int run = 1; run <= 10; ++run) {
    const auto result = runLauncher(drive.exe(), quickFailure(drive));
    ASSERT_EQ(result.status, 1) << "run " << run << ": " << result.output;
    ASSERT_EQ(readText(drive.logs() / "launcher.log"), result.output);
    writeText(drive.logs() / "launcher.log",
              result.output + "run " + std::to_string(run) + "\n");
  }
  // Pruning runs beside each start and is finished by the next one when a
  // start ends first: the kept runs are the newest five, and any other one
  // left is older. (That exactly five stay is pruneKeptRuns' unit test.)
  auto earlier = runFolders(drive.logs());
  std::erase_if(earlier, [](const std::string &name) {
    return name.ends_with(".removing");
  });
  ASSERT_GE(earlier.size(), 5u);
  ASSERT_LE(earlier.size(), 9u);
  // Oldest first: runs 5 to 9 last; the tenth run's log is the current one.
  const std::size_t first = earlier.size() - 5;
  for (std::size_t at = 0; at < earlier.size(); ++at) {
    const auto log =
        lines(readText(drive.logs() / earlier[at] / "launcher.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Torvanel PLM Portable");
    if (at >= first) {
      EXPECT_EQ(log.back(), "run " + std::to_string(at - first + 5))
          << earlier[at];
    }
  }
  EXPECT_EQ(lines(readText(drive.logs() / "launcher.log")).back(), "run 10");
}

TEST(EarlierRuns, AStartThatFailsWithoutTheRunLockLeavesAFinishedRunsLog) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  // The logs folder can be written, but no folder can take the session:
  // not the drive's, not the temporary folder.
  const std::string earlier = "Torvanel PLM Portable\nan earlier run's line\n";
  fs::create_directories(drive.logs());
  writeText(drive.logs() / "launcher.log", earlier);
  writeText(drive.sessionDir(), "");
  auto options = withEnv(drive.environment());
  writeText(drive.userTemp() / "blocked", "");
  for (const char *name : {"TMPDIR", "TMP", "TEMP"})
    options.env[name] = utf8(drive.userTemp() / "blocked");
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      contains(result.output, "ERROR: no folder can hold this session's data"))
      << result.output;
  // That run has ended: its log is its record, and no later start's.
  EXPECT_EQ(readText(drive.logs() / "launcher.log"), earlier) << result.output;
  EXPECT_TRUE(runFolders(drive.logs()).empty());
}

TEST(EarlierRuns, AFinishedRunsLogAndFolderAreItsOwn) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  const auto before = std::chrono::system_clock::now();
  const auto failed = runLauncher(drive.exe(), quickFailure(drive));
  ASSERT_EQ(failed.status, 1) << failed.output;
  const auto after = std::chrono::system_clock::now();
  // A start that finds an instance answering (not this folder's: none
  // runs here) after the failed run has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    auto instance =
        TestServer::start(always(respond(response(200, "OK"))), 8766);
    if (!instance)
      GTEST_SKIP() << "port 8766 is busy on this machine";
    const auto second = runLauncher(drive.exe(), withEnv(drive.environment()));
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(lines(second.output).back(),
              "Torvanel PLM is already running. Opening the browser.");
  }
  EXPECT_EQ(readText(drive.logs() / "launcher.log"), failed.output);

  const auto next = runLauncher(drive.exe(), quickFailure(drive));
  EXPECT_EQ(next.status, 1) << next.output;
  const auto earlier = runFolders(drive.logs());
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(readText(drive.logs() / earlier[0] / "launcher.log"),
            failed.output);
  // Named by when it started.
  const auto name = [](std::chrono::system_clock::time_point moment) {
    return runFolderName(utcTime(moment));
  };
  EXPECT_GE(earlier[0], name(before));
  EXPECT_LE(earlier[0], name(after));
}

} // namespace
} // namespace launcher::test
