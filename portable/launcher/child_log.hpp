// The log files that receive a companion's output.
#pragma once

#include "platform.hpp"

#include <string>
#include <string_view>

namespace launcher {

// logDir/name, the log file of a child's output; empty when there is no
// logs folder.
std::string childLogPath(const std::string &logDir, std::string_view name);

// Creates or empties path for a child's output. An invalid file (the child
// then writes to the null device) when path is empty or can't be opened.
platform::File openChildLog(const std::string &path);

} // namespace launcher
