/*
 * Describes each companion of a run as a row of plain settings plus closures, so that the code
 * that starts them needs no knowledge of either program. companionTable builds the rows and
 * commandsOf walks them, handing each row the ports of the rows before it. The closures hold their
 * own copies of the paths, so a row stays usable after the CompanionPaths it was built from is
 * gone.
 */
#include "companion_table.hpp"

#include "commands.hpp"

namespace launcher {

std::vector<Companion> companionTable(const CompanionPaths &paths,
                                      const StartLimits &limits) {
  Companion database{
      .name = "database",
      .progressLine = "[1/3] Starting local database...",
      .logName = "database.log",
      .firstPort = kFirstDatabasePort,
      .limit = limits.database,
      .probe = Probe::TCP,
      .waitingFor = "the database",
      .failedReason = "the database did not start",
      .stoppedReason = "the database stopped while Torvanel PLM was running",
      .mayOutliveFirstProcess = true,
      .takesConsoleEvents = false,
      .command =
          [paths](std::uint16_t port, const std::vector<std::uint16_t> &) {
            return databaseCommand(paths.programs.database, paths.dbDir, port,
                                   paths.environment);
          },
      // The databases of earlier runs go now, beside the start and never in
      // its way; nothing waits for them, and what is left when the launcher
      // ends goes at the next start.
      .answered =
          [dbDir = paths.dbDir] {
            // With no database folder there is nothing to clear. A removal task that can't be
            // started is passed over, since this callback has no way to report it.
            if (!dbDir.empty())
              if (auto removal = startMovedAsideRemoval(dbDir))
                removal->detach();
          },
      .freshStart = [dbDir = paths.dbDir]() -> platform::Result<void> {
        // An empty folder path counts as success, so a retry on another port isn't held up by it.
        if (dbDir.empty())
          return {};
        return resetDatabaseDir(dbDir);
      }};
  Companion server{
      .name = "server",
      .progressLine = "[2/3] Loading demo data and starting Torvanel PLM...",
      .logName = "server.log",
      .firstPort = kFirstAppPort,
      .limit = limits.server,
      .probe = Probe::HTTP,
      .waitingFor = "Torvanel PLM",
      .failedReason = "Torvanel PLM did not start",
      .stoppedReason = "Torvanel PLM ended unexpectedly",
      .mayOutliveFirstProcess = false,
      .takesConsoleEvents = true,
      .command =
          [paths](std::uint16_t port,
                  const std::vector<std::uint16_t> &earlier) {
            // Relies on the database being the first row: with the database on port 6000, earlier
            // is {6000} and dbPort becomes 6000. Without earlier rows it falls back to 0.
            const std::uint16_t dbPort = earlier.empty() ? 0 : earlier.front();
            return serverCommand(paths.programs.interpreter, paths.rootDir,
                                 paths.runtimeDir, port, dbPort,
                                 paths.environment, paths.sep);
          },
      .answered = {},
      .freshStart = {}};
  return {std::move(database), std::move(server)};
}

std::vector<platform::Command> commandsOf(const std::vector<Companion> &table) {
  std::vector<platform::Command> commands;
  std::vector<std::uint16_t> earlier;
  for (const auto &row : table) {
    // Port 0 stands in for both the row's own port and the earlier ones, so the server's command
    // is built here with earlier = {0}. Only command is called; answered and freshStart, which act
    // on the database folder, are not.
    commands.push_back(row.command(0, earlier));
    earlier.push_back(0);
  }
  return commands;
}

} // namespace launcher
