#include "production/line_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/port_names.h"
#include "platform/terminal.h"
#include "production/report.h"
#include "production/run_end.h"
#include "record/open_record.h"

namespace production {

namespace {

using Clock = std::chrono::steady_clock;

// A unit on a port: its update, and its row written exactly once (by its
// own thread, or by a second request to stop that cannot wait for it).
struct LineUnit {
  std::unique_ptr<Unit> update;
  Clock::time_point start;
  std::string label;
  std::mutex recordLock;
  bool recorded = false;  // under recordLock
};

struct Finished {
  record::UpdateRecord row;
  double seconds = 0;
  Clock::time_point at;
};

std::string unit_label(std::optional<int> serialNumber) {
  return serialNumber ? "SN " + std::to_string(*serialNumber) : "Blank unit";
}

}  // namespace

struct LineRun::Impl {
  // One port's cycle; its thread is the only one that changes its state.
  struct Port {
    std::string name;
    std::thread thread;
    std::string text;                // under Impl::lock
    std::shared_ptr<LineUnit> unit;  // under Impl::lock, while one updates
    bool ended = false;              // under Impl::lock
  };

  LineSettings settings;
  LineUnitFactory makeUnit;
  bool tty = false;

  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;                          // under lock
  bool frozen = false;                            // under lock: the summary follows
  bool dirty = false;                             // under lock
  std::vector<std::unique_ptr<Port>> ports;       // under lock; only grows
  std::vector<Finished> finished;                 // under lock
  std::set<std::pair<int, std::string>> okUnits;  // under lock
  std::size_t drawn = 0;                          // under lock
  std::optional<Clock::time_point> lastStop;      // the watcher's alone
  // The record server as the run last saw it; run()'s thread alone.
  bool recordAway = false;
  Clock::time_point nextRecordLook{};
  Clock::time_point nextRecordTry{};

  std::mutex errorLock;
  std::optional<std::string> recordError;
  std::mutex outputLock;

  void note_record_error(const std::string& text) {
    std::lock_guard guard(errorLock);
    if (!recordError) recordError = text;
  }

  void print(std::FILE* stream, const std::string& line) {
    std::lock_guard guard(outputLock);
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
  }

  std::size_t port_width() {
    std::size_t width = 0;
    for (const auto& port : ports) width = std::max(width, port->name.size());
    return width;
  }

  std::string count_line() {
    const auto hourAgo = Clock::now() - std::chrono::hours(1);
    int ok = 0, failed = 0, lastHour = 0;
    for (const auto& unit : finished) {
      (unit.row.outcome == "ok" ? ok : failed) += 1;
      if (unit.at >= hourAgo) ++lastHour;
    }
    return "Units: " + std::to_string(ok) + " ok, " + std::to_string(failed) + " failed, " +
           std::to_string(lastHour) + " in the last hour";
  }

  // The caller holds lock.
  void draw() {
    if (drawn > 0) std::fprintf(settings.station.info, "\x1b[%zuA", drawn);
    const std::size_t width = port_width();
    for (const auto& port : ports)
      std::fprintf(settings.station.info, "\r\x1b[2K%s  %s\n", padded(port->name, width).c_str(),
                   port->text.c_str());
    std::fprintf(settings.station.info, "\r\x1b[2K%s\n", count_line().c_str());
    std::fflush(settings.station.info);
    drawn = ports.size() + 1;
    dirty = false;
  }

  // A port's line changed. event: also a line of its own without a terminal
  // (a progress share alone is none).
  void set_text(Port& port, const std::string& text, bool event) {
    std::lock_guard guard(lock);
    if (port.text == text) return;
    port.text = text;
    if (frozen) return;
    if (tty) {
      dirty = true;
      changed.notify_all();
    } else if (event) {
      std::lock_guard out(outputLock);
      std::fprintf(settings.station.info, "%s  %s\n", port.name.c_str(), text.c_str());
      std::fflush(settings.station.info);
    }
  }

  // A line for the operator above the port lines, which are drawn again
  // below it.
  void notice(std::FILE* stream, const std::string& text) {
    std::lock_guard guard(lock);
    if (!tty || frozen || stream != settings.station.info) {
      print(stream, text);
      return;
    }
    std::lock_guard out(outputLock);
    if (drawn > 0) std::fprintf(settings.station.info, "\x1b[%zuA", drawn);
    std::fprintf(settings.station.info, "\r\x1b[2K%s\n", text.c_str());
    drawn = 0;
    draw();
  }

  // The operator learns while the shift goes on that the rows wait, and
  // again once they have all reached the server; rows that wait are sent
  // again now and then, so that they do not wait for the next unit's.
  void watch_record() {
    record::RecordStore* store = settings.station.store;
    const auto now = Clock::now();
    if (!store || now < nextRecordLook) return;
    nextRecordLook = now + settings.recordLookEvery;
    if (!store->forwards()) return;
    const record::ForwardState state = store->state();
    std::FILE* stream = tty ? settings.station.info : stderr;
    if (!state.reason.empty()) {
      if (!recordAway) {
        recordAway = true;
        nextRecordTry = now + settings.recordRetryEvery;
        notice(stream, record::waiting_line(state));
      } else if (state.waiting > 0 && now >= nextRecordTry) {
        nextRecordTry = now + settings.recordRetryEvery;
        store->forward(std::chrono::milliseconds(0));
      }
    } else if (recordAway && state.waiting == 0) {
      recordAway = false;
      // Rows the server refused are not on it: the end of the run names them.
      if (state.setAside == 0) notice(stream, "Record: every row is on the record server.");
    }
  }

  bool stop_requested() {
    std::lock_guard guard(lock);
    return stopping;
  }

  // Waits until the time or a request to stop; false when asked to stop.
  bool sleep_until(Clock::time_point when) {
    std::unique_lock guard(lock);
    return !changed.wait_until(guard, when, [this] { return stopping; });
  }

  // Writes the unit's row unless it has been written; returns whether this
  // call wrote it.
  bool finish(LineUnit& unit, record::UpdateRecord row) {
    std::lock_guard guard(unit.recordLock);
    if (unit.recorded) return false;
    unit.recorded = true;
    if (row.update_uuid.empty()) row.update_uuid = record::new_uuid();
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - unit.start).count();
    if (settings.station.store) {
      try {
        settings.station.store->write(row);
      } catch (const std::exception& e) {
        note_record_error(e.what());
      }
    }
    {
      std::lock_guard runGuard(lock);
      if (row.outcome == "ok" && row.serial_number && row.firmware_id_after)
        okUnits.emplace(*row.serial_number, *row.firmware_id_after);
      finished.push_back({row, seconds, now});
      dirty = true;
    }
    // A line dashboard follows the units as they end.
    if (settings.station.json)
      print(settings.station.out, json_line(row, seconds));
    else if (!tty)
      print(settings.station.out, summary_line(row, seconds, 0));
    return true;
  }

  bool already_updated(const UnitIdentity& identity) {
    if (settings.again || !identity.serialNumber || !identity.firmwareId) return false;
    std::lock_guard guard(lock);
    return okUnits.count({*identity.serialNumber, *identity.firmwareId}) > 0;
  }

  // Whether the unit on the port answers, without a reset: its firmware's
  // identity or its boot loader's Get, the mode it was last seen in first.
  bool answers(const std::string& name, bool& inBootloader) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool answered = inBootloader ? settings.probes.bootloaderStillThere(name)
                                         : settings.probes.normal(name).identity.has_value();
      if (answered) return true;
      inBootloader = !inBootloader;
    }
    return false;
  }

  // Done: the unit counts as present until its port vanishes or it has not
  // answered for goneAfter.
  void wait_until_gone(Port& port, bool inBootloader) {
    auto lastAnswer = Clock::now();
    auto next = Clock::now() + settings.askEvery;
    while (sleep_until(next)) {
      next = Clock::now() + settings.askEvery;
      if (!settings.probes.present(port.name)) return;
      if (answers(port.name, inBootloader))
        lastAnswer = Clock::now();
      else if (Clock::now() - lastAnswer >= settings.goneAfter)
        return;
    }
  }

  // Updating: as a batch run updates a unit. Returns whether the unit was
  // left in its boot loader as far as can be told (it failed).
  bool update(Port& port, const std::optional<UnitIdentity>& identity) {
    auto unit = std::make_shared<LineUnit>();
    unit->label = unit_label(identity ? identity->serialNumber : std::nullopt);
    unit->start = Clock::now();
    auto lastStep = std::make_shared<std::string>();
    {
      std::lock_guard guard(lock);
      if (stopping) return false;
      Port* shown = &port;
      std::string label = unit->label;
      unit->update = makeUnit(port.name, [this, shown, label, lastStep](const UnitStatus& status) {
        if (status.ended) return;
        std::string text = label + ": " + status.step;
        // Without a terminal a share is no event of its own.
        if (status.percent >= 0 && tty) text += " " + std::to_string(status.percent) + " %";
        const bool stepChanged = *lastStep != status.step;
        *lastStep = status.step;
        set_text(*shown, text, stepChanged);
      });
      port.unit = unit;
    }
    record::UpdateRecord row;
    try {
      row = unit->update->run();
    } catch (const std::exception& e) {
      row = unit->update->snapshot();
      row.finished_at = record::utc_now();
      row.outcome = "failed";
      row.message = std::string("Error: ") + e.what();
    }
    const std::string label = row.serial_number ? unit_label(row.serial_number) : unit->label;
    finish(*unit, row);
    {
      std::lock_guard guard(lock);
      port.unit.reset();
    }
    if (row.outcome == "ok") {
      set_text(port, label + ": OK, remove the unit", true);
      return false;
    }
    if (row.outcome == "interrupted") {
      set_text(port, label + ": interrupted", true);
      return false;
    }
    // A failure of known kind says what to do itself.
    set_text(port,
             row.failure_line.empty()
                 ? label + ": FAILED while " + (lastStep->empty() ? "connecting" : *lastStep) +
                       " (see the log), remove the unit"
                 : label + ": FAILED: " + row.failure_line,
             true);
    return true;
  }

  // One port's whole cycle, until the run is asked to stop.
  void cycle(Port& port) {
    // When the port last appeared; the epoch while it is absent.
    Clock::time_point firstSeen{};
    bool openFailureShown = false;
    set_text(port, WAITING_TEXT, true);
    Clock::time_point lastAsked{};
    auto next = Clock::now();
    while (sleep_until(next)) {
      // Looking for the port costs nothing the unit sees; asking it sends
      // bytes, and happens at most once per askEvery.
      next = Clock::now() + settings.lookEvery;
      if (!settings.probes.present(port.name)) {
        firstSeen = {};
        openFailureShown = false;
        continue;
      }
      if (firstSeen == Clock::time_point{}) firstSeen = Clock::now();
      if (Clock::now() < lastAsked + settings.askEvery) {
        next = lastAsked + settings.askEvery;
        continue;
      }
      lastAsked = Clock::now();
      const NormalProbe normal = settings.probes.normal(port.name);
      if (normal.openError) {
        // Its group may be set a moment later, or another service probes it.
        if (Clock::now() - firstSeen < settings.openGrace || openFailureShown) continue;
        openFailureShown = true;
        set_text(port, std::string(WAITING_TEXT) + " (" + *normal.openError + ")", true);
        continue;
      }
      bool inBootloader = false;
      if (!normal.identity) {
        if (stop_requested() || !settings.probes.bootloader(port.name)) continue;
        inBootloader = true;
      }
      if (normal.identity && already_updated(*normal.identity)) {
        set_text(port,
                 unit_label(normal.identity->serialNumber) + ": already updated, remove the unit",
                 true);
      } else {
        inBootloader = update(port, normal.identity);
      }
      if (stop_requested()) break;
      wait_until_gone(port, inBootloader);
      if (stop_requested()) break;
      set_text(port, WAITING_TEXT, true);
      firstSeen = {};
      openFailureShown = false;
      next = Clock::now();
    }
  }

  // Adds a port's cycle; the caller holds lock.
  void add_port(const std::string& name) {
    for (const auto& port : ports)
      if (port->name == name) return;
    auto port = std::make_unique<Port>();
    port->name = name;
    Port* raw = port.get();
    ports.push_back(std::move(port));
    raw->thread = std::thread([this, raw] {
      cycle(*raw);
      {
        std::lock_guard guard(lock);
        raw->ended = true;
      }
      changed.notify_all();
    });
  }

  // Records every unit not yet ended as interrupted, at once.
  void record_unfinished(const std::string& touchedMessage) {
    std::vector<std::shared_ptr<LineUnit>> running;
    {
      std::lock_guard guard(lock);
      for (const auto& port : ports)
        if (port->unit) running.push_back(port->unit);
    }
    for (const auto& unit : running) {
      record::UpdateRecord row = unit->update->snapshot();
      row.finished_at = record::utc_now();
      row.outcome = "interrupted";
      row.message = unit->update->flash_touched() ? touchedMessage : INTERRUPTED_BEFORE_ERASE_TEXT;
      finish(*unit, row);
    }
    std::fflush(nullptr);
  }

  void interrupt_units() {
    std::lock_guard guard(lock);
    for (const auto& port : ports)
      if (port->unit) port->unit->update->interrupt();
  }
};

LineRun::LineRun(LineSettings settings, LineUnitFactory makeUnit)
    : _impl(std::make_shared<Impl>()) {
  _impl->settings = std::move(settings);
  _impl->makeUnit = std::move(makeUnit);
  auto& station = _impl->settings.station;
  if (!station.endProcess) station.endProcess = [](int status) { platform::exit_now(status); };
  _impl->tty = platform::terminal_with_cursor_control(station.info);
}

LineRun::~LineRun() {
  for (auto& port : _impl->ports)
    if (port->thread.joinable()) port->thread.join();
}

void LineRun::request_stop(platform::StopRequest request) {
  Impl& impl = *_impl;
  const auto now = Clock::now();
  if (request == platform::StopRequest::Closing) {
    impl.notice(stderr, stop_notice_text(request));
    {
      std::lock_guard guard(impl.lock);
      impl.stopping = true;
      impl.frozen = true;
    }
    impl.changed.notify_all();
    impl.interrupt_units();
    impl.record_unfinished(
        "Interrupted by the console's closing while updating: the unit may hold an incomplete "
        "firmware.");
    return;
  }
  if (impl.lastStop && now - *impl.lastStop <= SECOND_STOP_WINDOW) {
    {
      std::lock_guard guard(impl.lock);
      impl.frozen = true;
    }
    impl.record_unfinished(
        request == platform::StopRequest::Interrupt
            ? "Interrupted by a second Ctrl+C while updating: the unit may hold an incomplete "
              "firmware."
            : "Interrupted by a second request to stop while updating: the unit may hold an "
              "incomplete firmware.");
    impl.settings.station.endProcess(EXIT_INTERRUPTED);
    return;
  }
  impl.lastStop = now;
  impl.notice(impl.tty ? impl.settings.station.info : stderr, stop_notice_text(request));
  {
    std::lock_guard guard(impl.lock);
    impl.stopping = true;
  }
  impl.changed.notify_all();
  impl.interrupt_units();
}

StationResult LineRun::run() {
  Impl& impl = *_impl;
  const auto runStart = Clock::now();
  const auto& patterns = impl.settings.station.ports;
  {
    std::lock_guard guard(impl.lock);
    // Plain names wait from the start, present or not; patterns get a port
    // for each name they match, as it appears.
    for (const auto& pattern : patterns)
      if (!platform::is_port_pattern(pattern)) impl.add_port(pattern);
  }
  // A server away at the start has been told of already.
  if (impl.settings.station.store && impl.settings.station.store->forwards()) {
    impl.recordAway = !impl.settings.station.store->state().reason.empty();
    impl.nextRecordLook = Clock::now() + impl.settings.recordLookEvery;
    impl.nextRecordTry = Clock::now() + impl.settings.recordRetryEvery;
  }
  auto nextMatch = Clock::now();
  std::unique_lock guard(impl.lock);
  while (!impl.stopping) {
    guard.unlock();
    impl.watch_record();
    guard.lock();
    if (Clock::now() >= nextMatch) {
      nextMatch = Clock::now() + impl.settings.askEvery;
      guard.unlock();
      std::vector<std::string> names;
      for (const auto& pattern : patterns)
        if (platform::is_port_pattern(pattern))
          for (auto& name : impl.settings.probes.matching(pattern))
            names.push_back(std::move(name));
      guard.lock();
      for (const auto& name : names) impl.add_port(name);
    }
    if (impl.tty && impl.dirty && !impl.frozen) {
      std::lock_guard out(impl.outputLock);
      impl.draw();
    }
    // Progress is drawn at most ten times a second.
    impl.changed.wait_until(guard,
                            std::min(nextMatch, Clock::now() + std::chrono::milliseconds(100)),
                            [&] { return impl.stopping || (impl.tty && impl.dirty); });
  }
  guard.unlock();

  // Units that write finish; waiting ports stop at once.
  guard.lock();
  const auto allEnded = [&impl] {
    return std::all_of(impl.ports.begin(), impl.ports.end(),
                       [](const auto& port) { return port->ended; });
  };
  while (!allEnded()) {
    if (impl.tty && impl.dirty && !impl.frozen) {
      std::lock_guard out(impl.outputLock);
      impl.draw();
    }
    impl.changed.wait_for(guard, std::chrono::milliseconds(100));
  }
  guard.unlock();
  // No port is added once the run stops, so the list stands still now.
  for (auto& port : impl.ports) port->thread.join();

  std::vector<Finished> rows;
  std::size_t width = 0;
  {
    std::lock_guard portsGuard(impl.lock);
    if (impl.tty && !impl.frozen) {
      std::lock_guard out(impl.outputLock);
      impl.draw();
    }
    impl.frozen = true;
    rows = impl.finished;
    width = impl.port_width();
  }
  RunTally tally;
  for (const auto& unit : rows) {
    if (!impl.settings.station.json)
      impl.print(impl.settings.station.out, summary_line(unit.row, unit.seconds, width));
    tally.count(unit.row.outcome);
  }
  return end_run(
      tally, rows.size(), runStart, impl.settings.station,
      [&impl](std::FILE* stream, const std::string& line) { impl.print(stream, line); },
      [&impl](const std::string& text) { impl.note_record_error(text); },
      [&impl] {
        std::lock_guard guard(impl.errorLock);
        return impl.recordError;
      });
}

}  // namespace production
