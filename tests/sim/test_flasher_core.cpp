// The real RAM flasher on the simulated device's emulated core, driven frame
// by frame over a real pseudo-terminal: what a host may ask, what the flasher
// must refuse whatever the host asks, and what it does when the line fails.
#include <gtest/gtest.h>

#include <random>

#include "sim/firmware.h"
#include "sim/flasher_host.h"

namespace {

using namespace fltest;
using flashing::TVX_CHIP_FACTS;
using flashing::tvx_chip_facts;

constexpr std::uint32_t FLASH = TVX_FLASH_BASE;

std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Writes image from the flash's start in WRITE requests of the largest size.
void write_image(FlasherHost& host, const Bytes& image) {
  for (std::size_t at = 0; at < image.size(); at += TVXF_MAX_WRITE) {
    const std::size_t n = std::min<std::size_t>(TVXF_MAX_WRITE, image.size() - at);
    Bytes data(image.begin() + at, image.begin() + at + n);
    Answer a = host.ask(TVXF_WRITE, write_payload(FLASH + static_cast<std::uint32_t>(at), data));
    ASSERT_EQ(a.status, TVXF_OK) << "write at " << at << ", overruns "
                                 << host.device.bootloader().core_stats().overruns << ", garbled "
                                 << host.device.bootloader().core_stats().garbled;
    ASSERT_EQ(a.sequence, host.sequence());
  }
}

// The CRCs the flasher reports for pages [first, first + count).
std::vector<std::uint32_t> page_crcs(FlasherHost& host, unsigned first, unsigned count) {
  std::vector<std::uint32_t> crcs;
  for (unsigned at = first; at < first + count; at += TVXF_MAX_CRC_PAGES) {
    const unsigned n = std::min(TVXF_MAX_CRC_PAGES, first + count - at);
    Answer a = host.ask(TVXF_CRC, crc_payload(at, n));
    EXPECT_EQ(a.status, TVXF_OK);
    if (a.payload.size() != n * 4) return crcs;
    for (unsigned i = 0; i < n; ++i) crcs.push_back(get32(a.payload, 4 * i));
  }
  return crcs;
}

TEST(FlasherCore, CrcMatchesTheCatalogueCheck) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_mpeg2(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            TVXF_CRC_CHECK);
}

TEST(FlasherCore, ImageMatchesTheChipFacts) {
  for (const auto& facts : TVX_CHIP_FACTS) {
    auto image = flasher::flasher_image(facts.chipId);
    ASSERT_TRUE(image) << facts.name;
    EXPECT_EQ(image->loadAddress, facts.flasherLoad) << facts.name;
    EXPECT_GE(facts.flasherLoad, facts.romRamEnd) << facts.name;
    ASSERT_GE(image->bytes.size(), 8u);
    auto word = [&](std::size_t at) {
      return std::uint32_t{image->bytes[at]} | std::uint32_t{image->bytes[at + 1]} << 8 |
             std::uint32_t{image->bytes[at + 2]} << 16 | std::uint32_t{image->bytes[at + 3]} << 24;
    };
    // Stack at the top of its space, entry inside the image, in Thumb.
    EXPECT_EQ(word(0), facts.flasherLoad + facts.flasherSpace) << facts.name;
    EXPECT_EQ(word(4) & 1u, 1u) << facts.name;
    EXPECT_GE(word(4) & ~1u, facts.flasherLoad) << facts.name;
    EXPECT_LT(word(4) & ~1u, facts.flasherLoad + image->bytes.size()) << facts.name;
    EXPECT_LE(facts.flasherLoad + facts.flasherSpace, TVX_RAM_BASE + facts.ramSize) << facts.name;
  }
  EXPECT_FALSE(flasher::flasher_image(0x414));
}

struct WriteCase {
  const char* name;
  std::uint16_t chip;
  std::uint32_t flashKiB;
  bool keep;
};

class FlasherWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(FlasherWrites, ProgramsChecksReadsBackAndStartsTheFirmware) {
  const WriteCase& c = GetParam();
  auto config = flasher_config(c.chip, c.flashKiB);
  config.image = sim::sample_firmware(4096, config.bootloader.sramSize, 7);  // the old firmware
  FlasherHost host(config);
  const auto* facts = tvx_chip_facts(c.chip);
  const unsigned pageSize = facts->pageSize;
  const unsigned pages = c.flashKiB * 1024 / pageSize;

  Answer hello = host.upload_and_start();
  ASSERT_EQ(hello.status, TVXF_OK);
  EXPECT_EQ(u16(hello.payload, 6), c.chip);
  EXPECT_EQ(get32(hello.payload, 8), pageSize);

  // Not a whole number of pages, with a run of erased bytes the flasher skips.
  Bytes image = sim::sample_firmware(5 * pageSize + 300, config.bootloader.sramSize, 3);
  std::fill(image.begin() + pageSize, image.begin() + pageSize + 200, 0xFF);
  const unsigned imagePages = static_cast<unsigned>((image.size() + pageSize - 1) / pageSize);

  ASSERT_EQ(host.ask(TVXF_SETUP, {static_cast<std::uint8_t>(c.keep ? 1 : 0)}).status, TVXF_OK);
  const Bytes erase = c.keep ? erase_payload(TVXF_ERASE_PAGES, 0, pages - TVX_SETTINGS_PAGES)
                             : erase_payload(TVXF_ERASE_MASS, 0, 0);
  ASSERT_EQ(host.ask(TVXF_ERASE, erase).status, TVXF_OK);
  write_image(host, image);

  Bytes padded = image;
  padded.resize(imagePages * pageSize, 0xFF);
  auto crcs = page_crcs(host, 0, imagePages);
  ASSERT_EQ(crcs.size(), imagePages);
  for (unsigned p = 0; p < imagePages; ++p)
    EXPECT_EQ(crcs[p], page_crc(padded.data() + p * pageSize, pageSize)) << "page " << p;

  Answer back = host.ask(TVXF_READ, read_payload(FLASH + pageSize - 100, 1024));
  ASSERT_EQ(back.status, TVXF_OK);
  EXPECT_EQ(back.payload, Bytes(padded.begin() + pageSize - 100, padded.begin() + pageSize + 924));

  Answer start = host.ask(TVXF_START, [] {
    Bytes p;
    put32(p, FLASH);
    return p;
  }());
  ASSERT_EQ(start.status, TVXF_OK);
  ASSERT_TRUE(testsupport::wait_until([&] { return host.device.mode() == sim::Mode::Normal; }));
  auto flash = host.device.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(host.device.settings_intact(), c.keep);
  const auto& stats = host.device.bootloader().core_stats();
  EXPECT_TRUE(stats.flashLocked);
  EXPECT_EQ(stats.massErases, c.keep ? 0u : 1u);
  EXPECT_EQ(stats.pageErases, c.keep ? pages - TVX_SETTINGS_PAGES : 0u);
  EXPECT_EQ(stats.halfWords, (image.size() - 200) / 2);
}

INSTANTIATE_TEST_SUITE_P(Chips, FlasherWrites,
                         testing::Values(WriteCase{"F1", 0x410, 64, false},
                                         WriteCase{"F1Keep", 0x410, 64, true},
                                         WriteCase{"F37x", 0x432, 128, false},
                                         WriteCase{"F37xKeep", 0x432, 128, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The F37x's boot loader also serves USART2: the flasher keeps the one the
// host is on, whichever the boot loader left enabled, and reaches 921600 on
// it (USART2 runs on the halved APB1 clock).
TEST(FlasherCore, F37xKeepsTheUsartTheHostIsOn) {
  struct Case {
    const char* name;
    unsigned usart;
    bool both;
  };
  for (const Case& c : {Case{"USART2 alone", 2, false}, Case{"both, host on USART1", 1, true},
                        Case{"both, host on USART2", 2, true}}) {
    SCOPED_TRACE(c.name);
    auto config = flasher_config(0x432, 64);
    config.baud = 115200;
    config.bootloader.usart = c.usart;
    config.bootloader.bothUsarts = c.both;
    FlasherHost host(config);
    Answer hello = host.upload_and_start();
    ASSERT_EQ(hello.status, TVXF_OK);
    EXPECT_EQ(hello.payload[5], c.both ? 0 : c.usart) << "0: greeted on both";
    // With both enabled the flasher keeps the one that answers: the answer
    // to the first request tells which.
    hello = host.ask(TVXF_HELLO);
    ASSERT_EQ(hello.status, TVXF_OK);
    EXPECT_EQ(hello.payload[5], c.usart);
    Bytes rate;
    put32(rate, 921600);
    ASSERT_EQ(host.ask(TVXF_SET_BAUD, rate).status, TVXF_OK);
    ASSERT_TRUE(host.confirm_rate(921600));
    ASSERT_EQ(host.ask(TVXF_SETUP, {0}).status, TVXF_OK);
    ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 0, 1)).status, TVXF_OK);
    const Bytes data = sim::sample_firmware(2048, config.bootloader.sramSize, 2);
    ASSERT_EQ(
        host.ask(TVXF_WRITE, write_payload(FLASH, Bytes(data.begin(), data.begin() + 1024))).status,
        TVXF_OK);
    ASSERT_EQ(
        host.ask(TVXF_WRITE, write_payload(FLASH + 1024, Bytes(data.begin() + 1024, data.end())))
            .status,
        TVXF_OK);
    auto crcs = page_crcs(host, 0, 1);
    ASSERT_EQ(crcs.size(), 1u);
    EXPECT_EQ(crcs[0], page_crc(data.data(), 2048));
    EXPECT_NEAR(host.device.bootloader().core_stats().usartRate.load(), 921600.0, 921600 * 0.002);
    EXPECT_EQ(host.device.bootloader().core_stats().overruns, 0u);
  }
}

struct Refusal {
  const char* name;
  std::uint8_t command;
  Bytes payload;
  std::uint8_t status;
};

// Whatever the host asks: never the settings pages when kept, never the
// option bytes, never outside the flash; and nothing of a refused request is
// done. 64 KiB of 1 KiB pages: the settings are pages 56 to 63.
TEST(FlasherCore, RefusesWhatLiesOutsideTheApplicationArea) {
  auto config = flasher_config(0x410, 64);
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  const auto flashBefore = host.device.flash_contents();
  ASSERT_TRUE(host.device.settings_intact());

  // Before SETUP nothing may be erased or written.
  EXPECT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 0, 1)).status, TVXF_BAD_REQUEST);
  EXPECT_EQ(host.ask(TVXF_WRITE, write_payload(FLASH, {1, 2})).status, TVXF_BAD_REQUEST);
  ASSERT_EQ(host.ask(TVXF_SETUP, {TVXF_SETUP_KEEP_SETTINGS}).status, TVXF_OK);

  const std::uint32_t settings = FLASH + 56 * 1024;
  const std::vector<Refusal> refusals = {
      {"mass erase with the settings kept", TVXF_ERASE, erase_payload(TVXF_ERASE_MASS, 0, 0),
       TVXF_REFUSED_SETTINGS},
      {"erase of the first settings page", TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 56, 1),
       TVXF_REFUSED_SETTINGS},
      {"erase that runs into the settings", TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 50, 7),
       TVXF_REFUSED_SETTINGS},
      {"erase of a page past the flash", TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 64, 1),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"erase of a huge count", TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 1, 0xFFFF),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"write into the settings", TVXF_WRITE, write_payload(settings + 0x40, {1, 2, 3, 4}),
       TVXF_REFUSED_SETTINGS},
      {"write that ends in the settings", TVXF_WRITE, write_payload(settings - 2, {1, 2, 3, 4}),
       TVXF_REFUSED_SETTINGS},
      {"write of the option bytes", TVXF_WRITE, write_payload(TVX_OPTION_BYTES_BASE, {0xA5, 0x5A}),
       TVXF_REFUSED_OPTION_BYTES},
      {"write into the option bytes' middle", TVXF_WRITE,
       write_payload(TVX_OPTION_BYTES_BASE + 8, {0x00, 0xFF}), TVXF_REFUSED_OPTION_BYTES},
      {"write past the flash", TVXF_WRITE, write_payload(FLASH + 64 * 1024, {1, 2}),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"write below the flash", TVXF_WRITE, write_payload(FLASH - 2, {1, 2}),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"write into SRAM", TVXF_WRITE, write_payload(TVX_RAM_BASE + 0x1000, {1, 2}),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"write whose end wraps around", TVXF_WRITE, write_payload(0xFFFFFFFE, {1, 2, 3, 4}),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"write at an odd address", TVXF_WRITE, write_payload(FLASH + 1, {1, 2}), TVXF_BAD_REQUEST},
      {"write of an odd length", TVXF_WRITE, write_payload(FLASH, {1, 2, 3}), TVXF_BAD_REQUEST},
      {"read of the option bytes", TVXF_READ, read_payload(TVX_OPTION_BYTES_BASE, 16),
       TVXF_REFUSED_OPTION_BYTES},
      {"read past the flash", TVXF_READ, read_payload(FLASH + 64 * 1024 - 4, 8),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"CRC of a page past the flash", TVXF_CRC, crc_payload(63, 2), TVXF_REFUSED_OUTSIDE_FLASH},
      {"a second SETUP that would free the settings", TVXF_SETUP, {0}, TVXF_BAD_REQUEST},
      {"START of a table outside the flash", TVXF_START, write_payload(TVX_RAM_BASE, {}),
       TVXF_REFUSED_OUTSIDE_FLASH},
      {"START of an erased flash", TVXF_START, write_payload(FLASH, {}), TVXF_BAD_IMAGE},
      {"an unknown command", 0x7E, {}, TVXF_UNKNOWN_COMMAND},
  };
  for (const auto& r : refusals) {
    Answer a = host.ask(r.command, r.payload);
    EXPECT_EQ(a.status, r.status) << r.name;
    EXPECT_EQ(a.command, r.command) << r.name;
    EXPECT_EQ(a.sequence, host.sequence()) << r.name;
  }
  // The second SETUP changed nothing: the settings are still kept.
  EXPECT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 60, 1)).status,
            TVXF_REFUSED_SETTINGS);
  Answer status = host.ask(TVXF_STATUS);
  ASSERT_EQ(status.status, TVXF_OK);
  EXPECT_EQ(status.payload[0] & 7, 3) << "set up, settings kept, not failed";

  EXPECT_EQ(host.device.flash_contents(), flashBefore);
  const auto& stats = host.device.bootloader().core_stats();
  EXPECT_EQ(stats.pageErases + stats.massErases + stats.halfWords, 0u);
  EXPECT_TRUE(stats.flashLocked) << "nothing was ever unlocked";
}

// A request whose check is wrong is answered with a request to repeat it and
// never written; the same request sent again with a right check is.
TEST(FlasherCore, WrongCheckIsAnsweredWithARepeatRequestAndNeverWritten) {
  FlasherHost host(flasher_config(0x410, 64));
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_SETUP, {0}).status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_MASS, 0, 0)).status, TVXF_OK);
  const Bytes data(512, 0x42);
  const std::uint8_t seq = host.next_sequence();
  const Bytes good = request(TVXF_WRITE, seq, write_payload(FLASH + 2048, data));

  struct Damage {
    const char* name;
    std::size_t at;
  };
  for (const Damage& d : {Damage{"in the data", 100}, Damage{"in the address", 6},
                          Damage{"in the check", good.size() - 1}, Damage{"in the command", 1}}) {
    Bytes bad = good;
    bad[d.at] ^= 0x10;
    host.send(bad);
    auto a = host.answer();
    ASSERT_TRUE(a) << d.name;
    EXPECT_EQ(a->status, TVXF_REPEAT) << d.name;
    EXPECT_EQ(a->sequence, seq) << d.name;
  }
  // Cut short: the rest never comes.
  host.send(Bytes(good.begin(), good.begin() + 200));
  auto cut = host.answer();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, TVXF_REPEAT);
  // A length no request can have: skipped until the line is quiet.
  Bytes tooLong = good;
  tooLong[3] = 0xFF;
  tooLong[4] = 0xFF;
  host.send(tooLong);
  auto skipped = host.answer();
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, TVXF_REPEAT);

  Answer status = host.ask(TVXF_STATUS);
  ASSERT_EQ(status.status, TVXF_OK);
  EXPECT_EQ(u16(status.payload, 10), 6) << "repeat requests sent";
  EXPECT_EQ(host.device.bootloader().core_stats().halfWords, 0u);
  auto flash = host.device.flash_contents();
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; }));

  host.send(good);
  auto a = host.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, TVXF_OK);
  // Sent once more (its answer lost): answered again, written once.
  host.send(good);
  a = host.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, TVXF_OK);
  Answer back = host.ask(TVXF_READ, read_payload(FLASH + 2048, 512));
  ASSERT_EQ(back.status, TVXF_OK);
  EXPECT_EQ(back.payload, data);
  EXPECT_EQ(host.device.bootloader().core_stats().halfWords, 256u);
}

// A host that vanishes in the middle of the image: the flasher waits its
// time-out, lets the flash finish, locks its controller and answers nothing
// but STOPPED until the chip is reset.
TEST(FlasherCore, HostThatVanishesMidWriteLeavesTheFlashStoppedCleanly) {
  auto config = flasher_config(0x410, 64);
  config.baud = 115200;  // paced, with the flash's own busy times
  config.bootloader.pageEraseSeconds = 0.022;
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_SETUP, {TVXF_SETUP_KEEP_SETTINGS}).status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 0, 8)).status, TVXF_OK);
  const Bytes image = sim::sample_firmware(4096, config.bootloader.sramSize, 5);
  write_image(host, image);
  const auto vanished = Clock::now();
  const auto& stats = host.device.bootloader().core_stats();
  EXPECT_FALSE(stats.flashLocked) << "the flash is unlocked while the flasher writes";

  ASSERT_TRUE(testsupport::wait_until([&] { return stats.flashLocked.load(); }, 6s));
  const auto waited = Clock::now() - vanished;
  EXPECT_GE(waited, std::chrono::milliseconds(TVXF_SESSION_TIMEOUT_MS - 50));
  EXPECT_LE(waited, std::chrono::milliseconds(TVXF_SESSION_TIMEOUT_MS + 1000));
  EXPECT_TRUE(stats.flashIdle) << "no PG, PER or MER left set";
  // What was queued before the host left was finished, not cut off.
  auto flash = host.device.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(host.device.settings_intact());

  Answer late = host.ask(TVXF_WRITE, write_payload(FLASH + 8192, {1, 2}));
  EXPECT_EQ(late.status, TVXF_STOPPED);
  EXPECT_EQ(host.ask(TVXF_HELLO).status, TVXF_STOPPED);

  // The reset pulse brings the ROM boot loader back.
  host.device.reset_to_bootloader();
  ASSERT_TRUE(testsupport::wait_until([&] {
    host.send({0x7F});
    auto b = host.byte(Clock::now() + 100ms);
    return b && *b == 0x79;
  }));
}

// The flasher switches to a higher rate only when both ends confirm it there
// within 100 ms; otherwise both go back to the old one on their own.
TEST(FlasherCore, RateChangeIsConfirmedAtTheNewRateOrUndoneByBoth) {
  auto config = flasher_config(0x410, 64);
  config.baud = 115200;
  config.bootloader.maxBaud = 460800;  // the line cannot carry 921600
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  const auto& stats = host.device.bootloader().core_stats();

  auto propose = [&](unsigned rate) {
    Bytes p;
    put32(p, rate);
    Answer a = host.ask(TVXF_SET_BAUD, p);
    EXPECT_EQ(a.status, TVXF_OK) << rate;
    if (a.status != TVXF_OK) return false;
    const double actual = get32(a.payload, 0);
    EXPECT_NEAR(actual, rate, rate * 0.002) << rate;
    if (!host.confirm_rate(rate)) return false;
    return host.ask(TVXF_STATUS).status == TVXF_OK;  // commits the rate
  };

  const auto before = Clock::now();
  EXPECT_FALSE(propose(921600));
  // Back to the old rate after the quiet time: the flasher is there too.
  host.set_baud(115200);
  std::this_thread::sleep_until(before + std::chrono::milliseconds(TVXF_RATE_QUIET_MS + 100));
  Answer hello = host.ask(TVXF_HELLO);
  ASSERT_EQ(hello.status, TVXF_OK);
  EXPECT_EQ(get32(hello.payload, 18), 8000000u) << "clock back on the HSI";
  EXPECT_NEAR(get32(hello.payload, 22), 115200.0, 1200.0);

  EXPECT_TRUE(propose(460800));
  hello = host.ask(TVXF_HELLO);
  ASSERT_EQ(hello.status, TVXF_OK);
  EXPECT_EQ(get32(hello.payload, 18), 48000000u) << "460800 needs the PLL";
  EXPECT_NEAR(stats.usartRate.load(), 460800.0, 460800 * 0.002);

  // Rates the line garbles never make a request happen.
  Bytes unreachable;
  put32(unreachable, 100);
  EXPECT_EQ(host.ask(TVXF_SET_BAUD, unreachable).status, TVXF_RATE_UNAVAILABLE);
  EXPECT_GT(stats.garbled, 0u);
  EXPECT_EQ(stats.halfWords, 0u);
}

// The simulator's faults for the host's repairs: a page that reads back wrong
// once after it was written, and a flasher that stops dead mid-write.
TEST(FlasherCore, PageCorruptedOnceShowsInItsCrcAndIsRightAfterARewrite) {
  auto config = flasher_config(0x410, 64);
  config.bootloader.corruptPageOnce = 2;
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_SETUP, {0}).status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_MASS, 0, 0)).status, TVXF_OK);
  const Bytes image = sim::sample_firmware(4096, config.bootloader.sramSize, 9);
  write_image(host, image);
  auto crcs = page_crcs(host, 0, 4);
  ASSERT_EQ(crcs.size(), 4u);
  for (unsigned p = 0; p < 4; ++p)
    EXPECT_EQ(crcs[p] == page_crc(image.data() + p * 1024, 1024), p != 2) << "page " << p;

  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 2, 1)).status, TVXF_OK);
  Bytes page(image.begin() + 2048, image.begin() + 3072);
  ASSERT_EQ(host.ask(TVXF_WRITE, write_payload(FLASH + 2048, page)).status, TVXF_OK);
  crcs = page_crcs(host, 2, 1);
  ASSERT_EQ(crcs.size(), 1u);
  EXPECT_EQ(crcs[0], page_crc(page.data(), 1024));
  auto flash = host.device.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST(FlasherCore, FlasherThatStopsMidWriteAnswersNothingUntilTheChipIsReset) {
  auto config = flasher_config(0x410, 64);
  config.bootloader.haltAfterHalfWords = 700;
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_SETUP, {0}).status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_MASS, 0, 0)).status, TVXF_OK);
  const Bytes image = sim::sample_firmware(4096, config.bootloader.sramSize, 9);
  std::size_t at = 0;
  for (; at < image.size(); at += 1024) {
    host.send(request(TVXF_WRITE, host.next_sequence(),
                      write_payload(FLASH + static_cast<std::uint32_t>(at),
                                    Bytes(image.begin() + at, image.begin() + at + 1024))));
    auto a = host.answer(500ms);
    if (!a) break;
    EXPECT_EQ(a->status, TVXF_OK);
  }
  EXPECT_LT(at, image.size()) << "the flasher answered every write";
  const auto& stats = host.device.bootloader().core_stats();
  ASSERT_TRUE(testsupport::wait_until([&] { return stats.halted.load() == 1; }));
  EXPECT_EQ(stats.halfWords, 700u);
  host.send(request(TVXF_HELLO, host.next_sequence(), {}));
  EXPECT_FALSE(host.answer(300ms));

  // As a host's reset pulse with the boot loader selected: the sync byte
  // gets the ROM's acknowledgement, and the flash holds what was written.
  host.send({0x7F});
  auto ack = host.byte(Clock::now() + 2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, 0x79);
  auto flash = host.device.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1400, flash.begin()));
  EXPECT_EQ(flash[1400], 0xFF);
}

// With the option bytes' hardware watchdog the flasher keeps the chip alive,
// while it works and after it stopped, and says so.
TEST(FlasherCore, RefreshesTheWatchdogThatTheOptionBytesStart) {
  auto config = flasher_config(0x410, 64);
  config.bootloader.hardwareWatchdog = true;
  FlasherHost host(config);
  Answer hello = host.upload_and_start();
  ASSERT_EQ(hello.status, TVXF_OK);
  EXPECT_EQ(hello.payload[15] & 8, 8) << "watchdog refreshed";
  const auto& stats = host.device.bootloader().core_stats();
  ASSERT_TRUE(
      testsupport::wait_until([&] { return stats.flashLocked && stats.watchdogRefreshes > 1000; }));
  // Longer than the watchdog's 0.41 s and the session's time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(TVXF_SESSION_TIMEOUT_MS + 500));
  EXPECT_EQ(host.ask(TVXF_HELLO).status, TVXF_STOPPED) << "still the flasher, not a reset chip";
  EXPECT_EQ(host.device.mode(), sim::Mode::Bootloader);
}

// The flash's own programming rate sets the pace, not the line: at 921600
// baud the whole erase-to-verdict takes little more than the flash needs.
TEST(FlasherCore, KeepsPaceWithTheFlashAt921600) {
  auto config = flasher_config(0x410, 64);
  config.baud = 115200;
  config.bootloader.pageEraseSeconds = 0.022;
  config.bootloader.massEraseSeconds = 0.04;
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  Bytes rate;
  put32(rate, 921600);
  ASSERT_EQ(host.ask(TVXF_SET_BAUD, rate).status, TVXF_OK);
  ASSERT_TRUE(host.confirm_rate(921600));
  ASSERT_EQ(host.ask(TVXF_SETUP, {0}).status, TVXF_OK);

  // 56 KiB of programmed half-words (no erased ones to skip).
  Bytes image = sim::sample_firmware(56 * 1024, config.bootloader.sramSize, 4);
  for (std::size_t i = 0; i + 1 < image.size(); i += 2)
    if (image[i] == 0xFF && image[i + 1] == 0xFF) image[i] = 0;
  const auto begin = Clock::now();
  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_MASS, 0, 0)).status, TVXF_OK);
  write_image(host, image);
  auto crcs = page_crcs(host, 0, 56);
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_EQ(crcs.size(), 56u);
  for (unsigned p = 0; p < 56; ++p) ASSERT_EQ(crcs[p], page_crc(image.data() + p * 1024, 1024));
  const double flashOwn = image.size() / 2 * 52.5e-6 + 0.04;
  std::printf("erase to verdict: %.3f s, the flash's own time %.3f s (%.2f times)\n", took,
              flashOwn, took / flashOwn);
  EXPECT_EQ(host.device.bootloader().core_stats().overruns, 0u);
  // A sanitizer's build runs the emulator several times slower: the bound is
  // the product's, checked where the emulator runs at its own speed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LE(took, 2.0 * flashOwn);
#else
  EXPECT_LE(took, 1.3 * flashOwn);
#endif
}

// A host that went back to the boot loader's way of waking the chip: a lone
// sync byte after a pause, while the flasher runs, is the reset a
// pseudo-terminal cannot carry.
TEST(FlasherCore, LoneSyncByteAfterAPauseResetsARunningFlasher) {
  FlasherHost host(flasher_config(0x410, 64));
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_HELLO).status, TVXF_OK);
  std::this_thread::sleep_for(150ms);
  host.send({0x7F});
  auto ack = host.byte(Clock::now() + 2s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, 0x79);
  EXPECT_EQ(host.device.mode(), sim::Mode::Bootloader);
  EXPECT_EQ(host.device.bootloader().core_stats().faults, 0u);
}

// Storm of the rate change: seeded random proposals that the host confirms
// and commits, leaves unconfirmed, or confirms without committing, on a line
// that may not carry the highest rates. Invariants: after each, flasher and
// host use the same rate (a HELLO at the host's rate is answered and reports
// it), a rate is in use only when both confirmed it, and nothing is written.
TEST(FlasherCore, StormOfRateChangesLeavesBothEndsAtOneRate) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto config = flasher_config(0x410, 64);
  config.baud = 115200;
  config.bootloader.maxBaud = (rng() % 2) ? 460800 : 0;
  FlasherHost host(config);
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  const unsigned rates[] = {921600, 460800, 230400, 115200};
  unsigned current = 115200;
  const auto deadline = Clock::now() + 4s;
  int events = 0;
  while (Clock::now() < deadline) {
    ++events;
    const unsigned rate = rates[rng() % 4];
    const int how = static_cast<int>(rng() % 3);  // 0 commit, 1 no confirm, 2 no commit
    Bytes p;
    put32(p, rate);
    Answer a = host.ask(TVXF_SET_BAUD, p);
    ASSERT_EQ(a.status, TVXF_OK) << "event " << events << ", " << current << " -> " << rate;
    const auto switched = Clock::now();
    const bool carried = config.bootloader.maxBaud == 0 || rate <= config.bootloader.maxBaud;
    bool confirmed = false;
    if (how != 1) {
      confirmed = host.confirm_rate(rate);
      EXPECT_EQ(confirmed, carried) << "event " << events << ", " << current << " -> " << rate;
    }
    if (confirmed && how == 0) {
      ASSERT_EQ(host.ask(TVXF_STATUS).status, TVXF_OK) << "event " << events;
      current = rate;
    } else {
      host.set_baud(current);
      std::this_thread::sleep_until((how == 2 && confirmed ? Clock::now() : switched) +
                                    std::chrono::milliseconds(TVXF_RATE_QUIET_MS));
    }
    Answer hello = host.ask(TVXF_HELLO);
    ASSERT_EQ(hello.status, TVXF_OK) << "event " << events << " at " << current;
    EXPECT_NEAR(get32(hello.payload, 22), current, current * 0.01) << "event " << events;
  }
  EXPECT_EQ(host.device.bootloader().core_stats().halfWords, 0u);
  EXPECT_GT(events, 5);
}

// Storm: seeded random mixes of good requests, damaged ones, requests cut
// short, stray bytes and repeated requests, at random pauses. Invariants:
// every whole request gets exactly one answer, REPEAT exactly for a damaged
// or cut one; stray bytes get none; a request repeated with its number is
// done once; the flash ends holding every accepted write and nothing else;
// the flasher never fails.
TEST(FlasherCore, StormOfGoodAndDamagedRequestsKeepsTheFlashRight) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  FlasherHost host(flasher_config(0x410, 64));
  ASSERT_EQ(host.upload_and_start().status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_SETUP, {TVXF_SETUP_KEEP_SETTINGS}).status, TVXF_OK);
  ASSERT_EQ(host.ask(TVXF_ERASE, erase_payload(TVXF_ERASE_PAGES, 0, 32)).status, TVXF_OK);

  Bytes expected(32 * 1024, 0xFF);
  std::uint32_t next = 0;  // where the next fresh write goes
  Bytes last;              // the last whole request sent
  const auto deadline = Clock::now() + 3s;
  int events = 0;
  while (Clock::now() < deadline && next + 64 <= expected.size()) {
    ++events;
    const int kind = static_cast<int>(rng() % 6);
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    if (kind == 0 || kind == 1) {  // a fresh write of 2 to 64 bytes
      Bytes data(2 * (1 + rng() % 32));
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      last = request(TVXF_WRITE, host.next_sequence(), write_payload(FLASH + next, data));
      host.send(last);
      auto a = host.answer();
      ASSERT_TRUE(a) << "event " << events;
      ASSERT_EQ(a->status, TVXF_OK) << "event " << events;
      std::copy(data.begin(), data.end(), expected.begin() + next);
      next += static_cast<std::uint32_t>(data.size());
    } else if (kind == 2 && !last.empty()) {  // damaged, then sent whole
      Bytes bad = last;
      bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      if (bad[0] != TVXF_REQUEST_MARK) bad[0] = TVXF_REQUEST_MARK;
      if (bad == last) continue;
      if ((bad[3] | bad[4] << 8) != (last[3] | last[4] << 8)) continue;  // see kind 4
      host.send(bad);
      auto a = host.answer();
      ASSERT_TRUE(a) << "event " << events;
      ASSERT_EQ(a->status, TVXF_REPEAT) << "event " << events;
      host.send(last);
      a = host.answer();
      ASSERT_TRUE(a);
      ASSERT_EQ(a->status, TVXF_OK) << "event " << events;
    } else if (kind == 3 && !last.empty()) {  // the answer "lost": same number again
      host.send(last);
      auto a = host.answer();
      ASSERT_TRUE(a);
      ASSERT_EQ(a->status, TVXF_OK) << "event " << events;
    } else if (kind == 4 && !last.empty()) {  // cut short
      host.send(Bytes(last.begin(), last.begin() + 1 + rng() % (last.size() - 1)));
      auto a = host.answer();
      ASSERT_TRUE(a) << "event " << events;
      ASSERT_EQ(a->status, TVXF_REPEAT) << "event " << events;
    } else {  // stray bytes without a frame mark: no answer at all
      Bytes stray(1 + rng() % 8);
      for (auto& b : stray) b = static_cast<std::uint8_t>(rng() % 0xA5);
      host.send(stray);
      EXPECT_FALSE(host.answer(30ms)) << "event " << events;
    }
  }
  Answer status = host.ask(TVXF_STATUS);
  ASSERT_EQ(status.status, TVXF_OK);
  EXPECT_EQ(status.payload[0] & 4, 0) << "the flasher failed";
  auto flash = host.device.flash_contents();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()))
      << "after " << events << " events";
  EXPECT_TRUE(host.device.settings_intact());
}

}  // namespace
