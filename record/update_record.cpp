/*
 * Keeps one row per update attempt in an SQLite file, beside a second table for rows a server
 * refused. Opening a file first brings its tables to the current shape, so the later statements
 * can name every column in COLUMNS without asking whether it exists. Rows go in through
 * Impl::insert and come out through row_at, both of which follow the order of COLUMNS, so the
 * three change together. Each SqliteRecord has one connection, and the mutex in its Impl lets one
 * method at a time use it. A unique index on update_uuid keeps an attempt from being stored twice;
 * content_uuid and new_uuid make the values for rows that came without one.
 */
#include "record/update_record.h"

#include "platform/clock.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <utility>

namespace record {

namespace {

// The columns after id, in table order.
constexpr const char* COLUMNS =
    "started_at, finished_at, station, port, device_type, serial_number, software_version, "
    "firmware_id_before, build_time_before, firmware_id_after, build_time_after, image_name, "
    "image_size, image_sha256, keep_settings, settings_sha256_before, settings_sha256_after, "
    "verifications, repairs, outcome, message, update_uuid, image_version, image_key_id, baud, "
    "chip_uid, flasher, flasher_baud, image_software_version, software_version_before, "
    "software_version_after, image_file_sha256";

// The columns of files of the second shape, which the rebuild copies.
constexpr const char* COLUMNS_2 =
    "started_at, finished_at, station, port, device_type, serial_number, software_version, "
    "firmware_id_before, build_time_before, firmware_id_after, build_time_after, image_name, "
    "image_size, image_sha256, keep_settings, settings_sha256_before, settings_sha256_after, "
    "verifications, repairs, outcome, message, update_uuid, image_version, image_key_id, baud";

// Run by migrate() for a new file and again for a rebuild. update_uuid may be NULL here because
// rows copied from old files can lack it until assign_missing_uuids() fills it in. The CHECK makes
// an insert with any other outcome fail.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS updates ("
    // AUTOINCREMENT: an id is never given twice, so a program that still
    // holds a row read a while ago can never take another row for it.
    "id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL, finished_at TEXT NOT NULL, "
    "station TEXT, port TEXT, device_type INTEGER, serial_number INTEGER, "
    "software_version INTEGER, firmware_id_before TEXT, build_time_before TEXT, "
    "firmware_id_after TEXT, build_time_after TEXT, image_name TEXT, image_size INTEGER, "
    "image_sha256 TEXT, keep_settings INTEGER NOT NULL, settings_sha256_before TEXT, "
    "settings_sha256_after TEXT, verifications INTEGER, repairs INTEGER, "
    "outcome TEXT NOT NULL CHECK (outcome IN ('ok', 'failed', 'interrupted')), message TEXT, "
    "update_uuid TEXT, image_version TEXT, image_key_id TEXT, baud INTEGER, chip_uid TEXT, "
    "flasher TEXT, flasher_baud INTEGER, image_software_version INTEGER, "
    "software_version_before INTEGER, software_version_after INTEGER, image_file_sha256 TEXT)";

// Rows a server refused for their content, moved out of a spool's queue:
// the row as it was, the server's reason and when. Made by the first row
// set aside, so that a station's own record file does not gain it.
constexpr const char* CREATE_SET_ASIDE =
    "CREATE TABLE IF NOT EXISTS set_aside ("
    "id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, finished_at TEXT NOT NULL, "
    "station TEXT, port TEXT, device_type INTEGER, serial_number INTEGER, "
    "software_version INTEGER, firmware_id_before TEXT, build_time_before TEXT, "
    "firmware_id_after TEXT, build_time_after TEXT, image_name TEXT, image_size INTEGER, "
    "image_sha256 TEXT, keep_settings INTEGER NOT NULL, settings_sha256_before TEXT, "
    "settings_sha256_after TEXT, verifications INTEGER, repairs INTEGER, outcome TEXT NOT NULL, "
    "message TEXT, update_uuid TEXT, image_version TEXT, image_key_id TEXT, baud INTEGER, "
    "chip_uid TEXT, flasher TEXT, flasher_baud INTEGER, image_software_version INTEGER, "
    "software_version_before INTEGER, software_version_after INTEGER, image_file_sha256 TEXT, "
    "reason TEXT NOT NULL, set_aside_at TEXT NOT NULL)";

// Columns that files of the first shape (no schema_version table) lack.
struct AddedColumn {
  // Name and type are pasted into ALTER TABLE as text, since SQLite binds values and not
  // identifiers; they have to stay constants of this code.
  const char* name;
  const char* type;
};
// None has a default or NOT NULL, so rows already in the file read NULL in them. The types match
// those in CREATE_TABLE, which gives old and new files the same columns.
constexpr AddedColumn ADDED_IN_2[] = {
    {"update_uuid", "TEXT"},
    {"image_version", "TEXT"},
    {"image_key_id", "TEXT"},
    {"baud", "INTEGER"},
};
// Applied to set_aside as well as updates, because set_aside() copies a row between the two by the
// full COLUMNS list.
constexpr AddedColumn ADDED_IN_3[] = {
    {"chip_uid", "TEXT"},
    {"flasher", "TEXT"},
    {"flasher_baud", "INTEGER"},
    {"image_software_version", "INTEGER"},
    {"software_version_before", "INTEGER"},
    {"software_version_after", "INTEGER"},
    {"image_file_sha256", "TEXT"},
};

// Long enough for a few dozen stations' rows queued behind one writer.
constexpr int BUSY_TIMEOUT_MS = 10000;

// Owns one prepared statement and finalizes it at the end of its scope, also when an exception
// passes. The scopes matter: a SELECT stepped to a row stays open until then, and sqlite3_close
// refuses a connection that still has statements.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // A failed prepare leaves _stmt null, so throwing here leaks nothing although the destructor
    // will not run. The -1 reads the SQL up to its terminating zero.
    if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK)
      throw RecordError(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return _stmt; }

 private:
  sqlite3_stmt* _stmt = nullptr;
};

// Every text column is stored as valid UTF-8, whatever a file name or a
// device said: the server refuses anything else, and one such row would
// otherwise hold up the rows behind it.
void bind(sqlite3_stmt* stmt, int index, const std::string& value) {
  const std::string text = valid_utf8(value);
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once: text is a local that is gone before the
  // statement is stepped.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
// No value is stored as NULL, an empty string as '', so the two stay distinct in the file.
void bind(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (value)
    bind(stmt, index, *value);
  else
    sqlite3_bind_null(stmt, index);
}
void bind(sqlite3_stmt* stmt, int index, const std::optional<int>& value) {
  if (value)
    sqlite3_bind_int(stmt, index, *value);
  else
    sqlite3_bind_null(stmt, index);
}
void bind(sqlite3_stmt* stmt, int index, long long value) {
  sqlite3_bind_int64(stmt, index, value);
}

// Read back as valid UTF-8 too: files written before text was checked, or
// by hand, may hold anything.
std::optional<std::string> text_at(sqlite3_stmt* stmt, int column) {
  // The type is asked before the text is fetched, because sqlite3_column_text may convert the
  // value and the reported type is undefined after that.
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  // Text first, byte count second: the count then belongs to the UTF-8 form just fetched. Using
  // the count also keeps text with a zero byte inside whole.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return valid_utf8(
      std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
}
// As stored, for values that must stay byte for byte what older versions
// of the programs computed from them.
std::string raw_text_at(sqlite3_stmt* stmt, int column) {
  // NULL comes back as an empty string here, where text_at would return nullopt.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(text ? text : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}
std::optional<int> int_at(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(stmt, column);
}

}  // namespace

// One connection and the mutex that serializes it. The lock also keeps sqlite3_errmsg and
// sqlite3_changes tied to the caller's own statement. insert() and rows() take it themselves, so
// their callers must not hold it; exec() and the has_ helpers take none and rely on the caller,
// since std::mutex cannot be locked twice by one thread. migrate() runs without it, from the
// constructor, before the object can be shared.
struct SqliteRecord::Impl {
  sqlite3* db = nullptr;
  std::string path;
  std::mutex lock;

  // Being noreturn lets functions that return a value end a catch block with this call and no
  // return.
  [[noreturn]] void fail(const std::string& what) {
    throw RecordError("Cannot use the record file '" + path + "': " + what + ".");
  }
  void migrate();
  bool insert(const UpdateRecord& r, bool once);
  std::vector<UpdateRecord> rows(const std::string& sql, std::optional<int> serialNumber);
  bool has_table(const char* name);
  bool has_column(const char* table, const char* column);
  bool autoincrement();
  void exec(const std::string& sql) { exec(sql.c_str()); }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied and SQLite's buffer freed before fail() throws, otherwise the buffer
      // would leak.
      std::string text = error ? error : sqlite3_errmsg(db);
      sqlite3_free(error);
      fail(text);
    }
  }
};

bool SqliteRecord::Impl::has_table(const char* name) {
  Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  // SQLITE_STATIC skips the copy: the caller's name outlives this statement.
  sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

bool SqliteRecord::Impl::has_column(const char* table, const char* column) {
  Statement stmt(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt.get(), 2, column, -1, SQLITE_STATIC);
  return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

bool SqliteRecord::Impl::autoincrement() {
  // sqlite_master keeps the text of the CREATE statement, and the keyword is looked for in it. A
  // file without an updates table gives false.
  Statement stmt(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'updates'");
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  return text && std::string(text).find("AUTOINCREMENT") != std::string::npos;
}

// Brings a new file, or one written by an older version of the programs, to
// SCHEMA_VERSION inside one transaction, so that two programs opening an old
// file at once cannot both add a column, and no row is lost on the way.
void SqliteRecord::Impl::migrate() {
  // IMMEDIATE takes the write lock before the first look at the tables, so what has_table() and
  // has_column() answer holds until COMMIT. A second program waits here within its busy timeout
  // and then finds the columns already added.
  exec("BEGIN IMMEDIATE");
  try {
    // A file without a schema_version table counts as version 1, whether it is of the first shape
    // or brand new; existed tells these apart further down.
    int version = 1;
    if (has_table("schema_version")) {
      // This statement ends with its block, before the table changes below: SQLite refuses DROP
      // TABLE while a SELECT on the same connection is still open.
      Statement stmt(db, "SELECT max(version) FROM schema_version");
      if (sqlite3_step(stmt.get()) == SQLITE_ROW) version = sqlite3_column_int(stmt.get(), 0);
    } else {
      exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
    }
    // Checked before updates is touched. The exception goes through the catch below, so the
    // transaction is rolled back and the newer file stays as it was.
    if (version > SCHEMA_VERSION)
      fail("it was written by a newer version of the programs (table version " +
           std::to_string(version) + ")");
    const bool existed = has_table("updates");
    if (existed) {
      // Has to come before the rebuild, whose copy names all of COLUMNS_2, these four included.
      // Each column is checked by itself and not by the version number, so one that is already
      // there is passed over.
      for (const AddedColumn& c : ADDED_IN_2)
        if (!has_column("updates", c.name))
          exec(std::string("ALTER TABLE updates ADD COLUMN ") + c.name + " " + c.type);
      // SQLite cannot add AUTOINCREMENT to an existing table, hence the detour through a second
      // one. The rename comes first because CREATE_TABLE says IF NOT EXISTS and would do nothing
      // while the old table held the name.
      if (!autoincrement()) {
        // Rebuilt with its ids as they are; the sequence starts past the
        // highest one, so no id ever comes back.
        exec("ALTER TABLE updates RENAME TO updates_before_3");
        exec(CREATE_TABLE);
        // Inserting explicit ids also moves the AUTOINCREMENT sequence: after copying ids 3 and 7
        // the next new row gets 8. Columns outside COLUMNS_2 are left NULL.
        exec(std::string("INSERT INTO updates (id, ") + COLUMNS_2 + ") SELECT id, " + COLUMNS_2 +
             " FROM updates_before_3 ORDER BY id");
        // Dropping the old table takes its indexes with it, also one named updates_update_uuid
        // that followed the rename. That is why the index is made only further down: made earlier,
        // IF NOT EXISTS would have found the old one and skipped it.
        exec("DROP TABLE updates_before_3");
      }
      // Adds nothing after a rebuild, since CREATE_TABLE already has these columns; it serves
      // files that had AUTOINCREMENT but not yet these.
      for (const AddedColumn& c : ADDED_IN_3)
        if (!has_column("updates", c.name))
          exec(std::string("ALTER TABLE updates ADD COLUMN ") + c.name + " " + c.type);
    }
    // Creates the table in a new file and does nothing in one that has it by now.
    exec(CREATE_TABLE);
    // The table exists only where a row has been set aside. Without these columns the INSERT in
    // set_aside(), which names all of COLUMNS, would fail on an older file.
    if (has_table("set_aside"))
      for (const AddedColumn& c : ADDED_IN_3)
        if (!has_column("set_aside", c.name))
          exec(std::string("ALTER TABLE set_aside ADD COLUMN ") + c.name + " " + c.type);
    // insert() depends on this index: SQLite rejects ON CONFLICT (update_uuid) when no unique
    // index matches it. NULLs count as distinct in a unique index, so several old rows without a
    // value do not collide.
    exec("CREATE UNIQUE INDEX IF NOT EXISTS updates_update_uuid ON updates (update_uuid)");
    // The table is emptied before the insert so that it holds a single version row. A current file
    // that already had its updates table is left unwritten.
    if (version < SCHEMA_VERSION || !existed) {
      exec("DELETE FROM schema_version");
      exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(SCHEMA_VERSION) + ")");
    }
    exec("COMMIT");
  } catch (...) {
    // The result is ignored on purpose: a failing ROLLBACK must not replace the exception that
    // tells what went wrong.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Throws RecordError unless the file could be opened, migrated and locked for writing, so an
// object that exists has a usable connection.
SqliteRecord::SqliteRecord(const std::string& path) : _impl(std::make_unique<Impl>()) {
  _impl->path = path;
  if (sqlite3_open_v2(path.c_str(), &_impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message belongs to it, so it
    // is copied before the close; no handle at all means that memory ran out.
    std::string text = _impl->db ? sqlite3_errmsg(_impl->db) : "out of memory";
    sqlite3_close(_impl->db);
    _impl->db = nullptr;
    _impl->fail(text);
  }
  try {
    // Set before the first statement, so that the switch to WAL and migrate() already wait for
    // another program's lock instead of failing at once.
    sqlite3_busy_timeout(_impl->db, BUSY_TIMEOUT_MS);
    // In WAL mode readers and the one writer do not block each other, which suits the three
    // connections SpooledRecord holds to one spool. It also creates the -wal and -shm files beside
    // the database.
    _impl->exec("PRAGMA journal_mode=WAL");
    _impl->migrate();
    // Take the write lock once, so a file that cannot be written is found now
    // and not after the first unit has been updated.
    _impl->exec("BEGIN IMMEDIATE; ROLLBACK");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and Impl does not close
    // the handle itself, so it is closed here.
    sqlite3_close(_impl->db);
    _impl->db = nullptr;
    throw;
  }
}

SqliteRecord::~SqliteRecord() {
  // No statement can still be open here: each Statement is a local of the method that uses it.
  if (_impl && _impl->db) sqlite3_close(_impl->db);
}

// A second row with the same update_uuid is an error here and throws, where write_once() passes
// over it.
void SqliteRecord::write(const UpdateRecord& r) { _impl->insert(r, false); }

// Returns false when a row with this update_uuid is already there; that row is left as it is. This
// makes it harmless for two programs to take in the same file beside the spool.
bool SqliteRecord::write_once(const UpdateRecord& r) { return _impl->insert(r, true); }

bool SqliteRecord::Impl::insert(const UpdateRecord& r, bool once) {
  std::lock_guard guard(lock);
  const std::string sql =
      std::string("INSERT INTO updates (") + COLUMNS +
      ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" +
      // Only a row of the same attempt is let go; any other fault still fails.
      (once ? " ON CONFLICT (update_uuid) DO NOTHING" : "");
  try {
    Statement stmt(db, sql.c_str());
    sqlite3_stmt* s = stmt.get();
    // Parameters count from 1 and follow COLUMNS. A new column needs its name there, one more
    // question mark, a bind at the same place, a read in row_at() and an entry in both CREATE
    // statements; a bind out of place would store values under the wrong column without an error.
    int i = 0;
    bind(s, ++i, r.started_at);
    bind(s, ++i, r.finished_at);
    bind(s, ++i, r.station);
    bind(s, ++i, r.port);
    bind(s, ++i, r.device_type);
    bind(s, ++i, r.serial_number);
    bind(s, ++i, r.software_version);
    bind(s, ++i, r.firmware_id_before);
    bind(s, ++i, r.build_time_before);
    bind(s, ++i, r.firmware_id_after);
    bind(s, ++i, r.build_time_after);
    bind(s, ++i, r.image_name);
    bind(s, ++i, r.image_size);
    bind(s, ++i, r.image_sha256);
    bind(s, ++i, static_cast<long long>(r.keep_settings ? 1 : 0));
    bind(s, ++i, r.settings_sha256_before);
    bind(s, ++i, r.settings_sha256_after);
    bind(s, ++i, static_cast<long long>(r.verifications));
    bind(s, ++i, static_cast<long long>(r.repairs));
    bind(s, ++i, r.outcome);
    bind(s, ++i, r.message);
    // Made only when the caller gave none. The value is random, so writing such a row twice keeps
    // two rows even with once set.
    bind(s, ++i, r.update_uuid.empty() ? new_uuid() : r.update_uuid);
    bind(s, ++i, r.image_version);
    bind(s, ++i, r.image_key_id);
    bind(s, ++i, r.baud);
    bind(s, ++i, r.chip_uid);
    bind(s, ++i, r.flasher);
    bind(s, ++i, r.flasher_baud);
    bind(s, ++i, r.image_software_version);
    bind(s, ++i, r.software_version_before);
    bind(s, ++i, r.software_version_after);
    bind(s, ++i, r.image_file_sha256);
    const int rc = sqlite3_step(s);
    // Reached once the busy timeout has run out. The separate type lets SpooledRecord::write()
    // tell a locked file from a broken one and keep the row beside the spool.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
      throw RecordBusy("Cannot use the record file '" + path + "': " + sqlite3_errmsg(db) + ".");
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    // DO NOTHING changes no row, so the count is 0 and the result false; a row that went in counts
    // 1.
    return sqlite3_changes(db) > 0;
  } catch (const RecordError&) {
    // A RecordError goes on with its own type and text, so callers can still tell RecordBusy
    // apart. Other standard exceptions, a failed allocation for one, become a RecordError through
    // fail(). The methods below follow the same pattern.
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

std::vector<UpdateRecord> SqliteRecord::history(std::optional<int> serialNumber) {
  std::string sql = std::string("SELECT id, ") + COLUMNS + " FROM updates";
  // The placeholder exists only with a serial number, the same condition under which rows() binds
  // parameter 1.
  if (serialNumber) sql += " WHERE serial_number = ?";
  // Newest first; the id decides between rows that finished at the same time.
  sql += " ORDER BY finished_at DESC, id DESC";
  return _impl->rows(sql, serialNumber);
}

std::vector<UpdateRecord> SqliteRecord::oldest(std::size_t limit) {
  // AUTOINCREMENT ids only grow, so id order is the order of writing. SpooledRecord reads a batch
  // this way, removes each row once it is settled and asks again, which moves it through the
  // queue.
  const std::string sql = std::string("SELECT id, ") + COLUMNS +
                          " FROM updates ORDER BY id LIMIT " + std::to_string(limit);
  return _impl->rows(sql, std::nullopt);
}

std::size_t SqliteRecord::count() {
  std::lock_guard guard(_impl->lock);
  try {
    Statement stmt(_impl->db, "SELECT count(*) FROM updates");
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) _impl->fail(sqlite3_errmsg(_impl->db));
    return static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 0));
  } catch (const RecordError&) {
    throw;
  } catch (const std::exception& e) {
    _impl->fail(e.what());
  }
}

void SqliteRecord::assign_missing_uuids() {
  std::lock_guard guard(_impl->lock);
  try {
    // The value comes from what the row holds, so that two copies of one
    // station's file, forwarded one after the other, agree on it.
    std::vector<std::pair<long long, std::string>> ids;
    {
      // quote() turns NULL into the word NULL; joined bare, one NULL column would make the whole
      // text NULL. The id is part of it, so two otherwise equal rows of one file get different
      // values and do not hit the unique index. The fields and their order must stay as they are:
      // a changed text gives a row already sent another update_uuid, and it would land twice.
      Statement stmt(_impl->db,
                     "SELECT id, quote(id) || '|' || quote(started_at) || '|' || "
                     "quote(finished_at) || '|' || quote(station) || '|' || quote(port) || '|' || "
                     "quote(serial_number) || '|' || quote(outcome) || '|' || quote(message) "
                     "FROM updates WHERE coalesce(update_uuid, '') = ''");
      // The rows are gathered first and updated after the SELECT is finalized, so the updates do
      // not change what is being read.
      while (sqlite3_step(stmt.get()) == SQLITE_ROW)
        ids.emplace_back(sqlite3_column_int64(stmt.get(), 0), raw_text_at(stmt.get(), 1));
    }
    // Each UPDATE commits by itself. After a failure half-way the rows done keep their values, and
    // the next call picks up only the rest.
    for (const auto& [id, content] : ids) {
      Statement stmt(_impl->db, "UPDATE updates SET update_uuid = ? WHERE id = ?");
      bind(stmt.get(), 1, content_uuid(content));
      bind(stmt.get(), 2, id);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) _impl->fail(sqlite3_errmsg(_impl->db));
    }
  } catch (const RecordError&) {
    throw;
  } catch (const std::exception& e) {
    _impl->fail(e.what());
  }
}

namespace {
// One row in COLUMNS order after its id; column counts on past the row.
UpdateRecord row_at(sqlite3_stmt* s, int& c) {
  UpdateRecord r;
  // Column 0 is the id and the 32 names of COLUMNS follow, so c leaves at 33 when it came in as 0.
  // set_aside_rows() relies on that to find its reason column.
  r.id = sqlite3_column_int64(s, c++);
  // Fields that are not optional turn NULL into an empty string. For update_uuid this means that
  // NULL and '' both read as missing, as assign_missing_uuids() also treats them.
  r.started_at = text_at(s, c++).value_or("");
  r.finished_at = text_at(s, c++).value_or("");
  r.station = text_at(s, c++).value_or("");
  r.port = text_at(s, c++).value_or("");
  r.device_type = int_at(s, c++);
  r.serial_number = int_at(s, c++);
  r.software_version = int_at(s, c++);
  r.firmware_id_before = text_at(s, c++);
  r.build_time_before = text_at(s, c++);
  r.firmware_id_after = text_at(s, c++);
  r.build_time_after = text_at(s, c++);
  r.image_name = text_at(s, c++).value_or("");
  r.image_size = sqlite3_column_int64(s, c++);
  r.image_sha256 = text_at(s, c++).value_or("");
  r.keep_settings = sqlite3_column_int(s, c++) != 0;
  r.settings_sha256_before = text_at(s, c++);
  r.settings_sha256_after = text_at(s, c++);
  r.verifications = sqlite3_column_int(s, c++);
  r.repairs = sqlite3_column_int(s, c++);
  r.outcome = text_at(s, c++).value_or("");
  r.message = text_at(s, c++).value_or("");
  r.update_uuid = text_at(s, c++).value_or("");
  r.image_version = text_at(s, c++);
  r.image_key_id = text_at(s, c++);
  r.baud = int_at(s, c++);
  r.chip_uid = text_at(s, c++);
  r.flasher = text_at(s, c++);
  r.flasher_baud = int_at(s, c++);
  r.image_software_version = int_at(s, c++);
  r.software_version_before = int_at(s, c++);
  r.software_version_after = int_at(s, c++);
  r.image_file_sha256 = text_at(s, c++);
  return r;
}
}  // namespace

std::vector<UpdateRecord> SqliteRecord::Impl::rows(const std::string& sql,
                                                   std::optional<int> serialNumber) {
  std::lock_guard guard(lock);
  std::vector<UpdateRecord> rows;
  try {
    Statement stmt(db, sql.c_str());
    sqlite3_stmt* s = stmt.get();
    if (serialNumber) sqlite3_bind_int(s, 1, *serialNumber);
    int rc;
    // rc outlives the loop because it ends on errors too: only SQLITE_DONE means that all rows
    // were read. Otherwise fail() throws and the partial list is dropped.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      int c = 0;
      rows.push_back(row_at(s, c));
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
  } catch (const RecordError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return rows;
}

void SqliteRecord::set_busy_timeout(std::chrono::milliseconds wait) {
  std::lock_guard guard(_impl->lock);
  // Replaces the wait the constructor set, for this connection only. The clamp keeps the cast
  // within int: a day is 86,400,000 ms. Zero or less means a locked file fails at once.
  sqlite3_busy_timeout(_impl->db, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                      wait.count(), 0, 24 * 3600 * 1000)));
}

void SqliteRecord::remove_row(const std::string& updateUuid) {
  std::lock_guard guard(_impl->lock);
  try {
    Statement stmt(_impl->db, "DELETE FROM updates WHERE update_uuid = ?");
    bind(stmt.get(), 1, updateUuid);
    // A DELETE that matches nothing also ends in SQLITE_DONE, so removing a row that is already
    // gone is no error.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) _impl->fail(sqlite3_errmsg(_impl->db));
  } catch (const RecordError&) {
    throw;
  } catch (const std::exception& e) {
    _impl->fail(e.what());
  }
}

void SqliteRecord::set_aside(const std::string& updateUuid, const std::string& reason) {
  std::lock_guard guard(_impl->lock);
  // In one transaction: the row is in exactly one of the two tables, even
  // when the program ends half-way.
  _impl->exec("BEGIN IMMEDIATE");
  try {
    // Inside the transaction as well: a failure further down takes a newly made table back with
    // it.
    _impl->exec(CREATE_SET_ASIDE);
    // The row is copied within SQLite, column by column in COLUMNS order. id is left out, so the
    // row gets a new one in set_aside. The placeholders count in the order of the text: reason is
    // 1, the time 2 and the update_uuid 3.
    const std::string sql = std::string("INSERT INTO set_aside (") + COLUMNS +
                            ", reason, set_aside_at) SELECT " + COLUMNS +
                            ", ?, ? FROM updates WHERE update_uuid = ?";
    {
      Statement stmt(_impl->db, sql.c_str());
      bind(stmt.get(), 1, reason);
      bind(stmt.get(), 2, utc_now());
      bind(stmt.get(), 3, updateUuid);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) _impl->fail(sqlite3_errmsg(_impl->db));
    }
    {
      Statement stmt(_impl->db, "DELETE FROM updates WHERE update_uuid = ?");
      bind(stmt.get(), 1, updateUuid);
      if (sqlite3_step(stmt.get()) != SQLITE_DONE) _impl->fail(sqlite3_errmsg(_impl->db));
    }
    _impl->exec("COMMIT");
  } catch (const std::exception& e) {
    // The exception already holds its own copy of the message, so the ROLLBACK cannot overwrite
    // it. BEGIN stands before the try, because when it fails there is no transaction to end.
    sqlite3_exec(_impl->db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (dynamic_cast<const RecordError*>(&e)) throw;
    _impl->fail(e.what());
  }
}

std::vector<SetAsideRow> SqliteRecord::set_aside_rows() {
  std::lock_guard guard(_impl->lock);
  std::vector<SetAsideRow> rows;
  try {
    // No table means that nothing was ever set aside. It is not created here, so that asking
    // leaves a station's own record file unchanged.
    if (!_impl->has_table("set_aside")) return rows;
    const std::string sql =
        std::string("SELECT id, ") + COLUMNS + ", reason FROM set_aside ORDER BY id";
    Statement stmt(_impl->db, sql.c_str());
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      int c = 0;
      SetAsideRow r;
      r.row = row_at(stmt.get(), c);
      // row_at() has moved c on to the column after COLUMNS, which is reason in this SELECT.
      r.reason = text_at(stmt.get(), c).value_or("");
      rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) _impl->fail(sqlite3_errmsg(_impl->db));
  } catch (const RecordError&) {
    throw;
  } catch (const std::exception& e) {
    _impl->fail(e.what());
  }
  return rows;
}

std::size_t SqliteRecord::set_aside_count() {
  std::lock_guard guard(_impl->lock);
  try {
    // Without this check preparing the count would fail on a file that has no set_aside table yet.
    if (!_impl->has_table("set_aside")) return 0;
    Statement stmt(_impl->db, "SELECT count(*) FROM set_aside");
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) _impl->fail(sqlite3_errmsg(_impl->db));
    return static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 0));
  } catch (const RecordError&) {
    throw;
  } catch (const std::exception& e) {
    _impl->fail(e.what());
  }
}

std::string utc_now() { return platform::utc_time_text(); }

namespace {
std::string uuid_text(std::uint8_t b[16]) {
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}
}  // namespace

// A UUID of version 8 (custom) from two 64-bit FNV-1a hashes of the text:
// the same text always gives the same value.
std::string content_uuid(const std::string& content) {
  // Both hashes read the same bytes, but h2 starts from another value and folds its high bits down
  // after each step, so the two halves do not run alike. A change to any constant here would give
  // rows already sent a new value.
  std::uint64_t h1 = 14695981039346656037ULL, h2 = 14695981039346656037ULL ^ 0x5bd1e995ULL;
  // Unsigned, because a plain char may be negative for bytes from 0x80 on and would then flip the
  // upper bits of the hash as well.
  for (unsigned char c : content) {
    h1 = (h1 ^ c) * 1099511628211ULL;
    h2 = (h2 ^ c) * 1099511628211ULL;
    h2 ^= h2 >> 29;
  }
  std::uint8_t b[16];
  for (int k = 0; k < 8; ++k) {
    // Taken by shifts, lowest byte first, so the result does not depend on the machine's byte
    // order. With h1 = 0x1122334455667788 the text starts 88776655-4433-8211: b[6] was 0x22 and
    // becomes 0x82 through the version bits below.
    b[k] = static_cast<std::uint8_t>(h1 >> (8 * k));
    b[8 + k] = static_cast<std::uint8_t>(h2 >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x80);  // version 8
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid_text(b);
}

std::string new_uuid() {
  // One generator serves the whole process, and std::random_device does not promise to stand calls
  // from two threads at once; hence the lock around the draws.
  static std::mutex lock;
  static std::random_device device;
  std::uint8_t b[16];
  {
    std::lock_guard guard(lock);
    // Four draws of 32 bits, each split into 4 bytes, fill the 16.
    for (int i = 0; i < 16; i += 4) {
      const std::uint32_t v = device();
      for (int k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid_text(b);
}

}  // namespace record

namespace record {

// One U+FFFD per byte that does not belong to a well-formed sequence (the
// table of well-formed sequences in the Unicode standard, section 3.9):
// overlong forms, surrogates, values past U+10FFFF and cut sequences.
std::string valid_utf8(const std::string& text) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  // Enough for text that is already valid, which comes out unchanged; checking it on writing and
  // again on reading therefore alters nothing more. Each replacement takes 3 bytes for 1, so the
  // string may still grow.
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong below
      if (c == 0xED) high = 0x9F;  // surrogates above
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong below
      if (c == 0xF4) high = 0x8F;  // past U+10FFFF above
    }
    // The length is checked against the end before the loop reads any following byte, so a
    // sequence cut off at the end of the text is never read past it.
    bool whole = length > 0 && i + length <= n;
    for (std::size_t k = 1; whole && k < length; ++k) {
      // Only the second byte has narrower bounds; the third and fourth may be anything from 0x80
      // to 0xBF.
      const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      whole = b[i + k] >= lo && b[i + k] <= hi;
    }
    if (whole) {
      out.append(text, i, length);
      i += length;
    } else {
      out += REPLACEMENT;
      // Moves on by one byte and not by the expected length, so good text after a broken start is
      // kept. For E2 82 41 the third byte does not fit: E2 and then 82 are each replaced, and 41
      // stays as the letter A.
      ++i;
    }
  }
  return out;
}

}  // namespace record
