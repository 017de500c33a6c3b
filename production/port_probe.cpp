#include "production/port_probe.h"

#include <algorithm>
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
// A boot loader answers its synchronisation byte within microseconds.
constexpr double kGetWait = 0.3;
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
    const auto type = comm.sendCmd(devicelink::general.at("GVT"));
    if (const auto* number = std::get_if<std::int64_t>(&type.value))
      result.identity->deviceType = static_cast<int>(*number);
    const auto build = comm.readBuildId();
    if (!build.empty() && !build[0].empty()) result.identity->firmwareId = build[0];
  } catch (const std::exception&) {
    // What was read stands; a unit that stops answering is asked again.
  }
  comm.disconnect();
  return result;
}

namespace {

using flashing::Mcuload;

bool acked(platform::SerialPort& serial) {
  const auto answer = serial.read(1);
  return !answer.empty() && answer[0] == Mcuload::CMD_ACK;
}

bool command(platform::SerialPort& serial, std::uint8_t code) {
  serial.write(std::vector<std::uint8_t>{code, static_cast<std::uint8_t>(~code)});
  return acked(serial);
}

// GET_ID: the chip's identifier, or absent.
std::optional<int> chip_id(platform::SerialPort& serial) {
  if (!command(serial, Mcuload::CMD_GET_ID)) return std::nullopt;
  const auto length = serial.read(1);
  if (length.empty()) return std::nullopt;
  const auto id = serial.read(static_cast<std::size_t>(length[0]) + 1);
  if (id.size() != static_cast<std::size_t>(length[0]) + 1 || id.size() < 2 || !acked(serial))
    return std::nullopt;
  return id[id.size() - 2] << 8 | id[id.size() - 1];
}

std::optional<std::vector<std::uint8_t>> read_memory(platform::SerialPort& serial,
                                                     std::uint32_t address, std::size_t length) {
  if (!command(serial, Mcuload::CMD_READ_MEMORY)) return std::nullopt;
  std::vector<std::uint8_t> frame{
      static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  frame.push_back(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]);
  serial.write(frame);
  if (!acked(serial)) return std::nullopt;
  const auto count = static_cast<std::uint8_t>(length - 1);
  serial.write(std::vector<std::uint8_t>{count, static_cast<std::uint8_t>(~count)});
  if (!acked(serial)) return std::nullopt;
  auto bytes = serial.read(length);
  if (bytes.size() != length) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_unique_id(platform::SerialPort& serial);

}  // namespace

std::optional<std::uint32_t> unique_id_address(int chipId) {
  switch (chipId) {
    case 0x410:
      return 0x1FFFF7E8;
    case 0x432:
      return 0x1FFFF7AC;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> unique_id_text(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 12) return std::nullopt;
  const bool allOnes = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xFF; });
  const bool allZeros = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0x00; });
  if (allOnes || allZeros) return std::nullopt;
  std::string text;
  static const char* const digits = "0123456789ABCDEF";
  for (auto b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

namespace {
// Who it is, as far as the chip tells: an ID that cannot be read leaves the
// unit unknown, never refused.
std::optional<std::string> read_unique_id(platform::SerialPort& serial) {
  std::optional<std::string> uid;
  try {
    if (const auto chip = chip_id(serial))
      if (const auto address = unique_id_address(*chip))
        if (const auto bytes = read_memory(serial, *address, 12)) uid = unique_id_text(*bytes);
    // Nothing of a refused or cut answer is left for the next reader.
    serial.reset_input_buffer();
  } catch (const platform::SerialError&) {
  }
  return uid;
}
}  // namespace

std::optional<UnitIdentity> bootloader_after_reset(const std::string& port) {
  try {
    platform::SerialSettings settings{PROBE_BOOTLOADER_BAUD, platform::Parity::Even, kSyncWait,
                                      kWriteWait};
    platform::SerialPort serial(port, settings);
    // The boot-loader client's reset: BOOT0 follows RTS, DTR pulls the
    // reset line. The chip starts afresh, whatever it was doing.
    serial.set_rts(false);
    serial.set_dtr(false);
    platform::sleep_seconds(0.1);
    serial.set_dtr(true);
    platform::sleep_seconds(0.2);
    serial.reset_input_buffer();
    serial.write(std::vector<std::uint8_t>{Mcuload::CMD_INIT});
    const auto answer = serial.read(1);
    if (answer.empty() || (answer[0] != Mcuload::CMD_ACK && answer[0] != Mcuload::CMD_NOACK))
      return std::nullopt;
    UnitIdentity identity;
    identity.bootloader = true;
    identity.chipUid = read_unique_id(serial);
    return identity;
  } catch (const platform::SerialError&) {
    return std::nullopt;
  }
}

BootloaderReply bootloader_sync_answer(const std::string& port, unsigned baud) {
  BootloaderReply reply;
  try {
    platform::SerialPort serial(
        port, platform::SerialSettings{baud, platform::Parity::Even, kGetWait, kWriteWait});
    serial.reset_input_buffer();
    for (int attempt = 0; attempt < 2; ++attempt) {
      serial.write(std::vector<std::uint8_t>{Mcuload::CMD_INIT});
      const auto answer = serial.read(1);
      // A boot loader that took the first byte as a command's first waits
      // for its complement, and refuses the second: still the same one.
      if (answer.empty()) continue;
      if (answer[0] == Mcuload::CMD_ACK) {
        reply.answer = BootloaderAnswer::Fresh;
        reply.chipUid = read_unique_id(serial);
      } else if (answer[0] == Mcuload::CMD_NOACK) {
        reply.answer = BootloaderAnswer::Synchronised;
      }
      break;
    }
  } catch (const platform::SerialError&) {
  }
  return reply;
}

}  // namespace production
