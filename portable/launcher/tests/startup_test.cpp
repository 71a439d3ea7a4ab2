// bringUp: a companion started, waited for, started again on a lost port,
// and each way it fails reported with its cause.
#include "startup.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;

// fake_mongod in a mode; its port is only recorded, never opened here.
platform::Command database(const test::TempDir &temp, const char *mode,
                           std::uint16_t port) {
  // The child gets the test's own environment with the mode added, because the command carries a
  // complete environment and not just the additions.
  auto env = platform::environment();
  env.push_back(std::string("FAKE_DB_MODE=") + mode);
  return {.program = FAKE_MONGOD_EXE,
          .args = {"--dbpath", test::utf8(temp.path()), "--port",
                   std::to_string(port), "--bind_ip", "127.0.0.1"},
          .workDir = {},
          .env = std::move(env),
          .searchPath = false,
          .role = platform::Role::Companion};
}

// A start whose wait answers as told: Ready at once, or the companion's end.
struct Start {
  // Holds the answers that the callbacks built by of() give to bringUp, and collects the ports it
  // tries. Each test looks at the object again after the call.
  Start(const char *startMode, bool answers, bool portTaken)
      : mode(startMode), ready(answers), taken(portTaken) {}
  const char *mode;
  bool ready;
  bool taken;
  std::vector<std::uint16_t> ports; // tried, in order
  platform::File log;

  // The callbacks keep this object and the folder by reference, and the start points to the log
  // member. Both must outlive the returned value and stay where they are.
  CompanionStart of(const test::TempDir &temp) {
    return {.name = "database",
            .failedReason = "the database did not start",
            .command =
                [this, &temp](std::uint16_t port) {
                  // Noted whenever a command is built, even if the program then fails to start.
                  // That is how the NotStarted case still has one port to compare.
                  ports.push_back(port);
                  return database(temp, mode, port);
                },
            .log = &log,
            .logFile = "/d/logs/database.log",
            .port = 27517,
            .limit = 5s,
            .wait =
                [this](const platform::Child &, std::uint16_t,
                       const std::function<bool()> &alive) {
                  // Port and time limit are ignored. A start that isn't ready polls every 10 ms
                  // until the companion ends, so it needs a mode that exits by itself; with one
                  // that keeps running, the loop lasts as long as alive() holds.
                  Readiness readiness;
                  if (ready) {
                    readiness.outcome = Readiness::Outcome::Ready;
                    return readiness;
                  }
                  while (alive())
                    std::this_thread::sleep_for(10ms);
                  readiness.outcome = Readiness::Outcome::Ended;
                  return readiness;
                },
            .taken = [this](std::uint16_t) { return taken; },
            .nextPort = [](std::uint16_t from) -> std::optional<std::uint16_t> {
              // Offers the very port it was asked about, as if it were free. The sequence in ports
              // then shows where bringUp starts each search: one above the port just lost.
              return from;
            },
            .retrying = {},
            .tries = 3,
            .ends = {}};
  }
};

TEST(BringUp, AnAnswerIsTheRunningCompanion) {
  test::TempDir temp;
  Companions companions;
  // The fake process keeps running in this mode, and the wait reports Ready at once. The ended
  // flag must therefore still be down until the test stops the companion.
  Start start("never", true, false);
  auto running = bringUp(companions, start.of(temp));
  ASSERT_TRUE(running) << running.error().reason;
  EXPECT_EQ(running->port, 27517);
  EXPECT_FALSE(running->ended->raised());
  companions.stopAll();
  // The join comes before the last check because the flag is raised from the watcher's side;
  // looking earlier would race with it.
  running->watcher.join();
  EXPECT_TRUE(running->ended->raised());
}

TEST(BringUp, EachFailureCarriesItsCause) {
  struct Case {
    const char *name;
    const char *mode;
    bool taken;
    bool missingProgram;
    Failure::Cause cause;
    std::vector<std::uint16_t> ports;
  };
  // With three tries allowed, a lost port leads from 27517 to 27518 and 27519. The same exit with
  // the port free is not repeated and stays at one try.
  const Case cases[] = {
      {"ends during start-up, its port free",
       "exit",
       false,
       false,
       Failure::Cause::Ended,
       {27517}},
      {"loses its port three times",
       "exit",
       true,
       false,
       Failure::Cause::LostPorts,
       {27517, 27518, 27519}},
      {"can't be started",
       "never",
       false,
       true,
       Failure::Cause::NotStarted,
       {27517}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    Companions companions;
    Start tried(c.mode, false, c.taken);
    auto start = tried.of(temp);
    if (c.missingProgram) {
      // The original callback is copied before it is replaced and is still called inside the new
      // one. The port is thus recorded as usual, and only the program path changes.
      const auto command = start.command;
      start.command = [command, &temp](std::uint16_t port) {
        auto missing = command(port);
        missing.program = test::utf8(temp.path() / "missing-mongod");
        return missing;
      };
    }
    const auto running = bringUp(companions, start);
    ASSERT_FALSE(running);
    const Failure &failure = running.error();
    EXPECT_EQ(failure.cause, c.cause);
    EXPECT_EQ(failure.companion, "database");
    EXPECT_EQ(failure.logFile, "/d/logs/database.log");
    // Its output went to no file (the start's log is not open).
    EXPECT_FALSE(failure.logWritten);
    EXPECT_EQ(tried.ports, c.ports);
    if (c.cause == Failure::Cause::NotStarted) {
      EXPECT_EQ(failure.reason.rfind("could not start the database: ", 0), 0u)
          << failure.reason;
    } else {
      EXPECT_EQ(failure.reason, "the database did not start");
      // fake_mongod's status for FAKE_DB_MODE=exit.
      EXPECT_EQ(failure.exit.kind, platform::ExitStatus::Kind::Exited);
      EXPECT_EQ(failure.exit.code, 3u);
      // The failure names the last port tried and not the first: 27519 after three tries, 27517
      // after one.
      EXPECT_EQ(failure.port, c.ports.back());
      EXPECT_EQ(failure.tries, static_cast<int>(c.ports.size()));
    }
    companions.stopAll();
  }
}

} // namespace
} // namespace launcher
