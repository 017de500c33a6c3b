// The record on a real PostgreSQL server and the spool that forwards to it:
// the tables and the view as a dashboard sees them, text stored verbatim,
// configuration errors told apart from a server that is away, rows that
// wait and land once, a commit whose answer was cut, the address read by
// libpq and never shown with its password, failures sorted by SQLSTATE
// (on a server that speaks German too), bounded waits on a locked table.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "record/open_record.h"
#include "record/server_record.h"
#include "record/spooled_record.h"
#include "support/pg_server.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using record::ForwardState;
using record::RecordConfigError;
using record::RecordError;
using record::ServerRecord;
using record::SpooledRecord;
using record::UpdateRecord;
using testsupport::PgServer;

UpdateRecord row(const std::string& port, const std::string& outcome = "ok") {
  UpdateRecord r;
  r.started_at = "2026-12-14T10:00:00.000Z";
  r.finished_at = "2026-12-14T10:00:30.250Z";
  r.station = "line3-a";
  r.port = port;
  r.device_type = 12;
  r.serial_number = 4711;
  r.firmware_id_before = "TVX-1.0";
  r.firmware_id_after = "TVX-2.0";
  r.image_name = "firmware.bin";
  r.image_size = 8192;
  r.image_sha256 = std::string(64, 'a');
  r.keep_settings = true;
  r.verifications = 1;
  r.outcome = outcome;
  r.message = outcome == "ok" ? "" : "Error: the unit went silent.";
  r.update_uuid = record::new_uuid();
  r.baud = 115200;
  return r;
}

class ServerRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    server = &PgServer::shared();
    if (!server->running()) server->start();
    database = server->create_database("rec");
    dir =
        fs::temp_directory_path() / ("tarvex-server-record-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!server->running()) server->start();
    fs::remove_all(dir);
  }
  std::string spool() const { return (dir / "spool.sqlite").string(); }
  int rows_on_server(const std::string& where = "true") const {
    return std::stoi(server->query(database, "SELECT count(*) FROM updates WHERE " + where));
  }

  PgServer* server = nullptr;
  std::string database;
  fs::path dir;
};

// The tables and the view are made on first use, with the types a dashboard
// expects; the view counts per day, station and image.
TEST_F(ServerRecordTest, TablesAndViewAreCreatedWithTheirTypes) {
  ServerRecord store(server->uri(database));
  auto a = row("/dev/ttyUSB0");
  auto b = row("/dev/ttyUSB1", "failed");
  b.finished_at = "2026-12-14T10:01:00.250Z";  // 60 s
  auto c = row("/dev/ttyUSB2", "interrupted");
  c.finished_at = "2026-12-14T10:00:10.250Z";  // 10 s
  auto d = row("/dev/ttyUSB3");
  d.started_at = "2026-12-15T00:00:01.000Z";  // another day (UTC)
  d.finished_at = "2026-12-15T00:00:02.000Z";
  for (const auto* r : {&a, &b, &c, &d}) store.write(*r);

  struct Type {
    const char* column;
    const char* type;
  };
  for (const Type& t :
       {Type{"started_at", "timestamp with time zone"}, Type{"serial_number", "integer"},
        Type{"keep_settings", "boolean"}, Type{"message", "text"}, Type{"update_uuid", "uuid"},
        Type{"baud", "integer"}}) {
    EXPECT_EQ(
        server->query(database, std::string("SELECT format_type(atttypid, atttypmod) FROM "
                                            "pg_attribute WHERE attrelid = 'updates'::regclass "
                                            "AND attname = '") +
                                    t.column + "'"),
        t.type)
        << t.column;
  }
  EXPECT_EQ(server->query(database, "SELECT max(version) FROM schema_version"), "2");
  EXPECT_EQ(server->query(database,
                          "SELECT concat_ws(',', units, ok, failed, interrupted, median_seconds) "
                          "FROM update_yield WHERE day = '2026-12-14'"),
            "3,1,1,1,30.25");
  EXPECT_EQ(server->query(database, "SELECT count(*) FROM update_yield"), "2");

  // Read back as written.
  const auto rows = store.history(4711);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].port, "/dev/ttyUSB3");
  const UpdateRecord& back = rows[1];
  EXPECT_EQ(back.port, "/dev/ttyUSB1");
  EXPECT_EQ(back.started_at, b.started_at);
  EXPECT_EQ(back.finished_at, b.finished_at);
  EXPECT_EQ(back.update_uuid, b.update_uuid);
  EXPECT_EQ(back.outcome, "failed");
  EXPECT_EQ(back.message, b.message);
  EXPECT_TRUE(back.keep_settings);
  EXPECT_EQ(back.baud, 115200);
  EXPECT_EQ(back.image_size, 8192);
  EXPECT_FALSE(back.software_version.has_value());
  EXPECT_TRUE(store.history(1).empty());

  // A second station opening the same database finds everything in place;
  // the same attempt sent twice lands once.
  ServerRecord again(server->uri(database, PgServer::PASSWORD_IN_URI, "postgres"));
  again.write(a);
  EXPECT_EQ(rows_on_server(), 4);
}

// Stations starting together against an empty database: one makes the
// tables, the others find them.
TEST_F(ServerRecordTest, StationsStartingTogetherCreateTheTablesOnce) {
  std::vector<std::thread> stations;
  std::atomic<int> opened{0};
  std::mutex errorsLock;
  std::vector<std::string> errors;
  for (int i = 0; i < 6; ++i)
    stations.emplace_back([&] {
      try {
        ServerRecord store(server->uri(database));
        store.write(row("P"));
        ++opened;
      } catch (const std::exception& e) {
        std::lock_guard guard(errorsLock);
        errors.push_back(e.what());
      }
    });
  for (auto& t : stations) t.join();
  EXPECT_EQ(opened, 6);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(rows_on_server(), 6);
  EXPECT_EQ(server->query(database, "SELECT count(*) FROM schema_version"), "1");
}

// The stations' role as the plant record's page sets it up: only SELECT and INSERT, once an
// administrator's program has made the tables.
TEST_F(ServerRecordTest, ARoleWithOnlySelectAndInsertWritesAndReads) {
  { ServerRecord admin(server->uri(database)); }
  server->query(database,
                "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = "
                "'station') THEN CREATE ROLE station LOGIN PASSWORD 'St4tion'; END IF; "
                "END $$");
  server->query(database, "GRANT USAGE ON SCHEMA public TO station");
  server->query(database,
                "GRANT SELECT, INSERT ON updates, schema_version, update_yield TO station");
  server->query(database, "REVOKE CREATE ON SCHEMA public FROM PUBLIC");
  const std::string target = "postgresql://station:St4tion@/" + database +
                             "?host=" + server->socket_dir() +
                             "&port=" + std::to_string(server->port());
  SpooledRecord store(target, spool());
  store.write(row("P1"));
  EXPECT_EQ(store.forward(20s).waiting, 0u) << store.state().reason;
  EXPECT_EQ(store.history().size(), 1u);
  EXPECT_EQ(rows_on_server(), 1);
  // It may not change what is there.
  EXPECT_THROW(server->query(database, "SET ROLE station; DELETE FROM updates"),
               std::runtime_error);
}

// Every value is a parameter: quotes, semicolons, comments and Unicode are
// stored as they are, and nothing of them reaches the SQL.
TEST_F(ServerRecordTest, TextIsStoredVerbatim) {
  ServerRecord store(server->uri(database));
  auto r = row("COM3'; DROP TABLE updates; --");
  r.message = "It's \"done\"; -- not a comment /* nor this */ \\ Grüße, 温度 ✓ 🔧";
  r.station = "station'); DELETE FROM updates WHERE ('1'='1";
  store.write(r);
  const auto rows = store.history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, r.port);
  EXPECT_EQ(rows[0].message, r.message);
  EXPECT_EQ(rows[0].station, r.station);
  EXPECT_EQ(server->query(database, "SELECT message FROM updates"), r.message);
}

// What can never work is a configuration error of its own kind, with a line
// that says why and no password in it; a server that is away is not.
TEST_F(ServerRecordTest, ConfigurationErrorsAreRefusedWithTheirReason) {
  const std::string other = server->create_database("other");
  server->query(other, "CREATE TABLE updates (id serial, started_at text)");
  const std::string newer = server->create_database("newer");
  { ServerRecord make(server->uri(newer)); }
  server->query(newer, "UPDATE schema_version SET version = 99");
  std::ofstream(spool() + ".txt") << "not a database, just words\n";

  struct Case {
    const char* name;
    std::string target;
    std::string spoolFile;
    std::string says;
  };
  const std::vector<Case> cases{
      {"malformed address",
       "postgresql://postgres:" + std::string(PgServer::PASSWORD_IN_URI) +
           "@/db?host=" + server->socket_dir() + "&nonsense=1",
       spool(), "the address is malformed"},
      {"malformed address without password", "postgresql://postgres@[::1/db", spool(),
       "the address is malformed ("},
      {"wrong password", server->uri(database, "Wrong%25Pass"), spool(),
       "password authentication failed for user \"postgres\""},
      {"missing password", server->uri(database, ""), spool(), "the server wants a password"},
      {"missing database", server->uri("no_such_db"), spool(),
       "database \"no_such_db\" does not exist"},
      {"table of another shape", server->uri(other), spool(),
       "its table updates has another shape (column started_at is text, not timestamp with time "
       "zone)"},
      {"newer tables", server->uri(newer), spool(),
       "newer version of the programs (table version 99)"},
      {"spool not SQLite", server->uri(database), spool() + ".txt", "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      record::open_record(c.target, c.spoolFile);
      ADD_FAILURE() << "accepted";
    } catch (const RecordConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find("S3cret"), std::string::npos) << what;
      EXPECT_EQ(what.find("Wrong"), std::string::npos) << what;
    }
  }
  // Only the good address of the spool case made the tables; nobody wrote.
  EXPECT_EQ(rows_on_server(), 0);

  // Away is not wrong: the rows wait, and the state says why.
  server->stop();
  auto store = record::open_record(server->uri(database), spool());
  ASSERT_TRUE(store->forwards());
  EXPECT_NE(store->state().reason.find("No such file or directory"), std::string::npos)
      << store->state().reason;
}

TEST(MaskPassword, HidesBothFormsOfThePassword) {
  const std::string target = "postgresql://ann:p%40ss%3Bw0rd@db.plant/rec?sslmode=require";
  EXPECT_EQ(record::mask_password("x " + target + " p@ss;w0rd y", target),
            "x postgresql://ann:****@db.plant/rec?sslmode=require **** y");
  const std::string param = "postgres:///rec?host=/run/pg&password=hunter%32";
  EXPECT_EQ(record::mask_password(param + " hunter2", param),
            "postgres:///rec?host=/run/pg&password=**** ****");
  EXPECT_EQ(record::mask_password("p@ss", "line3.sqlite"), "p@ss");
  // A password that is also a word of the host: the address as shown stays
  // whole, the password elsewhere is hidden.
  const std::string word = "postgresql://ann:plant@db.plant/rec";
  EXPECT_EQ(record::mask_password("at postgresql://ann@db.plant/rec: plant", word),
            "at postgresql://ann@db.plant/rec: ****");
}

// The server stops while rows are written: they wait in the spool, and are
// sent once when it answers again, however often forwarding runs.
TEST_F(ServerRecordTest, RowsWaitWhileTheServerIsAwayAndLandOnce) {
  const std::string target = server->uri(database);
  {
    SpooledRecord store(target, spool());
    store.write(row("P0"));
    EXPECT_EQ(store.forward(20s).waiting, 0u);
    server->stop();
    for (int i = 1; i <= 3; ++i) store.write(row("P" + std::to_string(i)));
    const ForwardState s = store.forward(20s);
    EXPECT_EQ(s.waiting, 3u);
    EXPECT_EQ(s.spool, spool());
    EXPECT_FALSE(s.reason.empty());
    EXPECT_EQ(s.reason.find("S3cret"), std::string::npos);
    EXPECT_EQ(record::waiting_line(s), "The record server cannot be reached (" + s.reason +
                                           "); 3 rows wait in " + spool() +
                                           " and are sent when it answers.");
  }
  server->start();
  {
    // Sent at start, without being asked.
    SpooledRecord store(target, spool());
    EXPECT_TRUE(testsupport::wait_until([&] { return store.state().waiting == 0; }));
    EXPECT_EQ(store.forward(20s).waiting, 0u);
    EXPECT_TRUE(store.state().reason.empty()) << store.state().reason;
  }
  EXPECT_EQ(rows_on_server(), 4);
  EXPECT_EQ(std::stoi(server->query(database, "SELECT count(DISTINCT update_uuid) FROM updates")),
            4);
  const auto rows = ServerRecord(target).history();
  std::set<std::string> ports;
  for (const auto& r : rows) ports.insert(r.port);
  EXPECT_EQ(ports, (std::set<std::string>{"P0", "P1", "P2", "P3"}));
}

// A station's own record file, even one of the first shape whose rows have
// no update_uuid, can be sent on as a spool (Windows stations without a
// PostgreSQL client): each row lands once, however often it is forwarded.
TEST_F(ServerRecordTest, AnOldRecordFileForwardedAsASpoolLandsOnce) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE updates (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, "
                         "finished_at TEXT NOT NULL, station TEXT, port TEXT, device_type "
                         "INTEGER, serial_number INTEGER, software_version INTEGER, "
                         "firmware_id_before TEXT, build_time_before TEXT, firmware_id_after "
                         "TEXT, build_time_after TEXT, image_name TEXT, image_size INTEGER, "
                         "image_sha256 TEXT, keep_settings INTEGER NOT NULL, "
                         "settings_sha256_before TEXT, settings_sha256_after TEXT, "
                         "verifications INTEGER, repairs INTEGER, outcome TEXT NOT NULL, "
                         "message TEXT);"
                         "INSERT INTO updates (started_at, finished_at, port, serial_number, "
                         "keep_settings, outcome, message) VALUES ('2026-01-02T03:04:05.000Z', "
                         "'2026-01-02T03:05:05.000Z', 'COM3', 17, 1, 'failed', 'old row'), "
                         "('2026-01-02T04:04:05.000Z', '2026-01-02T04:05:05.000Z', 'COM4', 18, "
                         "0, 'ok', '');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // A copy, as a Linux machine would get it twice from the same station.
  fs::copy_file(spool(), spool() + ".copy");
  for (const auto& file : {spool(), spool() + ".copy"}) {
    SpooledRecord store(server->uri(database), file);
    EXPECT_EQ(store.forward(20s).waiting, 0u) << store.state().reason;
  }
  // The rows' update_uuids come from what the rows hold, so the copy's are
  // the original's.
  EXPECT_EQ(rows_on_server(), 2);
  EXPECT_EQ(rows_on_server("serial_number = 17 AND message = 'old row' AND keep_settings"), 1);
  EXPECT_EQ(rows_on_server("port = 'COM4' AND outcome = 'ok'"), 1);
}

// Several threads (units) writing at once through one spool: every row once.
TEST_F(ServerRecordTest, UnitsWritingAtOnceLoseNoRow) {
  SpooledRecord store(server->uri(database), spool());
  std::vector<std::thread> units;
  for (int u = 0; u < 4; ++u)
    units.emplace_back([&store, u] {
      for (int i = 0; i < 25; ++i) store.write(row("U" + std::to_string(u)));
    });
  for (auto& t : units) t.join();
  EXPECT_EQ(store.forward(30s).waiting, 0u);
  EXPECT_EQ(rows_on_server(), 100);
}

// Between the server and libpq: passes everything on, but when armed cuts
// the connection after the server has committed an INSERT and before its
// answer (the ReadyForQuery after the INSERT's CommandComplete) reaches the
// client.
class CuttingProxy {
 public:
  CuttingProxy(const std::string& serverSocket, const std::string& dir, int port)
      : _serverSocket(serverSocket) {
    _path = dir + "/.s.PGSQL." + std::to_string(port);
    _listen = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
    if (bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(_listen, 8) != 0)
      throw std::runtime_error("proxy socket");
    _thread = std::thread([this] { serve(); });
  }
  ~CuttingProxy() {
    _stop = true;
    shutdown(_listen, SHUT_RDWR);
    close(_listen);
    _thread.join();
    unlink(_path.c_str());
  }
  // Cuts the next INSERT's answer; the answers counted start from here.
  void arm() {
    std::lock_guard guard(_lock);
    _inserts.clear();
    _armed = true;
  }
  int cuts() const { return _cuts; }
  // The server's answers to INSERTs into updates so far ("INSERT 0 1", ...).
  std::vector<std::string> inserts() const {
    std::lock_guard guard(_lock);
    return _inserts;
  }

 private:
  void serve() {
    while (!_stop) {
      pollfd p{_listen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(_listen, nullptr, nullptr);
      if (client < 0) continue;
      const int upstream = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, _serverSocket.c_str(), sizeof addr.sun_path - 1);
      if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        close(upstream);
        continue;
      }
      relay(client, upstream);
      close(client);
      close(upstream);
    }
  }
  // One connection at a time is all the store opens.
  void relay(int client, int upstream) {
    std::string fromServer;
    bool sawInsert = false;
    while (!_stop) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      char buffer[8192];
      if (p[0].revents) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0 || write(upstream, buffer, static_cast<std::size_t>(n)) != n) return;
      }
      if (p[1].revents) {
        const ssize_t n = read(upstream, buffer, sizeof buffer);
        if (n <= 0) return;
        fromServer.append(buffer, static_cast<std::size_t>(n));
        // Whole messages only: a type byte and a length that counts itself.
        std::size_t sent = 0;
        while (fromServer.size() - sent >= 5) {
          const auto* m = reinterpret_cast<const unsigned char*>(fromServer.data() + sent);
          const std::size_t length = (std::size_t(m[1]) << 24) | (std::size_t(m[2]) << 16) |
                                     (std::size_t(m[3]) << 8) | m[4];
          if (fromServer.size() - sent < 1 + length) break;
          if (m[0] == 'C' && fromServer.compare(sent + 5, 6, "INSERT") == 0) {
            sawInsert = true;
            std::lock_guard guard(_lock);
            _inserts.emplace_back(fromServer.c_str() + sent + 5);
          }
          if (m[0] == 'Z' && sawInsert && _armed.exchange(false)) {
            ++_cuts;
            return;
          }
          if (m[0] == 'Z') sawInsert = false;
          if (write(client, fromServer.data() + sent, 1 + length) != ssize_t(1 + length)) return;
          sent += 1 + length;
        }
        fromServer.erase(0, sent);
      }
    }
  }

  std::string _serverSocket;
  std::string _path;
  int _listen = -1;
  std::thread _thread;
  std::atomic<bool> _stop{false}, _armed{false};
  std::atomic<int> _cuts{0};
  mutable std::mutex _lock;
  std::vector<std::string> _inserts;
};

// The server committed the row but its answer never came: the row stays in
// the spool, is sent again, and the server keeps it once.
TEST_F(ServerRecordTest, CommitCutBeforeItsAnswerIsSentAgainAndLandsOnce) {
  const fs::path proxyDir = dir / "proxy";
  fs::create_directories(proxyDir);
  CuttingProxy proxy(server->socket_dir() + "/.s.PGSQL." + std::to_string(server->port()),
                     proxyDir.string(), server->port());
  const std::string target = "postgresql://postgres:" + std::string(PgServer::PASSWORD_IN_URI) +
                             "@/" + database + "?host=" + proxyDir.string() +
                             "&port=" + std::to_string(server->port());
  SpooledRecord store(target, spool());
  EXPECT_EQ(store.forward(20s).waiting, 0u);
  proxy.arm();
  const UpdateRecord r = row("cut");
  store.write(r);
  // The attempt that lost its answer leaves the row in the spool; the next
  // one (asked for here, or already under way) sends it again.
  EXPECT_TRUE(testsupport::wait_until([&] { return store.forward(20s).waiting == 0; }, 30s));
  EXPECT_EQ(proxy.cuts(), 1);
  // Committed the first time, kept once the second.
  EXPECT_EQ(proxy.inserts(), (std::vector<std::string>{"INSERT 0 1", "INSERT 0 0"}));
  EXPECT_EQ(store.forward(20s).waiting, 0u);
  EXPECT_EQ(rows_on_server(), 1);
  EXPECT_EQ(rows_on_server("update_uuid = '" + r.update_uuid + "'"), 1);
}

// What an error says about an address, whatever the store: the message of
// the configuration error, or empty when none was thrown.
template <typename F>
std::string config_error_of(F&& attempt) {
  try {
    attempt();
  } catch (const RecordConfigError& e) {
    return e.what();
  }
  return "";
}

// A password in any of its forms stays out of every text: the address as
// shown, the address check's line and the line of a login the server
// refuses. The address is read by libpq, not by searching for the password.
TEST_F(ServerRecordTest, ThePasswordIsNeverShownWhateverItsForm) {
  const std::string s = server->socket_dir();
  const std::string p = std::to_string(server->port());
  // A word of the socket folder's name, which the host name is.
  const std::string hostWord = fs::path(s).filename().string();
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> secrets;  // the password, as written and as meant
    std::string shown;
  };
  const std::vector<Case> cases{
      {"'?' and %-escapes in the user part",
       "postgresql://postgres:Qm?x%25y@/" + database + "?host=" + s + "&port=" + p,
       {"Qm?x%25y", "Qm?x%y"},
       "postgresql://postgres@/" + database + "?host=" + s + "&port=" + p},
      {"%-escapes in a parameter",
       "postgres://postgres@/" + database + "?host=" + s + "&port=" + p + "&password=Pa%3Fr%26am",
       {"Pa%3Fr%26am", "Pa?r&am"},
       "postgres://postgres@/" + database + "?host=" + s + "&port=" + p},
      {"PASSWORD= in upper case",
       "postgresql://postgres@/" + database + "?host=" + s + "&port=" + p + "&PASSWORD=UpperPw1",
       {"UpperPw1"},
       "postgresql://..."},
      {"a key=value string",
       "host=" + s + " port=" + p + " user=postgres password='Kv Pw2' dbname=" + database,
       {"Kv Pw2", "Pw2"},
       "user=postgres dbname=" + database + " host=" + s + " port=" + p},
      {"a key=value string with PASSWORD=",
       "host=" + s + " PASSWORD=KvUpper3 dbname=" + database,
       {"KvUpper3"},
       "(a connection string that cannot be read)"},
      {"'/' and '@' unencoded",
       "postgresql://postgres:Sl/a@sh@/" + database + "?host=" + s + "&port=" + p,
       {"Sl/a@sh", "Sl/a", "a@sh"},
       "postgresql://..."},
      {"'@' unencoded",
       "postgresql://postgres:At@pw@/" + database + "?host=" + s + "&port=" + p,
       {"At@pw", "At@"},
       "postgresql://..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(record::is_server_target(c.target));
    EXPECT_TRUE(record::address_has_password(c.target));
    EXPECT_EQ(record::shown_address(c.target), c.shown);
    const std::string checked = config_error_of([&] { record::check_address(c.target); });
    const std::string opened = config_error_of([&] { record::open_record(c.target, spool()); });
    // Either the address is refused as malformed, or the server refuses the
    // wrong password: a configuration error in both cases, before any spool.
    EXPECT_FALSE(opened.empty());
    EXPECT_FALSE(fs::exists(spool()));
    for (const std::string& text : {record::shown_address(c.target), checked, opened})
      for (const std::string& secret : c.secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // No file of the current folder is named after a key=value string.
  for (const auto& entry : fs::directory_iterator(fs::current_path()))
    EXPECT_EQ(entry.path().filename().string().find("Kv"), std::string::npos) << entry.path();

  // A password that is also a word of the host name: the host is shown
  // whole, and nothing else is taken for the password.
  const std::string target =
      "postgresql://postgres:" + hostWord + "@/" + database + "?host=" + s + "&port=" + p;
  const std::string shown = "postgresql://postgres@/" + database + "?host=" + s + "&port=" + p;
  EXPECT_EQ(record::shown_address(target), shown);
  const std::string refused = config_error_of([&] { record::open_record(target, spool()); });
  EXPECT_EQ(refused.rfind("Cannot use the record server " + shown + ": ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("****"), std::string::npos) << refused;

  // No password, no warning; a file name is a file name.
  EXPECT_FALSE(record::address_has_password(server->uri(database, "")));
  EXPECT_FALSE(record::is_server_target("line3.sqlite"));
  EXPECT_FALSE(record::is_server_target("records/a=b.sqlite"));
  EXPECT_FALSE(record::is_server_target(""));
  EXPECT_TRUE(record::is_server_target("dbname=tarvex"));
  EXPECT_TRUE(record::is_server_target("  service = plant"));
  EXPECT_EQ(record::shown_address("line3.sqlite"), "line3.sqlite");
}

// A malformed address is told from an absent server without any network:
// the check answers at once even for an address whose server would take
// long to answer, and no spool is made.
TEST_F(ServerRecordTest, AMalformedAddressIsAConfigurationErrorWithoutNetwork) {
  // 192.0.2.1 (TEST-NET-1) answers nothing: a connection attempt would wait.
  const std::string away = "postgresql://station@/tarvex?hostaddr=192.0.2.1&port=5432";
  struct Case {
    const char* name;
    std::string target;
    std::string says;
  };
  const std::vector<Case> cases{
      {"sslmode=bogus", away + "&sslmode=bogus", "sslmode"},
      {"connect_timeout=abc", away + "&connect_timeout=abc", "connect_timeout"},
      {"a key=value string with connect_timeout=abc",
       "hostaddr=192.0.2.1 dbname=tarvex connect_timeout=abc", "connect_timeout"},
      {"port out of range", "postgresql://station@db.plant.example:99999/tarvex", "port"},
      {"keepalives_idle=soon", away + "&keepalives_idle=soon", "keepalives_idle"},
      {"target_session_attrs=bogus", away + "&target_session_attrs=bogus", "target_session_attrs"},
      {"hostaddr not numeric", "postgresql://station@/tarvex?hostaddr=db.plant.example",
       "hostaddr"},
      {"unknown option", away + "&nonsense=1", "nonsense"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string checked = config_error_of([&] { record::check_address(c.target); });
    const std::string opened = config_error_of([&] { record::open_record(c.target, spool()); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_NE(checked.find("the address is malformed"), std::string::npos) << checked;
    EXPECT_NE(checked.find(c.says), std::string::npos) << checked;
    EXPECT_EQ(opened, checked);
    EXPECT_FALSE(fs::exists(spool()));
  }
  // A good address passes the check as quickly.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(record::check_address(away + "&sslmode=verify-full&connect_timeout=10"));
  EXPECT_NO_THROW(record::check_address("host=db.plant.example,db2 port=5432,5433 dbname=tarvex"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The check knocks at no server: a listener at the address sees nobody.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / ".s.PGSQL.5998").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  const std::string here = "postgresql://station@/tarvex?host=" + dir.string() + "&port=5998";
  EXPECT_NO_THROW(record::check_address(here));
  EXPECT_THROW(record::check_address(here + "&sslmode=bogus"), RecordConfigError);
  pollfd knock{listener, POLLIN, 0};
  EXPECT_EQ(poll(&knock, 1, 0), 0) << "the check connected";
  close(listener);
}

// Connection failures are sorted by the server's SQLSTATE, never by its
// words: a server that speaks German refuses a wrong password, a missing
// database and a role without rights as configuration errors, and is busy
// or away when it is full or stopped.
TEST(TranslatedServer, ConnectionFailuresAreSortedByTheirCode) {
  PgServer& german = PgServer::translated();
  const std::string database = german.create_database("de");
  german.query(database,
               "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'outsider') "
               "THEN CREATE ROLE outsider LOGIN PASSWORD 'Outs1der'; END IF; END $$");
  german.query(database, "REVOKE CONNECT ON DATABASE " + database + " FROM PUBLIC");
  german.query(database,
               "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'busy') "
               "THEN CREATE ROLE busy LOGIN PASSWORD 'Bu5y' CONNECTION LIMIT 0; END IF; END $$");
  german.query(database, "GRANT CONNECT ON DATABASE " + database + " TO busy");
  // The server really answers in German.
  EXPECT_EQ(german.query(database, "SHOW lc_messages"), "de_DE.UTF-8");
  const std::string place =
      "?host=" + german.socket_dir() + "&port=" + std::to_string(german.port());
  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases{
      {"wrong password", german.uri(database, "Wrong%25Pass")},
      {"missing database", german.uri("keine_datenbank")},
      {"no right to connect", "postgresql://outsider:Outs1der@/" + database + place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    try {
      ServerRecord store(c.target);
      ADD_FAILURE() << "accepted";
    } catch (const RecordConfigError& e) {
      why = e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a configuration error: " << e.what();
    }
    // The server's own words are German (so no English wording was used).
    EXPECT_EQ(why.find("password authentication failed"), std::string::npos) << why;
    EXPECT_EQ(why.find("does not exist"), std::string::npos) << why;
    EXPECT_EQ(why.find("permission denied"), std::string::npos) << why;
  }
  // A full server (here: the role's connection limit, SQLSTATE 53300) is
  // busy, not wrong, though it says FATAL in its own words too.
  EXPECT_THROW(ServerRecord("postgresql://busy:Bu5y@/" + database + place),
               record::RecordUnreachable);
  EXPECT_NO_THROW(ServerRecord(german.uri(database)));
  german.stop();
  EXPECT_THROW(ServerRecord(german.uri(database)), record::RecordUnreachable);
  german.start();
}

// A row the server refuses for what it holds (SQLSTATE classes 22 and 23)
// is refused with the server's reason; a row sent twice is no refusal.
TEST_F(ServerRecordTest, RowsRefusedForTheirContentAreToldApart) {
  const std::string latin1 = "latin_" + std::to_string(getpid());
  server->query("postgres",
                "CREATE DATABASE " + latin1 +
                    " ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  ServerRecord utf8(server->uri(database));
  ServerRecord narrow(server->uri(latin1));
  struct Case {
    const char* name;
    ServerRecord* store;
    UpdateRecord row;
  };
  std::vector<Case> cases;
  cases.push_back({"a CHECK violation", &utf8, row("C1", "exploded")});
  cases.push_back({"not a time", &utf8, row("C2")});
  cases.back().row.started_at = "the day before yesterday";
  cases.push_back({"a character the database cannot hold", &narrow, row("C3")});
  cases.back().row.message = "温度 ✓";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.store->write(c.row);
      ADD_FAILURE() << "accepted";
    } catch (const record::RecordRefused& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The record server refused a row: ", 0), 0u)
          << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a refusal: " << e.what();
    }
  }
  // Bytes that are not UTF-8 go out as valid_utf8 makes them; sent as they
  // are, the server refuses them as content.
  auto bad = row("C4");
  bad.image_name = "fw-\xff\xfe.bin";
  if (record::valid_utf8(bad.image_name) == bad.image_name) {
    EXPECT_THROW(utf8.write(bad), record::RecordRefused);
  } else {
    utf8.write(bad);
    EXPECT_EQ(server->query(database, "SELECT image_name FROM updates WHERE port = 'C4'"),
              record::valid_utf8(bad.image_name));
  }
  // The same attempt twice lands once, without complaint.
  const auto twice = row("C5");
  utf8.write(twice);
  EXPECT_NO_THROW(utf8.write(twice));
  EXPECT_EQ(rows_on_server("port = 'C5'"), 1);
  EXPECT_EQ(rows_on_server("port IN ('C1', 'C2')"), 0);
}

// A session of the test's own that holds a table locked, as a migration or
// a forgotten transaction would.
class TableLock {
 public:
  TableLock(const std::string& uri, const std::string& table) {
    _conn = PQconnectdb(uri.c_str());
    if (PQstatus(_conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(_conn));
    PQclear(PQexec(_conn, "BEGIN"));
    PGresult* r = PQexec(_conn, ("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) throw std::runtime_error(PQerrorMessage(_conn));
  }
  ~TableLock() { PQfinish(_conn); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  PGconn* _conn;
};

// How a write ended: "written", "unreachable" or another error's text.
std::string outcome_of_write(ServerRecord& store, const UpdateRecord& r) {
  try {
    store.write(r);
    return "written";
  } catch (const record::RecordUnreachable&) {
    return "unreachable";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// A write against a locked table, waited for at most `within`; a write
// still waiting then gets the lock released, so that the test ends either
// way. Returns how the write ended and how long it waited.
std::pair<std::string, std::chrono::steady_clock::duration> write_while_locked(
    ServerRecord& store, const UpdateRecord& r, std::unique_ptr<TableLock>& lock,
    std::chrono::seconds within) {
  const auto start = std::chrono::steady_clock::now();
  auto writing = std::async(std::launch::async, [&] { return outcome_of_write(store, r); });
  if (writing.wait_for(within) != std::future_status::ready) {
    lock.reset();
    writing.wait();
    return {"still waiting after " + std::to_string(within.count()) + " s", within};
  }
  return {writing.get(), std::chrono::steady_clock::now() - start};
}

// A locked table makes a write wait no longer than the session's lock
// time-out, and cancel() from another thread ends the wait at once: the
// server is busy, not wrong, so the row waits.
TEST_F(ServerRecordTest, ALockedTableEndsTheWriteWithinItsTimeOutOrAtCancel) {
  ServerRecord store(server->uri(database));
  store.cancel();  // nothing runs: nothing happens
  store.write(row("before"));
  auto lock = std::make_unique<TableLock>(server->uri(database), "updates");
  const auto [outcome, waited] = write_while_locked(store, row("waits"), lock, 20s);
  EXPECT_EQ(outcome, "unreachable");
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 15s);

  if (!lock) lock = std::make_unique<TableLock>(server->uri(database), "updates");
  auto writing =
      std::async(std::launch::async, [&] { return outcome_of_write(store, row("cancelled")); });
  // Until the server shows the statement waiting for the lock.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return server->query(database,
                             "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                             "'Lock' AND application_name = 'tarvex'") == "1";
      },
      8s));
  const auto start = std::chrono::steady_clock::now();
  store.cancel();
  const bool ended = writing.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "cancel() did not end the write";
  if (ended) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  } else {
    lock.reset();
  }
  EXPECT_EQ(writing.get(), "unreachable");
  lock.reset();
  // The connection is still good once the lock is gone.
  store.write(row("after"));
  EXPECT_EQ(rows_on_server("port IN ('before', 'after')"), 2);
  EXPECT_EQ(rows_on_server("port IN ('waits', 'cancelled')"), 0);
}

// An address's own options cannot lift the session's limits.
TEST_F(ServerRecordTest, AnAddresssOptionsDoNotLiftTheLimits) {
  const std::string target =
      server->uri(database) + "&options=" + "-c%20statement_timeout%3D0%20-c%20lock_timeout%3D0";
  ServerRecord store(target);
  store.write(row("limits"));
  auto lock = std::make_unique<TableLock>(server->uri(database), "updates");
  const auto [outcome, waited] = write_while_locked(store, row("limited"), lock, 20s);
  EXPECT_EQ(outcome, "unreachable");
  EXPECT_LT(waited, 15s);
}

// A statement that runs too long (here a trigger that sleeps) ends after
// the session's statement time-out: busy, not wrong, so the row waits.
TEST_F(ServerRecordTest, AStatementThatRunsTooLongEndsAtItsTimeOut) {
  { ServerRecord make(server->uri(database)); }
  server->query(database,
                "CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(60); "
                "RETURN NEW; END $$ LANGUAGE plpgsql");
  server->query(
      database,
      "CREATE TRIGGER slow BEFORE INSERT ON updates FOR EACH ROW EXECUTE FUNCTION slow()");
  ServerRecord store(server->uri(database));
  const auto start = std::chrono::steady_clock::now();
  auto writing =
      std::async(std::launch::async, [&] { return outcome_of_write(store, row("slow")); });
  if (writing.wait_for(20s) != std::future_status::ready)
    server->query(database,
                  "SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
                  "WHERE application_name = 'tarvex'");
  EXPECT_EQ(writing.get(), "unreachable");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 15s);
}

// A listening socket that never answers, as a server stalled before its
// first word: the connection gives up at the address's connect_timeout, or
// after 5 s when it names none.
TEST_F(ServerRecordTest, AServerThatNeverAnswersIsGivenUpAtTheConnectTimeOut) {
  const fs::path silentDir = dir / "silent";
  fs::create_directories(silentDir);
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (silentDir / ".s.PGSQL.5999").string();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  const std::string target =
      "postgresql://postgres@/tarvex?host=" + silentDir.string() + "&port=5999";
  struct Case {
    const char* name;
    std::string target;
    std::chrono::milliseconds atLeast, below;
  };
  const std::vector<Case> cases{
      {"connect_timeout=2", target + "&connect_timeout=2", 1500ms, 4500ms},
      {"no connect_timeout", target, 4500ms, 8000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto opening = std::async(std::launch::async, [&] {
      try {
        ServerRecord store(c.target);
        return std::string("connected");
      } catch (const record::RecordUnreachable&) {
        return std::string("unreachable");
      } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
      }
    });
    // Closing the listener ends a connection that waits for ever.
    if (opening.wait_for(20s) != std::future_status::ready && silent >= 0) {
      close(silent);
      silent = -1;
    }
    EXPECT_EQ(opening.get(), "unreachable");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.atLeast);
    EXPECT_LT(waited, c.below);
  }
  if (silent >= 0) close(silent);
}

// Tables made by a newer version of the programs are refused before
// anything is made or replaced: the view that is missing stays missing.
TEST_F(ServerRecordTest, NewerTablesAreRefusedUntouched) {
  { ServerRecord make(server->uri(database)); }
  server->query(database, "UPDATE schema_version SET version = 3");
  server->query(database, "DROP VIEW update_yield");
  const std::string before = server->query(
      database,
      "SELECT string_agg(relname || ':' || relfilenode, ',' ORDER BY relname) FROM pg_class "
      "WHERE relnamespace = 'public'::regnamespace");
  const std::string why =
      config_error_of([&] { record::open_record(server->uri(database), spool()); });
  EXPECT_NE(why.find("newer version of the programs (table version 3)"), std::string::npos) << why;
  EXPECT_EQ(server->query(database, "SELECT to_regclass('update_yield') IS NULL"), "t");
  EXPECT_EQ(server->query(database, "SELECT string_agg(version::text, ',') FROM schema_version"),
            "3");
  EXPECT_EQ(server->query(database,
                          "SELECT string_agg(relname || ':' || relfilenode, ',' ORDER BY relname) "
                          "FROM pg_class WHERE relnamespace = 'public'::regnamespace"),
            before);
  // The shipped SQL refuses them too, as the owner would run it.
  std::string output;
  EXPECT_NE(server->run_as_admin("psql -X -q -v ON_ERROR_STOP=1 -d " + database + " -f " +
                                     TARVEX_RECORD_SCHEMA_SOURCE,
                                 dir.string(), &output),
            0);
  EXPECT_EQ(server->query(database, "SELECT to_regclass('update_yield') IS NULL"), "t");
}

// Tables of the previous version (no chip_uid and the other columns of this
// one) are refused with the command their owner runs; that command keeps
// every row and the ids, can run again, and the station then writes the new
// columns.
TEST_F(ServerRecordTest, OlderTablesAreRefusedUntilTheirOwnerRunsTheSchemaFile) {
  { ServerRecord make(server->uri(database)); }
  server->query(database,
                "INSERT INTO updates (started_at, finished_at, keep_settings, outcome, message, "
                "update_uuid) VALUES (now(), now(), false, 'ok', 'kept', gen_random_uuid())");
  for (const char* column :
       {"chip_uid", "flasher", "flasher_baud", "image_software_version", "software_version_before",
        "software_version_after", "image_file_sha256"})
    server->query(database, std::string("ALTER TABLE updates DROP COLUMN ") + column);
  server->query(database, "UPDATE schema_version SET version = 1");
  const std::string why =
      config_error_of([&] { record::open_record(server->uri(database), spool()); });
  EXPECT_NE(why.find("older version of the programs (table version 1"), std::string::npos) << why;
  EXPECT_NE(why.find(std::string("-v ON_ERROR_STOP=1 -f ") + record::SERVER_SCHEMA_FILE),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("database's owner"), std::string::npos) << why;
  EXPECT_EQ(server->query(database, "SELECT max(version) FROM schema_version"), "1");

  for (int run = 0; run < 2; ++run) {
    std::string output;
    ASSERT_EQ(server->run_as_admin("psql -X -q -v ON_ERROR_STOP=1 -d " + database + " -f " +
                                       TARVEX_RECORD_SCHEMA_SOURCE,
                                   dir.string(), &output),
              0)
        << output;
  }
  EXPECT_EQ(server->query(database, "SELECT string_agg(version::text, ',') FROM schema_version"),
            "2");
  EXPECT_EQ(server->query(database, "SELECT string_agg(message, ',') FROM updates"), "kept");
  ServerRecord store(server->uri(database));
  auto r = row("/dev/ttyUSB9");
  r.chip_uid = "0123456789ABCDEF01234567";
  r.flasher = "ram";
  r.flasher_baud = 921600;
  r.image_software_version = 7;
  r.software_version_before = 6;
  r.software_version_after = 7;
  r.image_file_sha256 = std::string(64, 'a');
  store.write(r);
  const auto rows = store.history();
  ASSERT_EQ(rows.size(), 2u);
  const auto& back = rows[0].port == "/dev/ttyUSB9" ? rows[0] : rows[1];
  EXPECT_EQ(back.chip_uid, r.chip_uid);
  EXPECT_EQ(back.flasher, "ram");
  EXPECT_EQ(back.flasher_baud, 921600);
  EXPECT_EQ(back.image_software_version, 7);
  EXPECT_EQ(back.software_version_before, 6);
  EXPECT_EQ(back.software_version_after, 7);
  EXPECT_EQ(back.image_file_sha256, r.image_file_sha256);
}

// A station whose role may not create the tables is told what to run, and
// as whom; the shipped SQL run by the owner makes them, and the station
// then writes.
TEST_F(ServerRecordTest, AStationThatMayNotCreateTheTablesIsToldWhatToRun) {
  server->query(database,
                "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'linestation') "
                "THEN CREATE ROLE linestation LOGIN PASSWORD 'L1ne'; END IF; END $$");
  const std::string target = "postgresql://linestation:L1ne@/" + database +
                             "?host=" + server->socket_dir() +
                             "&port=" + std::to_string(server->port());
  const std::string why = config_error_of([&] { ServerRecord store(target); });
  EXPECT_NE(why.find("psql -U postgres -d " + database + " -v ON_ERROR_STOP=1 -f " +
                     record::SERVER_SCHEMA_FILE),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("linestation"), std::string::npos) << why;
  EXPECT_EQ(server->query(database, "SELECT to_regclass('updates') IS NULL"), "t");

  std::string output;
  ASSERT_EQ(server->run_as_admin(std::string("psql -X -q -v ON_ERROR_STOP=1 -d ") + database +
                                     " -f " + TARVEX_RECORD_SCHEMA_SOURCE +
                                     "\npsql -X -q -v "
                                     "ON_ERROR_STOP=1 -d " +
                                     database +
                                     " -c 'GRANT SELECT, INSERT ON updates, schema_version, "
                                     "update_yield TO linestation'",
                                 dir.string(), &output),
            0)
      << output;
  ServerRecord store(target);
  store.write(row("granted"));
  EXPECT_EQ(rows_on_server("port = 'granted'"), 1);
  // The built-in text is the shipped file's.
  std::ifstream file(TARVEX_RECORD_SCHEMA_SOURCE);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), record::server_schema_sql());
}

// A server whose certificate fails the check the address asks for
// (verify-ca, verify-full) will fail it again: a configuration error, not
// an absent server. The same address against a stopped server is away.
TEST(TlsServer, ACertificateThatFailsItsCheckIsAConfigurationError) {
  PgServer& tls = PgServer::with_tls();
  const std::string database = tls.create_database("tls");
  const std::string at = std::string("postgresql://postgres:") + PgServer::PASSWORD_IN_URI + "@";
  const std::string port = ":" + std::to_string(tls.tcp_port()) + "/" + database;
  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases{
      {"another root, verify-full",
       at + "localhost" + port + "?sslmode=verify-full&sslrootcert=" + tls.other_root()},
      {"another root, verify-ca",
       at + "127.0.0.1" + port + "?sslmode=verify-ca&sslrootcert=" + tls.other_root()},
      {"another host name, verify-full",
       at + "127.0.0.1" + port + "?sslmode=verify-full&sslrootcert=" + tls.tls_root()},
      {"no root certificate, verify-ca", at + "127.0.0.1" + port +
                                             "?sslmode=verify-ca&sslrootcert=" + tls.socket_dir() +
                                             "/none.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ServerRecord store(c.target), RecordConfigError);
  }
  const std::string good =
      at + "localhost" + port + "?sslmode=verify-full&sslrootcert=" + tls.tls_root();
  {
    ServerRecord store(good);
    store.write(row("tls"));
  }
  tls.stop();
  EXPECT_THROW(ServerRecord store(good), record::RecordUnreachable);
  tls.start();
}

}  // namespace
