// Folder entries: links, listings and moves.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

namespace launcher::platform {

using posix::lastError;

bool isLink(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool entryExists(const std::string &path) {
  // Whatever stat finds through a link, lstat finds the link itself.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<std::vector<std::string>> listFolder(const std::string &dir) {
  const posix::Folder folder{::opendir(dir.c_str())};
  if (folder == nullptr)
    return std::unexpected(lastError("opendir " + dir));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent *entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  const int err = errno;
  if (err != 0)
    return std::unexpected(posix::systemError("readdir " + dir, err));
  return names;
}

Result<void> moveEntry(const std::string &from, const std::string &to) {
  // rename() would replace an empty folder at `to`: refuse that first.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0)
    return std::unexpected(
        posix::systemError("rename " + from + " " + to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(lastError("rename " + from + " " + to));
  return {};
}

} // namespace launcher::platform
