/*
 * Connects to one device, finds out which modules it carries and passes commands to it over one
 * shared link. connect claims the port, looks for the device and switches on binary mode;
 * readConfig comes after it and fills the modules and the identity numbers. Commands given to the
 * driver run through countedCmd or sendTextCmdWithEcho, which report to _tell_connection_status,
 * and that decides whether the driver still counts as connected. Commands given to a module go
 * straight to the link and leave that count alone.
 */
#include "devicelink/driver.h"
#include "platform/console.h"

#include <stdexcept>

namespace devicelink {

namespace {

// The identity registers answer with integers; the descriptor's type makes
// the link decode them as such.
int as_int(const Measurement& measurement) {
  // std::get throws if the answer holds another type; the link's integers end at 65535, so the
  // narrowing loses nothing.
  return static_cast<int>(std::get<std::int64_t>(measurement.value));
}

}  // namespace

// Modules.

bool Module::checkCmd(const std::string& cmdName) {
  // std::optional::value() would throw bad_optional_access for a module
  // without a table; an unknown name is the better description.
  if (!commands) throw std::out_of_range(cmdName);
  return _comm.checkCmd(commands->at(cmdName));
}

Measurement Module::sendCmd(const std::string& cmdName, const std::optional<CommandValue>& newValue,
                            bool retry) {
  if (!commands) throw std::out_of_range(cmdName);
  return _comm.sendCmd(commands->at(cmdName), newValue, retry);
}

bool Module::probe(const std::string& cmdName) {
  // A time-out does not throw here but counts as absent; any other error from the link leaves
  // present as it was.
  present = checkCmd(cmdName);
  return *present;
}

std::string Module::str() const {
  std::string mark;
  if (present) mark = *present ? "|present" : "|absent";
  return "<" + label() + mark + ">";
}

std::ostream& operator<<(std::ostream& out, const Module& module) { return out << module.str(); }

ModuleGeneral::ModuleGeneral(Comm& comm) : Module(comm) {
  commands = general;
  kind = "general";
}

std::optional<bool> ModuleGeneral::checkPresence() {
  present = true;
  return present;
}

ModuleLaser::ModuleLaser(Comm& comm) : Module(comm) {
  commands = laser;
  kind = "laser";
}

std::optional<bool> ModuleLaser::checkPresence() { return probe("L"); }

ModulePilot::ModulePilot(Comm& comm) : Module(comm) {
  commands = pilot;
  kind = "pilot";
}

std::optional<bool> ModulePilot::checkPresence() { return probe("PL"); }

ModuleTec::ModuleTec(Comm& comm, std::string prefix) : Module(comm), prefix(std::move(prefix)) {
  // Reads the member because the parameter has already been moved from. A prefix missing from the
  // table throws std::out_of_range.
  commands = tec.at(this->prefix);
  kind = "tec";
}

std::optional<bool> ModuleTec::checkPresence() { return probe(prefix + "TC"); }

std::string ModuleTec::label() const { return std::string(class_name()) + "'" + prefix + "'"; }

// Driver.

Driver::Driver(std::string port) : port(std::move(port)), _comm(this->port) { connect(); }

// Does nothing while connected. After a probe without an answer the port is still claimed, so a
// second connect would throw TarvexPortInUseError; call disconnect first, or reconnect to probe
// again on the open port.
void Driver::connect() {
  if (_isConnected) return;
  _comm.connect();
  if (!_comm._ser.is_open()) {
    _isConnected = false;
    return;
  }
  _isConnected = true;
  try {
    _isConnected = _comm.detect_driver_once();
    if (_isConnected) _comm.setBinaryMode();
  } catch (const platform::SerialTimeoutError&) {
    // Nobody answers in time: the port stays open, the device is not there.
    _isConnected = false;
  }
}

void Driver::disconnect() {
  _comm.disconnect();
  _isConnected = false;
}

void Driver::reconnect() {
  _isConnected = _comm.detect_driver_once();
  if (!_isConnected) return;
  _comm._flush_or_idle();
  try {
    _comm.setBinaryMode();
  } catch (const platform::SerialTimeoutError& error) {
    // The device echoed the probe, so it is there; the next exchange that
    // needs binary mode will tell if it is not.
    platform::print_line(error.what());
  } catch (const TarvexError& error) {
    platform::print_line(error.what());
  }
}

void Driver::readConfig() {
  if (!is_connected()) return;

  std::vector<std::pair<std::string, std::unique_ptr<Module>>> candidates;
  candidates.emplace_back("general", std::make_unique<ModuleGeneral>(_comm));
  candidates.emplace_back("laser", std::make_unique<ModuleLaser>(_comm));
  candidates.emplace_back("pilot", std::make_unique<ModulePilot>(_comm));
  for (auto& [key, module] : candidates) {
    // Modules found move into the map; the others are destroyed with candidates.
    if (module->checkPresence().value_or(false)) modules[key] = std::move(module);
  }
  for (const auto& prefix : tecPrefixes) {
    auto module = std::make_unique<ModuleTec>(_comm, prefix);
    if (module->checkPresence().value_or(false)) modules["tec" + prefix] = std::move(module);
  }

  // Straight to the link: identification is not a counted exchange.
  serialNumber = as_int(_comm.sendCmd(general.at("GVN")));
  softwareVersion = as_int(_comm.sendCmd(general.at("GVS")));
  deviceType = as_int(_comm.sendCmd(general.at("GVT")));
}

std::vector<std::string> Driver::readBuildId() {
  auto parts = _comm.readBuildId();
  buildId = parts.at(0);
  // The link fills its answer up to two parts, so at(1) holds; the build time is empty when the
  // answer had no line end.
  buildTime = parts.at(1);
  return parts;
}

std::optional<Measurement> Driver::sendCmd(const Command& command,
                                           const std::optional<CommandValue>& newValue,
                                           bool retry) {
  return countedCmd(command, command.str(), newValue, retry);
}

std::optional<Measurement> Driver::sendCmd(const std::string& name,
                                           const std::optional<CommandValue>& newValue,
                                           bool retry) {
  // Checked before the lookup, so an unknown name throws only while connected.
  if (!is_connected()) return std::nullopt;
  return countedCmd(all.at(name), name, newValue, retry);
}

std::optional<Measurement> Driver::countedCmd(const Command& command, const std::string& asGiven,
                                              const std::optional<CommandValue>& newValue,
                                              bool retry) {
  if (!is_connected()) return std::nullopt;
  try {
    Measurement measurement = _comm.sendCmd(command, newValue, retry);
    _tell_connection_status(true);
    return measurement;
  } catch (const platform::SerialTimeoutError&) {
    // Counted before printing, so the line shows the total including this time-out. Other errors
    // pass through and neither raise nor clear the count.
    _tell_connection_status(false);
    platform::print_line(asGiven + " " + std::to_string(_connectionErrors));
    throw;
  }
}

std::optional<std::string> Driver::sendTextCmd(const std::string& text) {
  auto answer = sendTextCmdWithEcho(text);
  if (!answer) return std::nullopt;
  return std::move(answer->second);
}

std::optional<std::pair<std::string, std::string>> Driver::sendTextCmdWithEcho(
    const std::string& text) {
  if (!is_connected()) return std::nullopt;
  try {
    auto answer = _comm.sendTextCmdWithEcho(text);
    _tell_connection_status(true);
    return answer;
  } catch (const platform::SerialTimeoutError&) {
    // This handler has to stand before the one for SerialError, which would turn a time-out into
    // an empty result without counting it.
    _tell_connection_status(false);
    throw;
  } catch (const platform::SerialError&) {
    return std::nullopt;
  } catch (const TarvexError&) {
    return std::nullopt;
  }
}

// With a limit of 5, four time-outs in a row leave the connection up and the fifth takes it down;
// a success in between starts the count again from zero.
void Driver::_tell_connection_status(bool ok) {
  if (ok) {
    _connectionErrors = 0;
    _isConnected = true;
  } else {
    // Stopping at the limit keeps the equality test below true for further failures.
    if (_connectionErrors < MAX_CONNECTION_ERRORS) ++_connectionErrors;
    if (_connectionErrors == MAX_CONNECTION_ERRORS) _isConnected = false;
  }
  // Comes last so that a closed port overrules even a success.
  if (!_comm._ser.is_open()) _isConnected = false;
}

}  // namespace devicelink
