// Linux (glibc): closing every descriptor from a number up, as a file action
// of posix_spawn and in a forked child.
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

} // namespace launcher::platform::posix
