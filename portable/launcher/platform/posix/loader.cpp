// Where the process loads libraries from.
#include "platform.hpp"

namespace launcher::platform {

// The launcher links its libraries when it is built; the dynamic linker's
// search is the system's, and nothing is loaded later.
void restrictLibrarySearch() {}

} // namespace launcher::platform
