#include "window/update_journal.h"

#include "platform/clock.h"
#include "platform/files.h"

#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#ifdef TARVEX_WINDOW_RECORD
#include "production/sha256.h"
#include "production/update_record.h"
#endif

namespace window {

namespace fs = std::filesystem;

namespace {

// Keeps the newest logs by name; one that cannot be removed stays.
void drop_old_logs(const fs::path& logs) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    if (entry.path().extension() == ".log" && entry.is_regular_file(ec)) found.push_back(entry);
  }
  if (found.size() <= KEPT_SESSION_LOGS) return;
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i + KEPT_SESSION_LOGS < found.size(); ++i) fs::remove(found[i], ec);
}

// What names the data folder, for the line that says it is unknown.
#ifdef _WIN32
constexpr const char* DATA_FOLDER_VARIABLE = "LOCALAPPDATA";
#else
constexpr const char* DATA_FOLDER_VARIABLE = "HOME";
#endif

}  // namespace

fs::path data_folder() {
#ifdef _WIN32
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !*local) return {};
  return fs::path(local) / L"Tarvex Firmware Update";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
  if (xdg && *xdg == '/') return fs::path(xdg) / "tarvex-firmware-update";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / ".local" / "share" / "tarvex-firmware-update";
#endif
}

struct UpdateJournal::Entry {
#ifdef TARVEX_WINDOW_RECORD
  production::UpdateRecord row;
#endif
};

UpdateJournal::UpdateJournal(fs::path folder, std::function<void(const std::string&)> report)
    : _folder(std::move(folder)), _report(std::move(report)) {
  if (_folder.empty()) {
    _logProblem = std::string("The session log cannot be kept: no data folder is known (") +
                  DATA_FOLDER_VARIABLE + " is not set).";
    _logBroken = true;
    return;
  }
  const fs::path logs = _folder / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) {
    _logProblem = "The session log cannot be kept in " + platform::file_name_text(logs) + ": " +
                  ec.message() + ".";
    _logBroken = true;
    return;
  }
  const std::string stamp = platform::utc_time_text('-');
  _logPath = logs / (stamp + ".log");
  // Two windows started in the same millisecond each get their own file.
  for (int n = 2; fs::exists(_logPath, ec); ++n) {
    _logPath = logs / (stamp + "-" + std::to_string(n) + ".log");
  }
  _logFile.open(_logPath, std::ios::out | std::ios::app | std::ios::binary);
  if (!_logFile) {
    _logProblem =
        "The session log cannot be written to " + platform::file_name_text(_logPath) + ".";
    _logBroken = true;
    return;
  }
  drop_old_logs(logs);
}

UpdateJournal::~UpdateJournal() = default;

void UpdateJournal::log(const std::string& text) {
  if (_logBroken) return;
  _logFile << text << '\n';
  // Flushed at once: the file is wanted most after a crash or a killed window.
  _logFile.flush();
  if (!_logFile) {
    _logBroken = true;
    if (_report)
      _report("The session log could not be written to " + platform::file_name_text(_logPath) +
              ".");
  }
}

std::optional<std::string> UpdateJournal::take_log_problem() {
  auto problem = std::move(_logProblem);
  _logProblem.reset();
  return problem;
}

std::optional<std::string> UpdateJournal::begin(const std::string& port,
                                                const std::string& imageName,
                                                const std::vector<std::uint8_t>& image,
                                                bool keepSettings,
                                                const std::optional<DeviceIdentity>& before) {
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
  return std::string(
      "This build of the program keeps no record of updates; only the session "
      "log is kept.");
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

std::optional<std::string> UpdateJournal::end(const std::string& outcome,
                                              const std::string& message, int verifications,
                                              int repairs) {
  if (!_running || !_entry) return std::nullopt;
  _running = false;
  const auto entry = std::move(_entry);
#ifdef TARVEX_WINDOW_RECORD
  auto& row = entry->row;
  row.finished_at = production::utc_now();
  row.outcome = outcome;
  row.message = message;
  row.verifications = verifications;
  row.repairs = repairs;
  const fs::path file = _folder / RECORD_FILE_NAME;
  if (_folder.empty()) {
    return std::string(
        std::string("The update could not be added to the record: no data folder is known (") +
        DATA_FOLDER_VARIABLE + " is not set).");
  }
  std::error_code ec;
  fs::create_directories(_folder, ec);
  if (ec) {
    return "The update could not be added to the record " + platform::file_name_text(file) + ": " +
           ec.message() + ".";
  }
  try {
    production::SqliteRecord record(platform::file_name_text(file));
    record.write(row);
  } catch (const std::exception& e) {
    // The store's text names the file and says why.
    return std::string("The update could not be added to the record: ") + e.what();
  }
  return std::nullopt;
#else
  (void)outcome, (void)message, (void)verifications, (void)repairs;
  return std::nullopt;
#endif
}

}  // namespace window
