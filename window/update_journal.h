// What the window leaves behind, and only when its command line asks for it:
// a log file of every session in a named folder (--log-dir), so that a
// technician can send it to support, and a row per update in a named record
// (--record), so that one can tell afterwards which firmware went into which
// unit. Without either the window keeps nothing.
//
// Neither may ever get in the way of an update: the files are written by one
// writer thread from a queue, in the order given, so a record held by another
// program or a stalled disk never stalls the window. What cannot be written
// comes back once, as a line for the operator's log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/update_logger.h"

namespace window {

// Session logs kept in the log folder; older ones go when a session starts.
inline constexpr std::size_t KEPT_SESSION_LOGS = 100;

inline const char* const NO_RECORD_TEXT =
    "This build of the program keeps no record of updates; only the session log is kept.";

// Where the window keeps its files; absent: not kept.
struct JournalPlaces {
  std::optional<std::filesystem::path> logDir;
  std::optional<std::filesystem::path> recordFile;  // or a record server's address
  std::optional<std::filesystem::path> spoolFile;   // with a server address
};

// What the device said about itself in normal mode.
struct DeviceIdentity {
  std::optional<int> deviceType;
  std::optional<int> serialNumber;
  std::optional<int> softwareVersion;
  std::optional<std::string> buildId;
  std::optional<std::string> buildTime;
};

// Keeps the newest KEPT_SESSION_LOGS session logs in folder (by name, which
// begins with the start time) and removes the older ones. A folder that
// cannot be listed, or a log that cannot be removed, is left as it is.
void drop_old_session_logs(const std::filesystem::path& folder) noexcept;

class UpdateJournal : public LogSubscriber {
 public:
  // Called on the writer thread with a line saying what could not be kept.
  using Report = std::function<void(const std::string&)>;

  // Starts the writer when there is anything to keep; it makes the session's
  // log file <start time>.log in the log folder (creating the folder) and
  // opens the record. Returns at once.
  UpdateJournal(JournalPlaces places, Report report);
  // Writes everything queued, then ends the writer. Lines that cannot be
  // reported any more go to standard output.
  ~UpdateJournal() override;
  UpdateJournal(const UpdateJournal&) = delete;
  UpdateJournal& operator=(const UpdateJournal&) = delete;

  // Queues text as one line of the session's file.
  void log(const std::string& text) override;

  // A new update starts. Returns the line to log when a record was asked
  // for but this build keeps none (only at the first update of the session).
  std::optional<std::string> begin(const std::string& port, const std::string& imageName,
                                   const std::vector<std::uint8_t>& image, bool keepSettings,
                                   const std::optional<DeviceIdentity>& before);
  // The update's image is a signed release: its version and signing key.
  void signed_release(const std::optional<std::string>& version, const std::string& keyId);
  void identity_after(const DeviceIdentity& after);
  bool running() const { return _running; }
  // The update has ended: its row is queued for the record.
  void end(const std::string& outcome, const std::string& message, int verifications, int repairs);

  // Waits until everything queued so far has been written (or found unwritable).
  void flush();
  // The session's file; known once flush() has returned after the start.
  std::filesystem::path log_path() const;

 private:
  struct Entry;
  struct Writer;
  JournalPlaces _places;
  bool _running = false;
  bool _toldNoRecord = false;
  std::unique_ptr<Entry> _entry;
  std::unique_ptr<Writer> _writer;
};

}  // namespace window
