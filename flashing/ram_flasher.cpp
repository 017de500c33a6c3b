#include "flashing/ram_flasher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "flashing/crc32_mpeg2.h"
#include "flashing/flasher_protocol.h"
#include "platform/console.h"

namespace flashing {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double now_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The flash's slowest times (RM0008, RM0313), with room for a loaded
// simulator: a wait shorter than the flash's own would send a request again
// while the flasher is rightly busy.
constexpr double HALF_WORD_SECONDS = 70e-6 * 1.5;
constexpr double PAGE_ERASE_SECONDS = 40e-3 * 1.5;
constexpr double MASS_ERASE_SECONDS = 40e-3 * 3;
// How often the HELLO at a new rate is sent within the rate's window.
constexpr double HELLO_RESEND_SECONDS = 0.02;

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::uint32_t get16(const Bytes& in, std::size_t at) {
  return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8;
}

std::uint32_t get32(const Bytes& in, std::size_t at) {
  return get16(in, at) | get16(in, at + 2) << 16;
}

Bytes frame(std::uint8_t mark, std::initializer_list<std::uint8_t> head, const Bytes& payload) {
  Bytes out{mark};
  out.insert(out.end(), head);
  put16(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  put32(out, crc32_mpeg2(out));
  return out;
}

const char* command_name(std::uint8_t command) {
  switch (command) {
    case TVXF_HELLO:
      return "HELLO";
    case TVXF_SET_BAUD:
      return "SET_BAUD";
    case TVXF_SETUP:
      return "SETUP";
    case TVXF_ERASE:
      return "ERASE";
    case TVXF_WRITE:
      return "WRITE";
    case TVXF_CRC:
      return "CRC";
    case TVXF_READ:
      return "READ";
    case TVXF_STATUS:
      return "STATUS";
    case TVXF_START:
      return "START";
    default:
      return "request";
  }
}

}  // namespace

std::vector<unsigned> flasher_rates(unsigned first) {
  std::vector<unsigned> rates{first};
  for (unsigned rate : FLASHER_RATES)
    if (rate < first) rates.push_back(rate);
  return rates;
}

std::optional<std::string> ram_flasher_refusal(std::uint16_t chipId,
                                               const std::optional<FlasherProgram>& program) {
  char chip[16];
  std::snprintf(chip, sizeof chip, "0x%03X", chipId);
  const TvxChipFacts* facts = tvx_chip_facts(chipId);
  if (!facts) return std::string("the RAM flasher does not serve chip ") + chip;
  if (!program || program->bytes.empty())
    return std::string("no RAM flasher program is built for chip ") + chip;
  const std::uint64_t ramEnd = std::uint64_t{TVX_RAM_BASE} + facts->ramSize;
  const std::uint64_t needEnd = std::uint64_t{program->loadAddress} + facts->flasherSpace;
  if (program->loadAddress < facts->romRamEnd || needEnd > ramEnd ||
      program->bytes.size() > facts->flasherSpace) {
    return "chip " + std::string(chip) + " has too little RAM for the RAM flasher (" +
           std::to_string(program->bytes.size()) + " bytes of program and " +
           std::to_string(facts->flasherSpace) + " bytes of room needed above the boot loader's " +
           "own, in " + std::to_string(facts->ramSize) + " bytes)";
  }
  return std::nullopt;
}

Bytes encode_flasher_request(std::uint8_t command, std::uint8_t sequence, const Bytes& payload) {
  return frame(TVXF_REQUEST_MARK, {command, sequence}, payload);
}

Bytes encode_flasher_answer(std::uint8_t command, std::uint8_t status, std::uint8_t sequence,
                            const Bytes& payload) {
  return frame(TVXF_ANSWER_MARK, {command, status, sequence}, payload);
}

void FlasherAnswerParser::feed(const Bytes& bytes) {
  _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
}

bool FlasherAnswerParser::whole_at(std::size_t at) const {
  if (_buffer[at] != TVXF_ANSWER_MARK || _buffer.size() - at < TVXF_ANSWER_HEADER) return false;
  const std::size_t length = get16(_buffer, at + 4);
  if (length > TVXF_MAX_PAYLOAD) return false;
  const std::size_t body = TVXF_ANSWER_HEADER + length;
  if (_buffer.size() - at < body + TVXF_CHECK_SIZE) return false;
  return crc32_mpeg2(_buffer.data() + at, body) == get32(_buffer, at + body);
}

std::optional<std::size_t> FlasherAnswerParser::later_answer() const {
  for (std::size_t at = 1; at < _buffer.size(); ++at)
    if (whole_at(at)) return at;
  return std::nullopt;
}

std::optional<FlasherAnswer> FlasherAnswerParser::next() {
  for (;;) {
    const auto mark = std::find(_buffer.begin(), _buffer.end(), TVXF_ANSWER_MARK);
    _buffer.erase(_buffer.begin(), mark);
    if (_buffer.size() < TVXF_ANSWER_HEADER) return std::nullopt;
    const std::size_t length = get16(_buffer, 4);
    if (length > TVXF_MAX_PAYLOAD) {
      _buffer.erase(_buffer.begin());
      continue;
    }
    const std::size_t whole = TVXF_ANSWER_HEADER + length + TVXF_CHECK_SIZE;
    if (_buffer.size() < whole) {
      // A mark in noise may claim more bytes than will ever come: a whole
      // answer with a good check behind it is the real one.
      const auto later = later_answer();
      if (!later) return std::nullopt;
      _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(*later));
      continue;
    }
    const std::size_t body = whole - TVXF_CHECK_SIZE;
    if (crc32_mpeg2(_buffer.data(), body) != get32(_buffer, body)) {
      // A mark inside noise: the real frame may start within it.
      _buffer.erase(_buffer.begin());
      continue;
    }
    FlasherAnswer answer;
    answer.command = _buffer[1];
    answer.status = _buffer[2];
    answer.sequence = _buffer[3];
    answer.payload.assign(_buffer.begin() + TVXF_ANSWER_HEADER, _buffer.begin() + body);
    _buffer.erase(_buffer.begin(), _buffer.begin() + whole);
    return answer;
  }
}

std::optional<FlasherHello> parse_flasher_hello(const Bytes& p) {
  if (p.size() != TVXF_HELLO_SIZE || !std::equal(p.begin(), p.begin() + 4, TVXF_MAGIC) ||
      p[4] != TVXF_PROTOCOL_VERSION)
    return std::nullopt;
  FlasherHello h;
  h.version = p[4];
  h.usart = p[5];
  h.chipId = static_cast<std::uint16_t>(get16(p, 6));
  h.pageSize = get32(p, 8);
  h.flashKiB = static_cast<std::uint16_t>(get16(p, 12));
  h.buffers = p[14];
  h.state = p[15];
  h.maxWrite = static_cast<std::uint16_t>(get16(p, 16));
  h.sysclk = get32(p, 18);
  h.rate = get32(p, 22);
  h.uniqueId.assign(p.begin() + 26, p.end());
  return h;
}

// --- The session -----------------------------------------------------------------

RamFlasher::RamFlasher(platform::SerialPort& port, FlasherTiming timing)
    : _port(port), _timing(timing) {}

double RamFlasher::frame_seconds(std::size_t bytes) const {
  // 11 bits a byte: 8 data bits, even parity, start and stop.
  return static_cast<double>(bytes) * 11.0 / static_cast<double>(std::max(rate(), 1u));
}

std::optional<FlasherAnswer> RamFlasher::receive(std::uint8_t command, std::uint8_t sequence,
                                                 double seconds) {
  const double deadline = now_seconds() + seconds;
  for (;;) {
    while (auto answer = _parser.next()) {
      if (answer->command == command && answer->sequence == sequence) return answer;
      // A REPEAT for a request cut short carries what the flasher read, or 0.
      if (answer->status == TVXF_REPEAT && (answer->command == 0 || answer->command == command))
        return answer;
      // A late answer to a request already given up on, or the flasher's own
      // HELLO: not this request's.
    }
    const double left = deadline - now_seconds();
    if (left <= 0) return std::nullopt;
    _port.set_read_timeout(left);
    const auto bytes = _port.read_available(4096);
    if (bytes.empty()) return std::nullopt;
    _parser.feed(bytes);
  }
}

FlasherAnswer RamFlasher::transact(std::uint8_t command, const Bytes& payload, double work) {
  const std::uint8_t sequence = ++_sequence;
  const Bytes request = encode_flasher_request(command, sequence, payload);
  for (int send = 1; send <= _timing.tries; ++send) {
    if (send > 1) ++_resends;
    _port.write(request);
    // The answer may wait for a free buffer while queued work goes on, and
    // requests other than ERASE and WRITE wait for the whole queue.
    const double busy = std::max(0.0, _busyUntil - now_seconds());
    const double wait =
        _timing.answerTimeout + busy +
        frame_seconds(request.size() + TVXF_ANSWER_HEADER + TVXF_MAX_PAYLOAD + TVXF_CHECK_SIZE);
    auto answer = receive(command, sequence, wait);
    if (!answer || answer->status == TVXF_REPEAT) continue;
    const bool queued = command == TVXF_ERASE || command == TVXF_WRITE;
    if (answer->status == TVXF_OK && queued) {
      _busyUntil = std::max(_busyUntil, now_seconds()) + work;
    } else if (!queued) {
      _busyUntil = 0;
    }
    return *answer;
  }
  throw RamFlasherException(std::string("The RAM flasher did not answer the ") +
                                command_name(command) + " request after " +
                                std::to_string(_timing.tries) + " sends.",
                            RamFlasherException::Cause::NoAnswer);
}

void RamFlasher::fail(const FlasherAnswer& answer, const std::string& what) const {
  std::string reason;
  switch (answer.status) {
    case TVXF_UNKNOWN_COMMAND:
      reason = "it does not know the request";
      break;
    case TVXF_BAD_REQUEST:
      reason = "it found the request malformed or out of order";
      break;
    case TVXF_REFUSED_SETTINGS:
      reason = "it refused to touch the settings pages";
      break;
    case TVXF_REFUSED_OPTION_BYTES:
      reason = "it refused to touch the option bytes";
      break;
    case TVXF_REFUSED_OUTSIDE_FLASH:
      reason = "the address lies outside the flash";
      break;
    case TVXF_FLASH_ERROR:
      reason = "the flash controller reported an error";
      if (answer.payload.size() >= 8) {
        reason += " at " + hex32(get32(answer.payload, 0)) + " (FLASH_SR " +
                  hex32(get32(answer.payload, 4)) + ")";
      }
      break;
    case TVXF_STOPPED:
      reason =
          "it had waited too long for the host and stopped; update the unit again, it starts "
          "in its boot loader";
      break;
    case TVXF_RATE_UNAVAILABLE:
      reason = "it cannot reach the line rate";
      break;
    case TVXF_BAD_IMAGE:
      reason = "the image has no valid stack pointer and reset vector at its start";
      break;
    default:
      reason = "it answered with status " + std::to_string(answer.status);
      break;
  }
  using Cause = RamFlasherException::Cause;
  const Cause cause = answer.status == TVXF_STOPPED       ? Cause::Stopped
                      : answer.status == TVXF_FLASH_ERROR ? Cause::FlashError
                                                          : Cause::Refused;
  throw RamFlasherException("The RAM flasher did not " + what + ": " + reason + ".", cause);
}

bool RamFlasher::hello_answer(const FlasherAnswer& answer) {
  if (answer.command != TVXF_HELLO || answer.status != TVXF_OK) return false;
  auto hello = parse_flasher_hello(answer.payload);
  if (!hello) return false;
  _hello = std::move(hello);
  return true;
}

const FlasherHello& RamFlasher::await_hello() {
  const double deadline = now_seconds() + _timing.helloWithin;
  // Its own HELLO comes at once; ours are asked for when noise took that one.
  if (auto first = receive(TVXF_HELLO, 0, _timing.helloWithin / 2); first && hello_answer(*first))
    return *_hello;
  while (now_seconds() < deadline) {
    const std::uint8_t sequence = ++_sequence;
    _port.write(encode_flasher_request(TVXF_HELLO, sequence, {}));
    const double left = deadline - now_seconds();
    auto answer = receive(TVXF_HELLO, sequence, std::min(left, 0.1));
    if (answer && hello_answer(*answer)) return *_hello;
  }
  throw RamFlasherException("The RAM flasher did not answer within 1 s of GO.",
                            RamFlasherException::Cause::NoAnswer);
}

void RamFlasher::set_rate(unsigned rate) {
  auto settings = _port.settings();
  settings.baudrate = rate;
  _port.reconfigure(settings);
  _parser.clear();
}

void RamFlasher::drain(double seconds) {
  const double deadline = now_seconds() + seconds;
  for (double left = seconds; left > 0; left = deadline - now_seconds()) {
    _port.set_read_timeout(left);
    _port.read(4096);
  }
  _parser.clear();
}

std::optional<unsigned> RamFlasher::negotiate(const std::vector<unsigned>& rates) {
  const unsigned start = rate();
  for (unsigned proposed : rates) {
    if (proposed == start) return proposed;
    Bytes payload;
    put32(payload, proposed);
    FlasherAnswer answer;
    try {
      answer = transact(TVXF_SET_BAUD, payload);
    } catch (const RamFlasherException&) {
      return std::nullopt;
    }
    if (answer.status != TVXF_OK) {
      platform::print_line("The RAM flasher cannot reach " + std::to_string(proposed) + " baud.");
      continue;
    }
    // The answer was the last thing at the old rate; the flasher switches
    // once it has left the line.
    set_rate(proposed);
    // The flasher switches only once its answer has left the line, and a
    // HELLO that reaches it before is lost: it is sent again until the
    // answer comes or the window closes.
    bool confirmed = false;
    const std::uint8_t sequence = ++_sequence;
    const Bytes hello = encode_flasher_request(TVXF_HELLO, sequence, {});
    const double deadline = now_seconds() + _timing.rateConfirm;
    for (double left = _timing.rateConfirm; !confirmed && left > 0;
         left = deadline - now_seconds()) {
      _port.write(hello);
      auto answer = receive(TVXF_HELLO, sequence, std::min(left, HELLO_RESEND_SECONDS));
      confirmed = answer && hello_answer(*answer);
    }
    if (confirmed) {
      // The commit: any request at the new rate, at once, before the
      // flasher's own time-out puts it back.
      try {
        if (transact(TVXF_STATUS, {}).status == TVXF_OK) return proposed;
      } catch (const RamFlasherException&) {
      }
    }
    platform::print_line(std::string(confirmed ? "No answer after the HELLO" : "No HELLO") +
                         " at " + std::to_string(proposed) + " baud: back to " +
                         std::to_string(start) + ".");
    set_rate(start);
    drain(_timing.rateQuiet);
    try {
      const auto back = transact(TVXF_HELLO, {});
      if (!hello_answer(back)) return std::nullopt;
    } catch (const RamFlasherException&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void RamFlasher::setup(bool keepSettings) {
  const auto answer = transact(
      TVXF_SETUP, {keepSettings ? std::uint8_t{TVXF_SETUP_KEEP_SETTINGS} : std::uint8_t{0}});
  if (answer.status != TVXF_OK) fail(answer, "take the session's setup");
}

void RamFlasher::erase_mass() {
  Bytes payload{TVXF_ERASE_MASS};
  put16(payload, 0);
  put16(payload, 0);
  const auto answer = transact(TVXF_ERASE, payload, MASS_ERASE_SECONDS);
  if (answer.status != TVXF_OK) fail(answer, "erase the flash");
}

void RamFlasher::erase_pages(std::uint16_t first, std::uint16_t count) {
  Bytes payload{TVXF_ERASE_PAGES};
  put16(payload, first);
  put16(payload, count);
  const auto answer = transact(TVXF_ERASE, payload, PAGE_ERASE_SECONDS * count);
  if (answer.status != TVXF_OK)
    fail(answer,
         "erase pages " + std::to_string(first) + " to " + std::to_string(first + count - 1));
}

void RamFlasher::write(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > TVXF_MAX_WRITE || address % 2 != 0)
    throw std::invalid_argument("A flasher write takes 1 to 1024 bytes at an even address.");
  Bytes payload;
  put32(payload, address);
  payload.insert(payload.end(), data, data + size);
  if (size % 2 != 0) payload.push_back(0xFF);
  const double work = HALF_WORD_SECONDS * static_cast<double>((size + 1) / 2);
  const auto answer = transact(TVXF_WRITE, payload, work);
  if (answer.status != TVXF_OK) fail(answer, "write at " + hex32(address));
}

std::vector<std::uint32_t> RamFlasher::page_crcs(std::uint16_t first, std::uint16_t count) {
  std::vector<std::uint32_t> crcs;
  while (count > 0) {
    const auto n = static_cast<std::uint16_t>(std::min<unsigned>(count, TVXF_MAX_CRC_PAGES));
    Bytes payload;
    put16(payload, first);
    put16(payload, n);
    const auto answer = transact(TVXF_CRC, payload);
    if (answer.status != TVXF_OK) fail(answer, "check pages from " + std::to_string(first));
    if (answer.payload.size() != 4u * n)
      throw RamFlasherException("The RAM flasher's page check came back with " +
                                std::to_string(answer.payload.size()) + " bytes instead of " +
                                std::to_string(4u * n) + ".");
    for (std::size_t i = 0; i < n; ++i) crcs.push_back(get32(answer.payload, 4 * i));
    first = static_cast<std::uint16_t>(first + n);
    count = static_cast<std::uint16_t>(count - n);
  }
  return crcs;
}

Bytes RamFlasher::read(std::uint32_t address, std::size_t size) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const auto n =
        static_cast<std::uint16_t>(std::min<std::size_t>(size - out.size(), TVXF_MAX_READ));
    const auto at = static_cast<std::uint32_t>(address + out.size());
    Bytes payload;
    put32(payload, at);
    put16(payload, n);
    const auto answer = transact(TVXF_READ, payload);
    if (answer.status != TVXF_OK) fail(answer, "read at " + hex32(at));
    if (answer.payload.size() != n)
      throw RamFlasherException("The RAM flasher's read at " + hex32(at) + " came back with " +
                                std::to_string(answer.payload.size()) + " bytes instead of " +
                                std::to_string(n) + ".");
    out.insert(out.end(), answer.payload.begin(), answer.payload.end());
  }
  return out;
}

void RamFlasher::start(std::uint32_t address) {
  Bytes payload;
  put32(payload, address);
  const auto answer = transact(TVXF_START, payload);
  if (answer.status != TVXF_OK) fail(answer, "start the firmware");
}

// --- Starting it through the boot loader ----------------------------------------

std::string flasher_fallback_line(const std::string& reason) {
  return "Updated through the boot loader: " + reason + ".";
}

FlasherStart start_ram_flasher(Mcuload& bootloader, const FlasherProgramSource& programs,
                               unsigned firstRate, FlasherTiming timing) {
  FlasherStart result;
  const auto chipId = bootloader.dev_id();
  const auto program = programs ? programs(chipId) : std::nullopt;
  if (auto refusal = ram_flasher_refusal(chipId, program)) {
    result.choice.fallback = *refusal;
    return result;
  }
  // The chip's RAM must reach the top of the flasher's room (its buffers and
  // stack lie above the program): a part with less refuses the read there.
  const TvxChipFacts* facts = tvx_chip_facts(chipId);
  const std::uint32_t top = program->loadAddress + facts->flasherSpace - 4;
  bool roomy = false;
  try {
    roomy = bootloader.read_memory(top, 4, false).size() == 4;
  } catch (const NoAckException&) {
  }
  if (!roomy) {
    char chip[16];
    std::snprintf(chip, sizeof chip, "0x%03X", chipId);
    result.choice.fallback = "chip " + std::string(chip) +
                             " has too little RAM for the RAM flasher (it needs RAM up to " +
                             hex32(top + 3) + ")";
    return result;
  }
  // Nothing is read back: the flasher's first answer proves the upload.
  const auto written = bootloader.write_memory(program->loadAddress, program->bytes, false);
  if (!written.complete()) {
    result.choice.fallback = "the boot loader refused to take the RAM flasher into RAM";
    return result;
  }
  try {
    bootloader.cmd_go(program->loadAddress);
  } catch (const MculoadException& e) {
    // A refused GO leaves the boot loader running; anything else may not.
    result.resetNeeded = !dynamic_cast<const NoAckException*>(&e);
    result.choice.fallback =
        "the boot loader did not start the RAM flasher (" + e.description() + ")";
    return result;
  }
  result.resetNeeded = true;
  auto flasher = std::make_unique<RamFlasher>(bootloader.port(), timing);
  try {
    const auto& hello = flasher->await_hello();
    if (hello.chipId != chipId) {
      result.choice.fallback = "the RAM flasher reported another chip than the boot loader";
      return result;
    }
  } catch (const RamFlasherException&) {
    result.choice.fallback = "the RAM flasher did not answer within 1 s of GO";
    return result;
  }
  const auto rates = flasher_rates(firstRate);
  const auto rate = flasher->negotiate(rates);
  if (!rate) {
    std::string tried;
    for (unsigned r : rates) tried += (tried.empty() ? "" : ", ") + std::to_string(r);
    result.choice.fallback =
        "no line rate was confirmed with the RAM flasher (tried " + tried + ")";
    return result;
  }
  result.flasher = std::move(flasher);
  result.choice.used = true;
  result.choice.baud = *rate;
  result.resetNeeded = false;
  return result;
}

}  // namespace flashing
