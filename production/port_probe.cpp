#include "production/port_probe.h"

#include <cstdint>
#include <variant>
#include <vector>

#include "devicelink/cmds.h"
#include "devicelink/comm.h"
#include "devicelink/errors.h"
#include "flashing/mcuload.h"
#include "platform/serial_port.h"

namespace production {

namespace {
// The boot loader answers Get within microseconds.
constexpr double kGetWait = 0.3;
constexpr unsigned kBootloaderBaud = 38400;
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
    if (!comm.detect_driver_once()) {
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

bool bootloader_get_answers(const std::string& port) {
  try {
    platform::SerialPort serial(
        port, platform::SerialSettings{kBootloaderBaud, platform::Parity::Even, kGetWait, 0.5});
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
