// The launcher's entry: one start, phase by phase. Each phase hands on what
// it made, or the run's ending; finish() alone turns the ending into what
// the user sees and the exit status, and main returns it.
#include "companion_table.hpp"
#include "finish.hpp"
#include "loopback.hpp"
#include "phases.hpp"

using namespace launcher;

namespace {

Ending start(Run &run) {
  const auto drive = checkDrive(); // 1–2: translocated, no runtime
  if (!drive)
    return drive.error();
  openLogs(run, *drive);                       // 3
  sayBanner(*drive);                           // 4
  if (const auto port = findRunningInstance()) // 5
    return alreadyRunning(*port);
  if (auto refused = refusedPath(*drive)) // a path too long to start
    return *refused;
  const StartLimits limits = startLimits();
  const auto paths = holdSession(run, *drive, limits); // 6: lock, logs,
  if (!paths)             // database folder; or another start's
    return paths.error(); // instance, or a failure
  const auto table = companionTable(*paths, limits);
  const auto appPort = startCompanions(run, table); // 7–8: every row
  if (!appPort)                                     // answers, or a failure,
    return appPort.error();                         // or a console event
  announceReady(run, *appPort);
  return awaitEnd(run, table); // 9: the server's end, a companion gone, or a
                               // console event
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
