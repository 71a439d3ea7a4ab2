// A second start while the application runs only reopens the browser.
#include "support/checks.hpp"
#include "support/runs.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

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
  // Appended, as another start's log could be there: the separator first.
  EXPECT_EQ(withoutAppendedStart(readText(drive.logs() / "launcher.log"),
                                 result.output),
            "");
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

TEST(SecondStart, ASilentServiceDelaysTheCheckButTheStartGoesOn) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  auto silentService = TestServer::start(always(silent()), 8765);
  if (!silentService)
    GTEST_SKIP() << "port 8765 is busy on this machine";
  PortableDrive drive;
  auto env = drive.environment();
  env["FAKE_SERVER_MODE"] = "exit";
  const auto result = runLauncher(drive.exe(), withEnv(env));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1);
  const auto console = lines(result.output);
  ASSERT_GE(console.size(), 4u);
  EXPECT_EQ(console[3], "[1/3] Starting local database...");
  EXPECT_TRUE(fs::is_directory(drive.dbDir()));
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
