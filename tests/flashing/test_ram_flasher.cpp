// The RAM flasher's host side against a stand-in for the flasher on a
// pseudo-terminal: exact frames, the rate negotiation and its fallbacks,
// refusals, repeated requests and a flasher that dies, and a storm of line
// faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "fake_flasher.h"
#include "flasher/flasher_image.h"
#include "flashing/crc32_mpeg2.h"
#include "flashing/flasher_protocol.h"
#include "flashing/ram_flasher.h"
#include "sim/sim_device.h"

namespace {

using flashing::FlasherAnswerParser;
using flashing::RamFlasher;
using flashing::RamFlasherException;
using test_support::FakeFlasher;
using test_support::FakeFlasherConfig;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Crc32Mpeg2, KnownVectors) {
  struct Case {
    Bytes data;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {bytes_of("123456789"), 0x0376E6E7},
      {{}, 0xFFFFFFFF},
      {{0x00}, 0x4E08BFB4},
      {bytes_of("The quick brown fox jumps over the lazy dog"), 0xBA62119E},
  };
  for (const auto& c : cases) EXPECT_EQ(flashing::crc32_mpeg2(c.data), c.crc);
  EXPECT_EQ(flashing::crc32_mpeg2(bytes_of("123456789")), TVXF_CRC_CHECK);
  // Carried across calls it is the same as in one piece.
  const auto whole = bytes_of("123456789");
  const auto first = flashing::crc32_mpeg2(whole.data(), 4);
  EXPECT_EQ(flashing::crc32_mpeg2(whole.data() + 4, 5, first), 0x0376E6E7u);
}

TEST(Crc32Mpeg2, WordsAsTheCrcUnitReadsMemory) {
  // The CRC unit fed the word 0x12345678 (stored as 78 56 34 12) gives
  // 0xDF8A8A2B; byte-wise that is the CRC of 12 34 56 78.
  const Bytes memory{0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(flashing::crc32_mpeg2_words(memory.data(), memory.size()), 0xDF8A8A2Bu);
  EXPECT_EQ(flashing::crc32_mpeg2(Bytes{0x12, 0x34, 0x56, 0x78}), 0xDF8A8A2Bu);
  // An erased 1 KiB page: the same whatever the byte order.
  const Bytes erased(1024, 0xFF);
  EXPECT_EQ(flashing::crc32_mpeg2_words(erased.data(), erased.size()),
            flashing::crc32_mpeg2(erased));
  EXPECT_THROW(flashing::crc32_mpeg2_words(memory.data(), 3), std::invalid_argument);
}

TEST(FlasherFrames, RequestLayout) {
  const Bytes frame =
      flashing::encode_flasher_request(TVXF_WRITE, 7, {0x00, 0x10, 0x00, 0x08, 0xAA, 0xBB});
  ASSERT_EQ(frame.size(), 5u + 6u + 4u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0xA5, 0x11, 0x07, 0x06, 0x00}));
  const std::uint32_t check = flashing::crc32_mpeg2(frame.data(), frame.size() - 4);
  EXPECT_EQ(
      Bytes(frame.end() - 4, frame.end()),
      (Bytes{static_cast<std::uint8_t>(check), static_cast<std::uint8_t>(check >> 8),
             static_cast<std::uint8_t>(check >> 16), static_cast<std::uint8_t>(check >> 24)}));
}

TEST(FlasherFrames, ParserSkipsNoiseCutAndBadFrames) {
  Bytes good = flashing::encode_flasher_answer(TVXF_CRC, TVXF_OK, 9, {1, 2, 3, 4});
  Bytes bad = flashing::encode_flasher_answer(TVXF_READ, TVXF_OK, 8, {5, 6});
  bad[7] ^= 0xFF;
  Bytes tooLong{0x5A, 0x20, 0x00, 0x01, 0xFF, 0xFF};  // 65535 bytes: not a frame
  Bytes cut(good.begin(), good.begin() + 5);

  FlasherAnswerParser parser;
  Bytes line{0x00, 0x5A, 0x13};
  for (const auto* part : {&tooLong, &bad, &cut, &good})
    line.insert(line.end(), part->begin(), part->end());
  line.insert(line.end(), good.begin(), good.end());
  // Byte by byte, as a slow line brings them.
  std::vector<flashing::FlasherAnswer> answers;
  for (auto b : line) {
    parser.feed({b});
    while (auto a = parser.next()) answers.push_back(*a);
  }
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.command, TVXF_CRC);
    EXPECT_EQ(a.sequence, 9);
    EXPECT_EQ(a.payload, (Bytes{1, 2, 3, 4}));
  }
}

TEST(FlasherRates, FromTheFirstDown) {
  EXPECT_EQ(flashing::flasher_rates(921600),
            (std::vector<unsigned>{921600, 460800, 230400, 115200}));
  EXPECT_EQ(flashing::flasher_rates(460800), (std::vector<unsigned>{460800, 230400, 115200}));
  EXPECT_EQ(flashing::flasher_rates(500000),
            (std::vector<unsigned>{500000, 460800, 230400, 115200}));
  EXPECT_EQ(flashing::flasher_rates(115200), (std::vector<unsigned>{115200}));
}

TEST(FlasherRefusal, ChipsAndRoom) {
  const flashing::FlasherProgram small{Bytes(2048, 0), 0x20000200};
  EXPECT_FALSE(flashing::ram_flasher_refusal(0x410, small));
  EXPECT_FALSE(
      flashing::ram_flasher_refusal(0x432, flashing::FlasherProgram{Bytes(2048, 0), 0x20001800}));
  const auto unknown = flashing::ram_flasher_refusal(0x414, small);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, "the RAM flasher does not serve chip 0x414");
  EXPECT_EQ(*flashing::ram_flasher_refusal(0x410, std::nullopt),
            "no RAM flasher program is built for chip 0x410");
  // Too big for its room, or loaded into the boot loader's own RAM.
  for (const auto& program :
       {flashing::FlasherProgram{Bytes(flashing::tvx_chip_facts(0x410)->flasherSpace + 2, 0),
                                 0x20000200},
        flashing::FlasherProgram{Bytes(2048, 0), 0x20000100},
        flashing::FlasherProgram{Bytes(2048, 0), 0x20004000}}) {
    const auto refusal = flashing::ram_flasher_refusal(0x410, program);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("too little RAM"), std::string::npos) << *refusal;
  }
}

// The host's port as the boot loader's client leaves it: 8E1 at the rate
// the ROM detected.
struct HostPort {
  explicit HostPort(const std::string& name, unsigned rate = 115200)
      : port(name, platform::SerialSettings{rate, platform::Parity::Even, 1.0, std::nullopt}) {}
  platform::SerialPort port;
};

Bytes image_of(std::size_t size, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  Bytes image(size);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  // A run of erased bytes the host need not send.
  std::fill(image.begin() + 2048, image.begin() + 3072, 0xFF);
  return image;
}

// Erase, write, check every page and start, as the flash worker does.
void program(RamFlasher& flasher, const Bytes& image, bool keep, std::uint32_t pageSize,
             std::uint32_t flashSize) {
  flasher.setup(keep);
  if (keep)
    flasher.erase_pages(0, static_cast<std::uint16_t>(flashSize / pageSize - TVX_SETTINGS_PAGES));
  else
    flasher.erase_mass();
  for (std::size_t at = 0; at < image.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, image.size() - at);
    if (std::all_of(image.begin() + at, image.begin() + at + n, [](auto b) { return b == 0xFF; }))
      continue;
    flasher.write(static_cast<std::uint32_t>(TVX_FLASH_BASE + at), image.data() + at, n);
  }
}

std::vector<std::uint32_t> host_crcs(const Bytes& image, std::uint32_t pageSize) {
  std::vector<std::uint32_t> crcs;
  for (std::size_t at = 0; at < image.size(); at += pageSize) {
    Bytes page(pageSize, 0xFF);
    std::copy(image.begin() + at,
              image.begin() + std::min<std::size_t>(at + pageSize, image.size()), page.begin());
    crcs.push_back(flashing::crc32_mpeg2_words(page.data(), page.size()));
  }
  return crcs;
}

TEST(RamFlasherSession, WholeUpdateWithAndWithoutKeepingTheSettings) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "-k" : "no -k");
    FakeFlasherConfig config;
    config.flashSize = 32 * 1024;
    FakeFlasher fake(config);
    Bytes before(config.flashSize, 0x00);
    for (std::size_t i = config.flashSize - 8 * 1024; i < before.size(); ++i)
      before[i] = static_cast<std::uint8_t>(i * 7);
    fake.set_flash(before);
    HostPort host(fake.port());
    RamFlasher flasher(host.port);
    const auto& hello = flasher.await_hello();
    EXPECT_EQ(hello.chipId, 0x410);
    EXPECT_EQ(hello.pageSize, 1024u);
    EXPECT_EQ(hello.maxWrite, 1024);
    ASSERT_EQ(flasher.negotiate(flashing::flasher_rates(921600)), 921600u);
    EXPECT_EQ(flasher.rate(), 921600u);
    EXPECT_EQ(fake.rate(), 921600u);

    const Bytes image = image_of(keep ? 24 * 1024 : 30 * 1024 + 3);
    program(flasher, image, keep, 1024, config.flashSize);
    const auto pages = static_cast<std::uint16_t>((image.size() + 1023) / 1024);
    EXPECT_EQ(flasher.page_crcs(0, pages), host_crcs(image, 1024));
    EXPECT_EQ(flasher.read(TVX_FLASH_BASE, image.size()), image);
    flasher.start(TVX_FLASH_BASE);
    EXPECT_EQ(fake.started(), TVX_FLASH_BASE);

    const auto flash = fake.flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(fake.keepSettings(), keep);
    if (keep) {
      EXPECT_TRUE(std::equal(before.end() - 8 * 1024, before.end(), flash.end() - 8 * 1024));
    }
    // The erased kilobyte is not sent; odd lengths are padded with 0xFF.
    EXPECT_EQ(fake.done(TVXF_WRITE), static_cast<int>(pages) - 1);
    EXPECT_EQ(fake.done(TVXF_ERASE), 1);
    EXPECT_EQ(flasher.resends(), 0);
  }
}

TEST(RamFlasherSession, RateNegotiationFallsBackAsBothSidesAgree) {
  struct Case {
    const char* name;
    unsigned start, maxRate;
    bool refuseAbove;
    unsigned first;
    std::optional<unsigned> agreed;
  };
  const Case cases[] = {
      {"the USART reaches 921600", 115200, 921600, false, 921600, 921600},
      {"limited to 460800, garbled above", 115200, 460800, false, 921600, 460800},
      {"limited to 230400, refused above", 115200, 230400, true, 921600, 230400},
      {"a first choice of 460800", 115200, 921600, false, 460800, 460800},
      {"nothing above the ROM's rate, which is the last choice", 115200, 115200, false, 921600,
       115200},
      {"no rate confirmed", 57600, 57600, false, 921600, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFlasherConfig config;
    config.startRate = c.start;
    config.maxRate = c.maxRate;
    config.refuseAbove = c.refuseAbove;
    FakeFlasher fake(config);
    HostPort host(fake.port(), c.start);
    RamFlasher flasher(host.port);
    flasher.await_hello();
    const auto agreed = flasher.negotiate(flashing::flasher_rates(c.first));
    EXPECT_EQ(agreed, c.agreed);
    // Whatever was agreed, both ends talk at the same rate afterwards.
    EXPECT_EQ(flasher.rate(), agreed.value_or(c.start));
    flasher.setup(false);
    EXPECT_EQ(fake.rate(), flasher.rate());
  }
}

TEST(RamFlasherSession, RefusalsAreErrorsInPlainWords) {
  FakeFlasherConfig config;
  config.flashSize = 16 * 1024;
  FakeFlasher fake(config);
  HostPort host(fake.port());
  RamFlasher flasher(host.port);
  flasher.await_hello();
  const Bytes data(16, 0x00);
  // Before the setup nothing may be written.
  EXPECT_THROW(flasher.write(TVX_FLASH_BASE, data.data(), data.size()), RamFlasherException);
  flasher.setup(true);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {"mass erase with the settings kept", [&] { flasher.erase_mass(); },
       "The RAM flasher did not erase the flash: it refused to touch the settings pages."},
      {"a settings page", [&] { flasher.erase_pages(8, 1); },
       "The RAM flasher did not erase pages 8 to 8: it refused to touch the settings pages."},
      {"the option bytes", [&] { flasher.write(TVX_OPTION_BYTES_BASE, data.data(), 2); },
       "The RAM flasher did not write at 0x1FFFF800: it refused to touch the option bytes."},
      {"past the flash", [&] { flasher.read(TVX_FLASH_BASE + 16 * 1024 - 4, 8); },
       "The RAM flasher did not read at 0x08003FFC: the address lies outside the flash."},
      {"a second setup", [&] { flasher.setup(false); },
       "The RAM flasher did not take the session's setup: it found the request malformed or out "
       "of order."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const RamFlasherException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_EQ(fake.done(TVXF_ERASE), 0);
  EXPECT_EQ(fake.done(TVXF_WRITE), 0);
}

TEST(RamFlasherSession, LostAnswersAreAskedForAgainAndNothingIsDoneTwice) {
  FakeFlasherConfig config;
  config.flashSize = 16 * 1024;
  config.faults.seed = 11;
  config.faults.dropAnswer = 0.3;
  FakeFlasher fake(config);
  HostPort host(fake.port());
  flashing::FlasherTiming timing;
  timing.tries = 12;  // enough for this loss rate
  RamFlasher flasher(host.port, timing);
  flasher.await_hello();
  ASSERT_TRUE(flasher.negotiate({115200}));
  const Bytes image = image_of(8 * 1024);
  program(flasher, image, false, 1024, config.flashSize);
  EXPECT_GT(flasher.resends(), 0);
  EXPECT_EQ(fake.done(TVXF_WRITE), 7);  // each write once, however often it was sent
  EXPECT_EQ(fake.done(TVXF_ERASE), 1);
  EXPECT_EQ(flasher.page_crcs(0, 8), host_crcs(image, 1024));
}

TEST(RamFlasherSession, SilenceAfterGoAndAFlasherThatDiesEndInErrorsSoon) {
  {
    FakeFlasherConfig config;
    config.silent = true;
    FakeFlasher fake(config);
    HostPort host(fake.port());
    RamFlasher flasher(host.port);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(flasher.await_hello(), RamFlasherException);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0);
  }
  {
    FakeFlasherConfig config;
    config.flashSize = 16 * 1024;
    config.faults.dieAfter = 5;  // setup, erase, three writes
    FakeFlasher fake(config);
    HostPort host(fake.port());
    RamFlasher flasher(host.port);
    flasher.await_hello();
    const Bytes image = image_of(8 * 1024);
    try {
      program(flasher, image, false, 1024, config.flashSize);
      ADD_FAILURE() << "a dead flasher wrote everything";
    } catch (const RamFlasherException& e) {
      EXPECT_EQ(std::string(e.what()),
                "The RAM flasher did not answer the WRITE request after 3 sends.");
    }
  }
}

// Invariants under random line faults and a flasher that may die at any
// point: every session either ends with the flash equal to the image and
// every page's CRC matching, or with a RamFlasherException; none hangs
// beyond its bound; no write is done twice.
TEST(RamFlasherStorm, SeededLineFaults) {
  std::uint32_t base = static_cast<std::uint32_t>(std::random_device{}());
  if (const char* given = std::getenv("TARVEX_STORM_SEED"))
    base = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 0));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  int runs = 0, completed = 0;
  for (std::uint32_t i = 0; std::chrono::steady_clock::now() < end && runs < 24; ++i, ++runs) {
    const std::uint32_t seed = base + i;
    SCOPED_TRACE("storm seed " + std::to_string(seed) +
                 " (TARVEX_STORM_SEED=" + std::to_string(base) + " repeats the run)");
    std::mt19937 rng(seed);
    auto rate = [&](double most) { return std::uniform_real_distribution<double>(0, most)(rng); };
    FakeFlasherConfig config;
    config.flashSize = 16 * 1024;
    config.faults.seed = seed;
    config.faults.garbleRequest = rate(0.0002);
    config.faults.dropRequestByte = rate(0.0002);
    config.faults.dropAnswer = rate(0.05);
    config.faults.garbleAnswer = rate(0.05);
    config.faults.delayAnswer = rate(0.1);
    config.faults.delaySeconds = rate(0.7);
    if (rng() % 4 == 0) config.faults.dieAfter = static_cast<int>(rng() % 20);
    config.maxRate = (rng() % 2) ? 921600 : 230400;
    FakeFlasher fake(config);
    HostPort host(fake.port());
    flashing::FlasherTiming timing;
    timing.tries = 4;
    RamFlasher flasher(host.port, timing);
    const Bytes image = image_of(6 * 1024 + 2 * (rng() % 300), seed);
    const auto begin = std::chrono::steady_clock::now();
    try {
      flasher.await_hello();
      if (!flasher.negotiate(flashing::flasher_rates(921600))) throw RamFlasherException("no rate");
      program(flasher, image, rng() % 2 == 0, 1024, config.flashSize);
      const auto pages = static_cast<std::uint16_t>((image.size() + 1023) / 1024);
      const auto crcs = flasher.page_crcs(0, pages);
      EXPECT_EQ(crcs, host_crcs(image, 1024));
      const auto flash = fake.flash();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
      // Each block done exactly once, however often it was sent.
      int blocks = 0;
      for (std::size_t at = 0; at < image.size(); at += 1024)
        blocks += std::any_of(image.begin() + at,
                              image.begin() + std::min<std::size_t>(at + 1024, image.size()),
                              [](std::uint8_t b) { return b != 0xFF; });
      EXPECT_EQ(fake.done(TVXF_WRITE), blocks);
      ++completed;
    } catch (const RamFlasherException& e) {
      // Allowed; the flash is then whatever the flasher got to.
      std::printf("storm seed %u: %s\n", seed, e.what());
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Each request gives up after its sends; a session holds about 16.
    EXPECT_LT(took, 30.0);
    EXPECT_LE(fake.done(TVXF_WRITE), 7);
    EXPECT_LE(fake.done(TVXF_ERASE), 1);
    if (HasFailure()) break;
  }
  std::printf("storm: %d runs from seed %u, %d completed\n", runs, base, completed);
  EXPECT_GT(runs, 3);
}

}  // namespace

namespace {

flashing::FlasherProgramSource built_in_programs() {
  return [](std::uint16_t chip) -> std::optional<flashing::FlasherProgram> {
    const auto image = flasher::flasher_image(chip);
    if (!image) return std::nullopt;
    return flashing::FlasherProgram{{image->bytes.begin(), image->bytes.end()}, image->loadAddress};
  };
}

}  // namespace

// The real flasher on the simulated chip, started through the boot loader by
// the host's own start: it answers, agrees on a rate, writes and checks; a
// host that then pauses past the flasher's session time-out is told that it
// stopped, and the unit needs its reset to go on.
TEST(RamFlasherOnTheChip, StartsWritesAndStopsWhenTheHostPausesTooLong) {
  for (const std::uint16_t chip : {std::uint16_t{0x410}, std::uint16_t{0x432}}) {
    SCOPED_TRACE(chip == 0x410 ? "0x410" : "0x432");
    sim::SimConfig config;
    config.startMode = sim::Mode::Bootloader;
    config.bootloader.chipId = chip;
    config.bootloader.flashSize = 64 * 1024;
    sim::SimDevice device(config);
    device.start();
    flashing::Mcuload client(device.port(), 115200, 0);
    auto start = flashing::start_ram_flasher(client, built_in_programs(), 921600);
    ASSERT_TRUE(start.flasher) << start.choice.fallback.value_or("");
    EXPECT_TRUE(start.choice.used);
    EXPECT_EQ(start.choice.baud, 921600u);
    auto& flasher = *start.flasher;
    const std::uint32_t pageSize = chip == 0x410 ? 1024 : 2048;
    EXPECT_EQ(flasher.hello()->pageSize, pageSize);
    const Bytes image = image_of(10 * 1024);
    program(flasher, image, true, pageSize, 64 * 1024);
    EXPECT_EQ(flasher.page_crcs(0, static_cast<std::uint16_t>(image.size() / pageSize)),
              host_crcs(image, pageSize));

    // The host's pause is the scenario: longer than the flasher waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(TVXF_SESSION_TIMEOUT_MS + 300));
    try {
      flasher.write(TVX_FLASH_BASE + 0x3000, image.data(), 64);
      ADD_FAILURE() << "a stopped flasher wrote";
    } catch (const RamFlasherException& e) {
      EXPECT_EQ(std::string(e.what()),
                "The RAM flasher did not write at 0x08003000: it had waited too long for the host "
                "and stopped; update the unit again, it starts in its boot loader.");
    }
    const Bytes flash = device.flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  }
}
