#include "window/update_journal.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef TARVEX_WINDOW_RECORD
#include "production/sha256.h"
#include "record/open_record.h"
#include "record/server_record.h"
#include "record/spooled_record.h"
#include "record/update_record.h"
#endif

namespace window {

namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

#ifdef TARVEX_WINDOW_RECORD
// The one place that says which store keeps a local record file, so that
// another can take its place. Opening may wait for a file held by another
// program; it runs on the writer thread. Throws with a text that names the
// file and says why.
std::unique_ptr<record::RecordStore> open_record_file(const fs::path& file) {
  return record::open_record(platform::file_name_text(file), std::string());
}

bool is_server(const std::optional<fs::path>& target) {
  return target && record::is_server_target(platform::file_name_text(*target));
}

// A sentence ends in a full stop, whether or not the text it quotes has one.
std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}
#endif

}  // namespace

bool is_session_log_name(const std::string& name) {
  // 2026-12-14T15-02-34.123Z, as platform::utc_time_text('-') makes it.
  constexpr const char* shape = "dddd-dd-ddTdd-dd-dd.dddZ";
  const std::size_t stamp = std::char_traits<char>::length(shape);
  if (name.size() < stamp + 4) return false;
  for (std::size_t i = 0; i < stamp; ++i) {
    if (shape[i] == 'd' ? !all_digits(name, i, 1) : name[i] != shape[i]) return false;
  }
  std::size_t at = stamp;
  if (name[at] == '-') {
    std::size_t digits = 0;
    while (all_digits(name, at + 1 + digits, 1)) ++digits;
    if (digits == 0) return false;
    at += 1 + digits;
  }
  return name.compare(at, std::string::npos, ".log") == 0;
}

std::optional<std::string> password_line(const JournalPlaces& places) {
#ifdef TARVEX_WINDOW_RECORD
  if (!is_server(places.recordFile)) return std::nullopt;
  const std::string target = platform::file_name_text(*places.recordFile);
  if (!record::address_has_password(target)) return record::password_file_problem(target);
  return std::string(record::PASSWORD_ON_COMMAND_LINE_TEXT);
#else
  (void)places;
  return std::nullopt;
#endif
}

void drop_old_session_logs(const fs::path& folder) noexcept {
  try {
    std::vector<fs::path> found;
    std::error_code ec;
    // Stepped with error codes: a listing that fails half-way ends the
    // tidying, never the program.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      // Another program's logs may share the folder: they are not ours to drop.
      if (is_session_log_name(it->path().filename().string()) && it->is_regular_file(kind))
        found.push_back(it->path());
    }
    if (ec || found.size() <= KEPT_SESSION_LOGS) return;
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i + KEPT_SESSION_LOGS < found.size(); ++i) fs::remove(found[i], ec);
  } catch (const std::exception&) {
    // Out of memory while listing: the old logs stay.
  }
}

struct UpdateJournal::Entry {
  Update update = 0;
  bool ended = false;
#ifdef TARVEX_WINDOW_RECORD
  record::UpdateRecord row;
#endif
};

#ifdef TARVEX_WINDOW_RECORD
// Hands the spool's rows on to the record server, on a thread of its own:
// the journal's only thread that waits on the server. Shared with that
// thread, so that a thread left behind at close (inside the client library
// past the deadline) touches nothing of the window's.
struct UpdateJournal::Forwarder {
  // How long one sending round is waited for before its state is read; the
  // store goes on sending by itself.
  static constexpr std::chrono::milliseconds ROUND_WAIT{1000};
  // A round still running after ROUND_WAIT (a server slow to answer, or one
  // that stalls) is looked at again this often until the state says how it
  // stands: a stall is told once it has lasted 10 s.
  static constexpr std::chrono::milliseconds LOOK_AGAIN{2000};
  // Left to the store's own stop at close.
  static constexpr std::chrono::milliseconds STOP_GRACE{300};

  Forwarder(std::string targetText, std::string spoolText, Report reportTo)
      : target(std::move(targetText)), spool(std::move(spoolText)), report(std::move(reportTo)) {}

  // Called on the journal's writer thread once the spool could be opened.
  void start(const std::shared_ptr<Forwarder>& self) {
    std::lock_guard lock(mutex);
    if (thread.joinable() || closing) return;
    thread = std::thread([self] { self->run(); });
  }

  // Rows were added to the spool.
  void request() {
    std::lock_guard lock(mutex);
    ++requested;
    wake.notify_all();
  }

  // Called by the journal's destructor after its writer has ended: one last
  // try, everything over by deadline. A thread still busy then is left
  // behind, silent from then on.
  void close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    closing = true;
    closeBy = deadline;
    wake.notify_all();
    if (!thread.joinable()) return;
    if (wake.wait_until(lock, deadline, [this] { return finished; })) {
      lock.unlock();
      thread.join();
      return;
    }
    silent = true;
    thread.detach();
  }

  void run() {
    std::uint64_t handled = 0;
    bool lookAgain = open_store();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        const auto due = [&] { return closing || requested > handled; };
        if (lookAgain) {
          wake.wait_for(lock, LOOK_AGAIN, due);
        } else {
          wake.wait(lock, due);
        }
        if (closing) break;
        if (requested == handled) {
          // Looked at again: nothing new was asked, the state may have moved.
          lock.unlock();
          lookAgain = store && look_again();
          continue;
        }
        handled = requested;
      }
      // Without a store: a database made, a login granted meanwhile?
      lookAgain = store ? send(ROUND_WAIT) : open_store();
    }
    if (store) {
      std::chrono::steady_clock::time_point deadline;
      {
        std::lock_guard lock(mutex);
        deadline = closeBy;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now() - STOP_GRACE);
      if (left.count() > 0) send(left);
      try {
        store->stop(STOP_GRACE);
        store.reset();
      } catch (const std::exception&) {
        // Whatever was not sent waits in the spool.
      }
    }
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
  }

  // Returns as send() does.
  bool open_store() {
    try {
      store = record::open_record(target, spool);
    } catch (const std::exception& e) {
      // The rows stay in the spool, where the writer keeps putting them.
      say_refusal(e.what());
      return false;
    }
    // The store sends what waits as it opens; its state says how that went.
    return send(ROUND_WAIT);
  }

  // Returns whether rows still wait without a known reason: the round is
  // still running.
  bool send(std::chrono::milliseconds within) {
    try {
      const record::ForwardState state = store->forward(within);
      say(state);
      return state.waiting > 0 && state.reason.empty();
    } catch (const std::exception& e) {
      // The spool itself could not be read: its rows stay where they are.
      tell(std::string("The update record could not be sent on: ") + e.what());
      return false;
    }
  }

  // Returns as send() does.
  bool look_again() {
    try {
      const record::ForwardState state = store->state();
      say(state);
      return state.waiting > 0 && state.reason.empty();
    } catch (const std::exception& e) {
      tell(std::string("The update record could not be sent on: ") + e.what());
      return false;
    }
  }

  void say(const record::ForwardState& state) {
    if (state.reason.empty()) {
      // The server answered: the next trouble is news again.
      std::lock_guard lock(mutex);
      lastLine.clear();
      return;
    }
    if (state.configuration) {
      say_refusal(state.reason);
    } else if (state.waiting > 0) {
      tell(record::waiting_line(state));
    }
  }

  void say_refusal(const std::string& why) {
    tell(sentence(why) + " The rows wait in " + spool + ".");
  }

  // A line for the operator, unless it is the last one said; once the window
  // has gone, for standard output; once left behind, for nobody.
  void tell(const std::string& line) {
    std::lock_guard lock(mutex);
    if (silent || line == lastLine) return;
    lastLine = line;
    if (closing || !report) {
      platform::print_line(line);
    } else {
      report(line);
    }
  }

  const std::string target;
  const std::string spool;
  const Report report;
  std::unique_ptr<record::RecordStore> store;  // the thread's alone

  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t requested = 0;
  bool closing = false;
  bool finished = false;
  bool silent = false;
  std::chrono::steady_clock::time_point closeBy;
  std::string lastLine;
  std::thread thread;
};
#else
struct UpdateJournal::Forwarder {};
#endif

// One thread that runs the queued writes in order. Everything below the
// queue is touched by that thread only, except logPath (under the lock).
struct UpdateJournal::Writer {
  explicit Writer(Report reportTo) : report(std::move(reportTo)) {
    thread = std::thread([this] { run(); });
  }
  ~Writer() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    ready.notify_all();
    thread.join();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    ready.notify_all();
  }

  void flush() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return tasks.empty() && !busy; });
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [this] { return closing || !tasks.empty(); });
      // Closing ends the thread only once the queue is empty: the lines and
      // rows of the last moments are written too.
      if (tasks.empty()) return;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      busy = true;
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        tell(std::string("The session log or the record could not be written: ") + e.what());
      }
      lock.lock();
      busy = false;
      idle.notify_all();
    }
  }

  // A line for the operator; once the window has gone, for standard output.
  void tell(const std::string& line) {
    bool windowGone;
    {
      std::lock_guard lock(mutex);
      windowGone = closing;
    }
    if (windowGone || !report) {
      platform::print_line(line);
    } else {
      report(line);
    }
  }

  void open_log(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && !fs::is_directory(folder, ec) && !ec) {
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
      logBroken = true;
      tell("The session log cannot be kept in " + platform::file_name_text(folder) + ": " +
           ec.message() + ".");
      return;
    }
    const std::string stamp = platform::utc_time_text('-');
    fs::path path = folder / (stamp + ".log");
    // Two windows started in the same millisecond each get their own file.
    for (int n = 2; fs::exists(path, ec); ++n)
      path = folder / (stamp + "-" + std::to_string(n) + ".log");
    errno = 0;
    logFile.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!logFile) {
      logBroken = true;
      const std::string why = errno ? std::string(": ") + std::strerror(errno) : std::string();
      tell("The session log cannot be written to " + platform::file_name_text(path) + why + ".");
      return;
    }
    {
      std::lock_guard lock(mutex);
      logPath = path;
    }
    drop_old_session_logs(folder);
  }

  void write_line(const std::string& text) {
    if (logBroken || !logFile.is_open()) return;
    logFile << text << '\n';
    // Flushed at once: the file is wanted most after a crash or a killed window.
    logFile.flush();
    if (!logFile) {
      logBroken = true;
      tell("The session log could not be written to " + platform::file_name_text(logPath) + ".");
    }
  }

#ifdef TARVEX_WINDOW_RECORD
  // Says a record problem unless that very problem has been said already.
  void tell_record_problem(const std::string& prefix, const std::string& why) {
    if (why == recordProblem) return;
    recordProblem = why;
    tell(prefix + why);
  }

  // The local record file, or for a server the spool: a row is kept there
  // whatever the server does, and the forwarder takes it on from there.
  void open_record() {
    if (spooled) {
      auto spool = std::make_unique<record::SqliteRecord>(platform::file_name_text(*spoolFile));
      // Past this the row waits beside the spool rather than in the queue.
      spool->set_busy_timeout(std::chrono::seconds(2));
      record = std::move(spool);
    } else {
      record = open_record_file(recordFile);
    }
    if (forwarder) forwarder->start(forwarder);
  }

  void open_at_start() {
    try {
      open_record();
      recordProblem.clear();
    } catch (const std::exception& e) {
      tell_record_problem("The update record cannot be kept: ", e.what());
    }
  }

  void write_row(const record::UpdateRecord& row) {
    // A record that could not be opened at the start may be usable now.
    if (!record) {
      try {
        open_record();
      } catch (const std::exception& e) {
        tell_record_problem("The update could not be added to the record: ", e.what());
        return;
      }
    }
    try {
      record->write(row);
    } catch (const record::RecordBusy& e) {
      if (!spooled) {
        recordProblem = e.what();
        tell("The update could not be added to the record: " + recordProblem);
        return;
      }
      // Another program holds the spool: the row waits beside it, where the
      // forwarder (or the next program on this spool) takes it in.
      const std::string spool = platform::file_name_text(*spoolFile);
      try {
        const std::string file = record::keep_beside_spool(spool, row);
        tell("The spool " + spool + " is locked by another program; the row waits in " + file +
             " and is taken into the spool when the lock is gone.");
      } catch (const std::exception& besideError) {
        recordProblem = besideError.what();
        tell("The update could not be added to the record: " + recordProblem);
        return;
      }
    } catch (const std::exception& e) {
      // Each lost row is said: it is another unit's.
      recordProblem = e.what();
      tell("The update could not be added to the record: " + recordProblem);
      return;
    }
    if (forwarder) forwarder->request();
  }

  fs::path recordFile;
  std::optional<fs::path> spoolFile;
  bool spooled = false;
  std::shared_ptr<Forwarder> forwarder;
  std::unique_ptr<record::RecordStore> record;
  std::string recordProblem;
#endif

  Report report;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable idle;
  std::deque<std::function<void()>> tasks;
  bool busy = false;
  bool closing = false;
  fs::path logPath;

  std::ofstream logFile;
  bool logBroken = false;
};

UpdateJournal::UpdateJournal(JournalPlaces places, Report report) : _places(std::move(places)) {
  if (!_places.logDir && !_places.recordFile) return;  // nothing to keep, no thread
  _writer = std::make_unique<Writer>(report);
  if (_places.logDir) {
    _writer->post([w = _writer.get(), folder = *_places.logDir] { w->open_log(folder); });
  }
#ifdef TARVEX_WINDOW_RECORD
  if (_places.recordFile) {
    // Set before the writer's first task reads them, under the queue's lock.
    std::lock_guard lock(_writer->mutex);
    _writer->recordFile = *_places.recordFile;
    _writer->spoolFile = _places.spoolFile;
    // The command line makes sure a server address comes with its spool.
    _writer->spooled = is_server(_places.recordFile) && _places.spoolFile;
    if (_writer->spooled) {
      _forwarder = std::make_shared<Forwarder>(platform::file_name_text(*_places.recordFile),
                                               platform::file_name_text(*_places.spoolFile),
                                               std::move(report));
      _writer->forwarder = _forwarder;
    }
  }
  if (_places.recordFile) _writer->post([w = _writer.get()] { w->open_at_start(); });
#endif
}

UpdateJournal::~UpdateJournal() {
  const auto deadline = std::chrono::steady_clock::now() + CLOSE_LIMIT;
  // The writer first: the last rows are in the spool before the server's
  // last try.
  _writer.reset();
#ifdef TARVEX_WINDOW_RECORD
  if (_forwarder) _forwarder->close(deadline);
#else
  (void)deadline;
#endif
}

void UpdateJournal::log(const std::string& text) {
  if (!_writer || !_places.logDir) return;
  _writer->post([w = _writer.get(), text] { w->write_line(text); });
}

void UpdateJournal::flush() {
  if (_writer) _writer->flush();
}

fs::path UpdateJournal::log_path() const {
  if (!_writer) return {};
  std::lock_guard lock(_writer->mutex);
  return _writer->logPath;
}

UpdateJournal::Entry* UpdateJournal::find(Update update) const {
  for (const auto& entry : _open)
    if (entry->update == update) return entry.get();
  return nullptr;
}

bool UpdateJournal::running(Update update) const {
  const Entry* entry = find(update);
  return entry && !entry->ended;
}

UpdateJournal::Started UpdateJournal::begin(const std::string& port, const std::string& imageName,
                                            const std::vector<std::uint8_t>& image,
                                            bool keepSettings,
                                            const std::optional<DeviceIdentity>& before,
                                            std::optional<int> baud) {
  Started started;
  if (!_places.recordFile) return started;
  auto entry = std::make_unique<Entry>();
  entry->update = started.update = ++_lastUpdate;
#ifdef TARVEX_WINDOW_RECORD
  auto& row = entry->row;
  row.started_at = record::utc_now();
  row.station = wxGetHostName().utf8_string();
  row.port = port;
  row.image_name = imageName;
  row.image_size = static_cast<long long>(image.size());
  try {
    row.image_sha256 = production::sha256_hex(image);
  } catch (const std::exception&) {
    // Left empty: the row is still worth having.
  }
  row.keep_settings = keepSettings;
  row.baud = baud;
  if (before) {
    row.device_type = before->deviceType;
    row.serial_number = before->serialNumber;
    row.software_version = before->softwareVersion;
    row.software_version_before = before->softwareVersion;
    row.firmware_id_before = before->buildId;
    row.build_time_before = before->buildTime;
  }
#else
  (void)port, (void)imageName, (void)image, (void)keepSettings, (void)before, (void)baud;
  if (!_toldNoRecord) {
    _toldNoRecord = true;
    started.line = NO_RECORD_TEXT;
  }
#endif
  _open.push_back(std::move(entry));
  return started;
}

std::optional<std::string> UpdateJournal::file_sha256(const std::vector<std::uint8_t>& fileBytes) {
#ifdef TARVEX_WINDOW_RECORD
  try {
    return production::sha256_hex(fileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
#else
  (void)fileBytes;
  return std::nullopt;
#endif
}

void UpdateJournal::image_file(Update update, const std::optional<std::string>& sha256) {
  Entry* entry = find(update);
  if (!entry || entry->ended) return;
#ifdef TARVEX_WINDOW_RECORD
  entry->row.image_file_sha256 = sha256;
#else
  (void)sha256;
#endif
}

void UpdateJournal::signed_release(Update update, const std::optional<std::string>& version,
                                   const std::string& keyId, std::optional<int> softwareVersion) {
  Entry* entry = find(update);
  if (!entry || entry->ended) return;
#ifdef TARVEX_WINDOW_RECORD
  entry->row.image_version = version;
  entry->row.image_key_id = keyId;
  entry->row.image_software_version = softwareVersion;
#else
  (void)version, (void)keyId, (void)softwareVersion;
#endif
}

void UpdateJournal::identity_after(Update update, const DeviceIdentity& after) {
  Entry* entry = find(update);
  if (!entry || entry->ended) return;
#ifdef TARVEX_WINDOW_RECORD
  auto& row = entry->row;
  // A unit updated from its boot loader tells who it is only now.
  if (!row.device_type) row.device_type = after.deviceType;
  if (!row.serial_number) row.serial_number = after.serialNumber;
  // software_version stays the value before the update.
  row.software_version_after = after.softwareVersion;
  row.firmware_id_after = after.buildId;
  row.build_time_after = after.buildTime;
#else
  (void)after;
#endif
}

void UpdateJournal::end(Update update, const std::string& outcome, const std::string& message,
                        int verifications, int repairs) {
  Entry* entry = find(update);
  if (!entry || entry->ended) return;
  entry->ended = true;
#ifdef TARVEX_WINDOW_RECORD
  auto& row = entry->row;
  row.finished_at = record::utc_now();
  row.outcome = outcome;
  row.message = message;
  row.verifications = verifications;
  row.repairs = repairs;
  // Made here, so that a row the spool sends twice lands once.
  row.update_uuid = record::new_uuid();
#else
  (void)outcome, (void)message, (void)verifications, (void)repairs;
#endif
  write_ended();
}

void UpdateJournal::write_ended() {
  // Each row as its update ends: none waits behind an update begun before
  // it (a unit still being reconnected), a reconnection or the close.
  for (auto it = _open.begin(); it != _open.end();) {
    if (!(*it)->ended) {
      ++it;
      continue;
    }
    const auto entry = std::move(*it);
    it = _open.erase(it);
#ifdef TARVEX_WINDOW_RECORD
    _writer->post([w = _writer.get(), row = std::move(entry->row)] { w->write_row(row); });
#endif
  }
}

}  // namespace window
