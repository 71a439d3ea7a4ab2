// The launcher's entry: one start, phase by phase. Each phase hands on what
// it made, or the run's ending; finish() alone turns the ending into what
// the user sees and the exit status, and main returns it.
#include "companion_table.hpp"
#include "finish.hpp"
#include "loopback.hpp"
#include "phases.hpp"

using namespace launcher;

namespace {

// Every step of a start, and every way it ends early.
Ending start(Run &run) {
  // 1–2. The drive root and its runtime: translocated, or no runtime (or a
  // path the system can't tell), end here.
  const auto drive = checkDrive();
  if (!drive)
    return drive.error();
  // 3–4. The logs folder, the launcher log, the banner.
  openLogs(run, *drive);
  sayBanner(*drive);
  // 5. An instance that answers already: only the browser.
  if (const auto port = findRunningInstance())
    return alreadyRunning(*port);
  // A portable folder too deep for process creation fails before anything.
  if (auto refused = refusedPath(*drive))
    return *refused;
  // 6. The session's run lock (or the instance another start brought up),
  // the previous run's logs kept, a fresh database folder.
  const StartLimits limits = startLimits();
  const auto paths = holdSession(run, *drive, limits);
  if (!paths)
    return paths.error();
  // 7–8. Every companion of the table, in order, until it answers; a
  // failure or a console event ends the start.
  const auto table = companionTable(*paths, limits);
  const auto appPort = startCompanions(run, table);
  if (!appPort)
    return appPort.error();
  announceReady(run, *appPort);
  // 9. Until the server ends, a companion is gone, or a console event.
  return awaitEnd(run, table);
}

} // namespace

int main() {
  platform::restrictLibrarySearch();
  // Before any child exists: signal handling as the launcher's own logic
  // needs it, whatever it inherited.
  platform::prepareCompanions();
  Run run;
  return finish(start(run), run);
}
