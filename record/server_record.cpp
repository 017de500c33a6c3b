#include "record/server_record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef TARVEX_HAVE_LIBPQ
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <poll.h>
#endif
#include <libpq-fe.h>
#endif
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "record/record_schema_sql.h"

namespace record {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool is_uri(const std::string& target) {
  return starts_with(target, "postgresql://") || starts_with(target, "postgres://");
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// libpq's option names. A string that starts with one of them and '=' is
// meant as a connection string, even when libpq then refuses it: it must
// never become a file name (it may hold a password).
constexpr const char* CONNINFO_KEYWORDS[] = {
    "host",
    "hostaddr",
    "port",
    "dbname",
    "user",
    "password",
    "passfile",
    "channel_binding",
    "connect_timeout",
    "client_encoding",
    "options",
    "application_name",
    "fallback_application_name",
    "keepalives",
    "keepalives_idle",
    "keepalives_interval",
    "keepalives_count",
    "tcp_user_timeout",
    "replication",
    "gssencmode",
    "sslmode",
    "requiressl",
    "sslcompression",
    "sslcert",
    "sslkey",
    "sslpassword",
    "sslrootcert",
    "sslcrl",
    "sslcrldir",
    "sslsni",
    "requirepeer",
    "ssl_min_protocol_version",
    "ssl_max_protocol_version",
    "krbsrvname",
    "gsslib",
    "service",
    "target_session_attrs",
};

bool looks_like_conninfo(const std::string& target) {
  std::size_t i = target.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string::npos) return false;
  std::size_t end = i;
  while (end < target.size() &&
         (std::isalnum(static_cast<unsigned char>(target[end])) || target[end] == '_'))
    ++end;
  const std::string word = lower(target.substr(i, end - i));
  const std::size_t eq = target.find_first_not_of(" \t\n\r\f\v", end);
  if (word.empty() || eq == std::string::npos || target[eq] != '=') return false;
  return std::any_of(std::begin(CONNINFO_KEYWORDS), std::end(CONNINFO_KEYWORDS),
                     [&](const char* k) { return word == k; });
}

using Options = std::vector<std::pair<std::string, std::string>>;

// Whether a URI holds a raw '@' that libpq does not take as the end of the
// user part: a password with an unencoded '/' or '@' is then read as pieces
// of the host, port or database name, which would show it.
bool misread_uri(const std::string& target) {
  if (!is_uri(target)) return false;
  std::string rest = target.substr(target.find("://") + 3);
  const std::size_t userEnd = rest.find_first_of("@/");
  if (userEnd != std::string::npos && rest[userEnd] == '@') rest.erase(0, userEnd + 1);
  return rest.substr(0, rest.find('?')).find('@') != std::string::npos;
}

// libpq's reading of the address: the options it names, in libpq's order.
// Absent when libpq cannot read it (or this build has no libpq).
std::optional<Options> parsed(const std::string& target, std::string* why = nullptr) {
  if (misread_uri(target)) {
    if (why) *why = "a '/' or '@' in the user name or password must be written as %2F or %40";
    return std::nullopt;
  }
#ifdef TARVEX_HAVE_LIBPQ
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
  if (!options) {
    if (why) *why = error ? error : "out of memory";
    PQfreemem(error);
    return std::nullopt;
  }
  Options found;
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val) found.emplace_back(o->keyword, o->val);
  PQconninfoFree(options);
  return found;
#else
  (void)target;
  if (why) *why = "this build has no PostgreSQL client";
  return std::nullopt;
#endif
}

std::optional<std::string> option(const Options& options, const char* keyword) {
  for (const auto& [k, v] : options)
    if (k == keyword) return v;
  return std::nullopt;
}

// Percent-encodes all but what stays readable and unambiguous in a URI's
// part: letters, digits, "-._~" and the extra characters given.
std::string encoded(const std::string& text, const char* alsoPlain = "") {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~", c) || (c && std::strchr(alsoPlain, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

bool plain_host_name(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool ipv6_literal(const std::string& host) {
  return host.find(':') != std::string::npos &&
         std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

std::string rebuilt_uri(const std::string& scheme, const Options& options) {
  const auto host = option(options, "host");
  const auto port = option(options, "port");
  const auto user = option(options, "user");
  const auto dbname = option(options, "dbname");
  std::string authority;
  bool hostInAuthority = false;
  bool portInAuthority = false;
  if (user && !user->empty()) authority += encoded(*user) + "@";
  if (host && (plain_host_name(*host) || ipv6_literal(*host))) {
    authority += ipv6_literal(*host) ? "[" + *host + "]" : *host;
    hostInAuthority = true;
    if (port && !port->empty() && port->find(',') == std::string::npos) {
      authority += ":" + encoded(*port);
      portInAuthority = true;
    }
  }
  std::string out = scheme + "://" + authority;
  if (dbname && !dbname->empty()) out += "/" + encoded(*dbname);
  std::string query;
  for (const auto& [keyword, value] : options) {
    if (keyword == "password" || keyword == "user" || keyword == "dbname") continue;
    if (keyword == "host" && hostInAuthority) continue;
    if (keyword == "port" && portInAuthority) continue;
    query += (query.empty() ? "?" : "&") + keyword + "=" + encoded(value, "/:,@");
  }
  return out + query;
}

std::string rebuilt_conninfo(const Options& options) {
  std::string out;
  for (const auto& [keyword, value] : options) {
    if (keyword == "password") continue;
    const bool quote = value.empty() || value.find_first_of(" \t\n\r\f\v'\\") != std::string::npos;
    std::string shown;
    for (char c : value) {
      if (quote && (c == '\'' || c == '\\')) shown += '\\';
      shown += c;
    }
    out += (out.empty() ? "" : " ") + keyword + "=" + (quote ? "'" + shown + "'" : shown);
  }
  return out;
}

// The password as written in the address: in the user part
// (scheme://user:password@host) and as a parameter (password=..., in any
// case), for the last guard on texts that may quote the address.
std::vector<std::string> written_passwords(const std::string& target) {
  std::vector<std::string> found;
  const std::size_t scheme = target.find("://");
  if (scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = target.find_first_of("/?", start);
    const std::string authority =
        target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      const std::size_t colon = authority.find(':');
      if (colon < at && colon + 1 < at)
        found.push_back(authority.substr(colon + 1, at - colon - 1));
    }
  }
  const std::string folded = lower(target);
  for (std::size_t pos = 0; (pos = folded.find("password", pos)) != std::string::npos;) {
    std::size_t value = folded.find_first_not_of(" \t", pos + 8);
    pos += 8;
    if (value == std::string::npos || folded[value] != '=') continue;
    value = folded.find_first_not_of(" \t", value + 1);
    if (value == std::string::npos) break;
    std::size_t end = target.find_first_of(" \t&", value);
    if (target[value] == '\'') {
      ++value;
      end = target.find('\'', value);
    }
    found.push_back(
        target.substr(value, end == std::string::npos ? std::string::npos : end - value));
  }
  found.erase(std::remove(found.begin(), found.end(), std::string()), found.end());
  return found;
}

}  // namespace

bool is_server_target(const std::string& target) {
  // libpq reads an empty string as a connection string too; a file name
  // it is not, but a server address neither.
  if (target.find('=') == std::string::npos) return is_uri(target);
  return is_uri(target) || looks_like_conninfo(target) || parsed(target).has_value();
}

std::string shown_address(const std::string& target) {
  if (!is_server_target(target)) return target;
  const auto options = parsed(target);
  const std::string scheme = target.substr(0, target.find("://"));
  if (!options)
    return is_uri(target) ? scheme + "://..." : "(a connection string that cannot be read)";
  return is_uri(target) ? rebuilt_uri(scheme, *options) : rebuilt_conninfo(*options);
}

namespace {

struct PasswordFile {
  std::string path;
  std::optional<std::string> problem;
};

// The password file libpq would read for the address, and what is wrong
// with it, by libpq's own rules (a plain file, no access for group or world).
std::optional<PasswordFile> password_file_of(const std::string& target) {
#ifdef _WIN32
  (void)target;
  return std::nullopt;
#else
  if (!is_server_target(target) || address_has_password(target)) return std::nullopt;
  if (const char* given = std::getenv("PGPASSWORD"); given && *given) return std::nullopt;
  PasswordFile file;
  const auto options = parsed(target);
  if (const auto passfile = options ? option(*options, "passfile") : std::nullopt;
      passfile && !passfile->empty()) {
    file.path = *passfile;
  } else if (const char* env = std::getenv("PGPASSFILE"); env && *env) {
    file.path = env;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* user = ::getpwuid(::geteuid());
      home = user ? user->pw_dir : nullptr;
    }
    if (!home) return std::nullopt;
    file.path = std::string(home) + "/.pgpass";
  }
  struct stat info {};
  if (::stat(file.path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    file.problem =
        "The password file " + file.path + " is not a plain file, so no password is read from it.";
  } else if (info.st_mode & (S_IRWXG | S_IRWXO)) {
    file.problem = "The password file " + file.path +
                   " is open to other users of this computer, so its passwords are not used; "
                   "make it its owner's alone: chmod 600 " +
                   file.path;
  }
  return file;
#endif
}

}  // namespace

std::optional<std::string> password_file_problem(const std::string& target) {
  const auto file = password_file_of(target);
  return file ? file->problem : std::nullopt;
}

bool address_has_password(const std::string& target) {
  if (!is_server_target(target)) return false;
  if (const auto options = parsed(target)) {
    const auto password = option(*options, "password");
    return password && !password->empty();
  }
  // Unreadable: what might be a password counts as one.
  if (misread_uri(target)) return true;
  return !written_passwords(target).empty() || lower(target).find("password") != std::string::npos;
}

std::string mask_password(const std::string& text, const std::string& target) {
  if (!is_server_target(target)) return text;
  std::vector<std::string> secrets = written_passwords(target);
  if (const auto options = parsed(target))
    if (const auto password = option(*options, "password")) secrets.push_back(*password);
  // The longest first, so that a form containing another is hidden whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The address as shown holds no password: a password that is also a
  // word of its host or database name is left alone there.
  const std::string shown = shown_address(target);
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = text.find(shown, pos);
    std::string piece =
        text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      for (std::size_t at = 0; (at = piece.find(secret, at)) != std::string::npos;) {
        piece.replace(at, secret.size(), "****");
        at += 4;
      }
    }
    out += piece;
    if (next == std::string::npos) break;
    out += shown;
    pos = next + shown.size();
  }
  return out;
}

const char* server_schema_sql() { return RECORD_SCHEMA_SQL; }

#ifdef TARVEX_HAVE_LIBPQ
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

[[noreturn]] void address_error(const std::string& target, const std::string& why) {
  throw RecordConfigError("Cannot use the record server " + shown_address(target) +
                          ": the address is malformed (" + why + ").");
}

// libpq's texts end in a line feed and may hold several lines and tabs.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    const char d = (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
    if (!(d == ' ' && (out.empty() || out.back() == ' '))) out += d;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool whole_number(const std::string& text, long long low, long long high) {
  if (text.empty() || text.size() > 10) return false;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  const long long value = std::stoll(text);
  return value >= low && value <= high;
}

// A name that cannot exist as a socket folder: the check's connection
// attempt ends at once, without any network, after libpq has judged every
// option value.
constexpr const char* NOWHERE = "/nonexistent/tarvex-address-check";

}  // namespace

#endif

void check_address(const std::string& target) {
  if (!is_server_target(target)) return;
#ifndef TARVEX_HAVE_LIBPQ
  return;  // the store itself refuses, saying why
#else
  std::string why;
  const auto options = parsed(target, &why);
  if (!options) {
    // libpq quotes the part it could not read, which may be the password or
    // the whole address: its words are shown only when no form of the
    // password stands in them.
    if (misread_uri(target)) address_error(target, why);
    const auto secrets = written_passwords(target);
    if (std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
          return why.find(secret) != std::string::npos;
        }))
      address_error(target, "libpq cannot read it");
    address_error(target, one_line(why));
  }
  // libpq reads these only while it connects, too late to tell a wrong
  // address from an absent server.
  struct NumberOption {
    const char* keyword;
    long long low, high;
    bool list;
  };
  for (const NumberOption& n : {NumberOption{"connect_timeout", -2147483647, 2147483647, false},
                                NumberOption{"keepalives", 0, 2147483647, false},
                                NumberOption{"keepalives_idle", 0, 2147483647, false},
                                NumberOption{"keepalives_interval", 0, 2147483647, false},
                                NumberOption{"keepalives_count", 0, 2147483647, false},
                                NumberOption{"tcp_user_timeout", 0, 2147483647, false},
                                NumberOption{"port", 1, 65535, true}}) {
    const auto value = option(*options, n.keyword);
    if (!value) continue;
    for (std::string part : n.list ? split(*value, ',') : std::vector<std::string>{*value}) {
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
        part.pop_back();
      if (n.list && part.empty()) continue;
      const bool negative = n.low < 0 && starts_with(part, "-");
      if (!whole_number(negative ? part.substr(1) : part, 0, negative ? -n.low : n.high))
        address_error(target, std::string(n.keyword) + " is not a valid number: \"" + part + "\"");
    }
  }
  const auto hosts = option(*options, "host");
  const std::size_t hostCount = hosts && !hosts->empty() ? split(*hosts, ',').size() : 1;
  if (const auto hostaddr = option(*options, "hostaddr"); hostaddr && !hostaddr->empty()) {
    const auto addresses = split(*hostaddr, ',');
    if (hosts && !hosts->empty() && addresses.size() != hostCount)
      address_error(target, "host and hostaddr name different numbers of servers");
    for (const auto& a : addresses) {
      unsigned char buffer[16];
      if (!a.empty() && inet_pton(AF_INET, a.c_str(), buffer) != 1 &&
          inet_pton(AF_INET6, a.c_str(), buffer) != 1)
        address_error(target, "hostaddr is not a numeric address: \"" + a + "\"");
    }
  }
  // libpq judges the other values (sslmode, target_session_attrs, a
  // service's name, ...) before it opens a socket. Pointed at a socket
  // folder that cannot exist, the attempt goes no further.
  std::string nowhere;
  for (std::size_t i = 0; i < hostCount; ++i) nowhere += (i ? "," : "") + std::string(NOWHERE);
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [k, v] : *options) {
    if (k == "host" || k == "hostaddr" || k == "passfile") continue;
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keywords.push_back("host");
  values.push_back(nowhere.c_str());
  // No password is needed to go nowhere: libpq reads no password file, and
  // warns about none.
  const std::string noPasswordFile = std::string(NOWHERE) + "/passfile";
  keywords.push_back("passfile");
  values.push_back(noPasswordFile.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (!conn) throw RecordError("out of memory");
  const std::string text = PQerrorMessage(conn);
  const bool refused = PQstatus(conn) == CONNECTION_BAD && text.find(NOWHERE) == std::string::npos;
  PQfinish(conn);
  if (refused) address_error(target, one_line(text));
#endif
}

#ifndef TARVEX_HAVE_LIBPQ

bool server_record_built() { return false; }

struct ServerRecord::Impl {};

ServerRecord::ServerRecord(const std::string&, std::shared_ptr<const std::atomic<bool>>) {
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
// types format_type() names them by: what a table made elsewhere must have
// for this program to write it.
struct Column {
  const char* name;
  const char* type;
};
constexpr Column COLUMNS[] = {
    {"started_at", "timestamp with time zone"},
    {"finished_at", "timestamp with time zone"},
    {"station", "text"},
    {"port", "text"},
    {"device_type", "integer"},
    {"serial_number", "integer"},
    {"software_version", "integer"},
    {"firmware_id_before", "text"},
    {"build_time_before", "text"},
    {"firmware_id_after", "text"},
    {"build_time_after", "text"},
    {"image_name", "text"},
    {"image_size", "bigint"},
    {"image_sha256", "text"},
    {"keep_settings", "boolean"},
    {"settings_sha256_before", "text"},
    {"settings_sha256_after", "text"},
    {"verifications", "integer"},
    {"repairs", "integer"},
    {"outcome", "text"},
    {"message", "text"},
    {"update_uuid", "uuid"},
    {"image_version", "text"},
    {"image_key_id", "text"},
    {"baud", "integer"},
    {"chip_uid", "text"},
    {"flasher", "text"},
    {"flasher_baud", "integer"},
    {"image_software_version", "integer"},
    {"software_version_before", "integer"},
    {"software_version_after", "integer"},
    {"image_file_sha256", "text"},
};
constexpr int COLUMN_COUNT = sizeof COLUMNS / sizeof COLUMNS[0];

// The shape of the server's tables that this program writes (the one
// record-schema.sql makes).
constexpr int SERVER_SCHEMA_VERSION = 2;

// What a connection may wait when the address does not say.
constexpr int DEFAULT_CONNECT_TIMEOUT_S = 5;
// The longest any statement waits for the server's answer: past the
// session's own limits below, after which a server that is alive answers by
// itself, and short enough that --history gives up within 15 s.
constexpr std::chrono::milliseconds ANSWER_WAIT{12000};
// After a cancel() the server has this long to answer that it cancelled,
// which keeps the connection; then it is dropped.
constexpr std::chrono::milliseconds CANCEL_WAIT{1000};
// A statement or a lock wait longer than this means the server is busy
// elsewhere (a migration, an open transaction): the rows wait for later.
constexpr const char* SESSION_SETTINGS =
    "SET statement_timeout = '10s'; SET lock_timeout = '10s'; SET client_encoding = 'UTF8'";

std::string column_list() {
  std::string list;
  for (const Column& c : COLUMNS) list += std::string(list.empty() ? "" : ", ") + c.name;
  return list;
}

// How a failed statement or connection is taken, by SQLSTATE alone.
enum class Failure { Refused, Unreachable, Configuration, Other };

Failure failure_of(const std::string& state, bool connectionLost) {
  if (connectionLost || state.empty()) return Failure::Unreachable;
  const std::string kind = state.substr(0, 2);
  if (kind == "08" || kind == "40" || kind == "53" || starts_with(state, "57P0") ||
      state == "55P03" || state == "57014")
    return Failure::Unreachable;
  if (kind == "22" || kind == "23") return Failure::Refused;
  if (kind == "28" || state == "3D000" || state == "42501") return Failure::Configuration;
  return Failure::Other;
}

// With verbose errors libpq writes the server's code ahead of its
// (translated) text: "FATAL:  28P01: ...". The last one counts: with
// several hosts, the last one tried.
std::string sqlstate_in(const std::string& text) {
  static const std::regex CODE(":  ([0-9A-Z]{5}): ");
  std::string found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), CODE); it != std::sregex_iterator();
       ++it)
    found = (*it)[1];
  return found;
}

// libpq's own message without the advice it puts on indented lines after
// it ("Is the server running ...?", "This probably means ..."), so that the
// operator reads one sentence per host in a line of ours.
std::string without_hints(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text[start] != '\t') out += text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// A verbose text without the server's source location lines.
std::string without_locations(const std::string& text) {
  static const std::regex LOCATION("\n[^\n]*: +[A-Za-z0-9_]+, [A-Za-z0-9_.]+\\.c:[0-9]+(?=\n|$)");
  return std::regex_replace(text, LOCATION, "");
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

namespace {

// Waits until libpq's socket is ready for what it asked: 1 ready, 0 time
// out, -1 failed (socket_wait_failure() says why; none: interrupted, try
// again).
int wait_for_socket(int socket, bool forReading, int milliseconds, bool forWriting = false) {
  forWriting = forWriting || !forReading;
#ifdef _WIN32
  const short events =
      static_cast<short>((forReading ? POLLRDNORM : 0) | (forWriting ? POLLWRNORM : 0));
  WSAPOLLFD p{static_cast<SOCKET>(socket), events, 0};
  const int ready = WSAPoll(&p, 1, milliseconds);
  return ready == SOCKET_ERROR ? -1 : ready;
#else
  const short events = static_cast<short>((forReading ? POLLIN : 0) | (forWriting ? POLLOUT : 0));
  pollfd p{socket, events, 0};
  return ::poll(&p, 1, milliseconds);
#endif
}

// Asks the server to cancel, on a thread that nobody joins: libpq's cancel
// waits for the server's answer without any limit. The thread holds the
// request alone, and nothing else of the caller's.
void send_cancel(std::shared_ptr<PGcancel> request) {
  try {
    std::thread([request = std::move(request)] {
      char error[256];
      PQcancel(request.get(), error, sizeof error);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the statement is given up without asking.
  }
}

std::optional<std::string> socket_wait_failure() {
#ifdef _WIN32
  return "waiting for the server's socket failed (Windows socket error " +
         std::to_string(WSAGetLastError()) + ")";
#else
  if (errno == EINTR) return std::nullopt;
  return std::string(std::strerror(errno));
#endif
}

}  // namespace

struct ServerRecord::Impl {
  std::string target;
  std::string shown;
  PGconn* conn = nullptr;
  std::mutex lock;  // the connection's: one statement at a time

  // What cancel() needs, kept apart from the connection so that another
  // thread may use it while a statement runs.
  std::mutex cancelLock;
  std::shared_ptr<PGcancel> canceller;
  bool busy = false;
  bool abandon = false;     // cancel() asked: the statement in progress is to end
  bool cancelSent = false;  // the writing thread's alone
  std::shared_ptr<const std::atomic<bool>> giveUp;

  [[noreturn]] void config_error(const std::string& why) const {
    // libpq's own texts may end in a full stop already.
    const bool stopped = !why.empty() && why.back() == '.';
    throw RecordConfigError("Cannot use the record server " + shown + ": " + why +
                            (stopped ? "" : "."));
  }

  std::string error_text(const Result& result) const {
    std::string text = one_line(without_hints(PQresultErrorMessage(result.get())));
    if (text.empty()) text = one_line(without_hints(PQerrorMessage(conn)));
    return text;
  }

  Failure failure(const Result& result) const {
    return failure_of(result.sqlstate(), PQstatus(conn) == CONNECTION_BAD);
  }

  // A failed statement while the store is being opened: nothing that the
  // rows' content could change.
  [[noreturn]] void opening_failed(const Result& result, const char* doing) const {
    const std::string text = error_text(result);
    switch (failure(result)) {
      case Failure::Unreachable:
        throw RecordUnreachable(text);
      case Failure::Configuration:
        config_error(text);
      default:
        config_error(std::string(doing) + " (" + text + ")");
    }
  }

  // One statement with its values, or (values absent) a script of several,
  // as PQexec would give its result, but never waiting without limit: a
  // server that completed the handshake may still never answer (a stopped
  // backend, hung storage, a pooler in front of it). With no answer within
  // ANSWER_WAIT, or when cancel() asks, the statement is cancelled and the
  // connection dropped; the server then counts as away.
  Result exec(const char* sql,
              const std::optional<std::vector<const char*>>& values = std::vector<const char*>{}) {
    if (!conn) throw RecordUnreachable("the connection to the server was dropped");
    {
      std::lock_guard guard(cancelLock);
      busy = true;
      abandon = false;
    }
    cancelSent = false;
    struct Idle {
      Impl& impl;
      ~Idle() {
        std::lock_guard guard(impl.cancelLock);
        impl.busy = false;
      }
    } idle{*this};
    const int sent = values ? PQsendQueryParams(conn, sql, static_cast<int>(values->size()),
                                                nullptr, values->data(), nullptr, nullptr, 0)
                            : PQsendQuery(conn, sql);
    // A query that could not even be queued: the connection is gone, and
    // the result says so as PQexec's would.
    if (!sent) return Result(nullptr);
    auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
    for (;;) {
      const int flushed = PQflush(conn);
      if (flushed < 0) return Result(nullptr);
      if (flushed == 0) break;
      // The server may need to be read before it takes more.
      await(deadline, true);
      if (!PQconsumeInput(conn)) return Result(nullptr);
    }
    PGresult* kept = nullptr;
    for (;;) {
      // Once the connection is lost libpq is no longer busy: its last
      // result says why.
      while (!PQisBusy(conn)) {
        PGresult* next = PQgetResult(conn);
        if (!next) return Result(kept);
        // As PQexec: the last result, but an error once there stays.
        if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
          PQclear(next);
        } else {
          PQclear(kept);
          kept = next;
        }
      }
      try {
        await(deadline, false);
      } catch (...) {
        PQclear(kept);
        throw;
      }
      PQconsumeInput(conn);
    }
  }

  // Waits until the socket can be read (or, with writing, also written)
  // before deadline. Past the deadline, or when the socket cannot be waited
  // on, the statement is given up: throws RecordUnreachable. A cancel()
  // from another thread asks the server to cancel and shortens the wait.
  void await(std::chrono::steady_clock::time_point& deadline, bool writing) {
    for (;;) {
      bool cancelled = false;
      {
        std::lock_guard guard(cancelLock);
        cancelled = std::exchange(abandon, false);
      }
      const auto now = std::chrono::steady_clock::now();
      if (giveUp && giveUp->load()) drop("the attempt was given up");
      if (cancelled) {
        std::shared_ptr<PGcancel> request;
        {
          std::lock_guard guard(cancelLock);
          request = canceller;
        }
        if (request) send_cancel(std::move(request));
        deadline = std::min(deadline, now + CANCEL_WAIT);
        cancelSent = true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (left.count() <= 0)
        drop(cancelSent ? std::string("the attempt was cancelled")
                        : "no answer within " + std::to_string(ANSWER_WAIT.count() / 1000) + " s");
      // In short slices, so that a cancel() from another thread is seen soon.
      const int slice = static_cast<int>(std::min<long long>(left.count(), 100));
      const int ready = wait_for_socket(PQsocket(conn), true, slice, writing);
      if (ready > 0) return;
      if (ready < 0)
        if (const auto why = socket_wait_failure()) drop(*why);
    }
  }

  // Gives the connection up: the server is asked to cancel the statement,
  // from a thread of its own that nobody waits for (PQcancel waits for the
  // server's answer, and this server may never give one), and the
  // connection is closed without waiting for it either.
  [[noreturn]] void drop(const std::string& why) {
    std::shared_ptr<PGcancel> request;
    {
      std::lock_guard guard(cancelLock);
      request = std::move(canceller);
      canceller.reset();
    }
    if (request && !cancelSent) send_cancel(std::move(request));
    PQfinish(conn);
    conn = nullptr;
    throw RecordUnreachable(why);
  }

  Result must(const char* sql, const char* doing, const std::vector<const char*>& values = {}) {
    Result result = exec(sql, values);
    if (!result.ok()) opening_failed(result, doing);
    return result;
  }
  bool exists(const char* relation) {
    Result r = must("SELECT to_regclass($1) IS NOT NULL", "it cannot be read", {relation});
    return r.text(0, 0) == std::optional<std::string>("t");
  }

  void connect();
  void prepare_schema();
  void create_schema();
  // What the database's owner runs, with whom to ask, so that the tables are what
  // this program writes.
  std::string owner_command(const std::string& what);
  void check_shape();
};

void ServerRecord::Impl::connect() {
  check_address(target);
  const Options options = parsed(target).value_or(Options{});
  // Bounded waits unless the address sets its own: the station's network
  // may drop. The address comes after these, so its values win.
  std::vector<const char*> keywords{
      "connect_timeout",  "keepalives",       "keepalives_idle",          "keepalives_interval",
      "keepalives_count", "tcp_user_timeout", "fallback_application_name"};
  std::vector<const char*> values{"5", "1", "10", "5", "3", "20000", "tarvex"};
  for (const auto& [k, v] : options) {
    keywords.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // A password file libpq would refuse is said once by the program; libpq
  // gets a name under it instead, which does not exist, so it neither reads
  // the file nor warns at every connection.
  const auto passwordFile = password_file_of(target);
  const std::string unreadable = passwordFile ? passwordFile->path + "/.not-read" : std::string();
  if (passwordFile && passwordFile->problem) {
    keywords.push_back("passfile");
    values.push_back(unreadable.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  int timeout = DEFAULT_CONNECT_TIMEOUT_S;
  if (const auto given = option(options, "connect_timeout"); given && !given->empty())
    timeout = std::max(0, std::stoi(*given));
  // libpq's "0: wait for ever" is no choice for a station.
  if (timeout == 0) timeout = DEFAULT_CONNECT_TIMEOUT_S;
  // libpq takes less than 2 s as 2 s.
  timeout = std::max(timeout, 2);
  const auto hosts = option(options, "host");
  const std::size_t hostCount = hosts && !hosts->empty() ? split(*hosts, ',').size() : 1;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(timeout) * static_cast<int>(hostCount);

  conn = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (!conn) throw RecordUnreachable("out of memory");
  // The server's notices (and libpq's own) are no news for the operator,
  // from the first packet on: what matters comes back as an error, in a
  // line of ours.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // The server's SQLSTATE then stands in its message, ahead of its text in
  // whatever language the server speaks.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  ConnStatusType before = PQstatus(conn);
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
         polled != PGRES_POLLING_FAILED) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (giveUp && giveUp->load()) throw RecordUnreachable("the attempt was given up");
    // In short slices, so that giving up is seen soon.
    const int ready =
        left.count() > 0 ? wait_for_socket(PQsocket(conn), polled == PGRES_POLLING_READING,
                                           static_cast<int>(std::min<long long>(left.count(), 100)))
                         : 0;
    if (ready == 0 && left.count() > 100) continue;
    if (ready == 0)
      throw RecordUnreachable("the server did not answer within " +
                              std::to_string(timeout * static_cast<int>(hostCount)) + " s");
    if (ready < 0) {
      if (const auto why = socket_wait_failure()) throw RecordUnreachable(*why);
      continue;
    }
    before = PQstatus(conn);
    polled = PQconnectPoll(conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string verbose = PQerrorMessage(conn);
    const std::string why = one_line(without_hints(without_locations(verbose)));
    if (PQconnectionNeedsPassword(conn)) config_error("the server wants a password (" + why + ")");
    const std::string state = sqlstate_in(verbose);
    if (!state.empty()) {
      if (failure_of(state, false) == Failure::Configuration) config_error(why);
      throw RecordUnreachable(why);
    }
    // A certificate that fails the check the address asks for will fail
    // again: that is the address's or the server's set-up, not an absence.
    std::string sslmode;
    if (PQconninfoOption* used = PQconninfo(conn)) {
      for (PQconninfoOption* o = used; o->keyword; ++o)
        if (std::strcmp(o->keyword, "sslmode") == 0 && o->val) sslmode = o->val;
      PQconninfoFree(used);
    }
    if (before == CONNECTION_SSL_STARTUP && (sslmode == "verify-ca" || sslmode == "verify-full"))
      config_error(why);
    throw RecordUnreachable(why);
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  // No write may wait on a server that takes nothing in.
  if (PQsetnonblocking(conn, 1) != 0) throw RecordUnreachable(one_line(PQerrorMessage(conn)));
  {
    std::lock_guard guard(cancelLock);
    canceller = std::shared_ptr<PGcancel>(PQgetCancel(conn), [](PGcancel* c) {
      if (c) PQfreeCancel(c);
    });
  }
  // As statements, after the address's own options= have been applied, so
  // that none of them lifts the limits.
  {
    Result set = exec(SESSION_SETTINGS, std::nullopt);
    if (!set.ok()) opening_failed(set, "its session cannot be set up");
  }
  prepare_schema();
}

void ServerRecord::Impl::prepare_schema() {
  // Tables of a newer program are left exactly as they are: looked at
  // before anything is made or replaced.
  if (exists("schema_version")) {
    Result version =
        must("SELECT max(version) FROM schema_version", "its table schema_version cannot be read");
    const auto v = version.number(0, 0);
    if (v && *v > SERVER_SCHEMA_VERSION)
      config_error("its tables were made by a newer version of the programs (table version " +
                   std::to_string(*v) + ")");
    // A station's role may not alter tables: their owner brings them up to
    // date, once, with the text that is installed for it.
    if (v && *v < SERVER_SCHEMA_VERSION)
      config_error("its tables were made by an older version of the programs (table version " +
                   std::to_string(*v) + ", this program needs " +
                   std::to_string(SERVER_SCHEMA_VERSION) + "); " + owner_command("update them"));
  }
  // Nothing is added beside a table that this program cannot write.
  if (exists("updates")) check_shape();
  if (!exists("updates") || !exists("schema_version") || !exists("update_yield")) {
    create_schema();
    check_shape();
  }
}

std::string ServerRecord::Impl::owner_command(const std::string& what) {
  std::string owner;
  Result who =
      exec("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = current_database()");
  if (who.ok() && PQntuples(who.get()) == 1) owner = who.text(0, 0).value_or("");
  const char* db = PQdb(conn);
  return "to " + what + ", have the database's owner" + (owner.empty() ? "" : " (" + owner + ")") +
         " run once: psql -U " + (owner.empty() ? "OWNER" : owner) + " -d " +
         (db ? db : "DATABASE") + " -v ON_ERROR_STOP=1 -f " + SERVER_SCHEMA_FILE;
}

void ServerRecord::Impl::create_schema() {
  Result made = exec(server_schema_sql(), std::nullopt);
  if (made.ok()) return;
  const std::string text = error_text(made);
  const std::string state = made.sqlstate();
  if (PQstatus(conn) != CONNECTION_BAD) exec("ROLLBACK");
  if (state == "42501") {
    const char* user = PQuser(conn);
    config_error(std::string("its tables are missing and the role ") + (user ? user : "") +
                 " may not create them (" + text + "); " + owner_command("make them"));
  }
  if (state == "55000")
    config_error("its tables were made by a newer version of the programs (" + text + ")");
  if (failure_of(state, PQstatus(conn) == CONNECTION_BAD) == Failure::Unreachable)
    throw RecordUnreachable(text);
  config_error("its tables cannot be created (" + text + ")");
}

void ServerRecord::Impl::check_shape() {
  Result columns = must(
      "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
      "WHERE attrelid = 'updates'::regclass AND attnum > 0 AND NOT attisdropped",
      "its table updates cannot be read");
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
      "AND i.indnatts = 1 AND a.attname = 'update_uuid'",
      "its table updates cannot be read");
  if (PQntuples(unique.get()) == 0)
    config_error("its table updates has another shape (update_uuid is not unique)");
}

ServerRecord::ServerRecord(const std::string& target,
                           std::shared_ptr<const std::atomic<bool>> giveUp)
    : _impl(std::make_unique<Impl>()) {
  _impl->target = target;
  _impl->giveUp = std::move(giveUp);
  _impl->shown = shown_address(target);
  try {
    _impl->connect();
  } catch (...) {
    {
      std::lock_guard guard(_impl->cancelLock);
      _impl->canceller.reset();
    }
    if (_impl->conn) PQfinish(_impl->conn);
    _impl->conn = nullptr;
    throw;
  }
}

ServerRecord::~ServerRecord() {
  if (!_impl) return;
  {
    std::lock_guard guard(_impl->cancelLock);
    _impl->canceller.reset();
  }
  if (_impl->conn) PQfinish(_impl->conn);
}

void ServerRecord::write(const UpdateRecord& r) {
  std::lock_guard guard(_impl->lock);
  const std::string uuid = r.update_uuid.empty() ? new_uuid() : r.update_uuid;
  const std::string size = std::to_string(r.image_size);
  const std::string verifications = std::to_string(r.verifications);
  const std::string repairs = std::to_string(r.repairs);
  // Every text as the server stores it: valid UTF-8, whatever a file name
  // or a device said. Reserved up front: the values point into it.
  std::vector<std::string> held;
  held.reserve(COLUMN_COUNT);
  auto text = [&held](const std::string& v) -> const char* {
    held.push_back(valid_utf8(v));
    return held.back().c_str();
  };
  auto optional_text = [&text](const std::optional<std::string>& v) -> const char* {
    return v ? text(*v) : nullptr;
  };
  auto number = [&held](const std::optional<int>& v) -> const char* {
    if (!v) return nullptr;
    held.push_back(std::to_string(*v));
    return held.back().c_str();
  };
  const std::vector<const char*> values{text(r.started_at),
                                        text(r.finished_at),
                                        text(r.station),
                                        text(r.port),
                                        number(r.device_type),
                                        number(r.serial_number),
                                        number(r.software_version),
                                        optional_text(r.firmware_id_before),
                                        optional_text(r.build_time_before),
                                        optional_text(r.firmware_id_after),
                                        optional_text(r.build_time_after),
                                        text(r.image_name),
                                        size.c_str(),
                                        text(r.image_sha256),
                                        r.keep_settings ? "true" : "false",
                                        optional_text(r.settings_sha256_before),
                                        optional_text(r.settings_sha256_after),
                                        verifications.c_str(),
                                        repairs.c_str(),
                                        text(r.outcome),
                                        text(r.message),
                                        uuid.c_str(),
                                        optional_text(r.image_version),
                                        optional_text(r.image_key_id),
                                        number(r.baud),
                                        optional_text(r.chip_uid),
                                        optional_text(r.flasher),
                                        number(r.flasher_baud),
                                        number(r.image_software_version),
                                        number(r.software_version_before),
                                        number(r.software_version_after),
                                        optional_text(r.image_file_sha256)};
  // Never destroyed: a sending thread left behind at the program's end may
  // still be here while the process exits.
  static const std::string* const sql = new std::string([] {
    std::string s = "INSERT INTO updates (" + column_list() + ") VALUES (";
    for (int i = 1; i <= COLUMN_COUNT; ++i) s += (i > 1 ? ", $" : "$") + std::to_string(i);
    return s + ") ON CONFLICT (update_uuid) DO NOTHING";
  }());
  Result result = _impl->exec(sql->c_str(), values);
  if (result.ok()) return;
  const std::string why = _impl->error_text(result);
  switch (_impl->failure(result)) {
    case Failure::Refused:
      throw RecordRefused("The record server refused a row: " + why);
    case Failure::Unreachable:
      throw RecordUnreachable(why);
    case Failure::Configuration:
      _impl->config_error(why);
    default:
      throw RecordError("The record server refused a row: " + why);
  }
}

void ServerRecord::cancel() {
  std::lock_guard guard(_impl->cancelLock);
  if (!_impl->busy) return;
  // The writing thread asks the server within its next look, from a thread
  // that nobody waits for, and gives the connection up when no answer
  // comes soon.
  _impl->abandon = true;
}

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
  if (!result.ok()) {
    const std::string why = _impl->error_text(result);
    switch (_impl->failure(result)) {
      case Failure::Unreachable:
        throw RecordUnreachable(why);
      case Failure::Configuration:
        _impl->config_error(why);
      default:
        throw RecordError("The record server cannot give its rows: " + why);
    }
  }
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
    r.chip_uid = result.text(i, c++);
    r.flasher = result.text(i, c++);
    r.flasher_baud = result.number(i, c++);
    r.image_software_version = result.number(i, c++);
    r.software_version_before = result.number(i, c++);
    r.software_version_after = result.number(i, c++);
    r.image_file_sha256 = result.text(i, c++);
    rows.push_back(std::move(r));
  }
  return rows;
}

#endif

}  // namespace record
