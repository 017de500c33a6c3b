// Block reads and writes, page erase and rewrite, mass erase and progress
// reports of the boot-loader client against a scripted boot loader.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootloader_peer.h"
#include "flashing/mcuload.h"
#include "support/pty_pair.h"

namespace flashtest {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;
// Plays scripted exchanges against a client on a pseudo-terminal and checks what it sends, what
// progress it reports and what it prints. A typical test connects a client, joins exchanges into a
// Script with + and hands run() that script with the action to perform. Reports gather in a vector
// through record_reports, and stdout_of captures the log, whose detail follows the verbosity
// passed to connect. The client has to be connected before its script plays, since the scripts
// cover just the operation under test. The mass-erase and argument tests build their own PtyPair
// and peer instead.
constexpr std::uint32_t kFlash = Mcuload::FLASH_START;
constexpr int W = Mcuload::PROGRESS_WRITE;
constexpr int V = Mcuload::PROGRESS_VERIFY;
constexpr int U = Mcuload::PROGRESS_UPDATE;

// Bytes that differ from block to block, so a block sent twice or out of order shows.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes out(n);
  // The factor 7 and the modulus 251 share no divisor, so values repeat after 251 bytes rather
  // than 256 and neighbouring blocks differ. With seed 1 the bytes at offsets 0, 256 and 512 are
  // 13, 48 and 83. No value exceeds 250, so an 0xFF among expected data bytes can only be padding.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) % 251);
  return out;
}

// Copies the half-open range from..to, so adjoining slices share a bound, as in 0 to 256 and 256
// to 512. Nothing clips the range: from must not exceed to, and to must not exceed data.size().
Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST_F(MculoadOnPty, WriteMemoryCutsTheDataIntoBlocksAndReportsEach) {
  auto client = connect(1);
  std::vector<Report> reports;
  record_reports(*client, reports);
  const Bytes data = pattern(600);
  std::string out;
  // 600 bytes split into 256 + 256 + 88. The last block is already 22 whole words, so no padding
  // enters this script.
  run(write_block(0x08000000, slice(data, 0, 256)) +
          write_block(0x08000100, slice(data, 256, 512)) +
          write_block(0x08000200, slice(data, 512, 600)),
      [&] { out = stdout_of([&] { client->write_memory(kFlash, data); }); });
  // The first report comes with 0 bytes done, then one follows each block. The finished flag is
  // set just on the report where done reaches the total.
  EXPECT_EQ(
      reports,
      (std::vector<Report>{
          {W, 0, 600, false}, {W, 256, 600, false}, {W, 512, 600, false}, {W, 600, 600, true}}));
  EXPECT_EQ(out, ":WRITE_MEMORY: from 0x08000000 (600 Bytes)\n:WRITE_MEMORY: done\n");
}

TEST_F(MculoadOnPty, SizedReadJoinsTheBlocksAndReportsEachToEverySubscription) {
  auto client = connect(1);
  std::vector<Report> reports;
  record_reports(*client, reports);
  record_reports(*client, reports);  // registered twice: called twice
  const Bytes data = pattern(600);
  Bytes result;
  std::string out;
  // The last request asks for the 88 bytes that remain, not a full 256, so a sized read does not
  // reach past the range the caller named.
  run(read_block(0x08000000, 256, slice(data, 0, 256)) +
          read_block(0x08000100, 256, slice(data, 256, 512)) +
          read_block(0x08000200, 88, slice(data, 512, 600)),
      [&] { out = stdout_of([&] { result = client->read_memory(kFlash, 600); }); });
  EXPECT_EQ(hex_text(result), hex_text(data));
  // Both subscriptions get a report before the next block's report goes out, which is why equal
  // entries stand in pairs rather than as two full sequences.
  EXPECT_EQ(reports, (std::vector<Report>{{V, 0, 600, false},
                                          {V, 0, 600, false},
                                          {V, 256, 600, false},
                                          {V, 256, 600, false},
                                          {V, 512, 600, false},
                                          {V, 512, 600, false},
                                          {V, 600, 600, true},
                                          {V, 600, 600, true}}));
  EXPECT_EQ(out, ":READ_MEMORY: from 0x08000000 (600 Bytes)\n:READ_MEMORY: done\n");
}

// An operation with nothing to do still owes its listeners one finished report, 0 of 0, so that a
// progress display can close. Turning progress off removes that report but not the log lines. The
// update case passes 100 bytes of image, yet its total is 0, because the total is derived from the
// page list.
TEST_F(MculoadOnPty, EmptyOperationsReportFinishedWithoutAnExchange) {
  auto client = connect(1);
  std::vector<Report> reports;
  record_reports(*client, reports);
  struct Case {
    const char* label;
    std::function<void()> action;
    std::vector<Report> reports;
    const char* out;
  };
  const Case cases[] = {
      {"sized read of 0 bytes",
       [&] { EXPECT_TRUE(client->read_memory(kFlash, 0).empty()); },
       {{V, 0, 0, true}},
       ":READ_MEMORY: from 0x08000000 (0 Bytes)\n:READ_MEMORY: done\n"},
      {"sized read of 0 bytes, progress off",
       [&] { EXPECT_TRUE(client->read_memory(kFlash, 0, false).empty()); },
       {},
       ":READ_MEMORY: from 0x08000000 (0 Bytes)\n:READ_MEMORY: done\n"},
      {"write of no data",
       [&] { client->write_memory(kFlash, {}); },
       {{W, 0, 0, true}},
       ":WRITE_MEMORY: from 0x08000000 (0 Bytes)\n:WRITE_MEMORY: done\n"},
      {"update of no pages",
       [&] { client->update_memory(kFlash, pattern(100), {}); },
       {{U, 0, 0, true}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reports.clear();
    std::string out;
    // The empty script stands for an operation that exchanges nothing with the boot loader.
    run({}, [&] { out = stdout_of(c.action); });
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(MculoadOnPty, EraseBlocksSendsTheDistinctPagesInOrder) {
  auto client = connect(2);
  std::string out;
  // The list 7, 3, 7 is sorted and stripped of its duplicate before it is sent. The frame holds
  // the count less one (01), the pages 03 and 07, and the XOR of those bytes: 01 ^ 03 ^ 07 = 05.
  // The command byte goes out with its complement, 43 and BC.
  run({{hex("43 BC"), hex("79")}, {hex("01 03 07 05"), hex("79")}}, [&] {
    out = stdout_of([&] { client->erase_blocks({7, 3, 7}); });
  });
  EXPECT_EQ(out, ":ERASE_BLOCKS: 3,7\n::CMD_ERASE([3, 7])\n");
}

TEST_F(MculoadOnPty, ExtendedEraseSendsTwoBytePageNumbers) {
  auto client = connect(2, kExtendedEraseSet);
  std::string out;
  // Count and pages are two bytes each here, high byte first: 00 01 for two pages, 00 03, and 01
  // 2C for page 300. The check byte is still a single XOR over them all, 2F.
  run({{hex("44 BB"), hex("79")}, {hex("00 01 00 03 01 2C 2F"), hex("79")}}, [&] {
    out = stdout_of([&] { client->erase_blocks({300, 3}); });
  });
  EXPECT_EQ(out, ":ERASE_BLOCKS: 3,300\n::CMD_EXTENDED_ERASE\n");
}

TEST_F(MculoadOnPty, UpdateMemoryRewritesThePagesInTheOrderGiven) {
  auto client = connect(1);
  // The offsets below are computed with 1024-byte pages, so another page size would make the whole
  // script meaningless; the assertion stops the test first.
  ASSERT_EQ(client->get_flash_page_size(), 1024);
  std::vector<Report> reports;
  record_reports(*client, reports);
  const Bytes image = pattern(4096, 5);
  Script script;
  // Unlike erase_blocks, which sorts, an update keeps the caller's order: page 3 is erased and
  // written in full before page 1 is touched. A page therefore is not left erased while other
  // pages are being handled.
  for (int page : {3, 1}) {
    script = script + erase_pages({page});
    // Each page takes four blocks of 256 bytes. Page 3 covers image offsets 3072 to 4096, which
    // land at 0x08000C00 and up.
    for (std::size_t at = page * 1024u; at < (page + 1) * 1024u; at += 256) {
      script =
          script + write_block(kFlash + static_cast<std::uint32_t>(at), slice(image, at, at + 256));
    }
  }
  std::string out;
  run(script, [&] { out = stdout_of([&] { client->update_memory(kFlash, image, {3, 1}); }); });
  // Progress runs over the whole update, 2 pages of 1024 bytes, and does not restart with the
  // second page. The writes inside the update add no reports of kind W; one opening report and
  // eight block reports of kind U are all that is expected.
  std::vector<Report> expected{{U, 0, 2048, false}};
  for (long long done = 256; done <= 2048; done += 256)
    expected.push_back({U, done, 2048, done == 2048});
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(out,
            ":ERASE_BLOCKS: 3\n:WRITE_MEMORY: from 0x08000c00 (1024 Bytes)\n:WRITE_MEMORY: done\n"
            ":ERASE_BLOCKS: 1\n:WRITE_MEMORY: from 0x08000400 (1024 Bytes)\n:WRITE_MEMORY: done\n");
}

TEST_F(MculoadOnPty, UpdateMemoryBeyondTheImageEndWritesWhatThereIs) {
  auto client = connect(1);
  std::vector<Report> reports;
  record_reports(*client, reports);
  // The image covers page 0 and the first 98 bytes of page 1. Page 2 lies wholly behind its end.
  const Bytes image = pattern(1024 + 98);
  Bytes lastSlice = slice(image, 1024, 1122);
  lastSlice.insert(lastSlice.end(), 2, 0xFF);  // whole words only
  std::string out;
  // Page 2 is erased although the image has nothing for it, and no write command follows. Page 1
  // gets 98 bytes plus 2 of padding, 100 in all.
  run(erase_pages({1}) + write_block(0x08000400, lastSlice) + erase_pages({2}), [&] {
    out = stdout_of([&] { client->update_memory(kFlash, image, {1, 2}); });
  });
  // Done counts image bytes, so it stands at 98 and not at the padded 100. The total counts full
  // pages, 2 * 1024, and so is not reached here: no report carries the finished flag.
  EXPECT_EQ(reports, (std::vector<Report>{{U, 0, 2048, false}, {U, 98, 2048, false}}));
  EXPECT_EQ(out,
            ":ERASE_BLOCKS: 1\n:WRITE_MEMORY: from 0x08000400 (1024 Bytes)\n:WRITE_MEMORY: done\n"
            ":ERASE_BLOCKS: 2\n:WRITE_MEMORY: from 0x08000800 (1024 Bytes)\n:WRITE_MEMORY: done\n");
}

TEST_F(MculoadOnPty, UpdateMemoryTakesMorePagesThanOneEraseListCarries) {
  auto client = connect();
  // An erase list of 256 pages is refused when given to erase_blocks on this command, but an
  // update erases page by page, so its list may be longer. Numbers 0 to 255 each still fit the
  // one-byte page field.
  std::vector<int> pages(256);
  std::iota(pages.begin(), pages.end(), 0);
  Script script;
  for (int page : pages) script = script + erase_pages({page});
  // With an empty image the script consists of 256 erases and no write.
  run(script, [&] { client->update_memory(kFlash, {}, pages, false); });
}

TEST_F(MculoadOnPty, RefusedBlocksAreLoggedAndTheWriteGoesOn) {
  auto client = connect(1);
  std::vector<Report> reports;
  record_reports(*client, reports);
  const Bytes data = pattern(600);
  std::string out;
  flashing::WriteReport written;
  // The 0x1F replies are passed in different arguments for the first two blocks; both end up as
  // the same logged data error, and the third block is still sent.
  run(write_block(0x08000000, slice(data, 0, 256), 0x79, 0x1F) +
          write_block(0x08000100, slice(data, 256, 512), 0x1F) +
          write_block(0x08000200, slice(data, 512, 600)),
      [&] { out = stdout_of([&] { written = client->write_memory(kFlash, data); }); });
  // The caller learns which bytes did not reach the flash.
  ASSERT_EQ(written.refused.size(), 2u);
  EXPECT_EQ(written.refused[0].address, 0x08000000u);
  EXPECT_EQ(written.refused[1].address, 0x08000100u);
  EXPECT_EQ(written.refused_bytes(), 512u);
  EXPECT_FALSE(written.complete());
  // Progress measures blocks dealt with, not blocks stored: the refused ones are counted and the
  // run ends as finished. Success has to be read from the returned report.
  EXPECT_EQ(
      reports,
      (std::vector<Report>{
          {W, 0, 600, false}, {W, 256, 600, false}, {W, 512, 600, false}, {W, 600, 600, true}}));
  EXPECT_EQ(out,
            ":WRITE_MEMORY: from 0x08000000 (600 Bytes)\n"
            ":ErrorNoAckDataException('NoACK for data.',)\n"
            ":ErrorNoAckDataException('NoACK for data.',)\n"
            ":WRITE_MEMORY: done\n");
}

TEST_F(MculoadOnPty, RefusedWriteCommandEndsTheWrite) {
  auto client = connect();
  std::vector<Report> reports;
  record_reports(*client, reports);
  const Bytes data = pattern(600);
  // A refusal of the command itself, in contrast to a refused block, throws and abandons the rest.
  // The third block is never requested, and the reports stop at 256 without a finished one.
  run(write_block(0x08000000, slice(data, 0, 256)) + Script{{hex("31 CE"), hex("1F")}}, [&] {
    EXPECT_EQ(mcuload_error_of([&] { client->write_memory(kFlash, data); }),
              "NoAckCommandException: NoACK for command.");
  });
  EXPECT_EQ(reports, (std::vector<Report>{{W, 0, 600, false}, {W, 256, 600, false}}));
}

TEST_F(MculoadOnPty, OpenEndedReadAsksTwiceInsideTheFlashBeforeARefusalEndsIt) {
  // The client knows 128 KiB of flash from its identification.
  const auto refused = [](std::uint32_t address) {
    // The read command is acknowledged and the refusal comes at the address, sent high byte first
    // with its check byte.
    return Script{
        {hex("11 EE"), hex("79")},
        {with_check({static_cast<std::uint8_t>(address >> 24),
                     static_cast<std::uint8_t>(address >> 16),
                     static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}),
         hex("1F")}};
  };
  const Bytes data = pattern(768);
  struct Case {
    const char* label;
    std::uint32_t from;
    Script script;
    Bytes result;
    std::string out;
  };
  // The flash ends at 0x08000000 + 0x20000 = 0x08020000. Below that, a refused address is asked
  // for once more, and a successful block restores that second chance: the first case survives a
  // refusal at 0x08000200 and still asks twice at 0x08000300. The last case reads 256 bytes from
  // 0x0801FF00, arrives exactly at the end, and stops on a single refusal. A refusal ends the read
  // normally, returning the bytes gathered so far.
  const Case cases[] = {
      {"one refusal inside the flash is asked again", kFlash,
       read_block(0x08000000, 256, slice(data, 0, 256)) +
           read_block(0x08000100, 256, slice(data, 256, 512)) + refused(0x08000200) +
           read_block(0x08000200, 256, slice(data, 512, 768)) + refused(0x08000300) +
           refused(0x08000300),
       data, ":READ_MEMORY: address=0x08000000\n:READ_MEMORY: done (768 Bytes)\n"},
      {"a second refusal ends the read", kFlash,
       read_block(0x08000000, 256, slice(data, 0, 256)) +
           read_block(0x08000100, 256, slice(data, 256, 512)) + refused(0x08000200) +
           refused(0x08000200),
       slice(data, 0, 512), ":READ_MEMORY: address=0x08000000\n:READ_MEMORY: done (512 Bytes)\n"},
      {"past the end of the flash one refusal ends it", 0x0801FF00,
       read_block(0x0801FF00, 256, slice(data, 0, 256)) + refused(0x08020000), slice(data, 0, 256),
       ":READ_MEMORY: address=0x0801ff00\n:READ_MEMORY: done (256 Bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = connect(1);
    std::vector<Report> reports;
    record_reports(*client, reports);
    Bytes result;
    std::string out;
    run(c.script, [&] { out = stdout_of([&] { result = client->read_memory(c.from); }); });
    EXPECT_EQ(hex_text(result), hex_text(c.result));
    // Without a size there is no total to measure against, so an open-ended read reports no
    // progress even with a listener registered.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(MculoadOnPty, OpenEndedReadStopsAtTheEndOfTheAddressSpace) {
  auto client = connect(1);
  const Bytes data = pattern(384);
  Bytes result;
  std::string out;
  // From 0xFFFFFE80 there are 384 bytes left in 32 bits. After the first block 0xFFFFFF80 remains,
  // where only 128 bytes fit, so the request is shortened. The read then ends without a refusal,
  // as the next address would wrap to 0.
  run(read_block(0xFFFFFE80, 256, slice(data, 0, 256)) +
          read_block(0xFFFFFF80, 128, slice(data, 256, 384)),
      [&] { out = stdout_of([&] { result = client->read_memory(0xFFFFFE80); }); });
  EXPECT_EQ(hex_text(result), hex_text(data));
  EXPECT_EQ(out, ":READ_MEMORY: address=0xfffffe80\n:READ_MEMORY: done (384 Bytes)\n");
}

// Mass erase uses the erase command the boot loader listed. If that is refused, in either phase,
// the client sets readout protection (82 7D) and removes it again (92 6D), since removing it makes
// the chip erase its flash. A refusal to set protection does not stop the sequence. After each
// accepted step the device restarts, so 7F must be sent to synchronise again; in the last case a
// 1F answer to it is tolerated.
TEST(MculoadMassErase, UsesTheOfferedCommandAndFallsBackToReadProtection) {
  struct Case {
    const char* label;
    Bytes commands;
    Script script;
    const char* out;
  };
  const Case cases[] = {
      {"ERASE offered",
       kEraseSet,
       {{hex("43 BC"), hex("79")}, {hex("FF 00"), hex("79")}},
       ":MASS_ERASE\n"},
      {"EXTENDED_ERASE accepted",
       kExtendedEraseSet,
       {{hex("44 BB"), hex("79")}, {hex("FF FF 00"), hex("79")}},
       ":MASS_ERASE\n"},
      {"EXTENDED_ERASE refused at the data phase, READOUT_PROTECT refused",
       kExtendedEraseSet,
       {{hex("44 BB"), hex("79")},
        {hex("FF FF 00"), hex("1F")},
        {hex("82 7D"), hex("1F")},
        {hex("92 6D"), hex("79 79")},
        {hex("7F"), hex("79")}},
       ":MASS_ERASE\n:Removed readout protection, device is restarted\n"
       ":Connecting to boot-loader\n"},
      {"EXTENDED_ERASE refused at the command phase",
       kExtendedEraseSet,
       {{hex("44 BB"), hex("1F")},
        {hex("82 7D"), hex("79 79")},
        {hex("7F"), hex("79")},
        {hex("92 6D"), hex("79 79")},
        {hex("7F"), hex("1F")}},
       ":MASS_ERASE\n:Set readout protection, device is restarted\n:Connecting to boot-loader\n"
       ":Removed readout protection, device is restarted\n:Connecting to boot-loader\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh terminal and peer for each case keep one case's leftover bytes out of the next. The
    // peer refers to the terminal, so it is declared after it and destroyed first.
    PtyPair pty;
    BootLoaderPeer peer(pty);
    auto client = connected_client(pty, peer, 1, c.commands);
    peer.play(c.script);
    EXPECT_EQ(stdout_of([&] { client->mass_erase(); }), c.out);
    // Catches a client that stops early with matching output but exchanges still outstanding.
    peer.expect_played();
    // The identification stays as it was.
    EXPECT_EQ(hex_text(client->allowed_commands()), hex_text(c.commands));
  }
}

TEST(MculoadArguments, OutOfRangeArgumentsAreRefusedBeforeAnythingIsSent) {
  // Each page number is valid; it is the count that fails. 256 pages would give the count byte
  // 255, or 0xFF, which is the code that the mass-erase frame FF 00 uses.
  std::vector<int> allBytePages(256);
  std::iota(allBytePages.begin(), allBytePages.end(), 0);
  // 0xFFF1 pages would need the count code 0xFFF0, which is reserved.
  std::vector<int> allWordPages(0xFFF1);
  std::iota(allWordPages.begin(), allWordPages.end(), 0);
  struct Case {
    const char* label;
    std::function<void(OpenMcuload&)> action;
    const char* fragment;  // of the message
  };
  const Case eraseCases[] = {
      {"empty page list", [](OpenMcuload& c) { c.erase_blocks({}); }, "empty"},
      {"page 256",
       [](OpenMcuload& c) {
         // Page 3 alone would be acceptable. One bad entry refuses the whole list, so no part of
         // it is erased.
         c.erase_blocks({3, 256});
       },
       "256"},
      {"negative page", [](OpenMcuload& c) { c.erase_blocks({-1}); }, "-1"},
      {"256 pages in one ERASE", [&](OpenMcuload& c) { c.erase_blocks(allBytePages); }, "256"},
      {"negative page in an update",
       [](OpenMcuload& c) {
         // Page 1 comes first and is valid, yet nothing may be sent: an update has to check its
         // whole list before the first erase, or it would fail with a page already gone.
         c.update_memory(kFlash, pattern(4096), {1, -2});
       },
       "-2"},
      {"page 300 in an update on ERASE",
       [](OpenMcuload& c) { c.update_memory(kFlash, pattern(4096), {300}); }, "300"},
      {"empty sector list", [](OpenMcuload& c) { c.cmd_write_protect({}); }, "empty"},
      {"sector 256", [](OpenMcuload& c) { c.cmd_write_protect({256}); }, "256"},
      {"negative sector", [](OpenMcuload& c) { c.cmd_write_protect({-3}); }, "-3"},
      {"read block of 0", [](OpenMcuload& c) { c._cmd_read_memory(kFlash, 0); }, "length 0"},
      {"read block of 257", [](OpenMcuload& c) { c._cmd_read_memory(kFlash, 257); }, "length 257"},
      {"write block of 0", [](OpenMcuload& c) { c._cmd_write_memory(kFlash, {}); }, "length 0"},
      {"write block of 257", [](OpenMcuload& c) { c._cmd_write_memory(kFlash, pattern(257)); },
       "length 257"},
      {"negative read size", [](OpenMcuload& c) { c.read_memory(kFlash, -1); }, "-1"},
      {"read past the address space", [](OpenMcuload& c) { c.read_memory(0xFFFFFF00, 512); },
       "0xffffff00"},
      {"write past the address space",
       [](OpenMcuload& c) {
         // The first byte would still fit at the last address; the second would not. The range is
         // judged as a whole before any block goes out.
         c.write_memory(0xFFFFFFFF, {1, 2});
       },
       "0xffffffff"},
  };
  const Case extendedCases[] = {
      {"page 65536", [](OpenMcuload& c) { c.erase_blocks({65536}); }, "65536"},
      {"65521 pages", [&](OpenMcuload& c) { c.erase_blocks(allWordPages); }, "65521"},
      {"empty list", [](OpenMcuload& c) { c._cmd_extended_erase(std::vector<int>{}); }, "empty"},
  };
  const auto check = [](const Bytes& commands, const auto& cases) {
    PtyPair pty;
    BootLoaderPeer peer(pty);
    // One connection serves all cases of a command set, which works because a refused call leaves
    // nothing on the line.
    auto client = connected_client(pty, peer, 0, commands);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      try {
        c.action(*client);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      }
      // Waits up to 20 ms on the device side for a single byte. Silence shows that the check ran
      // before the send, not merely that an exception came.
      EXPECT_EQ(hex_text(pty.read_master(1, 20ms)), "");
    }
  };
  check(kEraseSet, eraseCases);
  check(kExtendedEraseSet, extendedCases);
}

TEST_F(MculoadOnPty, WriteBlockOfNoWholeWordIsPaddedWithErasedBytes) {
  auto client = connect(2);
  std::vector<Report> reports;
  record_reports(*client, reports);
  std::string out;
  // Five bytes grow to eight: the length byte is 07, the count less one, and FF fills the last
  // three places. The check byte covers length, data and padding: 07 ^ 01 ^ 02 ^ 03 ^ 04 ^ 05 =
  // 06, and three FF turn it into F9.
  run({{hex("31 CE"), hex("79")},
       {hex("08 00 00 00 08"), hex("79")},
       {hex("07 01 02 03 04 05 FF FF FF F9"), hex("79")}},
      [&] { out = stdout_of([&] {
              client->write_memory(kFlash, {1, 2, 3, 4, 5});
            }); });
  EXPECT_EQ(out,
            ":WRITE_MEMORY: from 0x08000000 (5 Bytes)\n::CMD_WRITE_MEMORY(08000000, 8)\n"
            ":WRITE_MEMORY: done\n");
  // The reports keep to the caller's 5 bytes, while the command log shows the 8 that were sent.
  EXPECT_EQ(reports, (std::vector<Report>{{W, 0, 5, false}, {W, 5, 5, true}}));
}

}  // namespace
}  // namespace flashtest
