#include "production/port_probe.h"

#include <cstdint>
#include <variant>
#include <vector>

#include "devicelink/cmds.h"
#include "devicelink/comm.h"
#include "devicelink/errors.h"
#include "flashing/mcuload.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace production {

namespace {
// The boot loader answers Get within microseconds.
constexpr double kGetWait = 0.3;
constexpr unsigned kBootloaderBaud = 38400;
// A chip just out of reset answers the synchronisation byte at once; one try
// is enough, so that an empty port is asked again within a second.
constexpr double kSyncWait = 0.3;
// One byte leaves at once on a working line.
constexpr double kWriteWait = 0.5;
}  // namespace

NormalProbe probe_normal_mode(const std::string& port) {
  NormalProbe result;
  devicelink::Comm comm(port);
  // The probe's own lines are of no use to the operator.
  struct Quiet : devicelink::LogSink {
    void write(const std::string&) override {}
  };
  comm.setLogger(std::make_shared<Quiet>());
  try {
    comm.connect();
  } catch (const platform::SerialError& e) {
    result.openError = e.what();
    comm.disconnect();
    return result;
  } catch (const std::exception& e) {
    // Held by another link of this process: not a port to ask now.
    result.openError = e.what();
    return result;
  }
  try {
    // The escape probe without the link's usual settle time: nothing was
    // sent to this port that could still be answered, and a unit plugged
    // a moment ago is found that much sooner.
    std::vector<std::uint8_t> echo;
    {
      std::lock_guard guard(comm._serLock);
      comm._ser.reset_input_buffer();
      comm._ser.write(std::string(1, devicelink::ESCAPE));
      echo = comm._ser.read(1);
    }
    if (echo.empty() || echo[0] != static_cast<std::uint8_t>(devicelink::ESCAPE)) {
      comm.disconnect();
      return result;
    }
    result.identity = UnitIdentity{};
    comm._flush_or_idle();
    comm.setBinaryMode();
    const auto serial = comm.sendCmd(devicelink::general.at("GVN"));
    if (const auto* number = std::get_if<std::int64_t>(&serial.value))
      result.identity->serialNumber = static_cast<int>(*number);
    const auto build = comm.readBuildId();
    if (!build.empty() && !build[0].empty()) result.identity->firmwareId = build[0];
  } catch (const std::exception&) {
    // What was read stands; a unit that stops answering is asked again.
  }
  comm.disconnect();
  return result;
}

bool bootloader_answers_after_reset(const std::string& port) {
  try {
    platform::SerialPort serial(
        port,
        platform::SerialSettings{kBootloaderBaud, platform::Parity::Even, kSyncWait, kWriteWait});
    // The boot-loader client's reset: BOOT0 follows RTS, DTR pulls the
    // reset line. The chip starts afresh, whatever it was doing.
    serial.set_rts(false);
    serial.set_dtr(false);
    platform::sleep_seconds(0.1);
    serial.set_dtr(true);
    platform::sleep_seconds(0.2);
    serial.reset_input_buffer();
    serial.write(std::vector<std::uint8_t>{flashing::Mcuload::CMD_INIT});
    const auto answer = serial.read(1);
    return !answer.empty() &&
           (answer[0] == flashing::Mcuload::CMD_ACK || answer[0] == flashing::Mcuload::CMD_NOACK);
  } catch (const platform::SerialError&) {
    return false;
  }
}

bool bootloader_get_answers(const std::string& port) {
  try {
    platform::SerialPort serial(
        port,
        platform::SerialSettings{kBootloaderBaud, platform::Parity::Even, kGetWait, kWriteWait});
    serial.reset_input_buffer();
    serial.write(std::vector<std::uint8_t>{flashing::Mcuload::CMD_GET,
                                           static_cast<std::uint8_t>(~flashing::Mcuload::CMD_GET)});
    if (serial.read(1).empty()) return false;
    // The rest of the answer is left in no buffer for whoever opens the
    // port next; it follows the first byte at once.
    serial.read(64);
    return true;
  } catch (const platform::SerialError&) {
    return false;
  }
}

}  // namespace production
