// The host side of the RAM flasher: the program that the ROM boot loader
// takes into RAM with WRITE_MEMORY and starts with GO, and that then programs
// the flash at a higher line rate than the boot loader's, checking each page
// with the chip's CRC unit. The frames, time-outs and refusals are those of
// docs/developers/flasher-protocol.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flashing/chip_facts.h"
#include "flashing/mcuload.h"
#include "platform/serial_port.h"

namespace flashing {

// The flasher refused a request, reported a flash error, stopped, or did not
// answer: the session cannot go on. The unit then needs the ROM path.
class RamFlasherException : public MculoadException {
 public:
  // What went wrong, for the operator's line; the text says it in full.
  enum class Cause {
    NoAnswer,      // the flasher stopped answering
    Stopped,       // it had waited too long for the host and stopped
    Refused,       // it refused a request
    FlashError,    // the flash controller reported an error
    NoBootloader,  // after a reset, the boot loader did not answer
    Other,
  };
  explicit RamFlasherException(const std::string& text, Cause cause = Cause::Other)
      : MculoadException(text), cause(cause) {}
  const char* kind_name() const noexcept override { return "RamFlasherException"; }
  Cause cause;
};

// The rates proposed in turn, from the first one asked for down.
inline constexpr unsigned FLASHER_RATES[] = {921600, 460800, 230400, 115200};
inline constexpr unsigned DEFAULT_FLASHER_BAUD = 921600;
// The rates tried for a first choice: it, then the standard ones below it.
std::vector<unsigned> flasher_rates(unsigned first);

// The flasher's program for one chip, as the build embeds it.
struct FlasherProgram {
  std::vector<std::uint8_t> bytes;
  std::uint32_t loadAddress = 0;
};
// Absent for a chip that no program is built for.
using FlasherProgramSource = std::function<std::optional<FlasherProgram>(std::uint16_t chipId)>;

// Why the flasher cannot run on this chip, in the operator's words; absent
// when it can. A chip that the facts do not list, a program that is missing,
// or one that does not fit the RAM above the boot loader's own.
std::optional<std::string> ram_flasher_refusal(std::uint16_t chipId,
                                               const std::optional<FlasherProgram>& program);

struct FlasherAnswer {
  std::uint8_t command = 0;
  std::uint8_t status = 0;
  std::uint8_t sequence = 0;
  std::vector<std::uint8_t> payload;
};

// One request frame: mark, command, sequence, length, payload, check.
std::vector<std::uint8_t> encode_flasher_request(std::uint8_t command, std::uint8_t sequence,
                                                 const std::vector<std::uint8_t>& payload);
// One answer frame, as the flasher sends it.
std::vector<std::uint8_t> encode_flasher_answer(std::uint8_t command, std::uint8_t status,
                                                std::uint8_t sequence,
                                                const std::vector<std::uint8_t>& payload);

// Takes the line's bytes as they come and gives the whole answers with a
// good check among them; anything else (noise, a frame cut short or with a
// wrong check) is skipped up to the next answer's mark.
class FlasherAnswerParser {
 public:
  void feed(const std::vector<std::uint8_t>& bytes);
  std::optional<FlasherAnswer> next();
  void clear() { _buffer.clear(); }

 private:
  // Whether a whole answer with a good check starts at at.
  bool whole_at(std::size_t at) const;
  // Where the first such answer after the start of the buffer begins.
  std::optional<std::size_t> later_answer() const;

  std::vector<std::uint8_t> _buffer;
};

// What HELLO tells of the flasher and the chip.
struct FlasherHello {
  std::uint8_t version = 0;
  std::uint8_t usart = 0;
  std::uint16_t chipId = 0;
  std::uint32_t pageSize = 0;
  std::uint16_t flashKiB = 0;
  std::uint8_t buffers = 0;
  std::uint8_t state = 0;
  std::uint16_t maxWrite = 0;
  std::uint32_t sysclk = 0;
  std::uint32_t rate = 0;
  std::vector<std::uint8_t> uniqueId;
};
// Absent when the payload is not a HELLO of this protocol version.
std::optional<FlasherHello> parse_flasher_hello(const std::vector<std::uint8_t>& payload);

// The host's times, from the protocol page.
struct FlasherTiming {
  double helloWithin = 1.0;    // from GO's acknowledgement to the first answer
  double rateConfirm = 0.1;    // from the switch to the HELLO answer at the new rate
  double rateQuiet = 0.25;     // silence after a failed switch, past the flasher's own
  double answerTimeout = 0.5;  // beyond the frame's time on the line and the queued work
  int tries = 3;               // sends of one request
};

// One session with a running flasher on the boot loader's port. Used from
// one thread. Every request waits for its answer before the next goes out,
// so there is never more than one on the line; the flasher queues erases
// and writes and answers them at once, so the flash programs while the next
// data arrives.
class RamFlasher {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit RamFlasher(platform::SerialPort& port, FlasherTiming timing = {});

  // Waits for the flasher's first HELLO (sent by itself, or the answer to
  // one of ours) within timing.helloWithin. Throws RamFlasherException when
  // none comes.
  const FlasherHello& await_hello();
  // Proposes the rates in turn; the first that both sides confirm is kept
  // and returned. Absent when none is confirmed: both sides are back at the
  // rate they started at, or the flasher no longer answers.
  std::optional<unsigned> negotiate(const std::vector<unsigned>& rates);

  void setup(bool keepSettings);
  void erase_mass();
  void erase_pages(std::uint16_t first, std::uint16_t count);
  // Up to 1024 bytes at an even address; an odd length is padded with 0xFF.
  void write(std::uint32_t address, const std::uint8_t* data, std::size_t size);
  // CRC-32/MPEG-2 of each page, as the chip's CRC unit computes it.
  std::vector<std::uint32_t> page_crcs(std::uint16_t first, std::uint16_t count);
  Bytes read(std::uint32_t address, std::size_t size);
  // The new firmware starts from the vector table at address.
  void start(std::uint32_t address);

  unsigned rate() const { return _port.settings().baudrate; }
  const std::optional<FlasherHello>& hello() const { return _hello; }
  // Requests sent more than once, for the diagnostics.
  int resends() const { return _resends; }

 private:
  // Sends the request until an answer of its own arrives; REPEAT and silence
  // send it again, up to timing.tries sends. work is the longest time the
  // flasher may need for it once queued.
  FlasherAnswer transact(std::uint8_t command, const Bytes& payload, double work = 0);
  // A valid answer to (command, sequence) within seconds, or none.
  std::optional<FlasherAnswer> receive(std::uint8_t command, std::uint8_t sequence, double seconds);
  // The answer's status as an error, for any status but OK.
  [[noreturn]] void fail(const FlasherAnswer& answer, const std::string& what) const;
  void set_rate(unsigned rate);
  // Reads and drops what the line brings for seconds.
  void drain(double seconds);
  double frame_seconds(std::size_t bytes) const;
  bool hello_answer(const FlasherAnswer& answer);

  platform::SerialPort& _port;
  FlasherTiming _timing;
  FlasherAnswerParser _parser;
  std::uint8_t _sequence = 0;
  std::optional<FlasherHello> _hello;
  // When the flash work queued so far may end at the latest; an answer may
  // wait for a buffer until then.
  double _busyUntil = 0;
  int _resends = 0;
};

// How one unit's flash is written when the RAM flasher is asked for.
struct FlasherChoice {
  bool used = false;             // false: the ROM path
  std::optional<unsigned> baud;  // the confirmed rate, when used
  // Why the ROM path was taken instead, in the operator's words.
  std::optional<std::string> fallback;
};

// Uploads the program through the boot loader, starts it with GO and agrees
// on a rate. On success the session is returned and choice says so; else
// choice says why not, and resetNeeded tells whether the flasher was started
// (the unit must then be reset into its boot loader before the ROM path).
struct FlasherStart {
  std::unique_ptr<RamFlasher> flasher;
  FlasherChoice choice;
  bool resetNeeded = false;
};
FlasherStart start_ram_flasher(Mcuload& bootloader, const FlasherProgramSource& programs,
                               unsigned firstRate, FlasherTiming timing = {});

// The line that the row's message carries when the ROM path was taken.
std::string flasher_fallback_line(const std::string& reason);

}  // namespace flashing
