// The window's record and session log on Windows: both only where named
// (--log-dir, --record), the row in the same SQLite record as on Linux, and
// nothing in %LOCALAPPDATA% by default.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "record/update_record.h"
#include "window/update_journal.h"

namespace {

namespace fs = std::filesystem;

// Drives an UpdateJournal in a scratch folder and checks what it leaves behind: log lines, a row
// in the SQLite record, and complaints handed to a callback. The journal lives in an inner block,
// so it is destroyed before the tests look at the collected complaints or open the record a second
// time. Within the block, begin hands out the update that identity_after and end refer to.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class JournalWin : public testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder name, so the two tests never share files.
    _home =
        fs::temp_directory_path() / (std::string("tarvex-journal-") +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short leaves its folder behind, and an old row would break the count of
    // one.
    fs::remove_all(_home);
    fs::create_directories(_home);
  }
  void TearDown() override {
    // With an error code, a file that cannot be deleted does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(_home, ec);
  }
  fs::path _home;
};

TEST_F(JournalWin, AnUpdateLeavesItsRowAndTheSessionItsLog) {
  // A folder name outside the ANSI code page: opened through the wide calls.
  const fs::path station = _home / L"Station \u00e9\u4e2d";
  const fs::path logs = station / L"logs";
  const fs::path record = station / L"updates.sqlite";
  // Only the station folder is made here; the logs folder below it is left to the journal.
  fs::create_directories(station);

  std::vector<std::string> reported;
  {
    window::UpdateJournal journal({logs, record, std::nullopt},
                                  [&](const std::string& line) { reported.push_back(line); });
    journal.log("Connected to device on port COM3.");
    window::DeviceIdentity before;
    before.deviceType = 12;
    before.serialNumber = 4711;
    before.buildId = "FW-1234ABCD";
    const std::vector<std::uint8_t> image{'a', 'b', 'c'};
    // This build keeps a record, so the first update says nothing about it.
    const auto started = journal.begin("COM3", "firmware.hex", image, true, before, 38400);
    EXPECT_FALSE(started.line);
    journal.log("Verifying finished.");
    window::DeviceIdentity after = before;
    after.buildId = "FW-89EF0123";
    journal.identity_after(started.update, after);
    journal.end(started.update, "ok", "", 1, 0);
    journal.flush();
    ASSERT_EQ(journal.log_path().parent_path(), logs);
    // Read while the journal is still open, hence the flush before. The comparison is exact: begin
    // and end may add no lines of their own.
    EXPECT_EQ(
        file_lines(journal.log_path()),
        (std::vector<std::string>{"Connected to device on port COM3.", "Verifying finished."}));
  }
  EXPECT_TRUE(reported.empty());

  const auto rows = record::SqliteRecord(platform::file_name_text(record)).history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, "COM3");
  EXPECT_EQ(rows[0].serial_number, 4711);
  EXPECT_EQ(rows[0].firmware_id_before, "FW-1234ABCD");
  EXPECT_EQ(rows[0].firmware_id_after, "FW-89EF0123");
  EXPECT_EQ(rows[0].image_name, "firmware.hex");
  EXPECT_EQ(rows[0].image_size, 3);
  // SHA-256 of the three bytes "abc", the image given to begin.
  EXPECT_EQ(rows[0].image_sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(rows[0].keep_settings);
  EXPECT_FALSE(rows[0].settings_sha256_before);  // the window reads no settings pages
  EXPECT_EQ(rows[0].outcome, "ok");
  EXPECT_EQ(rows[0].baud, 38400);
  // The test sets no station, so it can only ask that one was filled in.
  EXPECT_FALSE(rows[0].station.empty());
}

// Places that cannot be used: one line each, and nothing else breaks.
TEST_F(JournalWin, UnusablePlacesGiveOneLineEach) {
  // A regular file cannot have a folder below it, so "blocked/logs" can never be created.
  std::ofstream(_home / "blocked") << "a file where the folder should be\n";
  std::ofstream(_home / "notes.sqlite") << "a text, not SQLite\n";
  std::vector<std::string> reported;
  {
    window::UpdateJournal journal(
        {_home / "blocked" / "logs", _home / "notes.sqlite", std::nullopt},
        [&](const std::string& line) { reported.push_back(line); });
    journal.log("a line that has nowhere to go");
    const auto started =
        journal.begin("COM3", "firmware.bin", {1, 2, 3}, false, std::nullopt, 38400);
    EXPECT_FALSE(started.line);
    journal.end(started.update, "failed", "Verifying failed.", 5, 4);
    journal.flush();
  }
  // Both begin and end concern the unusable record, yet it is reported once. The assertion stops
  // the test before the indexing below.
  ASSERT_EQ(reported.size(), 2u);
  // rfind from position 0 tests for a prefix; the rest of the line is left open.
  EXPECT_EQ(reported[0].rfind("The session log cannot be kept in ", 0), 0u) << reported[0];
  EXPECT_EQ(reported[1].rfind("The update record cannot be kept: ", 0), 0u) << reported[1];
}

}  // namespace
