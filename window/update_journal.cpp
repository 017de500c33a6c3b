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
#include "production/update_record.h"
#include "record/open_record.h"
#include "record/server_record.h"
#endif

namespace window {

namespace fs = std::filesystem;

#ifdef TARVEX_WINDOW_RECORD
namespace {

// The one place that says which store keeps the window's record, so that
// another can take its place. Opening may wait for a file held by another
// program; it runs on the writer thread. Throws with a text that names the
// file and says why.
std::unique_ptr<record::RecordStore> open_record_store(const fs::path& file,
                                                       const std::optional<fs::path>& spool) {
  const std::string target = platform::file_name_text(file);
  try {
    return record::open_record(target, spool ? platform::file_name_text(*spool) : std::string());
  } catch (const std::exception& e) {
    // A server address may carry a password: the window's lines never do.
    throw production::RecordError(record::mask_password(e.what(), target));
  }
}

}  // namespace
#endif

void drop_old_session_logs(const fs::path& folder) noexcept {
  try {
    std::vector<fs::path> found;
    std::error_code ec;
    // Stepped with error codes: a listing that fails half-way ends the
    // tidying, never the program.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->path().extension() == ".log" && it->is_regular_file(kind))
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
#ifdef TARVEX_WINDOW_RECORD
  production::UpdateRecord row;
#endif
};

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

  void open_record(const fs::path& file, const std::optional<fs::path>& spool) {
    try {
      record = open_record_store(file, spool);
      recordProblem.clear();
    } catch (const std::exception& e) {
      tell_record_problem("The update record cannot be kept: ", e.what());
    }
  }

  void write_row(const production::UpdateRecord& row, const fs::path& file,
                 const std::optional<fs::path>& spool) {
    // A record that could not be opened at the start may be usable now.
    if (!record) {
      try {
        record = open_record_store(file, spool);
      } catch (const std::exception& e) {
        tell_record_problem("The update could not be added to the record: ", e.what());
        return;
      }
    }
    try {
      record->write(row);
    } catch (const std::exception& e) {
      // Each lost row is said: it is another unit's.
      recordProblem = record::mask_password(e.what(), platform::file_name_text(file));
      tell("The update could not be added to the record: " + recordProblem);
    }
  }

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
  _writer = std::make_unique<Writer>(std::move(report));
  if (_places.logDir) {
    _writer->post([w = _writer.get(), folder = *_places.logDir] { w->open_log(folder); });
  }
#ifdef TARVEX_WINDOW_RECORD
  if (_places.recordFile) {
    _writer->post([w = _writer.get(), file = *_places.recordFile, spool = _places.spoolFile] {
      w->open_record(file, spool);
    });
  }
#endif
}

UpdateJournal::~UpdateJournal() = default;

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

std::optional<std::string> UpdateJournal::begin(const std::string& port,
                                                const std::string& imageName,
                                                const std::vector<std::uint8_t>& image,
                                                bool keepSettings,
                                                const std::optional<DeviceIdentity>& before) {
  if (!_places.recordFile) return std::nullopt;
  _running = true;
  _entry = std::make_unique<Entry>();
#ifdef TARVEX_WINDOW_RECORD
  auto& row = _entry->row;
  row.started_at = production::utc_now();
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
  if (before) {
    row.device_type = before->deviceType;
    row.serial_number = before->serialNumber;
    row.software_version = before->softwareVersion;
    row.firmware_id_before = before->buildId;
    row.build_time_before = before->buildTime;
  }
  return std::nullopt;
#else
  (void)port, (void)imageName, (void)image, (void)keepSettings, (void)before;
  if (_toldNoRecord) return std::nullopt;
  _toldNoRecord = true;
  return std::string(NO_RECORD_TEXT);
#endif
}

void UpdateJournal::signed_release(const std::optional<std::string>& version,
                                   const std::string& keyId) {
  if (!_entry) return;
#ifdef TARVEX_WINDOW_RECORD
  _entry->row.image_version = version;
  _entry->row.image_key_id = keyId;
#else
  (void)version, (void)keyId;
#endif
}

void UpdateJournal::identity_after(const DeviceIdentity& after) {
  if (!_entry) return;
#ifdef TARVEX_WINDOW_RECORD
  auto& row = _entry->row;
  // A unit updated from its boot loader tells who it is only now.
  if (!row.device_type) row.device_type = after.deviceType;
  if (!row.serial_number) row.serial_number = after.serialNumber;
  row.software_version = after.softwareVersion;
  row.firmware_id_after = after.buildId;
  row.build_time_after = after.buildTime;
#else
  (void)after;
#endif
}

void UpdateJournal::end(const std::string& outcome, const std::string& message, int verifications,
                        int repairs) {
  if (!_running || !_entry) return;
  _running = false;
  const auto entry = std::move(_entry);
#ifdef TARVEX_WINDOW_RECORD
  auto row = std::move(entry->row);
  row.finished_at = production::utc_now();
  row.outcome = outcome;
  row.message = message;
  row.verifications = verifications;
  row.repairs = repairs;
  _writer->post([w = _writer.get(), row = std::move(row), file = *_places.recordFile,
                 spool = _places.spoolFile] { w->write_row(row, file, spool); });
#else
  (void)outcome, (void)message, (void)verifications, (void)repairs;
#endif
}

}  // namespace window
