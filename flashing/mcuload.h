// Client of the STM32 USART system-memory boot loader (ST AN3155): reset and
// synchronisation, framing, the single commands, identification, block-level
// memory operations with progress reports, and the loader tool's helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace flashing {

// The version text the loader tool shows.
inline constexpr char MCULOAD_VERSION[] = "mcuload v0.0.0";

// Root of the boot-loader client's errors; what() is the error's text. Only
// its kinds are raised.
class MculoadException : public std::runtime_error {
 public:
  explicit MculoadException(const std::string& text) : std::runtime_error(text) {}

  // The class name alone, e.g. "NoAckDataException".
  virtual const char* kind_name() const noexcept { return "MculoadException"; }
  // Kind name and arguments: NoAnswerException('No answer.',)
  std::string description() const;
};

// The port named cannot be opened; reason, when given, says why.
class SerialException : public MculoadException {
 public:
  explicit SerialException(const std::string& port, const std::string& reason = "");
  const char* kind_name() const noexcept override { return "SerialException"; }
};

// No synchronisation try was answered.
class ConnectingException : public MculoadException {
 public:
  ConnectingException() : MculoadException("Can't connect to MCU boot-loader.") {}
  const char* kind_name() const noexcept override { return "ConnectingException"; }
};

// Not one byte arrived within the read attempts allowed.
class NoAnswerException : public MculoadException {
 public:
  NoAnswerException() : MculoadException("No answer.") {}
  const char* kind_name() const noexcept override { return "NoAnswerException"; }
};

// The boot loader does not list the command; nothing was sent.
class CommandNotAllowedException : public MculoadException {
 public:
  explicit CommandNotAllowedException(std::uint8_t cmd);
  const char* kind_name() const noexcept override { return "CommandNotAllowedException"; }
};

// An identification answer of the wrong length or with an inconsistent version.
class UnexpectedAnswerException : public MculoadException {
 public:
  using MculoadException::MculoadException;
  const char* kind_name() const noexcept override { return "UnexpectedAnswerException"; }
};

// A refusal (NACK or any byte other than ACK); raised only as one of its kinds.
class NoAckException : public MculoadException {
 public:
  const char* kind_name() const noexcept override { return "NoAckException"; }

 protected:
  using MculoadException::MculoadException;
};

class NoAckCommandException : public NoAckException {
 public:
  NoAckCommandException() : NoAckException("NoACK for command.") {}
  const char* kind_name() const noexcept override { return "NoAckCommandException"; }
};

// An address, length, data or page-list phase was refused.
class NoAckDataException : public NoAckException {
 public:
  NoAckDataException() : NoAckException("NoACK for data.") {}
  const char* kind_name() const noexcept override { return "NoAckDataException"; }
};

// Commands that need the flash size (or the page size, which depends on it)
// on a chip that refused to tell it at construction. asProtected: both
// refusals were a clean NACK of the read command itself, as a read-protected
// chip gives; any other answer there points at the line, not the chip.
class FlashSizeUnknownException : public MculoadException {
 public:
  explicit FlashSizeUnknownException(bool asProtected = true)
      : MculoadException(
            asProtected ? "The flash size is unknown: the chip refused to read it (it may be "
                          "read-protected)."
                        : "The flash size is unknown: the chip's answers to reading it were not "
                          "acknowledgements."),
        _asProtected(asProtected) {}
  const char* kind_name() const noexcept override { return "FlashSizeUnknownException"; }
  bool refused_as_protected() const noexcept { return _asProtected; }

 private:
  bool _asProtected;
};

// Bytes of a write that did not reach the memory: the boot loader refused the
// block at address.
struct RefusedBlock {
  std::uint32_t address;
  std::size_t length;
};

// What a block write could not place. The write itself goes on past a refused
// block; whoever called it decides whether that is a failure.
struct WriteReport {
  std::vector<RefusedBlock> refused;
  // Blocks of 0xFF not sent because the flash under them was just erased.
  std::size_t skippedBlocks = 0;

  std::size_t refused_bytes() const;
  bool complete() const { return refused.empty(); }
};

// The outcome of writing an image with the loader tool's write_file.
struct FileWriteReport {
  WriteReport write;
  std::size_t length = 0;  // bytes written, padding included
  // With verify: the differing bytes, counting those the read-back did not
  // cover; absent without verify.
  std::optional<std::size_t> differences;
};

// One client owns one serial port and is used from one thread at a time.
// Serial-layer errors (platform::SerialError, platform::SerialTimeoutError)
// raised while the port is in use reach the caller unchanged. Arguments the
// protocol cannot carry (page numbers or counts beyond a command's field,
// empty lists, block lengths outside 1..256, ranges past the 32-bit address
// space) are refused with std::invalid_argument before anything is sent.
class Mcuload {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // (kind, done, total, finished), called on the thread running the operation.
  using ProgressCallback =
      std::function<void(int kind, long long done, long long total, bool finished)>;

  static constexpr std::uint8_t CMD_INIT = 0x7F;
  static constexpr std::uint8_t CMD_ACK = 0x79;
  static constexpr std::uint8_t CMD_NOACK = 0x1F;
  static constexpr std::uint8_t CMD_GET = 0x00;
  static constexpr std::uint8_t CMD_GET_VERSION = 0x01;
  static constexpr std::uint8_t CMD_GET_ID = 0x02;
  static constexpr std::uint8_t CMD_READ_MEMORY = 0x11;
  static constexpr std::uint8_t CMD_GO = 0x21;
  static constexpr std::uint8_t CMD_WRITE_MEMORY = 0x31;
  static constexpr std::uint8_t CMD_ERASE = 0x43;
  static constexpr std::uint8_t CMD_EXTENDED_ERASE = 0x44;
  static constexpr std::uint8_t CMD_WRITE_PROTECT = 0x63;
  static constexpr std::uint8_t CMD_WRITE_UNPROTECT = 0x73;
  static constexpr std::uint8_t CMD_READOUT_PROTECT = 0x82;
  static constexpr std::uint8_t CMD_READOUT_UNPROTECT = 0x92;

  static constexpr std::uint16_t CHIP_ID_F1 = 0x410;
  static constexpr std::uint16_t CHIP_ID_F3 = 0x432;
  static constexpr std::uint32_t FLASH_SIZE_ADDRESS_F1 = 0x1FFFF7E0;
  static constexpr std::uint32_t FLASH_SIZE_ADDRESS_F3 = 0x1FFFF7CC;
  static constexpr std::uint32_t FLASH_START = 0x08000000;

  static constexpr int PROGRESS_WRITE = 1;
  static constexpr int PROGRESS_VERIFY = 2;
  static constexpr int PROGRESS_UPDATE = 3;

  // Bytes moved by one READ_MEMORY or WRITE_MEMORY exchange at most.
  static constexpr std::size_t BLOCK_SIZE = 256;

  // Opens the port (8E1, read time-out 1 s, no write time-out), resets the
  // microcontroller into its boot loader, synchronises and identifies it.
  // On failure the port is closed again before the error leaves.
  explicit Mcuload(const std::string& port, unsigned baudrate = 19200, int verbosity = 1);
  Mcuload(const Mcuload&) = delete;
  Mcuload& operator=(const Mcuload&) = delete;

  // Both throw FlashSizeUnknownException when the chip refused to tell the
  // size at construction (a read-protected chip does).
  long long get_flash_size() const;
  long long get_flash_page_size() const;
  bool flash_size_known() const { return _flashSize.has_value(); }
  // The size stayed unknown because the chip NACKed the read command, as a
  // read-protected chip does.
  bool size_refused_as_protected() const { return _sizeRefusedAsProtected; }

  // Identification read at construction.
  const Bytes& allowed_commands() const { return _allowed_commands; }
  const std::string& boot_version() const { return _boot_version; }
  const Bytes& option_bytes() const { return _option_bytes; }
  std::uint16_t dev_id() const { return _dev_id; }
  int verbosity() const { return _verbosity; }

  void cmd_go(std::uint32_t address);
  void cmd_write_protect(const std::vector<int>& sectors);
  void cmd_write_unprotect();
  void cmd_readout_protect();
  void cmd_readout_unprotect();
  // RTS on and a reset pulse: the application starts; the port stays open.
  void exit_bootloader();
  void disconnect();

  // One diagnostic line on standard output when the verbosity reaches level:
  // level colons, "operation: " when an operation is given, the message.
  void log(const std::string& message, const std::string& operation = "", int level = 1) const;

  void register_progress_subscriber(ProgressCallback subscriber);

  // The open port, for a program started with Go that talks on the same
  // line (the RAM flasher); the client sends nothing while another uses it.
  platform::SerialPort& port() { return _serial_port; }

  // With a size: that many bytes in blocks, reporting PROGRESS_VERIFY; a short
  // answer gives a shorter result. Without: blocks until the boot loader
  // refuses or the end of the address space, without reports; a block inside
  // the flash is asked for twice before a refusal ends the read.
  Bytes read_memory(std::uint32_t address, std::optional<long long> size = std::nullopt,
                    bool progress = true);
  // Refused blocks are logged, skipped and listed in the report; reports
  // PROGRESS_WRITE.
  WriteReport write_memory(std::uint32_t address, const Bytes& data, bool progress = true);
  // Addresses [begin, end) of flash that the caller has just erased.
  struct ErasedSpan {
    std::uint32_t begin;
    std::uint64_t end;
  };
  // As write_memory, but a block that is all 0xFF and lies wholly inside
  // erased is not sent: the erased flash holds it already. Skipped blocks
  // count as done in the reports; only a read-back proves them.
  WriteReport write_memory(std::uint32_t address, const Bytes& data, bool progress,
                           const ErasedSpan& erased);
  // Erases and rewrites each listed page from the image lying at base_address;
  // reports PROGRESS_UPDATE. Refused blocks as in write_memory.
  WriteReport update_memory(std::uint32_t base_address, const Bytes& data,
                            const std::vector<int>& pages, bool progress = true);
  // Erases the distinct listed pages with ERASE, or EXTENDED_ERASE when the
  // boot loader lacks ERASE.
  void erase_blocks(const std::vector<int>& blocks);
  void mass_erase();
  // Most pages one erase_blocks call can take with the erase command this
  // boot loader offers.
  std::size_t erase_list_limit() const;

  // Hex dump of 16 bytes a row; runs of equal rows show as one "*" line.
  static void print_buffer(std::uint32_t addr, const Bytes& data);
  // Writes the file's bytes padded with zeros to a multiple of 4, and with
  // verify reads them back and lists the differences. A file that cannot be
  // read raises std::runtime_error.
  FileWriteReport write_file(std::uint32_t address, const std::string& file_name,
                             bool verify = false);
  // As write_file, with the file's bytes already read.
  FileWriteReport write_image(std::uint32_t address, Bytes data, bool verify = false);
  // Reads data.size() bytes back from address and lists the differences as
  // write_file does; returns how many bytes differ, counting those the
  // read-back did not reach.
  std::size_t verify_memory(std::uint32_t address, const Bytes& data);

 protected:
  void _write(const Bytes& data);
  Bytes _read(std::size_t cnt = 1, int timeout = 1);
  void _reset_mcu();
  void _connect(int repeat = 1);
  // A single value goes out with its complement, a list with its XOR check byte.
  Bytes _talk(std::uint8_t data_wr, std::size_t cnt_rd, int timeout = 1);
  Bytes _talk(const Bytes& data_wr, std::size_t cnt_rd, int timeout = 1);
  Bytes _send_command(std::uint8_t cmd, std::optional<std::size_t> cnt_rd = std::nullopt);
  Bytes _send_data(std::uint8_t data, std::optional<std::size_t> cnt_rd = std::nullopt,
                   int timeout = 1);
  Bytes _send_data(const Bytes& data, std::optional<std::size_t> cnt_rd = std::nullopt,
                   int timeout = 1);

  static std::string _convert_version(std::uint8_t ver);
  static Bytes _convert_32bit(std::uint32_t val);
  static Bytes _convert_16bit(std::uint16_t val);

  std::string _cmd_get();
  Bytes _cmd_get_version();
  std::uint16_t _cmd_get_id();
  Bytes _cmd_read_memory(std::uint32_t address, std::size_t length);
  // A block whose length is no multiple of 4 goes out padded with 0xFF.
  void _cmd_write_memory(std::uint32_t address, const Bytes& data);
  // Both write_memory overloads: erased is null when nothing may be skipped.
  WriteReport _write_memory(std::uint32_t address, const Bytes& data, bool progress,
                            const ErasedSpan* erased);
  void _cmd_erase(const std::vector<int>& pages);
  void _cmd_erase();  // global erase (FF 00)
  void _cmd_extended_erase(const std::vector<int>& pages);
  void _cmd_extended_erase();  // mass erase (FF FF 00)
  long long _get_flashsize();
  long long _get_flashpagesize() const;

  void _publish_progress(int kind, long long done, long long total,
                         std::optional<bool> finished = std::nullopt);

 private:
  // Writes a finished frame and reads the answer; NoAnswerException when empty.
  Bytes _talk_frame(const Bytes& frame, std::size_t cnt_rd, int timeout);
  // Checks the acknowledgement of a data phase and reads cnt_rd bytes after it.
  Bytes _data_answer(const Bytes& ack, std::optional<std::size_t> cnt_rd, int timeout);
  bool _allows(std::uint8_t cmd) const;
  // Writes count bytes from first in blocks from address on, skipping refused
  // blocks, and reports each block as kind when progress is on.
  void _write_blocks(std::uint32_t address, const std::uint8_t* first, std::size_t count, int kind,
                     long long& done, long long total, bool progress, WriteReport& report,
                     const ErasedSpan* erased = nullptr);
  // Flash size and page size, or both unknown when the chip refuses the read.
  void _identify_sizes();
  // Refuses a page list the erase command of the boot loader cannot carry.
  void _check_erase_pages(const std::vector<int>& pages) const;

  platform::SerialPort _serial_port;
  int _verbosity = 1;
  Bytes _allowed_commands;
  std::string _boot_version;
  Bytes _option_bytes;
  std::uint16_t _dev_id = 0;
  std::optional<long long> _flashSize;
  std::optional<long long> _flashPageSize;
  // The size reads were refused with a clean NACK of the command each time.
  bool _sizeRefusedAsProtected = false;
  // The last refused command was answered with a NACK byte (not another byte).
  bool _commandNacked = false;
  std::vector<ProgressCallback> _subscribers;
};

}  // namespace flashing
