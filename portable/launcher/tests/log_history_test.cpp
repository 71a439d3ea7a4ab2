#include "log_history.hpp"
#include "support/checks.hpp"
#include "support/fixture.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

namespace fs = std::filesystem;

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

TEST(LogHistory, OnlyTheNewestRunsStay) {
  const std::vector<std::string> entries = {
      "launcher.log",
      "run-2026-12-07_22-03-05-10",
      "run-2026-12-07_22-03-05",
      "run-2025-01-01_00-00-00",
      "notes",
      "run-2026-12-07_22-03-05-2",
      "run-2026-12-08_01-00-00",
  };
  EXPECT_EQ(runFoldersBeyond(entries, 5), std::vector<std::string>{});
  EXPECT_EQ(runFoldersBeyond(entries, 2),
            (std::vector<std::string>{"run-2025-01-01_00-00-00",
                                      "run-2026-12-07_22-03-05",
                                      "run-2026-12-07_22-03-05-2"}));
  EXPECT_EQ(runFoldersBeyond(entries, 0).size(), 5u);
  // Named in UTC and in local time, side by side: by their stamps.
  EXPECT_EQ(runFoldersBeyond({"run-2026-12-08_09-00-00_UTC",
                              "run-2026-12-08_08-00-00",
                              "run-2026-12-08_07-00-00_UTC-2",
                              "run-2026-12-08_07-00-00_UTC"},
                             2),
            (std::vector<std::string>{"run-2026-12-08_07-00-00_UTC",
                                      "run-2026-12-08_07-00-00_UTC-2"}));
}

TEST(LogHistory, ThePreviousRunsLogsMoveToAFolderOfTheirOwn) {
  test::TempDir temp;
  const fs::path logs = temp.path() / "logs";
  fs::create_directories(logs);
  test::writeText(logs / "launcher.log", "banner\n");
  test::writeText(logs / "server.log", "server said\n");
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
  const auto kept = keepEarlierRun(test::utf8(logs));

  ASSERT_FALSE(kept.folder.empty());
  EXPECT_TRUE(kept.unmoved.empty());
  const fs::path folder = test::fromUtf8(kept.folder);
  EXPECT_EQ(folder.parent_path(), logs);
  EXPECT_TRUE(isRunFolderName(test::utf8(folder.filename())));
  EXPECT_EQ(test::namesIn(folder),
            (std::vector<std::string>{"launcher.log", "server.log"}));
  EXPECT_EQ(test::readText(folder / "server.log"), "server said\n");
  // Five runs stay: the four newest earlier ones and the one just moved.
  EXPECT_EQ(kept.removed.size(), 2u);
  auto names = test::namesIn(logs);
  EXPECT_EQ(names.size(), 5u);
  EXPECT_FALSE(fs::exists(logs / "run-2020-01-01_00-00-00"));
  EXPECT_FALSE(fs::exists(logs / "run-2019-01-01_00-00-00"));
  EXPECT_EQ(test::readText(outside.path() / "precious.txt"), "keep\n");

  // Nothing of a previous run: no folder.
  const auto again = keepEarlierRun(test::utf8(logs));
  EXPECT_TRUE(again.folder.empty());
  EXPECT_EQ(test::namesIn(logs), names);
}

TEST(LogHistory, ANameTakenGetsANumber) {
  test::TempDir temp;
  const fs::path logs = temp.path();
  test::writeText(logs / "launcher.log", "one\n");
  const auto first = keepEarlierRun(test::utf8(logs));
  // The same moment once more (same content, same modification time).
  test::writeText(logs / "launcher.log", "two\n");
  fs::last_write_time(
      logs / "launcher.log",
      fs::last_write_time(test::fromUtf8(first.folder) / "launcher.log"));
  const auto second = keepEarlierRun(test::utf8(logs));
  ASSERT_FALSE(second.folder.empty());
  EXPECT_EQ(second.folder, first.folder + "-2");
  EXPECT_EQ(test::readText(test::fromUtf8(second.folder) / "launcher.log"),
            "two\n");
}

} // namespace
} // namespace launcher
