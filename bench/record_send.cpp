// The cost of the plant-wide record: how long sending one row to the server
// takes (connection open, one INSERT committed), and how long a unit's
// thread waits when it hands its row to the spool instead. Run by
// scripts/bench-record.sh against a local server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "record/server_record.h"
#include "record/spooled_record.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rows differ only in their times, port and serial number; update_uuid is left for the caller to
// set. main counts i from 0 for the direct run and from rows for the spooled one, so with 1000
// rows the serials run from 10000 to 10999 and then from 11000 to 11999.
record::UpdateRecord sample_row(int i) {
  record::UpdateRecord r;
  r.started_at = record::utc_now();
  r.finished_at = record::utc_now();
  r.station = "bench";
  r.port = "/dev/ttyUSB" + std::to_string(i % 4);
  r.device_type = 12;
  r.serial_number = 10000 + i;
  r.firmware_id_before = "5C5BA736";
  r.firmware_id_after = "209D3794";
  r.image_name = "firmware.bin";
  r.image_size = 131072;
  r.image_sha256 = std::string(64, 'c');
  r.verifications = 1;
  r.outcome = "ok";
  return r;
}

struct Spread {
  double median, p90, max;
};
// Takes its own copy because it sorts, and needs at least one sample. 1000 samples are read at
// indexes 500, 900 and 999; for an even count the median is the upper of the two middle values,
// not their mean.
Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URI SPOOL [ROWS]\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1], spoolPath = argv[2];
  const int rows = argc > 3 ? std::atoi(argv[3]) : 1000;
  // atoi gives 0 for text that is not a number, so that ends here too, and spread is sure to get a
  // sample.
  if (rows <= 0) return 2;
  try {
    std::vector<double> direct, handed;
    {
      record::ServerRecord server(target);
      for (int i = 0; i < rows; ++i) {
        // The row and its uuid are made before the clock starts, so that only the write is timed.
        const auto row = [&] {
          auto r = sample_row(i);
          r.update_uuid = record::new_uuid();
          return r;
        }();
        const auto start = Clock::now();
        server.write(row);
        direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    // Keeps a spool file left by an earlier run out of this one; a missing file is no error.
    std::filesystem::remove(spoolPath);
    {
      record::SpooledRecord spooled(target, spoolPath);
      for (int i = 0; i < rows; ++i) {
        const auto row = sample_row(rows + i);
        const auto start = Clock::now();
        spooled.write(row);
        handed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      // Comes after the timed loop, so forwarding does not count towards the hand-over times. Rows
      // still waiting end the run before any figures are printed.
      const auto state = spooled.forward(std::chrono::minutes(5));
      if (state.waiting != 0) {
        std::fprintf(stderr, "%zu rows still wait: %s\n", state.waiting, state.reason.c_str());
        return 1;
      }
    }
    const Spread d = spread(direct), h = spread(handed);
    std::printf("%d rows\n", rows);
    std::printf(
        "sent to the server (one INSERT, committed): median %.3f ms, 90%% %.3f ms, max %.3f ms\n",
        d.median, d.p90, d.max);
    std::printf(
        "handed to the spool (what a unit waits):   median %.3f ms, 90%% %.3f ms, max %.3f ms\n",
        h.median, h.p90, h.max);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
