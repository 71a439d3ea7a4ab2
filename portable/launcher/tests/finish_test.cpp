// finish(): the one place where an ending becomes output and a status; what
// it shows of a failed run is that run's own, whatever start takes over.
#include "finish.hpp"
#include "run_lock.hpp"
#include "support/checks.hpp"
#include "support/console_capture.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(Finish, EachEndingHasItsStatusAndItsOwnLastLine) {
  struct Case {
    const char *name;
    Ending ending;
    int status;
    const char *lastLine; // nullptr: nothing said
  };
  platform::ExitStatus three;
  three.kind = platform::ExitStatus::Kind::Exited;
  three.code = 3;
  platform::ExitStatus zero;
  zero.kind = platform::ExitStatus::Kind::Exited;
  const Case cases[] = {
      {"translocated", translocated(), 1, nullptr},
      {"console event", consoleEventEnding(), 0, nullptr},
      {"Shut Down", serverEnded(zero, {}), 0, "Torvanel PLM stopped."},
      {"server's own status", serverEnded(three, {}), 0,
       "Torvanel PLM stopped."},
      {"failure", failed(failureOf("the database did not start")), 1,
       "Press Enter to close this window."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const test::InputAtEnd input;
    const test::Said said;
    launcher::Run run;
    EXPECT_EQ(finish(c.ending, run), c.status);
    if (c.lastLine == nullptr)
      EXPECT_EQ(said.text(), "");
    else
      EXPECT_EQ(test::lines(said.text()).back(), c.lastLine) << said.text();
  }
}

// A start that waits for this run's lock takes it over as soon as the lock
// is given up, and empties the logs. Here it takes over the moment it can
// while the block is being said: the block still shows this run's lines.
TEST(Finish, AStartThatTakesOverDuringAFailureNeverShowsInItsBlock) {
  test::TempDir temp;
  const std::string sessionDir = temp / "session";
  const std::string logFile = temp / "server.log";
  test::writeText(temp.path() / "server.log", "this run's last words\n");
  auto held = lockSessionDir(sessionDir);
  ASSERT_TRUE(held && held->state == platform::FileLock::State::Held);

  std::atomic<bool> tookOver{false};
  const auto takeOver = [&] {
    const auto other = lockSessionDir(sessionDir);
    if (!other || other->state != platform::FileLock::State::Held)
      return false;
    test::writeText(temp.path() / "server.log", "the next run's lines\n");
    tookOver = true;
    return true;
  };
  const test::InputAtEnd input;
  // When the block begins, the other start gets a second to take over.
  const test::Said said([&](std::string_view data) {
    if (data.starts_with("\nERROR: "))
      (void)test::awaitCondition(takeOver, 1s);
  });
  launcher::Run run;
  run.sessionDir = sessionDir;
  run.lock = std::move(held->file);
  Failure failure = failureOf("Torvanel PLM did not start");
  failure.companion = "server";
  failure.cause = Failure::Cause::Ended;
  failure.logFile = logFile;
  EXPECT_EQ(finish(failed(failure), run), 1);
  EXPECT_NE(said.text().find("    this run's last words\n"), std::string::npos)
      << said.text();
  EXPECT_EQ(said.text().find("the next run's lines"), std::string::npos)
      << said.text();
  EXPECT_FALSE(tookOver) << "the lock was given up before the block was said";
  // Given up before the prompt: the next start gets it.
  EXPECT_TRUE(takeOver());
}

} // namespace
} // namespace launcher
