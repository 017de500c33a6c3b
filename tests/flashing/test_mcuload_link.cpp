// The boot-loader client's link and single commands against a scripted boot
// loader on a pseudo-terminal: synchronisation, framing, identification,
// the commands byte for byte, refusals, diagnostics and port handling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bootloader_peer.h"
#include "flashing/mcuload.h"
#include "platform/serial_port.h"
#include "support/pty_pair.h"
#include "support/unprivileged.h"

namespace flashtest {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

// Opening the port with these after a client had it shows that the client let
// it go: the port is locked while open. Another baud rate than the client's,
// because a pseudo-terminal refuses a reconfiguration that changes nothing
// but the parity it cannot keep.
platform::SerialSettings other_settings() { return {9600, platform::Parity::None, 1.0, 1.0}; }

// Returns n bytes that count up from first. The cast keeps the low eight bits, so the count wraps
// after FF: counting(256) holds 00 to FF once each. With n of 0 the result is empty.
Bytes counting(std::size_t n, std::uint8_t first = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// ---------------------------------------------------------------------------
// Construction

TEST(MculoadConstruction, SynchronisesAndIdentifiesByteForByte) {
  // Plays one whole handshake written out by hand, so the frames are checked without the script
  // helpers that the other tests use. Order matters: sync, GET, GET_VERSION, GET_ID, then a
  // two-byte read of the flash-size word.
  PtyPair pty;
  BootLoaderPeer peer(pty);
  // Each pair is what the client must send and what the peer answers. A command goes out with its
  // complement (00 FF), an address with the XOR of its bytes (1F^FF^F7^E0 = F7). The count byte 0B
  // is one less than the 12 bytes after it, the version and eleven codes. The second 01 FE is no
  // command but the read length, two bytes less one, with its complement.
  peer.play({
      {hex("7F"), hex("79")},
      {hex("00 FF"), hex("79 0B 22 00 01 02 11 21 31 43 63 73 82 92 79")},
      {hex("01 FE"), hex("79 22 A5 5A 79")},
      {hex("02 FD"), hex("79 01 04 10 79")},
      {hex("11 EE"), hex("79")},
      {hex("1F FF F7 E0 F7"), hex("79")},
      {hex("01 FE"), hex("79 80 00")},
  });
  // Held by pointer because the client is built inside the capturing lambda and must outlive it
  // for the checks below.
  std::unique_ptr<Mcuload> client;
  const std::string out =
      stdout_of([&] { client = std::make_unique<Mcuload>(pty.slave_name(), 38400, 2); });
  peer.expect_played();

  EXPECT_EQ(client->boot_version(), "v2.2");
  EXPECT_EQ(hex_text(client->allowed_commands()), "00 01 02 11 21 31 43 63 73 82 92");
  // The option bytes are the two bytes that follow the version 22 in the GET_VERSION answer.
  EXPECT_EQ(hex_text(client->option_bytes()), "A5 5A");
  // The id arrives high byte first: 04 10 is 0x410.
  EXPECT_EQ(client->dev_id(), 0x410);
  // The size word arrives low byte first and counts KiB: 80 00 is 0x0080, so 128 * 1024 = 131072.
  EXPECT_EQ(client->get_flash_size(), 131072);
  EXPECT_EQ(client->get_flash_page_size(), 1024);
  // The number of leading colons is the level of the line. Verbosity 2 shows levels 1 and 2, so
  // the raw WR and RD lines of level 3 are missing here.
  EXPECT_EQ(out,
            ":Connecting to boot-loader\n"
            "::CMD_GET\n"
            ":BOOT_VERSION: v2.2\n"
            "::CMD_GET_VERSION\n"
            ":OPTION_BYTES: a5:5a\n"
            "::CMD_GET_ID\n"
            ":DEV_ID: 0410\n"
            ":READ_MEMORY: from 0x1ffff7e0 (2 Bytes)\n"
            "::CMD_READ_MEMORY(1ffff7e0, 2)\n"
            ":READ_MEMORY: done\n"
            ":FLASH_SIZE: 131072\n"
            ":FLASH_PAGE_SIZE: 1024\n");
}

// Runs the handshake once per chip and checks what the client derives from it: the version text,
// the command list, the chip id, and the flash and page sizes.
TEST(MculoadConstruction, IdentifiesChipsAndSizes) {
  // With eleven codes a GET answer is 15 bytes: ACK, count, version, the codes, ACK. Ten codes
  // make it 14, so the client's read cannot fill up.
  const Bytes tenCodes = hex("00 01 02 11 21 31 43 63 73 82");
  struct Case {
    const char* label;
    Script script;
    const char* version;
    Bytes commands;
    std::uint16_t chip;
    long long flashSize;
    long long pageSize;
  };
  // The last two bytes given to each script are the size word, low byte first: 00 01 is 256 KiB,
  // 40 00 is 64 KiB, 00 04 is 1024 KiB. The address of the word depends on the chip: 0x410 is read
  // at 1FFFF7E0 and 0x432 at 1FFFF7CC. The page size does not follow from the flash size alone:
  // 0x410 has 1024 at 128 KiB, but 0x432 has 2048 at 64 KiB.
  const Case cases[] = {
      {"sync answered by NACK",
       sync(0x1F) + get(kEraseSet) + get_version() + get_id(0x410) +
           read_block(0x1FFFF7E0, 2, {0x80, 0x00}),
       "v2.2", kEraseSet, 0x410, 131072, 1024},
      {"F1 with 256 KiB", identification(kEraseSet, 0x410, {0x00, 0x01}), "v2.2", kEraseSet, 0x410,
       262144, 2048},
      {"F3 boot loader 3.1 with 64 KiB",
       sync() + get(kExtendedEraseSet, 0x31) + get_version(0x31) + get_id(0x432) +
           read_block(0x1FFFF7CC, 2, {0x40, 0x00}),
       "v3.1", kExtendedEraseSet, 0x432, 65536, 2048},
      // Any other chip has its size word looked for at address 0.
      {"other chip", identification(kEraseSet, 0x413, {0x00, 0x04}), "v2.2", kEraseSet, 0x413,
       1048576, 2048},
      // Fewer codes than the 15 bytes asked for: taken once the read time-out ends.
      {"GET with ten codes", identification(tenCodes), "v2.2", tenCodes, 0x410, 131072, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new pseudo-terminal and peer for each case, so that no leftover byte or open port of one
    // case can reach the next.
    PtyPair pty;
    BootLoaderPeer peer(pty);
    peer.play(c.script);
    Mcuload client(pty.slave_name(), 38400, 0);
    peer.expect_played();
    EXPECT_EQ(client.boot_version(), c.version);
    EXPECT_EQ(hex_text(client.allowed_commands()), hex_text(c.commands));
    EXPECT_EQ(client.dev_id(), c.chip);
    EXPECT_EQ(client.get_flash_size(), c.flashSize);
    EXPECT_EQ(client.get_flash_page_size(), c.pageSize);
  }
}

// Breaks the handshake at one step after another. Each script ends with the bad answer, and the
// error text shows which check caught it.
TEST(MculoadConstruction, FailsOnBadAnswersAndLeavesThePortFree) {
  // Twelve codes make the answer 16 bytes, one more than the 15 the client reads. The last byte it
  // sees is then the code 44 where the closing ACK belongs, hence a missing ACK and not a wrong
  // length.
  const Bytes twelveCodes = hex("00 01 02 11 21 31 43 63 73 82 92 44");
  // The usual list without 01, so the client has to stop by itself before it sends GET_VERSION.
  const Bytes withoutGetVersion = hex("00 02 11 21 31 43 63 73 82 92");
  // The good part of the handshake that later cases share. A case appends just the exchange that
  // goes wrong.
  const Script upToGet = sync() + get(kEraseSet);
  const Script upToSizeRead = upToGet + get_version() + get_id(0x410);
  struct Case {
    const char* label;
    Script script;
    const char* error;
  };
  // A wrong count byte is a different failure from a missing ACK: with 0C for twelve bytes, or 02
  // for the two id bytes, the closing 79 is in its place and only the length check fails. The
  // short size word is acknowledged too, but brings one byte instead of two.
  const Case cases[] = {
      {"GET with twelve codes", sync() + get(twelveCodes),
       "NoAckCommandException: NoACK for command."},
      {"GET refused", sync() + Script{{hex("00 FF"), hex("1F")}},
       "NoAckCommandException: NoACK for command."},
      {"GET count byte one too many",
       sync() + Script{{hex("00 FF"), hex("79 0C 22 00 01 02 11 21 31 43 63 73 82 92 79")}},
       "UnexpectedAnswerException: CMD_GET command: wrong result length."},
      {"GET_VERSION not listed", sync() + get(withoutGetVersion),
       "CommandNotAllowedException: command 01: is not supported by this device."},
      {"GET_VERSION with another version", upToGet + get_version(0x31),
       "UnexpectedAnswerException: Version between GET and GET_VERSION are different."},
      {"GET_VERSION one byte short", upToGet + Script{{hex("01 FE"), hex("79 22 00 79")}},
       "UnexpectedAnswerException: CMD_GET_VERSION: wrong length of result"},
      {"GET_ID count byte wrong",
       upToGet + get_version() + Script{{hex("02 FD"), hex("79 02 04 10 79")}},
       "UnexpectedAnswerException: CMD_GET_ID: wrong result length."},
      {"flash-size word one byte short", upToSizeRead + read_block(0x1FFFF7E0, 2, {0x80}),
       "UnexpectedAnswerException: FLASH_SIZE: wrong result length."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PtyPair pty;
    BootLoaderPeer peer(pty);
    peer.play(c.script);
    // The client is a local of the lambda, so success would destroy it at once and give a text
    // other than the expected error.
    EXPECT_EQ(mcuload_error_of([&] { Mcuload client(pty.slave_name(), 38400, 0); }), c.error);
    peer.expect_played();
    // The failed constructor leaves no object to call disconnect() on, so the port must have been
    // released by the time the exception arrives here.
    platform::SerialPort again;
    EXPECT_NO_THROW(again.open(pty.slave_name(), other_settings()));
  }
}

// A failed size read does not fail the construction. The client is usable afterwards, and only the
// calls that depend on the size raise an error.
TEST(MculoadConstruction, RefusedFlashSizeReadLeavesTheSizeUnknown) {
  // A read-protected chip refuses READ_MEMORY at the command; one refusal may
  // be a disturbed exchange, so the read is asked twice.
  const Script upToSizeRead = sync() + get(kEraseSet) + get_version() + get_id(0x410);
  // Refusals at two different stages: here NACK answers the command itself, while addressRefused
  // accepts the command and gives NACK to the address. Only the first counts as a sign of read
  // protection.
  const Script commandRefused = {{hex("11 EE"), hex("1F")}};
  const Script addressRefused = {{hex("11 EE"), hex("79")}, {hex("1F FF F7 E0 F7"), hex("1F")}};
  // A dropped or garbled byte where the ACK belongs is no sign of protection.
  const Script commandGarbled = {{hex("11 EE"), hex("00")}};
  // The two explanations the client may give. The first needs NACK at the command in both tries;
  // if either try ended another way, the second applies.
  const std::string protectedText =
      "The flash size is unknown: the chip refused to read it (it may be read-protected).";
  const std::string garbledText =
      "The flash size is unknown: the chip's answers to reading it were not acknowledgements.";
  struct Case {
    const char* label;
    Script script;
    // Empty means the size must stay unknown, which also selects the second half of the loop body.
    std::optional<long long> flashSize;
    const char* sizeLine;
    std::string unknown;  // the error of what needs the size
  };
  // One good read is enough: after a refusal the second answer 80 00 still yields 131072. A
  // garbled try followed by a real refusal is reported as garbled, since a single NACK does not
  // prove protection.
  const Case cases[] = {
      {"refused twice, as under read protection", upToSizeRead + commandRefused + commandRefused,
       std::nullopt, ":FLASH_SIZE: unknown: the chip refused the read (it may be read-protected)\n",
       protectedText},
      {"refused once, then answered",
       upToSizeRead + addressRefused + read_block(0x1FFFF7E0, 2, {0x80, 0x00}), 131072,
       ":READ_MEMORY: done\n:FLASH_SIZE: 131072\n:FLASH_PAGE_SIZE: 1024\n", ""},
      {"answered with another byte, then refused", upToSizeRead + commandGarbled + commandRefused,
       std::nullopt,
       ":FLASH_SIZE: unknown: the chip's answers to the read were not acknowledgements\n",
       garbledText},
      {"the address refused twice", upToSizeRead + addressRefused + addressRefused, std::nullopt,
       ":FLASH_SIZE: unknown: the chip's answers to the read were not acknowledgements\n",
       garbledText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PtyPair pty;
    BootLoaderPeer peer(pty);
    peer.play(c.script);
    std::unique_ptr<Mcuload> client;
    const std::string out =
        stdout_of([&] { client = std::make_unique<Mcuload>(pty.slave_name(), 38400, 1); });
    peer.expect_played();
    ASSERT_TRUE(client);
    // The READ_MEMORY line appears twice because each try logs its own. Verbosity 1 leaves out the
    // level 2 command lines, so the two stand next to each other, and the line for the result must
    // be the very end of the output.
    EXPECT_TRUE(out.ends_with(std::string(":DEV_ID: 0410\n"
                                          ":READ_MEMORY: from 0x1ffff7e0 (2 Bytes)\n"
                                          ":READ_MEMORY: from 0x1ffff7e0 (2 Bytes)\n") +
                              c.sizeLine))
        << out;
    EXPECT_EQ(client->flash_size_known(), c.flashSize.has_value());
    if (c.flashSize) {
      EXPECT_EQ(client->get_flash_size(), *c.flashSize);
      // The checks below are for an unknown size only.
      continue;
    }
    // What needs the size refuses, with nothing sent.
    const std::string unknown = "FlashSizeUnknownException: " + c.unknown;
    EXPECT_EQ(mcuload_error_of([&] { client->get_flash_size(); }), unknown);
    EXPECT_EQ(mcuload_error_of([&] { client->get_flash_page_size(); }), unknown);
    // Pages are erased and written by number, so an update cannot be placed without the page size,
    // even for page 0 and two bytes of data.
    EXPECT_EQ(mcuload_error_of([&] {
                client->update_memory(Mcuload::FLASH_START, {1, 2}, {0});
              }),
              unknown);
    // Waits 50 ms for up to 16 bytes. An empty result shows that all three calls failed before
    // they used the port.
    EXPECT_EQ(hex_text(pty.read_master(16, 50ms)), "");
  }
}

// No peer is attached, so every sync byte goes unanswered. Expect this test to take about ten
// seconds.
TEST(MculoadConstruction, SilentBootLoaderFailsAfterTenOneSecondTries) {
  PtyPair pty;
  const auto start = std::chrono::steady_clock::now();
  std::string description;
  const std::string out = stdout_of([&] {
    try {
      Mcuload client(pty.slave_name(), 38400, 3);
      // Reached only if the constructor returns, which without an answer it must not do.
      ADD_FAILURE() << "connected";
    } catch (const flashing::ConnectingException& e) {
      description = e.description();
    }
  });
  const auto took = std::chrono::steady_clock::now() - start;

  // The text holds a single quote, so the description quotes it with double ones.
  EXPECT_EQ(description, "ConnectingException(\"Can't connect to MCU boot-loader.\",)");
  // Ten tries of one second each. The lower bound leaves half a second for timer inaccuracy, the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);
  // Asks for up to 64 bytes although ten are expected, so that an eleventh try would show up in
  // the comparison.
  EXPECT_EQ(hex_text(pty.read_master(64, 100ms)), hex_text(Bytes(10, 0x7F)));
  std::string expected = ":Connecting to boot-loader\n";
  // A read that timed out is still logged, with nothing after the colon and space.
  for (int i = 0; i < 10; ++i) expected += ":::WR: 7f\n:::RD: \n";
  EXPECT_EQ(out, expected);
  platform::SerialPort again;
  EXPECT_NO_THROW(again.open(pty.slave_name(), other_settings()));
}

// Opens a path that does not exist and a port that is already held. Both must arrive as
// SerialException, with the name of the port and the reason in the text.
TEST(MculoadConstruction, PortThatCannotBeOpenedRaisesSerialException) {
  PtyPair pty;
  // Must stay alive until the end of the test, because the second case depends on its lock.
  platform::SerialPort holder(pty.slave_name(), other_settings());  // keeps the port busy
  // The text says why, in the serial layer's words.
  const std::string missing = "/dev/tarvex-no-such-port";
  const std::pair<std::string, std::string> cases[] = {
      {missing, "No such file or directory"},
      {pty.slave_name(), "port is busy (already opened by another program)"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    try {
      Mcuload client(name, 38400, 0);
      ADD_FAILURE() << "construction succeeded";
    } catch (const flashing::SerialException& e) {
      const std::string text = "Error opening serial port: " + name + ": " + reason;
      EXPECT_EQ(std::string(e.what()), text);
      // A text without a single quote is quoted with single ones, unlike the connecting error
      // above, whose "Can't" calls for double quotes.
      EXPECT_EQ(e.description(), "SerialException('" + text + "',)");
    }
  }
  // The pseudo-terminal is still open on the master side, so a sync byte sent in spite of the
  // failed open would be seen here.
  EXPECT_EQ(hex_text(pty.read_master(1, 50ms)), "");
}

TEST(MculoadConstruction, PermissionDeniedNamesTheGroupThatOwnsTheDevice) {
  const testsupport::LockedFile port("mcuload_locked_port");
  // File permissions do not stop root, so the attempt has to run without privileges even when the
  // tests themselves run as root. The outcome comes back as text: the error, or "no error" if the
  // open went through.
  const auto text = testsupport::run_unprivileged([&] {
    try {
      Mcuload client(port.path(), 38400, 0);
    } catch (const flashing::SerialException& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  });
  // The result may be empty, so it is checked before it is dereferenced.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Error opening serial port: " + port.path() +
                       ": Permission denied; this user has no right to read and write the port");
}

// ---------------------------------------------------------------------------
// Single commands

TEST(MculoadCommands, WriteTheDocumentedBytes) {
  struct Case {
    const char* label;
    // The command list the boot loader reports at connection. It decides which erase command the
    // client picks.
    Bytes commands;
    std::function<Bytes(OpenMcuload&)> action;
    Script script;
    // Stays empty for the commands that return no data; their actions return an empty Bytes to
    // match.
    Bytes result = {};
  };
  const Bytes block = counting(256);
  // The data follows the ACK of the length frame in the same answer, so the 256 bytes are put
  // behind a 79.
  Bytes readAnswer = hex("79");
  readAnswer.insert(readAnswer.end(), block.begin(), block.end());
  // Counts go out as one less than the number: 256 bytes as FF, four as 03, one page as 00. The
  // frame ends with the XOR of its bytes, count included: 03^01^02^03^04 = 07 for the write, and
  // 01^01^02 = 02 for sectors 1 and 2. EXTENDED_ERASE uses two bytes for the count and for each
  // page, hence 00 00 00 05 05.
  const Case cases[] = {
      {"READ_MEMORY of 256 bytes",
       kEraseSet,
       [](OpenMcuload& c) { return c.read_memory(Mcuload::FLASH_START, 256); },
       {{hex("11 EE"), hex("79")}, {hex("08 00 00 00 08"), hex("79")}, {hex("FF 00"), readAnswer}},
       block},
      {"WRITE_MEMORY of four bytes",
       kEraseSet,
       [](OpenMcuload& c) {
         c.write_memory(Mcuload::FLASH_START, {0x01, 0x02, 0x03, 0x04});
         return Bytes{};
       },
       {{hex("31 CE"), hex("79")},
        {hex("08 00 00 00 08"), hex("79")},
        {hex("03 01 02 03 04 07"), hex("79")}}},
      {"ERASE of page 5",
       kEraseSet,
       [](OpenMcuload& c) {
         c.erase_blocks({5});
         return Bytes{};
       },
       {{hex("43 BC"), hex("79")}, {hex("00 05 05"), hex("79")}}},
      {"EXTENDED_ERASE of page 5",
       kExtendedEraseSet,
       [](OpenMcuload& c) {
         // The same call as in the case before. Only the command list differs, and it makes the
         // client send 44 with wide page numbers instead of 43.
         c.erase_blocks({5});
         return Bytes{};
       },
       {{hex("44 BB"), hex("79")}, {hex("00 00 00 05 05"), hex("79")}}},
      {"GO to the start of flash",
       kEraseSet,
       [](OpenMcuload& c) {
         c.cmd_go(Mcuload::FLASH_START);
         return Bytes{};
       },
       {{hex("21 DE"), hex("79")}, {hex("08 00 00 00 08"), hex("79")}}},
      {"global ERASE",
       kEraseSet,
       [](OpenMcuload& c) {
         c.mass_erase();
         return Bytes{};
       },
       {{hex("43 BC"), hex("79")}, {hex("FF 00"), hex("79")}}},
      {"EXTENDED_ERASE mass erase",
       kExtendedEraseSet,
       [](OpenMcuload& c) {
         // The wide form of the global erase: FF FF takes the place of the count, and its XOR is
         // 00. The short form sends FF with its complement 00.
         c.mass_erase();
         return Bytes{};
       },
       {{hex("44 BB"), hex("79")}, {hex("FF FF 00"), hex("79")}}},
      {"WRITE_PROTECT of sectors 1 and 2, then a new sync",
       kEraseSet,
       [](OpenMcuload& c) {
         c.cmd_write_protect({1, 2});
         return Bytes{};
       },
       {{hex("63 9C"), hex("79")}, {hex("01 01 02 02"), hex("79")}, {hex("7F"), hex("79")}}},
      // One ACK alone passes: the read of two bytes ends with the time-out.
      {"WRITE_UNPROTECT answered by a single ACK",
       kEraseSet,
       [](OpenMcuload& c) {
         c.cmd_write_unprotect();
         return Bytes{};
       },
       {{hex("73 8C"), hex("79")}, {hex("7F"), hex("79")}}},
      {"READOUT_PROTECT",
       kEraseSet,
       [](OpenMcuload& c) {
         c.cmd_readout_protect();
         return Bytes{};
       },
       // The byte too many is discarded before the new sync: one try does.
       {{hex("82 7D"), hex("79 79 55")}, {hex("7F"), hex("79")}}},
      {"READOUT_UNPROTECT, resync answered by NACK",
       kEraseSet,
       [](OpenMcuload& c) {
         // NACK after the new 7F counts as synchronised, just as in the first handshake.
         c.cmd_readout_unprotect();
         return Bytes{};
       },
       {{hex("92 6D"), hex("79 79")}, {hex("7F"), hex("1F")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PtyPair pty;
    BootLoaderPeer peer(pty);
    // The handshake is played to its end with the case's command list before the script of the
    // command itself is loaded.
    auto client = connected_client(pty, peer, 0, c.commands);
    peer.play(c.script);
    EXPECT_EQ(hex_text(c.action(*client)), hex_text(c.result));
    peer.expect_played();
  }
}

// The client checks the list from GET before it sends a command. The underscore methods are called
// directly because erase_blocks would pick the erase command that is listed.
TEST(MculoadCommands, CommandMissingFromTheListIsRefusedWithoutWriting) {
  struct Case {
    const char* label;
    Bytes commands;
    std::function<void(OpenMcuload&)> action;
    const char* error;
  };
  const Case cases[] = {
      {"ERASE on an EXTENDED_ERASE boot loader", kExtendedEraseSet,
       [](OpenMcuload& c) { c._cmd_erase({5}); },
       "CommandNotAllowedException: command 43: is not supported by this device."},
      {"EXTENDED_ERASE on an ERASE boot loader", kEraseSet,
       [](OpenMcuload& c) { c._cmd_extended_erase(); },
       "CommandNotAllowedException: command 44: is not supported by this device."},
      {"GO not listed", hex("00 01 02 11 31 43 63 73 82 92"),
       [](OpenMcuload& c) { c.cmd_go(Mcuload::FLASH_START); },
       "CommandNotAllowedException: command 21: is not supported by this device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PtyPair pty;
    BootLoaderPeer peer(pty);
    auto client = connected_client(pty, peer, 0, c.commands);
    EXPECT_EQ(mcuload_error_of([&] { c.action(*client); }), c.error);
    // The handshake has been consumed by now, so any byte found here would come from the refused
    // command.
    EXPECT_EQ(hex_text(pty.read_master(1, 50ms)), "");
  }
}

// Uses one client for all the failures in turn. Each exchange therefore also shows that the error
// before it left no stray byte or state behind.
TEST_F(MculoadOnPty, RefusalsAndSilenceRaiseTheirErrorsAndTheClientGoesOn) {
  auto client = connect();
  const auto go = [&] { client->cmd_go(Mcuload::FLASH_START); };
  // Any byte other than ACK refuses a data phase.
  for (const char* answer : {"1F", "00", "7F", "A5"}) {
    SCOPED_TRACE(answer);
    // The command is accepted and the address is not, which gives the data error. The same 1F in
    // answer to the command itself gives the command error further down.
    peer.play({{hex("21 DE"), hex("79")}, {hex("08 00 00 00 08"), hex(answer)}});
    EXPECT_EQ(mcuload_error_of(go), "NoAckDataException: NoACK for data.");
    peer.expect_played();
  }
  peer.play({{hex("21 DE"), hex("1F")}});
  EXPECT_EQ(mcuload_error_of(go), "NoAckCommandException: NoACK for command.");
  peer.expect_played();

  // An empty answer lets the read run into its time-out, and that is reported apart from a
  // refusal.
  peer.play({{hex("21 DE"), {}}});
  EXPECT_EQ(mcuload_error_of(go), "NoAnswerException: No answer.");
  peer.expect_played();

  // After six failures a normal exchange still succeeds on the same connection.
  peer.play({{hex("21 DE"), hex("79")}, {hex("08 00 00 00 08"), hex("79")}});
  EXPECT_EQ(mcuload_error_of(go), "no error");
  peer.expect_played();
}

// read_memory asks for 16 bytes and gets five, then none, after proper ACKs. It does not raise an
// error, so a caller that needs the full length has to compare sizes itself, as the flash-size
// read does.
TEST_F(MculoadOnPty, ReadDataStoppingShortIsReturnedAsReceived) {
  auto client = connect();
  for (const Bytes& data : {hex("01 02 03 04 05"), Bytes{}}) {
    SCOPED_TRACE(data.size());
    peer.play(read_block(Mcuload::FLASH_START, 16, data));
    EXPECT_EQ(hex_text(client->read_memory(Mcuload::FLASH_START, 16)), hex_text(data));
    peer.expect_played();
  }
}

TEST_F(MculoadOnPty, SerialErrorsPassThroughUnchanged) {
  auto client = connect();
  // With the master side closed, the client's next use of the port fails in the serial layer.
  pty.close_master();
  try {
    client->cmd_go(Mcuload::FLASH_START);
    ADD_FAILURE() << "no error";
  } catch (const flashing::MculoadException& e) {
    // A failure to open the port is turned into the client's own SerialException, but an error on
    // an open port must keep its type. This handler comes first to catch such a conversion.
    ADD_FAILURE() << "converted into " << e.description();
  } catch (const platform::SerialError& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

TEST_F(MculoadOnPty, ExitBootloaderKeepsThePortAndDisconnectReleasesIt) {
  auto client = connect();
  // The script is empty: leaving the boot loader has no exchange of its own.
  run({}, [&] { client->exit_bootloader(); });
  // Still open: the next command goes out.
  run({{hex("21 DE"), hex("79")}, {hex("08 00 00 00 08"), hex("79")}},
      [&] { client->cmd_go(Mcuload::FLASH_START); });
  // The client object still exists when the port is opened again, so it is disconnect() that frees
  // the port and not the destructor.
  client->disconnect();
  platform::SerialPort again;
  EXPECT_NO_THROW(again.open(pty.slave_name(), other_settings()));
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST(MculoadLog, PrintsLinesUpToTheVerbosity) {
  // One call of log() and the exact text it must print at the given verbosity; an empty line means
  // nothing is printed.
  struct Case {
    int verbosity;
    const char* message;
    const char* operation;
    int level;
    const char* line;
  };
  // A message is printed when its level is not above the verbosity. It gets one colon per level,
  // then the operation with a colon and space if there is one: level 1 with DEV_ID gives ":DEV_ID:
  // 0410".
  const Case cases[] = {
      {0, "plain", "", 0, "plain\n"},
      {0, "12 errors", "VERIFY", 0, "VERIFY: 12 errors\n"},
      {0, "hidden", "OP", 1, ""},
      {1, "MASS_ERASE", "", 1, ":MASS_ERASE\n"},
      {1, "0410", "DEV_ID", 1, ":DEV_ID: 0410\n"},
      {1, "hidden", "", 2, ""},
      {3, "7f", "WR", 3, ":::WR: 7f\n"},
      {3, "level two", "", 2, "::level two\n"},
  };
  // The verbosity is fixed at construction, so each value needs its own client. A case with a
  // verbosity that is not in this list would be skipped without notice.
  for (int verbosity : {0, 1, 3}) {
    PtyPair pty;
    BootLoaderPeer peer(pty);
    peer.play(identification());
    std::unique_ptr<Mcuload> client;
    // The output of the handshake is captured and dropped here, so that it stays out of the test's
    // own output.
    stdout_of([&] { client = std::make_unique<Mcuload>(pty.slave_name(), 38400, verbosity); });
    peer.expect_played();
    for (const Case& c : cases) {
      if (c.verbosity != verbosity) continue;
      SCOPED_TRACE(std::string(c.operation) + " " + c.message);
      EXPECT_EQ(stdout_of([&] { client->log(c.message, c.operation, c.level); }), c.line);
    }
  }
}

// Checks two excerpts of the trace instead of the whole text: the start of the handshake and its
// last read.
TEST(MculoadLog, TracesEveryWriteAndReadAtVerbosityThree) {
  PtyPair pty;
  BootLoaderPeer peer(pty);
  peer.play(identification());
  const std::string out = stdout_of([&] { Mcuload client(pty.slave_name(), 38400, 3); });
  peer.expect_played();
  EXPECT_NE(out.find(":Connecting to boot-loader\n:::WR: 7f\n:::RD: 79\n::CMD_GET\n"
                     ":::WR: 00:ff\n:::RD: 79:0b:22:00:01:02:11:21:31:43:63:73:82:92:79\n"),
            std::string::npos)
      << out;
  // The ACK of the length frame and the data are two separate reads, and so two RD lines, while
  // the GET answer above is read in one piece with both its ACKs.
  EXPECT_NE(out.find(":::WR: 1f:ff:f7:e0:f7\n:::RD: 79\n:::WR: 01:fe\n:::RD: 79\n:::RD: 80:00\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace flashtest
