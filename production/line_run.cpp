#include "production/line_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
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
  std::string port;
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

// The steps after which a failed unit is left in its boot loader with no
// way to start a program of its own.
bool left_in_bootloader(const std::string& step) {
  return step == "erasing" || step == "writing" || step == "verifying" || step == "repairing";
}

// The unit a port has finished with, as it must answer to count as still
// there: anything else is another unit.
struct FinishedUnit {
  enum class Mode { Normal, Bootloader, Either };
  Mode mode = Mode::Either;
  std::optional<int> serialNumber;
  std::set<std::string> firmwareIds;  // any of them; empty: not known
  std::optional<std::string> chipUid;
  // Where the run last heard it: the mode asked first next time.
  bool lastSeenInBootloader = false;
  unsigned syncedBaud = PROBE_BOOTLOADER_BAUD;

  bool is(const UnitIdentity& normal) const {
    if (mode == Mode::Bootloader) return false;  // it cannot start a program by itself
    if (serialNumber && normal.serialNumber && *serialNumber != *normal.serialNumber) return false;
    if (normal.firmwareId && !firmwareIds.empty() && !firmwareIds.count(*normal.firmwareId))
      return false;
    return true;
  }
};

}  // namespace

// The run's own text output: the terminal's port lines redrawn in place, or
// a plain line per event, or --json; each unit's result on out.
class TextLineOutput : public LineObserver {
 public:
  TextLineOutput(const StationSettings& station, bool tty) : _station(station), _tty(tty) {}

  void port_added(const PortView& view) override {
    std::lock_guard guard(_lock);
    _ports.push_back({view.port, ""});
    _dirty = true;
  }

  void port_changed(const PortView& view) override {
    std::lock_guard guard(_lock);
    for (auto& [name, text] : _ports) {
      if (name != view.port) continue;
      // Without a terminal a progress share is no event of its own.
      const std::string shown = !_tty && view.state == PortState::Updating && view.percent >= 0
                                    ? strip_percent(view)
                                    : view.text;
      if (text == shown) return;
      text = shown;
      if (_frozen) return;
      if (_tty) {
        _dirty = true;
      } else {
        std::fprintf(_station.info, "%s  %s\n", name.c_str(), text.c_str());
        std::fflush(_station.info);
      }
      return;
    }
  }

  void unit_finished(const PortView&, const record::UpdateRecord& row, double seconds,
                     const RunCounts& counts) override {
    std::lock_guard guard(_lock);
    _counts = counts;
    _dirty = true;
    // A line dashboard follows the units as they end.
    if (_station.json)
      print(_station.out, json_line(row, seconds));
    else if (!_tty)
      print(_station.out, summary_line(row, seconds, 0));
  }

  void line(LineKind kind, const std::string& text) override {
    std::lock_guard guard(_lock);
    std::FILE* stream = kind == LineKind::Result    ? _station.out
                        : kind == LineKind::Problem ? stderr
                                                    : _station.info;
    if (kind == LineKind::Notice && !_tty) stream = stderr;
    if (!_tty || _frozen || stream != _station.info) {
      print(stream, text);
      return;
    }
    // Above the port lines, which are drawn again below it.
    if (_drawn > 0) std::fprintf(_station.info, "\x1b[%zuA", _drawn);
    std::fprintf(_station.info, "\r\x1b[2K%s\n", text.c_str());
    _drawn = 0;
    draw();
  }

  // The end's own lines: the notices of the record's last round go where
  // the run's total goes.
  void end_line(std::FILE* stream, const std::string& text) {
    std::lock_guard guard(_lock);
    print(stream, text);
  }

  void freeze() {
    std::lock_guard guard(_lock);
    if (_tty && !_frozen) draw();
    _frozen = true;
  }
  void freeze_now() {
    std::lock_guard guard(_lock);
    _frozen = true;
  }

  // The terminal's port lines, at most ten times a second.
  void redraw_if_dirty() {
    std::lock_guard guard(_lock);
    if (_tty && _dirty && !_frozen) draw();
  }

  std::size_t port_width() {
    std::lock_guard guard(_lock);
    std::size_t width = 0;
    for (const auto& port : _ports) width = std::max(width, port.first.size());
    return width;
  }

  void set_counts(const RunCounts& counts) {
    std::lock_guard guard(_lock);
    if (counts.lastHour == _counts.lastHour) return;
    _counts = counts;
    _dirty = true;
  }

 private:
  static std::string strip_percent(const PortView& view) {
    const std::string suffix = " " + std::to_string(view.percent) + " %";
    if (view.text.size() > suffix.size() &&
        view.text.compare(view.text.size() - suffix.size(), suffix.size(), suffix) == 0)
      return view.text.substr(0, view.text.size() - suffix.size());
    return view.text;
  }

  void print(std::FILE* stream, const std::string& line) {
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
  }

  std::string count_line() const {
    return "Units: " + std::to_string(_counts.ok) + " ok, " +
           std::to_string(_counts.failed + _counts.interrupted) + " failed, " +
           std::to_string(_counts.lastHour) + " in the last hour";
  }

  // The caller holds _lock.
  void draw() {
    if (_drawn > 0) std::fprintf(_station.info, "\x1b[%zuA", _drawn);
    std::size_t width = 0;
    for (const auto& port : _ports) width = std::max(width, port.first.size());
    for (const auto& [name, text] : _ports)
      std::fprintf(_station.info, "\r\x1b[2K%s  %s\n", padded(name, width).c_str(), text.c_str());
    std::fprintf(_station.info, "\r\x1b[2K%s\n", count_line().c_str());
    std::fflush(_station.info);
    _drawn = _ports.size() + 1;
    _dirty = false;
  }

  const StationSettings& _station;
  const bool _tty;
  std::mutex _lock;
  std::vector<std::pair<std::string, std::string>> _ports;
  RunCounts _counts;
  bool _dirty = false;
  bool _frozen = false;
  std::size_t _drawn = 0;
};

struct LineRun::Impl {
  // One port's cycle; its thread is the only one that changes its state.
  struct Port {
    std::size_t index = 0;
    std::string name;
    std::thread thread;
    PortView view;                   // under Impl::viewLock
    std::shared_ptr<LineUnit> unit;  // under Impl::lock, while one updates
    bool ended = false;              // under Impl::lock
    // The device the name reaches as its thread last looked, and whether
    // the port is busy with it (asking, updating, or finished with a unit
    // that is still there); under Impl::lock.
    std::optional<std::string> key;
    bool busy = false;
    bool shadowed = false;
  };

  LineSettings settings;
  LineUnitFactory makeUnit;
  bool tty = false;
  std::unique_ptr<TextLineOutput> text;  // the run's own output, when nobody else follows
  LineObserver* observer = nullptr;

  std::mutex lock;
  std::condition_variable changed;
  bool stopping = false;                          // under lock
  std::vector<std::unique_ptr<Port>> ports;       // under lock; only grows
  std::vector<Finished> finished;                 // under lock
  std::set<std::pair<int, std::string>> okUnits;  // under lock: serial number, firmware ID
  std::set<std::string> okChips;                  // under lock: unique IDs
  std::optional<Clock::time_point> lastStop;      // the watcher's alone
  // The record server as the run last saw it; run()'s thread alone.
  bool recordAway = false;
  Clock::time_point nextRecordLook{};
  Clock::time_point nextRecordTry{};

  // Observers are called one at a time, in order, under this lock; the
  // ports' views change only under it.
  std::recursive_mutex viewLock;

  std::mutex errorLock;
  std::optional<std::string> recordError;

  void note_record_error(const std::string& error) {
    std::lock_guard guard(errorLock);
    if (!recordError) recordError = error;
  }

  RunCounts counts() {
    // The caller holds lock.
    const auto hourAgo = Clock::now() - std::chrono::hours(1);
    RunCounts c;
    for (const auto& unit : finished) {
      if (unit.row.outcome == "ok")
        ++c.ok;
      else if (unit.row.outcome == "failed")
        ++c.failed;
      else
        ++c.interrupted;
      if (unit.at >= hourAgo) ++c.lastHour;
    }
    return c;
  }

  // Changes a port's view and tells the observer.
  template <typename Change>
  void show(Port& port, Change change) {
    std::lock_guard guard(viewLock);
    PortView before = port.view;
    change(port.view);
    port.view.text = view_text(port.view);
    if (port.view.state == before.state && port.view.text == before.text &&
        port.view.percent == before.percent && port.view.reason == before.reason &&
        port.view.flashTouched == before.flashTouched)
      return;
    observer->port_changed(port.view);
  }

  // The port's line, as the terminal has always shown it.
  std::string view_text(const PortView& v) {
    switch (v.state) {
      case PortState::Absent:
      case PortState::Waiting:
        return v.reason.empty() ? WAITING_TEXT : std::string(WAITING_TEXT) + " (" + v.reason + ")";
      case PortState::Updating: {
        std::string t = v.unitLabel + ": " + v.step;
        if (v.percent >= 0) t += " " + std::to_string(v.percent) + " %";
        return t;
      }
      case PortState::Ok:
        return v.unitLabel + ": OK, remove the unit";
      case PortState::Failed:
        if (v.plainReason) return v.unitLabel + ": FAILED: " + v.reason;
        return v.unitLabel + ": FAILED while " + (v.step.empty() ? "connecting" : v.step) +
               " (see the log), remove the unit";
      case PortState::AlreadyUpdated:
        return v.unitLabel + ": already updated, remove the unit";
      case PortState::Interrupted:
        return v.unitLabel + ": interrupted";
    }
    return {};
  }

  void notice(const std::string& line) {
    std::lock_guard guard(viewLock);
    observer->line(LineKind::Notice, line);
  }

  // Tells the observer where the rows stand, and the operator when they
  // start to wait or have all reached the server; rows that wait are sent
  // again now and then, so that they do not wait for the next unit's.
  void watch_record() {
    record::RecordStore* store = settings.station.store;
    const auto now = Clock::now();
    if (!store || now < nextRecordLook) return;
    nextRecordLook = now + settings.recordLookEvery;
    if (!store->forwards()) return;
    const record::ForwardState state = store->state();
    RecordView view{settings.recordWhere, true, state.waiting,
                    state.reason.empty() ? std::string() : record::waiting_line(state)};
    {
      std::lock_guard guard(viewLock);
      observer->record_changed(view);
    }
    if (!state.reason.empty()) {
      if (!recordAway) {
        recordAway = true;
        nextRecordTry = now + settings.recordRetryEvery;
        notice(view.waitingLine);
      } else if (state.waiting > 0 && now >= nextRecordTry) {
        nextRecordTry = now + settings.recordRetryEvery;
        store->forward(std::chrono::milliseconds(0));
      }
    } else if (recordAway && state.waiting == 0) {
      recordAway = false;
      // Rows the server refused are not on it: the end of the run names them.
      if (state.setAside == 0) notice("Record: every row is on the record server.");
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
  bool finish(LineUnit& unit, record::UpdateRecord row, Port* port) {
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
    RunCounts c;
    {
      std::lock_guard runGuard(lock);
      if (row.outcome == "ok") {
        if (row.serial_number && row.firmware_id_after)
          okUnits.emplace(*row.serial_number, *row.firmware_id_after);
        if (row.chip_uid) okChips.insert(*row.chip_uid);
      }
      finished.push_back({row, seconds, now});
      c = counts();
    }
    std::lock_guard viewGuard(viewLock);
    PortView view;
    if (port) view = port->view;
    observer->unit_finished(view, row, seconds, c);
    return true;
  }

  bool already_updated(const UnitIdentity& identity) {
    if (settings.again) return false;
    std::lock_guard guard(lock);
    if (identity.serialNumber && identity.firmwareId &&
        okUnits.count({*identity.serialNumber, *identity.firmwareId}))
      return true;
    return identity.chipUid && okChips.count(*identity.chipUid);
  }

  // Whether the port may ask its device now: no other name of the same
  // device is busy with it, or comes first in the list and is not itself
  // held back. Marks the port busy while it asks.
  bool claim(Port& port, const std::optional<std::string>& key) {
    std::lock_guard guard(lock);
    port.key = key;
    port.shadowed = false;
    if (!key) return true;
    for (const auto& other : ports) {
      if (other.get() == &port) continue;
      // A name before this one holds the device whether or not its own
      // thread has looked yet: asked afresh.
      const bool holds =
          (other->busy && other->key == key) || (other->index < port.index && !other->shadowed &&
                                                 settings.probes.deviceKey(other->name) == key);
      if (holds) {
        port.shadowed = true;
        return false;
      }
    }
    port.busy = true;
    return true;
  }
  void release(Port& port) {
    std::lock_guard guard(lock);
    port.busy = false;
  }
  std::string shadowing_name(Port& port) {
    std::lock_guard guard(lock);
    for (const auto& other : ports)
      if (other.get() != &port && other->key == port.key &&
          (other->busy || other->index < port.index))
        return other->name;
    return {};
  }

  // What answers on a port whose unit is finished, without a reset: the
  // mode it was last heard in first. Absent: nothing answers; same: true
  // when it is the finished unit.
  struct Answer {
    bool same = false;
    std::optional<UnitIdentity> other;
  };
  std::optional<Answer> ask_finished(Port& port, FinishedUnit& unit,
                                     Clock::time_point& lastNormal) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool bootloader = (pass == 0) == unit.lastSeenInBootloader;
      if (!bootloader) {
        const NormalProbe normal = settings.probes.normal(port.name);
        if (!normal.identity) continue;
        lastNormal = Clock::now();
        if (unit.is(*normal.identity)) {
          unit.lastSeenInBootloader = false;
          return Answer{true, std::nullopt};
        }
        return Answer{false, *normal.identity};
      }
      const BootloaderReply reply =
          settings.probes.bootloaderStillThere(port.name, unit.syncedBaud);
      if (reply.answer == BootloaderAnswer::Silent) continue;
      if (reply.answer == BootloaderAnswer::Synchronised &&
          unit.mode != FinishedUnit::Mode::Normal) {
        unit.lastSeenInBootloader = true;
        return Answer{true, std::nullopt};
      }
      // A boot loader nobody synchronised, or one where the finished unit
      // ran its firmware: a unit plugged since, unless its chip says it is
      // the finished one, reset meanwhile. It is synchronised now.
      unit.syncedBaud = settings.bootloaderBaud;
      if (reply.answer == BootloaderAnswer::Fresh && reply.chipUid &&
          unit.chipUid == reply.chipUid && unit.mode != FinishedUnit::Mode::Normal) {
        unit.lastSeenInBootloader = true;
        return Answer{true, std::nullopt};
      }
      UnitIdentity identity;
      identity.bootloader = true;
      identity.chipUid = reply.chipUid;
      return Answer{false, identity};
    }
    return std::nullopt;
  }

  // Done: the finished unit counts as there until its port vanishes or
  // nothing has answered for goneAfter. Returns the unit that answers in its
  // place, if another does.
  std::optional<UnitIdentity> wait_while_same(Port& port, FinishedUnit& unit,
                                              Clock::time_point& lastNormal) {
    auto lastAnswer = Clock::now();
    auto next = Clock::now() + settings.askEvery;
    while (sleep_until(next)) {
      next = Clock::now() + settings.askEvery;
      if (!settings.probes.present(port.name)) return std::nullopt;
      const auto answer = ask_finished(port, unit, lastNormal);
      if (!answer) {
        if (Clock::now() - lastAnswer >= settings.goneAfter) return std::nullopt;
        continue;
      }
      lastAnswer = Clock::now();
      if (!answer->same) return answer->other;
    }
    return std::nullopt;
  }

  // Updating: as a batch run updates a unit. Returns the unit as it was left.
  // syncedBaud: the rate a probe synchronised the unit's boot loader at.
  FinishedUnit update(Port& port, const UnitIdentity& identity, unsigned syncedBaud) {
    FinishedUnit left;
    left.syncedBaud = identity.bootloader ? syncedBaud : settings.bootloaderBaud;
    auto unit = std::make_shared<LineUnit>();
    unit->label = unit_label(identity.serialNumber);
    unit->port = port.name;
    unit->start = Clock::now();
    auto lastStep = std::make_shared<std::string>();
    {
      std::lock_guard guard(lock);
      if (stopping) return left;
    }
    show(port, [&](PortView& v) {
      v.state = PortState::Updating;
      v.unit = identity;
      v.unitLabel = unit->label;
      v.step = "connecting";
      v.percent = -1;
      v.flashTouched = false;
      v.reason.clear();
      v.seconds.reset();
    });
    {
      std::lock_guard guard(lock);
      if (stopping) return left;
      Port* shown = &port;
      std::weak_ptr<LineUnit> held = unit;
      unit->update = makeUnit(port.name, [this, shown, lastStep, held](const UnitStatus& status) {
        if (status.ended) return;
        *lastStep = status.step;
        const auto running = held.lock();
        const bool touched = running && running->update && running->update->flash_touched();
        show(*shown, [&](PortView& v) {
          if (v.state != PortState::Updating) return;
          v.step = status.step;
          v.percent = status.percent;
          v.flashTouched = touched;
        });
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
    const double seconds = std::chrono::duration<double>(Clock::now() - unit->start).count();
    show(port, [&](PortView& v) {
      v.unitLabel = label;
      v.unit->serialNumber = row.serial_number ? row.serial_number : v.unit->serialNumber;
      if (row.chip_uid) v.unit->chipUid = row.chip_uid;
      v.seconds = seconds;
      v.percent = -1;
      if (row.outcome == "ok") {
        v.state = PortState::Ok;
        v.step.clear();
        v.unit->bootloader = false;
        v.unit->firmwareId = row.firmware_id_after;
      } else if (row.outcome == "interrupted") {
        v.state = PortState::Interrupted;
      } else {
        v.state = PortState::Failed;
        v.step = lastStep->empty() ? "connecting" : *lastStep;
        // A failure of known kind says what to do itself.
        v.plainReason = !row.failure_line.empty();
        v.reason = v.plainReason ? row.failure_line : row.message;
      }
    });
    finish(*unit, row, &port);
    {
      std::lock_guard guard(lock);
      port.unit.reset();
    }
    if (unit->update->bootloader_opened()) left.syncedBaud = settings.bootloaderBaud;
    left.serialNumber = row.serial_number ? row.serial_number : identity.serialNumber;
    left.chipUid = row.chip_uid ? row.chip_uid : identity.chipUid;
    if (row.outcome == "ok") {
      left.mode = FinishedUnit::Mode::Normal;
      if (row.firmware_id_after) left.firmwareIds.insert(*row.firmware_id_after);
      return left;
    }
    for (const auto& id : {row.firmware_id_before, row.firmware_id_after, identity.firmwareId})
      if (id) left.firmwareIds.insert(*id);
    const bool refusedInBootloader = identity.bootloader && !unit->update->flash_touched();
    left.mode = row.outcome == "failed" && (left_in_bootloader(*lastStep) || refusedInBootloader)
                    ? FinishedUnit::Mode::Bootloader
                    : FinishedUnit::Mode::Either;
    left.lastSeenInBootloader = left.mode == FinishedUnit::Mode::Bootloader || identity.bootloader;
    return left;
  }

  // Waiting, and what follows a unit found: one port's whole cycle, until
  // the run is asked to stop.
  void cycle(Port& port) {
    // When the port last appeared; the epoch while it is absent.
    Clock::time_point firstSeen{};
    bool openFailureShown = false;
    // When the port last answered in normal mode, and since when (and how
    // often) its normal-mode probe has heard nothing.
    Clock::time_point lastNormal{};
    Clock::time_point silentSince{};
    int silentTries = 0;
    Clock::time_point lastAsked{};
    // The rate the port's boot loader was last synchronised at by a probe.
    unsigned syncedBaud = PROBE_BOOTLOADER_BAUD;
    auto next = Clock::now();
    auto wait_again = [&] {
      show(port, [](PortView& v) {
        v.state = PortState::Waiting;
        v.unit.reset();
        v.unitLabel.clear();
        v.step.clear();
        v.percent = -1;
        v.reason.clear();
        v.plainReason = false;
        v.seconds.reset();
      });
    };
    wait_again();
    while (sleep_until(next)) {
      // Looking for the port costs nothing the unit sees; asking it sends
      // bytes, and happens at most once per askEvery.
      next = Clock::now() + settings.lookEvery;
      const bool present = settings.probes.present(port.name);
      const auto key = present ? settings.probes.deviceKey(port.name) : std::nullopt;
      if (!present || !claim(port, key)) {
        const std::string same = present ? shadowing_name(port) : std::string();
        show(port, [&](PortView& v) {
          v.state = PortState::Absent;
          v.reason = same.empty() ? std::string() : "the same port as " + same;
        });
        firstSeen = {};
        silentSince = {};
        silentTries = 0;
        openFailureShown = false;
        continue;
      }
      if (port.view.state == PortState::Absent) wait_again();
      if (firstSeen == Clock::time_point{}) firstSeen = Clock::now();
      if (Clock::now() < lastAsked + settings.askEvery) {
        release(port);
        next = lastAsked + settings.askEvery;
        continue;
      }
      lastAsked = Clock::now();
      const NormalProbe normal = settings.probes.normal(port.name);
      if (normal.openError) {
        release(port);
        // Its group may be set a moment later, or another service probes it.
        if (Clock::now() - firstSeen < settings.openGrace || openFailureShown) continue;
        openFailureShown = true;
        show(port, [&](PortView& v) { v.reason = *normal.openError; });
        continue;
      }
      std::optional<UnitIdentity> found = normal.identity;
      if (found) {
        lastNormal = Clock::now();
        silentSince = {};
        silentTries = 0;
      } else {
        if (silentSince == Clock::time_point{}) silentSince = Clock::now();
        ++silentTries;
        const auto now = Clock::now();
        const bool mayReset = silentTries >= settings.resetAfterTries &&
                              now - silentSince >= settings.silenceBeforeReset &&
                              now - lastNormal >= settings.noResetAfterAnswer;
        if (mayReset && !stop_requested()) {
          found = settings.probes.bootloader(port.name);
          syncedBaud = PROBE_BOOTLOADER_BAUD;
          // Silence is counted afresh: a unit that starts its firmware after
          // the reset answers as itself.
          silentSince = {};
          silentTries = 0;
        }
      }
      if (!found) {
        release(port);
        continue;
      }
      // A unit is there; the port stays busy with it until it is gone.
      while (found && !stop_requested()) {
        FinishedUnit left;
        if (already_updated(*found)) {
          const std::string label = unit_label(found->serialNumber);
          show(port, [&](PortView& v) {
            v.state = PortState::AlreadyUpdated;
            v.unit = *found;
            v.unitLabel = label;
            v.step.clear();
            v.percent = -1;
            v.reason.clear();
          });
          left.mode =
              found->bootloader ? FinishedUnit::Mode::Bootloader : FinishedUnit::Mode::Normal;
          left.serialNumber = found->serialNumber;
          left.chipUid = found->chipUid;
          if (found->firmwareId) left.firmwareIds.insert(*found->firmwareId);
          left.lastSeenInBootloader = found->bootloader;
          left.syncedBaud = syncedBaud;
        } else {
          left = update(port, *found, syncedBaud);
        }
        if (stop_requested()) break;
        found = wait_while_same(port, left, lastNormal);
        if (found && found->bootloader) syncedBaud = left.syncedBaud;
      }
      release(port);
      if (stop_requested()) break;
      wait_again();
      // It was asked just now, while it was finished.
      lastAsked = Clock::now();
      firstSeen = {};
      silentSince = {};
      silentTries = 0;
      openFailureShown = false;
      next = lastAsked + settings.askEvery;
    }
  }

  // Adds a port's cycle; the caller holds lock.
  void add_port(const std::string& name, bool fromPattern) {
    for (const auto& port : ports)
      if (port->name == name) return;
    if (fromPattern) {
      // A name that reaches a port already in the run adds nothing; asked
      // afresh, as a port's own thread may not have looked yet.
      const auto key = settings.probes.deviceKey(name);
      if (key)
        for (const auto& port : ports)
          if (settings.probes.deviceKey(port->name) == key) return;
    }
    auto port = std::make_unique<Port>();
    port->index = ports.size();
    port->name = name;
    port->view.port = name;
    port->view.shortName = short_port_name(name);
    port->view.state = PortState::Absent;
    port->view.text = WAITING_TEXT;
    Port* raw = port.get();
    ports.push_back(std::move(port));
    {
      std::lock_guard guard(viewLock);
      observer->port_added(raw->view);
    }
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
    std::vector<std::pair<std::shared_ptr<LineUnit>, Port*>> running;
    {
      std::lock_guard guard(lock);
      for (const auto& port : ports)
        if (port->unit) running.emplace_back(port->unit, port.get());
    }
    for (const auto& [unit, port] : running) {
      record::UpdateRecord row = unit->update->snapshot();
      row.finished_at = record::utc_now();
      row.outcome = "interrupted";
      row.message = unit->update->flash_touched() ? touchedMessage : INTERRUPTED_BEFORE_ERASE_TEXT;
      finish(*unit, row, port);
    }
    std::fflush(nullptr);
  }

  void interrupt_units() {
    std::lock_guard guard(lock);
    for (const auto& port : ports)
      if (port->unit) port->unit->update->interrupt();
  }

  void freeze(bool now) {
    if (!text) return;
    if (now)
      text->freeze_now();
    else
      text->freeze();
  }
};

LineRun::LineRun(LineSettings settings, LineUnitFactory makeUnit)
    : _impl(std::make_shared<Impl>()) {
  _impl->settings = std::move(settings);
  _impl->makeUnit = std::move(makeUnit);
  auto& station = _impl->settings.station;
  if (!station.endProcess) station.endProcess = [](int status) { platform::exit_now(status); };
  _impl->tty = platform::terminal_with_cursor_control(station.info);
  if (_impl->settings.observer) {
    _impl->observer = _impl->settings.observer;
  } else {
    _impl->text = std::make_unique<TextLineOutput>(_impl->settings.station, _impl->tty);
    _impl->observer = _impl->text.get();
  }
}

LineRun::~LineRun() {
  for (auto& port : _impl->ports)
    if (port->thread.joinable()) port->thread.join();
}

void LineRun::request_stop(platform::StopRequest request) {
  Impl& impl = *_impl;
  const auto now = Clock::now();
  if (request == platform::StopRequest::Closing) {
    impl.notice(stop_notice_text(request));
    {
      std::lock_guard guard(impl.viewLock);
      impl.observer->stop_requested(request, true);
    }
    {
      std::lock_guard guard(impl.lock);
      impl.stopping = true;
    }
    impl.freeze(true);
    impl.changed.notify_all();
    impl.interrupt_units();
    impl.record_unfinished(
        "Interrupted by the console's closing while updating: the unit may hold an incomplete "
        "firmware.");
    return;
  }
  if (impl.lastStop && now - *impl.lastStop <= SECOND_STOP_WINDOW) {
    impl.freeze(true);
    {
      std::lock_guard guard(impl.viewLock);
      impl.observer->stop_requested(request, true);
    }
    impl.record_unfinished(
        request == platform::StopRequest::Interrupt
            ? "Interrupted by a second Ctrl+C while updating: the unit may hold an incomplete "
              "firmware."
            : "Interrupted by a second request to stop while updating: the unit may hold an "
              "incomplete firmware.");
    {
      std::lock_guard guard(impl.viewLock);
      impl.observer->ended(EXIT_INTERRUPTED);
    }
    impl.settings.station.endProcess(EXIT_INTERRUPTED);
    return;
  }
  impl.lastStop = now;
  {
    std::lock_guard guard(impl.viewLock);
    impl.observer->stop_requested(request, false);
    impl.observer->line(LineKind::Notice, stop_notice_text(request));
  }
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
      if (!platform::is_port_pattern(pattern)) impl.add_port(pattern, false);
  }
  // A server away at the start has been told of already.
  if (impl.settings.station.store && impl.settings.station.store->forwards()) {
    impl.recordAway = !impl.settings.station.store->state().reason.empty();
    impl.nextRecordTry = Clock::now() + impl.settings.recordRetryEvery;
  }
  {
    RecordView view;
    view.where = impl.settings.recordWhere;
    view.forwards = impl.settings.station.store && impl.settings.station.store->forwards();
    std::lock_guard guard(impl.viewLock);
    impl.observer->record_changed(view);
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
      for (const auto& name : names) impl.add_port(name, true);
      if (impl.text) impl.text->set_counts(impl.counts());
    }
    guard.unlock();
    if (impl.text) impl.text->redraw_if_dirty();
    guard.lock();
    // Progress is drawn at most ten times a second.
    impl.changed.wait_until(guard,
                            std::min(nextMatch, Clock::now() + std::chrono::milliseconds(100)),
                            [&] { return impl.stopping; });
  }
  guard.unlock();

  // Units that write finish; waiting ports stop at once.
  guard.lock();
  const auto allEnded = [&impl] {
    return std::all_of(impl.ports.begin(), impl.ports.end(),
                       [](const auto& port) { return port->ended; });
  };
  while (!allEnded()) {
    guard.unlock();
    if (impl.text) impl.text->redraw_if_dirty();
    guard.lock();
    impl.changed.wait_for(guard, std::chrono::milliseconds(100));
  }
  guard.unlock();
  // No port is added once the run stops, so the list stands still now.
  for (auto& port : impl.ports) port->thread.join();

  std::vector<Finished> rows;
  {
    std::lock_guard portsGuard(impl.lock);
    rows = impl.finished;
  }
  impl.freeze(false);
  std::size_t width = 0;
  if (impl.text) width = impl.text->port_width();
  RunTally tally;
  for (const auto& unit : rows) {
    if (!impl.settings.station.json) {
      std::lock_guard viewGuard(impl.viewLock);
      impl.observer->line(LineKind::Result, summary_line(unit.row, unit.seconds, width));
    }
    tally.count(unit.row.outcome);
  }
  const StationResult result = end_run(
      tally, rows.size(), runStart, impl.settings.station,
      [&impl](std::FILE* stream, const std::string& line) {
        if (impl.text) {
          impl.text->end_line(stream, line);
          return;
        }
        std::lock_guard viewGuard(impl.viewLock);
        impl.observer->line(stream == stderr                      ? LineKind::Problem
                            : stream == impl.settings.station.out ? LineKind::Result
                                                                  : LineKind::Notice,
                            line);
      },
      [&impl](const std::string& text) { impl.note_record_error(text); },
      [&impl] {
        std::lock_guard guard(impl.errorLock);
        return impl.recordError;
      });
  {
    std::lock_guard viewGuard(impl.viewLock);
    impl.observer->ended(result.status);
  }
  return result;
}

}  // namespace production
