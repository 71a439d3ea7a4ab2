/*
 * Names and opens a companion's log file; an empty folder gives an empty path, and that an invalid
 * file instead of an error.
 */
#include "child_log.hpp"

#include "paths.hpp"

namespace launcher {

std::string childLogPath(const std::string &logDir, std::string_view name) {
  if (logDir.empty())
    return {};
  return joinPath(platform::kPathSeparator, logDir, {name});
}

platform::File openChildLog(const std::string &path) {
  if (path.empty())
    return {};
  auto file = platform::createTruncate(path, 0666);
  return file ? std::move(*file) : platform::File{};
}

} // namespace launcher
