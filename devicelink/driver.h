// Device model: one device on one serial port in its normal mode, with the
// function modules it carries and its identity.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devicelink/cmds.h"
#include "devicelink/comm.h"

namespace devicelink {

// A function module of the device: its command table and the command whose
// answer tells whether the device carries it. Modules use the driver's link
// and never own it.
class Module {
 public:
  explicit Module(Comm& comm) : _comm(comm) {}
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Probes the device where the module has a probe command; the base only
  // reports what is known (nothing until probed).
  virtual std::optional<bool> checkPresence() { return present; }
  // Looks cmdName up in the module's own table (std::out_of_range when it is
  // not there) and asks the link whether the device understands it.
  bool checkCmd(const std::string& cmdName);
  // One exchange of a command of the module's own table; looks nothing up
  // elsewhere, counts nothing and lets every error through.
  Measurement sendCmd(const std::string& cmdName,
                      const std::optional<CommandValue>& newValue = std::nullopt,
                      bool retry = true);

  // "<ModuleLaser>" before probing, then "<ModuleLaser|present>" or
  // "<ModuleLaser|absent>".
  std::string str() const;
  virtual std::string_view class_name() const { return "Module"; }

  Comm& _comm;
  std::optional<bool> present;
  std::optional<CommandDict> commands;
  std::optional<std::string> kind;

 protected:
  // What follows "<" in the text form.
  virtual std::string label() const { return std::string(class_name()); }
  // Sets present to whether the device understands the module's command.
  bool probe(const std::string& cmdName);
};

std::ostream& operator<<(std::ostream& out, const Module& module);

// Every device has it, so it is present without asking.
class ModuleGeneral : public Module {
 public:
  explicit ModuleGeneral(Comm& comm);
  std::optional<bool> checkPresence() override;
  std::string_view class_name() const override { return "ModuleGeneral"; }
};

class ModuleLaser : public Module {
 public:
  explicit ModuleLaser(Comm& comm);
  std::optional<bool> checkPresence() override;
  std::string_view class_name() const override { return "ModuleLaser"; }
};

class ModulePilot : public Module {
 public:
  explicit ModulePilot(Comm& comm);
  std::optional<bool> checkPresence() override;
  std::string_view class_name() const override { return "ModulePilot"; }
};

// One TEC controller; the device tells its controllers apart by a
// one-character prefix in front of every command.
class ModuleTec : public Module {
 public:
  ModuleTec(Comm& comm, std::string prefix);
  std::optional<bool> checkPresence() override;
  std::string_view class_name() const override { return "ModuleTec"; }

  std::string prefix;

 protected:
  std::string label() const override;
};

// One device on one port. Construction claims and opens the port and probes
// for the device; identification (readConfig, readBuildId) is a separate step
// so the connection worker can run it on its own thread.
//
// A driver is used by one thread at a time. Only the connected flag is read
// from another thread (the window asks whether its connection is up), so it
// is atomic; the identity fields are handed over by the worker's event.
class Driver {
 public:
  // Consecutive counted time-outs after which the device counts as gone.
  static constexpr int MAX_CONNECTION_ERRORS = 5;

  // Throws what connect() throws: TarvexPortInUseError when the port is
  // claimed in this process, platform::SerialError when it cannot be opened.
  explicit Driver(std::string port);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Opens the port and probes for the device. A device that does not answer
  // (a time-out during the probe or the switch to binary mode) leaves the
  // driver not connected with the port open and claimed; other errors
  // propagate.
  void connect();
  // Closes the port and releases it for others.
  void disconnect();
  // The liveness check: probes again and, when the device answers, switches
  // binary mode on again. Serial errors other than a time-out in that switch
  // propagate.
  void reconnect();
  bool is_connected() const { return _isConnected; }

  // Finds the modules present and reads serial number, software version and
  // device type. Does nothing when not connected. Errors propagate, leaving
  // what was read so far.
  void readConfig();
  // Reads build identifier and build time into buildId and buildTime.
  std::vector<std::string> readBuildId();

  // Counting wrappers: nothing while not connected (no value, nothing sent);
  // a time-out counts towards MAX_CONNECTION_ERRORS, a success clears the
  // count.
  //
  // A name is looked up in the catalogue's table `all` (std::out_of_range when
  // it is not there). Time-outs are counted, reported on standard output as
  // the command as given and the count, and rethrown; other serial and device
  // errors are rethrown uncounted.
  std::optional<Measurement> sendCmd(const Command& command,
                                     const std::optional<CommandValue>& newValue = std::nullopt,
                                     bool retry = true);
  std::optional<Measurement> sendCmd(const std::string& name,
                                     const std::optional<CommandValue>& newValue = std::nullopt,
                                     bool retry = true);
  // A free-text command; the answer line with its carriage return. A time-out
  // is counted and rethrown; any other serial or device error gives no value.
  std::optional<std::string> sendTextCmd(const std::string& text);
  // As sendTextCmd, with the echo line first: (echo, answer).
  std::optional<std::pair<std::string, std::string>> sendTextCmdWithEcho(const std::string& text);

  // Counts a failed exchange (ok false) or clears the count (ok true). The
  // device counts as gone once MAX_CONNECTION_ERRORS failures come in a row,
  // and whenever the port is not open.
  void _tell_connection_status(bool ok);

  std::string getPortName() const { return _comm.getPortName(); }
  std::string get_idle_text() const { return {}; }

  std::optional<int> serialNumber;
  std::optional<int> softwareVersion;
  std::optional<int> deviceType;
  std::optional<std::string> buildId;
  std::optional<std::string> buildTime;
  std::string port;
  std::atomic<bool> _isConnected{false};
  Comm _comm;
  int _connectionErrors = 0;
  // Only the modules found present, by key: "general", "laser", "pilot",
  // "tec" and the prefix. Declared after _comm: the modules refer to it.
  std::map<std::string, std::unique_ptr<Module>> modules;

 private:
  // asGiven: the command as the caller named it, for the time-out line.
  std::optional<Measurement> countedCmd(const Command& command, const std::string& asGiven,
                                        const std::optional<CommandValue>& newValue, bool retry);
};

}  // namespace devicelink
