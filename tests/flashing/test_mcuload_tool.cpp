// The loader tool's helpers on the client: the hex dump and writing a file
// with its optional verification.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
// Checks the text and the results of the client's tool-level helpers: the hex dump, and writing a
// file with an optional read-back. The dump is a static call and needs no connection. The file
// tests put real files in the test's temporary directory, let write_file load them, and compare
// its traffic, output and returned report with a script played by the peer. The fixture derived
// from MculoadOnPty removes the files it made; the verification test manages its own single file.
constexpr std::uint32_t kFlash = Mcuload::FLASH_START;

TEST(MculoadPrintBuffer, DumpsRowsAndFoldsRepeatedOnes) {
  // The two rows straddle the limits of printable text: 1e and 1f show as dots while 20 shows as a
  // space, and 7e shows as ~ while 7f is a dot.
  const Bytes rowA = hex("1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d");
  const Bytes rowB = hex("70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f");
  Bytes runs;
  // Only neighbouring equal rows fold. Three A rows from 0x10 print once with one asterisk, B
  // follows at 0x40, and the A at 0x60 is printed in full again because B came between.
  for (const Bytes* row : {&rowA, &rowA, &rowA, &rowB, &rowB, &rowA}) {
    runs.insert(runs.end(), row->begin(), row->end());
  }
  runs.insert(runs.end(), {0x00, 0x41, 0xFF});
  Bytes erasedThenLetters(32, 0xFF);
  for (char c : std::string("ABCDEFGH")) erasedThenLetters.push_back(static_cast<std::uint8_t>(c));

  struct Case {
    const char* label;
    std::uint32_t addr;
    Bytes data;
    std::string out;
  };
  // The closing line is the address after the last byte: 0x10 plus 99 bytes gives 0x73. Without
  // data it is the start address and the only line. A short row is filled with spaces so that its
  // text column stays aligned.
  const Case cases[] = {
      {"32 erased bytes, then A to H", 0x08000000, erasedThenLetters,
       "08000000  ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff  ................\n"
       "*\n"
       "08000020  41 42 43 44 45 46 47 48                          ABCDEFGH\n"
       "08000028\n"},
      {"no data", 0x08000000, {}, "08000000\n"},
      {"runs of equal rows and unprintable bytes", 0x10, runs,
       "00000010  1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d  .. !\"#$%&'()*+,-\n"
       "*\n"
       "00000040  70 71 72 73 74 75 76 77 78 79 7a 7b 7c 7d 7e 7f  pqrstuvwxyz{|}~.\n"
       "*\n"
       "00000060  1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d  .. !\"#$%&'()*+,-\n"
       "00000070  00 41 ff                                         .A.\n"
       "00000073\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(stdout_of([&] { Mcuload::print_buffer(c.addr, c.data); }), c.out);
  }
}

class MculoadWriteFile : public MculoadOnPty {
 protected:
  // Names the file after the running test, so different tests do not share one. A second call
  // within the same test overwrites the first file.
  std::string file_with(const Bytes& content) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                       (std::string("mcuload_") + info->name() + ".bin");
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is handed out.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    _files.push_back(path);
    return path.string();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion. Removing a path that is already gone is no
    // error, so a path listed twice does no harm.
    for (const auto& path : _files) std::filesystem::remove(path);
  }

 private:
  std::vector<std::filesystem::path> _files;
};

TEST_F(MculoadWriteFile, PadsTheFileWithZerosToWholeWords) {
  auto client = connect();
  std::vector<Report> reports;
  record_reports(*client, reports);
  const std::string name = file_with(hex("68 65 6C 6C 6F"));
  // A file is padded with 00, whereas write_memory pads with FF. Five bytes become eight before
  // the write, so the check byte is 07 ^ 68 ^ 65 ^ 6C ^ 6C ^ 6F = 65, and the reports count 8
  // bytes in total rather than 5.
  run({{hex("31 CE"), hex("79")},
       {hex("08 00 00 00 08"), hex("79")},
       {hex("07 68 65 6C 6C 6F 00 00 00 65"), hex("79")}},
      [&] { client->write_file(kFlash, name); });
  EXPECT_EQ(reports, (std::vector<Report>{{1, 0, 8, false}, {1, 8, 8, true}}));
}

TEST(MculoadWriteFileVerify, ReportsDifferingBytes) {
  Bytes written(16);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i);
  Bytes twelveDiffer = written;
  // XOR with FF changes any byte, so exactly the first twelve differ.
  for (std::size_t i = 0; i < 12; ++i) twelveDiffer[i] ^= 0xFF;
  Bytes threeDiffer = written;
  for (std::size_t i : {4, 8, 15}) threeDiffer[i] = 0xEE;

  Bytes fourteenArrive(written.begin(), written.begin() + 14);
  // Cutting at 10 drops the difference at offset 15 and keeps those at 4 and 8. Two differing
  // bytes and six missing ones make the 8 expected below.
  Bytes twoDifferNothingAfter = threeDiffer;
  twoDifferNothingAfter.resize(10);

  struct Case {
    const char* label;
    Bytes readBack;
    int verbosity;
    std::string out;
    std::size_t differences;
  };
  // A mismatch line shows the written byte first, then the one read back. At most ten are listed:
  // twelve differences give ten lines and a total. Missing bytes take one line together but count
  // singly, so 16 of them also bring the total line, while 8 do not. Mismatches print even at
  // verbosity 0; the OK line needs 1.
  const Case cases[] = {
      {"twelve differ", twelveDiffer, 0,
       "VERIFY: 0x08000000: 0x00 != 0xff\n"
       "VERIFY: 0x08000001: 0x01 != 0xfe\n"
       "VERIFY: 0x08000002: 0x02 != 0xfd\n"
       "VERIFY: 0x08000003: 0x03 != 0xfc\n"
       "VERIFY: 0x08000004: 0x04 != 0xfb\n"
       "VERIFY: 0x08000005: 0x05 != 0xfa\n"
       "VERIFY: 0x08000006: 0x06 != 0xf9\n"
       "VERIFY: 0x08000007: 0x07 != 0xf8\n"
       "VERIFY: 0x08000008: 0x08 != 0xf7\n"
       "VERIFY: 0x08000009: 0x09 != 0xf6\n"
       "VERIFY: .. 12 errors\n",
       12},
      {"three differ: all listed", threeDiffer, 0,
       "VERIFY: 0x08000004: 0x04 != 0xee\n"
       "VERIFY: 0x08000008: 0x08 != 0xee\n"
       "VERIFY: 0x0800000f: 0x0f != 0xee\n",
       3},
      {"equal, quiet", written, 0, "", 0},
      {"equal", written, 1,
       ":WRITE_MEMORY: from 0x08000000 (16 Bytes)\n:WRITE_MEMORY: done\n"
       ":READ_MEMORY: from 0x08000000 (16 Bytes)\n:READ_MEMORY: done\n:VERIFY: OK\n",
       0},
      // The device died inside the block: what did not come back is unproven.
      {"read-back two bytes short, the rest equal", fourteenArrive, 1,
       ":WRITE_MEMORY: from 0x08000000 (16 Bytes)\n:WRITE_MEMORY: done\n"
       ":READ_MEMORY: from 0x08000000 (16 Bytes)\n:READ_MEMORY: done\n"
       "VERIFY: 0x0800000e: 2 bytes not read back\n",
       2},
      {"read-back short after two differences", twoDifferNothingAfter, 0,
       "VERIFY: 0x08000004: 0x04 != 0xee\n"
       "VERIFY: 0x08000008: 0x08 != 0xee\n"
       "VERIFY: 0x0800000a: 6 bytes not read back\n",
       8},
      {"nothing read back",
       {},
       0,
       "VERIFY: 0x08000000: 16 bytes not read back\n"
       "VERIFY: .. 16 errors\n",
       16},
  };
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / "mcuload_verify.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(written.data()),
             static_cast<std::streamsize>(written.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PtyPair pty;
    BootLoaderPeer peer(pty);
    auto client = connected_client(pty, peer, c.verbosity);
    // The request is for the full 16 bytes in each case; just the data that comes back varies.
    peer.play(write_block(kFlash, written) + read_block(kFlash, 16, c.readBack));
    flashing::FileWriteReport report;
    EXPECT_EQ(stdout_of([&] { report = client->write_file(kFlash, path.string(), true); }), c.out);
    peer.expect_played();
    EXPECT_EQ(report.length, 16u);
    // The write counts as complete even where the read-back differs, because it records refused
    // blocks and not the result of the comparison.
    EXPECT_TRUE(report.write.complete());
    EXPECT_EQ(report.differences, c.differences);
  }
  std::filesystem::remove(path);
}

TEST_F(MculoadWriteFile, UnreadableFileIsNoBootLoaderError) {
  auto client = connect();
  const std::string name = ::testing::TempDir() + "/mcuload_no_such_file.bin";
  try {
    client->write_file(kFlash, name);
    ADD_FAILURE() << "no error";
  } catch (const flashing::MculoadException& e) {
    ADD_FAILURE() << "a boot-loader error: " << e.description();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
  // The file is opened before any command is sent, so a wrong name leaves the device untouched.
  EXPECT_EQ(hex_text(pty.read_master(1, 50ms)), "");
}

}  // namespace
}  // namespace flashtest
