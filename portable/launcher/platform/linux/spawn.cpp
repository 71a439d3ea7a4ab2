// Linux (glibc): closing every descriptor from a number up, as a file action
// of posix_spawn and in a forked child; a child that shares the launcher's
// memory until its exec.
#include "platform/posix/internals.hpp"

#include <unistd.h>

namespace launcher::platform::posix {

int closeOtherDescriptors(posix_spawn_file_actions_t *actions,
                          short * /*flags*/) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// closefrom is async-signal-safe: close_range, or a walk of /proc/self/fd
// without allocating where the kernel lacks that.
void closeDescriptorsFrom(int first) { ::closefrom(first); }

pid_t startSharingMemory(int (*child)(void *), void *argument) {
  // The child runs on this thread's stack, below this frame, and never
  // returns into it: child() ends in exec or _exit. (ThreadSanitizer,
  // which cannot follow a child that shares its memory, makes vfork a
  // fork.)
  const pid_t pid = ::vfork();
  if (pid == 0)
    ::_exit(child(argument));
  return pid;
}

} // namespace launcher::platform::posix
