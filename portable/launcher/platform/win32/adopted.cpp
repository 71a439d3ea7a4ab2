// Processes a companion started: on Windows each companion's job (or its
// process tree) holds them, and kill() ends them with it.
#include "platform/win32/internals.hpp"

namespace launcher::platform {

// Each companion gets its job at spawn().
void prepareCompanions() {}

// kill() ended them with the companion's job.
void endAdopted(Clock::time_point) {}

} // namespace launcher::platform
