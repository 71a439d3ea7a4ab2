// A second start while the application runs only reopens the browser.
#include "support/checks.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include "limits.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace launcher::test {
namespace {

TEST(SecondStart, OpensTheBrowserAtTheRunningInstanceOnly) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  auto foreign =
      TestServer::start(always(respond(response(404, "Not Found"))), 8765);
  auto instance = TestServer::start(always(respond(response(200, "OK"))), 8766);
  if (!foreign || !instance)
    GTEST_SKIP() << "ports 8765 and 8766 are not both free on this machine";
  PortableDrive drive;
  const auto result = runLauncher(drive.exe(), withEnv(drive.environment()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(lines(result.output),
            (std::vector<std::string>{
                "Torvanel PLM Portable",
                "=====================", "Drive folder: " + utf8(drive.root()),
                "Torvanel PLM is already running. Opening the browser."}));
  // No run of this folder lives: no log takes its lines.
  EXPECT_FALSE(fs::exists(drive.logs() / "launcher.log"));
#ifndef _WIN32
  EXPECT_EQ(drive.awaitBrowserURLs(1),
            std::vector<std::string>{"http://127.0.0.1:8766/portable"});
#endif
  EXPECT_FALSE(fs::exists(drive.sessionDir()));
  EXPECT_FALSE(drive.databasePid());
  EXPECT_FALSE(drive.serverPid());
  // Each probe asked the info endpoint once.
  ASSERT_EQ((*foreign)->requests().size(), 1u);
  EXPECT_EQ(
      (*foreign)->requests()[0].rfind("GET /api/portable/info HTTP/1.1\r\n", 0),
      0u);
}

TEST(SecondStart, SilentServicesDelayTheCheckByOneLimitAndTheStartGoesOn) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  std::vector<std::unique_ptr<TestServer>> silentServices;
  for (int i = 0; i < kInstancePorts; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstAppPort + i);
    auto service = TestServer::start(always(silent()), port);
    if (!service)
      GTEST_SKIP() << "port " << port << " is busy on this machine";
    silentServices.push_back(std::move(*service));
  }
  PortableDrive drive;
  auto env = drive.environment();
  env["FAKE_SERVER_MODE"] = "exit";
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(env), out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("Drive folder:")) << run.output();
  const auto banner = platform::Clock::now();
  ASSERT_TRUE(run.awaitLine("[1/3] Starting local database..."))
      << run.output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::Clock::now() - banner);
  std::printf("instance check, %d silent services: %lld ms (limit %lld ms)\n",
              kInstancePorts, static_cast<long long>(took.count()),
              static_cast<long long>(kInstanceRequestLimit.count()));
  // A sanity bound far above one limit: one port after another would take
  // ten.
  EXPECT_LT(took, 3 * kInstanceRequestLimit);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_TRUE(fs::is_directory(drive.dbDir()));
  // Each: the request's connection, and the one that found a listener
  // there (closed at once: the service may not have taken it yet).
  for (const auto &service : silentServices) {
    EXPECT_GE(service->connections(), 1u);
    EXPECT_LE(service->connections(), 2u);
  }
}

// A start that came up above the probed ports (all ten taken) is found by a
// start that waits for it, through the port it recorded.
TEST(SecondStart, AWaitingStartFindsTheHolderAboveTheProbedPorts) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  std::vector<RefusingPort> taken;
  for (int i = 0; i < kInstancePorts; ++i) {
    const auto port = static_cast<std::uint16_t>(kFirstAppPort + i);
    auto refusing = RefusingPort::bind(port);
    if (!refusing)
      GTEST_SKIP() << "port " << port << " is busy on this machine";
    taken.push_back(std::move(*refusing));
  }
  PortableDrive drive;
  auto env = drive.environment();
  // The second start arrives while the first one's database starts.
  env["FAKE_DB_MODE"] = "delay=3000";
  TempDir out;
  LauncherRun first(drive.exe(), withEnv(env), out.path() / "first.txt");
  ASSERT_TRUE(first.awaitLine("[1/3]")) << first.output();
  LauncherRun second(drive.exe(), withEnv(env), out.path() / "second.txt");
  ASSERT_TRUE(second.awaitLine("Torvanel PLM is starting in another window"))
      << second.output();
  ASSERT_TRUE(first.awaitLine("To stop,")) << first.output();
  const auto ready = platform::Clock::now();
  ASSERT_EQ(readyPort(first.output()), 8775) << first.output();
  ASSERT_TRUE(second.awaitLine("Torvanel PLM is already running."))
      << second.output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::Clock::now() - ready);
  std::printf("waiting start found the holder on 8775 %lld ms after its "
              "Ready\n",
              static_cast<long long>(took.count()));
  // Far above the one pause and one probe that it takes; without the record
  // the wait would last the holder's whole limits.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(second.wait(), 0);
#ifndef _WIN32
  EXPECT_EQ(drive.awaitBrowserURLs(2),
            std::vector<std::string>(2, "http://127.0.0.1:8775/portable"));
#endif
  EXPECT_EQ(readText(drive.sessionDir() / "instance.port"), "8775\n");

  ASSERT_TRUE(requestShutdown(8775));
  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_FALSE(fs::exists(drive.sessionDir() / "instance.port"));
}

// A folder where the record goes (with something in it) is replaced by the
// record, and nothing of either is left after the stop.
TEST(SecondStart, AFolderInTheRecordsPlaceGivesWayToIt) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  const fs::path record = drive.sessionDir() / "instance.port";
  fs::create_directories(record / "inner");
  writeText(record / "inner" / "file", "x");
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(drive.environment()),
                  out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  const auto port = readyPort(run.output());
  EXPECT_EQ(readText(record), std::to_string(port) + "\n");
  ASSERT_TRUE(requestShutdown(port));
  EXPECT_EQ(run.wait(), 0) << run.output();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(run.output().find("Could not record"), std::string::npos);
}

TEST(SecondStart, WhileALauncherRunsFromTheSameDrive) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  TempDir out;
  LauncherRun first(drive.exe(), withEnv(drive.environment()),
                    out.path() / "first.txt");
  ASSERT_TRUE(first.awaitLine("To stop,")) << first.output();
  const std::uint16_t port = readyPort(first.output());
  const auto firstDb = drive.databasePid();
  const std::string firstLines = first.output();

  const auto second = runLauncher(drive.exe(), withEnv(drive.environment()));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(lines(second.output).back(),
            "Torvanel PLM is already running. Opening the browser.");
  // The running instance's database and folder were left alone.
  EXPECT_EQ(drive.databasePid(), firstDb);
  EXPECT_TRUE(fs::exists(drive.dbDir() / "fake-db.lock"));

  ASSERT_TRUE(requestShutdown(port));
  EXPECT_EQ(first.wait(), 0);
  // The second start appended its lines to the running one's log, which
  // keeps its banner and Ready lines; the first one's last line lands after
  // them.
  const std::string log = readText(drive.logs() / "launcher.log");
  EXPECT_EQ(log.find('\0'), std::string::npos);
  const auto logLines = lines(log);
  ASSERT_GT(logLines.size(), lines(firstLines).size()) << log;
  EXPECT_TRUE(isAnotherStartLine(logLines[lines(firstLines).size()])) << log;
  EXPECT_EQ(log, firstLines + logLines[lines(firstLines).size()] + "\n" +
                     second.output + "Torvanel PLM stopped.\n");
  EXPECT_EQ(readyLines(drive, port),
            std::vector<std::string>(logLines.begin(), logLines.begin() + 9));
  EXPECT_TRUE(runFolders(drive.logs()).empty());
}

} // namespace
} // namespace launcher::test
