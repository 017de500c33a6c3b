// The run and the report of a station, called directly: the JSON columns,
// the counts' wording, and a run that ends by its deadline whatever the
// record does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "production/report.h"
#include "production/station_run.h"

namespace {

using namespace std::chrono_literals;

// Sets no value for chip_uid, software_version_before and software_version_after,
// image_software_version, image_file_sha256, flasher or flasher_baud. JsonLineCarriesEveryColumn
// still expects those names, so it also shows that a column without a value stays in the line.
record::UpdateRecord full_row() {
  record::UpdateRecord r;
  r.id = 17;
  r.started_at = "2026-12-14T15:02:34.123Z";
  r.finished_at = "2026-12-14T15:03:01.456Z";
  r.station = "line3";
  r.port = "/dev/ttyUSB0";
  r.device_type = 12;
  r.serial_number = 4711;
  r.software_version = 3;
  r.firmware_id_before = "5C5BA736";
  r.build_time_before = "2026-01-01 10:00";
  r.firmware_id_after = "209D3794";
  r.build_time_after = "2026-12-01 09:00";
  r.image_name = "firmware.hex";
  r.image_size = 8192;
  r.image_sha256 = std::string(64, 'a');
  r.keep_settings = true;
  r.settings_sha256_before = std::string(64, 'b');
  r.settings_sha256_after = std::string(64, 'c');
  r.verifications = 2;
  r.repairs = 1;
  r.outcome = "ok";
  r.message = "";
  r.update_uuid = "6f1c1a52-1111-4222-8333-444455556666";
  r.image_version = "2.4.0";
  r.image_key_id = "A1B2C3D4E5F60718";
  r.baud = 115200;
  return r;
}

// Every column of the record is in the line, under its column's name.
TEST(Report, JsonLineCarriesEveryColumn) {
  // The seconds are no field of the record: they come in as the second argument and add the last
  // of the 34 names below.
  const auto j = nlohmann::json::parse(production::json_line(full_row(), 41.25));
  const std::vector<std::string> columns{"id",
                                         "started_at",
                                         "finished_at",
                                         "station",
                                         "port",
                                         "device_type",
                                         "serial_number",
                                         "chip_uid",
                                         "software_version",
                                         "software_version_before",
                                         "software_version_after",
                                         "firmware_id_before",
                                         "build_time_before",
                                         "firmware_id_after",
                                         "build_time_after",
                                         "image_name",
                                         "image_size",
                                         "image_sha256",
                                         "image_version",
                                         "image_key_id",
                                         "image_software_version",
                                         "image_file_sha256",
                                         "keep_settings",
                                         "baud",
                                         "flasher",
                                         "flasher_baud",
                                         "settings_sha256_before",
                                         "settings_sha256_after",
                                         "verifications",
                                         "repairs",
                                         "outcome",
                                         "message",
                                         "update_uuid",
                                         "seconds"};
  for (const auto& column : columns) EXPECT_TRUE(j.contains(column)) << column;
  // The loop finds a missing column; the equal size finds an extra one. A new column therefore has
  // to be added to the list as well.
  EXPECT_EQ(j.size(), columns.size());
  EXPECT_EQ(j["image_version"], "2.4.0");
  EXPECT_EQ(j["image_key_id"], "A1B2C3D4E5F60718");
  EXPECT_EQ(j["baud"], 115200);
  EXPECT_EQ(j["id"], 17);
  // The flag is written as a number: a JSON true does not compare equal to 1.
  EXPECT_EQ(j["keep_settings"], 1);
  // One decimal, with a tie rounded up: 41.25 is exact in binary, so rounding half to even would
  // give 41.2 here.
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 41.3);
}

// Absent values are null; a row not yet stored has no id; history lines
// have no seconds; bytes that are not UTF-8 do not stop the line.
TEST(Report, JsonLineOfSparseAndOddRows) {
  record::UpdateRecord r;
  r.port = "COM3";
  r.outcome = "failed";
  // Holds two bytes that are never valid in UTF-8, a line feed and quotes, each of which could
  // break a line of JSON.
  r.message = "bad \xff\xfe name\n\"quoted\"";
  const std::string line = production::json_line(r, std::nullopt);
  // The line feed in the message must be escaped, or one record would take two lines of output.
  // Parsing brings it back in the last check.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  // These two keys are left out altogether, unlike the columns below, which are there with null.
  EXPECT_FALSE(j.contains("id"));
  EXPECT_FALSE(j.contains("seconds"));
  EXPECT_TRUE(j["image_version"].is_null());
  EXPECT_TRUE(j["serial_number"].is_null());
  EXPECT_TRUE(j["update_uuid"].is_null());
  // Each bad byte becomes one U+FFFD (EF BF BD), so two bytes give two of them and the text around
  // them is kept.
  EXPECT_EQ(j["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD name\n\"quoted\"");
}

// Noun and verb change together, and zero takes the plural.
TEST(Report, CountsAgreeWithTheirVerb) {
  EXPECT_EQ(production::rows_wait_text(0), "0 rows wait");
  EXPECT_EQ(production::rows_wait_text(1), "1 row waits");
  EXPECT_EQ(production::rows_wait_text(2), "2 rows wait");
}

// Succeeds at once without any device, so the time measured in the StationRun test is spent on the
// record and not on the unit.
class QuickUnit : public production::Unit {
 public:
  record::UpdateRecord run() override {
    record::UpdateRecord r;
    r.port = "sim0";
    r.outcome = "ok";
    return r;
  }
  void interrupt() override {}
  bool flash_touched() const override { return false; }
  record::UpdateRecord snapshot() const override { return {}; }
};

// A store that forwards but whose server never answers: its forward and its
// stop block until the test lets them go, as a thread inside the client
// library may.
class StuckStore : public record::RecordStore {
 public:
  // Does not block, even while forward() waits: the condition variable gives up the lock during
  // its wait.
  void write(const record::UpdateRecord&) override {
    std::lock_guard guard(_lock);
    ++_written;
  }
  std::vector<record::UpdateRecord> history(std::optional<int>) override { return {}; }
  bool forwards() const override { return true; }
  // Ignores the time limit it is given, so the caller cannot count on getting its thread back.
  record::ForwardState forward(std::chrono::milliseconds) override {
    std::unique_lock guard(_lock);
    // The flag is tested before and after each wait, so a release() that came first is not missed
    // and a spurious wakeup does not end the wait.
    _released.wait(guard, [this] { return _free; });
    return {};
  }
  // The flag is never reset: after this, each later forward() returns at once too.
  void release() {
    {
      std::lock_guard guard(_lock);
      _free = true;
    }
    _released.notify_all();
  }
  // Takes the lock because the count may be raised on another thread.
  int written() {
    std::lock_guard guard(_lock);
    return _written;
  }

 private:
  // Guards both _free and _written.
  std::mutex _lock;
  std::condition_variable _released;
  bool _free = false;
  int _written = 0;
};

TEST(StationRun, EndsByItsDeadlineWhateverTheRecordDoes) {
  // Never destroyed while its blocked thread may still use it.
  static StuckStore* const store = new StuckStore;
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  production::StationSettings settings;
  settings.ports = {"sim0"};
  settings.out = sink;
  settings.info = sink;
  settings.store = store;
  // Much shorter than endWithin, so the elapsed time tells which of the two limits ended the run.
  settings.forwardWait = 200ms;
  settings.endWithin = 1500ms;
  // Both arguments are ignored; each call gives a new unit, which reports the one port set above.
  production::StationRun run(settings, [](std::size_t, production::StatusListener) {
    return std::make_unique<QuickUnit>();
  });
  // The steady clock does not jump when the system time is set, which would spoil the limits
  // below.
  const auto start = std::chrono::steady_clock::now();
  const auto result = run.run();
  const auto took = std::chrono::steady_clock::now() - start;
  // The store is still blocked at this point, so the run can only have returned by leaving that
  // work unfinished.
  EXPECT_TRUE(result.leftBehind);
  // The unit itself succeeded; a server that does not answer must not turn that into a failure.
  EXPECT_EQ(result.status, production::EXIT_ALL_OK);
  EXPECT_LT(took, 5s);
  // The run used its time up to the 1500 ms deadline, less 100 ms of tolerance, and did not give
  // up after the 200 ms forward wait. The 5 s above leave room for a slow machine.
  EXPECT_GE(took, 1400ms);
  // The row reached the store once, although forwarding it never finished.
  EXPECT_EQ(store->written(), 1);
  // Comes after the checks: released earlier, the store would no longer be stuck and the deadline
  // would go untested.
  store->release();
  std::fclose(sink);
}

}  // namespace
