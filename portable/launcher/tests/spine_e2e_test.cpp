// The launcher as a black box in fixture drives: drive checks, the banner,
// the launcher log and the folders of a run.
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace launcher::test {
namespace {

// The third entry is a placeholder for the drive line. Only bannerFor returns a banner that can be
// compared whole; the constant alone serves for its first line.
const std::vector<std::string> kBanner = {"Torvanel PLM Portable",
                                          "=====================", ""};

std::vector<std::string> bannerFor(const PortableDrive &drive) {
  auto banner = kBanner;
  banner[2] = "Drive folder: " + utf8(drive.root());
  return banner;
}

// Gives the four closing lines of a failed run, including the empty line that sets them apart from
// the steps. Lines that tell the cause aren't among them, so callers strip those from the output
// first.
std::vector<std::string> failureLines(const std::string &reason) {
  return {"", "ERROR: " + reason,
          "See the logs folder on the drive for details.",
          "Press Enter to close this window."};
}

// A missing runtime is told in a notice (a message box on Windows, which
// a test run can't click away): console_posix_e2e_test.cpp runs that case.
TEST(DriveChecks, TranslocationIsRefusedSilentlyWithStatusOne) {
  struct Case {
    const char *name;
    const char *folder;
  };
  // The name is tried as a whole folder name and as part of a longer one, so a comparison with the
  // exact name would not pass.
  const Case cases[] = {
      {"translocated, runtime present", "AppTranslocation"},
      {"translocated deeper", "x AppTranslocation y"},
  };
  for (const auto &c : cases) {
    PortableDrive drive(c.folder);
    const auto result = runLauncher(drive.exe(), withEnv(drive.environment()));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_FALSE(fs::exists(drive.logs())) << c.name;
    EXPECT_FALSE(fs::exists(drive.sessionDir())) << c.name;
    // The temporary folder must stay empty as well, because a refusal that fell back to it for
    // logs would leave the drive clean and still write something.
    EXPECT_TRUE(fs::is_empty(drive.userTemp())) << c.name;
  }
}

TEST(Banner, FirstLinesOfConsoleAndLogWhichHoldTheSameLines) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  const auto result = runLauncher(drive.exe(), quickFailure(drive));
  ASSERT_EQ(result.status, 1) << result.output;
  const auto console = withoutCauseLines(lines(result.output));
  // The whole console is built up here: three banner lines, two steps and four failure lines, nine
  // in all.
  std::vector<std::string> expected = bannerFor(drive);
  expected.push_back("[1/3] Starting local database...");
  expected.push_back("[2/3] Loading demo data and starting Torvanel PLM...");
  for (const auto &line : failureLines("Torvanel PLM did not start"))
    expected.push_back(line);
  EXPECT_EQ(console, expected);
  // The log is compared with the unfiltered output, so the cause lines left out above must be in
  // the log too.
  EXPECT_EQ(readText(drive.logs() / "launcher.log"), result.output);
}

TEST(Banner, ArgumentsChangeNothing) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  auto options = quickFailure(drive);
  // The arguments look like an option, a POSIX path and a Windows path. The drive line and the
  // database folder below must still be those of the launcher's own drive.
  options.args = {"--help", "/portable", "C:\\elsewhere"};
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.output).front(), kBanner.front());
  EXPECT_EQ(lines(result.output).at(2), bannerFor(drive).at(2));
  EXPECT_TRUE(fs::is_directory(drive.dbDir()));
}

TEST(LauncherLog, HoldsOnlyTheLatestRun) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  const auto first = runLauncher(drive.exe(), quickFailure(drive));
  // Without the interpreter the second run fails for another reason. The two outputs have to
  // differ, or the comparison with the log couldn't tell which run wrote it.
  drive.removeInterpreter();
  const auto second = runLauncher(drive.exe(), quickFailure(drive));
  ASSERT_NE(first.output, second.output);
  EXPECT_EQ(readText(drive.logs() / "launcher.log"), second.output);
}

TEST(LauncherLog, UnwritableLogsFolderMovesOnlyTheLogs) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  // A file where the folder should be: no launcher can write there.
  writeText(drive.logs(), "");
  const auto result = runLauncher(drive.exe(), quickFailure(drive));
  EXPECT_EQ(result.status, 1);
  const fs::path tempLogs =
#ifdef _WIN32
      drive.userTemp() / "TorvanelPLM-logs";
#else
      // On POSIX the temporary folder may be shared, so the logs go into a subfolder named after
      // the user id. Windows has no such level.
      drive.userTemp() / ("torvanel-" + std::to_string(::getuid())) /
      "TorvanelPLM-logs";
#endif
  EXPECT_EQ(readText(tempLogs / "launcher.log"), result.output);
  // The database's log must follow the launcher's, so the move covers the folder and not just one
  // file.
  EXPECT_TRUE(fs::exists(tempLogs / "database.log"));
  // The session stays on the drive, and nothing says read-only.
  EXPECT_TRUE(fs::is_directory(drive.dbDir()));
  // An unusable logs folder must not be taken for a read-only drive, which would have moved the
  // session too.
  EXPECT_EQ(result.output.find("read-only"), std::string::npos);
}

TEST(LauncherLog, NoLogAnywhereStillShowsEveryLine) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  writeText(drive.logs(), "");
  auto options = quickFailure(drive);
  // A temporary folder that can't be used either.
  writeText(drive.userTemp() / "blocked", "");
  // All three variables point to a plain file, since POSIX programs look at TMPDIR and Windows
  // uses TMP and TEMP. With the drive's logs blocked as well, no place for a log is left.
  options.env["TMPDIR"] = utf8(drive.userTemp() / "blocked");
  options.env["TMP"] = options.env["TMPDIR"];
  options.env["TEMP"] = options.env["TMPDIR"];
  const auto result = runLauncher(drive.exe(), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.output).front(), kBanner.front());
  EXPECT_NE(result.output.find("ERROR: Torvanel PLM did not start"),
            std::string::npos);
}

TEST(SessionFolder, LeftoverDatabaseIsEmptiedBeforeTheDatabaseStarts) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  fs::create_directories(drive.dbDir() / "journal");
  writeText(drive.dbDir() / "old.wt", "old data");
  writeText(drive.dbDir() / "journal" / "log.1", "old log");
  const auto result = runLauncher(drive.exe(), quickFailure(drive));
  EXPECT_EQ(result.status, 1);
  // Only what the fake database wrote in this run is there.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(drive.dbDir()))
    names.push_back(utf8(entry.path().filename()));
  // Exactly one name is expected, so the unspecified order of the directory listing doesn't
  // matter. Both old.wt and the journal folder with its content must be gone.
  EXPECT_EQ(names, std::vector<std::string>{"fake-db.lock"});
}

TEST(FailureExit, ReasonAndPromptWithInputAtItsEnd) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  struct Case {
    const char *name;
    LauncherBuild build;
    bool removeDatabase;
    const char *dbMode;
    const char *reason;  // the whole line, or its start
    bool reasonIsPrefix; // followed by the system's own words
  };
  const Case cases[] = {
      {"database program missing", LauncherBuild::Shipped, true, "",
       "ERROR: could not start the database: ", true},
      // Its readiness limit, a few seconds in this build, runs out.
      {"database never listens", LauncherBuild::ShortLimits, false, "never",
       "ERROR: the database did not start", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PortableDrive drive("Portable Drive", c.build);
    if (c.removeDatabase)
      drive.removeDatabase();
    // The missing-program case passes an empty mode, which has no effect there because no database
    // runs to read it.
    auto env = drive.environment();
    env["FAKE_DB_MODE"] = c.dbMode;
    const auto result = runLauncher(drive.exe(), withEnv(env));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    const auto console = withoutCauseLines(lines(result.output));
    // Three banner lines, one step and four failure lines make eight. A ninth would mean that the
    // launcher went on to the server step.
    ASSERT_EQ(console.size(), 8u) << result.output;
    EXPECT_EQ(console[3], "[1/3] Starting local database...");
    EXPECT_EQ(console[4], "");
    if (c.reasonIsPrefix) {
      EXPECT_EQ(console[5].rfind(c.reason, 0), 0u) << console[5];
      // The line must be longer than its fixed start, so a launcher that drops the system's
      // explanation fails here.
      EXPECT_GT(console[5].size(), std::string(c.reason).size());
    } else {
      EXPECT_EQ(console[5], c.reason);
    }
    EXPECT_EQ(console[6], "See the logs folder on the drive for details.");
    EXPECT_EQ(console[7], "Press Enter to close this window.");
    EXPECT_EQ(readText(drive.logs() / "launcher.log"), result.output);
    // A database that was started is stopped again; the server never was.
    const auto db = drive.databasePid();
    // A recorded pid is required when the program was there and forbidden when it was removed. The
    // check for a leftover process can therefore not be skipped unnoticed.
    EXPECT_EQ(db.has_value(), !c.removeDatabase);
    if (db) {
      EXPECT_TRUE(awaitProcessGone(*db))
          << "database " << *db << " left running";
    }
    EXPECT_FALSE(drive.serverPid());
  }
}

} // namespace
} // namespace launcher::test
