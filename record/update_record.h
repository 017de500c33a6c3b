// The record of updates: one row per unit and attempt, written when the
// unit's update has ended, by the production command and by the window.
// Behind a small interface, so that the code running an update never knows
// which store it writes to.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace record {

struct UpdateRecord {
  long long id = 0;         // set by the store
  std::string started_at;   // ISO 8601 UTC
  std::string finished_at;  // ISO 8601 UTC
  std::string station;      // host name
  std::string port;
  std::optional<int> device_type;
  std::optional<int> serial_number;
  std::optional<int> software_version;
  std::optional<std::string> firmware_id_before;
  std::optional<std::string> build_time_before;
  std::optional<std::string> firmware_id_after;
  std::optional<std::string> build_time_after;
  std::string image_name;
  long long image_size = 0;
  std::string image_sha256;
  bool keep_settings = false;
  std::optional<std::string> settings_sha256_before;
  std::optional<std::string> settings_sha256_after;
  int verifications = 0;
  int repairs = 0;
  std::string outcome;  // "ok", "failed" or "interrupted"
  std::string message;
  // Made by the station for each attempt, so that a row forwarded twice
  // lands once; empty ones get a fresh value when written.
  std::string update_uuid;
  std::optional<std::string> image_version;  // from a signed image
  std::optional<std::string> image_key_id;   // the key that signed it
  std::optional<int> baud;                   // the boot loader's rate
  // The chip's 96-bit unique ID as 24 hex digits, read in the boot loader:
  // it tells blank units apart, which have no serial number yet.
  std::optional<std::string> chip_uid;
  // "rom" (the ROM boot loader wrote the flash) or "ram" (the RAM flasher),
  // and the RAM flasher's line rate; baud stays the boot loader's.
  std::optional<std::string> flasher;
  std::optional<int> flasher_baud;
  // The software version the release names, and what the unit reported
  // before and after its update. software_version is the value before.
  std::optional<int> image_software_version;
  std::optional<int> software_version_before;
  std::optional<int> software_version_after;
  // SHA-256 of the image file as shipped (what sha256sum shows); image_sha256
  // is the hash of the bytes written.
  std::optional<std::string> image_file_sha256;
  // What the operator reads of a failure, when it is not the message: the
  // summary's and the line's words. No column: the message keeps the
  // worker's own text, the error's kind included.
  std::string failure_line;
};

// The version of the table's shape that this program writes; older files are
// brought up to it when opened.
inline constexpr int SCHEMA_VERSION = 3;

// A store that cannot be opened, written or read; what() says why.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A store that cannot be used as it is configured (a malformed server
// address, a refused login, a missing database, a table of another shape, a
// spool that is not SQLite): the program refuses to start rather than
// update units whose rows would have nowhere to go.
class RecordConfigError : public RecordError {
 public:
  using RecordError::RecordError;
};

// The server refused one row for what it holds (SQLSTATE classes 22 and
// 23): sending it again cannot help, so it is set aside and the others go on.
class RecordRefused : public RecordError {
 public:
  using RecordError::RecordError;
};

// Another program holds the file locked past the wait: nothing is wrong
// with the row, it only has to wait.
class RecordBusy : public RecordError {
 public:
  using RecordError::RecordError;
};

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Adds one row; safe to call from several threads. Throws RecordError
  // (RecordBusy: another program holds the file locked).
  virtual void write(const UpdateRecord& record) = 0;
};

// Where the rows of a store that forwards stand.
struct ForwardState {
  std::size_t waiting = 0;  // rows not yet committed by the server
  std::string spool;        // the file they wait in
  std::string reason;       // why the server was not reached; empty when it was
  // The reason is the configuration's (address, login, database, rights,
  // certificate), not the server's absence: trying again cannot help.
  bool configuration = false;
  std::size_t setAside = 0;  // rows the server refused for their content
  // Rows that found the spool locked by another program and wait in files
  // of their own beside it (counted in waiting too), and the newest one.
  std::size_t beside = 0;
  std::string besideFile;
};

// A row the server refused for its content, kept aside in the spool with
// the server's reason.
struct SetAsideRow {
  UpdateRecord row;
  std::string reason;
};

// A record as the programs use it: rows in, the history out, and rows that
// wait for a server sent on. Which store is behind it is known only to
// open_record().
class RecordStore : public RecordWriter {
 public:
  // Rows newest first, all or one serial number's. Throws RecordError.
  virtual std::vector<UpdateRecord> history(std::optional<int> serialNumber = std::nullopt) = 0;
  // Sends the rows that wait, waiting at most `within` for the attempt to end;
  // a store that writes directly has nothing waiting.
  virtual ForwardState forward(std::chrono::milliseconds within) {
    (void)within;
    return {};
  }
  // Where the rows stand now, without trying to send them.
  virtual ForwardState state() { return {}; }
  // Whether rows go to a server through a spool.
  virtual bool forwards() const { return false; }
  // The rows set aside, oldest first.
  virtual std::vector<SetAsideRow> set_aside_rows() { return {}; }
  // Ends the sending for good, waiting at most grace: a round in progress is
  // cancelled, and a sending thread still inside the client library after
  // grace is left behind (it touches nothing of the caller's). Rows written
  // afterwards still reach the spool. Idempotent; the destructor calls it.
  virtual void stop(std::chrono::milliseconds grace) { (void)grace; }
};

// The local file: SQLite in WAL mode with a busy timeout, so several
// programs on one PC can write it at once. Not for network shares.
class SqliteRecord : public RecordStore {
 public:
  // Opens or creates the file and its table, and makes sure a row could be
  // written now. Throws RecordError.
  explicit SqliteRecord(const std::string& path);
  ~SqliteRecord() override;
  SqliteRecord(const SqliteRecord&) = delete;
  SqliteRecord& operator=(const SqliteRecord&) = delete;

  void write(const UpdateRecord& record) override;
  std::vector<UpdateRecord> history(std::optional<int> serialNumber = std::nullopt) override;
  // The oldest rows first, at most limit of them: what a spool sends next.
  std::vector<UpdateRecord> oldest(std::size_t limit);
  // Removes the row with this update_uuid. By the uuid, never by the id:
  // another program sharing the file may have removed the row read and
  // written a new one since; a row already gone is no error.
  void remove_row(const std::string& updateUuid);
  std::size_t count();
  // Moves the row with this update_uuid out of the rows to send, into the
  // rows set aside, with the reason and the time; in one transaction. A row
  // another program has sent or set aside meanwhile is left alone.
  void set_aside(const std::string& updateUuid, const std::string& reason);
  // Adds a row unless one with its update_uuid is there already; returns
  // whether it was added. Throws RecordError.
  bool write_once(const UpdateRecord& record);
  // The rows set aside, oldest first, and how many there are.
  std::vector<SetAsideRow> set_aside_rows() override;
  std::size_t set_aside_count();
  // How long a statement waits for another program's lock before it fails
  // (10 s unless set).
  void set_busy_timeout(std::chrono::milliseconds wait);
  // Gives rows without an update_uuid (from files of the first shape) one
  // each, kept in the file, so that they can be forwarded and land once.
  void assign_missing_uuids();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

inline constexpr const char* DEFAULT_RECORD_FILE = "tarvex-updates.sqlite";

// text as valid UTF-8: every byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD. Text is stored so, whatever a file name or a
// device said.
std::string valid_utf8(const std::string& text);

// Now as ISO 8601 UTC with milliseconds: 2026-12-14T15:02:34.123Z.
std::string utc_now();

// A random (version 4) UUID in its usual text form.
std::string new_uuid();
// A UUID that depends only on content: for rows written before stations
// made one per attempt.
std::string content_uuid(const std::string& content);

}  // namespace record
