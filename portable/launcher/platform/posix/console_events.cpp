// Console events: SIGINT is the interrupt; SIGTERM and SIGHUP (terminal
// closed, logout, shutdown) the termination. They are taken synchronously
// with sigwait, never in an asynchronous handler.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <pthread.h>

namespace launcher::platform {

void watchConsoleEvents() {
  const sigset_t set = posix::consoleSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGCHLD is blocked in every thread (prepareCompanions): it waits here
// too, and each one reaps what the launcher adopted and has ended since, so
// that no ended process piles up while the application runs. No wake-up
// without an event or an ended child.
void waitConsoleEvent() {
  sigset_t set = posix::consoleSignals();
  sigaddset(&set, SIGCHLD);
  for (;;) {
    int received = 0;
    if (::sigwait(&set, &received) != 0)
      continue;
    if (received != SIGCHLD)
      return;
    posix::reapAdopted();
  }
}

} // namespace launcher::platform
