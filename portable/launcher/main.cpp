// The launcher's entry: runs the phases of one start in order.
#include "companions.hpp"
#include "console.hpp"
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

  // Session folder: this start's lock first, then a fresh database folder.
  const SessionChoice session = chooseSessionDir(rootDir, tempDir);
  if (session.readOnly)
    say("Drive is read-only; using a temporary folder for this session.");
  setFailureHint(logsHint(logDir, rootDir, sep));
  const SessionHold hold = holdSessionDir(session.sessionDir, startLimits());
  if (hold.runningPort) {
    say("Torvanel PLM is already running. Opening the browser.");
    openBrowser(baseURL(*hold.runningPort) + std::string(kPagePath));
    return 0;
  }
  if (hold.unguarded)
    say("This drive does not support file locks; two starts at once are not "
        "guarded here.");
  const std::string dbDir = joinPath(sep, session.sessionDir, {"db"});
  if (auto reset = resetDatabaseDir(dbDir); !reset)
    fail(reset.error().text);
  const ProgramPaths programs = programPaths(runtimeDir, layout, sep);
  const auto environment = platform::environment();

  // Database.
  const auto companions = std::make_shared<Companions>();
  const OnReturn stopCompanionsOnReturn(
      [companions] { companions->stopAll(); });
  const StartLimits limits = startLimits();
  const std::uint16_t dbPort = freePort(kFirstDatabasePort);
  const std::uint16_t appPort = freePort(kFirstAppPort);
  say("[1/3] Starting local database...");
  const platform::File databaseLog = openChildLog(logDir, "database.log");
  const SharedChild database = startOrFail(
      *companions,
      databaseCommand(programs.database, dbDir, dbPort, environment),
      databaseLog, "could not start the database: ");
  const auto databaseAlive = [database] { return !database->ended(); };
  if (!waitTCP(dbPort, limits.database, databaseAlive)) {
    companions->stopAll();
    fail("the database did not start");
  }

  // Application server.
  say("[2/3] Loading demo data and starting Torvanel PLM...");
  const platform::File serverLog = openChildLog(logDir, "server.log");
  const SharedChild server =
      startOrFail(*companions,
                  serverCommand(programs.interpreter, rootDir, runtimeDir,
                                appPort, dbPort, environment, sep),
                  serverLog, "could not start the server: ");
  const auto serverDone = std::make_shared<OneShot>();
  std::thread watcher =
      startedOrFail(*companions, watchServer(server, serverDone));
  const auto consoleEvent =
      startedOrFail(*companions, stopOnSignal(companions));

  const std::string base = baseURL(appPort);
  const auto serverAlive = [serverDone] { return !serverDone->raised(); };
  const auto serverAnswered = [server, appPort] {
    return answeredByServer(*server, appPort);
  };
  if (!waitHTTP(base + std::string(kInfoPath), limits.server, serverAlive,
                serverAnswered)) {
    leaveToConsoleEvent(*consoleEvent);
    companions->stopAll();
    fail("Torvanel PLM did not start");
  }
  say("[3/3] Ready: %s/portable\n\nKeep this window open while you use "
      "Torvanel PLM.\nTo stop, click Shut Down in the browser page or close "
      "this window.",
      base.c_str());
  openBrowser(base + std::string(kPagePath));

  // Run until the server ends.
  serverDone->wait();
  leaveToConsoleEvent(*consoleEvent);
  watcher.join();
  companions->stopAll();
  say("Torvanel PLM stopped.");
  return 0;
}
