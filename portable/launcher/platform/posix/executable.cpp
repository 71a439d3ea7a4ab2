// The running executable's own path, links resolved. Where the system shows
// it comes from the system's folder (executableLocation).
#include "platform.hpp"
#include "platform/posix/internals.hpp"

#include <cerrno>
#include <cstdlib>

namespace launcher::platform {

std::expected<std::string, UnresolvedExecutable> executablePath() {
  const std::string location = posix::executableLocation();
  if (location.empty())
    return std::unexpected(UnresolvedExecutable{
        .error = Error{"the system shows no path of the running executable"},
        .shownPath = {}});
  char *resolved = ::realpath(location.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    // A path longer than PATH_MAX can't be resolved, nor used to start a
    // program; it is named all the same, so that the user can shorten it.
    return std::unexpected(UnresolvedExecutable{
        .error = posix::systemError("realpath " + location, err),
        .shownPath = err == ENAMETOOLONG ? posix::executableShownPath() : ""});
  }
  std::string path(resolved);
  std::free(resolved);
  return path;
}

} // namespace launcher::platform
