// The companions' list: what start reports, and stops that reach every
// companion whenever it was started.
#include "supervision.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// fake_mongod that never listens and never ends by itself.
platform::Command sleepingDatabase(const test::TempDir &temp) {
  auto env = platform::environment();
  env.push_back("FAKE_DB_MODE=never");
  return {.program = FAKE_MONGOD_EXE,
          .args = {"--dbpath", test::utf8(temp.path()), "--port", "1",
                   "--bind_ip", "127.0.0.1"},
          .workDir = {},
          .env = std::move(env),
          .searchPath = false,
          .role = platform::Role::Companion};
}

TEST(Companions, AStartThatFailsIsReportedAndLeavesNothingToStop) {
  test::TempDir temp;
  Companions companions;
  auto command = sleepingDatabase(temp);
  command.program = test::utf8(temp.path() / "missing-program");
  const auto started = companions.start(command, platform::File{});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text.find("missing-program"), std::string::npos)
      << started.error().text;
  companions.stopAll();
}

TEST(Companions, StopAllEndsEveryCompanionAndOneStartedAfterItAtOnce) {
  test::TempDir temp;
  Companions companions;
  const auto first = companions.start(sleepingDatabase(temp), {});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE((*first)->ended());
  companions.stopAll();
  EXPECT_TRUE((*first)->ended());
  companions.stopAll(); // harmless again

  // A start racing with a stop (a console event during the start) is
  // stopped by the start itself.
  const auto late = companions.start(sleepingDatabase(temp), {});
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_TRUE((*late)->ended());
}

} // namespace
} // namespace launcher
