/*
 * Ends a run: prints the total, gives the record store a last chance to send its rows and works
 * out the exit status. end_run calls end_record first and reads the record error afterwards, since
 * the last round may add one. end_record leaves the store's work to a detached thread and follows
 * it through a shared LastRound until the deadline; printing and error reports stay on the calling
 * thread. stop_notice_text stands apart: StationRun shows its text when a stop is requested.
 */
#include "production/run_end.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "production/report.h"
#include "production/station_run.h"
#include "record/open_record.h"

namespace production {

namespace {

using Clock = std::chrono::steady_clock;

// The record's last round, on a thread of its own: the run waits for it
// only until its deadline.
struct LastRound {
  // Guards the fields below. The thread takes it only to hand over results, not during forward or
  // stop, so the waiting run can still time out.
  std::mutex lock;
  std::condition_variable changed;
  // forwarded is set first, together with state and error; stopped follows once the store's stop
  // has returned or thrown.
  bool forwarded = false;
  bool stopped = false;
  record::ForwardState state;
  std::optional<std::string> error;
};

}  // namespace

// The texts spell out 2 s themselves, while StationRun::request_stop compares with
// SECOND_STOP_WINDOW: change both together. Closing mentions no second request because its units
// are recorded at once.
std::string stop_notice_text(platform::StopRequest request) {
  const char* what = "units not yet erasing stop, the others finish their update.";
  switch (request) {
    case platform::StopRequest::Terminate:
      return std::string("Asked to stop (SIGTERM): ") + what +
             " A second request within 2 s ends the program at once.";
    case platform::StopRequest::Hangup:
      return std::string("The terminal was closed (SIGHUP): ") + what +
             " A second request within 2 s ends the program at once.";
    case platform::StopRequest::Closing:
      return "The console is closing: every unit not yet ended is recorded as interrupted now.";
    case platform::StopRequest::Interrupt:
      break;
  }
  return std::string("Interrupted: ") + what + " Press Ctrl+C again within 2 s to end at once.";
}

// A null store, or one that does not forward, starts no thread and gives false. After true the
// store must stay alive, as the thread still uses the bare pointer.
bool end_record(record::RecordStore* store, std::chrono::milliseconds forwardWait,
                std::chrono::steady_clock::time_point deadline, std::FILE* info,
                const std::function<void(std::FILE*, const std::string&)>& print,
                const std::function<void(const std::string&)>& noteError) {
  bool leftBehind = false;
  bool forwards = false;
  try {
    forwards = store && store->forwards();
  } catch (const std::exception& e) {
    noteError(e.what());
  }
  if (forwards) {
    // The round and the stop run beside the run, which waits for them only
    // until the deadline: a thread inside the client library may wait on a
    // server for longer than any limit of its own.
    auto round = std::make_shared<LastRound>();
    // Everything is captured by value, since the thread may outlive this call; the caller's print
    // and noteError are references and stay out of it.
    std::thread([round, store, forwardWait, deadline] {
      record::ForwardState state;
      std::optional<std::string> error;
      try {
        state = store->forward(forwardWait);
      } catch (const std::exception& e) {
        error = e.what();
      }
      {
        std::lock_guard guard(round->lock);
        round->state = state;
        round->error = error;
        round->forwarded = true;
      }
      round->changed.notify_all();
      // Half a second is held back so that stopped can be set before the deadline: with 4 s left,
      // stop gets 3.5 s. A negative rest becomes 0 below.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now() - std::chrono::milliseconds(500));
      try {
        store->stop(std::max(left, std::chrono::milliseconds(0)));
      } catch (...) {
        // Ending anyway: what was not sent stays in the spool.
      }
      {
        std::lock_guard guard(round->lock);
        round->stopped = true;
      }
      round->changed.notify_all();
    }).detach();

    std::unique_lock guard(round->lock);
    if (round->changed.wait_until(guard, deadline, [&] { return round->forwarded; })) {
      // Copies are taken so that the lock is free while printing; the thread needs it to set
      // stopped.
      record::ForwardState state = round->state;
      const auto error = round->error;
      guard.unlock();
      if (error) {
        noteError(*error);
      } else {
        if (state.setAside > 0) {
          print(stderr, std::to_string(state.setAside) +
                            (state.setAside == 1 ? " row was" : " rows were") +
                            " refused by the record server for what it holds and set aside "
                            "in " +
                            state.spool + "; tarvex-update --forward lists them.");
        }
        if (state.waiting > 0) {
          // Rows left without a reason mean that the time ran out. Whole seconds are shown, so
          // 1500 ms reads "1 s".
          if (state.reason.empty())
            state.reason =
                "no answer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(forwardWait).count()) +
                " s";
          print(stderr, record::waiting_line(state));
          print(info, "Record: " + rows_wait_text(state.waiting) + " in " + state.spool + ".");
        } else {
          print(info, "Record: every row is on the record server.");
        }
      }
      guard.lock();
      // If stopped is already set this returns at once, even past the deadline.
      leftBehind = !round->changed.wait_until(guard, deadline, [&] { return round->stopped; });
    } else {
      guard.unlock();
      leftBehind = true;
      print(stderr,
            "The record server did not answer in time; the rows not yet sent wait in the "
            "spool and are sent by the next run or by tarvex-update --forward.");
      print(info, "Record: rows wait in the spool.");
    }
  }

  return leftBehind;
}

// An outcome with any other name counts as failed, so it cannot let the run end as ok.
void RunTally::count(const std::string& outcome) {
  if (outcome == "ok")
    ++ok;
  else if (outcome == "interrupted")
    ++interrupted;
  else
    ++failed;
}

StationResult end_run(const RunTally& tally, std::size_t units,
                      std::chrono::steady_clock::time_point runStart,
                      const StationSettings& settings,
                      const std::function<void(std::FILE*, const std::string&)>& print,
                      const std::function<void(const std::string&)>& noteError,
                      const std::function<std::optional<std::string>()>& recordError) {
  const auto now = std::chrono::steady_clock::now();
  const double total = std::chrono::duration<double>(now - runStart).count();
  print(settings.info, total_line(units, tally.ok, tally.failed, tally.interrupted, total));

  StationResult result;
  const bool stopping = settings.stopRequested && settings.stopRequested->load();
  // A requested stop can only shorten the waits. With a stoppingWait of 4 s, forwarding gets at
  // most 4 s and the whole end at most 6 s, which leaves time for the store's stop.
  const auto forwardWait =
      stopping ? std::min(settings.forwardWait, settings.stoppingWait) : settings.forwardWait;
  const auto endWithin =
      stopping ? std::min(settings.endWithin, settings.stoppingWait + settings.stoppingWait / 2)
               : settings.endWithin;
  // The deadline counts from now, taken before the total line was printed. leftBehind is set
  // before the early return below, so the caller learns of it on a record error too.
  result.leftBehind =
      end_record(settings.store, forwardWait, now + endWithin, settings.info, print, noteError);
  std::fflush(nullptr);
  // A record error fails the run even when each unit is ok, because its row may not have been
  // stored.
  if (const auto error = recordError()) {
    print(stderr, *error);
    result.status = EXIT_UNIT_FAILED;
    return result;
  }
  result.status = tally.failed + tally.interrupted > 0 ? EXIT_UNIT_FAILED : EXIT_ALL_OK;
  return result;
}

}  // namespace production
