// Linux (glibc): a file action closes every descriptor from a number up.
#include "platform/posix/internals.hpp"

#include <unistd.h>

namespace launcher::platform::posix {

int closeOtherDescriptors(posix_spawn_file_actions_t *actions,
                          short * /*flags*/) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

} // namespace launcher::platform::posix
