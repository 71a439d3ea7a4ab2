// Removing files, and folder trees without following links.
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
Result<posix::Fd> openFolderToEmpty(int parentFd, const std::string &name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  posix::Fd folder{::openat(parentFd, name.c_str(), kFlags)};
  if (!folder.valid() && errno == EACCES) {
    // Unreadable: only the name can be changed. AT_SYMLINK_NOFOLLOW refuses
    // a link that took the folder's place since it was looked at.
    struct stat info {};
    if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        ::fchmodat(parentFd, name.c_str(), info.st_mode | kOwnerAll,
                   AT_SYMLINK_NOFOLLOW) == 0)
      folder = posix::Fd{::openat(parentFd, name.c_str(), kFlags)};
    else
      errno = EACCES;
  }
  if (!folder.valid())
    return std::unexpected(lastError("open " + name));
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0)
    return std::unexpected(lastError("stat " + name));
  if (info.st_uid == ::geteuid() && (info.st_mode & kOwnerAll) != kOwnerAll &&
      ::fchmod(folder.get(), info.st_mode | kOwnerAll) != 0)
    return std::unexpected(lastError("chmod " + name));
  return folder;
}

// Empties the open folder, never following a link.
Result<void> emptyFolder(posix::Fd folder) {
  const posix::Folder dir{::fdopendir(folder.get())};
  if (dir == nullptr)
    return std::unexpected(lastError("fdopendir"));
  folder.release(); // closed with dir from here on
  const int dirFd = ::dirfd(dir.get());
  std::optional<Error> firstError;
  while (dirent *entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    struct stat info {};
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      firstError = firstError.value_or(lastError("stat " + std::string(name)));
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      auto child = openFolderToEmpty(dirFd, entry->d_name);
      if (!child) {
        firstError = firstError.value_or(child.error());
        continue;
      }
      if (auto emptied = emptyFolder(std::move(*child)); !emptied)
        firstError = firstError.value_or(emptied.error());
      if (::unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0)
        firstError =
            firstError.value_or(lastError("rmdir " + std::string(name)));
    } else if (::unlinkat(dirFd, entry->d_name, 0) != 0) {
      firstError =
          firstError.value_or(lastError("unlink " + std::string(name)));
    }
  }
  if (firstError)
    return std::unexpected(*firstError);
  return {};
}

} // namespace

Result<void> removeFile(const std::string &path) {
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(lastError("unlink " + path));
  return {};
}

Result<void> removeTree(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(lastError("stat " + path));
  }
  if (!S_ISDIR(info.st_mode))
    return removeFile(path);
  auto folder = openFolderToEmpty(AT_FDCWD, path);
  if (!folder)
    return std::unexpected(folder.error());
  auto emptied = emptyFolder(std::move(*folder));
  if (::rmdir(path.c_str()) != 0)
    return std::unexpected(emptied ? lastError("rmdir " + path)
                                   : emptied.error());
  return {};
}

} // namespace launcher::platform
