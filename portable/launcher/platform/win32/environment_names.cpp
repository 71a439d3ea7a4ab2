// Environment names on Windows: "Path" and "PATH" are one variable.
#include "platform.hpp"

namespace launcher::platform {

const NameCase kEnvironmentNameCase = NameCase::Insensitive;

} // namespace launcher::platform
