// Device link: the normal-mode wire protocol, the link to one device on one
// serial port, and port discovery.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devicelink/cmds.h"
#include "devicelink/errors.h"
#include "platform/serial_port.h"

namespace devicelink {

// Read and write time-out of the port in seconds, and the pause before the
// escape probe.
inline constexpr double TIMEOUT = 0.2;
// Ends every request frame, every echo and every text answer.
inline constexpr char EOLCHAR = '\r';
// The presence probe, and the byte that resets the device's command parser
// after a failed exchange.
inline constexpr char ESCAPE = '\x1b';
// The longest line readLine takes: echoes and text answers are a few dozen
// bytes, and a device (or a wrong port) streaming without line ends must not
// keep a read going for ever.
inline constexpr std::size_t MAX_LINE_LENGTH = 1024;

// The text that follows the command name in a request frame: "R"/"S" for a
// boolean, a whole number clamped to 0..65535, a floating-point number in at
// most 9 characters of "%g". Anything else (text, no value) throws
// std::invalid_argument with an empty text.
std::string pack(const std::optional<CommandValue>& value);

// The text of a value as diagnostics show it: text quoted, True/False, whole
// numbers in decimal, floating-point numbers as the shortest text that reads
// back to the same double (1.0, 0.0001, 1e-05, 1e+16).
std::string value_text(const CommandValue& value);

// The outcome of one successful exchange.
struct Measurement {
  std::string command;                    // the descriptor's name
  std::optional<CommandValue> parameter;  // the value sent, before packing
  CommandValue value;                     // the decoded answer
  double time;                            // seconds since the epoch

  // mTime defaults to the current clock reading.
  Measurement(const Command& commands, std::optional<CommandValue> parameter, CommandValue mValue,
              std::optional<double> mTime = std::nullopt);

  // "<Measurement|cmd:GVN,value:1234(int),time:1700000000.25>"
  std::string str() const;
  // "command" (the name), "parameter" (unchanged), "value" and "time" (texts).
  std::map<std::string, std::optional<CommandValue>> dict() const;
};

std::ostream& operator<<(std::ostream& out, const Measurement& measurement);

// Error counters of one link.
struct CommErrorStats {
  int numCommandSent = 0;  // frames written, every attempt
  int numCommandsTimedOut = 0;
  int numCommandsEchoDiffered = 0;
  int numCommandsChecksumWrong = 0;
  int numCommandsRetried = 0;

  void command_was_sent() { ++numCommandSent; }
  void command_timed_out() { ++numCommandsTimedOut; }
  void command_echo_differed() { ++numCommandsEchoDiffered; }
  void command_checksum_wrong() { ++numCommandsChecksumWrong; }
  void command_retried() { ++numCommandsRetried; }

  int get_num_commands_sent() const { return numCommandSent; }
  int get_num_commands_timed_out() const { return numCommandsTimedOut; }
  int get_num_commands_echo_differed() const { return numCommandsEchoDiffered; }
  int get_num_commands_checksum_wrong() const { return numCommandsChecksumWrong; }
  int get_num_commands_retried() const { return numCommandsRetried; }
  // Time-outs, echo mismatches and checksum errors; sends and retries are not errors.
  int get_num_comm_errors() const {
    return numCommandsTimedOut + numCommandsEchoDiffered + numCommandsChecksumWrong;
  }
  void clear() { *this = CommErrorStats{}; }
};

// Where a link's diagnostic lines go instead of standard output.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const std::string& text) = 0;
};

// The serial link to one device in its normal mode.
//
// Every exchange and every compound operation runs under the link's
// re-entrant lock _serLock, so operations nest and a compound operation is
// never interleaved with another thread's exchange on the same link. The
// process-wide registry of claimed ports has its own lock; the two are never
// held together.
class Comm {
 public:
  explicit Comm(std::string port);
  // Releases the port and its registry entry.
  ~Comm();
  Comm(const Comm&) = delete;
  Comm& operator=(const Comm&) = delete;

  // Claims the port in the registry (TarvexPortInUseError when any link of
  // this process holds it, this one included), opens it and clears the
  // counters. When opening fails the name stays claimed until disconnect.
  void connect();
  // Closes the port and releases the name, whoever claimed it. Never throws.
  void disconnect();
  bool is_connected() const { return isConnected; }
  std::string getPortName() const;

  // One escape probe: true when the device echoes the escape byte.
  bool detect_driver_once();
  // true: the device answers in binary form; false: in text lines.
  void setBinaryMode(bool binary = true);
  // Sends cmdStr as a text command between binary mode off and on; returns
  // the answer line with its carriage return.
  std::string sendTextCmd(const std::string& cmdStr);
  // As sendTextCmd, also returning the echo line: (echo, answer).
  std::pair<std::string, std::string> sendTextCmdWithEcho(const std::string& cmdStr);
  // Whether the device understands the command; false when not connected
  // or when the device does not answer in time.
  bool checkCmd(const Command& cmd);
  bool checkCmd(const std::string& cmd);
  bool checkCmd(const char* cmd) { return checkCmd(std::string(cmd)); }
  // Build identifier and build time (empty when the device gave none).
  std::vector<std::string> readBuildId();
  // Hands the device to its boot loader and releases the port for it.
  void setProgrammingMode();
  // Discards pending input; skipEscape changes nothing.
  void _flush_or_idle(bool skipEscape = false);

  // One exchange: frame, echo check, typed answer, with one retry after a
  // failed attempt when retry is true. flush discards input after the answer.
  Measurement sendCmd(const Command& cmd,
                      const std::optional<CommandValue>& newValue = std::nullopt, bool retry = true,
                      bool flush = true);
  // As sendCmd, also returning the echo line of the successful attempt.
  std::pair<std::string, Measurement> sendCmdWithEcho(
      const Command& cmd, const std::optional<CommandValue>& newValue = std::nullopt,
      bool retry = true, bool flush = true);
  // Bytes up to and including the first carriage return, or what came before
  // a read timed out (possibly nothing), or the first MAX_LINE_LENGTH bytes of
  // a line without end. The caller holds _serLock.
  std::string readLine();
  // Reads and checks one typed answer.
  CommandValue _readValue(ValueType readType);

  // To the sink when one is set, else one line on standard output.
  void log(const std::string& message);
  void setLogger(std::shared_ptr<LogSink> sink);

  std::string port;
  std::atomic<bool> isConnected{false};

  platform::SerialPort _ser;
  std::recursive_mutex _serLock;
  CommErrorStats _stats;
  std::shared_ptr<LogSink> logger;

  // Names claimed by the links of this process, each at most once. Never
  // destroyed: a detached worker may still release its port while the
  // process exits.
  static inline std::vector<std::string>& usedPorts = *new std::vector<std::string>;
  static inline std::recursive_mutex& usedPortsLock = *new std::recursive_mutex;

 private:
  // 9600 baud 8N1 without flow control, both time-outs TIMEOUT.
  platform::SerialSettings _serSettings;
  // Whether the registry entry for port is this link's own: a link that was
  // refused must not release the claim of the link that holds the port.
  bool _claimed = false;

  std::pair<std::string, Measurement> exchange(const Command& cmd,
                                               const std::optional<CommandValue>& newValue,
                                               bool retry, bool flush);
  std::pair<std::string, std::string> textCommand(const std::string& cmdStr);
};

// A port's name claimed in the registry of Comm without opening the port:
// while something else of this process uses the port (the boot-loader
// probe), no link takes it.
class PortClaim {
 public:
  // Throws TarvexPortInUseError when any link of this process holds the port.
  explicit PortClaim(std::string port);
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

 private:
  std::string _port;
};

// Port discovery.

// Names of the serial ports present, sorted byte-wise (COM10 before COM2);
// the same name may appear twice. Made afresh on every call.
std::vector<std::string> enumerate_serial_ports();

// The absolute path of a symbolic link's target: an absolute target as stored,
// a relative one joined to the link's folder and normalised by text.
// Throws std::system_error when link is not a symbolic link or cannot be read.
std::string readlink_abs(const std::string& link);

// The ports that the symbolic links in folder (normally /dev/serial/by-id)
// point to, unsorted. Hidden entries and anything that is not a link are
// skipped, as is a link that vanishes while it is being read.
std::vector<std::string> ports_linked_from(const std::string& folder);

// Normalises a path by text alone: repeated separators and "." parts go, each
// ".." removes the part before it; a relative path is taken from the current
// folder first.
std::string normalize_abs_path(const std::string& path);

}  // namespace devicelink
