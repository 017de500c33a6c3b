// tarvex-update --flasher ram against the simulated device, whose emulated
// core runs the real flasher program: whole units with and without -k, a
// line that cannot reach 921600, a page that loses a bit, a flasher that
// stops mid-write and its recovery, the F37x's 2 KiB pages, and a chip the
// flasher does not serve.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "program.h"
#include "record/update_record.h"
#include "sim/sim_device.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A program for the chip: its vector table points into RAM and flash; the
// rest is noise, so no block is left out as erased.
Bytes program_image(std::size_t size, std::uint32_t seed = 5) {
  std::mt19937 rng(seed);
  Bytes image(size);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  const Bytes table{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy(table.begin(), table.end(), image.begin());
  return image;
}

sim::SimConfig unit(std::uint16_t chip = 0x410, unsigned flashKiB = 128) {
  sim::SimConfig config;
  config.bootloader.chipId = chip;
  config.bootloader.flashSize = flashKiB * 1024;
  config.image = program_image(8 * 1024, 99);
  return config;
}

class RamFlasherUpdate : public testing::Test {
 protected:
  void SetUp() override {
    _dir =
        fs::temp_directory_path() / ("ram-flasher-test-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    dbPath = (_dir / "updates.sqlite").string();
  }
  void TearDown() override { fs::remove_all(_dir); }

  std::string write_image(const Bytes& bytes) {
    const auto path = _dir / ("image-" + std::to_string(++_images) + ".bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  record::UpdateRecord last_row() {
    record::SqliteRecord store(dbPath);
    auto rows = store.history();
    if (rows.empty()) throw std::runtime_error("no row");
    return rows.front();
  }

  std::string dbPath;

 private:
  fs::path _dir;
  int _images = 0;
};

nlohmann::json json_line(const std::string& out) {
  for (const auto& line : lines_of(out))
    if (!line.empty() && line[0] == '{') return nlohmann::json::parse(line);
  return nullptr;
}

// The flasher writes 128 KiB with and without -k: the flash holds the image,
// the settings pages are untouched with -k, and the row and --json say which
// path and rate wrote it.
TEST_F(RamFlasherUpdate, WholeUnitWithAndWithoutKeepingTheSettings) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "-k" : "no -k");
    fs::remove(dbPath);
    auto config = unit();
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes before = device.flash_contents();
    const Bytes image = program_image(keep ? 120 * 1024 : 128 * 1024);
    std::vector<std::string> args{"--flasher", "ram",      "--baud", "115200",
                                  "--json",    "--record", dbPath};
    if (keep) args.push_back("-k");
    args.push_back(write_image(image));
    args.push_back(port);
    Program program(args);
    ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
    const Bytes flash = device.flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    if (keep) {
      EXPECT_TRUE(std::equal(before.end() - 8 * 1024, before.end(), flash.end() - 8 * 1024));
      EXPECT_TRUE(device.settings_intact());
    }
    const auto row = last_row();
    EXPECT_EQ(row.outcome, "ok");
    EXPECT_EQ(row.flasher, "ram");
    EXPECT_EQ(row.flasher_baud, 921600);
    EXPECT_EQ(row.baud, 115200);
    EXPECT_EQ(row.verifications, 1);
    EXPECT_EQ(row.message, "");
    EXPECT_TRUE(row.firmware_id_after.has_value());
    if (keep) {
      ASSERT_TRUE(row.settings_sha256_before && row.settings_sha256_after);
      EXPECT_EQ(*row.settings_sha256_before, *row.settings_sha256_after);
    }
    const auto json = json_line(program.out());
    ASSERT_TRUE(json.is_object()) << program.out();
    EXPECT_EQ(json["flasher"], "ram");
    EXPECT_EQ(json["flasher_baud"], 921600);
  }
}

// The paths a unit can take, each through the real program: the row names
// the path and rate, and the flash ends up holding the image.
TEST_F(RamFlasherUpdate, FallbacksRepairsAndChips) {
  struct Case {
    const char* name;
    std::function<void(sim::SimConfig&)> configure;
    std::vector<std::string> options;
    const char* flasher;
    std::optional<int> rate;
    int verifications;
    const char* message;
  };
  const Case cases[] = {
      {"a USART limited to 460800",
       [](sim::SimConfig& c) { c.bootloader.maxBaud = 460800; },
       {},
       "ram",
       460800,
       1,
       ""},
      {"a first rate of 230400",
       [](sim::SimConfig&) {},
       {"--flasher-baud", "230400"},
       "ram",
       230400,
       1,
       ""},
      {"a page that loses a bit once",
       [](sim::SimConfig& c) { c.bootloader.corruptPageOnce = 5; },
       {},
       "ram",
       921600,
       2,
       ""},
      {"read-back as well",
       [](sim::SimConfig&) {},
       {"--verify", "read-back"},
       "ram",
       921600,
       1,
       ""},
      {"chip 0x432 with 2 KiB pages",
       [](sim::SimConfig& c) {
         c.bootloader.chipId = 0x432;
         c.bootloader.flashSize = 64 * 1024;
       },
       {},
       "ram",
       921600,
       1,
       ""},
      {"a part with too little RAM for the flasher's buffers",
       [](sim::SimConfig& c) { c.bootloader.sramSize = 8 * 1024; },
       {},
       "rom",
       std::nullopt,
       1,
       "Updated through the boot loader: chip 0x410 has too little RAM for the RAM flasher (it "
       "needs RAM up to 0x200025FF)."},
      {"a chip the flasher does not serve",
       [](sim::SimConfig& c) {
         c.bootloader.chipId = 0x414;
         c.bootloader.flashSize = 64 * 1024;
       },
       {},
       "rom",
       std::nullopt,
       1,
       "Updated through the boot loader: the RAM flasher does not serve chip 0x414."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit(0x410, 64);
    c.configure(config);
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes image = program_image(48 * 1024);
    std::vector<std::string> args{"--flasher", "ram", "--baud", "115200", "--record", dbPath};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(write_image(image));
    args.push_back(port);
    Program program(args);
    ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
    const Bytes flash = device.flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    const auto row = last_row();
    EXPECT_EQ(row.outcome, "ok");
    EXPECT_EQ(row.flasher, c.flasher);
    EXPECT_EQ(row.flasher_baud, c.rate);
    EXPECT_EQ(row.verifications, c.verifications);
    EXPECT_EQ(row.repairs, c.verifications - 1);
    EXPECT_EQ(row.message, c.message);
  }
}

// A flasher that stops mid-write leaves a unit that fails; after its reset
// (the operator's, here the simulator's reset control) the boot loader's
// path writes it whole.
TEST_F(RamFlasherUpdate, FlasherThatStopsMidWriteFailsAndTheRomPathRecovers) {
  auto config = unit(0x410, 64);
  config.bootloader.haltAfterHalfWords = 6000;
  sim::SimDevice device(config);
  const std::string port = device.start();
  const Bytes image = program_image(48 * 1024);
  const std::string imagePath = write_image(image);
  {
    Program program({"--flasher", "ram", "--baud", "115200", "--record", dbPath, imagePath, port});
    ASSERT_EQ(program.wait(), 1) << program.out() << program.err();
    const auto row = last_row();
    EXPECT_EQ(row.outcome, "failed");
    EXPECT_EQ(row.flasher, "ram");
    EXPECT_NE(row.message.find("while writing"), std::string::npos) << row.message;
    EXPECT_NE(program.out().find("FAILED  the RAM flasher stopped answering while writing"),
              std::string::npos)
        << program.out();
  }
  device.reset_to_bootloader();
  {
    Program program({"--flasher", "rom", "--baud", "115200", "--record", dbPath, imagePath, port});
    ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
    const auto row = last_row();
    EXPECT_EQ(row.outcome, "ok");
    EXPECT_EQ(row.flasher, "rom");
    EXPECT_FALSE(row.flasher_baud.has_value());
  }
  const Bytes flash = device.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(RamFlasherUpdate, FlasherOptionsAreChecked) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--flasher", "fast", "image.bin", "/dev/null"},
                                             {"--flasher-baud", "9600", "image.bin", "/dev/null"},
                                             {"--verify", "twice", "image.bin", "/dev/null"}}) {
    Program program(args);
    EXPECT_EQ(program.wait(), 2) << args[0];
    EXPECT_NE(program.err().find(args[0]), std::string::npos) << program.err();
  }
}

}  // namespace

namespace {

// Line mode takes the same choice: a unit in normal mode and a blank one in
// its boot loader, plugged one after the other, are both written by the
// flasher.
TEST_F(RamFlasherUpdate, LineModeUsesTheFlasherToo) {
  auto running = unit(0x410, 64);
  auto blank = unit(0x410, 64);
  blank.image.clear();
  blank.startMode = sim::Mode::Bootloader;
  sim::SimDevice first(running), second(blank);
  first.start();
  second.start();
  const Bytes image = program_image(40 * 1024);
  const std::string link = dbPath + ".port";
  Program program({"--line", "--flasher", "ram", "--record", dbPath, write_image(image), link});
  auto rows = [&] {
    if (!fs::exists(dbPath)) return std::vector<record::UpdateRecord>{};
    return record::SqliteRecord(dbPath).history();
  };
  fs::create_symlink(first.port(), link);
  ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 1u; }, 60s)) << program.err();
  fs::remove(link);
  fs::create_symlink(second.port(), link);
  ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 2u; }, 60s)) << program.err();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
  for (const auto& row : rows()) {
    EXPECT_EQ(row.outcome, "ok") << row.message;
    EXPECT_EQ(row.flasher, "ram");
    EXPECT_EQ(row.flasher_baud, 921600);
  }
  for (auto* device : {&first, &second}) {
    const Bytes flash = device->flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  }
}

}  // namespace
