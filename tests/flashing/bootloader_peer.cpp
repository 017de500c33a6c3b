/*
 * Plays a boot loader against a real client and checks what the client wrote. The builder
 * functions turn commands into scripts, lists of expected bytes and answers that can be joined
 * with +, and play() works through one on a separate thread while the test drives the client. The
 * thread alone fills the record of heard bytes; expect_played() joins it before looking, so play,
 * client call and expect_played must follow in that order. The helpers at the end connect a client
 * and turn its errors, output and progress reports into comparable values.
 */
#include "bootloader_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace flashtest {

using namespace std::chrono_literals;

// Blanks may stand between pairs but not inside one, as two characters are consumed at a time. A
// character that is no hex digit at the start of a pair makes stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string hex_text(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kEraseSet = hex("00 01 02 11 21 31 43 63 73 82 92");
const Bytes kExtendedEraseSet = hex("00 01 02 11 21 31 44 63 73 82 92");

namespace {

constexpr std::uint8_t kAck = Mcuload::CMD_ACK;

// A code is followed by its complement, so 0x43 goes out as 43 BC. The length byte of a memory
// read is framed the same way.
Bytes command(std::uint8_t code) { return {code, static_cast<std::uint8_t>(code ^ 0xFF)}; }

// The address goes high byte first and is closed by the XOR of its four bytes: 0x08000000 becomes
// 08 00 00 00 08.
Bytes address_frame(std::uint32_t address) {
  return with_check({static_cast<std::uint8_t>(address >> 24),
                     static_cast<std::uint8_t>(address >> 16),
                     static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
}

Bytes acked(Bytes answer) {
  answer.insert(answer.begin(), kAck);
  answer.push_back(kAck);
  return answer;
}

}  // namespace

Bytes with_check(const Bytes& values) {
  Bytes out = values;
  std::uint8_t check = 0;
  for (std::uint8_t v : values) check ^= v;
  out.push_back(check);
  return out;
}

Script sync(std::uint8_t answer) { return {{{Mcuload::CMD_INIT}, {answer}}}; }

// The count covers the codes but not the version byte before them: eleven codes with version 0x22
// start 0B 22.
Script get(const Bytes& codes, std::uint8_t version) {
  Bytes answer{static_cast<std::uint8_t>(codes.size()), version};
  answer.insert(answer.end(), codes.begin(), codes.end());
  return {{command(Mcuload::CMD_GET), acked(answer)}};
}

Script get_version(std::uint8_t version, const Bytes& options) {
  return {{command(Mcuload::CMD_GET_VERSION), acked({version, options.at(0), options.at(1)})}};
}

Script get_id(std::uint16_t id) {
  return {{command(Mcuload::CMD_GET_ID),
           acked({0x01, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)})}};
}

// The length is sent less one, so it must be 1 to 256; 256 goes out as FF 00. The data follow a
// single acknowledge, with none after them.
Script read_block(std::uint32_t address, std::size_t length, const Bytes& data) {
  Bytes lastAnswer{kAck};
  lastAnswer.insert(lastAnswer.end(), data.begin(), data.end());
  return {{command(Mcuload::CMD_READ_MEMORY), {kAck}},
          {address_frame(address), {kAck}},
          {command(static_cast<std::uint8_t>(length - 1)), lastAnswer}};
}

Script write_block(std::uint32_t address, const Bytes& sent, std::uint8_t addressAnswer,
                   std::uint8_t dataAnswer) {
  Script script{{command(Mcuload::CMD_WRITE_MEMORY), {kAck}},
                {address_frame(address), {addressAnswer}}};
  if (addressAnswer != kAck) return script;
  Bytes list{static_cast<std::uint8_t>(sent.size() - 1)};
  list.insert(list.end(), sent.begin(), sent.end());
  script.push_back({with_check(list), {dataAnswer}});
  return script;
}

// The first byte is the number of pages less one, so the list must not be empty. Pages 3 and 4
// give 01 03 04 and the check 06.
Script erase_pages(const std::vector<int>& pages) {
  Bytes list{static_cast<std::uint8_t>(pages.size() - 1)};
  for (int p : pages) list.push_back(static_cast<std::uint8_t>(p));
  return {{command(Mcuload::CMD_ERASE), {kAck}}, {with_check(list), {kAck}}};
}

// Count and page numbers take two bytes each, high byte first: pages 1 and 256 give 00 01 00 01 01
// 00 and the check 01.
Script extended_erase_pages(const std::vector<int>& pages) {
  const auto count = static_cast<unsigned>(pages.size() - 1);
  Bytes list{static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  for (int p : pages) {
    list.push_back(static_cast<std::uint8_t>(p >> 8));
    list.push_back(static_cast<std::uint8_t>(p));
  }
  return {{command(Mcuload::CMD_EXTENDED_ERASE), {kAck}}, {with_check(list), {kAck}}};
}

Script identification(const Bytes& codes, std::uint16_t chip, const Bytes& flashWord) {
  std::uint32_t sizeAddress = 0;
  if (chip == Mcuload::CHIP_ID_F1) sizeAddress = Mcuload::FLASH_SIZE_ADDRESS_F1;
  if (chip == Mcuload::CHIP_ID_F3) sizeAddress = Mcuload::FLASH_SIZE_ADDRESS_F3;
  return sync() + get(codes) + get_version() + get_id(chip) + read_block(sizeAddress, 2, flashWord);
}

BootLoaderPeer::~BootLoaderPeer() { join(); }

void BootLoaderPeer::join() {
  if (_thread.joinable()) _thread.join();
}

void BootLoaderPeer::play(Script script) {
  // An earlier script must be finished first: its thread still uses _script and _heard, and
  // assigning to a joinable std::thread would terminate the program.
  join();
  _script = std::move(script);
  _heard.clear();
  _thread = std::thread([this] {
    for (const Exchange& exchange : _script) {
      // Generous: a sanitizer build on a busy machine is slow, and a client
      // that writes too little fails the comparison anyway.
      Bytes got = _pty.read_master(exchange.expect.size(), 5s);
      const bool complete = got.size() == exchange.expect.size();
      _heard.push_back(std::move(got));
      if (!complete) return;
      if (!exchange.answer.empty()) _pty.write_master(exchange.answer);
    }
  });
}

void BootLoaderPeer::expect_played() {
  join();
  // A script cut off in its last exchange still has equal sizes, because the partial bytes are
  // recorded too; the comparison below then finds it.
  ASSERT_EQ(_heard.size(), _script.size())
      << "the script stopped early at exchange " << _heard.size() - 1 << ", having heard "
      << hex_text(_heard.back());
  for (std::size_t i = 0; i < _script.size(); ++i) {
    EXPECT_EQ(hex_text(_heard[i]), hex_text(_script[i].expect)) << "exchange " << i;
  }
  // The client's call has returned, so anything more it wrote is there already.
  EXPECT_EQ(hex_text(_pty.read_master(64, 50ms)), "") << "written after the script";
}

std::unique_ptr<OpenMcuload> connected_client(testsupport::PtyPair& pty, BootLoaderPeer& peer,
                                              int verbosity, const Bytes& codes) {
  // The script has to run before the client exists, since the constructor itself carries out the
  // identification.
  peer.play(identification(codes));
  std::unique_ptr<OpenMcuload> client;
  stdout_of([&] { client = std::make_unique<OpenMcuload>(pty.slave_name(), 38400, verbosity); });
  peer.expect_played();
  return client;
}

std::string mcuload_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const flashing::MculoadException& e) {
    return std::string(e.kind_name()) + ": " + e.what();
  }
  return "no error";
}

std::string stdout_of(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  // The capture is ended on an exception as well, because gtest allows only one at a time and the
  // next one would abort.
  try {
    action();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "(" << r.kind << ", " << r.done << ", " << r.total << ", "
             << (r.finished ? "true" : "false") << ")";
}

// The subscriber keeps a reference to reports, so the vector must outlive the client's last
// report.
void record_reports(Mcuload& client, std::vector<Report>& reports) {
  client.register_progress_subscriber(
      [&reports](int kind, long long done, long long total, bool finished) {
        reports.push_back({kind, done, total, finished});
      });
}

}  // namespace flashtest
