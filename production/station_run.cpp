#include "production/station_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/terminal.h"
#include "production/report.h"
#include "production/run_end.h"
#include "record/open_record.h"

namespace production {

namespace {

using Clock = std::chrono::steady_clock;

// The progress of all units: one line per port redrawn in place on a
// terminal, else one plain line per step change.
class Display {
 public:
  Display(FILE* out, std::vector<std::string> ports)
      : _out(out),
        _tty(platform::terminal_with_cursor_control(out)),
        _ports(std::move(ports)),
        _status(_ports.size()) {
    for (const auto& port : _ports) _width = std::max(_width, port.size());
  }

  void update(std::size_t unit, const UnitStatus& status) {
    std::lock_guard guard(_lock);
    const bool stepChanged = status.step != _status[unit].step;
    _status[unit] = status;
    if (_frozen) return;
    if (_tty) {
      _dirty = true;
      _changed.notify_all();
    } else if (stepChanged) {
      std::fprintf(_out, "%s  %s\n", padded(_ports[unit], _width).c_str(), status.step.c_str());
      std::fflush(_out);
    }
  }

  // Redraws on a terminal until every unit has ended; at most ten times a
  // second, so a fast line does not flood the terminal.
  void run_until(const std::function<bool()>& finished) {
    std::unique_lock guard(_lock);
    while (!finished()) {
      if (_tty && _dirty && !_frozen) draw();
      // Changes in between are drawn together at the next pass.
      _changed.wait_for(guard, std::chrono::milliseconds(100), finished);
    }
    if (_tty && !_frozen) draw();
  }

  // A line for the operator above the progress lines: on a terminal they are
  // drawn again below it, so the next redraw cannot overwrite it.
  void notice(const std::string& text) {
    std::lock_guard guard(_lock);
    if (!_tty || _frozen) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      return;
    }
    if (_drawn > 0) std::fprintf(_out, "\x1b[%zuA", _drawn);
    std::fprintf(_out, "\r\x1b[2K%s\n", text.c_str());
    _drawn = 0;
    draw();
  }

  void wake() { _changed.notify_all(); }
  // No more progress output: the summary follows.
  void freeze() {
    std::lock_guard guard(_lock);
    _frozen = true;
  }

 private:
  void draw() {
    if (_drawn > 0) std::fprintf(_out, "\x1b[%zuA", _drawn);
    for (std::size_t i = 0; i < _ports.size(); ++i) {
      std::string line = padded(_ports[i], _width) + "  " + padded(_status[i].step, 12);
      if (_status[i].percent >= 0 && !_status[i].ended)
        line += " " + std::to_string(_status[i].percent) + " %";
      std::fprintf(_out, "\r\x1b[2K%s\n", line.c_str());
    }
    std::fflush(_out);
    _drawn = _ports.size();
    _dirty = false;
  }

  FILE* _out;
  bool _tty;
  std::vector<std::string> _ports;
  std::vector<UnitStatus> _status;
  std::size_t _width = 0;
  std::size_t _drawn = 0;
  bool _dirty = false;
  bool _frozen = false;
  std::mutex _lock;
  std::condition_variable _changed;
};

// One unit: its update, its thread, and its row written exactly once.
struct UnitSlot {
  std::unique_ptr<Unit> update;
  std::thread thread;
  std::mutex recordLock;
  bool recorded = false;
  record::UpdateRecord row;
  double seconds = 0;
  std::atomic<bool> ended{false};
  Clock::time_point start;
};

}  // namespace

struct StationRun::Impl {
  StationSettings settings;
  std::vector<std::unique_ptr<UnitSlot>> units;
  std::unique_ptr<Display> display;
  std::size_t portWidth = 0;
  std::atomic<int> running{0};

  std::mutex errorLock;
  std::optional<std::string> recordError;
  std::mutex outputLock;
  bool outputFailed = false;  // under outputLock

  std::optional<Clock::time_point> lastStop;  // the watcher's alone

  void note_record_error(const std::string& text) {
    std::lock_guard guard(errorLock);
    if (!recordError) recordError = text;
  }

  // Writes the unit's row unless it has been written; returns whether this
  // call wrote it.
  bool finish(UnitSlot& unit, record::UpdateRecord row, double seconds) {
    std::lock_guard guard(unit.recordLock);
    if (unit.recorded) return false;
    unit.recorded = true;
    // Made here, so that the JSON line and the stored row name one attempt.
    if (row.update_uuid.empty()) row.update_uuid = record::new_uuid();
    unit.row = std::move(row);
    unit.seconds = seconds;
    if (settings.store) {
      try {
        settings.store->write(unit.row);
      } catch (const std::exception& e) {
        note_record_error(e.what());
      }
    }
    return true;
  }

  // A stream whose reader has gone fails its writes: said once, on standard
  // error; the run itself goes on and records every unit.
  void check_output(std::FILE* stream) {
    if (std::fflush(stream) == 0 && !std::ferror(stream)) return;
    const int error = errno;
    std::clearerr(stream);
    if (outputFailed) return;
    outputFailed = true;
    std::fprintf(stderr, "Cannot write the %s: %s.\n",
                 stream == settings.out ? "results" : "progress", std::strerror(error));
    std::fflush(stderr);
  }

  void print(std::FILE* stream, const std::string& line) {
    std::lock_guard guard(outputLock);
    std::fprintf(stream, "%s\n", line.c_str());
    check_output(stream);
  }

  void print_result(const UnitSlot& unit) {
    print(settings.out, settings.json ? json_line(unit.row, unit.seconds)
                                      : summary_line(unit.row, unit.seconds, portWidth));
  }

  // Records every unit not yet ended as interrupted, at once, and prints its
  // line.
  void record_unfinished(const std::string& touchedMessage) {
    const auto now = Clock::now();
    for (auto& unit : units) {
      if (unit->ended) continue;
      record::UpdateRecord row = unit->update->snapshot();
      row.finished_at = record::utc_now();
      row.outcome = "interrupted";
      row.message = unit->update->flash_touched() ? touchedMessage : INTERRUPTED_BEFORE_ERASE_TEXT;
      const double seconds = std::chrono::duration<double>(now - unit->start).count();
      if (finish(*unit, row, seconds)) print_result(*unit);
    }
    std::fflush(nullptr);
  }
};

StationRun::StationRun(StationSettings settings, const UnitFactory& makeUnit)
    : _impl(std::make_shared<Impl>()) {
  Impl& impl = *_impl;
  impl.settings = std::move(settings);
  if (!impl.settings.endProcess)
    impl.settings.endProcess = [](int status) { platform::exit_now(status); };
  impl.display = std::make_unique<Display>(impl.settings.info, impl.settings.ports);
  for (const auto& port : impl.settings.ports)
    impl.portWidth = std::max(impl.portWidth, port.size());
  for (std::size_t i = 0; i < impl.settings.ports.size(); ++i) {
    auto unit = std::make_unique<UnitSlot>();
    Display* display = impl.display.get();
    unit->update =
        makeUnit(i, [display, i](const UnitStatus& status) { display->update(i, status); });
    impl.units.push_back(std::move(unit));
  }
}

StationRun::~StationRun() {
  for (auto& unit : _impl->units)
    if (unit->thread.joinable()) unit->thread.join();
}

void StationRun::request_stop(platform::StopRequest request) {
  Impl& impl = *_impl;
  const auto now = Clock::now();
  if (request == platform::StopRequest::Closing) {
    // The system ends the process a few seconds after this returns: every
    // unit gets its row now, while there is time.
    impl.display->notice(stop_notice_text(request));
    for (auto& unit : impl.units) unit->update->interrupt();
    impl.display->freeze();
    impl.record_unfinished(
        "Interrupted by the console's closing while updating: the unit may hold an incomplete "
        "firmware.");
    return;
  }
  if (impl.lastStop && now - *impl.lastStop <= SECOND_STOP_WINDOW) {
    impl.display->freeze();
    impl.record_unfinished(
        request == platform::StopRequest::Interrupt
            ? "Interrupted by a second Ctrl+C while updating: the unit may hold an incomplete "
              "firmware."
            : "Interrupted by a second request to stop while updating: the unit may hold an "
              "incomplete firmware.");
    impl.settings.endProcess(EXIT_INTERRUPTED);
    return;
  }
  impl.lastStop = now;
  {
    std::lock_guard guard(impl.outputLock);
    impl.display->notice(stop_notice_text(request));
  }
  for (auto& unit : impl.units) unit->update->interrupt();
}

StationResult StationRun::run() {
  Impl& impl = *_impl;
  const auto runStart = Clock::now();
  impl.running = static_cast<int>(impl.units.size());
  for (auto& unitPtr : impl.units) {
    UnitSlot& unit = *unitPtr;
    unit.start = Clock::now();
    unit.thread = std::thread([&impl, &unit] {
      record::UpdateRecord row;
      try {
        row = unit.update->run();
      } catch (const std::exception& e) {
        row = unit.update->snapshot();
        row.finished_at = record::utc_now();
        row.outcome = "failed";
        row.message = std::string("Error: ") + e.what();
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - unit.start).count();
      impl.finish(unit, std::move(row), seconds);
      unit.ended = true;
      --impl.running;
      impl.display->wake();
    });
  }

  impl.display->run_until([&impl] { return impl.running.load() == 0; });
  for (auto& unit : impl.units) unit->thread.join();
  impl.display->freeze();

  RunTally tally;
  for (auto& unit : impl.units) {
    impl.print_result(*unit);
    tally.count(unit->row.outcome);
  }
  return end_run(
      tally, impl.units.size(), runStart, impl.settings,
      [&impl](std::FILE* stream, const std::string& line) { impl.print(stream, line); },
      [&impl](const std::string& text) { impl.note_record_error(text); },
      [&impl] {
        std::lock_guard guard(impl.errorLock);
        return impl.recordError;
      });
}

}  // namespace production
