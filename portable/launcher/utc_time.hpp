// Moments as a calendar in UTC: the names of the earlier runs' log folders
// and the stamp of another start's lines. UTC rather than the local time:
// the names sort as the moments they name on a drive carried between time
// zones and across the hour that the end of daylight saving repeats (the
// pruning of old runs goes by that order), and no time-zone database is
// read or linked for them.
#pragma once

#include <chrono>

namespace launcher {

struct UtcTime {
  int year = 0;
  int month = 0; // 1..12
  int day = 0;   // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

UtcTime utcTime(std::chrono::system_clock::time_point moment);

} // namespace launcher
