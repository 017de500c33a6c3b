#include "flashing/mcuload.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/serial_port.h"
#include "platform/text_format.h"

namespace flashing {

namespace {

using Bytes = Mcuload::Bytes;

// One past the highest 32-bit address.
constexpr std::uint64_t kAddressSpaceEnd = std::uint64_t{1} << 32;

// ERASE carries page numbers in one byte and the count minus 1 in one byte,
// FF being the global erase; EXTENDED_ERASE carries both in two bytes.
constexpr int kMaxErasePage = 0xFF;
// The count byte holds the length minus 1, so 255 pages go out as FE; a 256th page would make it
// FF, the global erase.
constexpr std::size_t kMaxErasePages = 0xFF;
constexpr int kMaxExtendedErasePage = 0xFFFF;
// Count codes from 0xFFF0 up are reserved for the mass and bank erases: a list
// that long would erase a whole bank instead of the pages listed.
constexpr std::size_t kMaxExtendedErasePages = 0xFFF0;

// Each erase and write-protect acknowledgement may take this many 1-second waits.
constexpr int kEraseTimeout = 20;
// A long page list gets longer: 0.1 s a page is more than twice the slowest
// page erase of these chips, so a list of 255 pages waits up to 26 s.
constexpr double kErasePageSeconds = 0.1;

// Rounds up to whole seconds by adding 0.999 before the cut, with 20 as the floor: 201 pages give
// 20.1 s and so 21 waits, while 50 pages stay at 20.
int erase_timeout(std::size_t pages) {
  const auto scaled = static_cast<int>(static_cast<double>(pages) * kErasePageSeconds + 0.999);
  return std::max(kEraseTimeout, scaled);
}
// An unanswered try costs one read time-out of 1 s, so a silent chip is given up after about 10 s
// here.
constexpr int kConnectTriesAtStart = 10;
constexpr int kConnectTriesAfterRestart = 5;

using platform::strf;

// "79:0b:22", the notation of the trace lines.
std::string hex_joined(const Bytes& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += strf("%02x", bytes[i]);
  }
  return out;
}

std::string joined(const std::vector<int>& numbers, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += separator;
    out += std::to_string(numbers[i]);
  }
  return out;
}

// Refuses a list whose numbers or length do not fit the command's fields.
void check_number_list(const std::vector<int>& numbers, int maxValue, std::size_t maxCount,
                       const char* command, const char* what) {
  // An empty list must not get through: its length minus 1 would wrap to FF, or FFFF in the
  // extended form, and erase the whole flash.
  if (numbers.empty()) {
    throw std::invalid_argument(strf("%s: the list of %ss is empty.", command, what));
  }
  if (numbers.size() > maxCount) {
    throw std::invalid_argument(strf("%s: %zu %ss are more than the %zu one command can carry.",
                                     command, numbers.size(), what, maxCount));
  }
  for (int n : numbers) {
    if (n < 0 || n > maxValue) {
      throw std::invalid_argument(
          strf("%s: %s number %d is outside 0 to %d.", command, what, n, maxValue));
    }
  }
}

// Refuses a range that runs past the end of the 32-bit address space.
void check_range(std::uint32_t address, std::uint64_t length, const char* operation) {
  // The sum is taken in 64 bits, so it cannot wrap. A range ending exactly at the top passes:
  // 0xFFFFFF00 plus 256 equals the limit.
  if (address + length > kAddressSpaceEnd) {
    throw std::invalid_argument(
        strf("%s: %llu bytes from 0x%08x run past the end of the address space.", operation,
             static_cast<unsigned long long>(length), address));
  }
}

void check_block_length(std::size_t length, const char* command) {
  // The length travels as length minus 1 in one byte, so 0 would go out as FF and mean 256 bytes.
  if (length < 1 || length > Mcuload::BLOCK_SIZE) {
    throw std::invalid_argument(
        strf("%s: block length %zu is outside 1 to %zu.", command, length, Mcuload::BLOCK_SIZE));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string MculoadException::description() const {
  // kind_name() is virtual, so the text carries the name of the class actually thrown.
  return platform::error_description(kind_name(), std::string(what()));
}

SerialException::SerialException(const std::string& port, const std::string& reason)
    : MculoadException("Error opening serial port: " + port +
                       (reason.empty() ? "" : ": " + reason)) {}

CommandNotAllowedException::CommandNotAllowedException(std::uint8_t cmd)
    : MculoadException(strf("command %02x: is not supported by this device.", cmd)) {}

// ---------------------------------------------------------------------------
// Construction

Mcuload::Mcuload(const std::string& port, unsigned baudrate, int verbosity) {
  try {
    // The 1.0 s read time-out is the unit of the timeout arguments below: _read counts read
    // attempts, not seconds.
    _serial_port.open(
        port, platform::SerialSettings{baudrate, platform::Parity::Even, 1.0, std::nullopt});
  } catch (const platform::SerialError& error) {
    throw SerialException(port, platform::open_failure_reason(port, error.what()));
  }
  // Set before _connect, which already logs; otherwise its lines would follow the default level.
  _verbosity = verbosity;
  // From here on an error destroys _serial_port with the half-made client,
  // which closes the port before the error reaches the creator.
  _connect(kConnectTriesAtStart);
  // _send_command refuses what is not in this list, so GET has to be seeded before it can fetch
  // the real one. The order below matters too: GET_VERSION is compared with _boot_version, and the
  // size lookup needs _dev_id.
  _allowed_commands = {CMD_GET};
  _boot_version = _cmd_get();
  _option_bytes = _cmd_get_version();
  _dev_id = _cmd_get_id();
  _identify_sizes();
  // _subscribers is still empty: nothing here reports progress.
}

void Mcuload::_identify_sizes() {
  // Asked twice, so one disturbed exchange does not lose the size.
  bool asProtected = true;
  for (int attempt = 1; !_flashSize; ++attempt) {
    try {
      _flashSize = _get_flashsize();
    } catch (const NoAckException& refusal) {
      // A read-protected chip answers the read command itself with NACK
      // (AN3155); a refused address or another byte is a disturbed line.
      asProtected =
          asProtected && dynamic_cast<const NoAckCommandException*>(&refusal) && _commandNacked;
      if (attempt < 2) continue;
      // Going on without the size keeps the client usable for what such a
      // chip still accepts, above all removing the protection.
      _sizeRefusedAsProtected = asProtected;
      log(asProtected ? "unknown: the chip refused the read (it may be read-protected)"
                      : "unknown: the chip's answers to the read were not acknowledgements",
          "FLASH_SIZE");
      return;
    }
  }
  _flashPageSize = _get_flashpagesize();
}

long long Mcuload::get_flash_size() const {
  if (!_flashSize) throw FlashSizeUnknownException(_sizeRefusedAsProtected);
  return *_flashSize;
}

long long Mcuload::get_flash_page_size() const {
  if (!_flashPageSize) throw FlashSizeUnknownException(_sizeRefusedAsProtected);
  return *_flashPageSize;
}

// Counts bytes of the image: _write_blocks records a block's length before it is padded to whole
// words.
std::size_t WriteReport::refused_bytes() const {
  std::size_t bytes = 0;
  for (const RefusedBlock& block : refused) bytes += block.length;
  return bytes;
}

// ---------------------------------------------------------------------------
// Port input and output

void Mcuload::_write(const Bytes& data) {
  // Traces are formatted only when shown: this is the path of every byte.
  if (_verbosity >= 3) log(hex_joined(data), "WR", 3);
  _serial_port.write(data);
}

Bytes Mcuload::_read(std::size_t cnt, int timeout) {
  Bytes received;
  // Stops at the first attempt that brings anything, so a partial answer is returned as it came.
  // Silence gives an empty result, not an error; the caller has to judge it.
  for (int attempt = 0; attempt < timeout && received.empty(); ++attempt) {
    received = _serial_port.read(cnt);
  }
  if (_verbosity >= 3) log(hex_joined(received), "RD", 3);
  return received;
}

// DTR gives the reset pulse, and the RTS level set beforehand decides what starts: off for the
// boot loader in _connect, on for the application in exit_bootloader. The last pause lets the chip
// start before the first byte is sent.
void Mcuload::_reset_mcu() {
  _serial_port.set_dtr(false);
  platform::sleep_seconds(0.1);
  _serial_port.set_dtr(true);
  platform::sleep_seconds(0.2);
}

void Mcuload::_connect(int repeat) {
  log("Connecting to boot-loader");
  // Must precede the reset, because the chip looks at its boot selection as it comes out of reset.
  _serial_port.set_rts(false);
  _reset_mcu();
  for (int attempt = 0; attempt < repeat; ++attempt) {
    _serial_port.flush();
    // Drops bytes left from before the reset or from an earlier try, which could otherwise pass
    // for the answer.
    _serial_port.reset_input_buffer();
    // Sent bare, without complement or check byte: the boot loader measures the baud rate from it.
    _write({CMD_INIT});
    const Bytes answer = _read(1, 1);
    // A boot loader that is already synchronised answers with a NACK.
    if (!answer.empty() && (answer[0] == CMD_ACK || answer[0] == CMD_NOACK)) return;
  }
  throw ConnectingException();
}

// ---------------------------------------------------------------------------
// Framing

Bytes Mcuload::_talk(std::uint8_t data_wr, std::size_t cnt_rd, int timeout) {
  // The check for a single byte is its complement, so READ_MEMORY goes out as 11 EE.
  return _talk_frame({data_wr, static_cast<std::uint8_t>(data_wr ^ 0xFF)}, cnt_rd, timeout);
}

// The check byte is the XOR of all the bytes: the address 08 00 00 00 gets 08. A list of one byte
// is therefore followed by itself, not by its complement, so the choice of overload changes the
// frame.
Bytes Mcuload::_talk(const Bytes& data_wr, std::size_t cnt_rd, int timeout) {
  Bytes frame = data_wr;
  std::uint8_t check = 0;
  for (std::uint8_t b : data_wr) check ^= b;
  frame.push_back(check);
  return _talk_frame(frame, cnt_rd, timeout);
}

Bytes Mcuload::_talk_frame(const Bytes& frame, std::size_t cnt_rd, int timeout) {
  _write(frame);
  Bytes received = _read(cnt_rd, timeout);
  // Callers index the result without a test, relying on at least one byte being there.
  if (received.empty()) throw NoAnswerException();
  return received;
}

Bytes Mcuload::_send_command(std::uint8_t cmd, std::optional<std::size_t> cnt_rd) {
  if (!_allows(cmd)) throw CommandNotAllowedException(cmd);
  const Bytes received = _talk(cmd, cnt_rd ? *cnt_rd + 2 : 1, 1);
  if (received.front() != CMD_ACK || received.back() != CMD_ACK) {
    _commandNacked = received.front() == CMD_NOACK;
    throw NoAckCommandException();
  }
  if (received.size() <= 2) return {};
  return Bytes(received.begin() + 1, received.end() - 1);
}

Bytes Mcuload::_send_data(std::uint8_t data, std::optional<std::size_t> cnt_rd, int timeout) {
  // The ACK is read on its own first. A refusal is one byte, and asking for the payload along with
  // it would wait out the time-out.
  return _data_answer(_talk(data, 1, timeout), cnt_rd, timeout);
}

Bytes Mcuload::_send_data(const Bytes& data, std::optional<std::size_t> cnt_rd, int timeout) {
  return _data_answer(_talk(data, 1, timeout), cnt_rd, timeout);
}

Bytes Mcuload::_data_answer(const Bytes& ack, std::optional<std::size_t> cnt_rd, int timeout) {
  if (ack[0] != CMD_ACK) throw NoAckDataException();
  // This read may come back short or empty without an error, so a caller that needs an exact
  // length checks it.
  return cnt_rd ? _read(*cnt_rd, timeout) : Bytes{};
}

bool Mcuload::_allows(std::uint8_t cmd) const {
  return std::find(_allowed_commands.begin(), _allowed_commands.end(), cmd) !=
         _allowed_commands.end();
}

// ---------------------------------------------------------------------------
// Conversions

std::string Mcuload::_convert_version(std::uint8_t ver) {
  // One digit per half byte: 0x22 gives v2.2.
  return strf("v%d.%d", ver >> 4, ver & 0x0F);
}

// Most significant byte first, as the protocol wants it: 0x08000000 becomes 08 00 00 00.
Bytes Mcuload::_convert_32bit(std::uint32_t val) {
  return {static_cast<std::uint8_t>(val >> 24), static_cast<std::uint8_t>(val >> 16),
          static_cast<std::uint8_t>(val >> 8), static_cast<std::uint8_t>(val)};
}

Bytes Mcuload::_convert_16bit(std::uint16_t val) {
  return {static_cast<std::uint8_t>(val >> 8), static_cast<std::uint8_t>(val)};
}

// ---------------------------------------------------------------------------
// Identification

std::string Mcuload::_cmd_get() {
  log("CMD_GET", "", 2);
  const Bytes answer = _send_command(CMD_GET, 13);
  // The first byte counts what follows it, less one: 11 commands give a count of 11 in an answer
  // of 13 bytes. The size test comes first because the unsigned subtraction would wrap below 2.
  if (answer.size() < 2 || answer.size() - 2 != answer[0]) {
    throw UnexpectedAnswerException("CMD_GET command: wrong result length.");
  }
  std::string version = _convert_version(answer[1]);
  log(version, "BOOT_VERSION");
  // Replaces the seeded list; from here on _send_command and the choice of erase command go by
  // what the chip reported.
  _allowed_commands.assign(answer.begin() + 2, answer.end());
  return version;
}

Bytes Mcuload::_cmd_get_version() {
  log("CMD_GET_VERSION", "", 2);
  const Bytes answer = _send_command(CMD_GET_VERSION, 3);
  if (answer.size() != 3) {
    throw UnexpectedAnswerException("CMD_GET_VERSION: wrong length of result");
  }
  // Needs _boot_version from _cmd_get. Two differing answers mean that one of them cannot be
  // relied on, so identification stops.
  if (_convert_version(answer[0]) != _boot_version) {
    throw UnexpectedAnswerException("Version between GET and GET_VERSION are different.");
  }
  Bytes optionBytes(answer.begin() + 1, answer.end());
  log(hex_joined(optionBytes), "OPTION_BYTES");
  return optionBytes;
}

std::uint16_t Mcuload::_cmd_get_id() {
  log("CMD_GET_ID", "", 2);
  const Bytes answer = _send_command(CMD_GET_ID, 3);
  // The identifier needs both bytes after the count, whatever the count says.
  if (answer.size() < 3 || answer.size() - 2 != answer[0]) {
    throw UnexpectedAnswerException("CMD_GET_ID: wrong result length.");
  }
  // High byte first: 04 10 gives 0x0410, which is CHIP_ID_F1.
  const auto id = static_cast<std::uint16_t>(answer[1] * 256 + answer[2]);
  log(strf("%04x", id), "DEV_ID");
  return id;
}

long long Mcuload::_get_flashsize() {
  std::uint32_t address = 0;
  // The STM32F1 lines with 2 KiB pages (high density, connectivity, high-
  // density value line, XL) keep the size where the medium-density part does.
  switch (_dev_id) {
    case CHIP_ID_F1:
    case 0x414:
    case 0x418:
    case 0x428:
    case 0x430:
      address = FLASH_SIZE_ADDRESS_F1;
      break;
    case CHIP_ID_F3:
      address = FLASH_SIZE_ADDRESS_F3;
      break;
    default:
      break;
  }
  const Bytes word = read_memory(address, 2, false);
  if (word.size() < 2) throw UnexpectedAnswerException("FLASH_SIZE: wrong result length.");
  const long long size = (word[1] * 256LL + word[0]) * 1024;
  log(std::to_string(size), "FLASH_SIZE");
  return size;
}

long long Mcuload::_get_flashpagesize() const {
  // An F1 chip below 256 KB has 1 KB pages: 131072 bytes of flash give 1024, while 262144 give
  // 2048, as do the other chips.
  const long long size = (_dev_id == CHIP_ID_F1 && _flashSize.value_or(0) < 262144) ? 1024 : 2048;
  log(std::to_string(size), "FLASH_PAGE_SIZE");
  return size;
}

// ---------------------------------------------------------------------------
// Single commands

Bytes Mcuload::_cmd_read_memory(std::uint32_t address, std::size_t length) {
  check_block_length(length, "CMD_READ_MEMORY");
  check_range(address, length, "CMD_READ_MEMORY");
  if (_verbosity >= 2) log(strf("CMD_READ_MEMORY(%08x, %zu)", address, length), "", 2);
  // Command, address and length are each acknowledged in turn. A refused command raises
  // NoAckCommandException, the two later phases NoAckDataException, and callers treat these
  // differently.
  _send_command(CMD_READ_MEMORY);
  _send_data(_convert_32bit(address));
  // A full block of 256 goes out as FF with its complement 00. The result may be shorter than
  // length when the chip stops sending.
  return _send_data(static_cast<std::uint8_t>(length - 1), length, 1);
}

void Mcuload::_cmd_write_memory(std::uint32_t address, const Bytes& data) {
  check_block_length(data.size(), "CMD_WRITE_MEMORY");
  // Flash takes whole words only: the boot loader refuses other counts.
  const std::size_t padded = (data.size() + 3) / 4 * 4;
  // Checks the padded length, since the padding is written too and could itself cross the end.
  check_range(address, padded, "CMD_WRITE_MEMORY");
  if (_verbosity >= 2) log(strf("CMD_WRITE_MEMORY(%08x, %zu)", address, padded), "", 2);
  _send_command(CMD_WRITE_MEMORY);
  _send_data(_convert_32bit(address));
  Bytes frame;
  frame.reserve(padded + 1);
  // Count minus 1 of the padded block: 5 data bytes are padded to 8, so this is 7 and three 0xFF
  // follow the data.
  frame.push_back(static_cast<std::uint8_t>(padded - 1));
  frame.insert(frame.end(), data.begin(), data.end());
  // The extra 1 is the count byte at the front. 0xFF is the erased state, so the padding leaves
  // erased flash as it was.
  frame.resize(padded + 1, 0xFF);
  _send_data(frame);
}

void Mcuload::_cmd_erase(const std::vector<int>& pages) {
  check_number_list(pages, kMaxErasePage, kMaxErasePages, "CMD_ERASE", "page");
  log("CMD_ERASE([" + joined(pages, ", ") + "])", "", 2);
  _send_command(CMD_ERASE);
  // Pages 4 and 5 give 01 04 05, to which _talk adds the XOR byte 00.
  Bytes list{static_cast<std::uint8_t>(pages.size() - 1)};
  for (int page : pages) list.push_back(static_cast<std::uint8_t>(page));
  // The ACK comes when the erase is finished, so the wait has to grow with the list.
  _send_data(list, std::nullopt, erase_timeout(pages.size()));
}

void Mcuload::_cmd_erase() {
  log("CMD_ERASE(255)", "", 2);
  _send_command(CMD_ERASE);
  _send_data(std::uint8_t{0xFF}, std::nullopt, kEraseTimeout);
}

void Mcuload::_cmd_extended_erase(const std::vector<int>& pages) {
  check_number_list(pages, kMaxExtendedErasePage, kMaxExtendedErasePages, "CMD_EXTENDED_ERASE",
                    "page");
  log("CMD_EXTENDED_ERASE", "", 2);
  _send_command(CMD_EXTENDED_ERASE);
  // Count and page numbers take two bytes each, high byte first: pages 1 and 300 give 00 01, 00
  // 01, 01 2C.
  Bytes list = _convert_16bit(static_cast<std::uint16_t>(pages.size() - 1));
  for (int page : pages) {
    const Bytes number = _convert_16bit(static_cast<std::uint16_t>(page));
    list.insert(list.end(), number.begin(), number.end());
  }
  _send_data(list, std::nullopt, erase_timeout(pages.size()));
}

void Mcuload::_cmd_extended_erase() {
  log("CMD_EXTENDED_ERASE", "", 2);
  _send_command(CMD_EXTENDED_ERASE);
  // A list rather than a single value, because the code is two bytes wide; their XOR supplies the
  // closing 00.
  _send_data(Bytes{0xFF, 0xFF}, std::nullopt, kEraseTimeout);
}

void Mcuload::cmd_go(std::uint32_t address) {
  log("CMD_GO", "", 2);
  _send_command(CMD_GO);
  // After this ACK the chip leaves the boot loader for the program at address, so there is no
  // _connect here and further commands need a new synchronisation.
  _send_data(_convert_32bit(address));
}

void Mcuload::cmd_write_protect(const std::vector<int>& sectors) {
  check_number_list(sectors, 0xFF, 0xFF, "CMD_WRITE_PROTECT", "sector");
  log("CMD_WRITE_PROTECT", "", 2);
  _send_command(CMD_WRITE_PROTECT);
  Bytes list{static_cast<std::uint8_t>(sectors.size() - 1)};
  for (int sector : sectors) list.push_back(static_cast<std::uint8_t>(sector));
  _send_data(list, std::nullopt, kEraseTimeout);
  // The chip restarts itself once the protection is set and has lost its synchronisation, so the
  // next command would go unanswered without this.
  _connect(kConnectTriesAfterRestart);
}

void Mcuload::cmd_write_unprotect() {
  log("CMD_WRITE_UNPROTECT", "", 2);
  // The 0 asks for a second ACK, which the chip sends when the work is done.
  _send_command(CMD_WRITE_UNPROTECT, 0);
  _connect(kConnectTriesAfterRestart);
}

void Mcuload::cmd_readout_protect() {
  log("CMD_READOUT_PROTECT", "", 2);
  _send_command(CMD_READOUT_PROTECT, 0);
  log("Set readout protection, device is restarted");
  _connect(kConnectTriesAfterRestart);
}

// The chip erases its whole flash when it lifts this protection; mass_erase relies on that.
void Mcuload::cmd_readout_unprotect() {
  log("CMD_READOUT_UNPROTECT", "", 2);
  _send_command(CMD_READOUT_UNPROTECT, 0);
  log("Removed readout protection, device is restarted");
  _connect(kConnectTriesAfterRestart);
  // The chip that refused to tell its size at construction answers now.
  if (!_flashSize) _identify_sizes();
}

void Mcuload::exit_bootloader() {
  // RTS has to change before the reset pulse; otherwise the chip would start in its boot loader
  // again.
  _serial_port.set_rts(true);
  _reset_mcu();
}

// No method opens the port again, so further work needs a new client.
void Mcuload::disconnect() { _serial_port.close(); }

void Mcuload::log(const std::string& message, const std::string& operation, int level) const {
  if (_verbosity < level) return;
  // Level 3 with operation WR gives ":::WR: ". The max keeps a negative level from turning into a
  // huge unsigned length.
  std::string line(static_cast<std::size_t>(std::max(level, 0)), ':');
  if (!operation.empty()) line += operation + ": ";
  line += message;
  // Through the process's line writer, so a program running several clients
  // can tell their lines apart.
  platform::print_line(line);
}

// ---------------------------------------------------------------------------
// Memory operations

void Mcuload::register_progress_subscriber(ProgressCallback subscriber) {
  _subscribers.push_back(std::move(subscriber));
}

void Mcuload::_publish_progress(int kind, long long done, long long total,
                                std::optional<bool> finished) {
  // Without an explicit flag, reaching the total means finished, so an operation of 0 bytes
  // reports finished in its opening call.
  const bool isFinished = finished.value_or(done >= total);
  // Runs the callbacks in place: a slow one delays the transfer and one that throws ends it. A
  // callback must not register another subscriber, since that may reallocate the list being
  // walked.
  for (const ProgressCallback& subscriber : _subscribers) subscriber(kind, done, total, isFinished);
}

Bytes Mcuload::read_memory(std::uint32_t address, std::optional<long long> size, bool progress) {
  Bytes result;
  if (!size) {
    log(strf("address=0x%08x", address), "READ_MEMORY");
    // Ends at a refusal, or at the end of the address space without wrapping.
    bool retried = false;
    // The position is 64 bits wide so that it can reach the end value; a 32-bit one would wrap to
    // 0 and read on.
    for (std::uint64_t at = address; at < kAddressSpaceEnd;) {
      const auto block =
          static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_SIZE, kAddressSpaceEnd - at));
      try {
        // A refusal of the address or length is handled below. A refused command, a missing answer
        // or a port error goes to the caller, and the bytes gathered so far are dropped.
        const Bytes bytes = _cmd_read_memory(static_cast<std::uint32_t>(at), block);
        result.insert(result.end(), bytes.begin(), bytes.end());
      } catch (const NoAckDataException&) {
        // Inside the flash a refusal is more likely a disturbed exchange than
        // the end of memory: one bad answer must not cut the read short.
        const bool insideFlash =
            _flashSize && at >= FLASH_START &&
            at < std::uint64_t{FLASH_START} + static_cast<std::uint64_t>(*_flashSize);
        // One retry per block, as the flag is cleared after each good read. With an unknown flash
        // size nothing counts as inside, and the first refusal ends the read.
        if (insideFlash && !retried) {
          retried = true;
          continue;
        }
        // Takes in a byte that may still trail the refusal, so that it is not read as the answer
        // to the next command.
        _read(1, 1);
        break;
      }
      retried = false;
      at += block;
    }
    log(strf("done (%zu Bytes)", result.size()), "READ_MEMORY");
    return result;
  }

  // Tested before the cast below, which would turn a negative size into an enormous one.
  if (*size < 0) throw std::invalid_argument(strf("READ_MEMORY: negative size %lld.", *size));
  check_range(address, static_cast<std::uint64_t>(*size), "READ_MEMORY");
  const long long total = *size;
  long long done = 0;
  if (progress) _publish_progress(PROGRESS_VERIFY, done, total);
  log(strf("from 0x%08x (%lld Bytes)", address, total), "READ_MEMORY");
  for (long long remaining = total; remaining > 0;) {
    // 600 bytes are read as 256, 256 and 88.
    const auto block = static_cast<std::size_t>(std::min<long long>(remaining, BLOCK_SIZE));
    remaining -= static_cast<long long>(block);
    done += static_cast<long long>(block);
    const Bytes bytes = _cmd_read_memory(address, block);
    result.insert(result.end(), bytes.begin(), bytes.end());
    // May wrap to 0 after a block ending at the top of the address space; check_range ensures that
    // nothing remains to be read then.
    address += static_cast<std::uint32_t>(block);
    if (progress) _publish_progress(PROGRESS_VERIFY, done, total);
  }
  log("done", "READ_MEMORY");
  return result;
}

void Mcuload::_write_blocks(std::uint32_t address, const std::uint8_t* first, std::size_t count,
                            int kind, long long& done, long long total, bool progress,
                            WriteReport& report, const ErasedSpan* erased) {
  for (std::size_t offset = 0; offset < count; offset += BLOCK_SIZE) {
    const std::size_t length = std::min(BLOCK_SIZE, count - offset);
    const std::uint8_t* block = first + offset;
    // A short last block goes out padded with 0xFF, so the padded words must
    // lie inside the erased span too.
    const std::uint64_t padded = (length + 3) / 4 * 4;
    // A block is left out when a span was given, its padded extent lies inside and its bytes are
    // all 0xFF. A block straddling the span's edge is sent, because the flash beyond may hold old
    // data.
    const bool skip = erased && address >= erased->begin && address + padded <= erased->end &&
                      std::all_of(block, block + length, [](std::uint8_t b) { return b == 0xFF; });
    if (skip) {
      ++report.skippedBlocks;
    } else {
      try {
        // Only a refused data phase is recorded and passed over. A refused command, silence or a
        // port error ends the write, and the report is lost with it.
        _cmd_write_memory(address, Bytes(block, block + length));
      } catch (const NoAckDataException& e) {
        log("Error" + e.description());
        report.refused.push_back({address, length});
      }
    }
    address += static_cast<std::uint32_t>(BLOCK_SIZE);
    // Refused and skipped blocks count as well, so done tells how far the write has come, not how
    // much was stored. update_memory carries the same counter from page to page.
    done += static_cast<long long>(length);
    if (progress) _publish_progress(kind, done, total);
  }
}

WriteReport Mcuload::write_memory(std::uint32_t address, const Bytes& data, bool progress) {
  return _write_memory(address, data, progress, nullptr);
}

WriteReport Mcuload::write_memory(std::uint32_t address, const Bytes& data, bool progress,
                                  const ErasedSpan& erased) {
  return _write_memory(address, data, progress, &erased);
}

WriteReport Mcuload::_write_memory(std::uint32_t address, const Bytes& data, bool progress,
                                   const ErasedSpan* erased) {
  // Covers the whole range, so an image that is too long is refused before its first block goes
  // out.
  check_range(address, data.size(), "WRITE_MEMORY");
  const auto total = static_cast<long long>(data.size());
  long long done = 0;
  WriteReport report;
  if (progress) _publish_progress(PROGRESS_WRITE, done, total);
  log(strf("from 0x%08x (%lld Bytes)", address, total), "WRITE_MEMORY");
  _write_blocks(address, data.data(), data.size(), PROGRESS_WRITE, done, total, progress, report,
                erased);
  if (report.skippedBlocks > 0) {
    log(strf("%zu blocks of 0xFF left to the erased flash", report.skippedBlocks), "WRITE_MEMORY");
  }
  log("done", "WRITE_MEMORY");
  return report;
}

WriteReport Mcuload::update_memory(std::uint32_t base_address, const Bytes& data,
                                   const std::vector<int>& pages, bool progress) {
  // Fetched first: with an unknown page size this throws while the flash is still untouched.
  const long long pageSize = get_flash_page_size();
  WriteReport report;
  // Besides skipping needless checks, this keeps max_element from being dereferenced on an empty
  // list.
  if (!pages.empty()) {
    // Each page is erased on its own, so only the numbers need to fit.
    for (int page : pages) _check_erase_pages({page});
    const int highest = *std::max_element(pages.begin(), pages.end());
    // Page numbers start at 0, so the highest page needs one page more: page 63 of 1024 bytes
    // reaches 65536 bytes past the base.
    check_range(base_address, static_cast<std::uint64_t>(highest + 1) * pageSize, "UPDATE_MEMORY");
  }
  const long long total = static_cast<long long>(pages.size()) * pageSize;
  long long done = 0;
  if (progress) _publish_progress(PROGRESS_UPDATE, done, total);
  const auto imageSize = static_cast<long long>(data.size());
  for (int page : pages) {
    // erase_blocks counts pages from the start of flash, this address from base_address; they name
    // the same page when base_address is the flash start.
    const auto address = static_cast<std::uint32_t>(base_address + page * pageSize);
    // Both ends are clamped to the image. With 2500 bytes and pages of 1024, page 2 gets bytes
    // 2048 to 2500, and page 3 gets an empty range: it is erased and nothing is written.
    const long long from = std::min(page * pageSize, imageSize);
    const long long to = std::min((page + 1) * pageSize, imageSize);
    // Each page is erased just before its rewrite, so an error that stops the loop leaves the
    // later pages as they were.
    erase_blocks({page});
    log(strf("from 0x%08x (%lld Bytes)", address, pageSize), "WRITE_MEMORY");
    _write_blocks(address, data.data() + from, static_cast<std::size_t>(to - from), PROGRESS_UPDATE,
                  done, total, progress, report);
    log("done", "WRITE_MEMORY");
  }
  return report;
}

void Mcuload::_check_erase_pages(const std::vector<int>& pages) const {
  // Makes the same choice as erase_blocks, so the limits checked belong to the command that will
  // be sent. ERASE wins when present, which confines the numbers to 0 to 255.
  if (_allows(CMD_ERASE)) {
    check_number_list(pages, kMaxErasePage, kMaxErasePages, "CMD_ERASE", "page");
  } else {
    check_number_list(pages, kMaxExtendedErasePage, kMaxExtendedErasePages, "CMD_EXTENDED_ERASE",
                      "page");
  }
}

std::size_t Mcuload::erase_list_limit() const {
  return _allows(CMD_ERASE) ? kMaxErasePages : kMaxExtendedErasePages;
}

void Mcuload::erase_blocks(const std::vector<int>& blocks) {
  std::vector<int> pages = blocks;
  // Sorting puts duplicates side by side for unique. Since the check follows, the limit applies to
  // distinct pages: 256 entries with one repeated still fit ERASE.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  _check_erase_pages(pages);
  log(joined(pages, ","), "ERASE_BLOCKS");
  if (_allows(CMD_ERASE)) {
    _cmd_erase(pages);
  } else {
    _cmd_extended_erase(pages);
  }
}

void Mcuload::mass_erase() {
  log("MASS_ERASE");
  // This path has no fallback: a refused global ERASE goes to the caller.
  if (_allows(CMD_ERASE)) {
    _cmd_erase();
    return;
  }
  try {
    _cmd_extended_erase();
  } catch (const NoAckException&) {
    // Removing the read protection makes the boot loader erase all of flash.
    try {
      // Sets the protection first so that there is one to remove. A refusal is ignored, as the
      // chip may already be protected.
      cmd_readout_protect();
    } catch (const NoAckException&) {
    }
    // This call does the erasing. Its own refusal is not caught, so a chip that refuses this too
    // is reported to the caller.
    cmd_readout_unprotect();
  }
}

// ---------------------------------------------------------------------------
// Loader tool helpers

void Mcuload::print_buffer(std::uint32_t addr, const Bytes& data) {
  constexpr std::size_t kRow = 16;
  // 64 bits, so that the closing address of a dump reaching the top shows as 100000000 and not as
  // 0.
  std::uint64_t rowAddress = addr;
  std::optional<Bytes> lastPrinted;
  bool starred = false;
  std::string out;
  for (std::size_t offset = 0; offset < data.size(); offset += kRow) {
    const std::size_t length = std::min(kRow, data.size() - offset);
    Bytes row(data.begin() + offset, data.begin() + offset + length);
    // Compared with the last row printed, so one star stands for a run of any length. A short last
    // row differs in size from a full one and is therefore printed.
    if (lastPrinted && row == *lastPrinted) {
      if (!starred) out += "*\n";
      starred = true;
    } else {
      std::string hex;
      std::string text;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) hex += ' ';
        hex += strf("%02x", row[i]);
        text += (row[i] >= 0x20 && row[i] <= 0x7E) ? static_cast<char>(row[i]) : '.';
      }
      // Three characters for each missing byte keep the text column aligned: 5 bytes take 14
      // characters, and 33 of filler make the 47 of a full row.
      const std::string filler(3 * (kRow - length), ' ');
      out += strf("%08llx  %s%s  %s\n", static_cast<unsigned long long>(rowAddress), hex.c_str(),
                  filler.c_str(), text.c_str());
      lastPrinted = std::move(row);
      starred = false;
    }
    rowAddress += length;
  }
  // Closes with the address after the last byte, which shows the length even when the dump ends in
  // a star; empty data gives this line alone.
  out += strf("%08llx\n", static_cast<unsigned long long>(rowAddress));
  std::cout << out << std::flush;
}

FileWriteReport Mcuload::write_file(std::uint32_t address, const std::string& file_name,
                                    bool verify) {
  std::optional<Bytes> content = platform::read_file_bytes(file_name);
  if (!content) throw std::runtime_error("Could not read file: " + file_name);
  return write_image(address, std::move(*content), verify);
}

FileWriteReport Mcuload::write_image(std::uint32_t address, Bytes data, bool verify) {
  // Done before the write, so length and the verification include the padding: 5 bytes become 8.
  data.resize((data.size() + 3) / 4 * 4, 0x00);
  FileWriteReport report;
  report.length = data.size();
  // Refused blocks do not throw, so verification still runs after them and counts the bytes that
  // differ there.
  report.write = write_memory(address, data);
  if (verify) report.differences = verify_memory(address, data);
  return report;
}

std::size_t Mcuload::verify_memory(std::uint32_t address, const Bytes& data) {
  const Bytes back = read_memory(address, static_cast<long long>(data.size()));
  constexpr std::size_t kListed = 10;
  std::size_t errors = 0;
  const std::size_t common = std::min(data.size(), back.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (data[i] == back[i]) continue;
    // The first ten differences are listed and the rest counted. Level 0 prints them even at
    // verbosity 0.
    if (errors < kListed) {
      log(strf("0x%08llx: 0x%02x != 0x%02x", static_cast<unsigned long long>(address + i), data[i],
               back[i]),
          "VERIFY", 0);
    }
    ++errors;
  }
  // Bytes the read-back does not reach are unproven: a device that died
  // inside the last block must not pass as a good write.
  const std::size_t missing = data.size() - common;
  if (missing > 0) {
    log(strf("0x%08llx: %zu bytes not read back", static_cast<unsigned long long>(address + common),
             missing),
        "VERIFY", 0);
    errors += missing;
  }
  // 12 differences give ten lines and a total, 3 give three lines without one.
  if (errors >= kListed) log(strf(".. %zu errors", errors), "VERIFY", 0);
  if (errors == 0) log("OK", "VERIFY");
  return errors;
}

}  // namespace flashing
