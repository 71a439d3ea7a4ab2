#include "log_history.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// 2026-12-07 10:00:00 UTC, 1970-01-01 00:00:00, 2019-01-01 00:00:00,
// 2099-01-01 00:00:00.
constexpr std::int64_t kToday = 1796637600;
constexpr std::int64_t kEpoch = 0;
constexpr std::int64_t k2019 = 1546300800;
constexpr std::int64_t k2099 = 4070908800;

// The earlier runs' folders in logs, by name.
std::vector<std::string> runFolders(const fs::path &logs) {
  auto names = test::namesIn(logs);
  std::erase_if(names,
                [](const std::string &n) { return !isRunFolderName(n); });
  return names;
}

TEST(LogHistory, RunFolderNamesSortAsTheirMoments) {
  EXPECT_EQ(runFolderName({.year = 2026,
                           .month = 12,
                           .day = 7,
                           .hour = 22,
                           .minute = 3,
                           .second = 5}),
            "run-2026-12-07_22-03-05_UTC");
  // Earlier versions named the folders in local time, without the mark.
  for (const char *name :
       {"run-2026-12-07_22-03-05_UTC", "run-2026-12-07_22-03-05_UTC-2",
        "run-2026-12-07_22-03-05_UTC-10", "run-2026-12-07_22-03-05",
        "run-2026-12-07_22-03-05-2"})
    EXPECT_TRUE(isRunFolderName(name)) << name;
  for (const char *name :
       {"run-2026-12-07_22-03", "run-2026-12-07_22-03-05-",
        "run-2026-12-07 22-03-05", "run-2026-12-07_22-03-05x", "launcher.log",
        "run-abcd-12-07_22-03-05", "Run-2026-12-07_22-03-05",
        "run-2026-12-07_22-03-05-2a", "run-2026-12-07_22-03-05_UTC-",
        "run-2026-12-07_22-03-05_UTC_UTC", "run-2026-12-07_22-03-05_utc",
        "run-2026-12-07_22-03-05-2_UTC"})
    EXPECT_FALSE(isRunFolderName(name)) << name;
}

TEST(LogHistory, MomentsInUtc) {
  using namespace std::chrono;
  struct Case {
    sys_seconds moment;
    UtcTime expected;
  };
  const Case cases[] = {
      {sys_days{1970y / 1 / 1}, {1970, 1, 1, 0, 0, 0}},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, {2024, 2, 29, 23, 59, 59}},
      {sys_days{2026y / 12 / 31} + 12h + 5min + 7s, {2026, 12, 31, 12, 5, 7}},
      {sys_days{1969y / 12 / 31} + 23h + 30min, {1969, 12, 31, 23, 30, 0}},
      {sys_days{2100y / 3 / 1}, {2100, 3, 1, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    // A fraction of a second is cut off, not rounded.
    const UtcTime got = utcTime(c.moment + 999ms);
    EXPECT_EQ(runFolderName(got), runFolderName(c.expected))
        << c.moment.time_since_epoch().count();
  }
}

TEST(LogHistory, RunRecordsSayTheirNumberAndStartOnly) {
  for (const RunRecord record : {RunRecord{.number = 43, .started = kToday},
                                 RunRecord{.number = 1, .started = kEpoch},
                                 RunRecord{.number = 7, .started = -86400}}) {
    EXPECT_EQ(parseRunRecord(runRecordText(record)), record);
  }
  EXPECT_EQ(runRecordText({.number = 43, .started = 1796637600}),
            "43 1796637600\n");
  for (const char *text :
       {"", "43 1796637600", "0 5\n", "x 5\n", "43\n", "43 5 6\n", "43 -\n",
        "-1 5\n", " 43 5\n", "43  5\n", "99999999999999999999 5\n"})
    EXPECT_FALSE(parseRunRecord(text)) << text;
}

TEST(LogHistory, TheNewestByNumberStayWhateverTheNamesSay) {
  struct Case {
    const char *what;
    std::vector<KeptFolder> folders;
    std::size_t keep;
    std::string spared;
    std::vector<std::string> beyond;
  };
  const auto numbered = [](std::string name, std::uint64_t number) {
    return KeptFolder{.name = std::move(name), .number = number};
  };
  const auto bare = [](std::string name) {
    return KeptFolder{.name = std::move(name), .number = std::nullopt};
  };
  const Case cases[] = {
      {"clock set back: the names go back in time, the numbers on",
       {numbered("run-2026-12-07_10-00-00", 1),
        numbered("run-2026-12-07_11-00-00", 2),
        numbered("run-1970-01-01_00-00-00", 3),
        numbered("run-2019-01-01_00-00-00", 4)},
       2,
       "run-2019-01-01_00-00-00",
       {"run-2026-12-07_10-00-00", "run-2026-12-07_11-00-00"}},
      {"five folders dated in the future, from before numbers",
       {bare("run-2099-01-05_00-00-00"), bare("run-2099-01-01_00-00-00"),
        bare("run-2099-01-03_00-00-00"), bare("run-2099-01-02_00-00-00"),
        bare("run-2099-01-04_00-00-00"),
        numbered("run-2026-12-07_10-00-00", 1)},
       5,
       "run-2026-12-07_10-00-00",
       {"run-2099-01-01_00-00-00"}},
      {"a numbered folder dated in the future ages like any other",
       {numbered("run-2099-01-01_00-00-00", 1),
        numbered("run-2026-12-07_10-00-00", 2),
        numbered("run-2026-12-07_11-00-00", 3)},
       2,
       "run-2026-12-07_11-00-00",
       {"run-2099-01-01_00-00-00"}},
      {"the run just kept has no number and the oldest name: spared",
       {bare("run-1970-01-01_00-00-00"), numbered("run-2026-12-07_10-00-00", 1),
        numbered("run-2026-12-07_11-00-00", 2),
        numbered("run-2026-12-07_12-00-00", 3)},
       2,
       "run-1970-01-01_00-00-00",
       {"run-2026-12-07_10-00-00", "run-2026-12-07_11-00-00"}},
      {"without numbers: by stamp, then by the number that made a name unique",
       {bare("run-2026-12-07_22-03-05-10"), bare("run-2026-12-07_22-03-05"),
        bare("run-2025-01-01_00-00-00"), bare("run-2026-12-07_22-03-05-2"),
        bare("run-2026-12-08_01-00-00"), bare("notes")},
       2,
       "",
       {"run-2025-01-01_00-00-00", "run-2026-12-07_22-03-05",
        "run-2026-12-07_22-03-05-2"}},
      {"mixed: the bare ones first, then the lowest numbers",
       {numbered("run-1970-01-01_00-00-00", 9), bare("run-2099-12-31_00-00-00"),
        numbered("run-2099-01-01_00-00-00", 8), bare("run-2019-01-01_00-00-00"),
        numbered("run-2026-12-07_10-00-00", 10)},
       2,
       "run-2026-12-07_10-00-00",
       {"run-2019-01-01_00-00-00", "run-2099-12-31_00-00-00",
        "run-2099-01-01_00-00-00"}},
      {"few enough: nothing",
       {numbered("run-2026-12-07_10-00-00", 1),
        bare("run-2099-01-01_00-00-00")},
       5,
       "",
       {}},
      {"keep nothing: all but the one just kept",
       {numbered("run-2026-12-07_10-00-00", 1),
        numbered("run-2026-12-07_11-00-00", 2)},
       0,
       "run-2026-12-07_10-00-00",
       {"run-2026-12-07_11-00-00"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(runFoldersBeyond(c.folders, c.keep, c.spared), c.beyond)
        << c.what;
}

// Starts one after another, each with its clock: every start keeps the
// previous run (its launcher.log says "run <i>"), then prunes as a start
// does. Whatever the clocks and the folders found, the newest five kept
// are the five runs before the last, and each kept folder is named by
// when its run started.
TEST(LogHistory, ClockSkewAndFutureFoldersNeverCostTheRunJustKept) {
  struct Case {
    const char *what;
    std::vector<std::string> found; // run folders from before numbers
    std::vector<std::int64_t> clocks;
  };
  const Case cases[] = {
      {"clock set back to 1970, then to 2019",
       {},
       {kToday, kToday + 60, kEpoch, kEpoch + 5, k2019, kToday + 120, k2019,
        kEpoch}},
      {"five folders dated in the future",
       {"run-2099-01-01_00-00-00", "run-2099-01-02_00-00-00",
        "run-2099-01-03_00-00-00", "run-2099-01-04_00-00-00",
        "run-2099-01-05_00-00-00"},
       {kToday, kToday + 60, kToday + 120}},
      {"five folders dated in the future, and more starts than are kept",
       {"run-2099-01-01_00-00-00", "run-2099-01-02_00-00-00",
        "run-2099-01-03_00-00-00", "run-2099-01-04_00-00-00",
        "run-2099-01-05_00-00-00"},
       {kToday, kToday + 1, kToday + 2, kToday + 3, kToday + 4, kToday + 5,
        kToday + 6, kToday + 7}},
      {"mixed: a clock ahead, then reset, then right, in one second",
       {"run-2099-06-01_00-00-00", "run-2019-01-01_00-00-00"},
       {k2099, kEpoch, kToday, kToday, kToday, k2099 + 1, kEpoch}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir temp;
    const fs::path logs = temp.path() / "logs";
    fs::create_directories(logs);
    for (const auto &name : c.found) {
      fs::create_directories(logs / name);
      test::writeText(logs / name / "launcher.log", "found\n");
    }
    std::vector<std::string> keptNames; // by run
    for (std::size_t run = 0; run < c.clocks.size(); ++run) {
      RunLogs taken = takeRunLogs(test::utf8(logs), at(c.clocks[run]));
      if (run > 0) {
        ASSERT_FALSE(taken.keptFolder.empty()) << run;
        const fs::path kept = test::fromUtf8(taken.keptFolder);
        EXPECT_EQ(test::readText(kept / "launcher.log"),
                  "run " + std::to_string(run - 1) + "\n");
        // Named by when that run started, made unique when taken.
        EXPECT_TRUE(
            test::utf8(kept.filename())
                .starts_with(runFolderName(utcTime(at(c.clocks[run - 1])))))
            << kept;
        keptNames.push_back(test::utf8(kept.filename()));
      }
      EXPECT_TRUE(taken.notes.empty());
      EXPECT_EQ(test::fromUtf8(taken.launcherLog), logs / "launcher.log");
      test::writeText(test::fromUtf8(taken.launcherLog),
                      "run " + std::to_string(run) + "\n");
      taken.release();
      (void)pruneKeptRuns(test::utf8(logs), taken.keptFolder);
      if (!taken.keptFolder.empty()) {
        EXPECT_TRUE(fs::exists(test::fromUtf8(taken.keptFolder))) << run;
      }
    }
    // The newest five (or as many as there were) by run, then the found
    // ones, newest names first, while there is room.
    const std::size_t runsKept = std::min<std::size_t>(keptNames.size(), 5);
    std::set<std::string> expected(keptNames.end() - std::ptrdiff_t(runsKept),
                                   keptNames.end());
    std::vector<std::string> found = c.found;
    std::sort(found.rbegin(), found.rend());
    for (std::size_t at = 0; at < found.size() && expected.size() < 5; ++at)
      expected.insert(found[at]);
    const auto left = runFolders(logs);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
    // Nothing being removed is left behind.
    EXPECT_EQ(test::namesIn(logs).size(), left.size() + 2); // + log, record
  }
}

TEST(LogHistory, ThePreviousRunsLogsMoveToAFolderOfTheirOwn) {
  test::TempDir temp;
  const fs::path logs = temp.path() / "logs";
  fs::create_directories(logs);
  // A run of a launcher that left no record: its folder is named by when
  // its log was last written.
  test::writeText(logs / "launcher.log", "banner\n");
  test::writeText(logs / "server.log", "server said\n");
  fs::last_write_time(logs / "launcher.log",
                      fs::file_time_type::clock::now() - std::chrono::hours(3));
  const auto written =
      platform::modifiedTime(test::utf8(logs / "launcher.log"));
  ASSERT_TRUE(written);
  // Older runs: six of them, one a link to a folder that must stay whole.
  test::TempDir outside;
  test::writeText(outside.path() / "precious.txt", "keep\n");
  for (int n = 1; n <= 5; ++n)
    fs::create_directories(logs /
                           ("run-2020-01-0" + std::to_string(n) + "_00-00-00"));
  std::error_code noLinks;
  fs::create_directory_symlink(outside.path(), logs / "run-2019-01-01_00-00-00",
                               noLinks);
  if (noLinks)
    fs::create_directories(logs / "run-2019-01-01_00-00-00");
  auto taken = takeRunLogs(test::utf8(logs), at(kToday));

  ASSERT_FALSE(taken.keptFolder.empty());
  EXPECT_TRUE(taken.notes.empty());
  const fs::path folder = test::fromUtf8(taken.keptFolder);
  EXPECT_EQ(folder.parent_path(), logs);
  EXPECT_EQ(test::utf8(folder.filename()), runFolderName(utcTime(*written)));
  EXPECT_EQ(
      test::namesIn(folder),
      (std::vector<std::string>{"launcher.log", "run.info", "server.log"}));
  EXPECT_EQ(test::readText(folder / "server.log"), "server said\n");
  // Its number comes after every kept one's (none has one), and this run's
  // after it.
  const auto record = parseRunRecord(test::readText(folder / "run.info"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number, 1u);
  EXPECT_EQ(taken.number, 2u);
  EXPECT_EQ(parseRunRecord(test::readText(logs / "run.info")),
            (RunRecord{.number = 2, .started = kToday}));
  // Nothing of this run's is there yet: its logs are opened later.
  EXPECT_EQ(test::namesIn(logs).size(), 8u);

  // Five runs stay: the four newest earlier ones and the one just moved.
  taken.release();
  const auto removed = pruneKeptRuns(test::utf8(logs), taken.keptFolder);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(runFolders(logs).size(), 5u);
  EXPECT_FALSE(fs::exists(logs / "run-2020-01-01_00-00-00"));
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(logs / "run-2019-01-01_00-00-00")));
  EXPECT_EQ(test::readText(outside.path() / "precious.txt"), "keep\n");

  // Nothing of a previous run but its record: no folder, the numbers go on.
  const auto again = takeRunLogs(test::utf8(logs), at(kToday + 1));
  EXPECT_TRUE(again.keptFolder.empty());
  EXPECT_EQ(again.number, 3u);
  EXPECT_EQ(runFolders(logs).size(), 5u);
}

// A run that wrote beside a log that stayed (held open when its start
// moved the logs): the next start gives each file to the run it belongs to.
TEST(LogHistory, ALogThatStayedGoesToItsOwnRunsFolder) {
  test::TempDir temp;
  const fs::path logs = temp.path();
  test::writeText(logs / "launcher.log", "run 1\n");
  test::writeText(logs / "server.log", "run 1 server\n");
  auto first = takeRunLogs(test::utf8(logs), at(kToday));
  first.release();
  // Run 2: its server.log moved; run 1's stayed where it was, and run 2
  // wrote server-<2>.log beside it.
  ASSERT_EQ(first.number, 2u);
  const std::string run1Folder =
      test::utf8(test::fromUtf8(first.keptFolder).filename());
  fs::rename(logs / run1Folder / "server.log", logs / "server.log");
  test::writeText(logs / "launcher.log", "run 2\n");
  test::writeText(logs / "server-2.log", "run 2 server\n");

  auto second = takeRunLogs(test::utf8(logs), at(kToday + 60));
  EXPECT_TRUE(second.notes.empty());
  const fs::path run2 = test::fromUtf8(second.keptFolder);
  EXPECT_EQ(test::readText(logs / run1Folder / "server.log"), "run 1 server\n");
  EXPECT_EQ(
      test::namesIn(run2),
      (std::vector<std::string>{"launcher.log", "run.info", "server-2.log"}));
  EXPECT_EQ(test::readText(run2 / "server-2.log"), "run 2 server\n");
  // This run writes under the usual names again.
  EXPECT_EQ(test::fromUtf8(second.serverLog), logs / "server.log");
  EXPECT_FALSE(fs::exists(logs / "server.log"));

  // One that no earlier run's folder lacks goes with the previous run's.
  second.release();
  test::writeText(logs / "launcher.log", "run 3\n");
  test::writeText(logs / "server-3.log", "run 3 server\n");
  test::writeText(logs / "server.log", "whose?\n");
  test::writeText(run2 / "server.log", "run 2's own\n");
  auto third = takeRunLogs(test::utf8(logs), at(kToday + 120));
  EXPECT_EQ(third.number, 4u);
  // Both earlier folders have a server.log: it goes with run 3's logs.
  EXPECT_EQ(test::readText(test::fromUtf8(third.keptFolder) / "server.log"),
            "whose?\n");
  EXPECT_TRUE(third.notes.empty());
}

TEST(LogHistory, APruningCutShortIsFinishedByTheNextStart) {
  test::TempDir temp;
  const fs::path logs = temp.path();
  for (const char *name : {"run-2026-01-01_00-00-00.removing", "notes.removing",
                           "run-2026-01-02_00-00-00"})
    fs::create_directories(logs / name);
  // Renamed out of the runs' names, partly removed, then the launcher ended.
  test::writeText(logs / "run-2026-01-01_00-00-00.removing" / "server.log",
                  "half gone\n");
  // Not of this launcher's making: left alone.
  test::writeText(logs / "notes.removing" / "keep.txt", "mine\n");
  test::writeText(logs / "run-2026-01-02_00-00-00" / "launcher.log", "kept\n");
  EXPECT_TRUE(pruneKeptRuns(test::utf8(logs), {}).empty());
  EXPECT_EQ(
      test::namesIn(logs),
      (std::vector<std::string>{"notes.removing", "run-2026-01-02_00-00-00"}));
}

TEST(LogHistory, TwoRunsInOneSecondGetTwoFolders) {
  test::TempDir temp;
  const fs::path logs = temp.path();
  auto first = takeRunLogs(test::utf8(logs), at(kToday));
  EXPECT_TRUE(first.keptFolder.empty());
  test::writeText(logs / "launcher.log", "one\n");
  first.release();
  auto second = takeRunLogs(test::utf8(logs), at(kToday));
  test::writeText(logs / "launcher.log", "two\n");
  second.release();
  const auto third = takeRunLogs(test::utf8(logs), at(kToday));
  ASSERT_FALSE(second.keptFolder.empty());
  ASSERT_FALSE(third.keptFolder.empty());
  EXPECT_EQ(third.keptFolder, second.keptFolder + "-2");
  EXPECT_EQ(test::readText(test::fromUtf8(second.keptFolder) / "launcher.log"),
            "one\n");
  EXPECT_EQ(test::readText(test::fromUtf8(third.keptFolder) / "launcher.log"),
            "two\n");
}

TEST(LogHistory, OnlyALiveRunsLogTakesOtherStartsLines) {
  test::TempDir temp;
  const std::string logs = test::utf8(temp.path());
  EXPECT_FALSE(runLogIsLive(""));
  EXPECT_FALSE(runLogIsLive(logs)); // no run yet
  auto taken = takeRunLogs(logs);
  EXPECT_TRUE(runLogIsLive(logs));
  EXPECT_TRUE(runLogIsLive(logs)); // asking leaves it live
  taken.release();
  EXPECT_FALSE(runLogIsLive(logs));
  // Asking did not take the record's place.
  EXPECT_TRUE(parseRunRecord(test::readText(temp.path() / "run.info")));
}

TEST(LogHistory, AChildLogThatCanNotBeOpenedSaysSo) {
  test::TempDir temp;
  const auto none = openChildLog("", "server");
  EXPECT_FALSE(none.file.valid());
  EXPECT_TRUE(none.written()); // no logs folder: nothing to say
  EXPECT_TRUE(none.note.empty());

  const std::string path = temp / "server.log";
  const auto log = openChildLog(path, "server");
  EXPECT_TRUE(log.file.valid());
  EXPECT_TRUE(log.written());
  EXPECT_EQ(log.path, path);
  EXPECT_TRUE(fs::exists(temp.path() / "server.log"));

  const std::string missing = temp / "gone/server.log";
  const auto lost = openChildLog(missing, "server");
  EXPECT_FALSE(lost.file.valid());
  EXPECT_FALSE(lost.written());
  EXPECT_TRUE(lost.note.starts_with("The server's output is not kept: "))
      << lost.note;
  EXPECT_TRUE(test::contains(lost.note, "server.log")) << lost.note;
}

} // namespace
} // namespace launcher
