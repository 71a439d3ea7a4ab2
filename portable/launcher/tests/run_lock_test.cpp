// The run lock, the wait for a start that holds it, and the database
// folder reset by moving aside.
#include "folders.hpp"
#include "run_lock.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunLock, OneHolderAtATimeAndFreeOnceClosed) {
  test::TempDir temp;
  const std::string session = test::utf8(temp.path() / "new" / "session");
  using State = platform::FileLock::State;
  auto first = lockSessionDir(session);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->state, State::Held);
  EXPECT_TRUE(fs::exists(test::fromUtf8(runLockPath(session))));
  {
    auto second = lockSessionDir(session);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->state, State::Busy)
        << "a second open of the lock file took it too";
  }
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
  test::writeText(lockFile, "");
  fs::permissions(lockFile, fs::perms::owner_read);
  auto first = lockSessionDir(session);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->state, State::Held);
  auto second = lockSessionDir(session);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->state, State::Busy);
  first->file = platform::File{};
  fs::permissions(lockFile, fs::perms::owner_all);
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

} // namespace
} // namespace launcher
