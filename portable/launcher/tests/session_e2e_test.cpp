// A second start from the same drive while the first is still starting:
// it waits for the first and touches nothing of its session.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace launcher::test {
namespace {

TEST(SecondStart, DuringTheFirstsReadinessWaitLeavesItsDatabaseAlone) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto env = drive.environment();
  // The first start's database answers only after a few seconds.
  env["FAKE_DB_MODE"] = "delay=4000";
  TempDir out;
  LauncherRun first(drive.exe(), withEnv(env), out.path() / "first.txt");
  ASSERT_TRUE(first.awaitLine("[1/3]")) << first.output();
  const auto firstDb = awaitPid([&] { return drive.databasePid(); });
  ASSERT_TRUE(firstDb);
  const std::string lock = readText(drive.dbDir() / "fake-db.lock");

  const auto second = runLauncher(drive.exe(), withEnv(env));

  EXPECT_EQ(second.status, 0) << second.output;
  const auto console = lines(second.output);
  ASSERT_EQ(console.size(), 5u) << second.output;
  EXPECT_EQ(console[3],
            "Torvanel PLM is starting in another window; waiting for it...");
  EXPECT_EQ(console[4],
            "Torvanel PLM is already running. Opening the browser.");
  // The first start's database: the same process, its folder untouched.
  EXPECT_EQ(drive.databasePid(), firstDb);
  EXPECT_FALSE(processGone(*firstDb));
  EXPECT_EQ(namesIn(drive.dbDir()), std::vector<std::string>{"fake-db.lock"});
  EXPECT_EQ(readText(drive.dbDir() / "fake-db.lock"), lock);
  // The first start may have recorded its port by now, once ready.
  auto names = namesIn(drive.sessionDir());
  std::erase(names, "instance.port");
  EXPECT_EQ(names, (std::vector<std::string>{"db", "run.lock"}));

  ASSERT_TRUE(first.awaitLine("To stop,")) << first.output();
  ASSERT_TRUE(requestShutdown(readyPort(first.output())));
  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_TRUE(awaitProcessGone(*firstDb));
  // The waiting start's lines were appended to the first one's log, which
  // keeps every line of its own.
  EXPECT_EQ(withoutAppendedStart(readText(drive.logs() / "launcher.log"),
                                 second.output),
            first.output());
  EXPECT_TRUE(runFolders(drive.logs()).empty());
}

} // namespace
} // namespace launcher::test
