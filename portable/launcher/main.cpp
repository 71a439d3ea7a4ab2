// The launcher's entry: runs the phases of one start in order.
#include "companions.hpp"
#include "console.hpp"
#include "endpoints.hpp"
#include "folders.hpp"
#include "limits.hpp"
#include "loopback.hpp"
#include "platform.hpp"
#include "run_lock.hpp"
#include "supervision.hpp"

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

// A companion of this run as its failures name it.
struct CompanionInfo {
  std::string name; // "database", "server"
  std::string logFile;
  std::uint16_t port = 0;
  std::chrono::milliseconds limit{0};
};

Failure companionFailure(const CompanionInfo &companion, std::string reason) {
  Failure failure = failureOf(std::move(reason));
  failure.companion = companion.name;
  failure.logFile = companion.logFile;
  failure.port = companion.port;
  failure.limit = companion.limit;
  return failure;
}

Failure spawnFailure(const CompanionInfo &companion,
                     const platform::Error &error) {
  return companionFailure(companion, "could not start the " + companion.name +
                                         ": " + error.text);
}

} // namespace

int main() {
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
  const std::string logDir = chooseLogDir(rootDir, tempDir);
  const LauncherLog launcherLog = openLauncherLog(logDir);

  say("Torvanel PLM Portable\n=====================\nDrive folder: %s",
      rootDir.c_str());

  if (const auto running = findRunningInstance()) {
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
    fail(failureOf(longSpawnPathReason(*tooLong)), releases);
  }

  // Session folder: this start's lock first, then a fresh database folder.
  const SessionChoice session = chooseSessionDir(rootDir, tempDir);
  if (session.readOnly)
    say("Drive is read-only; using a temporary folder for this session.");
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
  if (!hold)
    fail(failureOf(hold.error().text), releases);
  if (hold->runningPort) {
    say("Torvanel PLM is already running. Opening the browser.");
    openBrowser(baseURL(*hold->runningPort) + std::string(kPagePath));
    return 0;
  }
  releases.add([&lock = hold->lock] { lock = platform::File{}; });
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
  const StartLimits limits = startLimits();
  const auto freeDbPort = freePort(kFirstDatabasePort);
  if (!freeDbPort)
    fail(failureOf(noFreePortReason("database", kFirstDatabasePort)), releases);
  const auto freeAppPort = freePort(kFirstAppPort);
  if (!freeAppPort)
    fail(failureOf(noFreePortReason("server", kFirstAppPort)), releases);
  const std::uint16_t dbPort = *freeDbPort;
  const std::uint16_t appPort = *freeAppPort;
  say("[1/3] Starting local database...");
  const CompanionInfo databaseInfo{.name = "database",
                                   .logFile =
                                       childLogPath(logDir, "database.log"),
                                   .port = dbPort,
                                   .limit = limits.database};
  const platform::File databaseLog = openChildLog(databaseInfo.logFile);
  auto started = companions->start(
      databaseCommand(programs.database, dbDir, dbPort, environment),
      databaseLog);
  if (!started)
    fail(spawnFailure(databaseInfo, started.error()), releases);
  const SharedChild database = *started;
  const auto databaseAlive = [database] { return !database->ended(); };
  if (!waitTCP(dbPort, limits.database, databaseAlive))
    fail(companionFailure(databaseInfo, "the database did not start"),
         releases);

  // Application server.
  say("[2/3] Loading demo data and starting Torvanel PLM...");
  const CompanionInfo serverInfo{.name = "server",
                                 .logFile = childLogPath(logDir, "server.log"),
                                 .port = appPort,
                                 .limit = limits.server};
  const platform::File serverLog = openChildLog(serverInfo.logFile);
  started =
      companions->start(serverCommand(programs.interpreter, rootDir, runtimeDir,
                                      appPort, dbPort, environment, sep),
                        serverLog);
  if (!started)
    fail(spawnFailure(serverInfo, started.error()), releases);
  const SharedChild server = *started;
  const auto serverDone = std::make_shared<OneShot>();
  auto watching = watchServer(server, serverDone);
  if (!watching)
    fail(taskFailure(watching.error()), releases);
  std::thread watcher = std::move(*watching);
  const auto consoleEvent =
      stopOnSignal(companions, [] { platform::exitNow(0); });
  if (!consoleEvent)
    fail(taskFailure(consoleEvent.error()), releases);

  const std::string base = baseURL(appPort);
  const auto serverAlive = [serverDone] { return !serverDone->raised(); };
  const auto serverAnswered = [server, appPort] {
    return answeredByServer(*server, appPort);
  };
  if (!waitHTTP(base + std::string(kInfoPath), limits.server, serverAlive,
                serverAnswered)) {
    leaveToConsoleEvent(**consoleEvent);
    fail(companionFailure(serverInfo, "Torvanel PLM did not start"), releases);
  }
  // Starts that wait for this one find it on any port.
  (void)recordInstancePort(session.sessionDir, appPort);
  say("[3/3] Ready: %s/portable\n\nKeep this window open while you use "
      "Torvanel PLM.\nTo stop, click Shut Down in the browser page or close "
      "this window.",
      base.c_str());
  openBrowser(base + std::string(kPagePath));

  // Run until the server ends.
  serverDone->wait();
  leaveToConsoleEvent(**consoleEvent);
  watcher.join();
  forgetInstancePort(session.sessionDir);
  companions->stopAll();
  say("Torvanel PLM stopped.");
  return 0;
}
