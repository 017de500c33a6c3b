/*
 * Checks the Intel HEX reader against hand-made texts, malformed texts and files written by
 * srec_cat, then checks how a parsed image is laid out for flash. Small builders encode records
 * with their own checksum arithmetic, so a mistake in the reader cannot hide in the input. Tables
 * of cases feed parameterized tests, which compare the start address and bytes, or the line and
 * fault named by the exception. The srec_cat cases compose random pieces into an expected image,
 * have srec_cat write it as HEX and flatten it back, and only then compare the reader's result.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/intel_hex.h"

namespace {

using platform::HexImage;
using platform::HexReadError;
using platform::parse_intel_hex;
using platform::read_intel_hex_file;
using Bytes = std::vector<std::uint8_t>;

// Encodes one record with its own checksum arithmetic, independent of the reader.
std::string record(std::uint8_t type, std::uint16_t offset, const Bytes& data = {}) {
  // Record order is byte count, offset high byte, offset low byte, type, then data. The count is
  // one byte, so data may hold at most 255 bytes.
  Bytes raw = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
               static_cast<std::uint8_t>(offset & 0xFF), type};
  raw.insert(raw.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (std::uint8_t b : raw) sum += b;
  // The checksum makes all the record's bytes add up to 0 modulo 256. For an end-of-file record
  // the sum is 1, giving 0xFF; a sum whose low byte is 0 gives 0x100, which the cast turns into 0.
  raw.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  std::string line = ":";
  // Room for two hex digits and the terminating NUL.
  char digits[3];
  for (std::uint8_t b : raw) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    line += digits;
  }
  return line;
}

std::string data_rec(std::uint16_t offset, const Bytes& data) { return record(0x00, offset, data); }
// Type 02 carries a 16-bit segment, high byte first; the base address is that value times 16.
std::string segment_rec(std::uint16_t segment) {
  return record(0x02, 0,
                {static_cast<std::uint8_t>(segment >> 8), static_cast<std::uint8_t>(segment)});
}
// Type 04 carries the upper 16 bits of the address, so 0x0800 sets the base to 0x08000000.
std::string linear_rec(std::uint16_t upper) {
  return record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}
const std::string kEof = ":00000001FF";

std::string lines(std::initializer_list<std::string> records) {
  std::string text;
  for (const std::string& r : records) text += r + "\n";
  return text;
}

// The position is an index into the image, not a device address, and the bytes must fit within the
// size given to filled(), which does no bounds check.
struct Placed {
  std::size_t at;
  Bytes bytes;
};
// An image of `size` bytes of 0xFF with the given bytes placed in it.
Bytes filled(std::size_t size, std::initializer_list<Placed> placed) {
  Bytes image(size, 0xFF);
  for (const Placed& p : placed) std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + p.at);
  return image;
}

// ---------------------------------------------------------------------------------------------
// Hand-made files with known content.

struct GoodCase {
  // Becomes part of the gtest test name, so it must be unique in its table and hold only letters
  // and digits.
  const char* name;
  std::string text;
  // The lowest address that holds data, or 0 when the text has no data at all. Empty data records
  // do not count towards it.
  std::uint32_t start;
  Bytes data;
};

// Expected images run from the lowest to the highest address used, whatever the order of the
// records. In SegmentOffsetWrapsInsideSegment the base is 0x1000 * 16 = 0x10000: bytes 1 and 2
// land at 0x1FFFE and 0x1FFFF, while 3 and 4 wrap to 0x10000, so the image starts there and spans
// the full 64 KiB. HighestSegmentReachesPastOneMiB adds 0xFFFF0 and 0xFFFF to get 0x10FFEF.
std::vector<GoodCase> good_cases() {
  return {
      // Checksum worked out by hand: 02+00+10+00+AB+CD = 0x18A, 0x100 - 0x8A = 0x76.
      {"HandChecksummedRecord", ":02001000ABCD76\n:00000001FF\n", 0x10, {0xAB, 0xCD}},
      {"LowerCaseDigits", ":02001000abcd76\n:00000001ff\n", 0x10, {0xAB, 0xCD}},
      {"OnlyEndOfFile", kEof + "\n", 0, {}},
      {"EndOfFileWithoutNewline", data_rec(0, {7}) + "\n" + kEof, 0, {7}},
      {"GapFilledWithFF",
       lines({data_rec(0x100, {1, 2}), data_rec(0x104, {3}), kEof}),
       0x100,
       {1, 2, 0xFF, 0xFF, 3}},
      {"RecordsOutOfOrder",
       lines({data_rec(0x104, {3}), data_rec(0x100, {1, 2}), kEof}),
       0x100,
       {1, 2, 0xFF, 0xFF, 3}},
      {"AdjacentRecordsDoNotOverlap",
       lines({data_rec(0x10, {1, 2}), data_rec(0x12, {3, 4}), kEof}),
       0x10,
       {1, 2, 3, 4}},
      {"CrlfBlankLinesAndTrailingWhitespace",
       "\r\n" + data_rec(0x20, {9, 8}) + " \t\r\n\r\n" + kEof + "\r\n\r\n  \r\n\n",
       0x20,
       {9, 8}},
      {"EmptyDataRecordIgnored",
       lines({data_rec(0x500, {}), data_rec(0x30, {5}), kEof}),
       0x30,
       {5}},
      {"StartAddressRecordsIgnored",
       lines({record(0x03, 0, {0x12, 0x34, 0x56, 0x78}), data_rec(0x40, {6}),
              record(0x05, 0, {0x08, 0x00, 0x01, 0x23}), kEof}),
       0x40,
       {6}},
      {"SegmentBaseTimesSixteen",
       lines({segment_rec(0x1000), data_rec(0x0010, {0xAA}), kEof}),
       0x10010,
       {0xAA}},
      // srec_cat keeps a segment-addressed record inside its 64 KiB segment: the tail wraps to
      // the segment's start instead of running into the next one.
      {"SegmentOffsetWrapsInsideSegment",
       lines({segment_rec(0x1000), data_rec(0xFFFE, {1, 2, 3, 4}), kEof}), 0x10000,
       filled(0x10000, {{0, {3, 4}}, {0xFFFE, {1, 2}}})},
      {"HighestSegmentReachesPastOneMiB",
       lines({segment_rec(0xFFFF), data_rec(0xFFFF, {1}), kEof}),
       0x10FFEF,
       {1}},
      {"LinearBaseShiftsSixteen",
       lines({linear_rec(0x0800), data_rec(0x0004, {1, 2}), kEof}),
       0x08000004,
       {1, 2}},
      {"LinearRecordRunsIntoNextSegment",
       lines({linear_rec(0x0001), data_rec(0xFFFE, {1, 2, 3, 4}), kEof}),
       0x1FFFE,
       {1, 2, 3, 4}},
      {"NoAddressRecordMeansLinear",
       lines({data_rec(0xFFFE, {1, 2, 3, 4}), kEof}),
       0xFFFE,
       {1, 2, 3, 4}},
      {"LinearRecordEndsSegmentMode",
       lines({segment_rec(0x1000), linear_rec(0), data_rec(0xFFFE, {1, 2, 3, 4}), kEof}),
       0xFFFE,
       {1, 2, 3, 4}},
      {"SegmentAndLinearMixed",
       lines({segment_rec(0x0100), data_rec(0x0000, {1}), linear_rec(0x0000), data_rec(0x1001, {2}),
              kEof}),
       0x1000,
       {1, 2}},
  };
}

// Names instead of raw bytes in gtest's failure output.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class IntelHexParse : public ::testing::TestWithParam<GoodCase> {};

TEST_P(IntelHexParse, GivesExactImage) {
  const GoodCase& c = GetParam();
  const HexImage image = parse_intel_hex(c.text);
  // The start address is compared apart from the data, since the same bytes at a wrong base would
  // otherwise pass.
  EXPECT_EQ(image.startAddress, c.start);
  EXPECT_EQ(image.data, c.data);
}

INSTANTIATE_TEST_SUITE_P(, IntelHexParse, ::testing::ValuesIn(good_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Malformed files.

struct BadCase {
  const char* name;
  std::string text;
  // Counted from 1, blank lines included. When the end-of-file record is absent it is the last
  // line of the text, and 1 for an empty text.
  int line;
  // A fragment that must occur somewhere in the message, so the rest of the wording may change
  // freely.
  const char* fault;
};

std::vector<BadCase> bad_cases() {
  // Occupies 0x10 and 0x11. The overlap cases depend on these addresses: three bytes from 0x0E
  // reach 0x10 with their last one.
  const std::string good = data_rec(0x10, {1, 2});
  return {
      {"NoColon", "00000001FF\n", 1, "does not start with ':'"},
      {"LeadingSpace", good + "\n :00000001FF\n", 2, "does not start with ':'"},
      {"NonHexDigit", ":0200100GABCD76\n" + kEof + "\n", 1, "non-hex character"},
      {"CarriageReturnInsideLine", ":00000001\rFF\n", 1, "non-hex character"},
      {"NulByte", std::string(":0000") + '\0' + "0001FF\n", 1, "non-hex character"},
      {"OddDigitCount", ":02001000ABCD7\n" + kEof + "\n", 1, "odd number of hex digits"},
      {"OnlyColon", ":\n" + kEof + "\n", 1, "too short"},
      {"FourBytes", ":00000001\n", 1, "too short"},
      {"WrongChecksum", ":02001000ABCD77\n" + kEof + "\n", 1, "checksum"},
      {"WrongChecksumOnEof", good + "\n:00000001FE\n", 2, "checksum"},
      {"CountLargerThanLine", ":03001000ABCD75\n" + kEof + "\n", 1, "byte count"},
      {"CountSmallerThanLine", ":01001000ABCD77\n" + kEof + "\n", 1, "byte count"},
      {"UnknownType06", lines({good, record(0x06, 0), kEof}), 2, "unknown record type 0x06"},
      {"UnknownTypeFF", lines({record(0xFF, 0, {1}), kEof}), 1, "unknown record type 0xFF"},
      {"EofWithData", lines({good, record(0x01, 0, {0})}), 2, "needs 0 data bytes, has 1"},
      {"SegmentShort", lines({record(0x02, 0, {0x10}), kEof}), 1, "needs 2 data bytes, has 1"},
      {"SegmentLong", lines({record(0x02, 0, {0, 0, 0}), kEof}), 1, "needs 2 data bytes, has 3"},
      {"StartSegmentShort", lines({record(0x03, 0, {1, 2}), kEof}), 1, "needs 4 data bytes"},
      {"LinearLong", lines({record(0x04, 0, {0, 0, 0}), kEof}), 1, "needs 2 data bytes, has 3"},
      {"StartLinearEmpty", lines({good, record(0x05, 0), kEof}), 2, "needs 4 data bytes, has 0"},
      {"EmptyText", "", 1, "no end-of-file record"},
      {"OnlyBlankLines", "\n\r\n  \n", 3, "no end-of-file record"},
      {"MissingEof", lines({good, data_rec(0x20, {3})}), 2, "no end-of-file record"},
      {"RecordAfterEof", lines({good, kEof, data_rec(0x20, {3})}), 3, "after the end-of-file"},
      {"SecondEof", lines({kEof, "", kEof}), 3, "after the end-of-file"},
      {"GarbageAfterEof", kEof + "\r\n\r\nx\r\n", 3, "after the end-of-file"},
      {"LineNumberCountsBlankLines", "\n\r\n" + good + "\n\n:02001000ABCD00\n", 5, "checksum"},
      {"SameAddressSameValue", lines({good, data_rec(0x10, {1, 2}), kEof}), 2,
       "overlaps data from line 1"},
      {"PartialOverlap", lines({data_rec(0x11, {7}), good, kEof}), 2, "overlaps data from line 1"},
      {"OverlapListedBackwards", lines({good, data_rec(0x0E, {5, 6, 7}), kEof}), 2,
       "overlaps data from line 1"},
      {"OverlapThroughDifferentBases",
       lines({linear_rec(0), data_rec(0x1000, {1}), segment_rec(0x0100), data_rec(0, {1}), kEof}),
       4, "overlaps data from line 2"},
      {"OverlapBySegmentWrap",
       lines({segment_rec(0x1000), data_rec(0x0000, {1}), data_rec(0xFFFF, {2, 3}), kEof}), 3,
       "overlaps data from line 2"},
      {"SparseFourGiBSpan",
       lines({data_rec(0, {1}), linear_rec(0xFFFF), data_rec(0xFFF0, {2}), kEof}), 3, "MiB limit"},
      // Wrapping at 4 GiB puts the record's tail at address 0, far from its head.
      {"LinearWrapAtFourGiB", lines({linear_rec(0xFFFF), data_rec(0xFFFE, {1, 2, 3, 4}), kEof}), 2,
       "MiB limit"},
  };
}

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class IntelHexMalformed : public ::testing::TestWithParam<BadCase> {};

// Only HexReadError is caught here; an exception of another type escapes to gtest and fails the
// case.
TEST_P(IntelHexMalformed, RefusedNamingLineAndFault) {
  const BadCase& c = GetParam();
  try {
    parse_intel_hex(c.text);
    FAIL() << "accepted a malformed file";
  } catch (const HexReadError& error) {
    const std::string message = error.what();
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // message has to open with the line number.
    EXPECT_EQ(message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(, IntelHexMalformed, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct SpanCase {
  const char* name;
  // Address of the second of two single bytes, the first being at 0x08000000. The span is
  // lastAddress - 0x08000000 + 1, so 0x0BFFFFFF gives 0x04000000 bytes, exactly 64 MiB.
  std::uint32_t lastAddress;
  bool accepted;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class IntelHexSpanLimit : public ::testing::TestWithParam<SpanCase> {};

TEST_P(IntelHexSpanLimit, SixtyFourMiBIsTheLargestImage) {
  const SpanCase& c = GetParam();
  // The last address is split into a linear base and a 16-bit offset: 0x0BFFFFFF becomes 0x0BFF
  // and 0xFFFF. Two tiny records are enough to ask for a huge image.
  const std::string text =
      lines({linear_rec(0x0800), data_rec(0, {0x11}), linear_rec(c.lastAddress >> 16),
             data_rec(static_cast<std::uint16_t>(c.lastAddress), {0x22}), kEof});
  if (!c.accepted) {
    EXPECT_THROW(parse_intel_hex(text), HexReadError);
    return;
  }
  const HexImage image = parse_intel_hex(text);
  EXPECT_EQ(image.startAddress, 0x08000000u);
  // Fatal on mismatch, because the lines below index into the data.
  ASSERT_EQ(image.data.size(), std::size_t{c.lastAddress} - 0x08000000u + 1);
  EXPECT_EQ(image.data.front(), 0x11);
  EXPECT_EQ(image.data.back(), 0x22);
  // The middle lies in the gap between the two bytes, so it must hold the fill value.
  EXPECT_EQ(image.data[image.data.size() / 2], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(, IntelHexSpanLimit,
                         ::testing::Values(SpanCase{"OneMiB", 0x080FFFFF, true},
                                           SpanCase{"ExactlyAtLimit", 0x0BFFFFFF, true},
                                           SpanCase{"OneByteOver", 0x0C000000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Files on disk, and srec_cat as a peer.

std::string shell_quote(const std::string& text) {
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens a new one: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

struct CommandResult {
  // The exit code, or -1 when the command could not be started or did not exit normally, for
  // instance when killed by a signal.
  int status;
  std::string output;
};

CommandResult run_command(const std::string& command) {
  // The command goes through the shell, so callers must quote paths themselves. Standard error is
  // merged into the output so that a tool's complaint shows up in the test's failure message.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  // Output is drained to its end before pclose, so the command is never left blocked on a full
  // pipe while this side waits for it to exit.
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Binary mode keeps CR and LF bytes as given. The function returns void because gtest's ASSERT
// macros need that; a failure ends only this function, and the caller carries on.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened yields an empty vector, which callers notice through their
// comparisons.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deliberately not derived from ::testing::Test, so it can be mixed into both the plain and the
// parameterized fixture without a second gtest base. The fixtures call its two methods from SetUp
// and TearDown.
class TempDirTest {
 protected:
  void make_temp_dir() {
    char pattern[] = "/tmp/intel-hex-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << "mkdtemp failed";
    dir_ = pattern;
  }
  void remove_temp_dir() {
    // gtest runs TearDown even after a fatal failure in SetUp, so the directory may never have
    // been made and the path may still be empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

class IntelHexFile : public ::testing::Test, protected TempDirTest {
 protected:
  void SetUp() override { make_temp_dir(); }
  void TearDown() override { remove_temp_dir(); }
};

TEST_F(IntelHexFile, MissingFileNamesPath) {
  const std::string path = (dir_ / "no-such-firmware.hex").string();
  try {
    read_intel_hex_file(path);
    FAIL() << "read a missing file";
  } catch (const HexReadError& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

// On Linux a folder can be opened for reading and fail only at the first read, so checking the
// open alone would not catch this.
TEST_F(IntelHexFile, FolderNamesPath) {
  try {
    read_intel_hex_file(dir_.string());
    FAIL() << "read a folder as a file";
  } catch (const HexReadError& error) {
    EXPECT_NE(std::string(error.what()).find(dir_.string()), std::string::npos) << error.what();
  }
}

// Data covers 0x08000100, 0x08000101 and 0x08000103, so the byte at 0x08000102 comes back as 0xFF.
TEST_F(IntelHexFile, CrlfFileIsRead) {
  const auto path = dir_ / "crlf.hex";
  write_file(path, linear_rec(0x0800) + "\r\n" + data_rec(0x0100, {0xDE, 0xAD}) + "\r\n" +
                       data_rec(0x0103, {0xEF}) + "\r\n" + kEof + "\r\n");
  const HexImage image = read_intel_hex_file(path.string());
  EXPECT_EQ(image.startAddress, 0x08000100u);
  EXPECT_EQ(image.data, (Bytes{0xDE, 0xAD, 0xFF, 0xEF}));
}

// Reading from disk must add the path while keeping the parser's line number. The second line is
// an end-of-file record whose checksum is FE instead of FF.
TEST_F(IntelHexFile, MalformedFileNamesPathAndLine) {
  const auto path = dir_ / "bad.hex";
  write_file(path, data_rec(0, {1}) + "\r\n:00000001FE\r\n");
  try {
    read_intel_hex_file(path.string());
    FAIL() << "accepted a wrong checksum";
  } catch (const HexReadError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    EXPECT_NE(message.find("line 2: wrong checksum"), std::string::npos) << message;
  }
}

struct Piece {
  std::uint32_t address;
  std::size_t size;
};

// Pieces of one layout must not overlap, since each becomes a separate srec_cat input and a
// separate stretch of the expected image.
struct Layout {
  const char* name;
  std::vector<Piece> pieces;
};

// Built once on first use and constant afterwards, so the indexes kept in PeerCase stay valid.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"BlockAtZero", {{0, 1000}}},
      {"OneByte", {{0x40, 1}}},
      {"OddLengthsWithGaps", {{0x100, 17}, {0x200, 255}, {0x1000, 4097}, {0x3001, 1}}},
      {"Above64KiB", {{0x12345, 255}, {0x20000, 17}}},
      {"Across64KiBBoundaries", {{0xFF80, 0x200}, {0x1FFF1, 4097}}},
      {"GapAcrossSegments", {{0x50, 17}, {0x3FFF0, 33}}},
      {"NearOneMiB", {{0xEFF11, 0x10000}}},
      {"FlashAt0x08000000", {{0x08000000, 4097}, {0x08002000, 255}}},
      {"FlashAcross64KiB", {{0x0800FF00, 0x301}, {0x08030000, 1}}},
  };
  return all;
}

enum class Addressing { kLinear, kSegment };

struct PeerCase {
  // Index into layouts(). It also picks the random seed, so reordering the layouts changes the
  // test bytes.
  std::size_t layout;
  Addressing addressing;
  int blockSize;
  bool startAddressRecord;
};

std::uint32_t lowest(const Layout& layout) {
  std::uint32_t low = UINT32_MAX;
  for (const Piece& p : layout.pieces) low = std::min(low, p.address);
  return low;
}

// One past the last used address, held in 64 bits so that a piece ending at the top of the 32-bit
// range would not wrap to 0.
std::uint64_t highest_end(const Layout& layout) {
  std::uint64_t end = 0;
  for (const Piece& p : layout.pieces) end = std::max<std::uint64_t>(end, p.address + p.size);
  return end;
}

// Crosses layouts, addressing modes and record lengths. The two flash layouts get linear cases
// only, as their ends lie far above 0x100000.
std::vector<PeerCase> peer_cases() {
  std::vector<PeerCase> cases;
  for (std::size_t i = 0; i < layouts().size(); ++i) {
    for (Addressing addressing : {Addressing::kLinear, Addressing::kSegment}) {
      // Segment addressing reaches only the first MiB.
      if (addressing == Addressing::kSegment && highest_end(layouts()[i]) > 0x100000) continue;
      // From one record per data byte up to 255, the most a one-byte count can express. A start
      // address record is requested only with length 32, which covers it for each layout and mode
      // without doubling the cases.
      for (int blockSize : {1, 16, 32, 255}) {
        cases.push_back({i, addressing, blockSize, blockSize == 32});
      }
    }
  }
  return cases;
}

// Joins all four fields, as in OneByte_Linear_Block32_WithStart, which keeps names unique as gtest
// requires.
std::string peer_case_name(const ::testing::TestParamInfo<PeerCase>& info) {
  const PeerCase& c = info.param;
  return std::string(layouts()[c.layout].name) +
         (c.addressing == Addressing::kLinear ? "_Linear" : "_Segment") + "_Block" +
         std::to_string(c.blockSize) + (c.startAddressRecord ? "_WithStart" : "");
}

void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << peer_case_name(::testing::TestParamInfo<PeerCase>(c, 0));
}

// Two-digit type fields of all records in a HEX file written by srec_cat.
std::vector<std::string> record_types(const std::string& text) {
  std::vector<std::string> types;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // The type follows the colon, two count digits and four offset digits, so it sits at positions
    // 7 and 8 and a line needs at least 9 characters to have one.
    if (end - pos >= 9 && text[pos] == ':') types.push_back(text.substr(pos + 7, 2));
    pos = end + 1;
  }
  return types;
}

class IntelHexPeer : public ::testing::TestWithParam<PeerCase>, protected TempDirTest {
 protected:
  void SetUp() override {
    // A missing srec_cat fails the test rather than skipping it, so the comparison cannot silently
    // drop out of a run.
    ASSERT_EQ(std::system("command -v srec_cat >/dev/null 2>&1"), 0)
        << "srec_cat is not installed (Debian package srecord); scripts/install-deps.sh "
           "installs it";
    make_temp_dir();
  }
  void TearDown() override { remove_temp_dir(); }

  CommandResult srec_cat(const std::string& arguments) {
    return run_command("srec_cat " + arguments);
  }
};

TEST_P(IntelHexPeer, ReaderMatchesSrecCat) {
  const PeerCase& c = GetParam();
  const Layout& layout = layouts()[c.layout];
  const std::uint32_t low = lowest(layout);
  const std::uint64_t end = highest_end(layout);

  // The expected image by construction; srec_cat's own rendering of its HEX file must agree.
  Bytes composed(end - low, 0xFF);
  // Seeded from the layout alone: a failure can be repeated, and each addressing mode and record
  // length of a layout carries the same bytes.
  std::mt19937 random(20240611u + static_cast<unsigned>(c.layout));
  std::string inputs;
  for (std::size_t i = 0; i < layout.pieces.size(); ++i) {
    const Piece& piece = layout.pieces[i];
    std::string bytes(piece.size, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    // Pieces are placed relative to the lowest address, and what they leave uncovered keeps the
    // 0xFF fill.
    std::copy(bytes.begin(), bytes.end(), composed.begin() + (piece.address - low));
    const auto path = dir_ / ("piece" + std::to_string(i) + ".bin");
    write_file(path, bytes);
    // A raw binary has no addresses of its own, so the offset moves each piece to its place.
    inputs += shell_quote(path.string()) + " -Binary -offset " + hex(piece.address) + " ";
  }

  const auto hexPath = dir_ / "image.hex";
  std::string toHex = inputs + "-o " + shell_quote(hexPath.string()) + " -Intel";
  // Asks for segment addressing; the record counts further down confirm that type 02 was written
  // and type 04 was not.
  if (c.addressing == Addressing::kSegment) toHex += " -address-length=3";
  toHex += " -Output_Block_Size=" + std::to_string(c.blockSize);
  if (c.startAddressRecord) toHex += " -Execution_Start_Address=" + hex(low);
  const CommandResult made = srec_cat(toHex);
  ASSERT_EQ(made.status, 0) << "srec_cat " << toHex << "\n" << made.output;

  const auto binPath = dir_ / "image.bin";
  const std::string quotedHex = shell_quote(hexPath.string());
  // Reads the HEX file twice: one copy fills its gaps with 0xFF, the other is laid over it with
  // the real data. The negative offset then moves the result to address 0, because a binary file
  // starts there; with a low address of 0x08000000 it would otherwise have 128 MiB in front of the
  // data. The parentheses are quoted to keep the shell from interpreting them.
  const std::string toBin = "'(' " + quotedHex + " -Intel -fill 0xFF -over " + quotedHex +
                            " -Intel ')' -offset -" + hex(low) + " -o " +
                            shell_quote(binPath.string()) + " -Binary";
  const CommandResult flattened = srec_cat(toBin);
  ASSERT_EQ(flattened.status, 0) << "srec_cat " << toBin << "\n" << flattened.output;
  const Bytes peer = read_file(binPath);
  // Settled before the reader runs, so a mismatch here points at the srec_cat commands or the
  // composed image and not at the reader.
  ASSERT_EQ(peer, composed) << "srec_cat round trip differs from the pieces";

  // Make sure the file exercises the addressing mode the case is named after.
  const Bytes hexBytes = read_file(hexPath);
  const std::string hexText(hexBytes.begin(), hexBytes.end());
  const std::vector<std::string> types = record_types(hexText);
  const auto count = [&](const char* type) { return std::count(types.begin(), types.end(), type); };
  const bool segmented = c.addressing == Addressing::kSegment;
  // Records of the other addressing mode must be absent, or the case would not test the mode in
  // its name.
  EXPECT_EQ(count(segmented ? "04" : "02"), 0);
  EXPECT_EQ(count(segmented ? "03" : "05"), c.startAddressRecord ? 1 : 0);
  // An end of exactly 0x10000 is still reachable with 16-bit offsets alone. Only beyond it is a
  // base record certain to be needed, so smaller layouts are not checked for one.
  if (end > 0x10000) {
    EXPECT_GT(count(segmented ? "02" : "04"), 0);
  }

  const HexImage image = read_intel_hex_file(hexPath.string());
  EXPECT_EQ(image.startAddress, low);
  ASSERT_EQ(image.data.size(), peer.size());
  // Compared as a plain bool, so a mismatch prints the short message instead of the contents of
  // both vectors.
  EXPECT_TRUE(image.data == peer) << "image differs from srec_cat's binary";
}

INSTANTIATE_TEST_SUITE_P(, IntelHexPeer, ::testing::ValuesIn(peer_cases()), peer_case_name);

}  // namespace

namespace {

// From 0x08000000 upwards the distance to the flash start becomes leading 0xFF bytes: a start of
// 0x08000004 gives four. Data starting below it is returned as it is, with no padding.
TEST(FlashImage, DataKeepsItsPlaceFromTheFlashStart) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<std::uint8_t> data{1, 2, 3};
  const std::vector<Case> cases = {
      {"at the flash start", 0x08000000, {1, 2, 3}},
      {"above it", 0x08000004, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
      {"at 0", 0x00000000, {1, 2, 3}},
      {"below the flash, not at 0", 0x00004000, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::flash_image(platform::HexImage{c.start, data}), c.expected) << c.name;
  }
  // Padding takes indexes 0 to 0x3FFF, so the first data byte is at 0x4000.
  const auto far = platform::flash_image(platform::HexImage{0x08004000, data});
  ASSERT_EQ(far.size(), 0x4000u + 3);
  EXPECT_EQ(far[0x3FFF], 0xFF);
  EXPECT_EQ(far[0x4000], 1);
  // Without data there is no padding either, even though the start address lies above the flash
  // start.
  EXPECT_TRUE(platform::flash_image(platform::HexImage{0x08004000, {}}).empty());
}

// One byte at 0x10000000 would need 0x08000000 bytes of padding, which is 128 MiB, so the request
// has to end in an exception.
TEST(FlashImage, DataFarAboveTheFlashIsRefusedInsteadOfAllocated) {
  EXPECT_THROW(platform::flash_image(platform::HexImage{0x10000000, {1}}), platform::HexReadError);
}

}  // namespace
