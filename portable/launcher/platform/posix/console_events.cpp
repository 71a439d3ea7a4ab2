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

void waitConsoleEvent() {
  const sigset_t set = posix::consoleSignals();
  int received = 0;
  while (::sigwait(&set, &received) != 0) {
  }
}

} // namespace launcher::platform
