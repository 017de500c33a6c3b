// The record on a real PostgreSQL server and the spool that forwards to it:
// the tables and the view as a dashboard sees them, text stored verbatim,
// configuration errors told apart from a server that is away, rows that
// wait and land once, and a commit whose answer was cut.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
  EXPECT_EQ(server->query(database, "SELECT max(version) FROM schema_version"), "1");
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

// The stations' role as README sets it up: only SELECT and INSERT, once an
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

}  // namespace
