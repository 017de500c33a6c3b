// The requests to stop that reach a console program from outside: Ctrl+C,
// a service manager's SIGTERM, a closed terminal's SIGHUP, and on Windows
// the console's close, log-off and shut-down events. All of them arrive on
// one thread of their own, one at a time, never on a worker's.
#pragma once

#include <functional>

namespace platform {

enum class StopRequest {
  Interrupt,  // Ctrl+C (SIGINT; Ctrl+Break on Windows)
  Terminate,  // SIGTERM
  Hangup,     // SIGHUP: the terminal went away
  // Windows: the console is closed, the user logs off or the system shuts
  // down; the process is ended a few seconds after the handler returns.
  Closing,
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread started from it afterwards: call it before the first thread
// starts. A signal ignored when the program started (nohup, a background
// job) is left ignored. SIGPIPE is ignored for good: a write into a pipe
// whose reader has gone fails with EPIPE instead of ending the process.
void block_stop_signals();

// Starts watching: handler runs for each request, one at a time, until the
// process ends; it and what it touches must stay valid that long.
void watch_stop_signals(std::function<void(StopRequest)> handler);

}  // namespace platform
