// bringUp: a companion started, waited for, started again on a lost port,
// each way it fails reported with its cause, and what else ends the run
// during its wait.
#include "bring_up.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace launcher {
namespace {

using namespace std::chrono_literals;

// fake_mongod in a mode; its port is only recorded, never opened here.
platform::Command fakeDatabase(const test::TempDir &temp, const char *mode,
                               std::uint16_t port) {
  // The test's own environment is kept and the mode added to it, as the fake reads its behaviour
  // from there.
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

// A row of fake_mongod in mode, recording the ports it is started on.
Companion row(const test::TempDir &temp, const char *mode,
              std::vector<std::uint16_t> &ports,
              const char *name = "database") {
  // The command keeps references to temp and ports, so both must outlive the returned row.
  return {.name = name,
          .progressLine = "[1/3] Starting local database...",
          .logName = "database.log",
          .firstPort = 27517,
          .limit = 5s,
          .probe = Probe::TCP,
          .waitingFor = "the database",
          .failedReason = std::string("the ") + name + " did not start",
          .stoppedReason = "stopped",
          .mayOutliveFirstProcess = false,
          .takesConsoleEvents = false,
          .command =
              [&temp, mode, &ports](std::uint16_t port,
                                    const std::vector<std::uint16_t> &) {
                // Recorded when the command is built, before anything is spawned, so a try whose
                // program can't be started counts too.
                ports.push_back(port);
                return fakeDatabase(temp, mode, port);
              },
          .answered = {},
          .freshStart = {}};
}

// A wait that answers as told: Ready at once, or once alive() says no (and
// then, when seenForeign, that another program answered on its port).
BringUp how(const platform::File &log, bool answers, bool portTaken,
            bool seenForeign = false) {
  // Only the address of log is kept; the caller's File must live as long as the result is used.
  return {.log = &log,
          .logFile = "/d/logs/database.log",
          .port = 27517,
          .earlier = {},
          .wait =
              [answers, seenForeign](const Companion &, const platform::Child &,
                                     std::uint16_t,
                                     const std::function<bool()> &alive) {
                Readiness readiness;
                if (answers) {
                  readiness.outcome = Readiness::Outcome::Ready;
                  return readiness;
                }
                // This wait has no time limit of its own and doesn't look at the row's 5 s: it
                // returns only when alive() turns false, so the process, or an earlier companion,
                // has to end.
                while (alive())
                  std::this_thread::sleep_for(10ms);
                readiness.outcome = Readiness::Outcome::Ended;
                readiness.foreign = seenForeign;
                return readiness;
              },
          .taken = [portTaken](std::uint16_t) { return portTaken; },
          .nextPort = [](std::uint16_t from) -> std::optional<std::uint16_t> {
            // Every port counts as free, so the recorded ports show exactly where bringUp started
            // looking: 27518 after losing 27517.
            return from;
          },
          .retrying = {},
          .tries = 3};
}

TEST(BringUp, AnAnswerIsAMemberOfTheSetThatRunsUntilStopped) {
  test::TempDir temp;
  CompanionSet set;
  std::vector<std::uint16_t> ports;
  bool answered = false;
  auto database = row(temp, "never", ports);
  // The hook has to have run by the time bringUp returns, as the flag is checked without waiting.
  database.answered = [&answered] { answered = true; };
  const platform::File log;
  const auto started = bringUp(set, database, how(log, true, false));
  ASSERT_TRUE(started) << started.error().failure.reason;
  EXPECT_EQ(started->port, 27517);
  EXPECT_TRUE(answered);
  // An answer must not end the companion; it is gone only after stopAll().
  EXPECT_FALSE(set.ended(started->id));
  set.stopAll();
  EXPECT_TRUE(set.gone(started->id));
}

// Each row sets what the process does and what is seen on its port, then checks the cause, the
// ports tried and the details in the failure.
TEST(BringUp, EachFailureCarriesItsCause) {
  struct Case {
    const char *name;
    const char *mode;
    bool taken;   // another program holds its port once it ended
    bool foreign; // another program answered on its port during the wait
    bool missingProgram;
    Failure::Cause cause;
    // The ports expected in order, one per try. The number of tries, the last port and the count
    // of fresh starts are all derived from this list.
    std::vector<std::uint16_t> ports;
  };
  const Case cases[] = {
      {"ends during start-up, its port free",
       "exit",
       false,
       false,
       false,
       Failure::Cause::Ended,
       {27517}},
      {"loses its port three times",
       "exit",
       true,
       false,
       false,
       Failure::Cause::LostPorts,
       {27517, 27518, 27519}},
      // The thief has gone by the time it is looked for: what the wait saw
      // counts.
      {"loses its port to a program seen during the wait",
       "exit",
       false,
       true,
       false,
       Failure::Cause::LostPorts,
       {27517, 27518, 27519}},
      {"can't be started",
       "never",
       false,
       false,
       true,
       Failure::Cause::NotStarted,
       {27517}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Directory, set and port list are new for each row, so a companion or port of one row can't
    // affect the next.
    test::TempDir temp;
    CompanionSet set;
    std::vector<std::uint16_t> ports;
    auto database = row(temp, c.mode, ports);
    int freshStarts = 0;
    database.freshStart = [&freshStarts]() -> platform::Result<void> {
      ++freshStarts;
      return {};
    };
    if (c.missingProgram) {
      // A copy is taken because the member is replaced next: the wrapper calls the first command,
      // which still records the port, and then only swaps the program for a path that doesn't
      // exist.
      const auto command = database.command;
      database.command = [command, &temp](std::uint16_t port,
                                          const std::vector<std::uint16_t> &e) {
        auto missing = command(port, e);
        missing.program = test::utf8(temp.path() / "missing-mongod");
        return missing;
      };
    }
    const platform::File log;
    const auto started =
        bringUp(set, database, how(log, false, c.taken, c.foreign));
    // Stops here on success, since reading error() of an expected that holds a value is undefined.
    ASSERT_FALSE(started);
    ASSERT_EQ(started.error().kind, Ending::Kind::Failed);
    const Failure &failure = started.error().failure;
    EXPECT_EQ(failure.cause, c.cause);
    EXPECT_EQ(failure.companion, "database");
    EXPECT_EQ(failure.logFile, "/d/logs/database.log");
    EXPECT_EQ(ports, c.ports);
    // Every try after the first starts on what a fresh start has.
    EXPECT_EQ(freshStarts, static_cast<int>(c.ports.size()) - 1);
    if (c.cause == Failure::Cause::NotStarted) {
      // Only the beginning is compared, as the rest is the system's own error text; rfind from
      // position 0 matches nowhere but at the start.
      EXPECT_EQ(failure.reason.rfind("could not start the database: ", 0), 0u)
          << failure.reason;
    } else {
      EXPECT_EQ(failure.reason, "the database did not start");
      // fake_mongod's status for FAKE_DB_MODE=exit.
      EXPECT_EQ(failure.exit.kind, platform::ExitStatus::Kind::Exited);
      EXPECT_EQ(failure.exit.code, 3u);
      // For the row 27517, 27518, 27519 the failure must name port 27519 and 3 tries, so the last
      // try is reported, not the first.
      EXPECT_EQ(failure.port, c.ports.back());
      EXPECT_EQ(failure.tries, static_cast<int>(c.ports.size()));
    }
  }
}

// The server's wait is cut short by the database's end, and the failure must describe the database
// although the server was being started.
TEST(BringUp, AnEarlierCompanionGoneDuringTheWaitIsTheCause) {
  test::TempDir temp;
  CompanionSet set;
  std::vector<std::uint16_t> ports;
  const platform::File log;
  // The wait answers at once while the process runs in the mode that exits by itself, so the
  // database counts as up and then ends without being stopped.
  const auto database =
      bringUp(set, row(temp, "exit", ports), how(log, true, false));
  ASSERT_TRUE(database);
  auto server = row(temp, "never", ports, "server");
  auto waiting = how(log, false, false);
  // A log path of its own lets the check below tell whose log the failure names.
  waiting.logFile = "/d/logs/server.log";
  const auto started = bringUp(set, server, waiting);
  ASSERT_FALSE(started);
  const Failure &failure = started.error().failure;
  // The reason stays that of the companion being started; name, cause, log and exit status come
  // from the one that ended.
  EXPECT_EQ(failure.reason, "the server did not start");
  EXPECT_EQ(failure.companion, "database");
  EXPECT_EQ(failure.cause, Failure::Cause::Ended);
  EXPECT_EQ(failure.logFile, "/d/logs/database.log");
  EXPECT_EQ(failure.exit.code, 3u);
}

} // namespace
} // namespace launcher
