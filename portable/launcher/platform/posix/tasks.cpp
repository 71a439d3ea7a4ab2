// Task threads: console signals stay blocked in every one of them.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <pthread.h>

#include <system_error>

namespace launcher::platform {

Result<std::thread> startTask(std::function<void()> task) {
  // The new thread inherits the mask: console signals stay blocked there, so
  // they can only reach the launcher's own handling (or the main thread's
  // default action before that is installed).
  const sigset_t blocked = posix::consoleSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  Result<std::thread> thread;
  try {
    thread = std::thread(std::move(task));
  } catch (const std::system_error &error) {
    thread =
        std::unexpected(Error{"pthread_create: " + error.code().message()});
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

} // namespace launcher::platform
