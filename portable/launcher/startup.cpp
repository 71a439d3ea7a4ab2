/*
 * Brings one companion up in a loop, one pass per try: start the process, watch its end on a
 * separate task, wait for its answer. An answer hands child, port, signal and watcher to the
 * caller. Otherwise the child is ended and its watcher joined before the loop either moves to
 * another port or returns a failure built by failureOf.
 */
#include "startup.hpp"

namespace launcher {

namespace {

Failure failureOf(const CompanionStart &start, std::string reason,
                  Failure::Cause cause, std::uint16_t port, int tries) {
  Failure failure;
  failure.reason = std::move(reason);
  failure.companion = start.name;
  failure.cause = cause;
  failure.logFile = start.logFile;
  failure.logWritten = start.log != nullptr && start.log->valid();
  failure.port = port;
  failure.limit = start.limit;
  failure.tries = tries;
  failure.maxTries = start.tries;
  return failure;
}

} // namespace

std::expected<Running, Failure> bringUp(Companions &companions,
                                        const CompanionStart &start) {
  std::uint16_t port = start.port;
  const auto notStarted = [&start](const std::string &text) {
    return failureOf(start, "could not start the " + start.name + ": " + text,
                     Failure::Cause::NotStarted, start.port, 0);
  };
  for (int tries = 1;; ++tries) {
    const auto child = companions.start(start.command(port), *start.log);
    if (!child)
      return std::unexpected(notStarted(child.error().text));
    auto ended = std::make_shared<OneShot>();
    auto watcher = watchEnd(*child, ended, start.ends);
    if (!watcher) {
      // Without a watcher nothing would raise ended, so alive() would stay true for a dead child.
      // The whole list is stopped, and a companion started through it later is stopped at once.
      companions.stopAll();
      return std::unexpected(
          failureOf(start, "could not start a task: " + watcher.error().text,
                    Failure::Cause::None, port, tries));
    }
    const auto alive = [&ended] { return !ended->raised(); };
    const Readiness ready = start.wait(**child, port, alive);
    if (ready)
      return Running{.child = *child,
                     .port = port,
                     .ended = std::move(ended),
                     .watcher = std::move(*watcher)};

    // Lost: it ended (not the wait's other reasons to stop) while another
    // process holds its port.
    const bool hasEnded = ready.outcome == Readiness::Outcome::Ended;
    const bool lost = hasEnded && ended->raised() && start.taken(port);
    if (!ended->raised()) {
      // It is stopped before it is reported, or started again.
      (*child)->kill();
      (void)(*child)->awaitEnd(platform::Clock::now() + kCompanionEndLimit);
    }
    // A joinable std::thread must not be destroyed, and the watcher has reaped the child once
    // joined, so exitStatus() can be read below.
    watcher->join();
    // With tries at 3, a loss in try 1 or 2 asks for a port from port + 1 on; a loss in try 3
    // gives up.
    const auto next = lost && tries < start.tries
                          ? start.nextPort(static_cast<std::uint16_t>(port + 1))
                          : std::nullopt;
    if (!next) {
      const auto cause = !hasEnded ? Failure::Cause::TimedOut
                         : lost    ? Failure::Cause::LostPorts
                                   : Failure::Cause::Ended;
      Failure failure =
          failureOf(start, start.failedReason, cause, port, tries);
      failure.exit = (*child)->exitStatus();
      failure.lastHttpStatus = ready.lastStatus;
      failure.foreignListener = ready.foreign;
      return std::unexpected(std::move(failure));
    }
    port = *next;
    if (start.retrying)
      start.retrying(port);
  }
}

} // namespace launcher
