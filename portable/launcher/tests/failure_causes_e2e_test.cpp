// What a failure tells the user: the cause below the "ERROR:" line and the
// end of the companion's log; and the run's end told as it was.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace launcher::test {
namespace {

// Each case gets a drive of its own, makes one fake companion fail through an environment variable
// and runs the launcher to its end. The output is then split into the block with the ERROR line
// and the cause lines below it, so each part is checked apart.
TEST(FailureCauses, TheErrorBlockSaysWhatHappenedAndShowsTheLogsEnd) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    LauncherBuild build;
    std::map<std::string, std::string> env;
    const char *reason;
    const char *cause;   // the first line below the reason
    const char *log;     // "database.log", "server.log"
    const char *logLine; // a line of the log shown, indented
  };
  // Each companion fails in two ways: it ends by itself, or it stays up and never gets ready. For
  // the second way the expected cause stops at "within ", because the limit that follows depends
  // on the build.
  const Case cases[] = {
      {"server script fails with status 2",
       LauncherBuild::Shipped,
       {{"FAKE_SERVER_MODE", "exit=2"}},
       "Torvanel PLM did not start",
       "The server ended during start-up with exit status 2.",
       "server.log",
       "    fake_python: failing on purpose with status 2 (FAKE_SERVER_MODE)"},
      {"database exits at once",
       LauncherBuild::Shipped,
       {{"FAKE_DB_MODE", "exit"}},
       "the database did not start",
       "The database ended during start-up with exit status 3.",
       "database.log",
       "    fake mongod stderr check"},
      // The short-limits build waits a few seconds only.
      {"database never listens",
       LauncherBuild::ShortLimits,
       {{"FAKE_DB_MODE", "never"}},
       "the database did not start",
       "The database did not answer on port 27517 within ",
       "database.log",
       "    fake mongod stderr check"},
      {"server answers 503 until its limit",
       LauncherBuild::ShortLimits,
       {{"FAKE_STATUSES", "503"}},
       "Torvanel PLM did not start",
       "The server did not answer ready on port 8765 within ",
       "server.log",
       "    fake server stderr"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PortableDrive drive("Portable Drive", c.build);
    auto options = withEnv(drive.environment());
    for (const auto &[name, value] : c.env)
      options.env[name] = value;
    const auto begin = std::chrono::steady_clock::now();
    const auto result = runLauncher(drive.exe(), options);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> causes;
    const auto console = withoutCauseLines(lines(result.output), &causes);
    EXPECT_TRUE(hasLine(console, std::string("ERROR: ") + c.reason))
        << result.output;
    ASSERT_FALSE(causes.empty()) << result.output;
    EXPECT_EQ(causes.front().rfind(c.cause, 0), 0u) << result.output;
    const std::string logFile = utf8(drive.logs() / c.log);
    EXPECT_TRUE(hasLine(causes, "Its log " + logFile + " ends with:"))
        << result.output;
    EXPECT_TRUE(hasLine(causes, c.logLine)) << result.output;
    // The console and the launcher log hold the same block.
    EXPECT_EQ(readText(drive.logs() / "launcher.log"), result.output);
    std::printf("failure cause, %s: ended after %lld ms\n", c.name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took)
                        .count()));
  }
}

// A line longer than the tail shows keeps its end: the words that say what
// went wrong stand after the long path that precedes them.
TEST(FailureCauses, AMissingScriptInADeepFolderShowsTheErrorWords) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive("Portable Drive " + std::string(120, 'd'));
  const fs::path script = drive.root() / "app" / "run_portable.py";
  // The script is removed after the drive is laid out and before the launch, so the fake
  // interpreter does start and fails with its own message.
  fs::remove(script);
  const auto result = runLauncher(drive.exe(), withEnv(drive.environment()));
  EXPECT_EQ(result.status, 1);
  std::vector<std::string> causes;
  (void)withoutCauseLines(lines(result.output), &causes);
  const std::string logLine = "    fake_python: can't open file '" +
                              utf8(script) +
                              "': [Errno 2] No such file or directory";
  // The fixed words take 72 characters, 4 of them indentation, so the path must be longer than 92
  // for the sum to pass 164. The 120 letters in the drive's name are there for that; with a short
  // path the line might not be cut, and the check for "..." below would mean nothing.
  ASSERT_GT(logLine.size(), 4 + 160u);
  const auto shown =
      std::find_if(causes.begin(), causes.end(), [](const std::string &line) {
        return line.starts_with("    fake_python: can't open file '");
      });
  ASSERT_NE(shown, causes.end()) << result.output;
  EXPECT_TRUE(
      shown->ends_with("app" + std::string(1, fs::path::preferred_separator) +
                       "run_portable.py': [Errno 2] No such file or directory"))
      << *shown;
  EXPECT_NE(shown->find("..."), std::string::npos) << *shown;
}

TEST(FailureCauses, ADatabaseThatEndsWhileTheApplicationRunsEndsTheRun) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  ReadyRun ready;
  ASSERT_TRUE(ready.ready) << ready.run.output();
  const auto &drive = ready.drive;
  auto &run = ready.run;
  // The ids are taken while both companions still run: the database's to kill it, the server's for
  // the check of the block once the run has ended.
  const auto db = drive.databasePid();
  const auto server = drive.serverPid();
  ASSERT_TRUE(db && server);
  const auto begin = std::chrono::steady_clock::now();
  killProcess(*db);
  EXPECT_EQ(run.wait(), 1) << run.output();
  const auto took = std::chrono::steady_clock::now() - begin;
  std::vector<std::string> causes;
  (void)withoutCauseLines(lines(run.output()), &causes);
  // The text is left open after "with " because the end of a killed process is told differently on
  // Windows and POSIX.
  EXPECT_TRUE(hasLineStarting(
      causes, "The database ended while Torvanel PLM was running, with "))
      << run.output();
  expectDatabaseStoppedBlock(run.output(), *server);
  std::printf(
      "database ended while running: run ended %lld ms later\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Once the server has been ready, a non-zero status after a requested shutdown gets a line of its
// own but is no failure: the launcher still returns 0. Such an end during start-up gives 1, as in
// the first test.
TEST(FailureCauses, AServerThatEndsWithAStatusSaysSoAndStopsNormally) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = withEnv(drive.environment());
  options.env["FAKE_SHUTDOWN_STATUS"] = "3";
  // Declared before run, so it is destroyed after it: the launcher's console file lies in this
  // folder.
  TempDir out;
  LauncherRun run(drive.exe(), options, out.path() / "console.txt");
  // The port is read from the output, so the ready text must be there before readyPort looks for
  // it.
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0);
  const auto console = lines(run.output());
  // size() is unsigned, so with fewer than two lines size() - 2 would wrap round to a huge index.
  ASSERT_GE(console.size(), 2u);
  EXPECT_EQ(console[console.size() - 2],
            "Torvanel PLM ended with exit status 3.");
  EXPECT_EQ(console.back(), "Torvanel PLM stopped.");
}

// The waits print nothing: how long a start has waited shows in the console
// window's title only (Windows), never as a console line.
TEST(FailureCauses, ALongDatabaseStartAddsNoLine) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  ReadyRun ready(Env{{"FAKE_DB_MODE", "delay=3500"}});
  ASSERT_TRUE(ready.ready) << ready.run.output();
  // The whole console is compared, so an extra line anywhere fails the test. This has to come
  // before the shutdown request, which leads to closing lines.
  EXPECT_EQ(lines(ready.run.output()), readyLines(ready.drive, ready.port()));
  ASSERT_TRUE(requestShutdown(ready.port()));
  EXPECT_EQ(ready.run.wait(), 0);
  EXPECT_EQ(readText(ready.drive.logs() / "launcher.log"), ready.run.output());
}

} // namespace
} // namespace launcher::test
