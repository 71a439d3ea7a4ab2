// The lines below "ERROR: <reason>": each cause in words, then the log.
#include "failure.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono_literals;
using Cause = Failure::Cause;

// Fills in the common fields, so that each test changes only what its case is about. The port
// stays 8765 whatever the companion: a database case either sets its own port or expects 8765 in
// its text.
Failure failureOf(Cause cause, std::string companion) {
  Failure failure;
  failure.reason = "Torvanel PLM did not start";
  failure.companion = std::move(companion);
  failure.cause = cause;
  failure.logFile = "/d/logs/server.log";
  failure.port = 8765;
  failure.limit = 180s;
  failure.tries = 1;
  failure.maxTries = 3;
  return failure;
}

TEST(CauseLines, EachCauseIsToldWithWhatTheLauncherKnows) {
  const platform::ExitStatus exited{
      .kind = platform::ExitStatus::Kind::Exited, .code = 2, .killed = false};
  struct Case {
    const char *name;
    Failure failure;
    std::string first;
  };
  std::vector<Case> cases;
  {
    Failure f = failureOf(Cause::Ended, "server");
    f.exit = exited;
    cases.push_back(
        {"ended", f, "The server ended during start-up with exit status 2."});
  }
  {
    Failure f = failureOf(Cause::TimedOut, "server");
    // The last HTTP status picks the wording: with 503 the server "did not answer ready" and the
    // status is named; without one, as in the next case, the text is a plain "did not answer".
    f.lastHttpStatus = 503;
    cases.push_back({"timed out with an answer", f,
                     "The server did not answer ready on port 8765 within "
                     "180 s; its last answer was HTTP 503."});
  }
  {
    Failure f = failureOf(Cause::TimedOut, "database");
    f.port = 27517;
    // Not a whole number of seconds, so it is told as 2500 ms, while the 180 s above stay in
    // seconds.
    f.limit = 2500ms;
    cases.push_back({"timed out, never answered", f,
                     "The database did not answer on port 27517 within "
                     "2500 ms."});
  }
  {
    Failure f = failureOf(Cause::LostPorts, "database");
    // With tries equal to maxTries the tries ran out, and the line says no more. The next case
    // stays at try 1 of 3, so the line must add why there was no second try.
    f.tries = 3;
    cases.push_back({"lost its port at every try", f,
                     "Another program took port 8765 before the database "
                     "could open it (try 3 of 3)."});
  }
  {
    Failure f = failureOf(Cause::LostPorts, "server");
    cases.push_back({"lost its port with none left", f,
                     "Another program took port 8765 before the server could "
                     "open it (try 1 of 3), and no other port was free."});
  }
  {
    Failure f = failureOf(Cause::EndedWhileRunning, "database");
    f.exit = exited;
    cases.push_back({"ended while running", f,
                     "The database ended while Torvanel PLM was running, "
                     "with exit status 2."});
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = causeLines(c.failure, {"last line"});
    // Cause, log name and one indented tail line make three; the assertion also guards the
    // indexing below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.first);
    EXPECT_EQ(lines[1], "Its log /d/logs/server.log ends with:");
    EXPECT_EQ(lines[2], "    last line");
  }
}

TEST(CauseLines, TheLogIsNamedEvenEmptyAndOnlyForACompanionThatRan) {
  Failure ended = failureOf(Cause::Ended, "server");
  EXPECT_EQ(causeLines(ended, {}).back(),
            "Its log /d/logs/server.log is empty.");
  Failure foreign = failureOf(Cause::TimedOut, "server");
  foreign.foreignListener = true;
  // The line about the other program stands between the cause and the line about the log.
  const auto lines = causeLines(foreign, {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Another program answered on port 8765 in its place.");
  // Never started: the reason says why, and its log holds nothing.
  EXPECT_TRUE(
      causeLines(failureOf(Cause::NotStarted, "server"), {"x"}).empty());
  // No companion's doing (a folder, a lock, a task).
  Failure none;
  none.reason = "could not start a task: refused";
  EXPECT_TRUE(causeLines(none, {"x"}).empty());
  // A log this run could not open is not its log: whatever that file
  // holds is never shown as its tail.
  for (const Cause cause :
       {Cause::Ended, Cause::TimedOut, Cause::EndedWhileRunning}) {
    Failure unwritten = failureOf(cause, "server");
    unwritten.logWritten = false;
    // A tail is passed on purpose: it must be logWritten, not an empty tail, that keeps the old
    // text out.
    const auto told = causeLines(unwritten, {"an earlier run's line"});
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "Its log /d/logs/server.log could not be written.");
    for (const auto &line : told)
      EXPECT_EQ(line.find("an earlier run's line"), line.npos) << line;
  }
  // No logs folder: nothing to name.
  ended.logFile.clear();
  // Only the cause itself is left.
  EXPECT_EQ(causeLines(ended, {}).size(), 1u);
}

} // namespace
} // namespace launcher
