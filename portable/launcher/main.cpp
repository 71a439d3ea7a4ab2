// The launcher's entry: runs the phases of one start in order.
#include "companions.hpp"
#include "console.hpp"
#include "endpoints.hpp"
#include "folders.hpp"
#include "limits.hpp"
#include "log_history.hpp"
#include "loopback.hpp"
#include "platform.hpp"
#include "run_lock.hpp"
#include "startup.hpp"
#include "supervision.hpp"

#include <algorithm>
#include <chrono>

using namespace launcher;

namespace {

// Runs a stop operation when the scope ends.
template <class F> class OnReturn {
public:
  explicit OnReturn(F f) : f_(std::move(f)) {}
  OnReturn(const OnReturn &) = delete;
  OnReturn &operator=(const OnReturn &) = delete;
  ~OnReturn() { f_(); }

private:
  F f_;
};

Failure failureOf(std::string reason) {
  Failure failure;
  failure.reason = std::move(reason);
  return failure;
}

Failure taskFailure(const platform::Error &error) {
  return failureOf("could not start a task: " + error.text);
}

// "Still waiting for <what> (20 s of 90 s)...", every so often.
StillWaiting stillWaitingFor(std::string what,
                             std::chrono::milliseconds limit) {
  return [what = std::move(what), limit](std::chrono::seconds waited) {
    say("Still waiting for %s (%lld s of %lld s)...", what.c_str(),
        static_cast<long long>(waited.count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };
}

// "Another program took port 27517; starting the database on port 27518."
std::function<void(std::uint16_t)> retryingOn(std::string name,
                                              std::uint16_t &port) {
  return [name = std::move(name), &port](std::uint16_t next) {
    say("Another program took port %u; starting the %s on port %u.",
        static_cast<unsigned>(port), name.c_str(), static_cast<unsigned>(next));
    port = next;
  };
}

// A companion that runs without a job of its own (Windows, inside a job
// that refuses one) is told of once.
void sayContainment(const platform::Child &child, const std::string &program) {
  if (child.containment() == platform::Containment::ProcessTree)
    say("%s runs in no job of its own (the job this launcher runs in refuses "
        "one); it is stopped together with the processes it started.",
        program.c_str());
}

bool takenByOther(std::uint16_t port) { return !platform::tryListen(port); }

// The next free port of the companion's candidates (kPortsTried from
// first).
std::function<std::optional<std::uint16_t>(std::uint16_t)>
nextFreePort(std::uint16_t first) {
  return [first](std::uint16_t from) {
    const int last = std::min(first + kPortsTried - 1, 65535);
    return freePortBetween(from, static_cast<std::uint16_t>(last));
  };
}

// The companion ended while the application was in use.
Failure endedWhileRunning(std::string reason, std::string companion,
                          const std::string &logFile,
                          const platform::ExitStatus &exit) {
  Failure failure = failureOf(std::move(reason));
  failure.companion = std::move(companion);
  failure.cause = Failure::Cause::EndedWhileRunning;
  failure.logFile = logFile;
  failure.exit = exit;
  return failure;
}

} // namespace

int main() {
  platform::restrictLibrarySearch();
  // Before any child exists: signal handling as the launcher's own logic
  // needs it, whatever it inherited.
  platform::prepareCompanions();
  const char sep = platform::kPathSeparator;
  const platform::RuntimeLayout layout = platform::nativeLayout();

  // Drive checks: nothing is written anywhere. A launcher that the system
  // moved away on its own ends silently; one copied away from its runtime
  // says where it looked.
  const std::string rootDir = bundleRoot();
  if (isTranslocated(rootDir))
    platform::exitNow(1);
  const std::string runtimeDir = runtimeDirOf(rootDir, layout, sep);
  if (!platform::exists(runtimeDir))
    endWithNotice(missingRuntimeNotice(runtimeDir, layout.launcher));
  const ConsoleSetup consoleSetup;

  std::optional<std::optional<std::string>> tempDirFound;
  const TempDirQuery tempDir = [&tempDirFound] {
    if (!tempDirFound)
      tempDirFound = platform::tempDir();
    return *tempDirFound;
  };
  const LogChoice logChoice = chooseLogDir(rootDir, tempDir);
  const std::string &logDir = logChoice.logDir;
  // Lines are kept until this start knows whether it may empty the log.
  LauncherLog launcherLog = keepLauncherLog(logDir);
  const auto appendToLog = [&launcherLog] {
    launcherLog.append(
        anotherStartLine(utcTime(std::chrono::system_clock::now())));
  };

  say("Torvanel PLM Portable\n=====================\nDrive folder: %s",
      rootDir.c_str());

  if (const auto running = findRunningInstance()) {
    appendToLog();
    say("Torvanel PLM is already running. Opening the browser.");
    openBrowser(baseURL(*running) + std::string(kPagePath));
    return 0;
  }

  // Paths that process creation would refuse fail the start before
  // anything of it is touched.
  RunReleases releases;
  setFailureHint(logsHint(logDir, rootDir, sep));
  const ProgramPaths programs = programPaths(runtimeDir, layout, sep);
  if (const auto tooLong =
          longSpawnPath({databaseCommand(programs.database, {}, 0, {}),
                         serverCommand(programs.interpreter, rootDir,
                                       runtimeDir, 0, 0, {}, sep)},
                        platform::kMaxSpawnPath, platform::spawnPathLength)) {
    appendToLog();
    fail(failureOf(longSpawnPathReason(*tooLong)), releases);
  }

  // Session folder: this start's lock first, then a fresh database folder.
  const SessionChoice session = chooseSessionDir(rootDir, tempDir);
  for (const auto &line : fallbackLines(logChoice, session, sep))
    say("%s", line.c_str());
  // A start that waits for another also asks the port that one recorded.
  const auto probe = [&session] {
    return findRunningInstance(
        instancePorts(recordedInstancePort(session.sessionDir)));
  };
  auto hold = holdSessionDir(session.sessionDir, startLimits(),
                             {.probe = probe, .waiting = [] {
                                say("Torvanel PLM is starting in another "
                                    "window; waiting for it...");
                              }});
  if (!hold) {
    appendToLog();
    fail(failureOf(hold.error().text), releases);
  }
  if (hold->runningPort) {
    appendToLog();
    say("Torvanel PLM is already running. Opening the browser.");
    openBrowser(baseURL(*hold->runningPort) + std::string(kPagePath));
    return 0;
  }
  releases.add([&lock = hold->lock] { lock = platform::File{}; });
  if (hold->unguarded)
    say("This drive does not support file locks; two starts at once are not "
        "guarded here.");
  // This start owns the logs now: the previous run's move to a folder of
  // their own before this run's empty them.
  (void)keepEarlierRun(logDir);
  launcherLog.start();
  // What an earlier holder of the lock recorded is stale now.
  forgetInstancePort(session.sessionDir);
  const std::string dbDir = joinPath(sep, session.sessionDir, {"db"});
  if (auto reset = resetDatabaseDir(dbDir); !reset)
    fail(failureOf(reset.error().text), releases);
  const auto environment = platform::environment();

  // Database.
  const auto companions = std::make_shared<Companions>();
  const OnReturn stopCompanionsOnReturn(
      [companions] { companions->stopAll(); });
  releases.add([companions] { companions->stopAll(); });
  const auto ends = std::make_shared<EndCount>();
  const StartLimits limits = startLimits();
  const auto freeDbPort = freePort(kFirstDatabasePort);
  if (!freeDbPort)
    fail(failureOf(noFreePortReason("database", kFirstDatabasePort)), releases);
  const auto freeAppPort = freePort(kFirstAppPort);
  if (!freeAppPort)
    fail(failureOf(noFreePortReason("server", kFirstAppPort)), releases);
  std::uint16_t dbPort = *freeDbPort;
  std::uint16_t appPort = *freeAppPort;
  say("[1/3] Starting local database...");
  const std::string databaseLogFile = childLogPath(logDir, "database.log");
  const platform::File databaseLog = openChildLog(databaseLogFile);
  auto database = bringUp(
      *companions,
      {.name = "database",
       .failedReason = "the database did not start",
       .command =
           [&](std::uint16_t port) {
             return databaseCommand(programs.database, dbDir, port,
                                    environment);
           },
       .log = &databaseLog,
       .logFile = databaseLogFile,
       .port = dbPort,
       .limit = limits.database,
       .wait =
           [&limits](const platform::Child &child, std::uint16_t port,
                     const std::function<bool()> &alive) {
             return waitTCP(
                 port, limits.database, alive,
                 [&child, port] { return answeredByOwnTree(child, port); },
                 {.stillWaiting =
                      stillWaitingFor("the database", limits.database)});
           },
       .taken = takenByOther,
       .nextPort = nextFreePort(kFirstDatabasePort),
       .retrying = retryingOn("database", dbPort),
       .ends = ends});
  if (!database)
    fail(database.error(), releases);
  sayContainment(*database->child, programs.database);
  // The databases of earlier runs go now, beside the start and never in its
  // way; nothing waits for them, and what is left when the launcher ends
  // goes at the next start.
  if (auto removal = startMovedAsideRemoval(dbDir))
    removal->detach();

  // The database is gone once its process has ended, unless its own tree
  // still holds its port: a database that went on as a daemon.
  const auto databaseGone = [&database] {
    return database->ended->raised() &&
           !answeredByOwnTree(*database->child, database->port);
  };

  // Application server.
  say("[2/3] Loading demo data and starting Torvanel PLM...");
  const std::string serverLogFile = childLogPath(logDir, "server.log");
  const platform::File serverLog = openChildLog(serverLogFile);
  std::shared_ptr<const OneShot> consoleEvent;
  const std::shared_ptr<OneShot> ready = std::make_shared<OneShot>();
  auto server = bringUp(
      *companions,
      {.name = "server",
       .failedReason = "Torvanel PLM did not start",
       .command =
           [&](std::uint16_t port) {
             return serverCommand(programs.interpreter, rootDir, runtimeDir,
                                  port, database->port, environment, sep);
           },
       .log = &serverLog,
       .logFile = serverLogFile,
       .port = appPort,
       .limit = limits.server,
       .wait =
           [&](const platform::Child &child, std::uint16_t port,
               const std::function<bool()> &alive) {
             // The console's interruption handling, once, from the first
             // server on: until then the events keep their default effect.
             if (!consoleEvent) {
               auto installed = stopOnSignal(companions, [ready] {
                 const int status = consoleEventStatus();
                 if (status == 0 && ready->raised())
                   say("Torvanel PLM stopped.");
                 platform::exitNow(status);
               });
               if (!installed)
                 fail(taskFailure(installed.error()), releases);
               consoleEvent = *installed;
             }
             const auto databaseAlive = [&databaseGone, &alive] {
               return alive() && !databaseGone();
             };
             return waitHTTP(
                 baseURL(port) + std::string(kInfoPath), limits.server,
                 databaseAlive,
                 [&child, port] { return answeredByOwnTree(child, port); },
                 {.stillWaiting =
                      stillWaitingFor("Torvanel PLM", limits.server)});
           },
       .taken = takenByOther,
       .nextPort = nextFreePort(kFirstAppPort),
       .retrying = retryingOn("server", appPort),
       .ends = ends});
  if (consoleEvent)
    leaveToConsoleEvent(*consoleEvent);
  if (databaseGone()) {
    // The database ended while the server started: that is the cause.
    companions->stopAll();
    Failure failure = failureOf("Torvanel PLM did not start");
    failure.companion = "database";
    failure.cause = Failure::Cause::Ended;
    failure.logFile = databaseLogFile;
    database->watcher.join();
    failure.exit = database->child->exitStatus();
    fail(failure, releases);
  }
  if (!server)
    fail(server.error(), releases);
  sayContainment(*server->child, programs.interpreter);

  const std::string base = baseURL(server->port);
  // Starts that wait for this one find it on any port.
  (void)recordInstancePort(session.sessionDir, server->port);
  say("[3/3] Ready: %s/portable\n\nKeep this window open while you use "
      "Torvanel PLM.\nTo stop, click Shut Down in the browser page or close "
      "this window.",
      base.c_str());
  ready->raise();
  platform::restoreConsole(); // QuickEdit back: the address can be copied
  openBrowser(base + std::string(kPagePath));

  // Run until the server ends, or the database.
  for (;;) {
    const int seen = ends->value();
    if (server->ended->raised() || databaseGone())
      break;
    ends->waitPast(seen);
  }
  leaveToConsoleEvent(*consoleEvent);
  if (!server->ended->raised()) {
    companions->stopAll();
    database->watcher.join();
    server->watcher.join();
    forgetInstancePort(session.sessionDir);
    fail(endedWhileRunning("the database stopped while Torvanel PLM was "
                           "running",
                           "database", databaseLogFile,
                           database->child->exitStatus()),
         releases);
  }
  server->watcher.join();
  forgetInstancePort(session.sessionDir);
  companions->stopAll();
  database->watcher.join();
  const platform::ExitStatus serverExit = server->child->exitStatus();
  if (platform::crashed(serverExit))
    fail(endedWhileRunning("Torvanel PLM ended unexpectedly", "server",
                           serverLogFile, serverExit),
         releases);
  if (serverExit.kind != platform::ExitStatus::Kind::Exited ||
      serverExit.code != 0)
    say("Torvanel PLM ended with %s.",
        platform::describeExit(serverExit).c_str());
  say("Torvanel PLM stopped.");
  return 0;
}
