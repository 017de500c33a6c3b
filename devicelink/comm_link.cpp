// Link control: claiming and opening the port, detecting the device, the
// answer mode, text commands, command probing, build identifier and the hand
// over to the boot loader.
#include <algorithm>

#include "devicelink/comm.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/text_format.h"

namespace devicelink {

namespace {

// Binary mode: numbers come as bytes with a check byte. Text mode: the device
// answers with lines, which is how it reports unknown commands.
// Never destroyed, like the catalogue: a detached worker may still use them
// while the process exits.
const Command& kBinaryOn = *new Command("GMS", ValueType::Int);
const Command& kBinaryOff = *new Command("GMC", ValueType::Str);
const std::optional<CommandValue>& kBinaryModeFlag =
    *new std::optional<CommandValue>(std::int64_t{8});
const Command& kBuildId = *new Command("DB", ValueType::Str, false, false);

// How the device answers a command it does not know, in text mode.
constexpr std::string_view kUnknownCommandAnswer = "Command ";

// Time for the device to answer "GPROG" and start its boot loader; whatever
// it sends meanwhile is discarded.
constexpr double kProgrammingModePause = 0.2;

platform::SerialSettings link_settings() {
  platform::SerialSettings settings;
  settings.baudrate = 9600;
  settings.parity = platform::Parity::None;
  settings.readTimeout = TIMEOUT;
  settings.writeTimeout = TIMEOUT;
  return settings;
}

}  // namespace

Comm::Comm(std::string port) : port(std::move(port)), _serSettings(link_settings()) {}

Comm::~Comm() { disconnect(); }

void Comm::connect() {
  {
    std::lock_guard registry(usedPortsLock);
    if (std::find(usedPorts.begin(), usedPorts.end(), port) != usedPorts.end()) {
      throw TarvexPortInUseError(port);
    }
    usedPorts.push_back(port);
    _claimed = true;
  }
  {
    std::lock_guard lock(_serLock);
    _ser.open(port, _serSettings);
    if (!_ser.is_open()) return;
    isConnected = true;
    _ser.reset_input_buffer();
  }
  _stats.clear();
}

void Comm::disconnect() {
  {
    std::lock_guard lock(_serLock);
    _ser.close();
  }
  isConnected = false;
  std::lock_guard registry(usedPortsLock);
  if (!_claimed) return;
  _claimed = false;
  auto it = std::find(usedPorts.begin(), usedPorts.end(), port);
  if (it != usedPorts.end()) usedPorts.erase(it);
}

PortClaim::PortClaim(std::string port) : _port(std::move(port)) {
  std::lock_guard registry(Comm::usedPortsLock);
  auto& used = Comm::usedPorts;
  if (std::find(used.begin(), used.end(), _port) != used.end()) throw TarvexPortInUseError(_port);
  used.push_back(_port);
}

PortClaim::~PortClaim() {
  std::lock_guard registry(Comm::usedPortsLock);
  auto& used = Comm::usedPorts;
  auto it = std::find(used.begin(), used.end(), _port);
  if (it != used.end()) used.erase(it);
}

std::string Comm::getPortName() const { return _ser.name().empty() ? port : _ser.name(); }

void Comm::_flush_or_idle(bool) { _ser.reset_input_buffer(); }

bool Comm::detect_driver_once() {
  std::vector<std::uint8_t> answer;
  {
    std::lock_guard lock(_serLock);
    // Lets the device finish whatever it was sending before the probe.
    platform::sleep_seconds(TIMEOUT);
    _ser.reset_input_buffer();
    _ser.write(std::string(1, ESCAPE));
    answer = _ser.read(1);
  }
  return !answer.empty() && answer[0] == static_cast<std::uint8_t>(ESCAPE);
}

void Comm::setBinaryMode(bool binary) {
  std::lock_guard lock(_serLock);
  sendCmd(binary ? kBinaryOn : kBinaryOff, kBinaryModeFlag);
}

std::pair<std::string, std::string> Comm::textCommand(const std::string& cmdStr) {
  const Command cmd(cmdStr, ValueType::Str);
  std::lock_guard lock(_serLock);
  setBinaryMode(false);
  auto [echo, measurement] = sendCmdWithEcho(cmd);
  setBinaryMode(true);
  return {std::move(echo), std::get<std::string>(std::move(measurement.value))};
}

std::string Comm::sendTextCmd(const std::string& cmdStr) { return textCommand(cmdStr).second; }

std::pair<std::string, std::string> Comm::sendTextCmdWithEcho(const std::string& cmdStr) {
  return textCommand(cmdStr);
}

bool Comm::checkCmd(const Command& cmd) { return checkCmd(cmd.name); }

bool Comm::checkCmd(const std::string& cmd) {
  if (!is_connected()) return false;
  // Every firmware knows "GD"; asking would only cost an exchange.
  if (cmd == "GD") return true;
  try {
    return !sendTextCmd(cmd).starts_with(kUnknownCommandAnswer);
  } catch (const platform::SerialTimeoutError&) {
    _stats.command_timed_out();
    return false;
  }
}

std::vector<std::string> Comm::readBuildId() {
  std::string joined;
  {
    std::lock_guard lock(_serLock);
    setBinaryMode(false);
    // The device sends two lines; the second must not be discarded.
    joined = std::get<std::string>(sendCmd(kBuildId, std::nullopt, true, false).value);
    joined += readLine();
    setBinaryMode(true);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const auto end = joined.find(EOLCHAR, start);
    if (end == std::string::npos) {
      parts.push_back(joined.substr(start));
      break;
    }
    parts.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  // An answer without any line end has no build time.
  if (parts.size() < 2) parts.emplace_back();

  platform::print_line("[" + platform::quoted_text(parts[0]) + ", " +
                       platform::quoted_text(parts[1]) + "]");
  return parts;
}

void Comm::setProgrammingMode() {
  // Not under _serLock up to the final close: the device is being handed
  // over, and its answer is never examined.
  _ser.reset_input_buffer();
  _ser.write(std::string("GPROG") + EOLCHAR);
  platform::sleep_seconds(kProgrammingModePause);
  _ser.reset_input_buffer();
  disconnect();
}

}  // namespace devicelink
