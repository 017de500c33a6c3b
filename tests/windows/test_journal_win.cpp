// The window's record and session log on Windows: both in
// %LOCALAPPDATA%\Tarvex Firmware Update, the row in the same SQLite record
// as on Linux.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "production/update_record.h"
#include "window/update_journal.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class JournalWin : public testing::Test {
 protected:
  void SetUp() override {
    _home =
        fs::temp_directory_path() / (std::string("tarvex-journal-") +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_home);
    fs::create_directories(_home);
    if (const wchar_t* before = _wgetenv(L"LOCALAPPDATA")) _previous = before;
    _wputenv_s(L"LOCALAPPDATA", _home.wstring().c_str());
  }
  void TearDown() override {
    _wputenv_s(L"LOCALAPPDATA", _previous.c_str());
    std::error_code ec;
    fs::remove_all(_home, ec);
  }
  fs::path _home;
  std::wstring _previous;
};

TEST_F(JournalWin, AnUpdateLeavesItsRowAndTheSessionItsLog) {
  const fs::path folder = window::data_folder();
  EXPECT_EQ(folder, _home / L"Tarvex Firmware Update");

  std::vector<std::string> reported;
  window::UpdateJournal journal(folder, [&](const std::string& line) { reported.push_back(line); });
  EXPECT_FALSE(journal.take_log_problem());
  journal.log("Connected to device on port COM3.");
  window::DeviceIdentity before;
  before.deviceType = 12;
  before.serialNumber = 4711;
  before.buildId = "FW-1234ABCD";
  const std::vector<std::uint8_t> image{'a', 'b', 'c'};
  // This build keeps a record, so the first update says nothing about it.
  EXPECT_FALSE(journal.begin("COM3", "firmware.hex", image, true, before));
  journal.log("Verifying finished.");
  window::DeviceIdentity after = before;
  after.buildId = "FW-89EF0123";
  journal.identity_after(after);
  EXPECT_FALSE(journal.end("ok", "", 1, 0));
  EXPECT_TRUE(reported.empty());

  const auto rows =
      production::SqliteRecord(platform::file_name_text(folder / window::RECORD_FILE_NAME))
          .history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].port, "COM3");
  EXPECT_EQ(rows[0].serial_number, 4711);
  EXPECT_EQ(rows[0].firmware_id_before, "FW-1234ABCD");
  EXPECT_EQ(rows[0].firmware_id_after, "FW-89EF0123");
  EXPECT_EQ(rows[0].image_name, "firmware.hex");
  EXPECT_EQ(rows[0].image_size, 3);
  EXPECT_EQ(rows[0].image_sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(rows[0].keep_settings);
  EXPECT_FALSE(rows[0].settings_sha256_before);  // the window reads no settings pages
  EXPECT_EQ(rows[0].outcome, "ok");
  EXPECT_FALSE(rows[0].station.empty());

  ASSERT_EQ(journal.log_path().parent_path(), folder / "logs");
  EXPECT_EQ(file_lines(journal.log_path()),
            (std::vector<std::string>{"Connected to device on port COM3.", "Verifying finished."}));
}

// A data folder that cannot be made: one line each, and nothing else breaks.
TEST_F(JournalWin, AnUnwritableDataFolderGivesOneLineEach) {
  std::ofstream(_home / "blocked") << "a file where the folder should be\n";
  window::UpdateJournal journal(_home / "blocked" / "Tarvex Firmware Update", nullptr);
  const auto logProblem = journal.take_log_problem();
  ASSERT_TRUE(logProblem);
  EXPECT_NE(logProblem->find("The session log cannot be kept"), std::string::npos) << *logProblem;
  journal.log("a line that has nowhere to go");
  EXPECT_FALSE(journal.begin("COM3", "firmware.bin", {1, 2, 3}, false, std::nullopt));
  const auto recordProblem = journal.end("failed", "Verifying failed.", 5, 4);
  ASSERT_TRUE(recordProblem);
  EXPECT_NE(recordProblem->find("The update could not be added to the record"), std::string::npos)
      << *recordProblem;
}

}  // namespace
