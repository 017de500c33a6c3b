// Test support for the device link: a scripted device on the master side of a
// pseudo-terminal, and small helpers to name what an operation raised.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device.h"
#include "support/pty_pair.h"

namespace linktest {

using Clock = std::chrono::steady_clock;

// Generous, so a loaded sanitizer run never reaches it unless the host really
// stopped sending.
constexpr std::chrono::milliseconds kPatience{5000};

// Wire bytes from byte values: raw({0x04, 0xD2, 0x2B}).
std::string raw(std::initializer_list<int> values);

// Plays a device: a list of steps run on its own thread against the pty
// master. An expect step waits for exactly the given bytes from the host; a
// send step writes bytes to the host. The script stops at the first mismatch.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(testsupport::PtyPair& pty) : _pty(pty) {}
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  ScriptedPeer& expect(std::string bytes);
  ScriptedPeer& send(std::string bytes);
  // Expects frame, then sends the device's echo (the frame upper-cased)
  // followed by the answer bytes.
  ScriptedPeer& reply(const std::string& frame, const std::string& answer);
  // Closes the master side: the port vanishes as with a pulled USB cable.
  ScriptedPeer& hang_up();

  // Starts playing the script.
  ScriptedPeer& start();
  // Waits for the script to end. Empty when every step went as scripted and
  // the host sent nothing beyond it; otherwise what went wrong.
  std::string finish();
  // When each expect step had all its bytes, in script order (after finish).
  const std::vector<Clock::time_point>& arrivals() const { return _arrivals; }

 private:
  struct Step {
    enum Kind { Expect, Send, HangUp } kind;
    std::string bytes;
  };
  void run();

  testsupport::PtyPair& _pty;
  std::vector<Step> _steps;
  std::thread _thread;
  std::string _failure;
  bool _hungUp = false;
  std::vector<Clock::time_point> _arrivals;
};

// Which kind of error fn raised: "none", "timeout" (serial time-out), "serial"
// (any other serial error), "echo", "checksum", "in use", "tarvex" (another
// TarvexError), "type" (std::invalid_argument) or "other".
std::string error_kind(const std::function<void()>& fn);

// Standard output split into lines (without their line feeds).
std::vector<std::string> lines_of(const std::string& text);

// The simulated device in its normal mode, serving on a fresh pseudo-terminal.
std::unique_ptr<sim::SimDevice> start_device(const sim::NormalConfig& normal = {});

}  // namespace linktest
