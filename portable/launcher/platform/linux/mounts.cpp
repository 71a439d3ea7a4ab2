// Linux: the roots of mounts, bind mounts included.
#include "platform/posix/internals.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace launcher::platform::posix {

// statx names a mount's root by an attribute (kernels from 5.8): a bind
// mount of a folder of the same file system has the same device number as
// its parent, and only this tells it. Older kernels leave the attribute out
// of stx_attributes_mask: the device numbers decide alone there.
bool isMountRoot(int dirFd, const char *name) {
  struct statx info {};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &info) !=
      0)
    return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

} // namespace launcher::platform::posix
