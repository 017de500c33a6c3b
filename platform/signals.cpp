#include "platform/signals.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <mutex>
#include <thread>

namespace platform {

#ifdef _WIN32

namespace {

// Never destroyed: the console may call in until the process has ended.
std::function<void(StopRequest)>* stopHandler = nullptr;
std::mutex* stopLock = new std::mutex;

// The console calls this on a new thread for every event, so two quick
// events may overlap: the handler runs for one at a time.
BOOL WINAPI on_console_event(DWORD event) {
  StopRequest request;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request = StopRequest::Interrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request = StopRequest::Closing;
      break;
    default:
      return FALSE;
  }
  std::lock_guard guard(*stopLock);
  if (stopHandler) (*stopHandler)(request);
  return TRUE;
}

}  // namespace

// The console's events come on threads of their own: nothing to block.
void block_stop_signals() {}

void watch_stop_signals(std::function<void(StopRequest)> handler) {
  {
    std::lock_guard guard(*stopLock);
    stopHandler = new std::function<void(StopRequest)>(std::move(handler));
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

namespace {

// The signals blocked by block_stop_signals(): those not ignored at start.
sigset_t watched;
bool anyWatched = false;

StopRequest request_of(int signal) {
  switch (signal) {
    case SIGTERM:
      return StopRequest::Terminate;
    case SIGHUP:
      return StopRequest::Hangup;
    default:
      return StopRequest::Interrupt;
  }
}

}  // namespace

void block_stop_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  sigemptyset(&watched);
  anyWatched = false;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, signal);
    anyWatched = true;
  }
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

void watch_stop_signals(std::function<void(StopRequest)> handler) {
  if (!anyWatched) return;
  std::thread([handler = std::move(handler), signals = watched] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0) handler(request_of(signal));
    }
  }).detach();
}

#endif

}  // namespace platform
