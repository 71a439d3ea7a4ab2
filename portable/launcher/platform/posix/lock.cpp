// The run lock: an exclusive lock on an open file.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace launcher::platform {

using posix::lastError;

Result<std::optional<File>> tryLockFile(const std::string &path) {
  // flock belongs to the open file description: it goes when the last
  // descriptor of it closes, which the system does at any end of the
  // process. O_CLOEXEC keeps it out of children, so a database left running
  // never holds the lock of a launcher that is gone.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  File file{fd};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return std::optional<File>{};
    return std::unexpected(lastError("flock " + path));
  }
  return std::optional<File>{std::move(file)};
}

} // namespace launcher::platform
