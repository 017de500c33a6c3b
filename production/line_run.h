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
  // Pulses the reset line: only for a port where nothing has answered in
  // normal mode for a while, never for a unit the port has finished.
  std::function<std::optional<UnitIdentity>(const std::string& port)> bootloader =
      bootloader_after_reset;
  std::function<BootloaderReply(const std::string& port, unsigned baud)> bootloaderStillThere =
      bootloader_sync_answer;
  std::function<bool(const std::string& port)> present = platform::port_present;
  std::function<std::vector<std::string>(const std::string& pattern)> matching =
      platform::matching_ports;
  std::function<std::optional<std::string>(const std::string& port)> deviceKey =
      platform::port_device_key;
};

struct LineSettings {
  // ports: names or patterns; out, info, json, store, the deadlines and
  // endProcess as for a batch run.
  StationSettings station;
  bool again = false;  // update a unit again that this run already updated
  // Who follows the run. None: the run's own text output (the terminal's
  // redrawn port lines, plain lines, or --json) on station.out and .info.
  LineObserver* observer = nullptr;
  // Where the rows go, as the operator is shown it.
  std::string recordWhere;
  // The rate the units' update synchronises their boot loader at: a unit
  // left in its boot loader is asked at it.
  unsigned bootloaderBaud = 38400;
  LineProbes probes;
  // A port is asked whether a unit is there, and a finished unit whether it
  // is still the same one, at most this often: a unit swapped in is found
  // within a second and a half.
  std::chrono::milliseconds askEvery = std::chrono::milliseconds(500);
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
  // The reset restarts whatever a unit runs, so a waiting port pulses it
  // only after its normal-mode probe has heard nothing for this long, over
  // at least resetAfterTries tries: a unit whose firmware needs up to this
  // long to start answers as itself.
  std::chrono::milliseconds silenceBeforeReset = std::chrono::milliseconds(1500);
  int resetAfterTries = 3;
  // Nor within this long of the port last answering in normal mode: an
  // updated unit that is quiet for a moment is not reset into its boot loader.
  std::chrono::milliseconds noResetAfterAnswer = std::chrono::seconds(3);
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
