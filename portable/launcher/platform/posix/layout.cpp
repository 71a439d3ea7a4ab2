// Paths and the runtime layout on POSIX systems.
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cstdlib>
#include <sys/utsname.h>

namespace launcher::platform {

const char kPathSeparator = '/';

RuntimeLayout nativeLayout() {
  utsname name{};
  if (::uname(&name) != 0)
    return posixLayout("x86_64");
  return posixLayout(name.machine);
}

std::string executablePath() {
  const std::string location = posix::executableLocation();
  if (location.empty())
    return {};
  char *resolved = ::realpath(location.c_str(), nullptr);
  if (resolved == nullptr)
    return {};
  std::string path(resolved);
  std::free(resolved);
  return path;
}

} // namespace launcher::platform
