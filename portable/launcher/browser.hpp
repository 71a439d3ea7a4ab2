// Handing a URL to the user's default browser.
#pragma once

#include "platform.hpp"

#include <string>

namespace launcher {

// The program and arguments that hand url to the default browser.
platform::Command browserCommand(const std::string &url);

// Hands url to the default browser; does not wait, ignores failures.
void openBrowser(const std::string &url);

} // namespace launcher
