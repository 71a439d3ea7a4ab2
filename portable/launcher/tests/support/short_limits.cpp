// Readiness limits of the test build of the launcher
// (TorvanelPLM_short_limits): a few seconds in place of minutes, so that a wait
// running out is seen in a test. Everything else is the shipped launcher.
#include "limits.hpp"

namespace launcher {

StartLimits startLimits() { return {3s, 5s}; }

} // namespace launcher
