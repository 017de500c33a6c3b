// A scripted boot loader on the master side of a pseudo-terminal: it takes the
// exchanges of a script in turn, reads as many bytes as each expects, records
// them and writes the exchange's answer. Tests then compare what it heard.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flashing/mcuload.h"
#include "support/pty_pair.h"

namespace flashtest {

using Bytes = std::vector<std::uint8_t>;
using flashing::Mcuload;

// "79 0B 22" -> {0x79, 0x0B, 0x22}
Bytes hex(std::string_view text);
std::string hex_text(const Bytes& bytes);

struct Exchange {
  Bytes expect;  // what the client must write
  Bytes answer;  // written back once all of it arrived; empty: stay silent
};
using Script = std::vector<Exchange>;
Script operator+(Script a, const Script& b);

// The commands of an STM32F1 boot loader 2.2, with ERASE or with EXTENDED_ERASE.
extern const Bytes kEraseSet;
extern const Bytes kExtendedEraseSet;

// The frame of a list: the values and their XOR.
Bytes with_check(const Bytes& values);

Script sync(std::uint8_t answer = Mcuload::CMD_ACK);
Script get(const Bytes& codes, std::uint8_t version = 0x22);
Script get_version(std::uint8_t version = 0x22, const Bytes& options = {0x00, 0x00});
Script get_id(std::uint16_t id);
// READ_MEMORY of length bytes answered by data (which may be shorter).
Script read_block(std::uint32_t address, std::size_t length, const Bytes& data);
// WRITE_MEMORY of the bytes as they go out; a refused address ends the exchange.
Script write_block(std::uint32_t address, const Bytes& sent,
                   std::uint8_t addressAnswer = Mcuload::CMD_ACK,
                   std::uint8_t dataAnswer = Mcuload::CMD_ACK);
Script erase_pages(const std::vector<int>& pages);
Script extended_erase_pages(const std::vector<int>& pages);
// Construction: sync, GET, GET_VERSION, GET_ID and the flash-size read.
Script identification(const Bytes& codes = kEraseSet, std::uint16_t chip = Mcuload::CHIP_ID_F1,
                      const Bytes& flashWord = {0x80, 0x00});

class BootLoaderPeer {
 public:
  explicit BootLoaderPeer(testsupport::PtyPair& pty) : _pty(pty) {}
  ~BootLoaderPeer();
  BootLoaderPeer(const BootLoaderPeer&) = delete;
  BootLoaderPeer& operator=(const BootLoaderPeer&) = delete;

  // Starts answering the script on a thread of its own.
  void play(Script script);
  // Waits for the script to end, then checks (gtest failures) that every
  // exchange heard what it expected and that nothing more was written.
  void expect_played();

 private:
  void join();

  testsupport::PtyPair& _pty;
  Script _script;
  std::vector<Bytes> _heard;
  std::thread _thread;
};

// A client whose internals the tests may drive directly.
class OpenMcuload : public Mcuload {
 public:
  using Mcuload::_cmd_erase;
  using Mcuload::_cmd_extended_erase;
  using Mcuload::_cmd_read_memory;
  using Mcuload::_cmd_write_memory;
  using Mcuload::Mcuload;
};

// Plays the identification and constructs a client on the pty at 38400 baud.
std::unique_ptr<OpenMcuload> connected_client(testsupport::PtyPair& pty, BootLoaderPeer& peer,
                                              int verbosity = 0, const Bytes& codes = kEraseSet);

// "Kind: text" of the client error that action raises, or "no error".
std::string mcuload_error_of(const std::function<void()>& action);

// Standard output written while action runs.
std::string stdout_of(const std::function<void()>& action);

struct Report {
  int kind;
  long long done;
  long long total;
  bool finished;
  bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Report& r);

// Registers a subscriber that records every report into reports.
void record_reports(Mcuload& client, std::vector<Report>& reports);

// A pty with a scripted boot loader on its master side.
class MculoadOnPty : public ::testing::Test {
 protected:
  std::unique_ptr<OpenMcuload> connect(int verbosity = 0, const Bytes& codes = kEraseSet) {
    return connected_client(pty, peer, verbosity, codes);
  }
  // Plays the script while action runs, then checks what the peer heard.
  void run(Script script, const std::function<void()>& action) {
    peer.play(std::move(script));
    action();
    peer.expect_played();
  }

  testsupport::PtyPair pty;
  BootLoaderPeer peer{pty};
};

}  // namespace flashtest
