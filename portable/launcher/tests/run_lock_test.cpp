// The run lock, and the wait for a start that holds it.
#include "run_lock.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the lock that keeps two starts out of one session folder, the wait for a start that holds
// it, and the port record a running instance leaves. The lock tests open the same folder
// repeatedly within one process, so Held and Busy come from separate opens of one file. The hold
// tests count the calls holdSessionDir makes to its hooks, and the wait tests give awaitOtherStart
// a scripted clock, so its pauses take no real time. The record tests write, read and forget
// instance.port in a temporary folder, some with other things planted where the record goes.
TEST(RunLock, OneHolderAtATimeAndFreeOnceClosed) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "new" / "session");
  using State = platform::FileLock::State;
  // Neither new nor session exists yet: lockSessionDir has to create both before it can open the
  // lock file.
  auto first = lockSessionDir(session);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->state, State::Held);
  EXPECT_TRUE(fs::exists(test::fromUtf8(runLockPath(session))));
  {
    // The scope drops this result before the first lock is released, so the third try depends on
    // the first file alone.
    auto second = lockSessionDir(session);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->state, State::Busy)
        << "a second open of the lock file took it too";
  }
  // Replacing the File closes the one held until now. Closing is what frees the lock; the lock
  // file itself need not go.
  first->file = platform::File{};
  auto third = lockSessionDir(session);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->state, State::Held)
      << "the lock stayed taken after its file closed";
}

TEST(RunLock, AReadOnlyLockFileLocksAsWell) {
  // (Root on POSIX opens it for writing all the same; the end-to-end test
  // runs as a user of its own there.)
  using State = platform::FileLock::State;
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "session");
  fs::create_directories(test::fromUtf8(session));
  const fs::path lockFile = test::fromUtf8(runLockPath(session));
  // The file has to exist beforehand: a lock file created by lockSessionDir would not be
  // read-only.
  test::writeText(lockFile, "");
  // An ordinary user can no longer open it for writing, so the lock has to be had through a
  // read-only open.
  fs::permissions(lockFile, fs::perms::owner_read);
  auto first = lockSessionDir(session);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->state, State::Held);
  auto second = lockSessionDir(session);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->state, State::Busy);
  first->file = platform::File{};
  // Windows refuses to delete a file marked read-only, so it is made writable again before temp
  // cleans up.
  fs::permissions(lockFile, fs::perms::owner_all);
}

// holdSessionDir with a probe and an announcement that count their calls.
struct HoldHooks {
  // What the probe returns on each call. Left empty, no instance answers.
  std::optional<std::uint16_t> running;
  int probes = 0;
  int announced = 0;
  // Both callbacks keep a pointer to this object, so it must stay where it is for as long as the
  // returned hooks are in use.
  SessionHoldHooks hooks() {
    return {.probe =
                [this] {
                  ++probes;
                  return running;
                },
            .waiting = [this] { ++announced; }};
  }
};

TEST(SessionHold, TakesAFreeLockWithoutWaitingOrProbing) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "session-data");
  HoldHooks hooks;
  auto hold =
      holdSessionDir(session, {.database = 0ms, .server = 0ms}, hooks.hooks());
  ASSERT_TRUE(hold) << hold.error().text;
  // A hold comes out one of two ways: with a valid lock and no port, as here, or with the port of
  // a running instance and no lock, as in the next test.
  EXPECT_TRUE(hold->lock.valid());
  EXPECT_FALSE(hold->runningPort);
  EXPECT_EQ(hooks.probes, 0);
  EXPECT_EQ(hooks.announced, 0);
  // The hold is the lock: a second start finds it taken.
  auto again = lockSessionDir(session);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->state, platform::FileLock::State::Busy);
}

TEST(SessionHold, AHeldLockIsAnnouncedOnceAndAnAnswerIsTheRunningInstance) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "session-data");
  // Kept in scope to the end of the test, so the lock stays taken while holdSessionDir asks for
  // it.
  auto holder = lockSessionDir(session);
  ASSERT_TRUE(holder && holder->state == platform::FileLock::State::Held);
  // The first probe already answers, so one probe and one announcement are all that may be counted
  // below.
  HoldHooks hooks{.running = 8766};
  auto hold =
      holdSessionDir(session, {.database = 0ms, .server = 0ms}, hooks.hooks());
  ASSERT_TRUE(hold) << hold.error().text;
  EXPECT_EQ(hold->runningPort, std::optional<std::uint16_t>(8766));
  EXPECT_FALSE(hold->lock.valid());
  EXPECT_EQ(hooks.announced, 1);
  EXPECT_EQ(hooks.probes, 1);
}

TEST(SessionHold, NoFolderIsAReasonAndNothingIsAnnounced) {
  test::TempDir temp;
  // A plain file stands where a parent folder is needed. No folder can be made below it, whatever
  // the user's rights.
  test::writeText(temp.path() / "file", "x");
  HoldHooks hooks;
  auto hold = holdSessionDir(test::utf8(temp.path() / "file" / "session"),
                             {.database = 0ms, .server = 0ms}, hooks.hooks());
  ASSERT_FALSE(hold);
  // rfind with position 0 matches only at the very start, which makes this a prefix check. The
  // text after the colon is left open.
  EXPECT_EQ(
      hold.error().text.rfind("no folder can hold this session's data: ", 0),
      0u)
      << hold.error().text;
  EXPECT_EQ(hooks.announced, 0);
}

TEST(RunLock, NoFolderToHoldTheSessionIsAReason) {
  test::TempDir temp;
  test::writeText(temp.path() / "file", "x");
  for (const std::string &dir :
       {std::string(), test::utf8(temp.path() / "file" / "session")}) {
    SCOPED_TRACE(dir);
    const auto locked = lockSessionDir(dir);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text.rfind(
                  "no folder can hold this session's data: ", 0),
              0u)
        << locked.error().text;
  }
  EXPECT_EQ(lockSessionDir("").error().text,
            "no folder can hold this session's data: neither the drive nor "
            "the temporary folder can be written");
}

// A scripted other start: the round in which an instance answers, the
// round in which the lock comes free (0: never), and a clock that moves on
// only when the wait sleeps.
struct Script {
  // Rounds count from 1, and both settings hold from their round on: answersAt = 5 is silent in
  // rounds 1 to 4 and answers in round 5 and any later one. The same goes for freeAt.
  int answersAt = 0;
  int freeAt = 0;
  bool lockFails = false;
  int rounds = 0;
  std::chrono::milliseconds slept{0};

  // The callbacks point back to this Script, which must outlive the wait. Its rounds and slept can
  // then be read afterwards.
  OtherStartWait wait(std::chrono::milliseconds limit) {
    return {
        .probe = [this]() -> std::optional<std::uint16_t> {
          // The probe opens a round. tryLock compares freeAt with the number set here, so the
          // probe must come first in each round for the two to agree.
          ++rounds;
          if (answersAt != 0 && rounds >= answersAt)
            return 8767;
          return std::nullopt;
        },
        .tryLock = [this]() -> platform::Result<std::optional<platform::File>> {
          // An error is kept apart from an empty optional: the first says the lock can't be asked
          // for, the second that someone still holds it.
          if (lockFails)
            return std::unexpected(platform::Error{"flock: no locks"});
          // An optional with a File in it means the lock was had. The File is an empty one, as
          // these cases look only at the outcome.
          if (freeAt != 0 && rounds >= freeAt)
            return std::optional<platform::File>{platform::File{}};
          return std::optional<platform::File>{};
        },
        .now = [this] { return platform::Clock::time_point{} + slept; },
        .sleep = [this](std::chrono::milliseconds d) { slept += d; },
        .limit = limit,
        .pause = 300ms};
  }
};

TEST(OtherStart, WaitEndsOnTheFirstAnswerOrFreeLockOrAtTheLimit) {
  using Outcome = OtherStart::Outcome;
  struct Case {
    const char *name;
    Script script;
    std::chrono::milliseconds limit;
    Outcome outcome;
    int rounds;
  };
  // In the limit case an answer in round 12 would come at 11 x 300 = 3300 ms, past the 3 s limit,
  // so the wait ends after round 11.
  const Case cases[] = {
      {"answers at once", {.answersAt = 1}, 3s, Outcome::Answered, 1},
      {"answers in the fifth round",
       {.answersAt = 5},
       3s,
       Outcome::Answered,
       5},
      {"an answer wins over a lock that is free too",
       {.answersAt = 3, .freeAt = 3},
       3s,
       Outcome::Answered,
       3},
      {"ends without answering", {.freeAt = 4}, 3s, Outcome::Ended, 4},
      {"asking for the lock fails",
       {.lockFails = true},
       3s,
       Outcome::Failed,
       1},
      // 3 s at 300 ms: rounds at 0, 300, ..., 3000 ms.
      {"neither within the limit",
       {.answersAt = 12},
       3s,
       Outcome::TimedOut,
       11},
      {"a zero limit still asks once", {}, 0ms, Outcome::TimedOut, 1},
  };
  // A copy, because running a case changes its Script while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const OtherStart other = awaitOtherStart(c.script.wait(c.limit));
    EXPECT_EQ(other.outcome, c.outcome);
    EXPECT_EQ(c.script.rounds, c.rounds);
    // The wait sleeps between rounds and not after the last one: five rounds make 4 x 300 = 1200
    // ms, eleven make 3000 ms, and a single round none.
    EXPECT_EQ(c.script.slept, 300ms * (c.rounds - 1));
    if (c.outcome == Outcome::Answered) {
      EXPECT_EQ(other.port, 8767);
    }
    if (c.outcome == Outcome::Failed) {
      EXPECT_EQ(other.error.text, "flock: no locks");
    }
  }
}

TEST(OtherStart, LimitIsTheOtherStartsOwnLimitsAndAMargin) {
  // The waiting start has to allow for both of the other's waits in turn: 90 s + 180 s = 270 s,
  // and the margin on top.
  EXPECT_EQ(otherStartLimit({.database = 90s, .server = 180s}),
            90s + 180s + kOtherStartMargin);
  // With no margin the wait could give up at the very moment the other start reaches its own
  // limit.
  EXPECT_GT(kOtherStartMargin, 0ms);
}

TEST(InstancePort, OnlyAPortAndItsLineBreakCount) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // Accepted is a number from 1 to 65535 without a leading zero, sign or space, followed by
  // exactly one line feed. A missing line feed may mean a record cut short. 65536 no longer fits
  // 16 bits and would become 0 if it were narrowed unchecked.
  for (const Case c :
       {Case{"8775\n", 8775}, Case{"1\n", 1}, Case{"65535\n", 65535},
        Case{"8775", std::nullopt}, Case{"\n", std::nullopt},
        Case{"0\n", std::nullopt}, Case{"08775\n", std::nullopt},
        Case{"65536\n", std::nullopt}, Case{"99999\n", std::nullopt},
        Case{"123456\n", std::nullopt}, Case{"87 5\n", std::nullopt},
        Case{"+8775\n", std::nullopt}, Case{"8775\n\n", std::nullopt},
        Case{"8775\r\n", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseInstancePort(c.text), c.port);
  }
}

TEST(InstancePort, RecordedReadAndForgotten) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path());
  // No record yet is an ordinary answer, not an error.
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  // A half-written record of an earlier start is replaced.
  test::writeText(temp.path() / "instance.port.new", "12");
  ASSERT_TRUE(recordInstancePort(session, 8775));
  EXPECT_EQ(test::readText(temp.path() / "instance.port"), "8775\n");
  EXPECT_EQ(recordedInstancePort(session), 8775);
  // A later record replaces it.
  ASSERT_TRUE(recordInstancePort(session, 8790));
  EXPECT_EQ(recordedInstancePort(session), 8790);
  // The planted instance.port.new must be gone as well, not just ignored.
  EXPECT_EQ(test::namesIn(temp.path()),
            std::vector<std::string>{"instance.port"});
  forgetInstancePort(session);
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  EXPECT_TRUE(test::namesIn(temp.path()).empty());
  // Forgetting twice must do no harm: the record is already gone at this point.
  forgetInstancePort(session);
}

// Whatever stands where the record goes is replaced, as itself, and goes
// when the record is forgotten.
TEST(InstancePort, WhatStandsInItsPlaceIsReplacedAndForgotten) {
  struct Case {
    const char *name;
    // Puts something at the path at. The folder outside is what links may lead to, and its file
    // must come through unchanged.
    std::function<void(const fs::path &at, const fs::path &outside)> plant;
  };
  const Case cases[] = {
      {"a folder with files",
       [](const fs::path &at, const fs::path &) {
         // A folder with something in it can't be deleted or renamed over like a file; its
         // contents have to go first.
         fs::create_directories(at / "inner");
         test::writeText(at / "inner" / "file", "x");
       }},
      {"a large file",
       [](const fs::path &at, const fs::path &) {
         test::writeText(at, std::string(100000, '1'));
       }},
#ifndef _WIN32
      {"a link to a folder outside",
       [](const fs::path &at, const fs::path &outside) {
         // Clearing this as if it were a folder would delete the file kept outside; only the link
         // may go.
         fs::create_directory_symlink(outside, at);
       }},
      {"a link to a file outside",
       [](const fs::path &at, const fs::path &outside) {
         // A write through this link would change the outside file from 8775 to 8790, which the
         // check on kept would show.
         fs::create_symlink(outside / "kept", at);
       }},
      {"a pipe",
       [](const fs::path &at, const fs::path &) {
         // A plain blocking open of a pipe waits for the other end, and nobody opens one here.
         // Code that opened it that way would hang the test.
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       }},
#endif
  };
  for (const auto &c : cases) {
    // Each thing is planted once at the record's own name and once at the .new name beside it,
    // since either can be in the way of a write.
    for (const char *name : {"instance.port", "instance.port.new"}) {
      SCOPED_TRACE(std::string(c.name) + " at " + name);
      test::TempDir temp;
      const fs::path session = temp.path() / "session";
      const fs::path outside = temp.path() / "outside";
      fs::create_directories(session);
      fs::create_directories(outside);
      // Holds a valid record with another port, so a reader that followed a link would return 8775
      // instead of 8790.
      test::writeText(outside / "kept", "8775\n");
      c.plant(session / name, outside);
      ASSERT_TRUE(recordInstancePort(test::utf8(session), 8790));
      EXPECT_EQ(recordedInstancePort(test::utf8(session)), 8790);
      EXPECT_EQ(test::namesIn(session),
                std::vector<std::string>{"instance.port"});
      EXPECT_EQ(test::readText(outside / "kept"), "8775\n");

      // A stop forgets what is there, whatever it is.
      fs::remove(session / "instance.port");
      c.plant(session / name, outside);
      forgetInstancePort(test::utf8(session));
      EXPECT_TRUE(test::namesIn(session).empty());
      EXPECT_EQ(test::readText(outside / "kept"), "8775\n");
    }
  }
}

TEST(InstancePort, WhatIsNoPlainSmallFileIsNoRecord) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path());
  test::fs::create_directory(temp.path() / "instance.port");
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  test::fs::remove(temp.path() / "instance.port");
  // All digits and a line feed at the end, but 101 bytes long, far more than a port needs.
  test::writeText(temp.path() / "instance.port", std::string(100, '1') + "\n");
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
#ifndef _WIN32
  // A link to a good record is not followed.
  test::writeText(temp.path() / "elsewhere", "8775\n");
  // The name has to be free before the link can be made there.
  test::fs::remove(temp.path() / "instance.port");
  test::fs::create_symlink(temp.path() / "elsewhere",
                           temp.path() / "instance.port");
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  // A pipe there does not hold the reader.
  test::fs::remove(temp.path() / "instance.port");
  ASSERT_EQ(::mkfifo((temp.path() / "instance.port").c_str(), 0600), 0);
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
#endif
}

} // namespace
} // namespace launcher
