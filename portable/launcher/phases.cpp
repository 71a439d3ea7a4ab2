#include "phases.hpp"

#include "bring_up.hpp"
#include "browser.hpp"

#include "commands.hpp"
#include "console.hpp"
#include "endpoints.hpp"
#include "log_history.hpp"
#include "loopback.hpp"
#include "paths.hpp"
#include "run_lock.hpp"
#include "visible_text.hpp"

#include <algorithm>
#include <chrono>

namespace launcher {

namespace {

TempDirQuery tempDirOf(Run &run) {
  return [&run] {
    if (!run.tempDir)
      run.tempDir = platform::tempDir();
    return *run.tempDir;
  };
}

// The console window's title tells how long row has been waited for: a
// title is no console line, and the taskbar shows it.
StillWaiting titleWhileWaiting(const Companion &row) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::seconds>(row.limit);
  return [what = row.waitingFor, limit](std::chrono::seconds waited) {
    platform::setConsoleTitle(waitingTitle(what, waited, limit));
  };
}

// A companion that runs without a job of its own (Windows, inside a job
// that refuses one) is told of once.
void sayContainment(const platform::Child &child, const std::string &program) {
  if (child.containment() == platform::Containment::ProcessTree)
    say("%s runs in no job of its own (the job this launcher runs in refuses "
        "one); it is stopped together with the processes it started.",
        visibleText(program).c_str());
}

// How the launcher brings up row on port, its output in the run's logs.
BringUp bringUpOf(Run &run, const Companion &row, std::uint16_t port,
                  const std::vector<std::uint16_t> &earlier) {
  run.childLogs.push_back(
      openChildLog(run.runLogs.pathOf(row.logName), row.name));
  const ChildLog &log = run.childLogs.back();
  if (!log.note.empty())
    say("%s", log.note.c_str());
  const std::uint16_t first = row.firstPort;
  return {.log = &log.file,
          .logFile = log.path,
          .logWritten = log.written(),
          .port = port,
          .earlier = earlier,
          .wait = probeReadiness(titleWhileWaiting(row)),
          .taken = [](std::uint16_t p) { return !platform::tryListen(p); },
          .nextPort =
              [first](std::uint16_t from) {
                const int last = std::min(first + kPortsTried - 1, 65535);
                return freePortBetween(from, static_cast<std::uint16_t>(last));
              },
          // "Another program took port 27517; starting the database on port
          // 27518."
          .retrying =
              [name = row.name, port](std::uint16_t next) mutable {
                say("Another program took port %u; starting the %s on port %u.",
                    static_cast<unsigned>(port), name.c_str(),
                    static_cast<unsigned>(next));
                port = next;
              },
          .tries = kCompanionTries};
}

} // namespace

std::expected<Drive, Ending> checkDrive() {
  const char sep = platform::kPathSeparator;
  Drive drive;
  drive.layout = platform::nativeLayout();
  // A launcher that the system moved away on its own ends silently; one
  // copied away from its runtime says where it looked.
  // A launcher whose own path the system can't tell says why.
  auto root = bundleRoot();
  if (!root)
    return std::unexpected(noticeEnding(root.error()));
  drive.rootDir = std::move(*root);
  if (isTranslocated(drive.rootDir))
    return std::unexpected(translocated());
  drive.runtimeDir = runtimeDirOf(drive.rootDir, drive.layout, sep);
  if (!platform::exists(drive.runtimeDir))
    return std::unexpected(noticeEnding(
        missingRuntimeNotice(drive.runtimeDir, drive.layout.launcher)));
  drive.programs = programPaths(drive.runtimeDir, drive.layout, sep);
  return drive;
}

void openLogs(Run &run, const Drive &drive) {
  run.console.emplace();
  run.logChoice = chooseLogDir(drive.rootDir, tempDirOf(run));
  // Lines are kept until this start knows whether it may empty the log.
  run.log.emplace(keepLauncherLog(run.logChoice.logDir));
  run.logsHint =
      logsHint(run.logChoice.logDir, drive.rootDir, platform::kPathSeparator);
}

void sayBanner(const Drive &drive) {
  say("Torvanel PLM Portable\n=====================\nDrive folder: %s",
      visibleText(drive.rootDir).c_str());
}

std::optional<Ending> refusedPath(const Drive &drive) {
  const auto table = companionTable({.programs = drive.programs,
                                     .rootDir = drive.rootDir,
                                     .runtimeDir = drive.runtimeDir,
                                     .dbDir = {},
                                     .environment = {},
                                     .sep = platform::kPathSeparator},
                                    StartLimits{.database = {}, .server = {}});
  if (const auto tooLong =
          longSpawnPath(commandsOf(table), platform::kMaxSpawnPath,
                        platform::spawnPathLength))
    return failed(failureOf(longSpawnPathReason(*tooLong)));
  return std::nullopt;
}

std::expected<CompanionPaths, Ending> holdSession(Run &run, const Drive &drive,
                                                  const StartLimits &limits) {
  const char sep = platform::kPathSeparator;
  const SessionChoice session = chooseSessionDir(drive.rootDir, tempDirOf(run));
  for (const auto &line : fallbackLines(run.logChoice, session, sep))
    say("%s", line.c_str());
  run.sessionDir = session.sessionDir;
  // A start that waits for another also asks the port that one recorded.
  const auto probe = [&session] {
    return findRunningInstance(
        instancePorts(recordedInstancePort(session.sessionDir)));
  };
  auto hold = holdSessionDir(session.sessionDir, limits,
                             {.probe = probe, .waiting = [] {
                                say("Torvanel PLM is starting in another "
                                    "window; waiting for it...");
                              }});
  if (!hold)
    return std::unexpected(failed(failureOf(hold.error().text)));
  if (hold->runningPort)
    return std::unexpected(alreadyRunning(*hold->runningPort));
  run.lock = std::move(hold->lock);
  if (hold->unguarded)
    say("This drive does not support file locks; two starts at once are not "
        "guarded here.");
  // This start owns the logs now: the previous run's move to a folder of
  // their own before this run's empty them.
  run.runLogs = takeRunLogs(run.logChoice.logDir);
  run.log->start(run.runLogs.launcherLog);
  for (const auto &line : run.runLogs.notes)
    say("%s", line.c_str());
  // What an earlier holder of the lock recorded is stale now.
  forgetInstancePort(session.sessionDir);
  const std::string dbDir = joinPath(sep, session.sessionDir, {"db"});
  if (auto reset = resetDatabaseDir(dbDir); !reset)
    return std::unexpected(failed(failureOf(reset.error().text)));
  return CompanionPaths{.programs = drive.programs,
                        .rootDir = drive.rootDir,
                        .runtimeDir = drive.runtimeDir,
                        .dbDir = dbDir,
                        .environment = platform::environment(),
                        .sep = sep};
}

std::expected<std::uint16_t, Ending>
startCompanions(Run &run, const std::vector<Companion> &table) {
  // Every port is chosen before the first companion starts.
  std::vector<std::uint16_t> ports;
  for (const auto &row : table) {
    const auto port = freePort(row.firstPort);
    if (!port)
      return std::unexpected(
          failed(failureOf(noFreePortReason(row.name, row.firstPort))));
    ports.push_back(*port);
  }
  std::vector<std::uint16_t> answered;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Companion &row = table[i];
    say("%s", row.progressLine.c_str());
    titleWhileWaiting(row)(std::chrono::seconds(0));
    const auto started =
        bringUp(run.companions, row, bringUpOf(run, row, ports[i], answered));
    if (!started)
      return std::unexpected(started.error());
    run.members.push_back(started->id);
    // The kept runs beyond the newest go beside the start too, once its
    // first companion answers; never the one just kept.
    if (i == 0)
      if (auto pruning = startKeptRunsPruning(run.logChoice.logDir,
                                              run.runLogs.keptFolder))
        pruning->detach();
    sayContainment(run.companions.child(started->id), started->program);
    answered.push_back(started->port);
  }
  // The last row is the application.
  return answered.empty() ? std::uint16_t{0} : answered.back();
}

void announceReady(Run &run, std::uint16_t appPort) {
  const std::string base = baseURL(appPort);
  // Starts that wait for this one find it on any port.
  if (auto recorded = recordInstancePort(run.sessionDir, appPort); recorded)
    run.recordedInstance = true;
  else
    say("%s", unrecordedPortLine(appPort, recorded.error()).c_str());
  say("[3/3] Ready: %s/portable\n\nKeep this window open while you use "
      "Torvanel PLM.\nTo stop, click Shut Down in the browser page or close "
      "this window.",
      base.c_str());
  platform::restoreConsole(); // QuickEdit back: the address can be copied
  platform::setConsoleTitle(runningTitle(base + std::string(kPagePath)));
  openBrowser(base + std::string(kPagePath));
}

Ending awaitEnd(Run &run, const std::vector<Companion> &table) {
  // A companion that ends now ends the run: the others are killed as soon
  // as its watcher sees it.
  run.companions.killAllOnEnd();
  const RunEvent event = run.companions.awaitEvent();
  if (event.consoleEvent)
    return consoleEventEnding();
  // The application's end comes first: what it leaves behind is its doing.
  const CompanionSet::Id app = run.members.back();
  const auto &gone = event.gone;
  if (std::find(gone.begin(), gone.end(), app) != gone.end())
    return serverEnded(run.companions.exitStatus(app),
                       run.companions.info(app).logFile,
                       run.companions.info(app).logWritten);
  const CompanionSet::Id other = gone.front();
  const auto row = std::find(run.members.begin(), run.members.end(), other) -
                   run.members.begin();
  return failed(goneFailure(run.companions, other,
                            table[static_cast<std::size_t>(row)].stoppedReason,
                            Failure::Cause::EndedWhileRunning));
}

} // namespace launcher
