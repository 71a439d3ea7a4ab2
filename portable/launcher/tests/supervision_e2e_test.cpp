// Full starts with the fake companions: readiness, the run, every way it
// ends, and that nothing it started is left behind.
#include "support/checks.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace launcher::test {
namespace {

// Used to find a variable whatever the case of its name. The lambda takes unsigned char because
// toupper is undefined for negative values, which a plain char may hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::toupper(c));
  });
  return text;
}

// A companion without a recorded pid is passed over, so this doesn't prove that one was ever
// started. Tests that need that must check the pid themselves.
void expectCompanionsGone(const PortableDrive &drive) {
  const auto db = drive.databasePid();
  const auto server = drive.serverPid();
  if (db) {
    EXPECT_TRUE(awaitProcessGone(*db)) << "database " << *db << " left running";
  }
  if (server) {
    EXPECT_TRUE(awaitProcessGone(*server))
        << "server " << *server << " left running";
  }
}

TEST(Run, ShutDownFromThePageStopsEverything) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // The two names differ only in case, so they are two variables on POSIX and one on Windows. The
  // check of the server's environment below depends on this.
  ReadyRun ready(
      Env{{"PYTHONPATH", "/somewhere/else"}, {"pythonpath", "/lower/case"}});
  ASSERT_TRUE(ready.ready) << ready.run.output();
  const auto &drive = ready.drive;
  auto &run = ready.run;
  // The port is read from the output and not assumed, since the launcher moves up when its first
  // choice is taken.
  const std::uint16_t port = readyPort(run.output());
  ASSERT_NE(port, 0);
  EXPECT_EQ(lines(run.output()), readyLines(drive, port));

  // The children run with exactly their command lines.
  const auto db = drive.databasePid();
  const auto server = drive.serverPid();
  ASSERT_TRUE(db && server);
  EXPECT_FALSE(processGone(*db));
  const auto args = drive.serverArgs();
  // Five arguments: the script and two options with a value each. The database port's value is
  // left to the test with taken ports, where it is known.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], utf8(drive.root() / "app" / "run_portable.py"));
  EXPECT_EQ(args[1], "--port");
  EXPECT_EQ(args[2], std::to_string(port));
  EXPECT_EQ(args[3], "--mongo-port");
  // A find result of zero means that the text starts with the folder, so whatever follows the path
  // in the record doesn't matter.
  EXPECT_EQ(readText(drive.records() / "server-cwd.txt")
                .find(utf8(drive.root() / "app")),
            0u);
  const auto serverEnv = drive.serverEnv();
  std::vector<std::string> pythonPaths;
  for (const auto &entry : serverEnv)
    if (upper(entry).rfind("PYTHONPATH=", 0) == 0)
      pythonPaths.push_back(entry);
  // The launcher's value replaces the inherited one; a name that differs
  // only in case is another variable on POSIX and reaches the server too.
  std::vector<std::string> expectedPaths;
  // The vector is compared in order: the inherited lower-case entry comes first and the launcher's
  // own value after it.
  if (platform::kEnvironmentNameCase == platform::NameCase::Sensitive)
    expectedPaths.push_back("pythonpath=/lower/case");
  expectedPaths.push_back("PYTHONPATH=" +
                          utf8(drive.runtimeDir() / "site-packages"));
  EXPECT_EQ(pythonPaths, expectedPaths);
  for (const char *entry :
       {"PYTHONDONTWRITEBYTECODE=1", "PYTHONUTF8=1", "PYTHONNOUSERSITE=1"})
    EXPECT_NE(
        std::count(serverEnv.begin(), serverEnv.end(), std::string(entry)), 0)
        << entry;
#ifndef _WIN32
  EXPECT_EQ(drive.awaitBrowserURLs(1),
            std::vector<std::string>{
                "http://127.0.0.1:" + std::to_string(port) + "/portable"});
#endif

  ASSERT_TRUE(requestShutdown(port));
  EXPECT_EQ(run.wait(), 0);
  // The shutdown may add exactly one line to what was on the console when the page became ready.
  auto expected = readyLines(drive, port);
  expected.push_back("Torvanel PLM stopped.");
  EXPECT_EQ(lines(run.output()), expected);
  EXPECT_EQ(readText(drive.logs() / "launcher.log"), run.output());
  expectCompanionsGone(drive);

  // The children's output is in their logs.
  const std::string dbLog = readText(drive.logs() / "database.log");
  EXPECT_TRUE(contains(dbLog, "fake mongod listening on")) << dbLog;
  EXPECT_TRUE(contains(dbLog, "fake mongod stderr check")) << dbLog;
  const std::string serverLog = readText(drive.logs() / "server.log");
  EXPECT_TRUE(contains(serverLog, "fake server stdout")) << serverLog;
  EXPECT_TRUE(contains(serverLog, "fake server stderr")) << serverLog;
}

TEST(Run, ServerKilledFromOutsideEndsTheRunNormally) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  ReadyRun ready;
  ASSERT_TRUE(ready.ready) << ready.run.output();
  const auto &drive = ready.drive;
  auto &run = ready.run;
  const auto server = drive.serverPid();
  ASSERT_TRUE(server);
  // No shutdown request is sent here. The end of the server process alone must make the launcher
  // stop the database and leave with status zero.
  killProcess(*server);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
  expectCompanionsGone(drive);
}

TEST(Run, StartFailuresStopWhatWasStarted) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    const char *serverMode;
    bool removeInterpreter;
    const char *reasonPrefix;
  };
  const Case cases[] = {
      {"interpreter missing", "", true, "ERROR: could not start the server: "},
      {"server ends during start-up", "exit", false,
       "ERROR: Torvanel PLM did not start"},
  };
  for (const auto &c : cases) {
    PortableDrive drive;
    if (c.removeInterpreter)
      drive.removeInterpreter();
    auto env = drive.environment();
    env["FAKE_SERVER_MODE"] = c.serverMode;
    // Should a server come up after all, it would answer only 503, so neither case can turn into a
    // successful start.
    env["FAKE_STATUSES"] = "503";
    const auto result = runLauncher(drive.exe(), withEnv(env));
    EXPECT_FALSE(result.timedOut) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
    const auto console = withoutCauseLines(lines(result.output));
    // Three banner lines, two steps and four failure lines make nine, with the reason at index 6
    // after the empty line.
    ASSERT_EQ(console.size(), 9u) << c.name << "\n" << result.output;
    EXPECT_EQ(console[4],
              "[2/3] Loading demo data and starting Torvanel PLM...");
    EXPECT_EQ(console[5], "");
    EXPECT_EQ(console[6].rfind(c.reasonPrefix, 0), 0u) << console[6];
    EXPECT_EQ(console[8], "Press Enter to close this window.");
    EXPECT_EQ(readText(drive.logs() / "launcher.log"), result.output);
    const auto db = drive.databasePid();
    // The database must have been started in both cases. Without this check, expectCompanionsGone
    // would quietly pass when no pid was recorded.
    ASSERT_TRUE(db) << c.name;
    EXPECT_TRUE(awaitProcessGone(*db)) << c.name << ": database left running";
    expectCompanionsGone(drive);
  }
}

TEST(Ports, TakenPortsMoveBothCompanionsUp) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // Both blockers stay in scope to the end of the test, so the first-choice ports remain taken
  // through the whole start. This one accepts the role of a silent stranger on the database's
  // port.
  auto dbBlocker = TestServer::start(always(silent()), 27517);
  if (!dbBlocker)
    GTEST_SKIP() << "port 27517 is busy on this machine";
  // This stranger does answer, but with 404. The launcher must not take it for its own server, and
  // has to move on to 8766.
  auto appBlocker =
      TestServer::start(always(respond(response(404, "Not Found"))), 8765);
  if (!appBlocker)
    GTEST_SKIP() << "port 8765 is busy on this machine";
  ReadyRun ready;
  ASSERT_TRUE(ready.ready) << ready.run.output();
  const auto &drive = ready.drive;
  auto &run = ready.run;
  const std::uint16_t port = readyPort(run.output());
  EXPECT_EQ(port, 8766) << run.output();
  EXPECT_EQ(lines(run.output()), readyLines(drive, 8766));
  const auto args = drive.serverArgs();
  ASSERT_EQ(args.size(), 5u);
  // The server must be told the port the database really got, one above the blocked 27517.
  EXPECT_EQ(args[4], "27518");
  ASSERT_TRUE(requestShutdown(port));
  EXPECT_EQ(run.wait(), 0);
  expectCompanionsGone(drive);
}

TEST(Ports, ReadinessWaitsThroughServiceUnavailable) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // The server answers three times with 503 and then with 200, so the start succeeds only if the
  // launcher keeps asking.
  ReadyRun ready(Env{{"FAKE_STATUSES", "503,503,503,200"}});
  ASSERT_TRUE(ready.ready) << ready.run.output();
  const auto &drive = ready.drive;
  auto &run = ready.run;
#ifndef _WIN32
  // The browser opens only after the first 200, once.
  EXPECT_EQ(drive.awaitBrowserURLs(1).size(), 1u);
#endif
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0);
  expectCompanionsGone(drive);
}

} // namespace
} // namespace launcher::test
