// A production run: every unit on a thread of its own, the progress on the
// terminal, each unit's row written once, the requests to stop (Ctrl+C,
// SIGTERM, SIGHUP, a closing console), the summary and the record's last
// round with the server, which never keeps the program past its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "production/unit.h"
#include "record/update_record.h"

namespace production {

inline constexpr int EXIT_ALL_OK = 0;
inline constexpr int EXIT_UNIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

// A second request to stop within this time ends the program at once.
inline constexpr auto SECOND_STOP_WINDOW = std::chrono::seconds(2);

struct StationSettings {
  std::vector<std::string> ports;
  std::FILE* out = stdout;   // the units' results
  std::FILE* info = stdout;  // progress, notices and the total
  bool json = false;
  record::RecordStore* store = nullptr;  // none: no record
  // How long the last round may wait for the server to commit the rows, and
  // the most the run may take from its total line to its end.
  std::chrono::milliseconds forwardWait = std::chrono::seconds(10);
  std::chrono::milliseconds endWithin = std::chrono::seconds(14);
  // Set by whoever passes the requests to stop on, before it does: the last
  // round then gets stoppingWait, and the program ends within 2 s of the
  // request (once no unit writes) whatever the server does.
  std::shared_ptr<std::atomic<bool>> stopRequested;
  std::chrono::milliseconds stoppingWait = std::chrono::milliseconds(700);
  // Ends the process at once (a second request to stop); the default is
  // platform::exit_now.
  std::function<void(int status)> endProcess;
};

struct StationResult {
  int status = EXIT_ALL_OK;
  // The record's sending thread did not end by the deadline and may still
  // wait on the server: the caller ends the process without joining it.
  bool leftBehind = false;
};

using UnitFactory = std::function<std::unique_ptr<Unit>(std::size_t index, StatusListener)>;

class StationRun {
 public:
  StationRun(StationSettings settings, const UnitFactory& makeUnit);
  ~StationRun();
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  // Runs every unit to its end and prints the summary.
  StationResult run();
  // Any thread, one call at a time (the signal watcher's).
  void request_stop(platform::StopRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace production
