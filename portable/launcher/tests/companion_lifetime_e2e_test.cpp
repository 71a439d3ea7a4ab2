// The companions' lives bound to the launcher's: they end when the launcher
// is ended outright (a task manager's End task, SIGKILL), a database that
// ends at once ends the wait for it, and only the server's own answer makes
// a start "Ready".
#include "limits.hpp"
#include "support/checks.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

namespace launcher::test {
namespace {

TEST(KilledOutright, TheCompanionsEndWithTheLauncher) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    const char *statuses; // 503: the readiness wait goes on
    const char *awaitLine;
  };
  const Case cases[] = {
      {"while starting", "503", "[2/3]"},
#ifndef _WIN32
      // Under Wine, a rundll32 that the launcher started just before it was
      // killed may hang on, and with it the test runner's output, which
      // Wine hands down to it: Windows checks this case by hand
      // (docs/windows-checklist.md, 5).
      {"while running", "", "To stop,"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_APP_PORTS_QUIET();
    PortableDrive drive;
    auto env = drive.environment();
    env["FAKE_STATUSES"] = c.statuses;
#ifdef _WIN32
    // What a companion starts is in its job and ends with it. (Linux leaves
    // such processes to init when the launcher is killed outright: see
    // docs/behaviour.md.)
    env["FAKE_SERVER_WORKER"] = "1";
#endif
    TempDir out;
    LauncherRun run(drive.exe(), withEnv(env), out.path() / "console.txt");
    ASSERT_TRUE(run.awaitLine(c.awaitLine)) << run.output();
    ASSERT_TRUE(awaitFile(drive.records() / "server.pid"));
#ifdef _WIN32
    ASSERT_TRUE(awaitFile(drive.records() / "worker.pid"));
#endif
    killProcess(run.pid());
    (void)run.wait();
    EXPECT_FALSE(run.timedOut());
    std::vector<std::optional<long>> companions = {drive.databasePid(),
                                                   drive.serverPid()};
#ifdef _WIN32
    companions.push_back(readPid(drive.records() / "worker.pid"));
#endif
    for (const auto pid : companions) {
      ASSERT_TRUE(pid);
      EXPECT_TRUE(awaitProcessGone(*pid)) << *pid << " outlived the launcher";
    }
    // The next start is a start, not a second one.
    auto next = drive.environment();
    next["FAKE_SERVER_MODE"] = "exit";
    const auto result = runLauncher(drive.exe(), withEnv(next));
    ASSERT_GE(lines(result.output).size(), 4u) << result.output;
    EXPECT_EQ(lines(result.output)[3], "[1/3] Starting local database...");
  }
}

TEST(DatabaseWait, ADatabaseThatEndsAtOnceFailsTheStartAtOnce) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = withEnv(drive.environment());
  options.env["FAKE_DB_MODE"] = "exit";
  // Far below the database's limit of 90 s: only the end of the process
  // ends the wait in time.
  options.timeout = std::chrono::seconds(40);
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1);
  const auto console = lines(result.output);
  ASSERT_GE(console.size(), 6u) << result.output;
  EXPECT_EQ(console[3], "[1/3] Starting local database...");
  EXPECT_EQ(console[5], "ERROR: the database did not start");
  EXPECT_FALSE(drive.serverPid());
}

TEST(Readiness, AForeignServiceOnTheApplicationPortIsNotTheServer) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // The launcher then takes the answer as it comes (see answeredByServer).
  if (const auto unknown = listenerOwnersUnknown())
    GTEST_SKIP() << "this system can't tell whose a listener is: " << *unknown;
  PortableDrive drive;
  auto env = drive.environment();
  // The database takes a while, and the server never opens its port: in
  // between a foreign service takes the port the launcher chose.
  env["FAKE_DB_MODE"] = "delay=1500";
  env["FAKE_SERVER_MODE"] = "nolisten";
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(env), out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("[1/3]")) << run.output();
  auto foreign =
      TestServer::start(always(respond(response(200, "OK"))), kFirstAppPort);
  ASSERT_TRUE(foreign) << foreign.error().text;
  ASSERT_TRUE(run.awaitLine("[2/3]")) << run.output();
  // Written after the record of its arguments.
  ASSERT_TRUE(awaitFile(drive.records() / "server.pid"));
  const auto args = drive.serverArgs();
  ASSERT_EQ(args.size(), 5u);
  ASSERT_EQ(args[2], std::to_string(kFirstAppPort));
  // The readiness wait asks, gets 200 from the foreign service, and waits on.
  (void)awaitCondition([&] { return (*foreign)->requests().size() >= 3; },
                       std::chrono::seconds(5));
  EXPECT_GE((*foreign)->requests().size(), 3u);
  EXPECT_EQ(run.output().find("[3/3]"), std::string::npos) << run.output();
  // The server ends without ever having answered, and the foreign service
  // holds its port: it lost that port, and starts again on the next one.
  const auto server = drive.serverPid();
  ASSERT_TRUE(server);
  killProcess(*server);
  const std::string next = std::to_string(kFirstAppPort + 1);
  ASSERT_TRUE(run.awaitLine("Another program took port " +
                            std::to_string(kFirstAppPort) +
                            "; starting the server on port " + next + "."))
      << run.output();
  const auto again = awaitPid([&]() -> std::optional<long> {
    const auto pid = drive.serverPid();
    return pid && *pid != *server ? pid : std::nullopt;
  });
  ASSERT_TRUE(again) << run.output();
  EXPECT_EQ(drive.serverArgs().at(2), next);
  // This one ends on a port that nobody else holds: the start fails.
  killProcess(*again);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.output().find("[3/3]"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("\nERROR: Torvanel PLM did not start\n"),
            std::string::npos)
      << run.output();
#ifndef _WIN32
  EXPECT_TRUE(drive.browserURLs().empty());
#endif
  const auto db = drive.databasePid();
  ASSERT_TRUE(db);
  EXPECT_TRUE(awaitProcessGone(*db));
}

} // namespace
} // namespace launcher::test
