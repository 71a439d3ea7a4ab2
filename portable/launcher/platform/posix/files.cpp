// Files: open handles, folders, writes and reads.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace launcher::platform {

using posix::closeFd;
using posix::lastError;

// The descriptor held so far is closed before the other's is taken over through release(), so each
// descriptor keeps a single owner. Without the self check, an object assigned to itself would
// close its own descriptor and then go on holding the dead number.
File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    closeFd(native_);
    native_ = other.release();
  }
  return *this;
}

File::~File() { closeFd(native_); }

bool exists(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// stat follows links, so a link to a folder counts as one here. A path that can't be examined
// gives false, whatever the reason.
bool isDirectory(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::uint64_t> freeSpace(const std::string &path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    return std::unexpected(lastError("statvfs " + path));
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. It is widened first
  // because the product can pass 32 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<void> makeDirs(const std::string &dir) {
  if (dir.empty())
    return std::unexpected(Error{"mkdir: empty path"});
  if (isDirectory(dir))
    return {};
  // The folder itself first: its parent is nearly always there. The parents
  // are made, from the nearest that exists down, only when it is not.
  if (::mkdir(dir.c_str(), 0755) == 0)
    return {};
  if (errno == ENOENT) {
    // Trailing slashes are skipped before the parent is cut off: for "/a/b//", end is 3 and slash
    // is 2, which leaves "/a".
    const std::size_t end = dir.find_last_not_of('/');
    const std::size_t slash =
        end == std::string::npos ? end : dir.find_last_of('/', end);
    // A lone relative name has no slash and "/a" has its slash at 0: neither has a parent to make,
    // which ends the recursion.
    if (slash != std::string::npos && slash > 0)
      if (auto parent = makeDirs(dir.substr(0, slash)); !parent)
        return parent;
    if (::mkdir(dir.c_str(), 0755) == 0)
      return {};
  }
  // errno is from the latest mkdir, the second one if a parent was missing. EEXIST is no failure
  // yet: another process may have made the folder since the check above, and the next test tells
  // that from a file of the same name.
  if (errno != EEXIST)
    return std::unexpected(lastError("mkdir " + dir));
  if (!isDirectory(dir))
    return std::unexpected(Error{"mkdir " + dir + ": not a directory"});
  return {};
}

Result<File> createTruncate(const std::string &path, unsigned mode) {
  // Never through a link (O_NOFOLLOW): one planted where a file of the run
  // goes would have someone else's file emptied and overwritten.
  // Appending: when a second start empties a log that a running launcher
  // still writes, the running one goes on at the new end instead of leaving
  // a hole of zero bytes before its next line.
  const int fd =
      ::open(path.c_str(),
             O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
             static_cast<mode_t>(mode));
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  return File{fd};
}

// Existing content is kept and writes go to the end. The mode matters only when this call creates
// the file, and the umask still narrows it.
Result<File> openAppend(const std::string &path, unsigned mode) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  return File{fd};
}

Result<std::chrono::system_clock::time_point>
modifiedTime(const std::string &path) {
  // lstat gives a link's own time, not its target's.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(lastError("lstat " + path));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// False also when lstat fails, so a missing entry doesn't count as another user's.
bool ownedByOtherUser(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid != ::getuid();
}

// A write may take only part of the data: if 4 of 10 bytes go out, the next call starts at offset
// 4 with 6 left. After an error, written still tells how much got through. Empty data makes no
// call and succeeds.
WriteOutcome posix::writeFd(int fd, std::string_view data) {
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + outcome.written,
                              data.size() - outcome.written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      outcome.error = lastError("write");
      break;
    }
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) {
      outcome.error = Error{"write: no progress"};
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
  }
  return outcome;
}

WriteOutcome writeFile(const File &file, std::string_view data) {
  return posix::writeFd(static_cast<int>(file.native()), data);
}

Result<std::string> readFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  // Owns the descriptor from here on, so every return below closes it.
  File file{fd};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(lastError("read " + path));
    if (n == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> readSmallFile(const std::string &path, std::size_t limit) {
  // O_NONBLOCK: a pipe at path must not hold the open.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  File file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(lastError("fstat " + path));
  // Asked of the open descriptor, not the path, so the answer holds for the very file that is
  // read.
  if (!S_ISREG(info.st_mode))
    return std::unexpected(Error{path + ": not a regular file"});
  // The one extra byte reveals a file that is too long: with a limit of 100, a read that fills 101
  // bytes is refused without going through the rest.
  std::string text(limit + 1, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(lastError("read " + path));
    if (n == 0)
      break;
    size += static_cast<std::size_t>(n);
  }
  if (size > limit)
    return std::unexpected(
        Error{path + ": more than " + std::to_string(limit) + " bytes"});
  text.resize(size);
  return text;
}

Result<std::string> readTail(const std::string &path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(posix::lastError("open " + path));
  const File file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(posix::lastError("fstat " + path));
  const auto size =
      static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0);
  // With 1000 bytes and maxBytes 300, reading starts at 700; a file of 200 is read from 0. The cut
  // is by bytes, so the text may begin in the middle of a line.
  const std::size_t from = size > maxBytes ? size - maxBytes : 0;
  std::string text(size - from, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                              static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(posix::lastError("read " + path));
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have shrunk since fstat; this drops the zero bytes that no read filled.
  text.resize(got);
  return text;
}

} // namespace launcher::platform
