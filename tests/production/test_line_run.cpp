// The line run called directly, with ports and units of the test's own: the
// exact order of what is asked of a port, and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "production/line_run.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A unit that ends at once with its verdict.
class InstantUnit : public production::Unit {
 public:
  explicit InstantUnit(record::UpdateRecord row) : _row(std::move(row)) {}
  record::UpdateRecord run() override { return _row; }
  void interrupt() override {}
  bool flash_touched() const override { return false; }
  record::UpdateRecord snapshot() const override { return _row; }

 private:
  record::UpdateRecord _row;
};

// One port as the probes see it, and what was asked of it, with the time.
struct FakePort {
  std::mutex lock;
  bool present = false;
  Clock::time_point appeared;
  std::chrono::milliseconds openFailsFor{0};  // after appearing; -1 ms: always
  bool answers = false;                       // in normal mode
  // The unit's firmware answers only this long after the port appeared.
  std::chrono::milliseconds startsAfter{0};
  std::vector<std::pair<std::string, Clock::time_point>> asked;

  void note(const std::string& what) { asked.emplace_back(what, Clock::now()); }
  void plug() {
    std::lock_guard guard(lock);
    present = true;
    appeared = Clock::now();
  }
  std::vector<std::string> questions() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& [what, at] : asked) out.push_back(what);
    return out;
  }
};

std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

struct LineFixture {
  FakePort port;
  std::atomic<int> unitsStarted{0};
  std::FILE* out = std::tmpfile();
  std::FILE* info = std::tmpfile();
  std::unique_ptr<production::LineRun> run;
  std::thread thread;
  production::StationResult result;

  // makeUnit: the units of the test's own, instead of ones that end at once
  // with "ok"; store: the record.
  explicit LineFixture(production::LineUnitFactory makeUnit = nullptr,
                       record::RecordStore* store = nullptr,
                       const std::function<void(production::LineSettings&)>& tune = nullptr) {
    production::LineSettings settings;
    settings.station.store = store;
    settings.station.ports = {"fixture"};
    settings.station.out = out;
    settings.station.info = info;
    settings.askEvery = 100ms;
    settings.lookEvery = 10ms;
    settings.goneAfter = 200ms;
    settings.openGrace = 300ms;
    settings.probes.present = [this](const std::string&) {
      std::lock_guard guard(port.lock);
      return port.present;
    };
    settings.probes.matching = [](const std::string& name) {
      return std::vector<std::string>{name};
    };
    settings.probes.normal = [this](const std::string&) {
      std::lock_guard guard(port.lock);
      port.note("identity");
      production::NormalProbe probe;
      const bool openFails =
          port.openFailsFor < 0ms || Clock::now() - port.appeared < port.openFailsFor;
      if (openFails)
        probe.openError = "could not open port fixture: Permission denied";
      else if (port.answers && Clock::now() - port.appeared >= port.startsAfter)
        probe.identity =
            production::UnitIdentity{false, std::nullopt, 4711, "209D3794", std::nullopt};
      return probe;
    };
    settings.probes.bootloader =
        [this](const std::string&) -> std::optional<production::UnitIdentity> {
      std::lock_guard guard(port.lock);
      port.note("reset");
      return std::nullopt;
    };
    settings.probes.bootloaderStillThere = [this](const std::string&, unsigned) {
      std::lock_guard guard(port.lock);
      port.note("sync");
      return production::BootloaderReply{};
    };
    settings.probes.deviceKey = [](const std::string& name) -> std::optional<std::string> {
      return name;
    };
    if (tune) tune(settings);
    if (!makeUnit)
      makeUnit = [this](const std::string& name, production::StatusListener) {
        record::UpdateRecord row;
        row.port = name;
        row.serial_number = 4711;
        row.firmware_id_after = "209D3794";
        row.outcome = "ok";
        return std::make_unique<InstantUnit>(row);
      };
    run = std::make_unique<production::LineRun>(
        settings, [this, makeUnit](const std::string& name, auto listener) {
          auto made = makeUnit(name, std::move(listener));
          ++unitsStarted;
          return made;
        });
    thread = std::thread([this] { result = run->run(); });
  }
  ~LineFixture() {
    stop();
    std::fclose(out);
    std::fclose(info);
  }
  void stop() {
    if (!thread.joinable()) return;
    run->request_stop(platform::StopRequest::Interrupt);
    thread.join();
  }
};

// A unit in the middle of its write, as far as the run can tell: it ends
// when it is let go.
class WritingUnit : public production::Unit {
 public:
  record::UpdateRecord run() override {
    std::unique_lock guard(_lock);
    _running = true;
    _changed.notify_all();
    _changed.wait(guard, [this] { return _released; });
    record::UpdateRecord row = _row;
    row.outcome = "ok";
    return row;
  }
  void interrupt() override {}  // past its erase: it finishes
  bool flash_touched() const override { return true; }
  record::UpdateRecord snapshot() const override { return _row; }

  bool wait_running() {
    std::unique_lock guard(_lock);
    return _changed.wait_for(guard, 5s, [this] { return _running; });
  }
  void release() {
    std::lock_guard guard(_lock);
    _released = true;
    _changed.notify_all();
  }

 private:
  record::UpdateRecord _row = [] {
    record::UpdateRecord row;
    row.port = "fixture";
    row.serial_number = 4711;
    return row;
  }();
  std::mutex _lock;
  std::condition_variable _changed;
  bool _running = false;
  bool _released = false;
};

// The rows as written, in order.
class ListRecord : public record::RecordStore {
 public:
  void write(const record::UpdateRecord& row) override {
    std::lock_guard guard(_lock);
    _rows.push_back(row);
  }
  std::vector<record::UpdateRecord> history(std::optional<int>) override { return rows(); }
  std::vector<record::UpdateRecord> rows() {
    std::lock_guard guard(_lock);
    return _rows;
  }

 private:
  std::mutex _lock;
  std::vector<record::UpdateRecord> _rows;
};

// Windows ends the program a few seconds after its console closes: the
// closing console records the unit that writes as interrupted at once,
// before the request returns, and its own end later writes no second row.
TEST(LineRun, AClosingConsoleRecordsTheWritingUnitAtOnce) {
  WritingUnit* unit = nullptr;
  ListRecord store;
  LineFixture line(
      [&unit](const std::string&, production::StatusListener) {
        auto made = std::make_unique<WritingUnit>();
        unit = made.get();
        return made;
      },
      &store);
  {
    std::lock_guard guard(line.port.lock);
    line.port.answers = true;
  }
  line.port.plug();
  ASSERT_TRUE(testsupport::wait_until([&] { return line.unitsStarted.load() == 1; }, 5s));
  ASSERT_TRUE(unit->wait_running());

  line.run->request_stop(platform::StopRequest::Closing);
  auto rows = store.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "interrupted");
  EXPECT_EQ(rows[0].message,
            "Interrupted by the console's closing while updating: the unit may hold an "
            "incomplete firmware.");
  EXPECT_FALSE(rows[0].finished_at.empty());

  unit->release();
  line.thread.join();
  EXPECT_EQ(store.rows().size(), 1u);
  EXPECT_EQ(line.result.status, production::EXIT_UNIT_FAILED);
}

// A port that will not open in its first moments is not there yet; one that
// still will not open after them says why, and no unit is failed for it.
TEST(LineRun, APortThatWillNotOpenAtFirstIsNotThereYet) {
  struct Case {
    const char* what;
    std::chrono::milliseconds openFailsFor;
    int units;
    bool reasonShown;
  };
  for (const Case& c :
       {Case{"opens within the grace", 150ms, 1, false}, Case{"never opens", -1ms, 0, true}}) {
    SCOPED_TRACE(c.what);
    LineFixture line;
    {
      std::lock_guard guard(line.port.lock);
      line.port.openFailsFor = c.openFailsFor;
      line.port.answers = true;
    }
    line.port.plug();
    if (c.units > 0) {
      ASSERT_TRUE(testsupport::wait_until([&] { return line.unitsStarted.load() == 1; }, 5s));
    } else {
      // Well past the grace, asked several times over.
      ASSERT_TRUE(testsupport::wait_until([&] { return line.port.questions().size() >= 6; }, 5s));
    }
    line.stop();
    EXPECT_EQ(line.unitsStarted.load(), c.units);
    const std::string info = read_all(line.info);
    EXPECT_EQ(info.find("fixture  waiting for a unit (could not open port fixture: Permission "
                        "denied)") != std::string::npos,
              c.reasonShown)
        << info;
    EXPECT_EQ(line.result.status, 0);
  }
}

// The reset restarts whatever a unit runs. A port where nothing answers is
// asked at most once per askEvery, and reset only once its normal-mode probe
// has heard nothing for 1.5 s over several tries: a unit whose firmware takes
// 1.2 s to start answers as itself. A unit that this run updated is never
// reset: not while it is finished, nor when it is quiet for a while after.
TEST(LineRun, NoResetForAUnitThatMayBeRunning) {
  struct Case {
    const char* what;
    std::chrono::milliseconds startsAfter;  // -1: never answers
    std::chrono::milliseconds quietFor;     // after its update
  };
  for (const Case& c : {Case{"nothing answers", -1ms, 0ms}, Case{"starts after 1.2 s", 1200ms, 0ms},
                        Case{"quiet for 2.5 s after its update", 0ms, 2500ms}}) {
    SCOPED_TRACE(c.what);
    LineFixture line(nullptr, nullptr, [](production::LineSettings& s) {
      s.silenceBeforeReset = 1500ms;  // the program's own rules, at full length
      s.resetAfterTries = 3;
      s.noResetAfterAnswer = 3s;
    });
    {
      std::lock_guard guard(line.port.lock);
      line.port.answers = c.startsAfter >= 0ms;
      line.port.startsAfter = c.startsAfter;
    }
    line.port.plug();
    const auto plugged = Clock::now();
    if (c.startsAfter < 0ms) {
      ASSERT_TRUE(testsupport::wait_until(
          [&] {
            const auto q = line.port.questions();
            return std::count(q.begin(), q.end(), "reset") >= 2;
          },
          10s));
    } else {
      ASSERT_TRUE(testsupport::wait_until([&] { return line.unitsStarted.load() == 1; }, 5s));
      if (c.quietFor > 0ms) {
        {
          std::lock_guard guard(line.port.lock);
          line.port.answers = false;
        }
        std::this_thread::sleep_for(c.quietFor);
        std::lock_guard guard(line.port.lock);
        line.port.answers = true;
      }
      // Asked a few more times as itself.
      const std::size_t now = line.port.questions().size();
      ASSERT_TRUE(
          testsupport::wait_until([&] { return line.port.questions().size() >= now + 5; }, 5s));
    }
    line.stop();

    std::lock_guard guard(line.port.lock);
    const auto& asked = line.port.asked;
    Clock::time_point lastIdentity{};
    int silentTries = 0;
    for (const auto& [what, at] : asked) {
      if (what == "identity") {
        if (lastIdentity != Clock::time_point{}) {
          EXPECT_GE(at - lastIdentity, 100ms);
        }
        lastIdentity = at;
        ++silentTries;
      } else if (what == "reset") {
        EXPECT_LT(c.startsAfter, 0ms) << "reset at " << (at - plugged).count() / 1e6 << " ms";
        EXPECT_GE(silentTries, 3);
        EXPECT_GE(at - plugged, 1500ms);
        silentTries = 0;
      }
    }
    EXPECT_EQ(line.unitsStarted.load(), c.startsAfter < 0ms ? 0 : 1);
    EXPECT_EQ(line.result.status, 0);
  }
}

}  // namespace
