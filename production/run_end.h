// What every kind of run does at its end and on a request to stop: the
// operator's notice, and the record's last round with the server, which
// never keeps the program past its deadline.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/signals.h"
#include "record/update_record.h"

namespace production {

// The line that tells the operator what a first request to stop does.
std::string stop_notice_text(platform::StopRequest request);

// After the total line: a store that forwards gets its last round and its
// stop, on a thread of their own, waited for until the deadline; their
// lines go through print (info: the record's state, stderr: its problems).
// Errors of the store go to noteError. True when the store's thread may
// still wait on the server: the caller then ends without joining it.
bool end_record(record::RecordStore* store, std::chrono::milliseconds forwardWait,
                std::chrono::steady_clock::time_point deadline, std::FILE* info,
                const std::function<void(std::FILE*, const std::string&)>& print,
                const std::function<void(const std::string&)>& noteError);

// The units' outcomes, as the total line counts them.
struct RunTally {
  int ok = 0;
  int failed = 0;
  int interrupted = 0;
  void count(const std::string& outcome);
};

struct StationSettings;
struct StationResult;

// The end of every kind of run once its units have ended: the total line,
// the record's last round (end_record) within settings.endWithin, and the
// status (a record error, else a unit not ok, fails the run). recordError
// reads the first record error noted so far.
StationResult end_run(const RunTally& tally, std::size_t units,
                      std::chrono::steady_clock::time_point runStart,
                      const StationSettings& settings,
                      const std::function<void(std::FILE*, const std::string&)>& print,
                      const std::function<void(const std::string&)>& noteError,
                      const std::function<std::optional<std::string>()>& recordError);

}  // namespace production
