// The launcher's entry: one start, phase by phase. Each phase hands on what
// it made, or the run's ending; every ending goes to finish(), which alone
// turns it into what the user sees and the exit status (ending.hpp lists
// them), and main returns that status.
#include "companion_table.hpp"
#include "finish.hpp"
#include "loopback.hpp"
#include "phases.hpp"

using namespace launcher;

int main() {
  platform::restrictLibrarySearch();
  // Before any child exists: signal handling as the launcher's own logic
  // needs it, whatever it inherited.
  platform::prepareCompanions();
  Run run; // what the phases acquire; finish() gives it up

  // 1. The drive root and its runtime. Translocated: status 1, nothing
  // said; no runtime, or a path the system can't tell: status 1, a notice.
  const auto drive = checkDrive();
  if (!drive)
    return finish(drive.error(), run);
  // 2. The logs folder, the launcher log, the banner.
  openLogs(run, *drive);
  sayBanner(*drive);
  // 3. An instance answers already: its page in the browser, status 0.
  if (const auto port = findRunningInstance())
    return finish(alreadyRunning(*port), run);
  // 4. A portable folder too deep for process creation: the failure block,
  // status 1, before anything of the start is touched.
  if (auto refused = refusedPath(*drive))
    return finish(*refused, run);
  // 5. The session's run lock, the previous run's logs kept, a fresh
  // database folder. Or: another start's instance (status 0), a failure.
  const StartLimits limits = startLimits();
  const auto paths = holdSession(run, *drive, limits);
  if (!paths)
    return finish(paths.error(), run);
  // 6. Every companion of the table in order, until it answers. Or: a
  // failure (the block, status 1), a console event (nothing said, status 0).
  const auto table = companionTable(*paths, limits);
  const auto appPort = startCompanions(run, table);
  if (!appPort)
    return finish(appPort.error(), run);
  // 7. "[3/3] Ready", the instance recorded, the browser opened.
  announceReady(run, *appPort);
  // 8. Until the server ends ("Torvanel PLM stopped.", status 0; a crash
  // is a failure), a companion is gone (a failure), or a console event.
  return finish(awaitEnd(run, table), run);
}
