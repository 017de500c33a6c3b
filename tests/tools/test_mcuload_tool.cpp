// The loader tool run in process against the simulated boot loader on a real
// pseudo-terminal: options, order of actions, dump, files and error exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "sim/sim_device.h"
#include "support/pty_pair.h"
#include "support/wait.h"
#include "tools/mcuload_cli.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tools::parse_auto_base;

struct ToolRun {
  int status;
  std::string out;
};

ToolRun run_tool(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"mcuload"};
  for (const auto& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  int status = tools::run_mcuload(static_cast<int>(argv.size()), argv.data());
  return {status, testing::internal::GetCapturedStdout()};
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mcuload-tool-XXXXXX";
    _path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(_path); }
  std::string file(const std::string& name, const Bytes& content) const {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<long>(content.size()));
    return p;
  }
  std::string path(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

constexpr std::uint32_t kFlashSize = 32 * 1024;  // STM32F1, pages of 1 KiB

class ToolOnSim : public testing::Test {
 protected:
  void start(Bytes image = {}) {
    sim::SimConfig config;
    config.startMode = sim::Mode::Bootloader;
    config.bootloader.flashSize = kFlashSize;
    config.image = std::move(image);
    _sim = std::make_unique<sim::SimDevice>(config);
    _sim->start();
  }
  void SetUp() override { start(); }
  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", _sim->port()});
    return run_tool(args);
  }
  std::unique_ptr<sim::SimDevice> _sim;
  TempDir _dir;
};

TEST_F(ToolOnSim, WriteWithVerifyThenReadBackGivesTheFilePaddedToWords) {
  Bytes firmware = random_bytes(1001, 7);
  auto written = tool({"-v", "-w", _dir.file("fw.bin", firmware), "-f"});
  EXPECT_EQ(written.status, 0) << written.out;
  EXPECT_NE(written.out.find(":VERIFY: OK\n"), std::string::npos) << written.out;

  auto read = tool({"-r", _dir.path("back.bin"), "-s", "1004"});
  ASSERT_EQ(read.status, 0) << read.out;
  Bytes expected = firmware;
  expected.resize(1004, 0x00);
  EXPECT_EQ(read_file(_dir.path("back.bin")), expected);
}

TEST_F(ToolOnSim, DumpShowsRepeatedRowsOnceAndEndsWithTheNextAddress) {
  Bytes image(32, 0xFF);
  for (char c = 'A'; c <= 'H'; ++c) image.push_back(static_cast<std::uint8_t>(c));
  image.resize(64, 0x00);
  start(image);
  auto run = tool({"-d", "-s", "40"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "08000000  ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff  ................\n"
            "*\n"
            "08000020  41 42 43 44 45 46 47 48                          ABCDEFGH\n"
            "08000028\n");
}

TEST_F(ToolOnSim, DumpWithoutSizeCoversTheReadableFlash) {
  auto run = tool({"-d"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Erased rows collapse into "*"; the settings pages show their pattern; the
  // read ends where the boot loader refuses, at the end of flash.
  EXPECT_NE(run.out.find("*\n"), std::string::npos);
  EXPECT_NE(run.out.find("TARVEX-SETTINGS-"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("\n08008000\n")) << run.out.substr(run.out.size() - 200);
}

TEST_F(ToolOnSim, MassEraseTakesPrecedenceOverPageErase) {
  auto run = tool({"-m", "-e", "3"});
  EXPECT_EQ(run.status, 0) << run.out;
  auto received = _sim->received();
  EXPECT_TRUE(contains(received, {0x43, 0xBC}));
  EXPECT_TRUE(contains(received, {0xFF, 0x00}));
  EXPECT_FALSE(contains(received, {0x00, 0x03, 0x03}));
  EXPECT_FALSE(_sim->settings_intact());
}

TEST_F(ToolOnSim, RepeatedErasePagesAreErasedOnceInOrder) {
  start(Bytes(8 * 1024, 0x00));
  auto run = tool({"-e", "5", "-e", "3", "-e", "5"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(contains(_sim->received(), {0x43, 0xBC, 0x01, 0x03, 0x05, 0x07}));
  auto flash = _sim->flash_contents();
  auto page_is = [&](int page, std::uint8_t value) {
    return std::all_of(flash.begin() + page * 1024, flash.begin() + (page + 1) * 1024,
                       [&](std::uint8_t b) { return b == value; });
  };
  EXPECT_TRUE(page_is(3, 0xFF));
  EXPECT_TRUE(page_is(5, 0xFF));
  EXPECT_TRUE(page_is(4, 0x00));
  EXPECT_TRUE(_sim->settings_intact());
}

TEST_F(ToolOnSim, OnlyTheFirstWriteFileIsWritten) {
  Bytes first(64, 0x11), second(64, 0x22);
  auto run = tool({"-w", _dir.file("a.bin", first), "-w", _dir.file("b.bin", second)});
  EXPECT_EQ(run.status, 0) << run.out;
  auto flash = _sim->flash_contents();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), flash.begin()));
  EXPECT_EQ(flash[64], 0xFF);
}

TEST_F(ToolOnSim, ExecuteGoesToTheGivenAddressOrTheStartOfFlash) {
  struct Case {
    std::vector<std::string> args;
    Bytes goAddress;
  };
  for (const Case& c : {Case{{"-x"}, {0x08, 0x00, 0x00, 0x00, 0x08}},
                        Case{{"-x", "-a", "0x08004000"}, {0x08, 0x00, 0x40, 0x00, 0x48}},
                        Case{{"-x", "-a", "134234112"}, {0x08, 0x00, 0x40, 0x00, 0x48}}}) {
    _sim->set_mode(sim::Mode::Bootloader);
    _sim->clear_record();
    auto run = tool(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    Bytes go{0x21, 0xDE};
    go.insert(go.end(), c.goAddress.begin(), c.goAddress.end());
    EXPECT_TRUE(contains(_sim->received(), go)) << c.args.back();
    // The boot loader jumps right after its acknowledgement has gone out.
    testsupport::wait_until([&] { return _sim->mode() == sim::Mode::Normal; });
    EXPECT_EQ(_sim->mode(), sim::Mode::Normal);
  }
}

TEST_F(ToolOnSim, VerifyListsTenDifferencesAndTheCount) {
  // Bytes already programmed make the boot loader refuse the block, so all
  // twelve bytes of the file read back different.
  start(Bytes(12, 0x00));
  auto run = tool({"-v", "-w", _dir.file("fw.bin", Bytes(12, 0xAA)), "-f"});
  EXPECT_EQ(run.status, 0) << run.out;
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "VERIFY: 0x%08x: 0xaa != 0x00\n", 0x08000000 + i);
    expected += line;
  }
  expected += "VERIFY: .. 12 errors\n";
  EXPECT_TRUE(run.out.ends_with(expected)) << run.out;
  EXPECT_NE(run.out.find(":ErrorNoAckDataException('NoACK for data.',)\n"), std::string::npos)
      << run.out;
}

TEST_F(ToolOnSim, FileErrorsStopWithFailureStatus) {
  EXPECT_EQ(tool({"-w", _dir.path("missing.bin")}).status, 1);
  EXPECT_EQ(tool({"-r", _dir.path("no-such-dir/out.bin"), "-s", "16"}).status, 1);
}

TEST_F(ToolOnSim, BusyPortIsReportedAsNotOpenable) {
  platform::SerialPort holder(_sim->port(), platform::SerialSettings{});
  auto run = tool({"-d", "-s", "4"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: Error opening serial port: " + _sim->port() + "\n");
}

TEST_F(ToolOnSim, SilentBootLoaderCannotBeConnected) {
  _sim->set_silent(true);
  auto run = tool({"-d"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: Can't connect to MCU boot-loader.\n");
}

TEST(MculoadTool, GarblingBootLoaderEndsWithOneErrorLine) {
  // Acknowledges the synchronisation, then answers everything with noise.
  testsupport::PtyPair pty;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    while (!done) {
      auto in = pty.read_master(1, std::chrono::milliseconds(50));
      if (in.empty()) continue;
      pty.write_master(in[0] == 0x7F ? Bytes{0x79} : Bytes{0x55, 0xAA, 0x13});
    }
  });
  auto run = run_tool({"-p", pty.slave_name(), "-d"});
  done = true;
  peer.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: NoACK for command.\n");
}

TEST(MculoadTool, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {
           Case{{"-V"}, 0}, Case{{}, 2},                 // no -p
           Case{{"-p", "/nonexistent", "-a", "0x"}, 2},  // address that is no number
           Case{{"-p", "/nonexistent", "-s", "12z"}, 2},
           Case{{"-p", "/nonexistent", "-b", "fast"}, 2},
           Case{{"-p", "/nonexistent", "-e", "0x5"}, 2},  // page numbers are decimal
           Case{{"-p", "/nonexistent", "-W", "one"}, 2},
           Case{{"-p", "/nonexistent", "-e", "99999999999"}, 2},  // beyond int
       }) {
    auto run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args);
    if (c.args == std::vector<std::string>{"-V"}) {
      EXPECT_EQ(run.out, "mcuload v0.0.0\n");
    }
  }
}

TEST(MculoadTool, MissingPortIsOneErrorLine) {
  auto run = run_tool({"-p", "/dev/does-not-exist", "-d"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: Error opening serial port: /dev/does-not-exist\n");
}

TEST(MculoadTool, NumbersAreReadWithAutomaticBase) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  for (const Case& c :
       {Case{"0x08004000", 0x08004000}, Case{"0X1f", 31}, Case{"134234112", 0x08004000},
        Case{"010", 8}, Case{"0o17", 15}, Case{"0b101", 5}, Case{"0", 0},
        Case{"0xFFFFFFFF", 0xFFFFFFFF}, Case{"0x100000000", std::nullopt}, Case{"0x", std::nullopt},
        Case{"08", std::nullopt}, Case{"-1", std::nullopt}, Case{"12z", std::nullopt},
        Case{"", std::nullopt}}) {
    EXPECT_EQ(parse_auto_base(c.text), c.value) << c.text;
  }
}

}  // namespace
