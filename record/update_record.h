// The record of updates: one row per unit and attempt, written when the
// unit's update has ended, by the production command and by the window.
// Behind a small interface, so that the code running an update never knows
// which store it writes to.
#pragma once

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
};

// The version of the table's shape that this program writes; older files are
// brought up to it when opened.
inline constexpr int SCHEMA_VERSION = 2;

// A store that cannot be opened, written or read; what() says why.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Adds one row; safe to call from several threads. Throws RecordError.
  virtual void write(const UpdateRecord& record) = 0;
};

// The local file: SQLite in WAL mode with a busy timeout, so several
// programs on one PC can write it at once. Not for network shares.
class SqliteRecord : public RecordWriter {
 public:
  // Opens or creates the file and its table, and makes sure a row could be
  // written now. Throws RecordError.
  explicit SqliteRecord(const std::string& path);
  ~SqliteRecord() override;
  SqliteRecord(const SqliteRecord&) = delete;
  SqliteRecord& operator=(const SqliteRecord&) = delete;

  void write(const UpdateRecord& record) override;
  // Rows newest first, all or one serial number's.
  std::vector<UpdateRecord> history(std::optional<int> serialNumber = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

inline constexpr const char* DEFAULT_RECORD_FILE = "tarvex-updates.sqlite";

// Now as ISO 8601 UTC with milliseconds: 2026-12-14T15:02:34.123Z.
std::string utc_now();

// A random (version 4) UUID in its usual text form.
std::string new_uuid();

}  // namespace record
