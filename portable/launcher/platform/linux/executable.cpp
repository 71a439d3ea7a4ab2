// Linux: the kernel shows the running executable as a link in /proc.
#include "platform/posix/internals.hpp"

namespace launcher::platform::posix {

std::string executableLocation() { return "/proc/self/exe"; }

} // namespace launcher::platform::posix
