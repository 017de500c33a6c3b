#include "production/record_commands.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "production/report.h"
#include "production/station_run.h"
#include "record/open_record.h"
#include "record/server_record.h"

namespace production {

int print_history(const std::string& target, std::optional<int> serial, bool json) {
  std::vector<record::UpdateRecord> rows;
  const bool server = record::is_server_target(target);
  std::error_code ec;
  if (!server && !std::filesystem::exists(platform::file_path(target), ec)) {
    std::fprintf(stderr, "There is no record file '%s'.\n", target.c_str());
    return EXIT_USAGE;
  }
  try {
    // The server's rows are read from the server itself: reading creates no
    // spool.
    std::unique_ptr<record::RecordStore> store;
    if (server) {
      record::check_address(target);
      store = std::make_unique<record::ServerRecord>(target);
    } else {
      store = std::make_unique<record::SqliteRecord>(target);
    }
    rows = store->history(serial);
  } catch (const record::RecordUnreachable& e) {
    std::fprintf(stderr, "The record server %s cannot be reached (%s).\n",
                 record::shown_address(target).c_str(),
                 record::mask_password(e.what(), target).c_str());
    // Not the address's fault: asking again later may work.
    return EXIT_UNIT_FAILED;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", record::mask_password(e.what(), target).c_str());
    return EXIT_USAGE;
  }
  if (json) {
    for (const auto& row : rows) std::printf("%s\n", json_line(row, std::nullopt).c_str());
  } else {
    for (const auto& line : history_lines(rows)) std::printf("%s\n", line.c_str());
  }
  return std::fflush(stdout) == 0 ? EXIT_ALL_OK : EXIT_UNIT_FAILED;
}

namespace {

// What the attempt found, handed from its thread to the waiting caller.
struct Attempt {
  // Held by the thread while it stores results and by the caller from its wait to its return.
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::optional<std::string> error;  // the store could not be opened
  bool configuration = false;        // ... because of its configuration
  // Rows waiting before forwarding began. Written without the lock, yet the caller reads it only
  // after seeing done under the lock, which orders the two.
  std::size_t before = 0;
  record::ForwardState state;
  std::vector<record::SetAsideRow> setAside;
};

std::string set_aside_line(const record::SetAsideRow& aside) {
  const auto& r = aside.row;
  return "Set aside: " + r.finished_at + "  " + r.port + "  SN " +
         (r.serial_number ? std::to_string(*r.serial_number) : std::string("?")) + "  " +
         r.outcome + "  " + r.update_uuid + ": " + aside.reason;
}

}  // namespace

CommandResult forward_waiting_rows(const std::string& target, const std::string& spool,
                                   std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // Shared ownership, because after a timeout the caller returns while the thread still writes
  // here; a local object would be gone by then.
  auto attempt = std::make_shared<Attempt>();
  // On a thread of its own: a name look-up or a server that accepts and
  // never answers has no limit of its own.
  std::thread([attempt, target, spool, within] {
    std::unique_ptr<record::RecordStore> store;
    try {
      store = record::open_record(target, spool);
      attempt->before = store->state().waiting;
      // Leaves time for the stop below within the caller's limit.
      const auto state = store->forward(within * 5 / 6);
      auto setAside = store->set_aside_rows();
      std::lock_guard guard(attempt->lock);
      attempt->state = state;
      attempt->setAside = std::move(setAside);
    } catch (const record::RecordConfigError& e) {
      std::lock_guard guard(attempt->lock);
      attempt->error = record::mask_password(e.what(), target);
      attempt->configuration = true;
    } catch (const std::exception& e) {
      std::lock_guard guard(attempt->lock);
      attempt->error = record::mask_password(e.what(), target);
    }
    {
      // Reached after success and after either catch, so a failure wakes the caller at once
      // instead of costing it the whole limit.
      std::lock_guard guard(attempt->lock);
      attempt->done = true;
    }
    // Comes before the stop, so the caller need not sit through the store's shutdown.
    attempt->changed.notify_all();
    if (store) {
      store->stop(std::chrono::seconds(2));
      // Never destroyed: its thread may still be inside the client library.
      (void)store.release();
    }
  }).detach();

  std::unique_lock guard(attempt->lock);
  // The predicate covers spurious wake-ups and a thread that finished before the wait began.
  if (!attempt->changed.wait_until(guard, deadline, [&] { return attempt->done; })) {
    std::fprintf(
        stderr, "The record server %s did not answer within %lld s; the rows wait in %s.\n",
        record::shown_address(target).c_str(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(within).count()),
        spool.c_str());
    return {EXIT_UNIT_FAILED, true};
  }
  if (attempt->error) {
    std::fprintf(stderr, "%s\n", attempt->error->c_str());
    // A spool that cannot be used is the station's configuration too.
    return {EXIT_USAGE, false};
  }
  const record::ForwardState& state = attempt->state;
  // With 5 rows before and 2 left, 3 were sent. If more wait now than before, the unsigned
  // difference would wrap to a huge number, hence 0.
  const std::size_t sent = attempt->before > state.waiting ? attempt->before - state.waiting : 0;
  for (const auto& aside : attempt->setAside) std::printf("%s\n", set_aside_line(aside).c_str());
  const bool reached = state.reason.empty();
  if (!reached) std::fprintf(stderr, "%s\n", record::waiting_line(state).c_str());
  int status = EXIT_ALL_OK;
  // A configuration problem outranks waiting or set-aside rows, so the status points to what has
  // to be corrected first.
  if (state.configuration) {
    status = EXIT_USAGE;
  } else if (!reached || state.waiting > 0 || !attempt->setAside.empty() || state.setAside > 0) {
    status = EXIT_UNIT_FAILED;
  }
  // "Sent 0 rows" would claim that the server was asked and answered.
  if (reached || sent > 0) {
    const std::string left = state.waiting == 0   ? std::string("none wait")
                             : state.waiting == 1 ? std::string("1 waits")
                                                  : std::to_string(state.waiting) + " wait";
    std::printf("Sent %zu row%s to the record server; %s in %s.\n", sent, sent == 1 ? "" : "s",
                left.c_str(), state.spool.c_str());
  }
  const std::size_t asideCount = std::max(attempt->setAside.size(), state.setAside);
  if (asideCount > 0)
    std::printf("%zu %s set aside in %s: the record server refused %s for what %s.\n", asideCount,
                asideCount == 1 ? "row is" : "rows are", state.spool.c_str(),
                asideCount == 1 ? "it" : "them", asideCount == 1 ? "it holds" : "they hold");
  std::fflush(stdout);
  return {status, false};
}

}  // namespace production
