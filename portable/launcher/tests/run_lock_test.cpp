// The run lock, the wait for a start that holds it, and the database
// folder reset by moving aside.
#include "folders.hpp"
#include "run_lock.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunLock, OneHolderAtATimeAndFreeOnceClosed) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "new" / "session");
  auto first = lockSessionDir(session);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  EXPECT_TRUE(fs::exists(test::fromUtf8(runLockPath(session))));
  {
    auto second = lockSessionDir(session);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(*second) << "a second open of the lock file took it too";
  }
  first->reset();
  auto third = lockSessionDir(session);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_TRUE(*third) << "the lock stayed taken after its file closed";
}

// holdSessionDir with a probe and an announcement that count their calls.
struct HoldHooks {
  std::optional<std::uint16_t> running;
  int probes = 0;
  int announced = 0;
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
  EXPECT_TRUE(hold->lock.valid());
  EXPECT_FALSE(hold->runningPort);
  EXPECT_EQ(hooks.probes, 0);
  EXPECT_EQ(hooks.announced, 0);
  // The hold is the lock: a second start finds it taken.
  auto again = lockSessionDir(session);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(*again);
}

TEST(SessionHold, AHeldLockIsAnnouncedOnceAndAnAnswerIsTheRunningInstance) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "session-data");
  auto holder = lockSessionDir(session);
  ASSERT_TRUE(holder && *holder);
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
  test::writeText(temp.path() / "file", "x");
  HoldHooks hooks;
  auto hold = holdSessionDir(test::utf8(temp.path() / "file" / "session"),
                             {.database = 0ms, .server = 0ms}, hooks.hooks());
  ASSERT_FALSE(hold);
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
            "no folder can hold this session's data: the drive and the "
            "temporary folder are both read-only");
}

// A scripted other start: the round in which an instance answers, the
// round in which the lock comes free (0: never), and a clock that moves on
// only when the wait sleeps.
struct Script {
  int answersAt = 0;
  int freeAt = 0;
  bool lockFails = false;
  int rounds = 0;
  std::chrono::milliseconds slept{0};

  OtherStartWait wait(std::chrono::milliseconds limit) {
    return {
        .probe = [this]() -> std::optional<std::uint16_t> {
          ++rounds;
          if (answersAt != 0 && rounds >= answersAt)
            return 8767;
          return std::nullopt;
        },
        .tryLock = [this]() -> platform::Result<std::optional<platform::File>> {
          if (lockFails)
            return std::unexpected(platform::Error{"flock: no locks"});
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
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const OtherStart other = awaitOtherStart(c.script.wait(c.limit));
    EXPECT_EQ(other.outcome, c.outcome);
    EXPECT_EQ(c.script.rounds, c.rounds);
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
  EXPECT_EQ(otherStartLimit({.database = 90s, .server = 180s}),
            90s + 180s + kOtherStartMargin);
  EXPECT_GT(kOtherStartMargin, 0ms);
}

TEST(MovedAside, NamesAreUniqueAndRecognisedOnlyForTheirFolder) {
  EXPECT_EQ(movedAsideName("db", 42), "db.old-42");
  EXPECT_NE(movedAsideName("db", 1), movedAsideName("db", 2));
  struct Case {
    const char *entry;
    bool moved;
  };
  const Case cases[] = {
      {"db.old-42", true},  {"db.old-x", true},  {"db.old-", false},
      {"db", false},        {"db.older", false}, {"dbx.old-1", false},
      {"xdb.old-1", false}, {"run.lock", false}, {"DB.old-1", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(isMovedAside(c.entry, "db"), c.moved) << c.entry;
}

TEST(Reset, MovesTheOldFolderAsideAndRemovesEveryMovedTree) {
  test::TempDir temp;
  const fs::path session = temp.path() / "session-data";
  const fs::path db = session / "db";
  fs::create_directories(db / "journal");
  test::writeText(db / "collection-0.wt", "data");
  test::writeText(db / "journal" / "WiredTigerLog.1", "log");
  // Left by earlier starts, and entries that only look alike.
  fs::create_directories(session / "db.old-1" / "journal");
  test::writeText(session / "db.old-1" / "journal" / "x", "old");
  test::writeText(session / "db.old-2", "a file");
  test::writeText(session / "db.older", "keep");
  test::writeText(session / "run.lock", "");
  fs::create_directories(session / "dbx.old-1");

  const auto reset = resetDatabaseDir(test::utf8(db));
  ASSERT_TRUE(reset) << reset.error().text;
  EXPECT_TRUE(fs::is_directory(db));
  EXPECT_TRUE(fs::is_empty(db));
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(session))
    names.push_back(test::utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", "db.older", "dbx.old-1",
                                             "run.lock"}));
}

TEST(Folders, LogsHintNamesWhereTheLogsAre) {
  struct Case {
    const char *logDir;
    const char *hint;
  };
  const Case cases[] = {
      {"/d/logs", "See the logs folder on the drive for details."},
      {"/d/logs/", "See /d/logs/ for details."},
      {"/tmp/torvanel-0/TorvanelPLM-logs",
       "See /tmp/torvanel-0/TorvanelPLM-logs for details."},
      {"", "No log of this run could be written."},
  };
  for (const auto &c : cases)
    EXPECT_EQ(logsHint(c.logDir, "/d", '/'), c.hint) << c.logDir;
  EXPECT_EQ(logsHint("E:\\Portable\\logs", "E:\\Portable", '\\'),
            "See the logs folder on the drive for details.");
  EXPECT_EQ(logsHint("C:\\Temp\\TorvanelPLM-logs", "E:\\Portable", '\\'),
            "See C:\\Temp\\TorvanelPLM-logs for details.");
}

TEST(InstancePort, OnlyAPortAndItsLineBreakCount) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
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
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  // A half-written record of an earlier start is replaced.
  test::writeText(temp.path() / "instance.port.new", "12");
  ASSERT_TRUE(recordInstancePort(session, 8775));
  EXPECT_EQ(test::readText(temp.path() / "instance.port"), "8775\n");
  EXPECT_EQ(recordedInstancePort(session), 8775);
  // A later record replaces it.
  ASSERT_TRUE(recordInstancePort(session, 8790));
  EXPECT_EQ(recordedInstancePort(session), 8790);
  EXPECT_EQ(test::namesIn(temp.path()),
            std::vector<std::string>{"instance.port"});
  forgetInstancePort(session);
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  EXPECT_TRUE(test::namesIn(temp.path()).empty());
  forgetInstancePort(session);
}

TEST(InstancePort, WhatIsNoPlainSmallFileIsNoRecord) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path());
  test::fs::create_directory(temp.path() / "instance.port");
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
  test::fs::remove(temp.path() / "instance.port");
  test::writeText(temp.path() / "instance.port", std::string(100, '1') + "\n");
  EXPECT_EQ(recordedInstancePort(session), std::nullopt);
#ifndef _WIN32
  // A link to a good record is not followed.
  test::writeText(temp.path() / "elsewhere", "8775\n");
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
