// A third companion is one row and its command: the table with a stand-in
// between the database and the server goes through the run's one path
// (start, wait, its failure block, its stop).
#include "finish.hpp"
#include "log_history.hpp"
#include "phases.hpp"
#include "support/checks.hpp"
#include "support/console_capture.hpp"
#include "support/fixture.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

namespace launcher::test {
namespace {

using namespace std::chrono_literals;

// The launcher's own table with a cache (fake_mongod in mode) between the
// database and the server; the cache's command gets the database's port.
std::vector<Companion> tableWithCache(const TempDir &temp, const char *mode,
                                      std::vector<std::uint16_t> &seen) {
  // The server's working folder and script.
  fs::create_directories(temp.path() / "app");
  writeText(temp.path() / "app" / "run_portable.py", "");
  // Root, runtime and database folder are all the one temporary folder, so the test needs no real
  // layout.
  const CompanionPaths paths{
      .programs = {.database = FAKE_MONGOD_EXE, .interpreter = FAKE_PYTHON_EXE},
      .rootDir = utf8(temp.path()),
      .runtimeDir = utf8(temp.path()),
      .dbDir = utf8(temp.path()),
      .environment = platform::environment(),
      .sep = platform::kPathSeparator};
  // Short limits, so that a companion that never answers fails the test within seconds.
  auto table = companionTable(paths, {.database = 10s, .server = 10s});
  Companion cache{
      .name = "cache",
      .progressLine = "[2/3] Starting the cache...",
      .logName = "cache.log",
      .firstPort = 27600,
      .limit = 10s,
      .probe = Probe::TCP,
      .waitingFor = "the cache",
      .failedReason = "the cache did not start",
      .stoppedReason = "the cache stopped while Torvanel PLM was running",
      .mayOutliveFirstProcess = false,
      .takesConsoleEvents = false,
      .command =
          [&temp, mode, &seen](std::uint16_t port,
                               const std::vector<std::uint16_t> &earlier) {
            // Written when the run asks for the command, not when the table is built. The command
            // holds references to seen and temp, so both must outlive the table.
            seen = earlier;
            auto env = platform::environment();
            // An empty mode lets the fake listen as a database does; "exit" makes it end at once,
            // which fails the cache's start.
            env.push_back(std::string("FAKE_DB_MODE=") + mode);
            return platform::Command{.program = FAKE_MONGOD_EXE,
                                     .args = {"--dbpath", utf8(temp.path()),
                                              "--port", std::to_string(port),
                                              "--bind_ip", "127.0.0.1"},
                                     .workDir = {},
                                     .env = std::move(env),
                                     .searchPath = false,
                                     .role = platform::Role::Companion};
          },
      .answered = {},
      .freshStart = {}};
  // Rows are started in table order, and index 1 lies between the database and the server.
  table.insert(table.begin() + 1, std::move(cache));
  return table;
}

TEST(ThirdCompanion, ARowStartsBetweenTheOthersAndStopsWithThem) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  TempDir temp;
  std::vector<std::uint16_t> seen;
  const auto table = tableWithCache(temp, "", seen);
  // In place before the start, so that the progress lines are caught as well.
  Said said;
  // Declared after temp and so destroyed before it: companions still running when an assertion
  // leaves the test are stopped while their folder is still there.
  launcher::Run run;
  run.logChoice.logDir = utf8(temp.path());
  // Taken before the start, since the companions' logs go to this folder.
  run.runLogs = takeRunLogs(run.logChoice.logDir);
  const auto appPort = startCompanions(run, table);
  ASSERT_TRUE(appPort) << said.text() << appPort.error().failure.reason;
  // The exact ports here and below hold only because the test is skipped unless the application's
  // ports are quiet.
  EXPECT_EQ(*appPort, 8765);
  // The cache's command was given the ports of the rows before it and no others: the database's
  // alone.
  EXPECT_EQ(seen, std::vector<std::uint16_t>{27517});
  EXPECT_NE(said.text().find("[2/3] Starting the cache...\n"),
            std::string::npos)
      << said.text();
  // Has to hold before members[1] is read as the cache.
  ASSERT_EQ(run.members.size(), 3u);
  // Noted while the cache runs, to be looked up after the stop.
  const long cache = run.companions.child(run.members[1]).id();
  EXPECT_TRUE(fs::exists(temp.path() / "cache.log"));
  EXPECT_FALSE(run.companions.pending()) << "a companion ended at start";
  // An end by console event is a normal one, with status 0; finish also stops the companions.
  EXPECT_EQ(finish(consoleEventEnding(), run), 0);
  // Asked once, with no waiting: the processes must be gone by the time finish returns.
  EXPECT_TRUE(processGone(cache));
  // Every process has ended; after a console event their watchers may
  // still be reaping them.
  for (const auto id : run.members)
    EXPECT_TRUE(processGone(run.companions.child(id).id()));
}

TEST(ThirdCompanion, ItsFailureBlockNamesItAndItsLog) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  TempDir temp;
  std::vector<std::uint16_t> seen;
  const auto table = tableWithCache(temp, "exit", seen);
  // The failure block ends with a prompt for Enter, and nobody is there to press it.
  const InputAtEnd input;
  Said said;
  launcher::Run run;
  run.logChoice.logDir = utf8(temp.path());
  run.runLogs = takeRunLogs(run.logChoice.logDir);
  const auto appPort = startCompanions(run, table);
  ASSERT_FALSE(appPort) << said.text();
  // The database had started before the cache failed, so it is still a member of the run and has
  // to be stopped by finish.
  const long database = run.companions.child(run.members.front()).id();
  // The error of the start is itself the ending that finish reports, here with status 1.
  EXPECT_EQ(finish(appPort.error(), run), 1);
  const auto shown = lines(said.text());
  EXPECT_TRUE(hasLine(shown, "ERROR: the cache did not start")) << said.text();
  EXPECT_TRUE(hasLine(shown, "Its log " + utf8(temp.path() / "cache.log") +
                                 " ends with:"))
      << said.text();
  // The fake's own error output, indented by four spaces: the log caught it, and the block quotes
  // it.
  EXPECT_TRUE(hasLine(shown, "    fake mongod stderr check")) << said.text();
  EXPECT_EQ(shown.back(), "Press Enter to close this window.");
  // The server never started; the database is stopped.
  EXPECT_EQ(said.text().find("[3/3]"), std::string::npos);
  // The cache's start left a log in this folder; the server has none because its row was never
  // reached.
  EXPECT_FALSE(fs::exists(temp.path() / "server.log"));
  EXPECT_TRUE(processGone(database));
}

} // namespace
} // namespace launcher::test
