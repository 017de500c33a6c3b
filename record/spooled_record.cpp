#include "record/spooled_record.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "record/server_record.h"

namespace record {

namespace {
// Rows read from the spool per round, so that a long queue does not sit in
// memory at once.
constexpr std::size_t BATCH = 100;
}  // namespace

struct SpooledRecord::Impl {
  std::string target;
  std::string spoolPath;
  std::unique_ptr<SqliteRecord> spool;
  std::unique_ptr<ServerRecord> server;  // the sending thread's alone

  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t requested = 0;
  std::uint64_t completed = 0;
  bool stopping = false;
  std::string reason;
  std::thread sender;

  void request() {
    std::lock_guard guard(lock);
    ++requested;
    changed.notify_all();
  }
  void set_reason(const std::string& why) {
    std::lock_guard guard(lock);
    reason = why;
  }
  bool stop_requested() {
    std::lock_guard guard(lock);
    return stopping;
  }

  void run() {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [this] { return stopping || requested > completed; });
      if (stopping) return;
      const std::uint64_t round = requested;
      guard.unlock();
      send_waiting();
      guard.lock();
      completed = round;
      changed.notify_all();
    }
  }

  // Sends the spool's rows, oldest first, until it is empty or the server
  // fails; a row leaves the spool only after the server has answered that
  // it committed it.
  void send_waiting() {
    for (;;) {
      std::vector<UpdateRecord> rows;
      try {
        rows = spool->oldest(BATCH);
      } catch (const RecordError& e) {
        set_reason(e.what());
        return;
      }
      if (rows.empty()) {
        if (server) set_reason("");
        return;
      }
      if (!server) {
        try {
          server = std::make_unique<ServerRecord>(target);
        } catch (const RecordError& e) {
          set_reason(e.what());
          return;
        }
      }
      for (const auto& row : rows) {
        if (stop_requested()) return;
        if (row.update_uuid.empty()) {
          set_reason("a row in the spool has no update_uuid and cannot be sent safely");
          return;
        }
        try {
          server->write(row);
        } catch (const RecordError& e) {
          // Lost or refused: either way a fresh connection is tried next time.
          server.reset();
          set_reason(e.what());
          return;
        }
        try {
          spool->remove(row.update_uuid);
        } catch (const RecordError& e) {
          set_reason(e.what());
          return;
        }
      }
    }
  }
};

SpooledRecord::SpooledRecord(const std::string& target, const std::string& spoolPath)
    : _impl(std::make_shared<Impl>()) {
  _impl->target = target;
  _impl->spoolPath = spoolPath;
  // The server first: an address that can never work leaves no spool
  // behind.
  try {
    _impl->server = std::make_unique<ServerRecord>(target);
  } catch (const RecordUnreachable& e) {
    _impl->reason = e.what();
  }
  try {
    _impl->spool = std::make_unique<SqliteRecord>(spoolPath);
    // A record file of an older station may serve as the spool.
    _impl->spool->assign_missing_uuids();
  } catch (const RecordError& e) {
    throw RecordConfigError(std::string(e.what()));
  }
  _impl->sender = std::thread([impl = _impl] { impl->run(); });
  _impl->request();
}

SpooledRecord::~SpooledRecord() {
  {
    std::lock_guard guard(_impl->lock);
    _impl->stopping = true;
    _impl->changed.notify_all();
  }
  if (_impl->sender.joinable()) _impl->sender.join();
}

void SpooledRecord::write(const UpdateRecord& record) {
  UpdateRecord row = record;
  if (row.update_uuid.empty()) row.update_uuid = new_uuid();
  _impl->spool->write(row);
  _impl->request();
}

std::vector<UpdateRecord> SpooledRecord::history(std::optional<int> serialNumber) {
  ServerRecord server(_impl->target);
  return server.history(serialNumber);
}

ForwardState SpooledRecord::forward(std::chrono::milliseconds within) {
  std::unique_lock guard(_impl->lock);
  const std::uint64_t mine = ++_impl->requested;
  _impl->changed.notify_all();
  _impl->changed.wait_for(guard, within, [&] { return _impl->completed >= mine; });
  guard.unlock();
  return state();
}

ForwardState SpooledRecord::state() {
  ForwardState s;
  s.spool = _impl->spoolPath;
  {
    std::lock_guard guard(_impl->lock);
    s.reason = _impl->reason;
  }
  s.waiting = _impl->spool->count();
  return s;
}

}  // namespace record
