// The phases of one start, in the order main runs them. Each hands on what
// it produced, or the run's ending; none prints an ending or ends the
// process.
#pragma once

#include "companion_table.hpp"
#include "ending.hpp"
#include "run.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// The drive root found from the launcher's own location, with its runtime.
struct Drive {
  std::string rootDir;
  std::string runtimeDir;
  platform::RuntimeLayout layout;
  ProgramPaths programs;
};

// The drive root, not translocated, with its runtime
// folder. Nothing is written anywhere.
std::expected<Drive, Ending> checkDrive();

// The console set up for the run and the logs folder chosen; the
// launcher log keeps every line from here on.
void openLogs(Run &run, const Drive &drive);

// The banner: the product's name and the drive folder.
void sayBanner(const Drive &drive);

// Before anything of the start is touched: a program path or working folder
// that process creation would refuse.
std::optional<Ending> refusedPath(const Drive &drive);

// The session folder chosen and its run lock held (or the instance
// that another start brought up meanwhile), the previous run's logs kept,
// and a fresh database folder. What the companions are built from. A start
// that waits for another waits at most as long as limits let that one start.
std::expected<CompanionPaths, Ending> holdSession(Run &run, const Drive &drive,
                                                  const StartLimits &limits);

// Every companion of the table brought up in order, on free
// ports chosen first; the port of the last, the application.
std::expected<std::uint16_t, Ending>
startCompanions(Run &run, const std::vector<Companion> &table);

// The Ready lines, the instance record and the browser.
void announceReady(Run &run, std::uint16_t appPort);

// Until the application ends, a companion is gone, or a console
// event.
Ending awaitEnd(Run &run, const std::vector<Companion> &table);

} // namespace launcher
