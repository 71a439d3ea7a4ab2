// How a companion's end is told on POSIX: a fault signal of the server is a
// crash, a signal from outside (as a task manager sends) is an end like
// Shut Down; a database that went on as a daemon is gone once the daemon
// ends.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace launcher::test {
namespace {

TEST(ServerEnd, AFaultIsACrashAndASignalFromOutsideIsAnEnd) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    int signal;
    int status;
    const char *lastLines[2];
  };
  const Case cases[] = {
      // An abort: the sanitizer builds of the fakes take SIGSEGV as their
      // own finding, not SIGABRT.
      {"abort",
       SIGABRT,
       1,
       {"See the logs folder on the drive for details.",
        "Press Enter to close this window."}},
      {"killed from outside",
       SIGKILL,
       0,
       {"Torvanel PLM ended with signal 9 (SIGKILL).",
        "Torvanel PLM stopped."}},
      {"terminated from outside",
       SIGTERM,
       0,
       {"Torvanel PLM ended with signal 15 (SIGTERM).",
        "Torvanel PLM stopped."}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ReadyRun ready;
    ASSERT_TRUE(ready.ready) << ready.run.output();
    auto &drive = ready.drive;
    auto &run = ready.run;
    const auto server = drive.serverPid();
    ASSERT_TRUE(server);
    ASSERT_EQ(::kill(static_cast<pid_t>(*server), c.signal), 0);
    EXPECT_EQ(run.wait(), c.status) << run.output();
    const auto console = lines(run.output());
    ASSERT_GE(console.size(), 2u);
    EXPECT_EQ(console[console.size() - 2], c.lastLines[0]) << run.output();
    EXPECT_EQ(console.back(), c.lastLines[1]) << run.output();
    if (c.status == 1) {
      std::vector<std::string> causes;
      const auto block = withoutCauseLines(console, &causes);
      EXPECT_NE(std::find(block.begin(), block.end(),
                          "ERROR: Torvanel PLM ended unexpectedly"),
                block.end())
          << run.output();
      ASSERT_FALSE(causes.empty());
      EXPECT_EQ(causes.front(), "The server ended while Torvanel PLM was "
                                "running, with signal 6 (SIGABRT).");
    }
    const auto db = drive.databasePid();
    ASSERT_TRUE(db);
    EXPECT_TRUE(awaitProcessGone(*db));
  }
}

TEST(FailureCauses, ADatabaseDaemonThatEndsAfterReadyEndsTheRun) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  Reaper reaper;
  ReadyRun ready(Env{{"FAKE_DB_MODE", "daemon"}});
  ASSERT_TRUE(ready.ready) << ready.run.output();
  const auto &drive = ready.drive;
  auto &run = ready.run;
  ASSERT_TRUE(awaitFile(drive.records() / "db-daemon.pid"));
  const auto daemon = readPid(drive.records() / "db-daemon.pid");
  const auto server = drive.serverPid();
  ASSERT_TRUE(daemon && server);
  reaper.pids.push_back(*daemon);
  const auto begin = std::chrono::steady_clock::now();
  killProcess(*daemon);
  EXPECT_EQ(run.wait(), 1) << run.output();
  EXPECT_FALSE(run.timedOut());
  const auto took = std::chrono::steady_clock::now() - begin;
  expectDatabaseStoppedBlock(run.output(), *server);
  std::printf(
      "database daemon ended while running: run ended %lld ms later\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

} // namespace
} // namespace launcher::test
