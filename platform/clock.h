#pragma once

namespace platform {

// Wall-clock time in seconds since the epoch, with sub-second resolution.
double now_seconds();
// Blocks the calling thread for the given number of seconds (nothing for <= 0).
void sleep_seconds(double seconds);

}  // namespace platform
