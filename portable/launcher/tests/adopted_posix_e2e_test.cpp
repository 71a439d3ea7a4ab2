// What the launcher adopts (POSIX: it is the child subreaper of its
// companions): only the browser's processes are spared at stop, what ends
// is reaped while the application runs, and a listener that the server's
// tree handed to a daemon is still the server's.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace launcher::test {
namespace {

// The children of pid that have ended and wait to be reaped (zombies).
int zombieChildren(long pid) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  int zombies = 0;
  std::error_code error;
  for (const auto &task : fs::directory_iterator(tasks, error)) {
    std::string children;
    try {
      children = readText(task.path() / "children");
    } catch (...) {
      continue;
    }
    const char *at = children.c_str();
    for (;;) {
      char *end = nullptr;
      const long child = std::strtol(at, &end, 10);
      if (end == at)
        break;
      at = end;
      std::string stat;
      try {
        stat = readText(fs::path("/proc") / std::to_string(child) / "stat");
      } catch (...) {
        continue;
      }
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() &&
          stat[close + 2] == 'Z')
        ++zombies;
    }
  }
  return zombies;
}

TEST(AdoptedProcesses, AWorkerWithAnEmptyEnvironmentEndsAtStop) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  Reaper reaper;
  ReadyRun ready(Env{{"FAKE_SERVER_WORKER", "bare"}});
  ASSERT_TRUE(ready.ready) << ready.run.output();
  auto &drive = ready.drive;
  auto &run = ready.run;
  ASSERT_TRUE(awaitFile(drive.records() / "worker.pid"));
  const auto worker = readPid(drive.records() / "worker.pid");
  ASSERT_TRUE(worker);
  reaper.pids.push_back(*worker);
  // It runs sleep by now, with nothing in its environment.
  ASSERT_TRUE(awaitCondition(
      [&] {
        return readText(fs::path("/proc") / std::to_string(*worker) / "cmdline")
            .starts_with("sleep");
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(readText(fs::path("/proc") / std::to_string(*worker) / "environ"),
            "");
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
  EXPECT_TRUE(processGone(*worker)) << *worker << " outlived the run";
}

TEST(AdoptedProcesses, ShortJobsLeaveNoEndedProcessesWhileTheApplicationRuns) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  ReadyRun ready(Env{{"FAKE_SERVER_JOBS", "300"}});
  ASSERT_TRUE(ready.ready) << ready.run.output();
  auto &drive = ready.drive;
  auto &run = ready.run;
  // (Slow under a sanitizer: every fork copies its shadow memory.)
  ASSERT_TRUE(awaitCondition(
      [&] { return fs::exists(drive.records() / "jobs-done.pid"); },
      std::chrono::minutes(2)));
  // Every job has ended by now or within milliseconds; none of them stays
  // for the launcher to reap at stop.
  int zombies = -1;
  EXPECT_TRUE(awaitCondition(
      [&] {
        zombies = zombieChildren(run.pid());
        return zombies == 0;
      },
      std::chrono::seconds(5)))
      << zombies << " ended jobs wait to be reaped";
  // The companions were never reaped behind their waiters' backs: the run
  // goes on and ends as it should.
  const auto db = drive.databasePid();
  ASSERT_TRUE(db);
  EXPECT_FALSE(processGone(*db));
  ASSERT_TRUE(requestShutdown(readyPort(run.output())));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
  EXPECT_TRUE(awaitProcessGone(*db));
}

TEST(AdoptedProcesses, AListenerHandedToADaemonOfTheServersIsTheServers) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive("Portable Drive", LauncherBuild::ShortLimits);
  Reaper reaper;
  auto env = drive.environment();
  env["FAKE_SERVER_MODE"] = "handoff";
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(env), out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  const std::uint16_t port = readyPort(run.output());
  EXPECT_EQ(port, 8765);
  const auto daemon = readPid(drive.records() / "server-daemon.pid");
  ASSERT_TRUE(daemon);
  reaper.pids.push_back(*daemon);
  // The launcher adopted it (its parent ended), or where the run has no
  // cgroup, the launcher's keeper, the companions' parent.
  const long parent = parentOf(*daemon);
  if (parent != run.pid()) {
    EXPECT_EQ(parentOf(parent), run.pid());
    EXPECT_EQ(readText(fs::path("/proc") / std::to_string(parent) / "comm"),
              "torvanel-keeper\n");
  }
  ASSERT_TRUE(requestShutdown(port));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(lines(run.output()).back(), "Torvanel PLM stopped.");
  EXPECT_TRUE(awaitProcessGone(*daemon));
}

} // namespace
} // namespace launcher::test
