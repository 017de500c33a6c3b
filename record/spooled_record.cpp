#include "record/spooled_record.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "record/server_record.h"

namespace record {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rows read from the spool per round, so that a long queue does not sit in
// memory at once.
constexpr std::size_t BATCH = 100;

// The longest state() waits for a spool another program holds locked: a
// station asks after every unit, and the answer is only a number.
constexpr milliseconds STATE_BUSY_WAIT{1000};

// What the destructor gives a round in progress before leaving it behind.
constexpr milliseconds DESTRUCTOR_GRACE{500};

// How long a row may wait for another program's lock on the spool before
// it is written to a file of its own beside the spool instead: the unit's
// thread that writes it is waiting.
constexpr milliseconds SPOOL_WRITE_WAIT{2000};

// A send without an answer for this long is told as the server's absence,
// while it still waits.
constexpr milliseconds STALL_TIME{10000};

// A row waiting beside the spool: <spool>.<update_uuid>.row, an SQLite file
// of the record's shape holding that row alone. Made under another name and
// renamed, so that whoever finds one finds it whole.
constexpr const char* BESIDE_SUFFIX = ".row";
constexpr const char* BESIDE_PART_SUFFIX = ".row.part";

namespace fs = std::filesystem;

// The rows waiting beside the spool, oldest first.
std::vector<fs::path> beside_files(const std::string& spoolPath) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  const fs::path spool = platform::file_path(spoolPath);
  const std::string prefix = platform::file_name_text(spool.filename()) + ".";
  fs::path folder = spool.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::file_name_text(it->path().filename());
    const std::size_t suffix = std::char_traits<char>::length(BESIDE_SUFFIX);
    if (name.size() <= prefix.size() + suffix || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix, suffix, BESIDE_SUFFIX) != 0)
      continue;
    std::error_code timeError;
    found.emplace_back(fs::last_write_time(it->path(), timeError), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& f : found) files.push_back(std::move(f.second));
  return files;
}

// Beyond this a wait is as good as endless, and the clock's arithmetic
// stays far from overflowing.
constexpr milliseconds LONGEST_WAIT = std::chrono::hours(24 * 365);

std::string seconds_text(milliseconds wait) {
  char text[32];
  if (wait.count() % 1000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(wait.count() / 1000));
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(wait.count()) / 1000.0);
  return text;
}

}  // namespace

struct SpooledRecord::Impl {
  std::string target;
  std::string spoolPath;
  // Three connections to the spool, so that none waits behind another's
  // lock: the owner's writes, the sending thread's reads and removals, and
  // the owner's short reads of the state.
  std::unique_ptr<SqliteRecord> spool;
  std::unique_ptr<SqliteRecord> sending;
  std::unique_ptr<SqliteRecord> reader;
  std::mutex readerLock;

  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  // Shared, so that stop() can cancel a statement in progress while the
  // sending thread holds its own reference.
  std::shared_ptr<ServerRecord> server;
  std::uint64_t requested = 0;
  std::uint64_t completed = 0;
  bool probe = false;  // a round is to ask the server even with nothing to send
  bool stopping = false;
  // Set with stopping: a connection still being made is given up at once.
  std::shared_ptr<std::atomic<bool>> givenUp = std::make_shared<std::atomic<bool>>(false);
  bool finished = false;  // the sending thread has left its loop
  std::string reason;
  bool configuration = false;
  std::size_t lastWaiting = 0;
  std::size_t lastSetAside = 0;
  // Since when the sending thread waits for the server's answer.
  std::optional<Clock::time_point> askingSince;

  std::mutex stopLock;  // one stop() at a time owns the thread handle
  std::thread sender;

  void request() {
    std::lock_guard guard(lock);
    ++requested;
    changed.notify_all();
  }
  bool stop_requested() {
    std::lock_guard guard(lock);
    return stopping;
  }
  void reached() {
    std::lock_guard guard(lock);
    reason.clear();
    configuration = false;
  }
  void asking(bool now) {
    std::lock_guard guard(lock);
    if (now)
      askingSince = Clock::now();
    else
      askingSince.reset();
  }

  // Rows that waited beside the spool while another program held it locked
  // (this program's or another's) are taken into it; a file goes only once
  // its row is in the spool. Two programs taking in one file at once keep
  // the row once: the spool keeps one row per update_uuid.
  void take_in_beside() {
    for (const fs::path& file : beside_files(spoolPath)) {
      std::vector<UpdateRecord> rows;
      try {
        SqliteRecord beside(platform::file_name_text(file));
        rows = beside.oldest(BATCH);
      } catch (const RecordError& e) {
        // Taken in and removed by another program meanwhile, or unreadable:
        // left as it is.
        std::error_code ec;
        if (fs::exists(file, ec)) spool_failed(e.what());
        continue;
      }
      try {
        for (const auto& row : rows) sending->write_once(row);
      } catch (const RecordError&) {
        return;  // the spool is still locked: the file waits on
      }
      std::error_code ec;
      fs::remove(file, ec);
      fs::path part = file;
      part += "-wal";
      fs::remove(part, ec);
      part = file;
      part += "-shm";
      fs::remove(part, ec);
    }
  }

  // The server failed: the rows wait, and the next round starts from a
  // fresh connection.
  void server_failed(const RecordError& e, const std::shared_ptr<ServerRecord>& link) {
    std::lock_guard guard(lock);
    if (link && server == link) server.reset();
    reason = e.what();
    configuration = dynamic_cast<const RecordConfigError*>(&e) != nullptr;
  }
  void spool_failed(const std::string& why) {
    std::lock_guard guard(lock);
    reason = why;
    configuration = false;
  }

  std::shared_ptr<ServerRecord> connect() {
    std::shared_ptr<ServerRecord> link;
    asking(true);
    try {
      link = std::make_shared<ServerRecord>(target, givenUp);
    } catch (const RecordError& e) {
      asking(false);
      server_failed(e, nullptr);
      return nullptr;
    }
    asking(false);
    std::lock_guard guard(lock);
    if (stopping) return nullptr;
    server = link;
    return link;
  }

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return stopping || requested > completed; });
      if (stopping) break;
      const std::uint64_t round = requested;
      const bool ask = std::exchange(probe, false);
      guard.unlock();
      // Nothing may leave this thread: an exception here would end the
      // process.
      try {
        send_waiting(ask);
      } catch (const std::exception& e) {
        spool_failed(e.what());
      } catch (...) {
        spool_failed("an unexpected error while sending the spool's rows");
      }
      guard.lock();
      completed = round;
      changed.notify_all();
    }
    finished = true;
    changed.notify_all();
  }

  // Sends the spool's rows, oldest first, until it is empty or the server
  // fails; a row leaves the spool only after the server has answered that
  // it committed it, or refused it for its content (then it is set aside).
  void send_waiting(bool ask) {
    take_in_beside();
    std::vector<UpdateRecord> rows;
    try {
      rows = sending->oldest(BATCH);
    } catch (const RecordError& e) {
      spool_failed(e.what());
      return;
    }
    std::shared_ptr<ServerRecord> link;
    {
      std::lock_guard guard(lock);
      link = server;
      // An idle connection may have died unnoticed, or the database gone:
      // only a fresh one tells whether the server can be reached now.
      if (ask && rows.empty()) server.reset();
    }
    if (ask && rows.empty()) link.reset();
    if (!link && !(link = connect())) return;
    bool uuidsAssigned = false;
    while (!rows.empty()) {
      const bool uuidMissing = std::any_of(
          rows.begin(), rows.end(), [](const UpdateRecord& r) { return r.update_uuid.empty(); });
      if (uuidMissing) {
        // Written by a program that gave none (a record file of the first
        // shape): one made from the row's content lands once however often
        // it is sent.
        if (uuidsAssigned) {
          spool_failed("a row in the spool has no update_uuid and cannot be sent safely");
          return;
        }
        uuidsAssigned = true;
        try {
          sending->assign_missing_uuids();
          rows = sending->oldest(BATCH);
        } catch (const RecordError& e) {
          spool_failed(e.what());
          return;
        }
        continue;
      }
      for (const auto& row : rows) {
        if (stop_requested()) return;
        try {
          asking(true);
          link->write(row);
          asking(false);
        } catch (const RecordRefused& e) {
          asking(false);
          try {
            sending->set_aside(row.update_uuid, e.what());
          } catch (const RecordError& spoolError) {
            spool_failed(spoolError.what());
            return;
          }
          continue;
        } catch (const RecordError& e) {
          asking(false);
          server_failed(e, link);
          return;
        }
        try {
          sending->remove_row(row.update_uuid);
        } catch (const RecordError& e) {
          // Committed but still here: sent again later, kept once.
          spool_failed(e.what());
          return;
        }
      }
      try {
        rows = sending->oldest(BATCH);
      } catch (const RecordError& e) {
        spool_failed(e.what());
        return;
      }
      uuidsAssigned = false;
    }
    reached();
  }

  // Where the rows stand, waiting at most busyWait for a locked spool.
  ForwardState read_state(milliseconds busyWait) {
    ForwardState s;
    s.spool = spoolPath;
    std::string spoolProblem;
    {
      std::lock_guard readGuard(readerLock);
      try {
        reader->set_busy_timeout(busyWait);
        s.waiting = reader->count();
        s.setAside = reader->set_aside_count();
      } catch (const std::exception& e) {
        spoolProblem = e.what();
      }
    }
    const auto beside = beside_files(spoolPath);
    std::lock_guard guard(lock);
    if (spoolProblem.empty()) {
      lastWaiting = s.waiting;
      lastSetAside = s.setAside;
    } else {
      s.waiting = lastWaiting;
      s.setAside = lastSetAside;
    }
    s.reason = reason;
    s.configuration = configuration;
    // A send that has had no answer for long is told while it lasts; the
    // reason goes with the answer.
    if (s.reason.empty() && askingSince && Clock::now() - *askingSince >= STALL_TIME)
      s.reason = "no answer within " + seconds_text(STALL_TIME);
    if (!spoolProblem.empty()) s.reason += (s.reason.empty() ? "" : "; ") + spoolProblem;
    s.beside = beside.size();
    s.waiting += beside.size();
    if (!beside.empty()) {
      s.besideFile = platform::file_name_text(beside.back());
      if (s.reason.empty()) s.reason = "the spool " + spoolPath + " is locked by another program";
    }
    return s;
  }
};

std::string keep_beside_spool(const std::string& spoolPath, const UpdateRecord& row) {
  const std::string file = spoolPath + "." + row.update_uuid + BESIDE_SUFFIX;
  const std::string part = spoolPath + "." + row.update_uuid + BESIDE_PART_SUFFIX;
  {
    SqliteRecord beside(part);
    beside.write(row);
  }
  std::error_code ec;
  fs::rename(platform::file_path(part), platform::file_path(file), ec);
  if (ec)
    throw RecordError("Cannot keep the row beside the locked spool in " + file + ": " +
                      ec.message() + ".");
  return file;
}

SpooledRecord::SpooledRecord(const std::string& target, const std::string& spoolPath)
    : _impl(std::make_shared<Impl>()) {
  _impl->target = target;
  _impl->spoolPath = spoolPath;
  // The server first: an address that can never work leaves no spool
  // behind.
  try {
    _impl->server = std::make_shared<ServerRecord>(target);
  } catch (const RecordUnreachable& e) {
    _impl->reason = e.what();
  }
  try {
    _impl->spool = std::make_unique<SqliteRecord>(spoolPath);
    // A record file of an older station may serve as the spool.
    _impl->spool->assign_missing_uuids();
    // A unit's thread waits for its row: past this it goes beside the spool.
    _impl->spool->set_busy_timeout(SPOOL_WRITE_WAIT);
    _impl->sending = std::make_unique<SqliteRecord>(spoolPath);
    _impl->reader = std::make_unique<SqliteRecord>(spoolPath);
  } catch (const RecordError& e) {
    throw RecordConfigError(std::string(e.what()));
  }
  _impl->sender = std::thread([impl = _impl] { impl->run(); });
  _impl->request();
}

SpooledRecord::~SpooledRecord() { stop(DESTRUCTOR_GRACE); }

void SpooledRecord::stop(milliseconds grace) {
  std::lock_guard stopGuard(_impl->stopLock);
  if (!_impl->sender.joinable()) return;
  const auto deadline = Clock::now() + std::clamp(grace, milliseconds(0), LONGEST_WAIT);
  std::shared_ptr<ServerRecord> busy;
  {
    std::lock_guard guard(_impl->lock);
    _impl->stopping = true;
    _impl->givenUp->store(true);
    _impl->changed.notify_all();
    busy = _impl->server;
  }
  // A statement waiting on the server (a lock, a slow disk) is asked to end;
  // when the cancel cannot get through, the grace still bounds the wait.
  if (busy) busy->cancel();
  busy.reset();
  bool finished;
  {
    std::unique_lock guard(_impl->lock);
    finished = _impl->changed.wait_until(guard, deadline, [this] { return _impl->finished; });
  }
  if (finished)
    _impl->sender.join();  // it has left its loop: returns at once
  else
    // Still inside libpq or SQLite, where no wait of ours can reach it (a
    // name look-up, a cancel that did not get through): it keeps the shared
    // state alive on its own and ends when its call returns.
    _impl->sender.detach();
}

void SpooledRecord::write(const UpdateRecord& record) {
  UpdateRecord row = record;
  if (row.update_uuid.empty()) row.update_uuid = new_uuid();
  try {
    _impl->spool->write(row);
  } catch (const RecordBusy&) {
    // Another program (an sqlite3 shell, a backup) holds the spool: the row
    // waits beside it, and is never lost with this program.
    keep_beside_spool(_impl->spoolPath, row);
  }
  _impl->request();
}

std::vector<UpdateRecord> SpooledRecord::history(std::optional<int> serialNumber) {
  ServerRecord server(_impl->target);
  return server.history(serialNumber);
}

ForwardState SpooledRecord::forward(milliseconds within) {
  const auto deadline = Clock::now() + std::clamp(within, milliseconds(0), LONGEST_WAIT);
  bool answered = true;
  {
    std::unique_lock guard(_impl->lock);
    if (!_impl->stopping) {
      const std::uint64_t mine = ++_impl->requested;
      _impl->probe = true;
      _impl->changed.notify_all();
      answered = _impl->changed.wait_until(
          guard, deadline, [&] { return _impl->completed >= mine || _impl->stopping; });
      answered = answered && _impl->completed >= mine;
    }
  }
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  ForwardState s = _impl->read_state(std::clamp(left, milliseconds(0), STATE_BUSY_WAIT));
  // A round that is only slow is no absence yet: below STALL_TIME the state
  // tells the stall once it has lasted that long.
  if (!answered && s.reason.empty() && within >= STALL_TIME)
    s.reason = "no answer within " + seconds_text(within);
  return s;
}

ForwardState SpooledRecord::state() { return _impl->read_state(STATE_BUSY_WAIT); }

std::vector<SetAsideRow> SpooledRecord::set_aside_rows() {
  std::lock_guard guard(_impl->readerLock);
  _impl->reader->set_busy_timeout(STATE_BUSY_WAIT * 10);
  return _impl->reader->set_aside_rows();
}

}  // namespace record
