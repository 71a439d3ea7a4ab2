// Removing a folder tree without following links.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::platform {

using posix::lastError;

namespace {

constexpr mode_t kOwnerAll = S_IRWXU;

// Opens the folder name in parentFd (AT_FDCWD for a path) for emptying,
// never through a link. A folder of the user's own that the owner may not
// read, write or search gets those permissions first: without them a
// read-only folder left in the tree kept its files.
Result<int> openFolderToEmpty(int parentFd, const std::string &name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parentFd, name.c_str(), kFlags);
  if (fd < 0 && errno == EACCES) {
    // Unreadable: only the name can be changed. AT_SYMLINK_NOFOLLOW refuses
    // a link that took the folder's place since it was looked at.
    struct stat info {};
    if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        ::fchmodat(parentFd, name.c_str(), info.st_mode | kOwnerAll,
                   AT_SYMLINK_NOFOLLOW) == 0)
      fd = ::openat(parentFd, name.c_str(), kFlags);
    else
      errno = EACCES;
  }
  if (fd < 0)
    return std::unexpected(lastError("open " + name));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const Error error = lastError("stat " + name);
    ::close(fd);
    return std::unexpected(error);
  }
  if (info.st_uid == ::geteuid() && (info.st_mode & kOwnerAll) != kOwnerAll &&
      ::fchmod(fd, info.st_mode | kOwnerAll) != 0) {
    const Error error = lastError("chmod " + name);
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Empties the folder open as dirFd, never following a link and never
// entering another file system mounted in the tree (its mount point stays,
// with what is mounted there).
Result<void> emptyFolder(int dirFd) {
  struct stat own {};
  if (::fstat(dirFd, &own) != 0) {
    const Error error = lastError("stat");
    ::close(dirFd);
    return std::unexpected(error);
  }
  DIR *dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return std::unexpected(lastError("fdopendir"));
  }
  std::optional<Error> firstError;
  while (dirent *entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) !=
        0) {
      firstError = firstError.value_or(lastError("stat " + std::string(name)));
      continue;
    }
    if (S_ISDIR(info.st_mode) && info.st_dev != own.st_dev) {
      firstError = firstError.value_or(
          Error{"another file system is mounted at " + std::string(name)});
    } else if (S_ISDIR(info.st_mode)) {
      const auto child = openFolderToEmpty(::dirfd(dir), entry->d_name);
      if (!child) {
        firstError = firstError.value_or(child.error());
        continue;
      }
      if (auto emptied = emptyFolder(*child); !emptied)
        firstError = firstError.value_or(emptied.error());
      if (::unlinkat(::dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0)
        firstError =
            firstError.value_or(lastError("rmdir " + std::string(name)));
    } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0) {
      firstError =
          firstError.value_or(lastError("unlink " + std::string(name)));
    }
  }
  ::closedir(dir);
  if (firstError)
    return std::unexpected(*firstError);
  return {};
}

} // namespace

Result<void> removeTree(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(lastError("stat " + path));
  }
  if (!S_ISDIR(info.st_mode))
    return removeFile(path);
  const auto fd = openFolderToEmpty(AT_FDCWD, path);
  if (!fd)
    return std::unexpected(fd.error());
  auto emptied = emptyFolder(*fd);
  if (::rmdir(path.c_str()) != 0)
    return std::unexpected(emptied ? lastError("rmdir " + path)
                                   : emptied.error());
  return {};
}

} // namespace launcher::platform
