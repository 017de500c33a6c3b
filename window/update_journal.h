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
//
// Rows for a record server are written to the local spool file by that same
// thread, whatever the server does, and a second thread hands them on to the
// server through the record's forwarding. Only that second thread ever waits
// on the server, so it is the one left behind when the window closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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

// How long the journal may take when the window closes: the last lines and
// rows, and the record server's last try. The window is gone within 2 s of the
// operator's confirmation, whatever the server does.
inline constexpr std::chrono::milliseconds CLOSE_LIMIT{1500};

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

// Whether name is that of a session log this program writes: the start time,
// 2026-12-14T15-02-34.123Z.log, or 2026-12-14T15-02-34.123Z-2.log for a
// second window started in the same millisecond.
bool is_session_log_name(const std::string& name);

// Keeps the newest KEPT_SESSION_LOGS session logs in folder (by name, which
// begins with the start time) and removes the older ones. Only the program's
// own logs count: any other file, *.log or not, stays. A folder that cannot
// be listed, or a log that cannot be removed, is left as it is.
void drop_old_session_logs(const std::filesystem::path& folder) noexcept;

// The line said once at the start when the record server's password stands
// in the address given on the command line, or its password file is one
// that libpq would not read; absent otherwise.
std::optional<std::string> password_line(const JournalPlaces& places);

class UpdateJournal : public LogSubscriber {
 public:
  // Called on the writer thread with a line saying what could not be kept.
  using Report = std::function<void(const std::string&)>;

  // Starts the writer when there is anything to keep; it makes the session's
  // log file <start time>.log in the log folder (creating the folder) and
  // opens the record. Returns at once.
  UpdateJournal(JournalPlaces places, Report report);
  // Writes everything queued, then ends the writer; a record server gets one
  // last try within CLOSE_LIMIT, and what it has not taken by then waits in
  // the spool. Lines that cannot be reported any more go to standard output.
  ~UpdateJournal() override;
  UpdateJournal(const UpdateJournal&) = delete;
  UpdateJournal& operator=(const UpdateJournal&) = delete;

  // Queues text as one line of the session's file.
  void log(const std::string& text) override;

  // One update's row, from its start to its end. Several may be open at once
  // (a flashed unit still being reconnected while the operator updates the
  // next): each row reaches the record as its update ends.
  using Update = std::uint64_t;
  struct Started {
    Update update = 0;  // 0: nothing is recorded
    // The line to log when a record was asked for but this build keeps none
    // (only at the first update of the session).
    std::optional<std::string> line;
  };
  // A new update starts; baud is the boot loader's rate, absent when the
  // update never reaches the boot loader.
  Started begin(const std::string& port, const std::string& imageName,
                const std::vector<std::uint8_t>& image, bool keepSettings,
                const std::optional<DeviceIdentity>& before, std::optional<int> baud);
  // SHA-256 of an image file's bytes as shipped (what sha256sum shows), or
  // none when this build keeps no record.
  static std::optional<std::string> file_sha256(const std::vector<std::uint8_t>& fileBytes);
  void image_file(Update update, const std::optional<std::string>& sha256);
  // The update's image is a signed release: its version, signing key and
  // the software version it names.
  void signed_release(Update update, const std::optional<std::string>& version,
                      const std::string& keyId, std::optional<int> softwareVersion = std::nullopt);
  void identity_after(Update update, const DeviceIdentity& after);
  bool running(Update update) const;
  // The update has ended: its row is queued for the record at once.
  void end(Update update, const std::string& outcome, const std::string& message, int verifications,
           int repairs);

  // Waits until everything queued so far has been written (or found unwritable).
  void flush();
  // The session's file; known once flush() has returned after the start.
  std::filesystem::path log_path() const;

 private:
  struct Entry;
  struct Writer;
  struct Forwarder;
  Entry* find(Update update) const;
  // Hands the ended rows to the writer.
  void write_ended();
  JournalPlaces _places;
  bool _toldNoRecord = false;
  Update _lastUpdate = 0;
  std::deque<std::unique_ptr<Entry>> _open;  // begun, oldest first
  std::shared_ptr<Forwarder> _forwarder;
  std::unique_ptr<Writer> _writer;
};

}  // namespace window
