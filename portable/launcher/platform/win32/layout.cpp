// Paths and the runtime layout on Windows.
#include "platform.hpp"

namespace launcher::platform {

const char kPathSeparator = '\\';

RuntimeLayout nativeLayout() { return windowsLayout(); }

} // namespace launcher::platform
