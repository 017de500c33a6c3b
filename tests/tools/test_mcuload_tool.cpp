// The loader tool run in process against the simulated boot loader on a real
// pseudo-terminal: options, order of actions, dump, files and error exits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flashing/bootloader_peer.h"
#include "flashing/image_check.h"
#include "platform/intel_hex.h"
#include "platform/serial_port.h"
#include "sim/sim_device.h"
#include "support/hex_file.h"
#include "support/pty_pair.h"
#include "support/wait.h"
#include "tools/mcuload_cli.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using tools::parse_auto_base;

// Runs the mcuload command line against simulated or scripted devices and checks exit status,
// printed text and the resulting flash. Most tests go through run_tool, which calls the tool
// inside the test process and captures both output streams. The ToolOnSim fixture supplies a
// simulator for each test and adds the port option; a test calls start() again to preset the flash
// or to begin a case afresh. Where it matters what standard error is connected to, the built
// loader runs as a process of its own. Results are judged from both sides: the tool's output and
// the bytes the simulator received or holds.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// The argument vector borrows the characters of args, which outlives the call. googletest allows
// one capture per stream at a time, so calls to this function must not overlap, and a test that
// needs a second thread may run the device there but not a second tool.
ToolRun run_tool(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"mcuload"};
  for (const auto& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = tools::run_mcuload(static_cast<int>(argv.size()), argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  return {status, std::move(out), testing::internal::GetCapturedStderr()};
}

// Finds needle as one contiguous run at any offset, without regard to where a command begins. The
// same bytes inside a data block would match too, so a check that something was not sent is only
// as good as the payload of that run: {0x43, 0xBC} could also turn up in a random image.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// A folder with a unique name, deleted with all its content when the object goes. file() writes
// the content and returns the path, so it can stand directly in an argument list; path() merely
// builds the name, which is how tests refer to files that are missing or that the tool is to
// create.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mcuload-tool-XXXXXX";
    _path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(_path); }
  std::string file(const std::string& name, const Bytes& content) const {
    std::string p = path(name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement; the
    // tool can open the file as soon as the path has been returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<long>(content.size()));
    return p;
  }
  std::string path(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// A file that cannot be opened gives an empty result, not an error, so a comparison with expected
// content also covers a file that was not created.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The standard fixes the output sequence of mt19937 for a given seed, so the same n and seed give
// the same bytes on each platform. The cast keeps the low eight bits of each number.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The flash therefore ends at 0x08000000 + 0x8000 = 0x08008000 and has 32 pages, 0 to 31. The
// dumps and error texts expected below depend on these numbers and change with this constant.
constexpr std::uint32_t kFlashSize = 32 * 1024;  // STM32F1, pages of 1 KiB

class ToolOnSim : public testing::Test {
 protected:
  // Puts a new simulator in place of the current one, with image at the start of its flash and the
  // boot loader already running. The former device is destroyed by the assignment, and with it its
  // record of received bytes and its flash content, so whatever a test wants from it must be
  // fetched before this call.
  void start(Bytes image = {}) {
    sim::SimConfig config;
    config.startMode = sim::Mode::Bootloader;
    config.bootloader.flashSize = kFlashSize;
    config.image = std::move(image);
    _sim = std::make_unique<sim::SimDevice>(config);
    _sim->start();
  }
  void SetUp() override { start(); }
  // The port is asked for at the time of the call, so the arguments name the current simulator
  // even after a test has called start() again. The option goes in front, which leaves the end of
  // the list as the test wrote it.
  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", _sim->port()});
    return run_tool(args);
  }
  std::unique_ptr<sim::SimDevice> _sim;
  TempDir _dir;
};

TEST_F(ToolOnSim, WriteWithVerifyThenReadBackGivesTheFilePaddedToWords) {
  // 1001 bytes are 250 words and one byte, so three bytes are missing to the next word boundary at
  // 1004. The read-back shows that they are filled with 0x00 and not left at the erased value
  // 0xFF.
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
  // The 40 dumped bytes make two equal rows of 0xFF, the second of which becomes "*", and half a
  // row at offset 0x20 with the letters A to H. Blanks stand in for the eight missing hex values,
  // so the text column stays aligned. The closing address is 0x08000000 + 40 = 0x08000028.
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
  // 0x43 is the erase command, followed by its complement 0xBC, and 0xFF 0x00 asks for the whole
  // flash. Erasing page 3 alone would send the count less one, the page number and their XOR, 0x00
  // 0x03 0x03, and that must be absent. The settings pages go too, which a page erase of page 3
  // would not cause.
  EXPECT_TRUE(contains(received, {0x43, 0xBC}));
  EXPECT_TRUE(contains(received, {0xFF, 0x00}));
  EXPECT_FALSE(contains(received, {0x00, 0x03, 0x03}));
  EXPECT_FALSE(_sim->settings_intact());
}

TEST_F(ToolOnSim, RepeatedErasePagesAreErasedOnceInOrder) {
  // The first eight pages are programmed with zeros, because on blank flash an erased page could
  // not be told from one left alone.
  start(Bytes(8 * 1024, 0x00));
  auto run = tool({"-e", "5", "-e", "3", "-e", "5"});
  EXPECT_EQ(run.status, 0) << run.out;
  // After the command come the number of pages less one (0x01), the pages 3 and 5 in ascending
  // order, and the XOR of these bytes: 0x01 ^ 0x03 ^ 0x05 = 0x07. A repeated page 5 would change
  // both the count and the checksum.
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
  // The byte right behind the first image is still erased, so the second file was not appended;
  // the comparison before it shows that it did not overwrite the first one either.
  EXPECT_EQ(flash[64], 0xFF);
}

TEST_F(ToolOnSim, ExecuteGoesToTheGivenAddressOrTheStartOfFlash) {
  struct Case {
    std::vector<std::string> args;
    Bytes goAddress;
  };
  // The address travels with its highest byte first, followed by the XOR of its four bytes: for
  // 0x08004000 that is 0x08 ^ 0x00 ^ 0x40 ^ 0x00 = 0x48. The decimal 134234112 is the same
  // address, so the last two cases must send identical bytes.
  for (const Case& c : {Case{{"-x"}, {0x08, 0x00, 0x00, 0x00, 0x08}},
                        Case{{"-x", "-a", "0x08004000"}, {0x08, 0x00, 0x40, 0x00, 0x48}},
                        Case{{"-x", "-a", "134234112"}, {0x08, 0x00, 0x40, 0x00, 0x48}}}) {
    // A successful case leaves the device in normal mode, where the next one would find no boot
    // loader. The record must be emptied as well: the third case sends the same bytes as the
    // second and would otherwise pass on what the second left behind.
    _sim->set_mode(sim::Mode::Bootloader);
    _sim->clear_record();
    auto run = tool(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    // The go command 0x21 with its complement 0xDE. The address is joined to it so that one search
    // covers both and an address sent for another command does not count.
    Bytes go{0x21, 0xDE};
    go.insert(go.end(), c.goAddress.begin(), c.goAddress.end());
    EXPECT_TRUE(contains(_sim->received(), go)) << c.args.back();
    // The boot loader jumps right after its acknowledgement has gone out.
    testsupport::wait_until([&] { return _sim->mode() == sim::Mode::Normal; });
    EXPECT_EQ(_sim->mode(), sim::Mode::Normal);
  }
}

TEST_F(ToolOnSim, VerifyListsTenDifferencesAndTheCountThenFails) {
  // Bytes already programmed make the boot loader refuse the block, so all
  // twelve bytes of the file read back different.
  start(Bytes(12, 0x00));
  // The lines that start with a colon are printed because of -v. The VERIFY lines without one come
  // at the default verbosity as well, since they explain the failure.
  auto run = tool({"-v", "-w", _dir.file("fw.bin", Bytes(12, 0xAA)), "-f"});
  EXPECT_EQ(run.status, 1) << run.out;
  std::string expected;
  // Twelve bytes differ, but the listing stops after ten, at 0x08000009. The ".. 12 errors" line
  // and the final error line still carry the full count.
  for (int i = 0; i < 10; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "VERIFY: 0x%08x: 0xaa != 0x00\n", 0x08000000 + i);
    expected += line;
  }
  expected += "VERIFY: .. 12 errors\n";
  expected += "ERROR: Verification failed: 12 of 12 bytes differ.\n";
  EXPECT_TRUE(run.out.ends_with(expected)) << run.out;
  // The refusal is told before the verification starts, which may fail on its own.
  // The flash there is programmed: the advice follows.
  const auto refusal = run.out.find(
      "ERROR: Write refused at 0x08000000: 12 of 12 bytes did not reach the flash. Erase it "
      "first (-m or -e).\n");
  // The position is kept because the next search starts from it: a read reported before the
  // refusal would not be found, so the check covers the order and not just the presence of both
  // lines.
  ASSERT_NE(refusal, std::string::npos) << run.out;
  EXPECT_NE(run.out.find(":READ_MEMORY: from 0x08000000 (12 Bytes)\n", refusal), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(":ErrorNoAckDataException('NoACK for data.',)\n"), std::string::npos)
      << run.out;
}

TEST_F(ToolOnSim, RefusedWriteOntoPagesLeftOutOfTheEraseGetsTheHint) {
  // Pages 4 and 5 hold programmed bytes that -e 0-3 leaves in place: the
  // hint is given although this run erased something.
  struct Case {
    const char* label;
    const char* pages;
    int status;
    std::string line;  // empty: no refusal at all
  };
  // The image fills six pages, 6144 bytes. Erasing 0 to 3 clears 4 * 1024 = 0x1000 bytes, so the
  // first refused address is 0x08001000 and the two remaining pages account for the 2048 bytes
  // that did not arrive.
  const Case cases[] = {
      {"the erase misses the image's last pages", "0-3", 1,
       "ERROR: Write refused at 0x08001000: 2048 of 6144 bytes did not reach the flash. Erase it "
       "first (-m or -e).\n"},
      {"the erase covers the image", "0-5", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(Bytes(6 * 1024, 0x00));
    const ToolRun run = tool({"-e", c.pages, "-w", _dir.file("fw.bin", Bytes(6 * 1024, 0xAA))});
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.line.empty()) {
      EXPECT_EQ(run.out.find("Write refused"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    }
  }
}

TEST_F(ToolOnSim, FileErrorsStopWithFailureStatus) {
  EXPECT_EQ(tool({"-w", _dir.path("missing.bin")}).status, 1);
  EXPECT_EQ(tool({"-r", _dir.path("no-such-dir/out.bin"), "-s", "16"}).status, 1);
}

TEST_F(ToolOnSim, BusyPortIsReportedAsNotOpenable) {
  // The holder stays in scope until the checks are done, so the port is open for the whole run of
  // the tool. Both sit in the same process here, and the second open must be refused all the same.
  platform::SerialPort holder(_sim->port(), platform::SerialSettings{});
  auto run = tool({"-d", "-s", "4"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: Error opening serial port: " + _sim->port() +
                         ": port is busy (already opened by another program)\n");
}

TEST_F(ToolOnSim, SilentBootLoaderCannotBeConnected) {
  _sim->set_silent(true);
  auto run = tool({"-d"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: Can't connect to MCU boot-loader.\n");
}

// Collects the lines that begin with "ERROR: ", without their line ends. The same word in the
// middle of a line is passed over, so a message that quotes another one counts once. A last line
// without a line end is taken up to the end of the text.
std::vector<std::string> error_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = out.find("ERROR: ", at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n') {
      const std::size_t end = out.find('\n', at);
      lines.push_back(out.substr(at, end - at));
    }
    // Moves past the hit just handled; without this step the search would find the same place
    // again and the loop would not end.
    ++at;
  }
  return lines;
}

// Writes an image through a boot loader with one kind of fault and judges the
// run by what counts: the status, the error line and what the flash holds.
TEST(ToolFaults, AFailedWriteOrVerificationNeverEndsWithStatusZero) {
  const Bytes image = random_bytes(4096, 11);  // 16 blocks
  enum class Flash { Image, NotImage };
  struct Case {
    const char* label;
    sim::FaultConfig faults;
    std::optional<std::size_t> hangUpAfter;  // bytes received before the line goes
    bool verify;
    int status;
    std::vector<std::string> errors;  // beginnings of the ERROR lines, in order
    Flash flash;
  };
  // Builds one fault setting per table row. The seed fixes which exchanges are hit, so the
  // expected results hold for this image size and this sequence of commands; a change to either
  // moves the faults and may call for other seeds or limits.
  const auto faults = [](std::uint32_t seed, double nack, double corrupt,
                         std::optional<std::size_t> silence = std::nullopt) {
    sim::FaultConfig f;
    f.seed = seed;
    f.nackRate = nack;
    f.corruptRate = corrupt;
    f.silenceAfter = silence;
    return f;
  };
  // A full block costs the tool 265 bytes: two for the command, five for the address and its
  // checksum, one for the length, 256 of data and one checksum. The 16 blocks make 4240 bytes, so
  // a line that goes after 2000 received bytes goes in the middle of the write.
  const Case cases[] = {
      {"no fault", faults(1, 0, 0), std::nullopt, true, 0, {}, Flash::Image},
      {"refused blocks",
       faults(5, 0.05, 0),
       std::nullopt,
       false,
       1,
       {"ERROR: Write refused at 0x0800"},
       Flash::NotImage},
      {"refused blocks, verified",
       faults(5, 0.05, 0),
       std::nullopt,
       true,
       1,
       {"ERROR: Write refused at 0x0800", "ERROR: "},
       Flash::NotImage},
      {"corrupted blocks, verified",
       faults(3, 0, 0.2),
       std::nullopt,
       true,
       1,
       {"ERROR: Verification failed: "},
       Flash::NotImage},
      {"silent during the write",
       faults(1, 0, 0, 1500),
       std::nullopt,
       true,
       1,
       {"ERROR: No answer."},
       Flash::NotImage},
      // The image is all there, but nobody proved it.
      {"silent during the verification",
       faults(1, 0, 0, 4300),
       std::nullopt,
       true,
       1,
       {"ERROR: No answer."},
       Flash::Image},
      {"hung up during the write",
       faults(1, 0, 0),
       2000,
       true,
       1,
       {"ERROR: could not "},
       Flash::NotImage},
  };
  TempDir dir;
  const std::string file = dir.file("fw.bin", image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::SimConfig config;
    config.startMode = sim::Mode::Bootloader;
    config.bootloader.flashSize = kFlashSize;
    config.faults = c.faults;
    // Paced, so the hang-up lands inside the write: unpaced, the rest of
    // the image can be in flash before the watcher sees the count.
    if (c.hangUpAfter) config.baud = 38400;
    sim::SimDevice device(config);
    device.start();
    // Tells the watcher thread that the tool has returned. If the byte count is not reached, the
    // watcher's wait then ends at once instead of running for its full ten seconds.
    std::atomic<bool> done{false};
    std::thread hangUp;
    if (c.hangUpAfter) {
      hangUp = std::thread([&] {
        testsupport::wait_until([&] { return done || device.received().size() > *c.hangUpAfter; });
        // The wait also ends when the run is over, and by then the device must be left as it is,
        // because its flash is still to be judged.
        if (!done) device.stop();
      });
    }
    std::vector<std::string> args{"-p", device.port(), "-w", file};
    if (c.verify) args.push_back("-f");
    const ToolRun run = run_tool(args);
    done = true;
    // The thread refers to device, done and c of this round, so it must have ended before they go
    // out of scope. Joining here also settles the device before its flash is read.
    if (hangUp.joinable()) hangUp.join();

    EXPECT_EQ(run.status, c.status) << run.out;
    const auto errors = error_lines(run.out);
    // The number of error lines must match exactly while each text is compared by its beginning
    // only, since the address or count that follows depends on the seeded faults. The loop below
    // indexes both lists, so a difference in length has to stop the test here.
    ASSERT_EQ(errors.size(), c.errors.size()) << run.out;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
    }
    if (!errors.empty()) {
      EXPECT_TRUE(run.out.ends_with(errors.back() + "\n")) << "the error line comes last";
    }
    const Bytes flash = device.flash_contents();
    // The flash is longer than the image, so only its first 4096 bytes are compared; the settings
    // pages further up do not matter here.
    const bool holdsImage = std::equal(image.begin(), image.end(), flash.begin());
    EXPECT_EQ(holdsImage, c.flash == Flash::Image);
    // Whatever went wrong: status 0 only with the image in the flash.
    if (run.status == 0) {
      EXPECT_TRUE(holdsImage);
    }
  }
}

TEST(ToolFaults, AnOpenEndedReadIsNeverCutShortSilently) {
  struct Case {
    const char* label;
    double nackRate;  // seeded: the same refusals every run
    int status;
    bool wholeFlash;
  };
  const Case cases[] = {
      // Two single refusals inside the flash, each asked again.
      {"single refusals", 0.01, 0, true},
      // A block refused twice: the file holds what came, the run fails.
      {"a block refused twice", 0.1, 1, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sim::SimConfig config;
    config.startMode = sim::Mode::Bootloader;
    config.bootloader.flashSize = kFlashSize;
    config.faults.seed = 1;
    config.faults.nackRate = c.nackRate;
    sim::SimDevice device(config);
    device.start();
    // Each case has a file name of its own, so the bytes judged below cannot stem from the case
    // before.
    const std::string file = dir.path(std::string(c.label) + ".bin");
    const ToolRun run = run_tool({"-p", device.port(), "-r", file});
    EXPECT_EQ(run.status, c.status) << run.out;
    const Bytes read = read_file(file);
    const Bytes flash = device.flash_contents();
    if (c.wholeFlash) {
      EXPECT_EQ(read, flash);
      EXPECT_EQ(run.out, "");
    } else {
      // The output must be strictly shorter than the flash. This also keeps the comparison that
      // follows inside the flash contents.
      ASSERT_LT(read.size(), flash.size());
      EXPECT_TRUE(std::equal(read.begin(), read.end(), flash.begin()));
      char line[160];
      // The refused address follows from the length of the file, because reading runs upwards
      // without gaps from the flash start: 512 bytes in the file would mean a refusal at
      // 0x08000200. The message must thus agree with what was actually saved.
      std::snprintf(line, sizeof line,
                    "ERROR: Read cut short: the boot loader refused 0x%08zx, before the end of "
                    "the flash at 0x08008000.\n",
                    0x08000000 + read.size());
      EXPECT_EQ(run.out, line);
    }
  }
}

TEST_F(ToolOnSim, WritesTheFlashDoesNotTakeAreRefusedLoudly) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::size_t fileSize;
    const char* error;
  };
  // The output is compared whole, so the first case also shows that the advice to erase first is
  // left out when the flash there is already blank. In the second the file has 32768 + 1000 =
  // 33768 bytes, and the length alone decides, whatever -m would have cleared.
  const Case cases[] = {
      {"an address that is no whole word",
       {"-a", "0x08000002"},
       512,
       "ERROR: Write refused at 0x08000002: 512 of 512 bytes did not reach the flash."},
      {"an image longer than the flash, refused before the chip is touched",
       {"-m"},
       kFlashSize + 1000,
       "ERROR: The image does not fit in the flash: 33768 bytes from 0x08000000 run past its end "
       "at 0x08008000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    const Bytes image = random_bytes(c.fileSize, 5);
    std::vector<std::string> args{"-w", _dir.file("fw.bin", image)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Quiet: the line comes at the default verbosity.
    const ToolRun run = tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string(c.error) + "\n");
  }
}

TEST_F(ToolOnSim, NothingIsSentBeforeTheFilesAreKnownGood) {
  const std::string big = _dir.path("huge.bin");
  // Sparse: the size is what counts, no byte of it is read.
  std::ofstream(big).close();
  // 5 GiB does not fit in 32 bits, so the shift needs the ull suffix. A size kept in a 32-bit
  // variable would be wrong for this file.
  fs::resize_file(big, 5ull << 30);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string error;
  };
  // Each case also asks for a mass erase. A tool that went to the chip before looking at its files
  // would leave bytes in the record and wipe the settings pages, and both are checked after the
  // run.
  const Case cases[] = {
      {"missing file to write",
       {"-m", "-w", _dir.path("missing.bin")},
       "ERROR: Cannot read file '" + _dir.path("missing.bin") + "': no such file."},
      {"second file to write missing",
       {"-m", "-w", _dir.file("ok.bin", Bytes(16, 1)), "-w", _dir.path("missing.bin")},
       "ERROR: Cannot read file '" + _dir.path("missing.bin") + "': no such file."},
      {"file too large",
       {"-m", "-w", big},
       "ERROR: Cannot read file '" + big + "': larger than the limit of 64 MiB."},
      {"read target in a missing folder",
       {"-m", "-d", "-r", _dir.path("no-such-dir/out.bin")},
       "ERROR: Cannot write file '" + _dir.path("no-such-dir/out.bin") + "'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    _sim->clear_record();
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.error + "\n");
    EXPECT_TRUE(_sim->received().empty());
    EXPECT_TRUE(_sim->settings_intact());
  }
  // A read target that exists is checked without being changed.
  const std::string existing = _dir.file("keep.bin", Bytes{1, 2, 3});
  EXPECT_EQ(tool({"-d", "-s", "4", "-r", existing}).status, 0);
  // The three old bytes have been replaced by the four that -s asks for; the early check of the
  // target must not stand in the way of the real write.
  EXPECT_EQ(read_file(existing).size(), 4u);
}

using testsupport::hex_file_text;

Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Random bytes behind a vector table that can start: the stack pointer in RAM
// and an odd (Thumb) reset vector inside the flash.
Bytes program(std::size_t size, unsigned seed) {
  Bytes image = random_bytes(size, seed);
  // Two little-endian words: the stack pointer 0x20001000 and the reset vector 0x08000101. They
  // overwrite the first eight random bytes, so size must be at least 8.
  const Bytes table{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy(table.begin(), table.end(), image.begin());
  return image;
}

// Looks for the erase command 0x43, the extended erase 0x44 and the write command 0x31, each with
// its complement. It is meant for runs that must not change the chip: they send no data blocks,
// whose content could match by chance.
bool any_erase_or_write(const Bytes& received) {
  return contains(received, {0x43, 0xBC}) || contains(received, {0x44, 0xBB}) ||
         contains(received, {0x31, 0xCE});
}

// The tool finds out that a job cannot be done before it changes anything,
// and a HEX file is written as the data it describes, where it belongs.
TEST_F(ToolOnSim, WritesAndErasesAreCheckedAgainstTheChipFirst) {
  const Bytes prog = program(600, 21);
  // The three HEX files hold the same 600 bytes at different addresses, and their extensions
  // differ in upper and lower case, so each spelling must lead to the data being decoded instead
  // of the text being written. 600 bytes are 150 whole words, which keeps padding out of the flash
  // comparison.
  const std::string hexAtFlash =
      _dir.file("at-flash.hex", as_bytes(hex_file_text(0x08000000, prog)));
  const std::string hexHigh =
      _dir.file("linked-high.HEX", as_bytes(hex_file_text(0x08004000, prog)));
  const std::string hexAtZero = _dir.file("from-zero.Hex", as_bytes(hex_file_text(0, prog)));
  const std::string big = _dir.file("big.bin", random_bytes(kFlashSize + 4, 2));
  const std::string first = _dir.file("first.bin", prog);
  const std::string second = _dir.file("second.bin", Bytes(64, 0x22));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::optional<std::uint32_t> writtenAt;  // offset in the flash of prog; none: flash unchanged
  };
  // The limits in figures: the big file has 32768 + 4 = 32772 bytes. At 0x08007e00 only 0x200 =
  // 512 bytes are left, so 600 bytes run 88 past the end. For the range 30-40 the message names
  // 32, the first page that does not exist, and not the end of the range.
  const Case cases[] = {
      {".hex written as its data", {"-w", hexAtFlash, "-f"}, 0, "", "", 0},
      {".HEX linked above the flash start keeps its address", {"-w", hexHigh}, 0, "", "", 0x4000},
      {".Hex with addresses from 0 is placed at the flash start", {"-w", hexAtZero}, 0, "", "", 0},
      {"an image past the flash end, with a mass erase",
       {"-m", "-w", big},
       1,
       "ERROR: The image does not fit in the flash: 32772 bytes from 0x08000000 run past its end "
       "at 0x08008000.\n",
       "",
       std::nullopt},
      {"an image placed so that it runs past the flash end",
       {"-e", "0", "-w", first, "-a", "0x08007e00"},
       1,
       "ERROR: The image does not fit in the flash: 600 bytes from 0x08007e00 run past its end "
       "at 0x08008000.\n",
       "",
       std::nullopt},
      {".hex linked in the flash, with -a elsewhere",
       {"-w", hexHigh, "-a", "0x08000400"},
       0,
       "",
       "WARNING: '" + hexHigh +
           "' holds its own addresses and is written at 0x08004000, not at the -a address "
           "0x08000400.\n",
       0x4000},
      {"a page past the last one",
       {"-e", "3", "-e", "32"},
       1,
       "ERROR: Cannot erase page 32: the flash has 32 pages, 0 to 31.\n",
       "",
       std::nullopt},
      {"a range reaching past the last page",
       {"-e", "30-40", "-w", first},
       1,
       "ERROR: Cannot erase page 32: the flash has 32 pages, 0 to 31.\n",
       "",
       std::nullopt},
      {"two files to write",
       {"-w", first, "-w", second},
       0,
       "",
       "WARNING: only the first file given with -w is written, '" + first +
           "'; the 1 other is ignored.\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    // Taken before the run because the flash is not blank throughout: it holds the settings pages.
    // Overlaying prog on this copy gives the whole expected flash, so a stray write anywhere else
    // shows up too.
    const Bytes before = _sim->flash_contents();
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    Bytes expected = before;
    if (c.writtenAt) {
      std::copy(prog.begin(), prog.end(), expected.begin() + *c.writtenAt);
    } else {
      // Equal content would not be proof enough, since erasing a blank page leaves it as it was.
      // The record shows whether such a command went out at all.
      EXPECT_FALSE(any_erase_or_write(_sim->received()));
    }
    EXPECT_TRUE(_sim->flash_contents() == expected);
  }
}

TEST_F(ToolOnSim, ImageThatCannotStartIsWrittenWithAWarning) {
  Bytes evenReset = program(64, 4);
  evenReset[4] = 0x00;  // reset vector 0x08000100
  const Bytes sevenBytes{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00};
  const std::string prefix =
      "WARNING: The firmware image does not look like a program for this device: ";
  struct Case {
    const char* label;
    Bytes image;
    std::vector<std::string> extra;
    std::uint32_t offset;
    std::string err;
  };
  // The chip takes its vector table from the start of the flash, so the last case, the same even
  // vector written at 0x08000400, draws no warning. The others go to offset 0, where the first
  // eight bytes count as the table.
  const Case cases[] = {
      {"a good vector table", program(64, 4), {}, 0, ""},
      {"an even reset vector",
       evenReset,
       {},
       0,
       prefix + "its reset vector 0x08000100 is even, not a Thumb address.\n"},
      {"a file of 7 bytes",
       sevenBytes,
       {},
       0,
       prefix + "it is 7 bytes long, shorter than the 8 bytes of a vector table.\n"},
      {"an even reset vector away from the flash start",
       evenReset,
       {"-a", "0x08000400"},
       0x400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    std::vector<std::string> args{"-w", _dir.file("image.bin", c.image)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = tool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // The warning goes to standard error and changes neither the status nor standard output, so a
    // script that reads the output is not disturbed by it.
    EXPECT_EQ(run.err, c.err);
    const Bytes flash = _sim->flash_contents();
    // Only the bytes of the file are compared. For the file of seven bytes the eighth, which fills
    // up the word, is left out of the judgement.
    EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), flash.begin() + c.offset));
  }
}

TEST_F(ToolOnSim, ErasePagesMayBeGivenAsRanges) {
  struct Case {
    std::vector<std::string> args;
  };
  // Five ways to name the same four pages: one range, two ranges in reverse order, overlapping
  // ranges, a single page mixed with a range, and the long option. Each must end in the same
  // command, with count byte 0x03, pages 0 to 3 and checksum 0x03 ^ 0x00 ^ 0x01 ^ 0x02 ^ 0x03 =
  // 0x03.
  for (const Case& c :
       {Case{{"-e", "0-3"}}, Case{{"-e", "2-3", "-e", "0-1"}}, Case{{"-e", "0-2", "-e", "1-3"}},
        Case{{"-e", "3", "-e", "0-2"}}, Case{{"--erase-block=0-3"}}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    start(Bytes(8 * 1024, 0x00));
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    // One erase command for the distinct pages 0 to 3, in order.
    EXPECT_TRUE(contains(_sim->received(), {0x43, 0xBC, 0x03, 0x00, 0x01, 0x02, 0x03, 0x03}));
    const Bytes flash = _sim->flash_contents();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 4 * 1024,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(flash.begin() + 4 * 1024, flash.begin() + 8 * 1024,
                            [](std::uint8_t b) { return b == 0x00; }));
  }
}

// The image the updater takes from a HEX file is checked where the chip will
// look for the vector table: a program linked behind the flash start is
// refused, one linked from 0 is taken relative.
TEST(HexPlacement, TheVectorTableIsCheckedWhereTheChipLooksForIt) {
  const Bytes prog = program(48, 8);
  struct Case {
    const char* label;
    std::uint32_t linkedAt;
    std::size_t offset;  // where prog lies in the placed image
    std::optional<std::string> problem;
  };
  // For data linked at 0x08004000 the image starts with 0x4000 bytes of 0xFF, so the word at the
  // place of the stack pointer reads 0xFFFFFFFF. That is the value in the expected message,
  // although prog itself has a good table.
  const Case cases[] = {
      {"data at 0x08000000", 0x08000000, 0, std::nullopt},
      {"data at 0x08004000", 0x08004000, 0x4000,
       "its initial stack pointer 0xFFFFFFFF is not in RAM (0x20000001 to 0x20080000)"},
      {"data at 0", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes image =
        platform::flash_image(platform::parse_intel_hex(hex_file_text(c.linkedAt, prog)));
    // Stops the test on a wrong length, because the iterators below step to offset and compare
    // prog from there, which would leave a shorter image.
    ASSERT_EQ(image.size(), c.offset + prog.size());
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + static_cast<long>(c.offset),
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(prog.begin(), prog.end(), image.begin() + static_cast<long>(c.offset)));
    EXPECT_EQ(flashing::image_problem(image), c.problem);
  }
}

// The status is the exit code, or -1 when the child ended by a signal, as it does after the time
// limit.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built loader as its own process: standard output into a pipe,
// standard error into a terminal (a pseudo-terminal) or into a pipe.
ChildRun run_loader_process(const std::vector<std::string>& args, bool errToTerminal) {
  int outPipe[2];
  // -1 marks ends that were not opened. With a terminal for standard error this pipe stays unused,
  // and the closing code further down skips it.
  int errPipe[2] = {-1, -1};
  if (::pipe(outPipe) != 0) throw std::runtime_error("pipe");
  std::unique_ptr<testsupport::PtyPair> errPty;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  int errRead;
  if (errToTerminal) {
    errPty = std::make_unique<testsupport::PtyPair>();
    // The child opens the terminal itself as its descriptor 2, while the parent reads from the
    // master side. errPty must live until the last read, as it owns that descriptor.
    posix_spawn_file_actions_addopen(&actions, 2, errPty->slave_name().c_str(), O_RDWR, 0);
    errRead = errPty->master_fd();
  } else {
    if (::pipe(errPipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    errRead = errPipe[0];
  }
  // This vector owns the strings that argv points into, so it must not change once the pointers
  // have been taken. posix_spawn needs the null pointer at the end of the list.
  std::vector<std::string> all{MCULOAD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, MCULOAD_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  // The parent gives up its write ends, as it did for standard output above; otherwise reading
  // would not report the end of the stream when the child is gone.
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + std::string(MCULOAD_PATH));

  ChildRun run;
  // Appends what is waiting on fd and returns false once the stream has ended or cannot be read
  // any more. waitMs applies to the first poll only; after a successful read it drops to 0, so the
  // function takes what is there and does not wait for more.
  const auto drain = [](int fd, std::string& into, int waitMs) {
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0 && (p.revents & (POLLIN | POLLHUP))) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      into.append(buffer, static_cast<std::size_t>(n));
      waitMs = 0;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool outOpen = true;
  // With WNOHANG, waitpid returns 0 as long as the child runs and reaps it when it has ended. The
  // poll timeouts in the body set the pace of the loop, so it does not spin.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the loader did not end";
      break;
    }
    // Both streams are read as they come, so the child never blocks on a full one.
    if (outOpen) outOpen = drain(outPipe[0], run.out, 20);
    // While standard output is open, the call before this one has already waited up to 20 ms. Once
    // it is closed, that wait is skipped and has to happen here.
    drain(errRead, run.err, outOpen ? 0 : 20);
  }
  // Whatever the child wrote before it ended is there to read by now.
  if (outOpen) drain(outPipe[0], run.out, 1000);
  drain(errRead, run.err, 0);
  ::close(outPipe[0]);
  if (errPipe[0] >= 0) ::close(errPipe[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(ToolOnSim, ProgressBarIsForATerminalOnStandardErrorOnly) {
  const std::string fw = _dir.file("fw.bin", program(3000, 6));
  const auto run = [&](bool errToTerminal) {
    // Both runs begin with a new simulator and so with the same flash, which is what makes their
    // standard output comparable.
    start();
    return run_loader_process(
        {"-v", "-d", "-s", "1024", "-e", "0-3", "-w", fw, "-f", "-p", _sim->port()}, errToTerminal);
  };
  const ChildRun quiet = run(false);
  const ChildRun shown = run(true);

  EXPECT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(shown.status, 0) << shown.out;
  // Standard output is the same either way, and holds no bar.
  EXPECT_EQ(shown.out, quiet.out);
  EXPECT_NE(quiet.out.find(":VERIFY: OK\n"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find('\r'), std::string::npos);
  EXPECT_EQ(quiet.out.find('%'), std::string::npos);
  EXPECT_EQ(quiet.err, "");
  // On the terminal: each step ends at its full size with 100 % and a rate.
  for (const std::string step : {"Reading   [", "Erasing   [", "Writing   [", "Verifying ["}) {
    EXPECT_NE(shown.err.find(step), std::string::npos) << step << "\n" << shown.err;
  }
  // Thirty marks are the full bar, reached only at the last of the 3000 bytes. The two blanks at
  // the end belong to the text, so the rate begins right behind it.
  const std::string written = "Writing   [" + std::string(30, '#') + "] 3000/3000 bytes 100%  ";
  const std::size_t at = shown.err.find(written);
  ASSERT_NE(at, std::string::npos) << shown.err;
  // The rate: a number and its unit.
  const std::string rate = shown.err.substr(at + written.size(), 16);
  // The first character that is neither a digit nor a point must be where the unit begins. A
  // position of 0 would mean that no number was printed at all.
  const std::size_t number = rate.find_first_not_of("0123456789.");
  EXPECT_GT(number, 0u) << rate;
  EXPECT_TRUE(rate.substr(number).starts_with(" KiB/s") || rate.substr(number).starts_with(" B/s"))
      << rate;
  EXPECT_NE(shown.err.find("Reading   [##############################] 1024/1024 bytes 100%"),
            std::string::npos)
      << shown.err;
}

TEST_F(ToolOnSim, ReadProtectedChipCanBeUnprotected) {
  start(random_bytes(2048, 3));
  // The runs in this test build on one another and share one device: the protection set here must
  // still hold in the next run, until -T lifts it. If it cannot be set, the rest would prove
  // nothing, hence the ASSERT.
  ASSERT_EQ(tool({"-R"}).status, 0);

  // The chip refuses to tell its size; that is said, and the run goes on.
  auto refused = tool({"-v", "-d", "-s", "16"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find(":FLASH_SIZE: unknown"), std::string::npos) << refused.out;
  EXPECT_TRUE(refused.out.ends_with(
      "ERROR: NoACK for command. The chip may be read-protected (-T removes the protection and "
      "erases the flash).\n"))
      << refused.out;

  auto unprotected = tool({"-v", "-T", "-d"});
  EXPECT_EQ(unprotected.status, 0) << unprotected.out;
  EXPECT_NE(unprotected.out.find("Removed readout protection"), std::string::npos);
  // Asked again once the protection is gone; the whole flash reads back erased.
  EXPECT_NE(unprotected.out.find(":FLASH_SIZE: 32768\n"), std::string::npos) << unprotected.out;
  EXPECT_TRUE(unprotected.out.ends_with("*\n08008000\n")) << unprotected.out;
  // Removing the protection erases the whole flash, the settings pages included, which no page
  // option was given for.
  EXPECT_FALSE(_sim->settings_intact());
}

TEST(MculoadTool, ReadBackThatStopsShortIsAFailure) {
  // The device dies inside the last block of the verification: the bytes it
  // did not send back are unproven, whatever the others show.
  using namespace flashtest;
  const Bytes image = random_bytes(300, 9);
  TempDir dir;
  const std::string file = dir.file("fw.bin", image);
  const auto slice = [&](std::size_t from, std::size_t to) {
    return Bytes(image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(to));
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    Script script;
    std::string tail;
  };
  // The 300 bytes are written as blocks of 256 and 44. On reading back, the second block brings
  // bytes 256 to 289 only, so 10 are missing from 0x08000000 + 290 = 0x08000122 onwards. The bytes
  // that did arrive are all correct, so the failure rests on the missing ones alone.
  const Case cases[] = {
      {"verification",
       {"-w", file, "-f"},
       write_block(0x08000000, slice(0, 256)) + write_block(0x08000100, slice(256, 300)) +
           read_block(0x08000000, 256, slice(0, 256)) + read_block(0x08000100, 44, slice(256, 290)),
       "VERIFY: 0x08000122: 10 bytes not read back\n"
       "VERIFY: .. 10 errors\n"
       "ERROR: Verification failed: 10 of 300 bytes differ.\n"},
      {"sized dump",
       {"-d", "-s", "32"},
       read_block(0x08000000, 32, slice(0, 20)),
       "ERROR: Read cut short: 20 of 32 bytes arrived.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::PtyPair pty;
    BootLoaderPeer peer(pty);
    peer.play(identification() + c.script);
    std::vector<std::string> args{"-p", pty.slave_name()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = run_tool(args);
    peer.expect_played();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.ends_with(c.tail)) << run.out;
    EXPECT_EQ(run.out.find("VERIFY: OK"), std::string::npos);
  }
}

TEST(MculoadTool, GarblingBootLoaderEndsWithOneErrorLine) {
  // Acknowledges the synchronisation, then answers everything with noise.
  testsupport::PtyPair pty;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    while (!done) {
      // Takes one byte at a time, so the synchronisation byte is judged by itself. The timeout of
      // 50 ms lets the thread look at done again when the tool has gone quiet.
      auto in = pty.read_master(1, std::chrono::milliseconds(50));
      if (in.empty()) continue;
      // 0x7F is the synchronisation byte and 0x79 the acknowledgement. The noise contains neither
      // 0x79 nor the refusal 0x1F, so the tool gets past the connection and then meets no valid
      // answer.
      pty.write_master(in[0] == 0x7F ? Bytes{0x79} : Bytes{0x55, 0xAA, 0x13});
    }
  });
  auto run = run_tool({"-p", pty.slave_name(), "-d"});
  done = true;
  // The thread uses pty and done by reference and must end before they do.
  peer.join();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "ERROR: NoACK for command.\n");
}

// The simulator's help shows how to write with mcuload: an example that says
// it verifies must use the verifying option (-v is only verbosity).
TEST(MculoadTool, SimulatorHelpsExampleVerifiesWhatItWrites) {
  std::FILE* pipe = ::popen(TARVEX_SIM_PATH " --help", "r");
  ASSERT_NE(pipe, nullptr);
  std::string help;
  char buffer[4096];
  // Reads until end of file in pieces of any size; the text is split into lines afterwards, so a
  // line that falls across two pieces stays whole.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) help.append(buffer, n);
  ::pclose(pipe);
  std::istringstream lines(help);
  int examples = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("mcuload ") == std::string::npos || line.find(" -w ") == std::string::npos)
      continue;
    ++examples;
    SCOPED_TRACE(line);
    if (line.find("verify") != std::string::npos) {
      EXPECT_TRUE(line.find(" -f") != std::string::npos ||
                  line.find(" --verify") != std::string::npos);
    }
  }
  // Without this check the test would pass without having looked at anything if the help text no
  // longer contained a matching example.
  EXPECT_GT(examples, 0) << help;
}

TEST(MculoadTool, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 means that the arguments were refused, status 1 that they were accepted and the run
  // failed later. Since /nonexistent cannot be opened, 1 is the sign of arguments that passed: "-b
  // 010" and "-e 2-2" get that far, the malformed ones stop before the port is tried.
  for (const Case& c : {
           Case{{"-V"}, 0}, Case{{}, 2},                 // no -p
           Case{{"-p", "/nonexistent", "-a", "0x"}, 2},  // address that is no number
           Case{{"-p", "/nonexistent", "-s", "12z"}, 2},
           Case{{"-p", "/nonexistent", "-b", "fast"}, 2},
           // Baud rates are decimal: a prefix is a usage error, a leading
           // zero is read as decimal and gets as far as opening the port.
           Case{{"-p", "/nonexistent", "-b", "0x9600"}, 2},
           Case{{"-p", "/nonexistent", "-b", "0"}, 2}, Case{{"-p", "/nonexistent", "-b", "010"}, 1},
           Case{{"-p", "/nonexistent", "-e", "0x5"}, 2},  // page numbers are decimal
           Case{{"-p", "/nonexistent", "-W", "one"}, 2},
           Case{{"-p", "/nonexistent", "-e", "99999999999"}, 2},  // beyond int
           // Page ranges: reversed, open, doubled, not decimal, beyond any
           // erase command, negative.
           Case{{"-p", "/nonexistent", "-e", "3-1"}, 2},
           Case{{"-p", "/nonexistent", "-e", "1-"}, 2},
           Case{{"-p", "/nonexistent", "-e", "1-2-3"}, 2},
           Case{{"-p", "/nonexistent", "-e", "a-b"}, 2},
           Case{{"-p", "/nonexistent", "-e", "0x1-3"}, 2},
           Case{{"-p", "/nonexistent", "-e", "1--2"}, 2},
           Case{{"-p", "/nonexistent", "-e", "1 - 2"}, 2},
           Case{{"-p", "/nonexistent", "-e", "0-70000"}, 2},
           Case{{"-p", "/nonexistent", "--erase-block=-1"}, 2},
           Case{{"-p", "/nonexistent", "-e", "2-2"}, 1},  // a good range gets to the port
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
  EXPECT_EQ(run.out,
            "ERROR: Error opening serial port: /dev/does-not-exist: No such file or "
            "directory\n");
}

TEST(MculoadTool, NumbersAreReadWithAutomaticBase) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // An absent value stands for text that is refused as a whole, with no partial result for "12z"
  // or "0x". A leading 0 means octal, so "010" is 8 and "08" is no number, unlike the baud rate
  // option, which is decimal. 0xFFFFFFFF is the largest value that fits, and 0x100000000 is one
  // too many.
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
