/*
 * Splits a system_clock moment into calendar date and time of day, dropping fractions of a second.
 */
#include "utc_time.hpp"

namespace launcher {

UtcTime utcTime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // floor rounds towards the past, so even before 1970 the time since midnight isn't negative.
  const auto seconds = floor<std::chrono::seconds>(moment);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return {.year = static_cast<int>(date.year()),
          .month = static_cast<int>(static_cast<unsigned>(date.month())),
          .day = static_cast<int>(static_cast<unsigned>(date.day())),
          .hour = static_cast<int>(time.hours().count()),
          .minute = static_cast<int>(time.minutes().count()),
          .second = static_cast<int>(time.seconds().count())};
}

} // namespace launcher
