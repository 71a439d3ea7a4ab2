// The host system under Wine, for the Windows tests: whether they run under
// Wine, a Windows path's name on the host, and running a host program.
// Windows builds only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher::test {

bool underWine();

// The host's name of a Windows path, or nothing outside Wine.
std::optional<std::string> hostPath(const std::string &path);

// Runs a program of the host system given by its host path (Wine only),
// and whether `done` holds within ten seconds. Wine's handle of a host
// process tells neither when it ends nor how: only the effect can be
// checked.
bool runHost(const std::string &program, const std::vector<std::string> &args,
             const std::function<bool()> &done);

} // namespace launcher::test
