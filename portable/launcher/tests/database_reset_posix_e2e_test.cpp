// The database folder reset of a start: a large database left by the last
// run is moved aside at once and removed beside the start, never before it.
// (POSIX only: under Wine, removing tens of thousands of files at the idle
// priority took longer than a minute.)
#include "support/checks.hpp"
#include "support/runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher::test {
namespace {

// Files in a database tree of many folders of many small files.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

void fillDatabase(const fs::path &db) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = db / ("collection-" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file)
      writeText(dir / ("index-" + std::to_string(file) + ".wt"), "data\n");
  }
}

std::vector<std::string> movedAside(const fs::path &session) {
  std::vector<std::string> moved;
  for (const auto &name : namesIn(session))
    if (name.starts_with("db.old-"))
      moved.push_back(name);
  return moved;
}

TEST(DatabaseReset, ALargeOldDatabaseIsRemovedBesideTheStartNotBeforeIt) {
  SKIP_UNLESS_APP_PORTS_QUIET();
  PortableDrive drive;
  fillDatabase(drive.dbDir());
  // And a tree that an earlier removal did not finish, with a read-only
  // folder of the user's own in it.
  const fs::path leftover = drive.sessionDir() / "db.old-1";
  fillDatabase(leftover);
  fs::permissions(leftover / "collection-0",
                  fs::perms::owner_read | fs::perms::owner_exec);

  auto env = drive.environment();
  // The database answers only after a while: time to look at the session
  // folder while the start waits for it.
  env["FAKE_DB_MODE"] = "delay=2000";
  TempDir out;
  LauncherRun run(drive.exe(), withEnv(env), out.path() / "console.txt");
  ASSERT_TRUE(run.awaitLine("[1/3]")) << run.output();
  // Removing either tree takes far longer than this look: its top folder,
  // removed last, is still there.
  const std::vector<std::string> atStart = movedAside(drive.sessionDir());
  const bool dbFresh = namesIn(drive.dbDir()).size() <= 1;

  const bool ready = run.awaitLine("To stop,");
  // Gone while the run goes on, without anything ending it.
  const bool removed =
      awaitCondition([&] { return movedAside(drive.sessionDir()).empty(); },
                     std::chrono::seconds(60));
  if (ready)
    requestShutdown(readyPort(run.output()));
  EXPECT_EQ(run.wait(), 0) << run.output();
  ASSERT_TRUE(ready) << run.output();

  // The database started beside both old trees, in a fresh folder.
  EXPECT_EQ(atStart.size(), 2u);
  EXPECT_TRUE(dbFresh);
  EXPECT_TRUE(removed);
  EXPECT_EQ(namesIn(drive.sessionDir()),
            (std::vector<std::string>{"db", "run.lock"}));
  EXPECT_EQ(namesIn(drive.dbDir()), std::vector<std::string>{"fake-db.lock"});
}

} // namespace
} // namespace launcher::test
