#include "finish.hpp"

#include "browser.hpp"
#include "console.hpp"
#include "endpoints.hpp"
#include "limits.hpp"
#include "log_history.hpp"
#include "log_tail.hpp"

#include "run_lock.hpp"
#include "visible_text.hpp"

#include <chrono>

namespace launcher {

namespace {

// A start that ends before it knows its place in the launcher log adds its
// lines after a line of its own.
// Only into the log of a run that lives: a finished run's is its record.
void settleLog(Run &run) {
  if (run.log && run.log->keeping() && runLogIsLive(run.logChoice.logDir))
    run.log->append(
        anotherStartLine(utcTime(std::chrono::system_clock::now())));
}

// Whether the companion whose end this is ended by a signal or an
// exception that the launcher did not send: maybe a console event's doing
// (see kConsoleEventGrace).
bool endedFromOutside(const Ending &ending) {
  using Kind = platform::ExitStatus::Kind;
  const platform::ExitStatus &exit = ending.kind == Ending::Kind::Failed
                                         ? ending.failure.exit
                                         : ending.serverExit;
  return (ending.kind == Ending::Kind::Failed ||
          ending.kind == Ending::Kind::ServerEnded) &&
         !exit.killed &&
         (exit.kind == Kind::Signal || exit.kind == Kind::Exception);
}

void forgetInstance(Run &run) {
  if (run.recordedInstance)
    forgetInstancePort(run.sessionDir);
  run.recordedInstance = false;
}

// The last lines of the log file, or none when it can't be read.
std::vector<std::string> lastLogLines(const std::string &logFile) {
  if (logFile.empty())
    return {};
  const auto tail = platform::readTail(logFile, kLogTailBytes);
  if (!tail)
    return {};
  return lastLines(*tail, tail->size() >= kLogTailBytes);
}

// The failure block, then the Enter prompt: status 1.
int failure(const Failure &failure, Run &run) {
  // A console event from now on ends the failed run.
  platform::endConsoleEventsWith(1);
  settleLog(run);
  // The companions have ended: their logs are complete. What the block
  // shows of them is read while this run still holds the lock, so that no
  // start that waits for it can have taken the logs over.
  run.companions.stopAll();
  const auto lines = lastLogLines(failure.logFile);
  say("\nERROR: %s", visibleText(failure.reason).c_str());
  for (const auto &line : causeLines(failure, lines))
    say("%s", line.c_str());
  say("%s", run.logsHint.c_str());
  // The window may stay open for long: nothing of the run stays held with
  // it, and the console is the user's again before the prompt shows (QuickEdit
  // back: the block can be selected and copied).
  forgetInstance(run);
  run.runLogs.release();
  run.lock = platform::File{};
  platform::restoreConsole();
  say("Press Enter to close this window.");
  platform::discardTypeAhead();
  awaitEnter(platform::readStdinByte);
  return 1;
}

int serverEnd(const Ending &ending, Run &run) {
  // The database first: nothing else stands between the server's end and
  // its stop.
  run.companions.stopAll();
  forgetInstance(run);
  const platform::ExitStatus &exit = ending.serverExit;
  if (platform::crashed(exit)) {
    Failure crash = failureOf("Torvanel PLM ended unexpectedly");
    crash.companion = "server";
    crash.cause = Failure::Cause::EndedWhileRunning;
    crash.logFile = ending.serverLog;
    crash.logWritten = ending.serverLogWritten;
    crash.exit = exit;
    return failure(crash, run);
  }
  if (exit.kind != platform::ExitStatus::Kind::Exited || exit.code != 0)
    say("Torvanel PLM ended with %s.", platform::describeExit(exit).c_str());
  say("Torvanel PLM stopped.");
  return 0;
}

} // namespace

int finish(const Ending &ending, Run &run) {
  using Kind = Ending::Kind;
  Kind kind = ending.kind;
  if (endedFromOutside(ending))
    (void)run.companions.awaitConsoleEvent(platform::Clock::now() +
                                           kConsoleEventGrace);
  if (run.companions.consoleEvent() &&
      (kind == Kind::Failed || kind == Kind::ServerEnded))
    kind = Kind::ConsoleEvent;
  switch (kind) {
  case Kind::Translocated:
    return 1;
  case Kind::Notice:
    platform::showNotice(ending.notice);
    return 1;
  case Kind::AlreadyRunning:
    settleLog(run);
    say("Torvanel PLM is already running. Opening the browser.");
    openBrowser(baseURL(ending.port) + std::string(kPagePath));
    return 0;
  case Kind::Failed:
    return failure(ending.failure, run);
  case Kind::ConsoleEvent:
    // Nothing is said of how they ended: the watchers aren't waited for.
    run.companions.stopAllBeforeExit();
    forgetInstance(run);
    return 0;
  case Kind::ServerEnded:
    return serverEnd(ending, run);
  }
  return 1;
}

} // namespace launcher
