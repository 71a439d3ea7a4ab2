// Removing files, and folder trees without following links and without
// crossing into another file system mounted below them.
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

// Where another file system is mounted (a bind mount of a folder of the
// same file system included): treated like a link, its content is none of
// the tree's.
Error mountPointLeft(const std::string &path) {
  return Error{path + " is a mount point: it is left as it is, and nothing "
                      "in it is deleted"};
}

// Empties the open folder (at path), never following a link and never
// entering a mount point; the tree's own file system is device.
Result<void> emptyFolder(posix::Fd folder, const std::string &path,
                         dev_t device) {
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
    const std::string entryPath = path + "/" + std::string(name);
    struct stat info {};
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      firstError = firstError.value_or(lastError("stat " + entryPath));
      continue;
    }
    // (A file bind-mounted over a file is never written: its unlink fails.)
    if (info.st_dev != device ||
        (S_ISDIR(info.st_mode) && posix::isMountRoot(dirFd, entry->d_name))) {
      firstError = firstError.value_or(mountPointLeft(entryPath));
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      auto child = openFolderToEmpty(dirFd, entry->d_name);
      if (!child) {
        firstError = firstError.value_or(child.error());
        continue;
      }
      if (auto emptied = emptyFolder(std::move(*child), entryPath, device);
          !emptied)
        firstError = firstError.value_or(emptied.error());
      if (::unlinkat(dirFd, entry->d_name, AT_REMOVEDIR) != 0)
        firstError = firstError.value_or(lastError("rmdir " + entryPath));
    } else if (::unlinkat(dirFd, entry->d_name, 0) != 0) {
      firstError = firstError.value_or(lastError("unlink " + entryPath));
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
  if (posix::isMountRoot(AT_FDCWD, path.c_str()))
    return std::unexpected(mountPointLeft(path));
  auto folder = openFolderToEmpty(AT_FDCWD, path);
  if (!folder)
    return std::unexpected(folder.error());
  auto emptied = emptyFolder(std::move(*folder), path, info.st_dev);
  if (::rmdir(path.c_str()) != 0)
    return std::unexpected(emptied ? lastError("rmdir " + path)
                                   : emptied.error());
  return {};
}

} // namespace launcher::platform
