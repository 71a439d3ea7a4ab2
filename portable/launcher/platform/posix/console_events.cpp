// Console events: SIGINT is the interrupt; SIGTERM and SIGHUP (terminal
// closed, logout, shutdown) the termination. They are taken synchronously
// with sigwait, never in an asynchronous handler.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace launcher::platform {

namespace {

// The status that endConsoleEventsWith() set, or -1. Lock-free, so the
// signal handler may read it.
std::atomic<int> endStatus{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void endWithStatus(int) { ::_exit(endStatus.load()); }

} // namespace

// A thread that has the signals unblocked takes them in the handler; one
// that waits for them in waitConsoleEvent() ends the process there.
void endConsoleEventsWith(int status) {
  endStatus.store(status);
  const sigset_t set = posix::consoleSignals();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = endWithStatus;
    action.sa_mask = set;
    (void)::sigaction(signal, &action, nullptr);
  }
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void watchConsoleEvents() {
  const sigset_t set = posix::consoleSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGCHLD is blocked in every thread (prepareCompanions): it waits here
// too, and each one reaps what the launcher adopted and has ended since, so
// that no ended process piles up while the application runs. No wake-up
// without an event or an ended child.
ConsoleWake waitConsoleEvent() {
  sigset_t set = posix::consoleSignals();
  sigaddset(&set, SIGCHLD);
  int received = 0;
  while (::sigwait(&set, &received) != 0) {
  }
  if (received == SIGCHLD) {
    posix::reapAdopted();
    return ConsoleWake::AdoptedEnded;
  }
  // At a failure's prompt the event ends the run with the failure's status,
  // whichever thread the system gave it to.
  if (const int status = endStatus.load(); status >= 0)
    exitNow(status);
  return ConsoleWake::Event;
}

} // namespace launcher::platform
