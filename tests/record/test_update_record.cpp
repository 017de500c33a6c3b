// The SQLite record: rows kept when a file of the first shape is opened by
// this version, the new columns round-trip, and a file from a newer version
// is refused rather than written in a shape it does not expect.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "record/update_record.h"

namespace {

namespace fs = std::filesystem;
using record::RecordError;
using record::SqliteRecord;
using record::UpdateRecord;

class RecordFile : public testing::Test {
 protected:
  void SetUp() override {
    _path = fs::temp_directory_path() /
            ("tarvex-record-test-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite");
    remove_files();
  }
  void TearDown() override { remove_files(); }
  void remove_files() {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(_path.string() + suffix);
  }
  // Runs SQL on the file directly, as the sqlite3 shell would.
  void sql(const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(_path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  std::string scalar(const std::string& text) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<none>";
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }
  static UpdateRecord row(const std::string& port) {
    UpdateRecord r;
    r.started_at = r.finished_at = record::utc_now();
    r.station = "bench";
    r.port = port;
    r.serial_number = 4711;
    r.image_name = "fw.hex";
    r.outcome = "ok";
    return r;
  }
  fs::path _path;
};

// The table as the first released programs made it, with one row in it.
constexpr const char* FIRST_SHAPE =
    "CREATE TABLE updates (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, "
    "finished_at TEXT NOT NULL, station TEXT, port TEXT, device_type INTEGER, "
    "serial_number INTEGER, software_version INTEGER, firmware_id_before TEXT, "
    "build_time_before TEXT, firmware_id_after TEXT, build_time_after TEXT, image_name TEXT, "
    "image_size INTEGER, image_sha256 TEXT, keep_settings INTEGER NOT NULL, "
    "settings_sha256_before TEXT, settings_sha256_after TEXT, verifications INTEGER, repairs "
    "INTEGER, outcome TEXT NOT NULL CHECK (outcome IN ('ok', 'failed', 'interrupted')), message "
    "TEXT);"
    "INSERT INTO updates (started_at, finished_at, port, serial_number, keep_settings, outcome, "
    "message) VALUES ('2026-01-02T03:04:05.000Z', '2026-01-02T03:05:05.000Z', '/dev/ttyUSB0', "
    "17, 1, 'failed', 'old row');";

TEST_F(RecordFile, AFileOfTheFirstShapeKeepsItsRowsAndGainsTheNewColumns) {
  sql(FIRST_SHAPE);
  {
    SqliteRecord store(_path.string());
    UpdateRecord r = row("/dev/ttyUSB1");
    r.image_version = "2.4.0";
    r.image_key_id = "0123456789ABCDEF";
    r.baud = 115200;
    store.write(r);
    const auto rows = store.history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].port, "/dev/ttyUSB1");
    EXPECT_EQ(rows[0].image_version, "2.4.0");
    EXPECT_EQ(rows[0].image_key_id, "0123456789ABCDEF");
    EXPECT_EQ(rows[0].baud, 115200);
    EXPECT_EQ(rows[0].update_uuid.size(), 36u);
    EXPECT_EQ(rows[1].message, "old row");
    EXPECT_EQ(rows[1].serial_number, 17);
    EXPECT_FALSE(rows[1].image_version);
    EXPECT_FALSE(rows[1].baud);
  }
  EXPECT_EQ(scalar("SELECT max(version) FROM schema_version"),
            std::to_string(record::SCHEMA_VERSION));
  // Opening again changes nothing more.
  SqliteRecord again(_path.string());
  EXPECT_EQ(again.history().size(), 2u);
}

// A file of the second shape is rebuilt so that no id is ever given again:
// its rows keep their ids, a row set aside keeps its place, and the id of
// a row removed before or after the rebuild does not come back.
TEST_F(RecordFile, AFileOfTheSecondShapeKeepsItsIdsAndNeverReusesOne) {
  {
    SqliteRecord make(_path.string());
    for (const char* port : {"a", "b", "c"}) make.write(row(port));
    make.set_aside(make.oldest(3).at(1).update_uuid, "refused");
  }
  // Back to the second shape, as the previous version left its files.
  sql("ALTER TABLE updates RENAME TO u3; "
      "CREATE TABLE updates (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, finished_at TEXT "
      "NOT NULL, station TEXT, port TEXT, device_type INTEGER, serial_number INTEGER, "
      "software_version INTEGER, firmware_id_before TEXT, build_time_before TEXT, "
      "firmware_id_after TEXT, build_time_after TEXT, image_name TEXT, image_size INTEGER, "
      "image_sha256 TEXT, keep_settings INTEGER NOT NULL, settings_sha256_before TEXT, "
      "settings_sha256_after TEXT, verifications INTEGER, repairs INTEGER, outcome TEXT NOT NULL, "
      "message TEXT, update_uuid TEXT, image_version TEXT, image_key_id TEXT, baud INTEGER); "
      "INSERT INTO updates SELECT id, started_at, finished_at, station, port, device_type, "
      "serial_number, software_version, firmware_id_before, build_time_before, "
      "firmware_id_after, build_time_after, image_name, image_size, image_sha256, keep_settings, "
      "settings_sha256_before, settings_sha256_after, verifications, repairs, outcome, message, "
      "update_uuid, image_version, image_key_id, baud FROM u3; DROP TABLE u3; "
      "CREATE UNIQUE INDEX updates_update_uuid ON updates (update_uuid); "
      "DELETE FROM sqlite_sequence; "
      "ALTER TABLE set_aside DROP COLUMN chip_uid; ALTER TABLE set_aside DROP COLUMN flasher; "
      "UPDATE schema_version SET version = 2;");
  ASSERT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM updates ORDER BY id)"), "1,3");
  {
    SqliteRecord store(_path.string());
    EXPECT_EQ(
        scalar("SELECT group_concat(id || port) FROM (SELECT id, port FROM updates ORDER BY id)"),
        "1a,3c");
    store.remove_row(store.oldest(2).at(1).update_uuid);
    UpdateRecord r = row("d");
    r.chip_uid = "00112233445566778899AABB";
    r.flasher = "rom";
    store.write(r);
    EXPECT_EQ(scalar("SELECT max(id) FROM updates"), "4");  // 3 is not given again
    const auto rows = store.history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].chip_uid, "00112233445566778899AABB");
    EXPECT_EQ(rows[0].flasher, "rom");
    EXPECT_FALSE(rows[1].chip_uid);
    ASSERT_EQ(store.set_aside_rows().size(), 1u);
    EXPECT_EQ(store.set_aside_rows()[0].row.port, "b");
    store.set_aside(store.oldest(2).at(1).update_uuid, "refused too");
    EXPECT_EQ(store.set_aside_rows().size(), 2u);
  }
  EXPECT_EQ(scalar("SELECT max(version) FROM schema_version"), "3");
  SqliteRecord again(_path.string());
  again.write(row("e"));
  EXPECT_EQ(scalar("SELECT max(id) FROM updates"), "5");
}

TEST_F(RecordFile, EachRowGetsItsOwnUuidAndAGivenOneIsKeptOnce) {
  SqliteRecord store(_path.string());
  store.write(row("a"));
  store.write(row("b"));
  UpdateRecord given = row("c");
  given.update_uuid = record::new_uuid();
  store.write(given);
  EXPECT_THROW(store.write(given), RecordError);  // the same attempt cannot land twice
  std::set<std::string> uuids;
  for (const auto& r : store.history()) uuids.insert(r.update_uuid);
  EXPECT_EQ(uuids.size(), 3u);
  EXPECT_TRUE(uuids.count(given.update_uuid));
  for (const auto& u : uuids) {
    ASSERT_EQ(u.size(), 36u) << u;
    EXPECT_EQ(u[14], '4') << u;  // version 4
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

TEST_F(RecordFile, AFileFromANewerVersionIsRefused) {
  { SqliteRecord create(_path.string()); }
  sql("UPDATE schema_version SET version = " + std::to_string(record::SCHEMA_VERSION + 1));
  try {
    SqliteRecord store(_path.string());
    FAIL() << "opened";
  } catch (const RecordError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }
}

TEST_F(RecordFile, AFileThatIsNotSqliteIsRefused) {
  { std::ofstream(_path) << "%PDF-1.4 not a database\n" << std::string(4096, 'x'); }
  EXPECT_THROW(SqliteRecord store(_path.string()), RecordError);
}

// Each byte outside a well-formed sequence becomes one U+FFFD; everything
// well-formed, up to the last code point, is kept as it is.
TEST(ValidUtf8, ReplacesEveryByteOutsideAWellFormedSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"ASCII", "fw-1.2.hex", "fw-1.2.hex"},
      {"two, three and four bytes", "Gr\xC3\xBC\xC3\x9F\x65 \xE6\xB8\xA9 \xF0\x9F\x94\xA7",
       "Gr\xC3\xBC\xC3\x9F\x65 \xE6\xB8\xA9 \xF0\x9F\x94\xA7"},
      {"the edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"Latin-1 file name", "fw-\xE9t\xE9.bin", "fw-" + R + "t" + R + ".bin"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + R + R + "b"},
      {"overlong two bytes", "\xC0\xAF\xC1\xBF", R + R + R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80", R + R + R + R + R + R + R + R},
      {"bytes never used", "\xFE\xFF", R + R},
      {"cut at the end", "ok\xE6\xB8", "ok" + R + R},
      {"cut by ASCII", "\xF0\x9F\x94x", R + R + R + "x"},
      {"cut by a new sequence", "\xE6\xC3\xBC", R + "\xC3\xBC"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(record::valid_utf8(c.in), c.out) << c.name;
}

// What a file name or a device said is stored as valid UTF-8, and a file
// holding invalid bytes written by an older program reads back valid too.
TEST_F(RecordFile, TextIsStoredAndReadAsValidUtf8) {
  const std::string R = "\xEF\xBF\xBD";
  {
    SqliteRecord store(_path.string());
    UpdateRecord r = row("/dev/ttyUSB\xFF");
    r.image_name = "fw-\xE9t\xE9.bin";
    r.message = "Error: the unit said \xC0\xAF.";
    r.firmware_id_after = std::string("TVX\xED\xA0\x80");
    store.write(r);
  }
  EXPECT_EQ(scalar("SELECT image_name FROM updates"), "fw-" + R + "t" + R + ".bin");
  EXPECT_EQ(scalar("SELECT port FROM updates"), "/dev/ttyUSB" + R);
  EXPECT_EQ(scalar("SELECT message FROM updates"), "Error: the unit said " + R + R + ".");
  EXPECT_EQ(scalar("SELECT firmware_id_after FROM updates"), "TVX" + R + R + R);

  sql("UPDATE updates SET station = CAST(X'6265FF6368' AS TEXT)");
  SqliteRecord store(_path.string());
  EXPECT_EQ(store.history().at(0).station, "be" + R + "ch");
  EXPECT_EQ(store.oldest(1).at(0).station, "be" + R + "ch");
}

// A row set aside is in exactly one place: out of the rows to send, in the
// set-aside table with its reason; the other rows stay where they were.
TEST_F(RecordFile, ARowSetAsideLeavesTheQueueWithItsReason) {
  SqliteRecord store(_path.string());
  // A record file that never served as a spool gains no table of its own.
  EXPECT_EQ(store.set_aside_count(), 0u);
  EXPECT_TRUE(store.set_aside_rows().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'set_aside'"), "0");
  store.write(row("a"));
  store.write(row("b"));
  store.write(row("c"));
  const auto queue = store.oldest(10);
  ASSERT_EQ(queue.size(), 3u);
  store.set_aside(queue[1].update_uuid, "invalid input syntax for type timestamp");
  const auto left = store.oldest(10);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].port, "a");
  EXPECT_EQ(left[1].port, "c");
  EXPECT_EQ(store.count(), 2u);
  EXPECT_EQ(store.set_aside_count(), 1u);
  const auto aside = store.set_aside_rows();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].row.port, "b");
  EXPECT_EQ(aside[0].row.update_uuid, queue[1].update_uuid);
  EXPECT_EQ(aside[0].reason, "invalid input syntax for type timestamp");
  EXPECT_EQ(scalar("SELECT count(*) FROM set_aside WHERE set_aside_at LIKE '20%Z'"), "1");

  store.remove_row(left[0].update_uuid);
  ASSERT_EQ(store.oldest(10).size(), 1u);
  EXPECT_EQ(store.oldest(10)[0].port, "c");
}

// A program that read a row a while ago removes or sets aside that row
// only, even when another program has meanwhile removed it and a new row
// holds its id (as in files whose ids could be given again): by its
// update_uuid, never by its id.
TEST_F(RecordFile, ARowIsLetGoOfByItsUuidNeverByItsId) {
  SqliteRecord sender(_path.string());
  SqliteRecord station(_path.string());
  for (const char* action : {"remove", "set aside"}) {
    SCOPED_TRACE(action);
    station.write(row("old"));
    const UpdateRecord held = sender.oldest(1).at(0);
    // Sent by another program meanwhile, and a station's new row takes the id.
    station.remove_row(held.update_uuid);
    station.write(row("new"));
    sql("UPDATE updates SET id = " + std::to_string(held.id) + " WHERE port = 'new'");
    if (std::string(action) == "remove")
      sender.remove_row(held.update_uuid);
    else
      sender.set_aside(held.update_uuid, "refused");
    const auto left = station.oldest(10);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].port, "new");
    EXPECT_EQ(left[0].id, held.id);
    EXPECT_EQ(station.set_aside_count(), 0u);
    station.remove_row(left[0].update_uuid);
  }
  // A row written once more with its update_uuid is kept once.
  UpdateRecord once = row("once");
  once.update_uuid = record::new_uuid();
  EXPECT_TRUE(station.write_once(once));
  EXPECT_FALSE(sender.write_once(once));
  EXPECT_EQ(station.count(), 1u);
}

}  // namespace
