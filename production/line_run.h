// A station that runs all shift: every port waits for a unit, updates it as
// a batch run does, waits until it is taken away, and waits for the next.
// Ports may come and go; names may be shell patterns matched again and again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/port_names.h"
#include "platform/signals.h"
#include "production/line_observer.h"
#include "production/port_probe.h"
#include "production/station_run.h"
#include "production/unit.h"

namespace production {

inline const char* const WAITING_TEXT = "waiting for a unit";

// How a line looks at its ports; each call is bounded and writes no flash.
struct LineProbes {
  std::function<NormalProbe(const std::string& port)> normal = probe_normal_mode;
  // Pulses the reset line: only ever for a port seen empty since its last unit.
  std::function<bool(const std::string& port)> bootloader = bootloader_answers_after_reset;
  std::function<bool(const std::string& port)> bootloaderStillThere = bootloader_get_answers;
  std::function<bool(const std::string& port)> present = platform::port_present;
  std::function<std::vector<std::string>(const std::string& pattern)> matching =
      platform::matching_ports;
};

struct LineSettings {
  // ports: names or patterns; out, info, json, store, the deadlines and
  // endProcess as for a batch run.
  StationSettings station;
  bool again = false;  // update a unit again that this run already updated
  // Who follows the run. None: the run's own text output (the terminal's
  // redrawn port lines, plain lines, or --json) on station.out and .info.
  LineObserver* observer = nullptr;
  LineProbes probes;
  // A port is asked whether a unit is there at most this often; whether the
  // port itself is there is looked at more often, so that a unit plugged
  // with its adapter is found at once.
  std::chrono::milliseconds askEvery = std::chrono::seconds(1);
#ifdef _WIN32
  // Looking means opening the port there: once per second, as asking.
  std::chrono::milliseconds lookEvery = std::chrono::seconds(1);
#else
  std::chrono::milliseconds lookEvery = std::chrono::milliseconds(200);
#endif
  // A unit that answers nothing for this long has been taken away.
  std::chrono::milliseconds goneAfter = std::chrono::seconds(2);
  // A port that has just appeared and will not open is not there yet.
  std::chrono::milliseconds openGrace = std::chrono::seconds(3);
  // A run lasts a shift: how often it looks whether the record server takes
  // its rows, and how often rows that wait for an absent server are sent
  // again without waiting for the next unit to end.
  std::chrono::milliseconds recordLookEvery = std::chrono::seconds(2);
  std::chrono::milliseconds recordRetryEvery = std::chrono::seconds(10);
};

using LineUnitFactory =
    std::function<std::unique_ptr<Unit>(const std::string& port, StatusListener)>;

class LineRun {
 public:
  LineRun(LineSettings settings, LineUnitFactory makeUnit);
  ~LineRun();
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  // Runs until asked to stop, then prints the summary of the whole run.
  StationResult run();
  // Any thread, one call at a time (the signal watcher's).
  void request_stop(platform::StopRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace production
