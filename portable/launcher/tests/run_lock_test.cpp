// The run lock, the wait for a start that holds it, and the database
// folder reset by moving aside.
#include "folders.hpp"
#include "limits.hpp"
#include "run_lock.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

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

// A session folder with a database of the last run, trees that earlier
// starts moved aside, and entries that only look alike.
struct SessionWithLeftovers {
  test::TempDir temp;
  fs::path session = temp.path() / "session-data";
  fs::path db = session / "db";

  SessionWithLeftovers() {
    fs::create_directories(db / "journal");
    test::writeText(db / "collection-0.wt", "data");
    test::writeText(db / "journal" / "WiredTigerLog.1", "log");
    fs::create_directories(session / "db.old-1" / "journal");
    test::writeText(session / "db.old-1" / "journal" / "x", "old");
    test::writeText(session / "db.old-2", "a file");
    test::writeText(session / "db.older", "keep");
    test::writeText(session / "run.lock", "");
    fs::create_directories(session / "dbx.old-1");
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(session))
      found.push_back(test::utf8(entry.path().filename()));
    std::sort(found.begin(), found.end());
    return found;
  }
  // The names once every moved tree is gone.
  static std::vector<std::string> cleared() {
    return {"db", "db.older", "dbx.old-1", "run.lock"};
  }
};

platform::Result<std::uint64_t> plentyFree(const std::string &) {
  return std::uint64_t{1} << 40;
}

TEST(Reset, MovesTheOldFolderAsideAndLeavesTheRemovalForLater) {
  SessionWithLeftovers s;
  const auto reset = resetDatabaseDir(test::utf8(s.db), plentyFree);
  ASSERT_TRUE(reset) << reset.error().text;
  EXPECT_TRUE(fs::is_directory(s.db));
  EXPECT_TRUE(fs::is_empty(s.db));
  // The last run's database, moved aside whole, and the older leftovers.
  std::vector<std::string> moved;
  for (const auto &name : s.names())
    if (isMovedAside(name, "db") && name != "db.old-1" && name != "db.old-2")
      moved.push_back(name);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(
      test::readText(s.session / moved[0] / "journal" / "WiredTigerLog.1"),
      "log");
  EXPECT_TRUE(fs::exists(s.session / "db.old-1" / "journal" / "x"));

  removeMovedAside(test::utf8(s.db));
  EXPECT_EQ(s.names(), SessionWithLeftovers::cleared());
  EXPECT_TRUE(fs::is_empty(s.db));
}

TEST(Reset, OnANearlyFullDriveRemovesTheOldTreesFirst) {
  struct Case {
    const char *name;
    std::optional<std::uint64_t> free; // nothing: the query fails
    bool removedFirst;
  };
  const Case cases[] = {
      {"nothing free", 0, true},
      {"just below the room a database needs", kRoomForDatabase - 1, true},
      {"the room a database needs", kRoomForDatabase, false},
      {"free space unknown", std::nullopt, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithLeftovers s;
    std::vector<std::string> asked;
    const auto reset = resetDatabaseDir(
        test::utf8(s.db),
        [&](const std::string &path) -> platform::Result<std::uint64_t> {
          asked.push_back(path);
          if (!c.free)
            return std::unexpected(platform::Error{"statvfs: no"});
          return *c.free;
        });
    ASSERT_TRUE(reset) << reset.error().text;
    EXPECT_EQ(asked, std::vector<std::string>{test::utf8(s.session)});
    EXPECT_TRUE(fs::is_empty(s.db));
    if (c.removedFirst)
      EXPECT_EQ(s.names(), SessionWithLeftovers::cleared());
    else
      EXPECT_EQ(s.names().size(), SessionWithLeftovers::cleared().size() + 3);
  }
}

TEST(Reset, TheBackgroundRemovalClearsEveryMovedTreeAndNothingElse) {
  SessionWithLeftovers s;
  ASSERT_TRUE(resetDatabaseDir(test::utf8(s.db), plentyFree));
  test::writeText(s.db / "fake-db.lock", "the new database");
  auto removal = startMovedAsideRemoval(test::utf8(s.db));
  ASSERT_TRUE(removal) << removal.error().text;
  removal->join();
  EXPECT_EQ(s.names(), SessionWithLeftovers::cleared());
  EXPECT_EQ(test::readText(s.db / "fake-db.lock"), "the new database");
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
