/*
 * Brings one companion up in a loop: start it in the set, wait for an answer and, when it lost its
 * port, retire it and start it again on another. Each try adds a new member, so the id changes
 * while the row stays the same. Every other outcome leaves as an Ending, built by helpers that
 * take the log from the caller's BringUp or from the set's record of the member.
 */
#include "bring_up.hpp"

#include "endpoints.hpp"

namespace launcher {

namespace {

// Leaves the exit status and the HTTP details unset, since a companion that never started has
// none; bringUp() adds them after a failed wait.
Failure companionFailure(const Companion &row, const BringUp &how,
                         std::string reason, Failure::Cause cause,
                         std::uint16_t port, int tries) {
  Failure failure = failureOf(std::move(reason));
  failure.companion = row.name;
  failure.cause = cause;
  failure.logFile = how.logFile;
  failure.logWritten = how.logWritten;
  failure.port = port;
  failure.limit = row.limit;
  failure.tries = tries;
  failure.maxTries = how.tries;
  return failure;
}

// What else ended the run during the wait: a console event, or an earlier
// companion gone, which is then the cause.
Ending endingOf(const CompanionSet &set, const RunEvent &event,
                const Companion &row) {
  if (event.consoleEvent)
    return consoleEventEnding();
  // front() is valid because pending() returns an event without a console event only when gone is
  // not empty. Ids are collected in ascending order, so this names the earliest started member
  // that is gone.
  return failed(goneFailure(set, event.gone.front(), row.failedReason,
                            Failure::Cause::Ended));
}

Ending taskNotStarted(const platform::Error &error) {
  return failed(failureOf("could not start a task: " + error.text));
}

} // namespace

Failure goneFailure(const CompanionSet &set, CompanionSet::Id gone,
                    std::string reason, Failure::Cause cause) {
  Failure failure = failureOf(std::move(reason));
  failure.companion = set.info(gone).name;
  failure.cause = cause;
  failure.logFile = set.info(gone).logFile;
  failure.logWritten = set.info(gone).logWritten;
  failure.exit = set.exitStatus(gone);
  return failure;
}

ReadinessWait probeReadiness(StillWaiting stillWaiting) {
  return
      [stillWaiting](const Companion &row, const platform::Child &child,
                     std::uint16_t port, const std::function<bool()> &alive) {
        // Also true when the port's owner can't be determined, so an answer is then not rejected.
        // It refers to child, which must outlive the wait.
        const auto ours = [&child, port] { return heldByOwnTree(child, port); };
        if (row.probe == Probe::TCP)
          return waitTCP(port, row.limit, alive, ours,
                         {.connectLimit = kConnectLimit,
                          .pause = kDatabasePause,
                          .stillWaiting = stillWaiting,
                          .stillWaitingEvery = kStillWaitingEvery});
        return waitHTTP(baseURL(port) + std::string(kInfoPath), row.limit,
                        alive, ours,
                        {.requestLimit = kReadinessRequestLimit,
                         .pause = kServerPause,
                         .stillWaiting = stillWaiting,
                         .stillWaitingEvery = kStillWaitingEvery});
      };
}

std::expected<Started, Ending> bringUp(CompanionSet &set, const Companion &row,
                                       const BringUp &how) {
  std::uint16_t port = how.port;
  for (int tries = 1;; ++tries) {
    // Built anew for every try, because the command depends on the port.
    const platform::Command command = row.command(port, how.earlier);
    const auto id =
        set.start(command, *how.log,
                  {.name = row.name,
                   .logFile = how.logFile,
                   .logWritten = how.logWritten,
                   .port = port,
                   .mayOutliveFirstProcess = row.mayOutliveFirstProcess});
    // Here the child was spawned but could not be watched; the set has already stopped every
    // member, so no single companion is named.
    if (!id && id.error().task)
      return std::unexpected(taskNotStarted(id.error().error));
    if (!id)
      return std::unexpected(failed(companionFailure(
          row, how,
          "could not start the " + row.name + ": " + id.error().error.text,
          Failure::Cause::NotStarted, how.port, 0)));
    if (row.takesConsoleEvents)
      if (auto taken = set.takeConsoleEvents(); !taken)
        return std::unexpected(taskNotStarted(taken.error()));

    // ended() covers what pending() leaves out: a first process that ended while a process it left
    // behind still holds the port.
    const auto alive = [&set, id = *id] {
      return !set.ended(id) && !set.pending(id);
    };
    const Readiness ready = how.wait(row, set.child(*id), port, alive);
    if (ready) {
      if (row.answered)
        row.answered();
      return Started{.id = *id, .port = port, .program = command.program};
    }
    // This try is excepted, so that its own end goes on to the lost-port check below.
    if (const auto event = set.pending(*id))
      return std::unexpected(endingOf(set, *event, row));

    // Lost: it ended (not the wait's other reasons to stop) while another
    // process holds its port, or held it during the wait.
    const bool hasEnded = ready.outcome == Readiness::Outcome::Ended;
    const bool lost =
        hasEnded && set.ended(*id) && (ready.foreign || how.taken(port));
    // It is stopped before it is reported, or started again.
    set.retire(*id);
    // After losing port 8000 the search starts at 8001. With tries set to 3, the first and second
    // loss may lead to another start; the third does not.
    const auto next = lost && tries < how.tries
                          ? how.nextPort(static_cast<std::uint16_t>(port + 1))
                          : std::nullopt;
    if (!next) {
      const auto cause = !hasEnded ? Failure::Cause::TimedOut
                         : lost    ? Failure::Cause::LostPorts
                                   : Failure::Cause::Ended;
      Failure failure =
          companionFailure(row, how, row.failedReason, cause, port, tries);
      // Known by now, because retire() waited for the watcher to reap the process; it stays empty
      // if that took too long.
      failure.exit = set.exitStatus(*id);
      failure.lastHttpStatus = ready.lastStatus;
      failure.foreignListener = ready.foreign;
      return std::unexpected(failed(std::move(failure)));
    }
    // Runs only after retire() has killed the failed try, and before the next start.
    if (row.freshStart)
      if (auto fresh = row.freshStart(); !fresh)
        return std::unexpected(failed(failureOf(fresh.error().text)));
    port = *next;
    if (how.retrying)
      how.retrying(port);
  }
}

} // namespace launcher
