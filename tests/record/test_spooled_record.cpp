// The spool against a real PostgreSQL server when things go wrong: a table
// locked by another session (the owner never waits past its deadline, and
// the row is delivered once later), a row the server refuses (set aside, the
// next one goes on), text that is not UTF-8, an empty spool that still asks
// the server, and a spool another program holds locked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "record/open_record.h"
#include "record/server_record.h"
#include "record/spooled_record.h"
#include "support/pg_server.h"
#include "support/stalled_server.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using record::ForwardState;
using record::RecordError;
using record::SpooledRecord;
using record::SqliteRecord;
using record::UpdateRecord;
using testsupport::PgServer;

UpdateRecord row(const std::string& port) {
  UpdateRecord r;
  r.started_at = "2026-12-14T10:00:00.000Z";
  r.finished_at = "2026-12-14T10:00:30.250Z";
  r.station = "line3-a";
  r.port = port;
  r.serial_number = 4711;
  r.image_name = "firmware.bin";
  r.image_sha256 = std::string(64, 'a');
  r.outcome = "ok";
  r.update_uuid = record::new_uuid();
  return r;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// What is left in a spool file, read as another program would.
std::string spool_scalar(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "<none>";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

// A session of another client that holds a lock until it is closed.
class LockingSession {
 public:
  LockingSession(const std::string& uri, const std::string& sql) {
    _conn = PQconnectdb(uri.c_str());
    if (PQstatus(_conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(_conn));
    PGresult* result = PQexec(_conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) throw std::runtime_error(PQerrorMessage(_conn));
  }
  ~LockingSession() { release(); }
  LockingSession(const LockingSession&) = delete;
  LockingSession& operator=(const LockingSession&) = delete;
  void release() {
    if (_conn) PQfinish(_conn);
    _conn = nullptr;
  }

 private:
  PGconn* _conn = nullptr;
};

class SpoolTest : public testing::Test {
 protected:
  void SetUp() override {
    server = &PgServer::shared();
    if (!server->running()) server->start();
    database = server->create_database("spool");
    dir =
        fs::temp_directory_path() / ("tarvex-spool-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string spool() const { return (dir / "spool.sqlite").string(); }
  std::string target() const { return server->uri(database); }
  int rows_on_server(const std::string& where = "true") const {
    return std::stoi(server->query(database, "SELECT count(*) FROM updates WHERE " + where));
  }

  PgServer* server = nullptr;
  std::string database;
  fs::path dir;
};

// A migration holds the table: the owner's forward() and stop() return by
// their deadlines (whether the cancel gets through or not), the row stays
// in the spool, and once the lock is gone a new store delivers it once.
TEST_F(SpoolTest, ALockedTableNeverHoldsTheOwnerAndTheRowLandsOnceLater) {
  const UpdateRecord first = row("locked-1");
  const UpdateRecord second = row("locked-2");
  {
    SpooledRecord store(target(), spool());
    ASSERT_EQ(store.forward(20s).waiting, 0u) << store.state().reason;
    LockingSession migration(target(), "BEGIN; LOCK TABLE updates IN ACCESS EXCLUSIVE MODE");
    store.write(first);

    auto start = Clock::now();
    const ForwardState s = store.forward(1s);
    EXPECT_LT(since(start), 2500ms);
    EXPECT_EQ(s.waiting, 1u);
    // Only slow so far; after 10 s without an answer the state says so (the
    // stall itself, or the server's own lock time-out, whichever is first).
    EXPECT_TRUE(s.reason.empty()) << s.reason;
    ForwardState stalled;
    start = Clock::now();
    EXPECT_TRUE(
        testsupport::wait_until([&] { return !(stalled = store.state()).reason.empty(); }, 15s));
    EXPECT_LT(since(start), 11s);
    EXPECT_EQ(stalled.waiting, 1u);

    start = Clock::now();
    store.stop(500ms);
    EXPECT_LT(since(start), 2000ms);
    store.stop(500ms);  // once is enough; again changes nothing
    // Written after the end of the sending: kept in the spool.
    store.write(second);
    EXPECT_EQ(store.state().waiting, 2u);
    EXPECT_EQ(spool_scalar(spool(), "SELECT count(*) FROM updates"), "2");

    // The destructor's own stop is short too.
    auto other = std::make_unique<SpooledRecord>(target(), (dir / "other.sqlite").string());
    other->write(row("locked-3"));
    ASSERT_TRUE(testsupport::wait_until([&] { return other->state().waiting == 1; }));
    start = Clock::now();
    other.reset();
    EXPECT_LT(since(start), 2000ms);
    migration.release();
  }
  SpooledRecord again(target(), spool());
  EXPECT_EQ(again.forward(20s).waiting, 0u) << again.state().reason;
  EXPECT_EQ(rows_on_server("update_uuid = '" + first.update_uuid + "'"), 1);
  EXPECT_EQ(rows_on_server("update_uuid = '" + second.update_uuid + "'"), 1);
  EXPECT_EQ(spool_scalar(spool(), "SELECT count(*) FROM updates"), "0");
}

// The program below ends (exit(), static objects destroyed) while its
// sending thread, left behind by stop(), still waits inside libpq: it ends
// cleanly and the row stays in the spool, to be delivered once later.
TEST_F(SpoolTest, AProgramEndingWhileARowIsOnItsWayLosesNothing) {
  { SpooledRecord make(target(), spool()); }
  LockingSession migration(target(), "BEGIN; LOCK TABLE updates IN ACCESS EXCLUSIVE MODE");
  const std::string targetVar = "TARVEX_SPOOL_CHILD_TARGET=" + target();
  const std::string spoolVar = "TARVEX_SPOOL_CHILD_SPOOL=" + spool();
  std::vector<char*> env{const_cast<char*>(targetVar.c_str()), const_cast<char*>(spoolVar.c_str()),
                         nullptr};
  std::vector<std::string> args{"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                "--gtest_filter=SpoolChild.*"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  const bool ended =
      testsupport::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the program did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 3: stop() overran its grace; 4: the row did not wait
  EXPECT_EQ(spool_scalar(spool(), "SELECT port FROM updates"), "on-its-way");
  migration.release();

  SpooledRecord again(target(), spool());
  EXPECT_EQ(again.forward(20s).waiting, 0u) << again.state().reason;
  EXPECT_EQ(rows_on_server("port = 'on-its-way'"), 1);
}

// The program of the test above, started by it alone.
TEST(SpoolChild, DISABLED_EndsWhileTheSenderWaits) {
  const char* target = std::getenv("TARVEX_SPOOL_CHILD_TARGET");
  const char* spool = std::getenv("TARVEX_SPOOL_CHILD_SPOOL");
  ASSERT_TRUE(target && spool);
  {
    SpooledRecord store(target, spool);
    store.write(row("on-its-way"));
    // Long enough for the thread to be inside the INSERT the lock holds.
    if (store.forward(500ms).waiting != 1) std::_Exit(4);
    const auto start = Clock::now();
    store.stop(300ms);
    if (since(start) > 2s) std::_Exit(3);
  }
  std::exit(0);
}

// A row whose content the server refuses (a time it cannot read) is set
// aside with the server's reason; the rows behind it reach the server, and
// it is never sent again.
TEST_F(SpoolTest, ARowRefusedForItsContentIsSetAsideAndTheNextGoesOn) {
  UpdateRecord bad = row("bad-time");
  bad.started_at = "yesterday at noon-ish";
  const UpdateRecord good = row("good");
  {
    SqliteRecord file(spool());
    file.write(bad);
    file.write(good);
  }
  {
    SpooledRecord store(target(), spool());
    const ForwardState s = store.forward(20s);
    EXPECT_EQ(s.waiting, 0u) << s.reason;
    EXPECT_EQ(s.setAside, 1u);
    EXPECT_TRUE(s.reason.empty()) << s.reason;
    EXPECT_FALSE(s.configuration);
    const auto aside = store.set_aside_rows();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].row.update_uuid, bad.update_uuid);
    EXPECT_EQ(aside[0].row.started_at, bad.started_at);
    EXPECT_FALSE(aside[0].reason.empty());
    EXPECT_EQ(aside[0].reason.find(PgServer::PASSWORD), std::string::npos);

    store.write(row("after"));
    EXPECT_EQ(store.forward(20s).waiting, 0u);
    EXPECT_EQ(store.state().setAside, 1u);
  }
  EXPECT_EQ(rows_on_server("update_uuid = '" + good.update_uuid + "'"), 1);
  EXPECT_EQ(rows_on_server("port = 'after'"), 1);
  EXPECT_EQ(rows_on_server(), 2);
  EXPECT_EQ(spool_scalar(spool(), "SELECT port FROM set_aside"), "bad-time");
}

// A file name or device string that is not UTF-8 no longer stops the rows:
// it reaches the server with its invalid bytes replaced, whether this
// program wrote it or an older one left it in the spool.
TEST_F(SpoolTest, TextThatIsNotUtf8ReachesTheServerReplaced) {
  {
    SqliteRecord file(spool());
    file.write(row("old"));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(spool().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE updates SET message = CAST(X'6F6C64FE' AS TEXT)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  SpooledRecord store(target(), spool());
  UpdateRecord latin1 = row("new");
  latin1.image_name = "fw-\xE9t\xE9.bin";
  latin1.firmware_id_after = "TVX\xC3";
  store.write(latin1);
  const UpdateRecord good = row("good");
  store.write(good);
  const ForwardState s = store.forward(20s);
  EXPECT_EQ(s.waiting, 0u) << s.reason;
  EXPECT_EQ(s.setAside, 0u);
  EXPECT_EQ(server->query(database, "SELECT image_name FROM updates WHERE port = 'new'"),
            "fw-\xEF\xBF\xBDt\xEF\xBF\xBD.bin");
  EXPECT_EQ(server->query(database, "SELECT firmware_id_after FROM updates WHERE port = 'new'"),
            "TVX\xEF\xBF\xBD");
  EXPECT_EQ(server->query(database, "SELECT message FROM updates WHERE port = 'old'"),
            "old\xEF\xBF\xBD");
  EXPECT_EQ(rows_on_server("update_uuid = '" + good.update_uuid + "'"), 1);
}

// forward() asks the server even when nothing waits: a host that does not
// exist is told as the server's absence, a database dropped under a running
// station as the configuration's fault, and a database whose tables were
// removed gets them again.
TEST_F(SpoolTest, AnEmptySpoolStillAsksTheServer) {
  {
    SpooledRecord store("postgresql://postgres@no-such-host.invalid/tarvex?connect_timeout=3",
                        spool());
    const ForwardState s = store.forward(20s);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_FALSE(s.reason.empty());
    EXPECT_FALSE(s.configuration) << s.reason;
  }
  {
    const std::string gone = server->create_database("gone");
    SpooledRecord store(server->uri(gone), (dir / "gone.sqlite").string());
    EXPECT_TRUE(store.forward(20s).reason.empty());
    server->query("postgres", "DROP DATABASE " + gone + " WITH (FORCE)");
    const ForwardState s = store.forward(20s);
    EXPECT_TRUE(s.configuration) << s.reason;
    EXPECT_NE(s.reason.find(gone), std::string::npos) << s.reason;
    EXPECT_EQ(s.reason.find(PgServer::PASSWORD), std::string::npos);
  }
  {
    SpooledRecord store(target(), (dir / "fresh.sqlite").string());
    server->query(database, "DROP VIEW update_yield; DROP TABLE updates, schema_version");
    const ForwardState s = store.forward(20s);
    EXPECT_TRUE(s.reason.empty()) << s.reason;
    EXPECT_EQ(server->query(database, "SELECT to_regclass('updates') IS NOT NULL"), "t");
    EXPECT_EQ(server->query(database, "SELECT to_regclass('update_yield') IS NOT NULL"), "t");
  }
}

// Whether another program holds the spool's write lock now.
bool spool_write_locked(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  const bool locked = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return locked;
}

// Another program's open write transaction on a spool (an sqlite3 shell).
class SpoolLock {
 public:
  explicit SpoolLock(const std::string& path) : _path(path) {
    _shell = popen(("sqlite3 '" + path + "' >/dev/null 2>&1").c_str(), "w");
    if (!_shell) throw std::runtime_error("no sqlite3 shell");
    std::fputs("BEGIN IMMEDIATE;\nDELETE FROM updates WHERE 0;\n", _shell);
    std::fflush(_shell);
  }
  ~SpoolLock() { release(); }
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;
  bool taken() const {
    return testsupport::wait_until([&] { return spool_write_locked(_path); });
  }
  void release() {
    if (_shell) pclose(_shell);
    _shell = nullptr;
  }

 private:
  std::string _path;
  FILE* _shell = nullptr;
};

// Another program holds the spool's write lock (an sqlite3 shell in a
// transaction) past every busy time-out: nothing is thrown out of state()
// or forward(), which return by their deadlines and say why; a new row
// waits in a file of its own beside the spool, named by the waiting line;
// the row the server committed but the spool could not let go of is sent
// again once the lock is gone, and kept once; the row beside is taken in.
TEST_F(SpoolTest, ASpoolLockedByAnotherProgramThrowsNothingFromTheState) {
  SpooledRecord store(server->uri(database), spool());
  ASSERT_EQ(store.forward(20s).waiting, 0u);
  server->stop();
  const UpdateRecord waiting = row("waiting");
  store.write(waiting);
  ASSERT_EQ(store.forward(20s).waiting, 1u);

  SpoolLock shell(spool());
  ASSERT_TRUE(shell.taken()) << "the shell did not take the lock";
  server->start();

  ForwardState s;
  auto start = Clock::now();
  EXPECT_NO_THROW(s = store.forward(1s));
  EXPECT_LT(since(start), 2500ms);
  EXPECT_EQ(s.waiting, 1u);
  EXPECT_FALSE(s.reason.empty());

  start = Clock::now();
  const UpdateRecord noRoom = row("no room");
  EXPECT_NO_THROW(store.write(noRoom));
  EXPECT_LT(since(start), 5s);
  const std::string beside = spool() + "." + noRoom.update_uuid + ".row";
  EXPECT_TRUE(fs::exists(beside));
  // By now the sending thread has given up on the lock too.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        EXPECT_NO_THROW(s = store.state());
        return s.reason.find("locked") != std::string::npos;
      },
      15s))
      << s.reason;
  EXPECT_EQ(s.waiting, 2u);
  EXPECT_EQ(s.beside, 1u);
  EXPECT_EQ(s.besideFile, beside);
  EXPECT_NE(record::waiting_line(s).find(beside), std::string::npos) << record::waiting_line(s);
  EXPECT_EQ(rows_on_server("update_uuid = '" + waiting.update_uuid + "'"), 1);
  shell.release();

  EXPECT_TRUE(testsupport::wait_until([&] { return store.forward(20s).waiting == 0; }, 30s))
      << store.state().reason;
  EXPECT_TRUE(store.state().reason.empty()) << store.state().reason;
  EXPECT_EQ(rows_on_server(), 2);
  EXPECT_EQ(rows_on_server("update_uuid = '" + noRoom.update_uuid + "'"), 1);
  EXPECT_FALSE(fs::exists(beside));
}

// A program that ends while the spool is still locked leaves its row beside
// the spool; the next program to open the spool takes it in and sends it,
// once, whether or not a copy of it reached the spool already.
TEST_F(SpoolTest, ARowLeftBesideALockedSpoolIsTakenInByTheNextProgram) {
  const UpdateRecord first = row("beside-1");
  const UpdateRecord second = row("beside-2");
  {
    SpooledRecord store(target(), spool());
    SpoolLock shell(spool());
    ASSERT_TRUE(shell.taken());
    store.write(first);
    store.write(second);
    EXPECT_EQ(store.state().beside, 2u);
    store.stop(500ms);
  }
  // A copy of one of them had made it into the spool before.
  SqliteRecord(spool()).write(first);
  SpooledRecord next(target(), spool());
  EXPECT_TRUE(testsupport::wait_until([&] { return next.forward(20s).waiting == 0; }, 30s))
      << next.state().reason;
  EXPECT_EQ(rows_on_server("update_uuid = '" + first.update_uuid + "'"), 1);
  EXPECT_EQ(rows_on_server("update_uuid = '" + second.update_uuid + "'"), 1);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".row"), std::string::npos) << entry.path();
}

// A server that completes the handshake and never answers: opening gives
// up by the statement's deadline and says so, the row's send is told too,
// stop() ends a send in progress at once, and the history gives up within
// 15 s; the row waits in the spool.
TEST_F(SpoolTest, AServerThatStallsAfterTheHandshakeHoldsNothing) {
  testsupport::StalledServer stalled(TARVEX_STALLED_SERVER);
  auto start = Clock::now();
  SpooledRecord store(stalled.uri(), spool());
  EXPECT_LT(since(start), 15s);
  EXPECT_NE(store.state().reason.find("no answer within"), std::string::npos)
      << store.state().reason;
  const UpdateRecord waiting = row("stalled");
  store.write(waiting);
  start = Clock::now();
  ForwardState s;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        s = store.state();
        return s.reason.rfind("no answer within ", 0) == 0;
      },
      30s))
      << s.reason;
  EXPECT_EQ(s.waiting, 1u);
  start = Clock::now();
  store.stop(2s);
  EXPECT_LT(since(start), 1s);
  EXPECT_EQ(spool_scalar(spool(), "SELECT update_uuid FROM updates"), waiting.update_uuid);

  start = Clock::now();
  EXPECT_THROW(record::ServerRecord{stalled.uri()}, record::RecordUnreachable);
  EXPECT_LT(since(start), 15s);
}

// Three programs on one spool, one of them with slowed inserts so that it
// holds rows it read a while ago: seeded random writes (some of which the
// server refuses), forwards with random waits, programs stopped and started
// anew. Invariants: every row written is on the server exactly once, or set
// aside once when refused; none is left in the spool; none is removed
// before the server has it.
TEST_F(SpoolTest, ProgramsSharingOneSpoolLoseAndDoubleNothing) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("spool storm seed %u\n", seed);
  std::mt19937 random(seed);
  { SpooledRecord make(target(), spool()); }
  server->query(database,
                "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "current_setting('application_name') = 'slow' THEN PERFORM pg_sleep(0.03); END "
                "IF; RETURN NEW; END $$; CREATE TRIGGER slow_insert BEFORE INSERT ON updates "
                "FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  const std::vector<std::string> targets{target() + "&application_name=slow", target(), target()};
  std::vector<std::unique_ptr<SpooledRecord>> programs;
  for (const auto& t : targets) programs.push_back(std::make_unique<SpooledRecord>(t, spool()));
  std::vector<UpdateRecord> written;
  std::set<std::string> refused;
  const auto deadline = Clock::now() + 30s;
  for (int step = 0; step < 200 && Clock::now() < deadline; ++step) {
    const std::size_t which = random() % programs.size();
    auto& program = programs[which];
    switch (random() % 5) {
      case 0:
      case 1:
      case 2: {
        UpdateRecord r = row("storm-" + std::to_string(step));
        if (random() % 8 == 0) {
          r.started_at = "not a time";
          refused.insert(r.update_uuid);
        }
        program->write(r);
        written.push_back(r);
        break;
      }
      case 3:
        program->forward(std::chrono::milliseconds(random() % 150));
        break;
      case 4:
        program->stop(std::chrono::milliseconds(random() % 100));
        program = std::make_unique<SpooledRecord>(targets[which], spool());
        break;
    }
  }
  for (auto& program : programs)
    EXPECT_TRUE(testsupport::wait_until([&] { return program->forward(20s).waiting == 0; }, 60s))
        << program->state().reason;
  programs.clear();
  ASSERT_FALSE(written.empty());
  for (const auto& r : written) {
    const int on = rows_on_server("update_uuid = '" + r.update_uuid + "'");
    EXPECT_EQ(on, refused.count(r.update_uuid) ? 0 : 1) << r.port;
  }
  EXPECT_EQ(rows_on_server(), static_cast<int>(written.size() - refused.size()));
  SqliteRecord left(spool());
  EXPECT_EQ(left.count(), 0u);
  std::multiset<std::string> aside;
  for (const auto& a : left.set_aside_rows()) aside.insert(a.row.update_uuid);
  EXPECT_EQ(aside, std::multiset<std::string>(refused.begin(), refused.end()));
}

}  // namespace
