// The companions' set: what a start reports, stops that reach every
// companion whenever it was started, and the one wait for the run's end.
#include "companion_set.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <future>

namespace launcher {
namespace {

using namespace std::chrono_literals;

// fake_mongod in a mode (never: it never listens and never ends by
// itself; exit: it ends at once).
platform::Command fakeDatabase(const test::TempDir &temp,
                               const char *mode = "never") {
  auto env = platform::environment();
  env.push_back(std::string("FAKE_DB_MODE=") + mode);
  return {.program = FAKE_MONGOD_EXE,
          .args = {"--dbpath", test::utf8(temp.path()), "--port", "1",
                   "--bind_ip", "127.0.0.1"},
          .workDir = {},
          .env = std::move(env),
          .searchPath = false,
          .role = platform::Role::Companion};
}

MemberInfo member(const char *name) {
  return {
      .name = name, .logFile = {}, .port = 1, .mayOutliveFirstProcess = false};
}

TEST(CompanionSet, AStartThatFailsIsReportedAndLeavesNothingToStop) {
  test::TempDir temp;
  CompanionSet set;
  auto command = fakeDatabase(temp);
  command.program = test::utf8(temp.path() / "missing-program");
  const auto started = set.start(command, platform::File{}, member("database"));
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().task);
  EXPECT_NE(started.error().error.text.find("missing-program"),
            std::string::npos)
      << started.error().error.text;
  EXPECT_FALSE(set.pending());
}

TEST(CompanionSet, StopAllEndsEveryCompanionAndOneStartedAfterItAtOnce) {
  test::TempDir temp;
  CompanionSet set;
  const auto first = set.start(fakeDatabase(temp), {}, member("database"));
  ASSERT_TRUE(first) << first.error().error.text;
  EXPECT_FALSE(set.ended(*first));
  set.stopAll();
  EXPECT_TRUE(set.gone(*first));
  set.stopAll(); // harmless again

  // A start racing with a stop (a console event during the start) is
  // stopped by the start itself.
  const auto late = set.start(fakeDatabase(temp), {}, member("server"));
  ASSERT_TRUE(late) << late.error().error.text;
  const auto event = set.awaitEvent();
  EXPECT_FALSE(event.consoleEvent);
  EXPECT_FALSE(event.gone.empty());
}

// The stop before an exit returns once every member has ended; their
// watchers may still be reaping them, and the set lets them go.
TEST(CompanionSet, TheStopBeforeAnExitEndsEveryMember) {
  test::TempDir temp;
  std::vector<long> ids;
  {
    CompanionSet set;
    for (const char *name : {"database", "server"}) {
      const auto started = set.start(fakeDatabase(temp), {}, member(name));
      ASSERT_TRUE(started) << started.error().error.text;
      ids.push_back(set.child(*started).id());
    }
    set.stopAllBeforeExit();
    for (const long id : ids)
      EXPECT_TRUE(test::processGone(id)) << id;
    set.stopAll(); // nothing left to stop: returns at once
  }
  for (const long id : ids)
    EXPECT_TRUE(test::processGone(id)) << id;
}

TEST(CompanionSet, GoingOutOfScopeStopsWhatRuns) {
  test::TempDir temp;
  long id = 0;
  {
    CompanionSet set;
    const auto started = set.start(fakeDatabase(temp), {}, member("database"));
    ASSERT_TRUE(started) << started.error().error.text;
    id = set.child(*started).id();
  }
  EXPECT_TRUE(test::processGone(id)) << id;
}

TEST(CompanionSet, TheWaitWakesAtTheFirstEndWithItsStatus) {
  test::TempDir temp;
  CompanionSet set;
  const auto runs = set.start(fakeDatabase(temp), {}, member("server"));
  ASSERT_TRUE(runs) << runs.error().error.text;
  auto waited =
      std::async(std::launch::async, [&set] { return set.awaitEvent(); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout)
      << "woke with nothing ended";
  const auto ends =
      set.start(fakeDatabase(temp, "exit"), {}, member("database"));
  ASSERT_TRUE(ends) << ends.error().error.text;
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  const RunEvent event = waited.get();
  EXPECT_FALSE(event.consoleEvent);
  EXPECT_EQ(event.gone, std::vector<CompanionSet::Id>{*ends});
  // fake_mongod's status for FAKE_DB_MODE=exit.
  EXPECT_EQ(set.exitStatus(*ends).kind, platform::ExitStatus::Kind::Exited);
  EXPECT_EQ(set.exitStatus(*ends).code, 3u);
  EXPECT_EQ(set.info(*ends).name, "database");
  // Retired, a member's end is no event any more.
  set.retire(*ends);
  EXPECT_FALSE(set.pending());
}

} // namespace
} // namespace launcher
