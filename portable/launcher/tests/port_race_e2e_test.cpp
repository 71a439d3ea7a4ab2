// Two portable folders started together: each companion that loses the
// race for a port is started again on the next one, and each server is
// handed its own database's port.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace launcher::test {
namespace {

// The value after name in a record of arguments, or "".
std::string argument(const std::vector<std::string> &args,
                     const std::string &name) {
  const auto found = std::find(args.begin(), args.end(), name);
  return found == args.end() || found + 1 == args.end() ? "" : *(found + 1);
}

TEST(PortRace, TwoFoldersStartedTogetherEachReachReadyWithTheirOwnDatabase) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  // Where the system names no listener's owner, an answer on the database's
  // port is taken as it comes (see answeredByOwnTree): the race can't be
  // told apart there.
  if (const auto unknown = listenerOwnersUnknown())
    GTEST_SKIP() << "this system can't tell whose a listener is: " << *unknown;
  PortableDrive first("First Drive");
  PortableDrive second("Second Drive");
  // Both databases listen only after a while: both starts choose the same
  // free ports, and the second of each pair to open its port loses it.
  auto options = [](const PortableDrive &drive) {
    auto run = withEnv(drive.environment());
    run.env["FAKE_DB_MODE"] = "delay=500";
    return run;
  };
  TempDir out;
  LauncherRun one(first.exe(), options(first), out.path() / "first.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  LauncherRun two(second.exe(), options(second), out.path() / "second.txt");
  ASSERT_TRUE(one.awaitLine("To stop,")) << one.output();
  ASSERT_TRUE(two.awaitLine("To stop,")) << two.output();

  const auto dbPort = [](const PortableDrive &drive) {
    return argument(lines(readText(drive.records() / "db-args.txt")), "--port");
  };
  const auto firstServer = first.serverArgs();
  const auto secondServer = second.serverArgs();
  EXPECT_EQ(argument(firstServer, "--mongo-port"), dbPort(first));
  EXPECT_EQ(argument(secondServer, "--mongo-port"), dbPort(second));
  EXPECT_NE(dbPort(first), dbPort(second));
  EXPECT_NE(argument(firstServer, "--port"), argument(secondServer, "--port"));
  EXPECT_EQ(std::to_string(readyPort(one.output())),
            argument(firstServer, "--port"));
  EXPECT_EQ(std::to_string(readyPort(two.output())),
            argument(secondServer, "--port"));

  // The race was run: a database lost its port and started on the next.
  EXPECT_NE((one.output() + two.output())
                .find("Another program took port 27517; starting the "
                      "database on port 27518."),
            std::string::npos)
      << one.output() << two.output();

  ASSERT_TRUE(requestShutdown(readyPort(one.output())));
  ASSERT_TRUE(requestShutdown(readyPort(two.output())));
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(two.wait(), 0);
}

} // namespace
} // namespace launcher::test
