// tarvex-update with the plant-wide record: stations writing to one real
// PostgreSQL server at once, rows that wait while the server is away and
// are forwarded once, configuration errors refused before any port opens,
// and the password of the address in no output and no file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "record/server_record.h"
#include "record/update_record.h"
#include "sim/sim_device.h"
#include "support/pg_server.h"
#include "support/sim_units.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testsupport::PgServer;

Bytes test_image(std::size_t size = 8 * 1024) { return testsupport::program_image(size, 5, 253); }

sim::SimConfig unit_config(unsigned baud = 0) {
  return testsupport::unit_running(test_image(4 * 1024), baud);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StationsAndServer : public testing::Test {
 protected:
  void SetUp() override {
    server = &PgServer::shared();
    if (!server->running()) server->start();
    database = server->create_database("plant");
    target = server->uri(database);
    imagePath = (dir / "firmware.bin").string();
    testsupport::write_bytes(imagePath, test_image());
  }
  void TearDown() override {
    if (!server->running()) server->start();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  int rows_on_server(const std::string& where = "true") const {
    return std::stoi(server->query(database, "SELECT count(*) FROM updates WHERE " + where));
  }
  // Nothing the program printed shows the password, in either of its forms.
  static void expect_no_password(const Program& program) {
    for (const std::string& text : {program.out(), program.err()}) {
      EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("%25Pw"), std::string::npos) << text;
    }
  }
  static void expect_no_password_in_file(const std::string& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    for (const auto& f : {file, file + "-wal"}) {
      const std::string bytes = file_text(f);
      EXPECT_EQ(bytes.find("S3cret"), std::string::npos) << f;
    }
  }

  PgServer* server = nullptr;
  std::string database;
  std::string target;
  testsupport::TestFolder folder{"tarvex-update-server-"};
  fs::path dir = folder.path();
  std::string imagePath;
};

// Three stations, two units each, writing to one server at once: six rows,
// each once; every station's spool is empty at the end.
TEST_F(StationsAndServer, ThreeStationsWriteOneServerAtOnce) {
  std::vector<std::unique_ptr<sim::SimDevice>> units;
  std::vector<std::string> ports;
  for (int i = 0; i < 6; ++i) {
    units.push_back(std::make_unique<sim::SimDevice>(unit_config()));
    ports.push_back(units.back()->start());
  }
  std::vector<std::unique_ptr<Program>> stations;
  for (int s = 0; s < 3; ++s) {
    const std::string station = path("station" + std::to_string(s));
    fs::create_directories(station);
    // The default spool, in the station's current folder.
    stations.push_back(std::make_unique<Program>(
        std::vector<std::string>{"--record", target, imagePath, ports[2 * s], ports[2 * s + 1]},
        station));
  }
  for (auto& station : stations) {
    EXPECT_EQ(station->wait(), 0) << station->out() << station->err();
    EXPECT_NE(station->out().find("Record: every row is on the record server."), std::string::npos)
        << station->out();
    EXPECT_EQ(station->err().find("cannot be reached"), std::string::npos) << station->err();
    expect_no_password(*station);
  }
  EXPECT_EQ(rows_on_server(), 6);
  EXPECT_EQ(rows_on_server("outcome = 'ok'"), 6);
  EXPECT_EQ(server->query(database, "SELECT count(DISTINCT update_uuid) FROM updates"), "6");
  EXPECT_EQ(server->query(database, "SELECT count(DISTINCT port) FROM updates"), "6");
  EXPECT_EQ(server->query(database, "SELECT units FROM update_yield"), "6");
  for (int s = 0; s < 3; ++s) {
    const std::string spool = path("station" + std::to_string(s)) + "/tarvex-record-spool.sqlite";
    ASSERT_TRUE(fs::exists(spool));
    EXPECT_EQ(record::SqliteRecord(spool).count(), 0u);
    expect_no_password_in_file(spool);
  }

  // The history is the server's: every station's rows, newest first.
  Program history({"--history", "4711", "--record", target});
  EXPECT_EQ(history.wait(), 0) << history.err();
  for (const auto& port : ports) EXPECT_NE(history.out().find(port), std::string::npos);
  expect_no_password(history);
}

// The server stops while the units run: they finish, their rows wait in the
// spool, and the line and the summary say so. --forward delivers them once,
// however often it runs and across a restart of the server.
TEST_F(StationsAndServer, RowsWaitWhileTheServerIsAwayAndAreForwardedOnce) {
  // Paced, so that the units are still writing while the server stops.
  sim::SimDevice a(unit_config(38400)), b(unit_config(38400));
  const std::string portA = a.start(), portB = b.start();
  const std::string spool = path("line3-spool.sqlite");
  Program station({"--record", target, "--spool", spool, imagePath, portA, portB});
  for (const auto& port : {portA, portB})
    ASSERT_TRUE(
        testsupport::wait_until([&] { return has_port_line(station.out(), port, "writing"); }, 20s))
        << station.out() << station.err();
  server->stop();
  ASSERT_EQ(station.out().find("Total:"), std::string::npos)
      << "the units ended before the server stopped: the test shows nothing";
  EXPECT_EQ(station.wait(), 0) << station.out() << station.err();
  const std::string line = "rows wait in " + spool + " and are sent when it answers.";
  EXPECT_NE(station.err().find("The record server cannot be reached ("), std::string::npos)
      << station.err();
  EXPECT_NE(station.err().find("); 2 " + line), std::string::npos) << station.err();
  for (const char* hint : {"Is the server running", "This probably means"})
    EXPECT_EQ(station.err().find(hint), std::string::npos) << station.err();
  EXPECT_NE(station.out().find("Record: 2 rows wait in " + spool + "."), std::string::npos)
      << station.out();
  expect_no_password(station);
  expect_no_password_in_file(spool);
  EXPECT_EQ(record::SqliteRecord(spool).count(), 2u);

  // Still away: --forward says so, and fails.
  {
    Program forward({"--forward", "--record", target, "--spool", spool});
    EXPECT_EQ(forward.wait(), 1) << forward.out() << forward.err();
    EXPECT_NE(forward.err().find("); 2 " + line), std::string::npos) << forward.err();
    expect_no_password(forward);
  }

  server->start();
  EXPECT_EQ(rows_on_server(), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      server->stop();
      server->start();
    }
    Program forward({"--forward", "--record", target, "--spool", spool});
    EXPECT_EQ(forward.wait(), 0) << forward.out() << forward.err();
    EXPECT_NE(forward.out().find("Sent " + std::string(round == 0 ? "2 rows" : "0 rows") +
                                 " to the record server; none wait in " + spool + "."),
              std::string::npos)
        << forward.out();
    expect_no_password(forward);
    EXPECT_EQ(rows_on_server(), 2);
    EXPECT_EQ(rows_on_server("port = '" + portA + "' AND outcome = 'ok'"), 1);
    EXPECT_EQ(rows_on_server("port = '" + portB + "' AND outcome = 'ok'"), 1);
  }
  EXPECT_EQ(record::SqliteRecord(spool).count(), 0u);
}

// A password file that others may read is not used (libpq's rule), and
// libpq would warn at every connection: the program says so once, in its own
// words, before it connects. The same file for its owner alone is used.
TEST_F(StationsAndServer, PasswordFileOpenToOthersIsSaidOnceAndNotUsed) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  const std::string passfile = path("station.pgpass");
  std::ofstream(passfile) << "*:*:*:postgres:" << PgServer::PASSWORD << "\n";
  const std::string address = server->uri(database, "") + "&passfile=" + passfile;
  const std::string said = "The password file " + passfile +
                           " is open to other users of this computer, so its passwords are not "
                           "used; make it its owner's alone: chmod 600 " +
                           passfile;
  struct Case {
    const char* label;
    fs::perms perms;
    int status;
    bool told;
  };
  const Case cases[] = {
      {"readable by others",
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
           fs::perms::others_read,
       2, true},
      {"its owner's alone", fs::perms::owner_read | fs::perms::owner_write, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::permissions(passfile, c.perms);
    Program station({"--record", address, "--spool", path("spool.sqlite"), imagePath, port});
    EXPECT_EQ(station.wait(), c.status) << station.out() << station.err();
    const std::string err = station.err();
    std::size_t times = 0;
    for (auto at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++times;
    EXPECT_EQ(times, c.told ? 1u : 0u) << err;
    // libpq's own warning never comes.
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
    if (c.told) {
      EXPECT_NE(err.find("the server wants a password"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(rows_on_server(), 1);
}

// A server that is away when the station starts is no reason to stop: the
// units run, the line says so at once and again at the end, with the count.
TEST_F(StationsAndServer, AServerAwayAtTheStartLetsTheUnitsRun) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  const std::string spool = path("spool.sqlite");
  server->stop();
  Program station({"--json", "--record", target, "--spool", spool, imagePath, port});
  EXPECT_EQ(station.wait(), 0) << station.out() << station.err();
  const std::string err = station.err();
  const std::string start = "The record server cannot be reached (";
  const auto first = err.find(start);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("); new rows wait in " + spool + " and are sent when it answers."),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("0 rows"), std::string::npos) << err;
  // libpq's reason, without the advice it adds on lines of its own.
  EXPECT_EQ(err.find("Is the server running"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory); new rows wait"), std::string::npos) << err;
  EXPECT_NE(err.find("); 1 row waits in " + spool + " and is sent when it answers."),
            std::string::npos)
      << err;
  // With --json the summary is on standard error too; standard output keeps
  // the unit's object alone.
  EXPECT_NE(err.find("Record: 1 row waits in " + spool + "."), std::string::npos) << err;
  EXPECT_EQ(station.out().find("Record:"), std::string::npos) << station.out();
  expect_no_password(station);
  expect_no_password_in_file(spool);
  EXPECT_EQ(record::SqliteRecord(spool).count(), 1u);
}

// What can never work is refused with status 2 before any port is opened,
// with a line that says why and shows no password.
TEST_F(StationsAndServer, ConfigurationErrorsAreRefusedBeforeAnyPortOpens) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  const std::string other = server->create_database("other");
  server->query(other, "CREATE TABLE updates (id serial, started_at timestamptz, note text)");
  std::ofstream(path("words.sqlite")) << "a shopping list, not a database\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string socket =
      "?host=" + server->socket_dir() + "&port=" + std::to_string(server->port());
  const std::vector<Case> cases{
      {"malformed address",
       {"--record",
        "postgresql://postgres:" + std::string(PgServer::PASSWORD_IN_URI) + "@/" + database +
            socket + "&bogus=1",
        imagePath, port},
       "Cannot use the record server postgresql://...: the address is malformed (invalid URI "
       "query parameter: \"bogus\")."},
      {"a value libpq refuses",
       {"--record", target + "&sslmode=bogus", imagePath, port},
       "sslmode"},
      {"a number that is none",
       {"--record", target + "&connect_timeout=abc", imagePath, port},
       "connect_timeout"},
      {"wrong password",
       {"--record", server->uri(database, "S3cretWrong"), imagePath, port},
       "password authentication failed for user \"postgres\""},
      {"missing database",
       {"--record", server->uri("nowhere"), imagePath, port},
       "database \"nowhere\" does not exist"},
      {"table of another shape",
       {"--record", server->uri(other), imagePath, port},
       "its table updates has another shape (no column finished_at)"},
      {"spool not SQLite",
       {"--record", target, "--spool", path("words.sqlite"), imagePath, port},
       "Cannot use the record file '" + path("words.sqlite") + "': file is not a database."},
      {"forward to a file",
       {"--forward", "--record", path("local.sqlite")},
       "--forward takes --record with a server address"},
      {"history from a missing database",
       {"--history", "--record", server->uri("nowhere")},
       "database \"nowhere\" does not exist"},
      {"an unknown option next to the address",
       {"--record", target, "--no-such-option", imagePath, port},
       "--no-such-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.clear_record();
    Program program(c.args, dir.string());
    EXPECT_EQ(program.wait(), 2) << program.out() << program.err();
    EXPECT_NE(program.err().find(c.err), std::string::npos) << program.err();
    EXPECT_TRUE(device.received().empty());
    expect_no_password(program);
  }
  EXPECT_FALSE(fs::exists(path("tarvex-record-spool.sqlite")))
      << "a refused server still made a spool";
  // Only the good address of the spool case made the tables; nobody wrote.
  EXPECT_EQ(rows_on_server(), 0);
}

// A port name and a message full of quotes, semicolons, comment marks and
// Unicode reach the server as they are.
TEST_F(StationsAndServer, PortNamesAndMessagesAreStoredVerbatim) {
  sim::SimDevice device(unit_config());
  const std::string odd = path("it's; DROP TABLE updates; -- Grüße 温度");
  fs::create_symlink(device.start(), odd);
  const std::string missing = path("gone'); DELETE FROM updates; --ü");
  Program station({"--record", target, "--spool", path("spool.sqlite"), imagePath, odd, missing});
  EXPECT_EQ(station.wait(), 1) << station.out() << station.err();
  ASSERT_EQ(rows_on_server(), 2);
  const auto rows = record::ServerRecord(target).history();
  std::map<std::string, record::UpdateRecord> byPort;
  for (const auto& r : rows) byPort[r.port] = r;
  ASSERT_EQ(byPort.count(odd), 1u);
  ASSERT_EQ(byPort.count(missing), 1u);
  EXPECT_EQ(byPort[odd].outcome, "ok");
  EXPECT_EQ(byPort[missing].outcome, "failed");
  EXPECT_EQ(
      byPort[missing].message.rfind("Could not connect to device on port " + missing + ". ", 0), 0u)
      << byPort[missing].message;
  expect_no_password(station);
}

// A request to stop reaches the program while a unit writes, with a server
// record: the notice, the unit finishing its update, its row on the server,
// the summary and status 0. Ctrl+C, a service manager's SIGTERM and a closed
// terminal's SIGHUP alike; and SIGINT ignored at start stays ignored while
// SIGTERM still stops.
TEST_F(StationsAndServer, RequestsToStopFinishTheUnitAndKeepItsRow) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool ignoreInterrupt;
    const char* notice;
  };
  const std::vector<Case> cases{
      {"Ctrl+C", {SIGINT}, false, "Interrupted: units not yet erasing stop"},
      {"SIGTERM", {SIGTERM}, false, "Asked to stop (SIGTERM): units not yet erasing stop"},
      {"SIGHUP", {SIGHUP}, false, "The terminal was closed (SIGHUP): units not yet erasing stop"},
      {"SIGINT ignored at start", {SIGINT, SIGTERM}, true, "Asked to stop (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = server->create_database("stop");
    sim::SimDevice device(unit_config(38400));  // paced: the writing takes a while
    const std::string port = device.start();
    const std::string spool = path(std::string("spool-") + std::to_string(&c - cases.data()));
    TerminalProgram program({"--record", server->uri(db), "--spool", spool, imagePath, port},
                            dir.string(), c.ignoreInterrupt);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return program.out().find(port + "  writing") != std::string::npos; }, 30s))
        << program.out();
    for (int sig : c.signals) program.signal(sig);
    EXPECT_EQ(program.wait(), 0) << program.out();
    const std::string out = program.out();
    EXPECT_NE(out.find(c.notice), std::string::npos) << out;
    if (c.ignoreInterrupt) {
      EXPECT_EQ(out.find("Interrupted:"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Total: 1 unit, 1 ok, 0 failed, 0 interrupted"), std::string::npos) << out;
    // The row itself is the proof: a terminal's last lines may be lost when
    // its only writer ends at once.
    EXPECT_EQ(std::stoi(server->query(db, "SELECT count(*) FROM updates WHERE outcome = 'ok'")), 1);
    EXPECT_EQ(record::SqliteRecord(spool).count(), 0u);
  }
}

// A second request within 2 s ends the program at once with status 130,
// the unit recorded as interrupted; the row reaches the server later.
TEST_F(StationsAndServer, SecondSigtermEndsAtOnceWithTheRowKept) {
  sim::SimDevice device(unit_config(38400));
  const std::string port = device.start();
  const std::string spool = path("spool.sqlite");
  TerminalProgram program({"--record", target, "--spool", spool, imagePath, port}, dir.string());
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return program.out().find(port + "  writing") != std::string::npos; }, 30s))
      << program.out();
  program.signal(SIGTERM);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return program.out().find("Asked to stop (SIGTERM)") != std::string::npos; }, 10s))
      << program.out();
  program.signal(SIGHUP);
  EXPECT_EQ(program.wait(), 130) << program.out();
  EXPECT_NE(program.out().find("INTERRUPTED  Interrupted by a second request to stop while "
                               "updating: the unit may hold an incomplete firmware."),
            std::string::npos)
      << program.out();
  Program forward({"--forward", "--record", target, "--spool", spool});
  EXPECT_EQ(forward.wait(), 0) << forward.out() << forward.err();
  EXPECT_EQ(rows_on_server("outcome = 'interrupted'"), 1);
}

// Standard output into a pipe whose reader has gone: one line on standard
// error, no death; the row is recorded and the status is the unit's.
TEST_F(StationsAndServer, OutputIntoADeadPipeIsNoDeath) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  Program program({"--record", target, "--spool", path("spool.sqlite"), imagePath, port},
                  dir.string(), true);
  EXPECT_EQ(program.wait(), 0) << program.err();
  EXPECT_NE(program.err().find("Cannot write the results: Broken pipe."), std::string::npos)
      << program.err();
  EXPECT_EQ(rows_on_server("outcome = 'ok'"), 1);
}

// A table locked by another session for two minutes: the station ends
// within 15 s of its total, its row waits in the spool, and arrives with
// --forward once the lock is gone.
TEST_F(StationsAndServer, ALockedTableDoesNotHoldTheStation) {
  const std::string spool = path("spool.sqlite");
  {
    // The tables, made by the station's first connection.
    Program forward({"--forward", "--record", target, "--spool", spool});
    ASSERT_EQ(forward.wait(), 0) << forward.out() << forward.err();
  }
  std::thread locker([&] {
    try {
      server->query(database,
                    "BEGIN; LOCK TABLE updates IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120); "
                    "COMMIT;");
    } catch (const std::exception&) {
      // Ended by the test below.
    }
  });
  const auto unlock = [&] {
    server->query(database,
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
                  "'%pg_sleep(120)%' AND pid <> pg_backend_pid()");
  };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return server->query(database,
                             "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                             "l.relation WHERE c.relname = 'updates' AND l.mode = "
                             "'AccessExclusiveLock' AND l.granted") == "1";
      },
      20s));
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  Program station({"--record", target, "--spool", spool, imagePath, port}, dir.string());
  const bool total = station.wait_for_out("Total:", 60s);
  const auto summaryAt = std::chrono::steady_clock::now();
  const int status = station.wait(30s);
  const auto ended = std::chrono::steady_clock::now();
  unlock();
  locker.join();
  ASSERT_TRUE(total) << station.out() << station.err();
  EXPECT_EQ(status, 0) << station.out() << station.err();
  EXPECT_LT(ended - summaryAt, 15s);
  EXPECT_EQ(record::SqliteRecord(spool).count(), 1u);

  Program forward({"--forward", "--record", target, "--spool", spool});
  EXPECT_EQ(forward.wait(), 0) << forward.out() << forward.err();
  EXPECT_EQ(rows_on_server("outcome = 'ok'"), 1);
}

// A line runs all shift: each unit's row reaches the server while the run
// goes on. The server stops: the operator is told once that the rows wait,
// and once the server is back they reach it without waiting for another
// unit, and the operator is told so. The run ends with every row there.
TEST_F(StationsAndServer, LineModeSendsTheRowsWhileTheShiftGoesOn) {
  sim::SimConfig first = unit_config(), second = unit_config();
  first.normal.serialNumber = 4711;
  second.normal.serialNumber = 4712;
  sim::SimDevice a(first), b(second);
  a.start();
  b.start();
  const std::string fixture = path("fixture");
  const std::string spool = path("spool.sqlite");
  Program station({"--line", "--record", target, "--spool", spool, imagePath, fixture});
  fs::create_symlink(a.port(), fixture);
  ASSERT_TRUE(station.wait_for_out(fixture + "  SN 4711: OK, remove the unit", 30s))
      << station.out() << station.err();
  ASSERT_TRUE(
      testsupport::wait_until([&] { return rows_on_server("serial_number = 4711") == 1; }, 10s))
      << station.err();
  // The next unit is plugged once the place was seen empty.
  fs::remove(fixture);
  const std::string waiting = fixture + "  waiting for a unit";
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string out = station.out();
        return out.find(waiting) != out.rfind(waiting);
      },
      10s))
      << station.out();

  server->stop();
  fs::create_symlink(b.port(), fixture);
  ASSERT_TRUE(station.wait_for_out(fixture + "  SN 4712: OK, remove the unit", 30s))
      << station.out() << station.err();
  ASSERT_TRUE(station.wait_for_err("The record server cannot be reached (", 10s)) << station.err();
  EXPECT_NE(station.err().find("); 1 row waits in " + spool + " and is sent when it answers."),
            std::string::npos)
      << station.err();
  EXPECT_EQ(record::SqliteRecord(spool).count(), 1u);

  server->start();
  // No unit ends in the meantime: the run sends the waiting row by itself.
  ASSERT_TRUE(
      testsupport::wait_until([&] { return rows_on_server("serial_number = 4712") == 1; }, 30s))
      << station.err();
  EXPECT_TRUE(station.wait_for_err("Record: every row is on the record server.", 10s))
      << station.err();
  EXPECT_EQ(record::SqliteRecord(spool).count(), 0u);
  fs::remove(fixture);

  station.signal(SIGTERM);
  EXPECT_EQ(station.wait(), 0) << station.out() << station.err();
  EXPECT_NE(station.out().find("Total: 2 units, 2 ok, 0 failed, 0 interrupted"), std::string::npos)
      << station.out();
  EXPECT_NE(station.out().find("Record: every row is on the record server."), std::string::npos)
      << station.out();
  EXPECT_EQ(rows_on_server("outcome = 'ok'"), 2);
  expect_no_password(station);
  expect_no_password_in_file(spool);
}

// --forward always asks the server: with nothing in the spool, a host that
// does not exist is still a server that cannot be reached.
TEST_F(StationsAndServer, ForwardWithAnEmptySpoolAsksTheServer) {
  Program forward({"--forward", "--record", "postgresql://station@no-such-host.invalid/tarvex",
                   "--spool", path("spool.sqlite")});
  EXPECT_EQ(forward.wait(70s), 1) << forward.out() << forward.err();
  EXPECT_EQ(forward.out().find("Sent 0 rows"), std::string::npos) << forward.out();
  EXPECT_NE(forward.err().find("cannot be reached"), std::string::npos) << forward.err();
}

// --json --history prints the server's rows as JSON lines with every column.
TEST_F(StationsAndServer, JsonHistoryPrintsJsonLines) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  Program station({"--record", target, "--spool", path("spool.sqlite"), imagePath, port});
  ASSERT_EQ(station.wait(), 0) << station.out() << station.err();
  Program history({"--json", "--history", "--record", target});
  ASSERT_EQ(history.wait(), 0) << history.err();
  const std::string out = history.out();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), '{') << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  for (const char* column : {"\"id\":", "\"image_version\":null", "\"image_key_id\":null",
                             "\"baud\":38400", "\"update_uuid\":\"", "\"port\":\""})
    EXPECT_NE(out.find(column), std::string::npos) << column << "\n" << out;
  expect_no_password(history);
}

}  // namespace
