// The single-instance check on a machine shared by several users (POSIX):
// loopback ports are every user's, and another user's instance is not this
// user's to open.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include "http_probe.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace launcher::test {
namespace {

TEST(SecondStart, AnotherUsersInstanceOnTheFirstPortIsLeftToThatUser) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "another user's instance needs root and setpriv";
  PortableDrive drive;
  // The fake server as nobody: an instance that answers 200 on 8765.
  auto foreign =
      platform::spawn({.program = "/usr/bin/setpriv",
                       .args = {"--reuid=65534", "--regid=65534",
                                "--clear-groups", FAKE_PYTHON_EXE, "script",
                                "--port", "8765", "--mongo-port", "1"},
                       .workDir = {},
                       .env = platform::environment(),
                       .searchPath = false},
                      nullptr);
  ASSERT_TRUE(foreign) << foreign.error().text;
  struct Stop {
    platform::Child &child;
    ~Stop() {
      child.kill();
      (void)child.wait();
    }
  } stop{*foreign};
  ASSERT_TRUE(awaitListening(8765));
  const auto status =
      httpGetStatus("http://127.0.0.1:8765/api/portable/info",
                    platform::Clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(status.value_or(0), 200);

  TempDir out;
  LauncherRun run(drive.exe(), withEnv(drive.environment()),
                  out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("To stop,")) << run.output();
  EXPECT_EQ(lines(run.output()), readyLines(drive, 8766));
  EXPECT_EQ(drive.awaitBrowserURLs(1),
            std::vector<std::string>{"http://127.0.0.1:8766/portable"});
  ASSERT_TRUE(requestShutdown(8766));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_FALSE(foreign->ended()) << "the other user's instance was ended";
}

} // namespace
} // namespace launcher::test
