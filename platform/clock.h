#pragma once

#include <string>

namespace platform {

// Wall-clock time in seconds since the epoch, with sub-second resolution.
double now_seconds();
// Blocks the calling thread for the given number of seconds (nothing for <= 0).
void sleep_seconds(double seconds);
// Now in UTC with milliseconds, ISO 8601: 2026-12-14T15:02:34.123Z. A file
// name takes '-' as its time separator, since Windows refuses colons.
std::string utc_time_text(char timeSeparator = ':');

}  // namespace platform
