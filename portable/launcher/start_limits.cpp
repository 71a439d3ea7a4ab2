/*
 * Hands out the database and server start limits as one value.
 */
#include "limits.hpp"

namespace launcher {

StartLimits startLimits() { return {kDatabaseStartLimit, kServerStartLimit}; }

} // namespace launcher
