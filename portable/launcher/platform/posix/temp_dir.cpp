// The user's private temporary folder.
#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::platform {

std::optional<std::string> tempDir() {
  // /tmp is shared by every user: a fixed name there could be planted by
  // another user as a link. Use a folder of the user's own, private to it.
  const char *base = std::getenv("TMPDIR");
  std::string dir = (base != nullptr && base[0] == '/') ? base : "/tmp";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  dir += "/torvanel-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0)
    return std::nullopt;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  return dir;
}

} // namespace launcher::platform
