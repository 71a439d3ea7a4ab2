// The run lock: an exclusive lock on an open file.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace launcher::platform {

using posix::lastError;

Result<FileLock> tryLockFile(const std::string &path) {
  // flock belongs to the open file description: it goes when the last
  // descriptor of it closes, which the system does at any end of the
  // process. O_CLOEXEC keeps it out of children, so a database left running
  // never holds the lock of a launcher that is gone.
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
  if (fd < 0 && errno == EACCES) {
    // flock takes a descriptor opened for reading alone: a run.lock that
    // is read-only (0400) still locks. A missing file keeps the first
    // error.
    const int refused = errno;
    fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0)
      errno = refused;
  }
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  File file{fd};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return FileLock{.state = FileLock::State::Busy, .file = {}};
    // A file system without locks (some network and FUSE file systems):
    // the caller goes on without one.
    if (errno == ENOLCK || errno == EOPNOTSUPP)
      return FileLock{.state = FileLock::State::Unsupported, .file = {}};
    return std::unexpected(lastError("flock " + path));
  }
  return FileLock{.state = FileLock::State::Held, .file = std::move(file)};
}

} // namespace launcher::platform
