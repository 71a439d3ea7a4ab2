// Deadlines as the system's waits take them: a count of milliseconds.
// Shared by the platform layers.
#pragma once

#include "platform.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace launcher::platform {

// About twelve days: more than any wait of the launcher's, and a count that
// fits every system's timeout argument (int, DWORD).
inline constexpr std::int64_t kLongestWaitMs = std::int64_t{1} << 30;

// The milliseconds from now until deadline, rounded up so that a wait never
// wakes before it; 0 once it has passed, and never more than most.
inline std::int64_t millisecondsUntil(Clock::time_point deadline,
                                      std::int64_t most = kLongestWaitMs) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp<std::int64_t>(left.count(), 0, most);
}

} // namespace launcher::platform
