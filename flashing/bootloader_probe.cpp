#include "flashing/bootloader_probe.h"

#include "flashing/mcuload.h"
#include "platform/clock.h"
#include "platform/serial_port.h"

namespace flashing {

namespace {
constexpr unsigned kBaudrate = 38400;
constexpr int kSyncTries = 2;
// The chip answers the synchronisation byte within microseconds; a device
// still busy ending an abandoned command gets one more try.
constexpr double kSyncWait = 0.5;
// One byte leaves at once on a working line; a line whose output stalls is
// no boot loader, and the probe must not wait on it.
constexpr double kWriteWait = 0.5;
}  // namespace

bool bootloader_answers(const std::string& port) {
  try {
    platform::SerialPort serial(
        port, platform::SerialSettings{kBaudrate, platform::Parity::Even, kSyncWait, kWriteWait});
    // The same reset the boot-loader client makes: BOOT0 follows RTS, DTR
    // pulls the reset line.
    serial.set_rts(false);
    serial.set_dtr(false);
    platform::sleep_seconds(0.1);
    serial.set_dtr(true);
    platform::sleep_seconds(0.2);
    for (int attempt = 0; attempt < kSyncTries; ++attempt) {
      // No flush: waiting for the output to drain has no limit.
      serial.reset_input_buffer();
      serial.write(std::vector<std::uint8_t>{Mcuload::CMD_INIT});
      const auto answer = serial.read(1);
      if (answer.empty()) continue;
      // A first byte that is neither comes from something else on the line.
      return answer[0] == Mcuload::CMD_ACK || answer[0] == Mcuload::CMD_NOACK;
    }
  } catch (const platform::SerialError&) {
    // A port that went away or would not open has no boot loader to offer.
  }
  return false;
}

}  // namespace flashing
