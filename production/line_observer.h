// What a line run tells whoever follows it: a port's state and the unit on
// it, the step and its progress, the verdict, the record's state, the
// counts, the requests to stop and the end. The run decides everything about
// a unit; an observer (the terminal, the plain lines, --json, a window) only
// shows what it is told, so that no two front ends can differ.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/signals.h"
#include "record/update_record.h"

namespace production {

// Who answers on a port, as a presence check or the update found it.
struct UnitIdentity {
  // The chip's boot loader answered, not the unit's firmware.
  bool bootloader = false;
  std::optional<int> deviceType;
  std::optional<int> serialNumber;
  std::optional<std::string> firmwareId;
  // The chip's 96-bit unique ID, 24 hex digits; read in the boot loader.
  std::optional<std::string> chipUid;
};

enum class PortState {
  Absent,          // the port is not there (its adapter is unplugged)
  Waiting,         // no unit answers
  Updating,        // a unit is being updated
  Ok,              // its unit was updated and verified
  Failed,          // its unit's update failed
  AlreadyUpdated,  // its unit was updated earlier in this run
  Interrupted,     // its unit's update was stopped by a request to stop
};

// A port as it stands after a change.
struct PortView {
  std::string port;       // as named on the command line or matched by a pattern
  std::string shortName;  // for a narrow display: the last part of a by-id name
  PortState state = PortState::Waiting;
  // The unit on the port: while updating and after its verdict, until the
  // port waits again. Absent while waiting.
  std::optional<UnitIdentity> unit;
  // "Blank unit" or "SN 4711": how the unit is named to the operator.
  std::string unitLabel;
  std::string step;  // while updating: "connecting", "erasing", ...
  // While updating: the erase has begun, so a request to stop lets the unit
  // finish (it holds no whole program until it is written).
  bool flashTouched = false;
  int percent = -1;  // of the step; -1 when no share is known
  // Failed: the one-line reason; Waiting: why the port would not open, if it
  // would not.
  std::string reason;
  // Failed: the reason is in plain words, with what to do (else it is the
  // error's own text).
  bool plainReason = false;
  // Ok, Failed, Interrupted: how long the update took.
  std::optional<double> seconds;
  // The port's line as the terminal shows it, after its name.
  std::string text;
};

// Where the run's rows go and whether they wait.
struct RecordView {
  std::string where;      // the record file, or the server's address without its password
  bool forwards = false;  // rows go to a server through a spool
  std::size_t waiting = 0;
  // The operator's line while rows wait for a server that cannot be
  // reached or does not answer; empty while the server takes them.
  std::string waitingLine;
};

// The run's units so far.
struct RunCounts {
  int ok = 0;
  int failed = 0;
  int interrupted = 0;
  int lastHour = 0;  // units that ended within the last hour
};

// What kind of line a run prints, so that a text front end knows where it
// goes and a window can show it where it belongs.
enum class LineKind {
  Result,   // a unit's summary line (stdout; --json: one JSON line per unit)
  Notice,   // a line for the operator: the record's state, a request to stop
  Problem,  // something went wrong beside the units (the record): stderr
};

// Calls come one at a time, in the order things happened, from any of the
// run's threads. They return quickly and never call back into the run.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // A port joined the run: named, or matched by a pattern.
  virtual void port_added(const PortView& view) { (void)view; }
  // Any change of a port's state, unit, step, progress or reason.
  virtual void port_changed(const PortView& view) = 0;
  // A unit's row was written (or could not be). row: as stored; counts: the
  // run's counts with this unit.
  virtual void unit_finished(const PortView& view, const record::UpdateRecord& row, double seconds,
                             const RunCounts& counts) {
    (void)view, (void)row, (void)seconds, (void)counts;
  }
  // Where the rows go and whether they wait.
  virtual void record_changed(const RecordView& record) { (void)record; }
  // A line of the run's own: a notice, the total line, the record's lines at
  // the end, a unit's summary line at the end.
  virtual void line(LineKind kind, const std::string& text) { (void)kind, (void)text; }
  // A request to stop was taken: second is true when it ends the run at
  // once (units being written are recorded interrupted).
  virtual void stop_requested(platform::StopRequest request, bool second) {
    (void)request, (void)second;
  }
  // The run has ended with this status; nothing follows.
  virtual void ended(int status) { (void)status; }
};

// The shorter name of a port for a narrow display: the last part of a
// /dev/serial/by-id name after its last '-' group, the COM name on Windows.
std::string short_port_name(const std::string& port);

}  // namespace production
