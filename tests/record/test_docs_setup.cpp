// The plant record's page (docs/plant-record.md) as its DBA and a station
// follow it, against a server of the test's own that logs users in as
// Debian's cluster does. The commands and files are read from the page, so
// that the test breaks when the page does:
//  - the set-up, every shell block of its section in its order, run as the
//    page gives it: as root, its `sudo -u postgres psql` through a `sudo` on
//    PATH that runs the command with runuser as that user, who gets in by
//    peer login;
//  - the stations' pg_hba.conf line, at the test's address;
//  - the service's record address, the password file's line and the root
//    certificate: a station with only the rights the page grants writes and
//    reads a row through them, and the page's query runs as it.
#include <sys/stat.h>
#include <unistd.h>

#include <libpq-fe.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "record/server_record.h"
#include "support/pg_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PgServer;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A section of the page: from its heading (any level) to the next heading of
// the same or a higher level.
std::string page_section(const std::string& title) {
  const std::string all = read_text(fs::path(TARVEX_SOURCE_DIR) / "docs" / "plant-record.md");
  std::istringstream lines(all);
  std::string line, section;
  std::size_t level = 0;
  bool fenced = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    const std::size_t hashes = fenced ? 0 : line.find_first_not_of('#');
    const bool heading = hashes > 0 && hashes != std::string::npos && line[hashes] == ' ';
    if (level > 0 && heading && hashes <= level) break;
    if (level > 0) section += line + "\n";
    if (level == 0 && heading && line.substr(hashes + 1) == title) level = hashes;
  }
  return section;
}

// The fenced blocks of a section, in order, with the language named after
// the fence (empty when none).
struct Block {
  std::string language;
  std::string text;
};
std::vector<Block> blocks(const std::string& section) {
  std::vector<Block> found;
  std::istringstream lines(section);
  std::string line;
  Block* open = nullptr;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
      } else {
        found.push_back({line.substr(3), ""});
        open = &found.back();
      }
    } else if (open) {
      open->text += line + "\n";
    }
  }
  return found;
}

std::string replaced(std::string text, const std::string& from, const std::string& to, int* count) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
    ++*count;
  }
  return text;
}

// Runs SQL through libpq at address; the rows it returned, or -1 with the
// server's reason in *why.
int rows_of(const std::string& address, const std::string& sql, std::string* why) {
  PGconn* conn = PQconnectdb(address.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    *why = PQerrorMessage(conn);
    PQfinish(conn);
    return -1;
  }
  PGresult* result = PQexec(conn, sql.c_str());
  int rows = -1;
  if (PQresultStatus(result) == PGRES_TUPLES_OK)
    rows = PQntuples(result);
  else
    *why = PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
  return rows;
}

TEST(PlantRecordPage, TheDbasSetUpAndAStationsServiceWorkAsTheyAreWritten) {
  if (getuid() != 0) GTEST_SKIP() << "sudo -u postgres, as the page runs it, needs root";
  if (!getpwnam("postgres")) GTEST_SKIP() << "no system user postgres (Debian's postgresql)";
  PgServer& server = PgServer::debian();
  const fs::path dir =
      fs::temp_directory_path() / ("tarvex-docs-setup-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  // Debian's sudo -u USER COMMAND..., with the machine's local server at the
  // test's socket. Nothing of the harness's own login reaches the command.
  const fs::path sudo = dir / "bin" / "sudo";
  std::ofstream(sudo) << "#!/bin/sh\n"
                         "[ \"$1\" = -u ] || { echo 'this sudo takes -u USER only' >&2; exit 1; }\n"
                         "user=$2; shift 2\n"
                         "exec runuser -u \"$user\" -- env -u PGUSER -u PGPASSWORD -u PGPASSFILE "
                         "PGHOST='"
                      << server.socket_dir() << "' PGPORT=" << server.port() << " \"$@\"\n";
  fs::permissions(sudo, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);

  // The set-up: every shell block of its section, as one script, with the
  // installed SQL file taken from the source.
  std::string script;
  for (const Block& b : blocks(page_section("Setting up the server")))
    if (b.language == "sh") script += b.text;
  ASSERT_FALSE(script.empty()) << "the page has no set-up commands";
  EXPECT_NE(script.find("sudo -u postgres psql"), std::string::npos) << script;
  int uses = 0;
  script = replaced(script, record::SERVER_SCHEMA_FILE, TARVEX_RECORD_SCHEMA_SOURCE, &uses);
  EXPECT_EQ(uses, 1) << "the set-up does not run the installed SQL file once";
  std::ofstream(dir / "setup.sh") << script;
  const std::string run = "cd '" + dir.string() + "' && env -u PGHOST -u PGPORT -u PGUSER " +
                          "-u PGPASSWORD PATH='" + (dir / "bin").string() +
                          ":'\"$PATH\" timeout 120 bash -e setup.sh >setup.log 2>&1";
  const int status = std::system(run.c_str());
  ASSERT_EQ(status, 0) << script << "\n" << read_text(dir / "setup.log");
  EXPECT_EQ(server.query("postgres",
                         "SELECT pg_encoding_to_char(encoding) FROM pg_database "
                         "WHERE datname = 'tarvex'"),
            "UTF8");
  // As root, without sudo, the page's warning holds: peer login refuses it.
  std::string why;
  EXPECT_EQ(rows_of("postgresql://postgres@/postgres?host=" + server.socket_dir() +
                        "&port=" + std::to_string(server.port()),
                    "SELECT 1", &why),
            -1);
  EXPECT_NE(why.find("Peer authentication failed for user \"postgres\""), std::string::npos) << why;
  // And an address of the socket without a user asks for the Unix user's role.
  EXPECT_EQ(rows_of("postgresql:///tarvex?host=" + server.socket_dir() +
                        "&port=" + std::to_string(server.port()),
                    "SELECT 1", &why),
            -1);
  EXPECT_NE(why.find("role \"root\" does not exist"), std::string::npos) << why;

  // The stations' line of pg_hba.conf, for the test's network.
  std::string hba;
  for (const Block& b : blocks(page_section("Listening on the network")))
    if (b.text.rfind("# TYPE", 0) == 0) hba = b.text;
  ASSERT_FALSE(hba.empty()) << "the page shows no pg_hba.conf line";
  std::istringstream hbaLines(hba);
  std::string line;
  int allowed = 0;
  while (std::getline(hbaLines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    ASSERT_EQ(f.size(), 5u) << line;
    EXPECT_EQ(f[0], "hostssl") << "the stations come in over TLS only";
    f[3] = "127.0.0.1/32";
    server.allow(f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[4]);
    ++allowed;
  }
  EXPECT_EQ(allowed, 1);

  // The station's password file, with the page's line for this server.
  std::string passLine;
  for (const Block& b : blocks(page_section("The password file"))) {
    std::istringstream lines(b.text);
    while (passLine.empty() && std::getline(lines, line))
      if (std::count(line.begin(), line.end(), ':') == 4 && line.find(' ') == std::string::npos)
        passLine = line;
  }
  ASSERT_FALSE(passLine.empty()) << "the page shows no password file line";
  int hosts = 0;
  const std::string serverHere = "localhost:" + std::to_string(server.tcp_port());
  passLine = replaced(passLine, "db.plant.example:5432", serverHere, &hosts);
  ASSERT_EQ(hosts, 1) << passLine;
  const fs::path passfile = dir / "line3.pgpass";
  std::ofstream(passfile) << passLine << "\n";
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);

  // The service's address, for this server, its root certificate and the
  // password file.
  std::string unit;
  for (const Block& b : blocks(page_section("A station's service")))
    if (b.text.find("[Service]") != std::string::npos) unit = b.text;
  const std::size_t at = unit.find("--record '");
  ASSERT_NE(at, std::string::npos) << "the service names no record server\n" << unit;
  const std::size_t from = at + std::string("--record '").size();
  std::string station = unit.substr(from, unit.find('\'', from) - from);
  EXPECT_NE(station.find("sslmode=verify-full"), std::string::npos) << station;
  EXPECT_FALSE(record::address_has_password(station)) << station;
  int swaps = 0;
  station = replaced(station, "db.plant.example", serverHere, &swaps);
  station = replaced(station, "/etc/tarvex/plant-ca.crt", server.tls_root(), &swaps);
  station = replaced(station, "/etc/tarvex/line3.pgpass", passfile.string(), &swaps);
  ASSERT_EQ(swaps, 3) << station;

  record::UpdateRecord r;
  r.started_at = "2026-12-14T10:00:00.000Z";
  r.finished_at = "2026-12-14T10:00:31.000Z";
  r.station = "line3-a";
  r.port = "/dev/ttyUSB0";
  r.serial_number = 4711;
  r.image_name = "firmware.bin";
  r.outcome = "ok";
  r.update_uuid = record::new_uuid();
  {
    record::ServerRecord store(station);
    store.write(r);
    const auto rows = store.history(4711);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].update_uuid, r.update_uuid);
  }
  EXPECT_EQ(server.query("tarvex", "SELECT units FROM update_yield"), "1");

  // The page's query for serial number 4711, as the station may run it.
  std::string query;
  for (const Block& b : blocks(page_section("For dashboards: the view update_yield")))
    if (b.language == "sql") query = b.text;
  ASSERT_FALSE(query.empty()) << "the page shows no query";
  EXPECT_EQ(rows_of(station, query, &why), 1) << why;

  // The station's rights are the page's and no more: nothing of the schema
  // is its own, and it may not change a row.
  EXPECT_EQ(server.query("tarvex",
                         "SELECT count(*) FROM pg_class WHERE relowner = "
                         "(SELECT oid FROM pg_roles WHERE rolname = 'station')"),
            "0");
  EXPECT_THROW(server.query("tarvex", "SET ROLE station; DELETE FROM updates"), std::runtime_error);
  EXPECT_THROW(server.query("tarvex", "SET ROLE station; CREATE TABLE mine (x int)"),
               std::runtime_error);
  fs::remove_all(dir);
}

}  // namespace
