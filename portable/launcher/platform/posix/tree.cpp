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

// Empties the folder open as dirFd, never following a link.
Result<void> emptyFolder(int dirFd) {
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
    if (S_ISDIR(info.st_mode)) {
      const int child =
          ::openat(::dirfd(dir), entry->d_name,
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        firstError =
            firstError.value_or(lastError("open " + std::string(name)));
        continue;
      }
      if (auto emptied = emptyFolder(child); !emptied)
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
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(lastError("open " + path));
  auto emptied = emptyFolder(fd);
  if (::rmdir(path.c_str()) != 0)
    return std::unexpected(emptied ? lastError("rmdir " + path)
                                   : emptied.error());
  return {};
}

} // namespace launcher::platform
