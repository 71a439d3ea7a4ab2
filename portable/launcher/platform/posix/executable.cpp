// The running executable's own path, links resolved. Where the system shows
// it comes from the system's folder (executableLocation).
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cstdlib>

namespace launcher::platform {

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
