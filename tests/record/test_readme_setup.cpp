// README's set-up of the plant's record server, run as README gives it, in
// its order, against a server of the test's own; then a station with only
// the rights README grants writes and reads a row. The steps are read from
// README itself, so that the test breaks when README does.
#include <sys/stat.h>
#include <unistd.h>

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

std::string readme_section(const std::string& title) {
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::size_t start = all.find("\n### " + title + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = all.find("\n### ", start + 1);
  return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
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

TEST(ReadmeSetUp, RunsInItsOrderAndAStationWithTheGrantedRightsWritesAndReads) {
  PgServer& server = PgServer::shared();
  const fs::path dir =
      fs::temp_directory_path() / ("tarvex-readme-setup-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  // The set-up: every shell block of its section, as one script, with the
  // installed SQL file taken from the source.
  std::string script;
  for (const Block& b : blocks(readme_section("Setting up the server")))
    if (b.language == "sh") script += b.text;
  ASSERT_FALSE(script.empty()) << "README has no set-up commands";
  int uses = 0;
  script = replaced(script, record::SERVER_SCHEMA_FILE, TARVEX_RECORD_SCHEMA_SOURCE, &uses);
  EXPECT_EQ(uses, 1) << "README's set-up does not run the installed SQL file once";
  std::string output;
  ASSERT_EQ(server.run_as_admin(script, dir.string(), &output), 0) << script << "\n" << output;
  EXPECT_EQ(server.query("postgres",
                         "SELECT pg_encoding_to_char(encoding) FROM pg_database "
                         "WHERE datname = 'tarvex'"),
            "UTF8");

  // The station's password file as README shows it, for this server.
  std::string passLine;
  for (const Block& b : blocks(readme_section("The address"))) {
    std::istringstream lines(b.text);
    std::string line;
    while (passLine.empty() && std::getline(lines, line))
      if (std::count(line.begin(), line.end(), ':') == 4 && line.find(' ') == std::string::npos)
        passLine = line;
  }
  ASSERT_FALSE(passLine.empty()) << "README shows no password file line";
  const std::string rest = passLine.substr(passLine.find(':', passLine.find(':') + 1) + 1);
  const fs::path passfile = dir / "record.pgpass";
  std::ofstream(passfile) << "*:*:" << rest << "\n";
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);

  const std::string station = "postgresql://station@/tarvex?host=" + server.socket_dir() +
                              "&port=" + std::to_string(server.port()) +
                              "&passfile=" + passfile.string();
  EXPECT_FALSE(record::address_has_password(station));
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
  // The station's rights are README's and no more: nothing of the schema is
  // its own, and it may not change a row.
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
