/*
 * Plays a scripted device against the host code under test. Chained calls queue the steps, start()
 * runs them on a thread, and finish() joins that thread and reports the outcome. The thread shares
 * the steps, the failure text and the arrival times with the test without a lock, so the script
 * has to be complete before start() and results are read only after the join. The other helpers
 * name exceptions, split text and start a simulated device.
 */
#include "link_test_support.h"

#include <stdexcept>

#include "devicelink/cmds.h"
#include "devicelink/errors.h"
#include "platform/serial_port.h"
#include "platform/text_format.h"

namespace linktest {

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string raw(std::initializer_list<int> values) {
  std::string out;
  // Going through unsigned char keeps the low eight bits, so 0xD2 becomes one byte of that value
  // even where char is signed.
  for (int v : values) out += static_cast<char>(static_cast<unsigned char>(v));
  return out;
}

ScriptedPeer::~ScriptedPeer() {
  // Destroying a joinable std::thread terminates the process, so a test that leaves before
  // finish() waits for the script here.
  if (_thread.joinable()) _thread.join();
}

ScriptedPeer& ScriptedPeer::expect(std::string bytes) {
  _steps.push_back({Step::Expect, std::move(bytes)});
  return *this;
}

ScriptedPeer& ScriptedPeer::send(std::string bytes) {
  _steps.push_back({Step::Send, std::move(bytes)});
  return *this;
}

ScriptedPeer& ScriptedPeer::reply(const std::string& frame, const std::string& answer) {
  return expect(frame).send(devicelink::ascii_upper(frame) + answer);
}

ScriptedPeer& ScriptedPeer::hang_up() {
  _steps.push_back({Step::HangUp, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::start() {
  _thread = std::thread([this] { run(); });
  return *this;
}

void ScriptedPeer::run() {
  for (std::size_t i = 0; i < _steps.size(); ++i) {
    const Step& step = _steps[i];
    switch (step.kind) {
      case Step::Expect: {
        const std::string got = as_text(_pty.read_master(step.bytes.size(), kPatience));
        // Too few bytes differ from the script just as wrong ones do, so both end here.
        if (got != step.bytes) {
          _failure = "step " + std::to_string(i) + ": expected " +
                     platform::quoted_text(step.bytes) + ", host sent " +
                     platform::quoted_text(got);
          return;
        }
        // Only expect steps add an entry, so the index counts those and not all steps: after send,
        // expect, the expect step is entry 0.
        _arrivals.push_back(Clock::now());
        break;
      }
      case Step::Send:
        _pty.write_master(std::vector<std::uint8_t>(step.bytes.begin(), step.bytes.end()));
        break;
      case Step::HangUp:
        _pty.close_master();
        _hungUp = true;
        break;
    }
  }
}

std::string ScriptedPeer::finish() {
  if (_thread.joinable()) _thread.join();
  // After a hang-up the master is closed and cannot be asked for surplus bytes; after a failure
  // the first mismatch is the useful message.
  if (!_failure.empty() || _hungUp) return _failure;
  // Bytes the host wrote reach the master after a short hand-over in the kernel.
  if (_pty.wait_master_readable(std::chrono::milliseconds(50))) {
    return "host sent more than scripted: " +
           platform::quoted_text(as_text(_pty.read_master(4096, std::chrono::milliseconds(50))));
  }
  return {};
}

// Handlers are tried from top to bottom, so the specific kinds stand before SerialError and
// TarvexError, which would otherwise take them.
std::string error_kind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::SerialTimeoutError&) {
    return "timeout";
  } catch (const platform::SerialError&) {
    return "serial";
  } catch (const devicelink::TarvexEchoDiffersError&) {
    return "echo";
  } catch (const devicelink::TarvexChecksumWrongError&) {
    return "checksum";
  } catch (const devicelink::TarvexPortInUseError&) {
    return "in use";
  } catch (const devicelink::TarvexError&) {
    return "tarvex";
  } catch (const std::invalid_argument&) {
    return "type";
  } catch (...) {
    return "other";
  }
  return "none";
}

// A final line feed adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The caller owns the device; destroying it stops and joins the serving thread.
std::unique_ptr<sim::SimDevice> start_device(const sim::NormalConfig& normal) {
  sim::SimConfig config;
  config.normal = normal;
  auto device = std::make_unique<sim::SimDevice>(config);
  device->start();
  return device;
}

}  // namespace linktest
