// The plant's record on a PostgreSQL server, through libpq. Rows reach it
// through a spool (spooled_record.h); this store alone sends one row and
// reads the history.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "record/update_record.h"

namespace record {

// Whether target names a server rather than a file: a postgresql:// or
// postgres:// address, or anything libpq reads as a key=value connection
// string (host=db user=station dbname=tarvex), or that starts like one with
// a name libpq knows (then refused by check_address, never taken for a
// file that might be named after a password).
bool is_server_target(const std::string& target);

// The address as it may be shown: rebuilt from libpq's reading of it,
// without the password. A target libpq cannot read is shown only by its
// scheme.
std::string shown_address(const std::string& target);

// Whether the address itself holds a password (in any of its forms).
bool address_has_password(const std::string& target);

// Said once when the password stands in an address given on the command line.
inline const char* const PASSWORD_ON_COMMAND_LINE_TEXT =
    "The record server's password is given on the command line, where other users of this "
    "computer can read it; put it in a password file instead (see README).";

// A password file that libpq would not read for this address (others may
// read it, or it is no plain file): the line that says so and what to do.
// None when the address or PGPASSWORD gives the password, when the file is
// fine or absent, and on Windows, where libpq checks nothing. Said once by
// the program before it connects; the store then keeps the file from libpq,
// whose own warning would come at every connection.
std::optional<std::string> password_file_problem(const std::string& target);

// Checks the address without any network: unknown option names, option
// values libpq refuses, number options that are not numbers. Throws
// RecordConfigError with the reason (never with the password).
void check_address(const std::string& target);

// Hides a password given inside a server address: `text` with every form of
// the password in `target` (as written, and as libpq decodes it) replaced by
// "****". A last guard for texts that may quote an address; the library
// itself shows addresses only through shown_address().
std::string mask_password(const std::string& text, const std::string& target);

// Where the package installs the tables' SQL, which the database's owner
// runs once (psql -f) before the stations get their rights.
inline constexpr const char* SERVER_SCHEMA_FILE =
    "/usr/share/tarvex-firmware-update/record-schema.sql";

// That SQL's text, as built in: a station whose role may create tables runs
// the same when they are missing.
const char* server_schema_sql();

// The server cannot be reached now (no answer, connection lost, server
// starting or stopping): rows wait and are sent later.
class RecordUnreachable : public RecordError {
 public:
  using RecordError::RecordError;
};

// One connection to the server. Not built in every build (see
// server_record_built()).
class ServerRecord : public RecordStore {
 public:
  // Connects, and creates the tables and the view when they are missing.
  // Throws RecordConfigError for an address, login, database or table that
  // can never work, RecordUnreachable when the server does not answer.
  // Once giveUp is set (from any thread), a statement waiting for the server
  // is given up at once, also while connecting: RecordUnreachable.
  explicit ServerRecord(const std::string& target,
                        std::shared_ptr<const std::atomic<bool>> giveUp = nullptr);
  ~ServerRecord() override;
  ServerRecord(const ServerRecord&) = delete;
  ServerRecord& operator=(const ServerRecord&) = delete;

  // Sends one row; a row whose update_uuid is already there is left as it
  // is. Returns whether the server committed it (or had it already). Throws
  // RecordUnreachable when the connection was lost on the way (the row may
  // or may not have been committed), RecordError when the server refused it.
  void write(const UpdateRecord& record) override;
  std::vector<UpdateRecord> history(std::optional<int> serialNumber = std::nullopt) override;

  // Any thread: asks the server to cancel the statement in progress (a
  // write waiting on a lock), so that the thread in write() returns soon
  // with RecordUnreachable. Does nothing when no statement runs.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Whether this build can talk to a server (the Windows build may lack libpq).
bool server_record_built();

}  // namespace record
