// The simulated STM32 boot loader, byte for byte through its pseudo-terminal:
// synchronisation, each command of AN3155 with its refusals, flash behaviour,
// protection, time-outs and injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include "sim/flash_model.h"
#include "test_bootloader_host.h"

namespace {

using namespace bltest;

// Codes as they go on the wire, where each is followed by its complement: WRITE travels as 0x31
// 0xCE. ERASE and EXTENDED_ERASE are alternatives: a device set up for one refuses the other with
// a NACK.
constexpr std::uint8_t GET = 0x00, GET_VERSION = 0x01, GET_ID = 0x02, READ = 0x11, GO = 0x21,
                       WRITE = 0x31, ERASE = 0x43, EXTENDED_ERASE = 0x44, WRITE_PROTECT = 0x63,
                       WRITE_UNPROTECT = 0x73, READOUT_PROTECT = 0x82, READOUT_UNPROTECT = 0x92;

// One frame the host writes and the answer it must get back; an empty answer
// means the frame is only written.
struct Step {
  Bytes send;
  Bytes expect;
};

// Plays the frames in order, asking for as many bytes as each step expects. A mismatch is recorded
// without stopping the loop, so later steps may fail merely because an earlier one did; start with
// the lowest step number reported.
void run_steps(BootHost& host, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.expect.empty()) {
      host.port.write(step.send);
      continue;
    }
    EXPECT_EQ(hex(host.talk(step.send, step.expect.size())), hex(step.expect))
        << "step " << i << ", sent " << hex(step.send);
  }
}

// A READ_MEMORY exchange; the answer to the length frame is the ACK and the data.
std::vector<Step> read_steps(std::uint32_t at, const Bytes& expected) {
  // The length travels as the count minus one, so 1 byte is 0x00 and 256 bytes are 0xFF. The
  // expected data must hold 1 to 256 bytes: an empty block would wrap to 0xFF and ask for 256.
  auto n = static_cast<std::uint8_t>(expected.size() - 1);
  // The length frame is guarded by its complement: four bytes give 0x03 0xFC. The cast is needed
  // because ~ works on int, which may not narrow inside braces.
  return {{command(READ), {ACK}},
          {address(at), {ACK}},
          {{n, static_cast<std::uint8_t>(~n)}, Bytes{ACK} + expected}};
}

// Here the length byte belongs to the checksummed frame, so it is put before the data ahead of the
// call to checked(). Data of 01 02 03 04 becomes 03 01 02 03 04 07, the last byte being the XOR of
// the others. The boot loader wants whole words; a block of three bytes is refused.
std::vector<Step> write_steps(std::uint32_t at, const Bytes& data) {
  return {{command(WRITE), {ACK}},
          {address(at), {ACK}},
          {checked(Bytes{static_cast<std::uint8_t>(data.size() - 1)} + data), {ACK}}};
}

// Copies n bytes. Nothing checks the range, so from + n must not exceed the size of the source.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t n) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + n);
}

// The whole answer, both ACKs included. The 0x01 is the number of id bytes minus one, and the id
// goes high byte first: 0x410 gives 79 01 04 10 79.
Bytes get_id_answer(std::uint16_t chip) {
  return {ACK, 0x01, static_cast<std::uint8_t>(chip >> 8), static_cast<std::uint8_t>(chip), ACK};
}

// ---------------------------------------------------------------------------
// Synchronisation

TEST(BootloaderSync, AnswersOnlyTheSyncByteThenRefusesItUntilTheNextEntry) {
  BootHost host(boot_config());
  // Noise before synchronisation gets no answer: the first byte back is the
  // ACK of the 0x7F at the end.
  EXPECT_EQ(hex(host.talk({0x00, 0xFF, 0x02, 0xFD, 0x55, 0x7F})), hex({ACK}));
  // Synchronised, another 0x7F is a command byte nobody has: refused at once.
  EXPECT_EQ(hex(host.talk({0x7F})), hex({NACK}));
  // A refused byte must leave the synchronisation standing, so a full command is still served.
  EXPECT_EQ(hex(host.talk(command(GET_ID), 5)), hex(get_id_answer(0x410)));

  // Entering the boot loader again is a reset: a command before the new
  // synchronisation is ignored, and the sync byte is acknowledged again.
  host.device.set_mode(sim::Mode::Bootloader);
  EXPECT_EQ(hex(host.talk(command(GET_ID) + Bytes{0x7F})), hex({ACK}));
  // The same command that went unanswered before the sync byte is now served, which shows that the
  // new synchronisation took effect.
  EXPECT_EQ(hex(host.talk(command(GET_ID), 5)), hex(get_id_answer(0x410)));
}

// ---------------------------------------------------------------------------
// Identification

struct IdCase {
  const char* name;
  std::uint16_t chip;
  // Chooses which of the two erase commands the device offers; the GET answer then lists 0x44
  // instead of 0x43.
  bool extendedErase;
  std::uint8_t version;
  // The two bytes that follow the version in the GET_VERSION answer: 12 34 in the F3 case gives 79
  // 31 12 34 79.
  std::array<std::uint8_t, 2> optionBytes;
  // Complete answers from the first ACK to the last; the size of get also tells the test how many
  // bytes to ask for.
  Bytes get, getVersion, getId;
};
// Test names and failure messages show the case by its name alone.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class BootloaderIdentification : public testing::TestWithParam<IdCase> {};

TEST_P(BootloaderIdentification, AnswersGetGetVersionAndGetId) {
  const auto& c = GetParam();
  auto config = boot_config(c.chip, c.extendedErase);
  config.bootloader.version = c.version;
  config.bootloader.optionBytes = c.optionBytes;
  BootHost host(config);
  host.synchronise();
  EXPECT_EQ(hex(host.talk(command(GET), c.get.size())), hex(c.get));
  EXPECT_EQ(hex(host.talk(command(GET_VERSION), 5)), hex(c.getVersion));
  EXPECT_EQ(hex(host.talk(command(GET_ID), 5)), hex(c.getId));
}

// The second byte of the GET answer is the number of bytes after it minus one, without the closing
// ACK: 0x0B stands for 12 bytes, the version and 11 command codes. A command added to or removed
// from the simulated device changes both this count and the list.
INSTANTIATE_TEST_SUITE_P(Chips, BootloaderIdentification,
                         testing::Values(IdCase{"F1WithErase",
                                                0x410,
                                                false,
                                                0x22,
                                                {0x00, 0x00},
                                                {0x79, 0x0B, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21,
                                                 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, 0x79},
                                                {0x79, 0x22, 0x00, 0x00, 0x79},
                                                {0x79, 0x01, 0x04, 0x10, 0x79}},
                                         IdCase{"F3WithExtendedErase",
                                                0x432,
                                                true,
                                                0x31,
                                                {0x12, 0x34},
                                                {0x79, 0x0B, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21,
                                                 0x31, 0x44, 0x63, 0x73, 0x82, 0x92, 0x79},
                                                {0x79, 0x31, 0x12, 0x34, 0x79},
                                                {0x79, 0x01, 0x04, 0x32, 0x79}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// READ_MEMORY and WRITE_MEMORY

struct ReadCase {
  const char* name;
  std::uint16_t chip;
  std::uint32_t flashKiB;
  std::uint32_t at;
  // The data alone; read_steps puts the ACK in front.
  Bytes expected;
};
// Test names and failure messages show the case by its name alone.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class BootloaderRead : public testing::TestWithParam<ReadCase> {};

// 3000 bytes fill pages 0 and 1 and most of page 2, leaving the rest of the first 8 KiB outside
// the image. It is defined above the suites that slice it, since objects in one source file are
// initialised in order of definition.
const Bytes kImage = pattern(3000);

TEST_P(BootloaderRead, ReadsEveryReadableRegion) {
  const auto& c = GetParam();
  auto config = boot_config(c.chip, false, c.flashKiB);
  config.image = kImage;
  BootHost host(config);
  host.synchronise();
  run_steps(host, read_steps(c.at, c.expected));
}

// The first 16 bytes the flash model puts into a settings page, taken from the model itself so
// that the test keeps no second copy of the pattern.
Bytes settings_start(std::size_t page) {
  auto p = sim::FlashModel::settings_pattern(page);
  return slice(p, 0, 16);
}

// The sizes cover both ends of the length byte, 256 bytes and 1 byte. The single byte at offset
// 2999 is the last of the image and sits at an odd address: reads need no alignment, unlike writes
// to flash. In the F1 option bytes each value is followed by its complement, as in A5 5A and FF
// 00.
INSTANTIATE_TEST_SUITE_P(
    Regions, BootloaderRead,
    testing::Values(
        ReadCase{"FlashStartFullBlock", 0x410, 16, FLASH, slice(kImage, 0, 256)},
        ReadCase{"FlashUnalignedSingleByte", 0x410, 16, FLASH + 2999, slice(kImage, 2999, 1)},
        ReadCase{"LastSettingsPage", 0x410, 16, FLASH + 15 * 1024, settings_start(15)},
        ReadCase{"LastBytesOfFlash", 0x410, 16, FLASH + 16 * 1024 - 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        // The flash-size word counts KiB, little-endian, where each chip keeps it.
        ReadCase{"FlashSizeF1", 0x410, 16, 0x1FFFF7E0, {0x10, 0x00}},
        ReadCase{"FlashSizeF1Large", 0x410, 256, 0x1FFFF7E0, {0x00, 0x01}},
        ReadCase{"FlashSizeF3", 0x432, 32, 0x1FFFF7CC, {0x20, 0x00}},
        ReadCase{"OptionBytesF1",
                 0x410,
                 16,
                 0x1FFFF800,
                 {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
                  0x00, 0xFF, 0x00}},
        ReadCase{"OptionBytesF3RdpLevel0", 0x432, 32, 0x1FFFF800, {0xAA, 0x55}}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
  const char* name;
  std::uint32_t at;
  // A whole number of words, at most 256 bytes; in flash the address must be word-aligned and the
  // target still erased, or the write is refused.
  Bytes data;
};
// Test names and failure messages show the case by its name alone.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class BootloaderWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(BootloaderWrite, WritesAndReadsBack) {
  const auto& c = GetParam();
  BootHost host(boot_config());
  // This snapshot becomes the model of the result: the block is copied into it below and the whole
  // flash is compared, so a stray write anywhere shows up.
  auto before = host.device.flash_contents();
  host.synchronise();
  run_steps(host, write_steps(c.at, c.data));
  run_steps(host, read_steps(c.at, c.data));
  auto after = host.device.flash_contents();
  // The SRAM case lies above the end of flash, so its snapshot stays as it was and the comparison
  // proves that a write to RAM leaves flash alone.
  if (c.at >= FLASH && c.at < FLASH + after.size())
    std::copy(c.data.begin(), c.data.end(), before.begin() + (c.at - FLASH));
  EXPECT_EQ(after, before) << "flash holds exactly the written block, nothing else changed";
  // This holds even for LastWordOfFlash, which lands in the last settings page: its final bytes
  // read as 0xFF before the write and do not count as settings.
  EXPECT_TRUE(host.device.settings_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, BootloaderWrite,
    testing::Values(WriteCase{"WorkedFourBytes", FLASH, {0x01, 0x02, 0x03, 0x04}},
                    WriteCase{"FullBlock", FLASH + 0x100, pattern(256, 9)},
                    WriteCase{"LastWordOfFlash", FLASH + 16 * 1024 - 4, {0xDE, 0xAD, 0xBE, 0xEF}},
                    WriteCase{"Sram", 0x20000100, pattern(8, 3)}),
    [](const auto& info) { return std::string(info.param.name); });

// The frames are spelled out as plain bytes, so an error shared by the frame helpers and the
// simulator cannot hide here. The complement of 0x31 is 0xCE, the address bytes XOR to 0x08, and
// 03 01 02 03 04 XOR to 0x07.
TEST(BootloaderWrite, WorkedSequenceFromTheClientsView) {
  BootHost host(boot_config());
  host.synchronise();
  run_steps(host, {{{0x31, 0xCE}, {0x79}},
                   {{0x08, 0x00, 0x00, 0x00, 0x08}, {0x79}},
                   {{0x03, 0x01, 0x02, 0x03, 0x04, 0x07}, {0x79}}});
  // The fifth byte must still be erased: a length byte of 3 means four bytes, not more.
  EXPECT_EQ(slice(host.device.flash_contents(), 0, 5), (Bytes{0x01, 0x02, 0x03, 0x04, 0xFF}));
}

// ---------------------------------------------------------------------------
// Refusals: each ends in a NACK, changes nothing and leaves the boot loader
// waiting for its next command.

struct RefusalCase {
  const char* name;
  bool extendedErase;
  // Runs up to the frame that draws the NACK; frames before it are valid and acknowledged, which
  // pins down the stage at which the refusal comes.
  std::vector<Step> steps;
};
// Test names and failure messages show the case by its name alone.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BootloaderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BootloaderRefusal, RefusesAndStaysReadyForTheNextCommand) {
  const auto& c = GetParam();
  auto config = boot_config(0x410, c.extendedErase);
  // Gives WriteOntoProgrammedFlash something to collide with: its target, offset 0x100, lies
  // inside the 3000 bytes of the image.
  config.image = kImage;
  BootHost host(config);
  auto before = host.device.flash_contents();
  host.synchronise();
  run_steps(host, c.steps);
  // A loader still waiting for the rest of the refused command would swallow these bytes; a
  // complete id answer shows it is back at the start of a command.
  EXPECT_EQ(hex(host.talk(command(GET_ID), 5)), hex(get_id_answer(0x410)));
  // For ErasePageBeyondFlash this means more than it seems: the list names valid page 0 before
  // page 16, so the list must be refused as a whole before any page is erased.
  EXPECT_EQ(host.device.flash_contents(), before);
  EXPECT_EQ(host.device.mode(), sim::Mode::Bootloader);
}

// Shared opening steps: the command itself is accepted, so the refusal under test falls on a later
// frame. They must stay above the suites that copy them.
const Step kRead{command(READ), {ACK}};
const Step kWrite{command(WRITE), {ACK}};
const Step kErase{command(ERASE), {ACK}};
const Step kExtendedErase{command(EXTENDED_ERASE), {ACK}};

// Each frame is wrong in one respect. READ needs the complement 0xEE and gets 0xEF; length 0x03
// needs 0xFC and gets 0xFB. Running past a region is noticed at the length, not the address: 128
// bytes before the end of flash is a valid start, but 0xFF asks for 256, and 0x10 asks for 17 of
// the 16 option bytes. The bank erase frames carry correct checksums, FF ^ FE = 01 and FF ^ FD =
// 02, so it is the request itself that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderRefusal,
    testing::Values(
        RefusalCase{"WrongComplement", false, {{{READ, 0xEF}, {NACK}}}},
        RefusalCase{"UnknownCommand", false, {{command(0x12), {NACK}}}},
        RefusalCase{"ExtendedEraseWhereEraseIsOffered", false, {{command(EXTENDED_ERASE), {NACK}}}},
        RefusalCase{"EraseWhereExtendedEraseIsOffered", true, {{command(ERASE), {NACK}}}},
        RefusalCase{"ReadAddressChecksum", false, {kRead, {{0x08, 0, 0, 0, 0x09}, {NACK}}}},
        RefusalCase{"ReadAddressZero", false, {kRead, {address(0), {NACK}}}},
        RefusalCase{"ReadPeripheral", false, {kRead, {address(0x40013800), {NACK}}}},
        RefusalCase{"ReadJustPastFlash", false, {kRead, {address(FLASH + 16 * 1024), {NACK}}}},
        RefusalCase{"ReadJustPastSram", false, {kRead, {address(0x20000000 + 4 * 1024), {NACK}}}},
        RefusalCase{"ReadRunningPastFlashEnd",
                    false,
                    {kRead, {address(FLASH + 16 * 1024 - 128), {ACK}}, {{0xFF, 0x00}, {NACK}}}},
        RefusalCase{"ReadRunningPastOptionBytes",
                    false,
                    {kRead, {address(0x1FFFF800), {ACK}}, {{0x10, 0xEF}, {NACK}}}},
        RefusalCase{"ReadLengthComplement",
                    false,
                    {kRead, {address(FLASH), {ACK}}, {{0x03, 0xFB}, {NACK}}}},
        RefusalCase{
            "WriteUnalignedFlashAddress", false, {kWrite, {address(FLASH + 0x1002), {NACK}}}},
        RefusalCase{"WriteSystemMemory", false, {kWrite, {address(0x1FFFF000), {NACK}}}},
        RefusalCase{"WriteOptionBytes", false, {kWrite, {address(0x1FFFF800), {NACK}}}},
        RefusalCase{"WriteOutsideMemory", false, {kWrite, {address(0x30000000), {NACK}}}},
        RefusalCase{"WriteLengthNotWords",
                    false,
                    {kWrite, {address(FLASH + 0x1000), {ACK}}, {checked({0x02, 1, 2, 3}), {NACK}}}},
        RefusalCase{"WriteDataChecksum",
                    false,
                    {kWrite, {address(FLASH + 0x1000), {ACK}}, {{0x03, 1, 2, 3, 4, 0x06}, {NACK}}}},
        RefusalCase{
            "WriteOntoProgrammedFlash",
            false,
            {kWrite, {address(FLASH + 0x100), {ACK}}, {checked({0x03, 0, 0, 0, 0}), {NACK}}}},
        RefusalCase{"WriteRunningPastFlashEnd",
                    false,
                    {kWrite,
                     {address(FLASH + 16 * 1024 - 4), {ACK}},
                     {checked({0x07, 1, 2, 3, 4, 5, 6, 7, 8}), {NACK}}}},
        RefusalCase{"EraseListChecksum", false, {kErase, {{0x00, 0x01, 0x00}, {NACK}}}},
        RefusalCase{"ErasePageBeyondFlash", false, {kErase, {checked({0x01, 0x00, 16}), {NACK}}}},
        RefusalCase{"GlobalEraseWrongComplement", false, {kErase, {{0xFF, 0x01}, {NACK}}}},
        RefusalCase{"ExtendedEraseBank1", true, {kExtendedErase, {{0xFF, 0xFE, 0x01}, {NACK}}}},
        RefusalCase{"ExtendedEraseBank2", true, {kExtendedErase, {{0xFF, 0xFD, 0x02}, {NACK}}}},
        RefusalCase{
            "ExtendedEraseMassChecksum", true, {kExtendedErase, {{0xFF, 0xFF, 0xFF}, {NACK}}}},
        RefusalCase{"ExtendedErasePageBeyondFlash",
                    true,
                    {kExtendedErase, {checked({0x00, 0x00, 0x00, 0x10}), {NACK}}}},
        RefusalCase{"ExtendedEraseListChecksum",
                    true,
                    {kExtendedErase, {{0x00, 0x00, 0x00, 0x01, 0x00}, {NACK}}}},
        RefusalCase{
            "GoIntoSystemMemory", false, {{command(GO), {ACK}}, {address(0x1FFFF000), {NACK}}}},
        RefusalCase{
            "GoAddressChecksum", false, {{command(GO), {ACK}}, {{0x08, 0, 0, 0, 0x00}, {NACK}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Erasing, and the settings pages at the end of flash

struct EraseCase {
  const char* name;
  bool extendedErase;
  Bytes list;                   // what follows the acknowledged command
  std::vector<unsigned> pages;  // pages that end up erased; empty: all of flash
  bool settingsIntact;
};
// Test names and failure messages show the case by its name alone.
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class BootloaderErase : public testing::TestWithParam<EraseCase> {};

TEST_P(BootloaderErase, ErasesExactlyTheListedPages) {
  const auto& c = GetParam();
  auto config = boot_config(0x410, c.extendedErase);  // 16 pages of 1 KiB, settings in 8..15
  // Fills pages 0 to 7 completely, so the image ends exactly where the settings begin.
  config.image = pattern(8 * 1024);
  BootHost host(config);
  auto expected = host.device.flash_contents();
  // The expected flash is worked out from the content before the erase, so pages outside the list
  // must keep their bytes. With an empty list everything becomes 0xFF and the loop below does
  // nothing.
  if (c.pages.empty()) std::fill(expected.begin(), expected.end(), 0xFF);
  for (unsigned page : c.pages) std::fill_n(expected.begin() + page * 1024, 1024, 0xFF);

  host.synchronise();
  run_steps(host, {{command(c.extendedErase ? EXTENDED_ERASE : ERASE), {ACK}}, {c.list, {ACK}}});
  EXPECT_EQ(host.device.flash_contents(), expected);
  EXPECT_EQ(host.device.settings_intact(), c.settingsIntact);
}

// ERASE takes one byte for the page count minus one and one byte per page: 01 01 03 erases pages 1
// and 3. EXTENDED_ERASE uses two bytes for each, high byte first: 00 01 00 01 00 03. Whole-flash
// requests are fixed frames, FF 00 and FF FF 00. Erasing a single settings page is enough to make
// settings_intact() false.
INSTANTIATE_TEST_SUITE_P(
    Lists, BootloaderErase,
    testing::Values(
        EraseCase{"PagesOfTheImage", false, checked({0x01, 1, 3}), {1, 3}, true},
        EraseCase{"OneSettingsPage", false, checked({0x00, 9}), {9}, false},
        EraseCase{"Global", false, {0xFF, 0x00}, {}, false},
        EraseCase{
            "ExtendedPagesOfTheImage", true, checked({0x00, 0x01, 0x00, 1, 0x00, 3}), {1, 3}, true},
        EraseCase{"ExtendedLastSettingsPage", true, checked({0x00, 0x00, 0x00, 15}), {15}, false},
        EraseCase{"ExtendedMass", true, {0xFF, 0xFF, 0x00}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootloaderErase, WholeFlashEraseCanBeRefusedByConfiguration) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "EXTENDED_ERASE" : "ERASE");
    auto config = boot_config(0x410, extended);
    config.bootloader.massErase = false;
    BootHost host(config);
    host.synchronise();
    // The command itself is still acknowledged; the refusal comes when the frame asks for the
    // whole flash.
    run_steps(host, {{command(extended ? EXTENDED_ERASE : ERASE), {ACK}},
                     {extended ? Bytes{0xFF, 0xFF, 0x00} : Bytes{0xFF, 0x00}, {NACK}}});
    EXPECT_TRUE(host.device.settings_intact());
  }
}

TEST(BootloaderErase, PacedLineTakesThePageEraseTime) {
  auto config = boot_config();
  config.baud = 115200;
  config.bootloader.pageEraseSeconds = 0.15;
  BootHost host(config);
  host.synchronise();
  // The command is sent before the clock starts, so only the page list and the erase itself are
  // timed.
  run_steps(host, {{command(ERASE), {ACK}}});
  auto start = Clock::now();
  EXPECT_EQ(hex(host.talk(checked({0x01, 4, 5}))), hex({ACK}));
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - start, 300ms) << "two pages at 150 ms each";
}

// ---------------------------------------------------------------------------
// GO

class BootloaderGo : public testing::TestWithParam<std::uint32_t> {};

TEST_P(BootloaderGo, StartsTheApplicationAndAFreshEntryNeedsANewSync) {
  BootHost host(boot_config());
  host.synchronise();
  run_steps(host, {{command(GO), {ACK}}, {address(GetParam()), {ACK}}});
  // The mode is polled, so the test does not depend on the switch being finished by the time the
  // second ACK arrives.
  EXPECT_TRUE(wait_until([&] { return host.device.mode() == sim::Mode::Normal; }));

  host.device.set_mode(sim::Mode::Bootloader);
  host.synchronise_after_reset();
}

// The start of flash and the start of SRAM are both accepted; the refusal cases cover system
// memory.
INSTANTIATE_TEST_SUITE_P(Addresses, BootloaderGo, testing::Values(FLASH, 0x20000000u));

// ---------------------------------------------------------------------------
// Protection commands

TEST(BootloaderProtection, ReadoutProtectionLocksMemoryUntilUnprotectErasesIt) {
  auto config = boot_config();
  config.image = kImage;
  BootHost host(config);
  auto before = host.device.flash_contents();
  host.synchronise();
  // Two ACKs: one for the command, one once the protection is set.
  EXPECT_EQ(hex(host.talk(command(READOUT_PROTECT), 2)), hex({ACK, ACK}));
  // The option change resets the chip: synchronise again.
  host.synchronise();
  // READOUT_UNPROTECT is left out because it would be accepted and erase the flash; it has its own
  // check at the end.
  for (std::uint8_t code :
       {READ, WRITE, GO, ERASE, WRITE_PROTECT, WRITE_UNPROTECT, READOUT_PROTECT}) {
    EXPECT_EQ(hex(host.talk(command(code))), hex({NACK})) << "command " << int(code);
  }
  EXPECT_EQ(hex(host.talk(command(GET_ID), 5)), hex(get_id_answer(0x410)));
  EXPECT_EQ(host.device.flash_contents(), before) << "protection alone keeps the content";

  // The protection survives a trip through the application.
  host.device.set_mode(sim::Mode::Normal);
  host.device.set_mode(sim::Mode::Bootloader);
  host.synchronise_after_reset();
  EXPECT_EQ(hex(host.talk(command(READ))), hex({NACK}));

  EXPECT_EQ(hex(host.talk(command(READOUT_UNPROTECT), 2)), hex({ACK, ACK}));
  // Lifting the protection costs all 16 KiB, settings pages included, so protected content cannot
  // be read out afterwards.
  EXPECT_EQ(host.device.flash_contents(), Bytes(16 * 1024, 0xFF));
  EXPECT_FALSE(host.device.settings_intact());
  host.synchronise();
  // A read that works again shows the lock is gone; the 0xFF bytes show that nothing came back
  // with it.
  run_steps(host, read_steps(FLASH, {0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BootloaderProtection, WriteProtectedSectorsRefuseWritesAndErasesUntilUnprotected) {
  BootHost host(boot_config());
  host.synchronise();
  // Sector 1: the second 4 KiB of flash, pages 4 to 7.
  run_steps(host, {{command(WRITE_PROTECT), {ACK}}, {checked({0x00, 0x01}), {ACK}}});
  host.synchronise();
  // Each protected sector clears one bit, and each option byte is followed by its complement:
  // sector 1 clears bit 1, so 0xFF becomes 0xFD with 0x02 after it. The next pair, FF 00, is
  // untouched.
  run_steps(host, read_steps(0x1FFFF808, {0xFD, 0x02, 0xFF, 0x00}));

  const Bytes word{1, 2, 3, 4};
  // The address is accepted although it is the first of the protected sector; the refusal comes
  // after the data.
  run_steps(host,
            {kWrite, {address(FLASH + 0x1000), {ACK}}, {checked(Bytes{0x03} + word), {NACK}}});
  run_steps(host, {kErase, {checked({0x00, 5}), {NACK}}});
  // One protected sector is enough to refuse erasing the whole flash, page 5 or not.
  run_steps(host, {kErase, {{0xFF, 0x00}, {NACK}}});
  run_steps(host, write_steps(FLASH + 0x0FFC, word));  // the sector below stays writable
  // Offset 0x2100 is in page 8, the first settings page, but beyond the bytes that count as
  // settings, so settings_intact() still holds below.
  run_steps(host, write_steps(FLASH + 0x2100, word));  // and the one above
  EXPECT_TRUE(host.device.settings_intact());

  EXPECT_EQ(hex(host.talk(command(WRITE_UNPROTECT), 2)), hex({ACK, ACK}));
  host.synchronise();
  run_steps(host, read_steps(0x1FFFF808, {0xFF, 0x00}));
  // The write refused earlier now succeeds. As programmed flash cannot be written again, this also
  // shows that the refused attempt left nothing behind.
  run_steps(host, write_steps(FLASH + 0x1000, word));
  EXPECT_EQ(slice(host.device.flash_contents(), 0x1000, 4), word);
}

// ---------------------------------------------------------------------------
// A host that stops half-way through a command

struct AbandonCase {
  const char* name;
  std::vector<Step> steps;  // the last frame is cut short
};
// Test names and failure messages show the case by its name alone.
void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

class BootloaderTimeout : public testing::TestWithParam<AbandonCase> {};

TEST_P(BootloaderTimeout, DropsAnIncompleteCommandAndServesTheNextOne) {
  auto config = boot_config();
  // Shortens the wait for a missing byte so that each case ends quickly.
  config.bootloader.byteTimeoutSeconds = 0.2;
  config.image = kImage;
  BootHost host(config);
  auto before = host.device.flash_contents();
  host.synchronise();
  // The last step expects nothing, so run_steps writes the cut frame and returns without waiting
  // for an answer.
  run_steps(host, GetParam().steps);
  // The next command must not go out before the time-out: its bytes would be taken as the rest of
  // the cut frame.
  EXPECT_TRUE(wait_until([&] { return host.device.bootloader().abandoned_commands() == 1; }));
  EXPECT_EQ(hex(host.talk(command(GET_ID), 5)), hex(get_id_answer(0x410)));
  EXPECT_EQ(host.device.flash_contents(), before);
}

// Each cut leaves a promise open: two of the five address bytes; 0x07 announces eight data bytes
// and three come; 0x02 announces three pages and two come.
INSTANTIATE_TEST_SUITE_P(
    Cuts, BootloaderTimeout,
    testing::Values(AbandonCase{"CodeWithoutComplement", {{{ERASE}, {}}}},
                    AbandonCase{"InsideTheAddress", {kRead, {{0x08, 0x00}, {}}}},
                    AbandonCase{"InsideTheWriteData",
                                {kWrite, {address(FLASH + 0x1000), {ACK}}, {{0x07, 1, 2, 3}, {}}}},
                    AbandonCase{"InsideTheEraseList", {kErase, {{0x02, 1, 2}, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Injected faults

// How 24 reads of one word fare: A accepted, N refused (at the address or
// the length).
std::string read_outcomes(std::uint32_t seed) {
  // Each call builds a new host from the seed, so the sequence of refusals starts afresh and two
  // calls can be compared.
  auto config = boot_config();
  config.faults.seed = seed;
  config.faults.nackRate = 0.5;
  BootHost host(config);
  host.synchronise();
  std::string outcomes;
  for (int i = 0; i < 24; ++i) {
    // The command frame is expected to get through each time, even at a rate of one half; refusals
    // fall on the two later frames.
    EXPECT_EQ(hex(host.talk(command(READ))), hex({ACK}));
    // A refused address ends the command, so no length frame may follow and the next round starts
    // with a new READ.
    if (host.talk(address(FLASH)) != Bytes{ACK}) {
      outcomes += 'N';
      continue;
    }
    // Asks for four bytes but takes just the first byte of the answer, because a refusal has no
    // data after it.
    auto answer = host.talk({0x03, 0xFC});
    if (answer == Bytes{ACK}) {
      // The data has to be taken off the line here, or it would be read as the answer to the next
      // command.
      EXPECT_EQ(host.read(4).size(), 4u);
      outcomes += 'A';
    } else {
      EXPECT_EQ(answer, Bytes{NACK});
      outcomes += 'N';
    }
  }
  return outcomes;
}

TEST(BootloaderFaults, RefusalsFollowTheSeed) {
  auto first = read_outcomes(7);
  EXPECT_EQ(read_outcomes(7), first) << "same seed, same refusals";
  // Both letters must occur; a string of one letter would match itself for a seed that has no
  // effect.
  EXPECT_NE(first.find('A'), std::string::npos) << first;
  EXPECT_NE(first.find('N'), std::string::npos) << first;
  EXPECT_NE(read_outcomes(8), first) << "another seed, other refusals";
}

TEST(BootloaderFaults, CorruptedWriteIsAcknowledgedButLandsWithOneBitFlipped) {
  auto config = boot_config();
  // At a rate of 1.0 the single write of this test is sure to be hit.
  config.faults.corruptRate = 1.0;
  BootHost host(config);
  host.synchronise();
  auto data = pattern(256, 5);
  run_steps(host, write_steps(FLASH, data));
  auto landed = slice(host.device.flash_contents(), 0, 256);
  int flipped = 0;
  // XOR leaves a 1 for each bit that differs, and popcount counts them: 0x05 against 0x07 gives
  // 0x02, one bit. The sum over the block must be one, so two damaged bytes would fail as well.
  // The cast is there because popcount takes only unsigned types and XOR of two bytes yields int.
  for (std::size_t i = 0; i < data.size(); ++i)
    flipped += std::popcount(static_cast<unsigned>(data[i] ^ landed[i]));
  EXPECT_EQ(flipped, 1);
}

}  // namespace
