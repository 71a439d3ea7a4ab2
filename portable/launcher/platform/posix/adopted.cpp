// Readying the launcher for the processes its companions start: signal
// handling inherited from whatever started it put back to what its own
// logic relies on, the launcher made their subreaper, and the run's tree
// kept (linux/adopted.cpp, keeper.cpp).
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <pthread.h>

namespace launcher::platform {

void prepareCompanions() {
  // SIGCHLD ignored: children are reaped by the system as they end, wait()
  // sees none of it, and an ended companion's id may go to another process
  // before the launcher's last kill. SIGINT, SIGTERM and SIGHUP ignored or
  // blocked: the console events would never reach the launcher's handling,
  // nor their default effect. SIGPIPE stays as the layer set it
  // (internals.cpp). With these arguments the calls cannot fail.
  for (const int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
  }
  // SIGCHLD blocked, here and so in every thread started later: it stays
  // pending until waitConsoleEvent() takes it to reap adopted processes.
  // (With the default action and unblocked in any thread, it would be
  // dropped there.) Children start with nothing blocked.
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  (void)::pthread_sigmask(SIG_SETMASK, &childSignal, nullptr);
  posix::adoptDescendants();
  posix::keepRunTree(posix::companionMarkStart());
}

} // namespace launcher::platform
