#include "record/server_record.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#ifdef TARVEX_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace record {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The password as written in the address: in the user part
// (scheme://user:password@host) and as a parameter (?password=...).
std::vector<std::string> written_passwords(const std::string& target) {
  std::vector<std::string> found;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string::npos) return found;
  const std::size_t start = scheme + 3;
  const std::size_t end = target.find_first_of("/?", start);
  const std::string authority =
      target.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::size_t colon = authority.find(':');
    if (colon < at && colon + 1 < at) found.push_back(authority.substr(colon + 1, at - colon - 1));
  }
  const std::size_t query = target.find('?', start);
  if (query != std::string::npos) {
    for (std::size_t pos = query + 1; pos < target.size();) {
      std::size_t amp = target.find('&', pos);
      if (amp == std::string::npos) amp = target.size();
      const std::string pair = target.substr(pos, amp - pos);
      if (starts_with(pair, "password=") && pair.size() > 9) found.push_back(pair.substr(9));
      pos = amp + 1;
    }
  }
  return found;
}

}  // namespace

bool is_server_target(const std::string& target) {
  return starts_with(target, "postgresql://") || starts_with(target, "postgres://");
}

// Provisional until the record's owner replaces them with libpq's reading.
std::string shown_address(const std::string& target) { return mask_password(target, target); }
bool address_has_password(const std::string& target) { return !written_passwords(target).empty(); }
void check_address(const std::string&) {}

std::string mask_password(const std::string& text, const std::string& target) {
  if (!is_server_target(target)) return text;
  std::vector<std::string> secrets = written_passwords(target);
#ifdef TARVEX_HAVE_LIBPQ
  char* error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(target.c_str(), &error)) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) secrets.push_back(o->val);
    PQconninfoFree(options);
  }
  PQfreemem(error);
#endif
  // The longest first, so that a form containing another is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out = text;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos;) {
      out.replace(pos, secret.size(), "****");
      pos += 4;
    }
  }
  return out;
}

#ifndef TARVEX_HAVE_LIBPQ

bool server_record_built() { return false; }

struct ServerRecord::Impl {};

ServerRecord::ServerRecord(const std::string&) {
  throw RecordConfigError(
      "This build of the programs has no PostgreSQL client: record into a file here, and send "
      "it on with tarvex-update --forward on a machine that has one.");
}
ServerRecord::~ServerRecord() = default;
void ServerRecord::write(const UpdateRecord&) {}
void ServerRecord::cancel() {}
std::vector<UpdateRecord> ServerRecord::history(std::optional<int>) { return {}; }

#else

bool server_record_built() { return true; }

namespace {

// The server's table, in the order of the SQLite store's columns, with the
// types format_type() names them by.
struct Column {
  const char* name;
  const char* type;
  const char* declaration;
};
constexpr Column COLUMNS[] = {
    {"started_at", "timestamp with time zone", "timestamptz NOT NULL"},
    {"finished_at", "timestamp with time zone", "timestamptz NOT NULL"},
    {"station", "text", "text"},
    {"port", "text", "text"},
    {"device_type", "integer", "integer"},
    {"serial_number", "integer", "integer"},
    {"software_version", "integer", "integer"},
    {"firmware_id_before", "text", "text"},
    {"build_time_before", "text", "text"},
    {"firmware_id_after", "text", "text"},
    {"build_time_after", "text", "text"},
    {"image_name", "text", "text"},
    {"image_size", "bigint", "bigint"},
    {"image_sha256", "text", "text"},
    {"keep_settings", "boolean", "boolean NOT NULL"},
    {"settings_sha256_before", "text", "text"},
    {"settings_sha256_after", "text", "text"},
    {"verifications", "integer", "integer"},
    {"repairs", "integer", "integer"},
    {"outcome", "text", "text NOT NULL CHECK (outcome IN ('ok', 'failed', 'interrupted'))"},
    {"message", "text", "text"},
    {"update_uuid", "uuid", "uuid UNIQUE"},
    {"image_version", "text", "text"},
    {"image_key_id", "text", "text"},
    {"baud", "integer", "integer"},
};
constexpr int COLUMN_COUNT = sizeof COLUMNS / sizeof COLUMNS[0];

// The shape of the server's tables that this program writes.
constexpr int SERVER_SCHEMA_VERSION = 1;

// Held while the tables are created, so that stations starting together
// against an empty database do not trip over each other. Taken for the
// session, before the transaction: a transaction that starts after the wait
// sees the tables another station has just made.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_lock(7402202201)";
constexpr const char* SCHEMA_UNLOCK = "SELECT pg_advisory_unlock(7402202201)";

constexpr const char* CREATE_VIEW =
    "CREATE VIEW update_yield AS "
    "SELECT (finished_at AT TIME ZONE 'UTC')::date AS day, station, image_sha256, "
    "count(*) AS units, "
    "count(*) FILTER (WHERE outcome = 'ok') AS ok, "
    "count(*) FILTER (WHERE outcome = 'failed') AS failed, "
    "count(*) FILTER (WHERE outcome = 'interrupted') AS interrupted, "
    "percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM finished_at - started_at)) "
    "AS median_seconds "
    "FROM updates GROUP BY 1, 2, 3";

std::string column_list() {
  std::string list;
  for (const Column& c : COLUMNS) list += std::string(list.empty() ? "" : ", ") + c.name;
  return list;
}

// libpq's texts end in a line feed and may hold several lines and tabs.
std::string one_line(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) out += (*p == '\n' || *p == '\t') ? ' ' : *p;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::string squeezed;
  for (char c : out)
    if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
  return squeezed;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A server that answered a connection with a refusal of its own (a wrong
// password, a missing database or role) will refuse again; one that is
// starting, stopping or full may not.
bool refusal_is_final(const std::string& text) {
  if (!contains(text, "FATAL:")) return false;
  return !contains(text, "the database system is") && !contains(text, "too many clients") &&
         !contains(text, "connection slots are reserved") &&
         !contains(text, "not yet accepting connections");
}

class Result {
 public:
  explicit Result(PGresult* result) : _result(result) {}
  ~Result() { PQclear(_result); }
  Result(Result&& other) noexcept : _result(other._result) { other._result = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&&) = delete;
  PGresult* get() const { return _result; }
  bool ok() const {
    const auto status = PQresultStatus(_result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  std::string sqlstate() const {
    const char* state = PQresultErrorField(_result, PG_DIAG_SQLSTATE);
    return state ? state : "";
  }
  std::optional<std::string> text(int row, int column) const {
    if (PQgetisnull(_result, row, column)) return std::nullopt;
    return std::string(PQgetvalue(_result, row, column),
                       static_cast<std::size_t>(PQgetlength(_result, row, column)));
  }
  std::optional<int> number(int row, int column) const {
    auto t = text(row, column);
    if (!t) return std::nullopt;
    return std::stoi(*t);
  }

 private:
  PGresult* _result;
};

}  // namespace

struct ServerRecord::Impl {
  std::string target;
  PGconn* conn = nullptr;
  std::mutex lock;

  std::string masked(const std::string& text) const { return mask_password(text, target); }
  std::string server_text() const { return masked(one_line(PQerrorMessage(conn))); }

  [[noreturn]] void config_error(const std::string& why) const {
    throw RecordConfigError("Cannot use the record server " + masked(target) + ": " + why + ".");
  }

  // A failed statement: a lost connection means the rows wait; anything else
  // is the server's refusal.
  [[noreturn]] void statement_failed(const Result& result) const {
    const std::string state = result.sqlstate();
    const std::string text = masked(one_line(PQresultErrorMessage(result.get())));
    if (PQstatus(conn) == CONNECTION_BAD || starts_with(state, "08") || state == "57P01" ||
        state == "57P02" || state == "57P03")
      throw RecordUnreachable(text.empty() ? server_text() : text);
    throw RecordError(text);
  }

  Result exec(const char* sql, const std::vector<const char*>& values = {}) {
    return Result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0));
  }
  Result must(const char* sql, const std::vector<const char*>& values = {}) {
    Result result = exec(sql, values);
    if (!result.ok()) statement_failed(result);
    return result;
  }
  bool exists(const char* relation) {
    Result r = must("SELECT to_regclass($1) IS NOT NULL", {relation});
    return r.text(0, 0) == std::optional<std::string>("t");
  }

  void connect();
  void prepare_schema();
  void check_shape();
};

void ServerRecord::Impl::connect() {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
  if (!options) {
    const std::string why = error ? one_line(error) : "out of memory";
    PQfreemem(error);
    // libpq quotes the part it could not read, which may be a piece of the
    // password; when there is one, its words are left out.
    config_error("the address is malformed" +
                 (written_passwords(target).empty() ? " (" + masked(why) + ")" : std::string()));
  }
  PQconninfoFree(options);
  // The station's network may drop: bounded waits, unless the address sets
  // its own. The address comes last, so its values win.
  const char* keywords[] = {"connect_timeout",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "application_name",
                            "dbname",
                            nullptr};
  const char* values[] = {"5", "10", "5", "3", "20000", "tarvex", target.c_str(), nullptr};
  conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) throw RecordUnreachable("out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string why = server_text();
    if (PQconnectionNeedsPassword(conn)) config_error("the server wants a password (" + why + ")");
    if (refusal_is_final(why)) config_error(why);
    throw RecordUnreachable(why);
  }
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  prepare_schema();
}

void ServerRecord::Impl::prepare_schema() {
  if (!exists("updates") || !exists("schema_version") || !exists("update_yield")) {
    must(SCHEMA_LOCK);
    try {
      must("BEGIN");
      if (!exists("updates")) {
        std::string sql =
            "CREATE TABLE updates (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
        for (const Column& c : COLUMNS) sql += std::string(", ") + c.name + " " + c.declaration;
        must((sql + ")").c_str());
      } else {
        // Nothing is added beside a table that this program cannot write.
        check_shape();
      }
      if (!exists("schema_version")) {
        must("CREATE TABLE schema_version (version integer NOT NULL)");
        const std::string version = std::to_string(SERVER_SCHEMA_VERSION);
        must("INSERT INTO schema_version (version) VALUES ($1)", {version.c_str()});
      }
      if (!exists("update_yield")) must(CREATE_VIEW);
      must("COMMIT");
      must(SCHEMA_UNLOCK);
    } catch (const RecordUnreachable&) {
      throw;
    } catch (const RecordConfigError&) {
      exec("ROLLBACK");
      exec(SCHEMA_UNLOCK);
      throw;
    } catch (const RecordError& e) {
      exec("ROLLBACK");
      exec(SCHEMA_UNLOCK);
      config_error(std::string("its tables cannot be created (") + e.what() + ")");
    }
  }
  Result version = must("SELECT max(version) FROM schema_version");
  const auto v = version.number(0, 0);
  if (v && *v > SERVER_SCHEMA_VERSION)
    config_error("its tables were made by a newer version of the programs (table version " +
                 std::to_string(*v) + ")");
  check_shape();
}

void ServerRecord::Impl::check_shape() {
  Result columns = must(
      "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
      "WHERE attrelid = 'updates'::regclass AND attnum > 0 AND NOT attisdropped");
  std::map<std::string, std::string> found;
  for (int i = 0; i < PQntuples(columns.get()); ++i)
    found[columns.text(i, 0).value_or("")] = columns.text(i, 1).value_or("");
  for (const Column& c : COLUMNS) {
    auto it = found.find(c.name);
    if (it == found.end())
      config_error(std::string("its table updates has another shape (no column ") + c.name + ")");
    if (it->second != c.type)
      config_error(std::string("its table updates has another shape (column ") + c.name + " is " +
                   it->second + ", not " + c.type + ")");
  }
  Result unique = must(
      "SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
      "AND a.attnum = i.indkey[0] WHERE i.indrelid = 'updates'::regclass AND i.indisunique "
      "AND i.indnatts = 1 AND a.attname = 'update_uuid'");
  if (PQntuples(unique.get()) == 0)
    config_error("its table updates has another shape (update_uuid is not unique)");
}

ServerRecord::ServerRecord(const std::string& target) : _impl(std::make_unique<Impl>()) {
  _impl->target = target;
  try {
    _impl->connect();
  } catch (...) {
    if (_impl->conn) PQfinish(_impl->conn);
    _impl->conn = nullptr;
    throw;
  }
}

ServerRecord::~ServerRecord() {
  if (_impl && _impl->conn) PQfinish(_impl->conn);
}

void ServerRecord::write(const UpdateRecord& r) {
  std::lock_guard guard(_impl->lock);
  const std::string uuid = r.update_uuid.empty() ? new_uuid() : r.update_uuid;
  const std::string size = std::to_string(r.image_size);
  const std::string verifications = std::to_string(r.verifications);
  const std::string repairs = std::to_string(r.repairs);
  std::vector<std::string> numbers;
  numbers.reserve(8);
  auto number = [&numbers](const std::optional<int>& v) -> const char* {
    if (!v) return nullptr;
    numbers.push_back(std::to_string(*v));
    return numbers.back().c_str();
  };
  auto text = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
  const std::vector<const char*> values{r.started_at.c_str(),
                                        r.finished_at.c_str(),
                                        r.station.c_str(),
                                        r.port.c_str(),
                                        number(r.device_type),
                                        number(r.serial_number),
                                        number(r.software_version),
                                        text(r.firmware_id_before),
                                        text(r.build_time_before),
                                        text(r.firmware_id_after),
                                        text(r.build_time_after),
                                        r.image_name.c_str(),
                                        size.c_str(),
                                        r.image_sha256.c_str(),
                                        r.keep_settings ? "true" : "false",
                                        text(r.settings_sha256_before),
                                        text(r.settings_sha256_after),
                                        verifications.c_str(),
                                        repairs.c_str(),
                                        r.outcome.c_str(),
                                        r.message.c_str(),
                                        uuid.c_str(),
                                        text(r.image_version),
                                        text(r.image_key_id),
                                        number(r.baud)};
  static const std::string sql = [] {
    std::string s = "INSERT INTO updates (" + column_list() + ") VALUES (";
    for (int i = 1; i <= COLUMN_COUNT; ++i) s += (i > 1 ? ", $" : "$") + std::to_string(i);
    return s + ") ON CONFLICT (update_uuid) DO NOTHING";
  }();
  Result result = _impl->exec(sql.c_str(), values);
  if (!result.ok()) {
    try {
      _impl->statement_failed(result);
    } catch (const RecordUnreachable&) {
      throw;
    } catch (const RecordError& e) {
      throw RecordError(std::string("The record server refused a row: ") + e.what());
    }
  }
}

// Provisional until the record's owner implements it with PQcancel.
void ServerRecord::cancel() {}

std::vector<UpdateRecord> ServerRecord::history(std::optional<int> serialNumber) {
  std::lock_guard guard(_impl->lock);
  std::string sql = "SELECT id";
  for (const Column& c : COLUMNS) {
    const std::string name = c.name;
    if (std::strcmp(c.type, "timestamp with time zone") == 0)
      sql += ", to_char(" + name + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    else
      sql += ", " + name + "::text";
  }
  sql += " FROM updates";
  std::vector<const char*> values;
  const std::string serial = serialNumber ? std::to_string(*serialNumber) : "";
  if (serialNumber) {
    sql += " WHERE serial_number = $1";
    values.push_back(serial.c_str());
  }
  sql += " ORDER BY finished_at DESC, id DESC";
  Result result = _impl->exec(sql.c_str(), values);
  if (!result.ok()) _impl->statement_failed(result);
  std::vector<UpdateRecord> rows;
  for (int i = 0; i < PQntuples(result.get()); ++i) {
    UpdateRecord r;
    int c = 0;
    r.id = std::stoll(result.text(i, c++).value_or("0"));
    r.started_at = result.text(i, c++).value_or("");
    r.finished_at = result.text(i, c++).value_or("");
    r.station = result.text(i, c++).value_or("");
    r.port = result.text(i, c++).value_or("");
    r.device_type = result.number(i, c++);
    r.serial_number = result.number(i, c++);
    r.software_version = result.number(i, c++);
    r.firmware_id_before = result.text(i, c++);
    r.build_time_before = result.text(i, c++);
    r.firmware_id_after = result.text(i, c++);
    r.build_time_after = result.text(i, c++);
    r.image_name = result.text(i, c++).value_or("");
    r.image_size = std::stoll(result.text(i, c++).value_or("0"));
    r.image_sha256 = result.text(i, c++).value_or("");
    r.keep_settings = result.text(i, c++) == std::optional<std::string>("true");
    r.settings_sha256_before = result.text(i, c++);
    r.settings_sha256_after = result.text(i, c++);
    r.verifications = result.number(i, c++).value_or(0);
    r.repairs = result.number(i, c++).value_or(0);
    r.outcome = result.text(i, c++).value_or("");
    r.message = result.text(i, c++).value_or("");
    r.update_uuid = result.text(i, c++).value_or("");
    r.image_version = result.text(i, c++);
    r.image_key_id = result.text(i, c++);
    r.baud = result.number(i, c++);
    rows.push_back(std::move(r));
  }
  return rows;
}

#endif

}  // namespace record
