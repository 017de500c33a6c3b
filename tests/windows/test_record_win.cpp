// The update record and its hashes on Windows: SQLite built for Windows, the
// system's SHA-256, file names beyond the ANSI code page, and several writers
// on one file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "production/sha256.h"
#include "record/update_record.h"

namespace {

namespace fs = std::filesystem;
using record::RecordError;
using record::SqliteRecord;
using record::UpdateRecord;

// The length comes from the string, so no terminating zero gets into the digest.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Sha256Win, MatchesTheStandardsVectors) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* digest;
  };
  // The lengths pick different padding paths: no data at all, 3 bytes in one block, 56 bytes,
  // where the 0x80 byte and the 8-byte length no longer fit in 64 and force a second block, and a
  // million bytes over many blocks.
  const std::vector<Case> cases = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(production::sha256_hex(c.data), c.digest) << c.data.size() << " bytes";
  }
}

class RecordWin : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the cases apart, but the same seed gives the same folder again, so
    // whatever an earlier run left there is deleted before use.
    _folder =
        fs::temp_directory_path() /
        ("tarvex-record-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_folder);
    fs::create_directories(_folder);
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, a folder that cannot be deleted, say because a file in it is still open,
    // does not throw out of the teardown.
    fs::remove_all(_folder, ec);
  }
  std::string file(const std::string& utf8Name) const {
    return platform::file_name_text(_folder / platform::file_path(utf8Name));
  }

  // Only the serial number and the outcome vary; any outcome but "ok" also gets a message.
  // firmware_id_after stays unset, which the read-back test relies on.
  static UpdateRecord row(int serial, const std::string& outcome) {
    UpdateRecord r;
    r.started_at = record::utc_now();
    r.finished_at = record::utc_now();
    r.station = "bench";
    r.port = "COM3";
    r.device_type = 12;
    r.serial_number = serial;
    r.firmware_id_before = "FW-1234ABCD";
    r.image_name = "firmware.hex";
    r.image_size = 4096;
    r.image_sha256 = std::string(64, 'a');
    r.verifications = 1;
    r.outcome = outcome;
    r.message = outcome == "ok" ? "" : "Verifying failed.";
    return r;
  }

  fs::path _folder;
};

// A name with characters that no ANSI code page holds all of.
TEST_F(RecordWin, RowsComeBackNewestFirstFromAFileWithAWideName) {
  // The literal is split because a \x escape takes every hex digit that follows: the "f" after
  // \xBC and the "3" after \x96 would otherwise become part of the escape.
  const std::string name = file(
      "Pr\xC3\xBC"
      "fplatz \xE2\x84\x96"
      "3 \xE6\xB8\xAC.sqlite");
  {
    // This store is closed at the end of the block, so the rows checked below are read through a
    // new connection.
    SqliteRecord store(name);
    store.write(row(4711, "ok"));
    store.write(row(4712, "failed"));
  }
  ASSERT_TRUE(fs::exists(platform::file_path(name)));
  SqliteRecord again(name);
  const auto all = again.history();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].serial_number, 4712);
  EXPECT_EQ(all[0].outcome, "failed");
  EXPECT_EQ(all[0].message, "Verifying failed.");
  EXPECT_EQ(all[1].serial_number, 4711);
  EXPECT_EQ(all[1].firmware_id_before, "FW-1234ABCD");
  EXPECT_FALSE(all[1].firmware_id_after);
  EXPECT_EQ(again.history(4711).size(), 1u);
}

TEST_F(RecordWin, FilesThatCannotHoldTheRecordAreRefused) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store opens it. The file needs content, as SQLite takes an empty one for a new database.
  std::ofstream(platform::file_path(file("notes.sqlite"))) << "these are not the records\n"
                                                           << std::string(4096, 'x');
  EXPECT_THROW(SqliteRecord(file("notes.sqlite")), RecordError);
  // SQLite can create a missing file, but not the folder it belongs in.
  EXPECT_THROW(SqliteRecord(file("no such folder/updates.sqlite")), RecordError);
}

// Each writer has its own connection, as two programs would.
TEST_F(RecordWin, WritersAtOnceLoseNoRow) {
  const std::string name = file("shared.sqlite");
  SqliteRecord(name).write(row(1, "ok"));  // the file and its table exist first
  constexpr int kWriters = 3, kRows = 60;
  std::atomic<int> errors{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      try {
        SqliteRecord store(name);
        for (int i = 0; i < kRows; ++i) store.write(row(1000 * (w + 1) + i, "ok"));
      } catch (const RecordError&) {
        // An exception leaving a thread's function would end the whole program, so it is counted
        // here and checked after the join. It also ends this writer's loop.
        ++errors;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(errors, 0);
  // One row from the setup plus 3 * 60 makes 181; a row lost without an exception shows up here.
  EXPECT_EQ(SqliteRecord(name).history().size(), 1u + kWriters * kRows);
}

}  // namespace
