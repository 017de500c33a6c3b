// What the window leaves behind for later: a row in the update record for
// every update it runs, and a log file of every session, so that a technician
// can tell afterwards which firmware went into which unit and send the log to
// support. Both live in the user's data folder. Neither may ever get in the
// way of an update: what cannot be written comes back as one line to log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/update_logger.h"

namespace window {

// $XDG_DATA_HOME/tarvex-firmware-update (XDG_DATA_HOME defaulting to
// ~/.local/share), %LOCALAPPDATA%\Tarvex Firmware Update on Windows; empty
// when the environment names no such place.
std::filesystem::path data_folder();

inline constexpr const char* RECORD_FILE_NAME = "updates.sqlite";
// Session logs kept in the logs folder; older ones go when a session starts.
inline constexpr std::size_t KEPT_SESSION_LOGS = 100;

// What the device said about itself in normal mode.
struct DeviceIdentity {
  std::optional<int> deviceType;
  std::optional<int> serialNumber;
  std::optional<int> softwareVersion;
  std::optional<std::string> buildId;
  std::optional<std::string> buildTime;
};

class UpdateJournal : public LogSubscriber {
 public:
  // Creates logs/<start time>.log below folder and drops the oldest logs
  // beyond KEPT_SESSION_LOGS. report gets the one line about a log file that
  // stops taking lines later in the session; it must not log synchronously
  // into this journal's logger.
  UpdateJournal(std::filesystem::path folder, std::function<void(const std::string&)> report);
  ~UpdateJournal() override;

  // Appends text as one line to the session's file.
  void log(const std::string& text) override;
  // The line saying why the session's file could not be made, once.
  std::optional<std::string> take_log_problem();
  const std::filesystem::path& log_path() const { return _logPath; }

  // A new update starts; the line to log when this build keeps no record
  // (only at the first update of the session).
  std::optional<std::string> begin(const std::string& port, const std::string& imageName,
                                   const std::vector<std::uint8_t>& image, bool keepSettings,
                                   const std::optional<DeviceIdentity>& before);
  void identity_after(const DeviceIdentity& after);
  bool running() const { return _running; }
  // The update has ended: its row goes to the record. The line to log when
  // it could not be written.
  std::optional<std::string> end(const std::string& outcome, const std::string& message,
                                 int verifications, int repairs);

 private:
  struct Entry;
  std::filesystem::path _folder;
  std::function<void(const std::string&)> _report;
  std::filesystem::path _logPath;
  std::ofstream _logFile;
  std::optional<std::string> _logProblem;
  bool _logBroken = false;
  bool _running = false;
  bool _toldNoRecord = false;
  std::unique_ptr<Entry> _entry;
};

}  // namespace window
