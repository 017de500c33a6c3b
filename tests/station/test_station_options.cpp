// The station's command line and its station file, read as the program
// reads them before any window: one run however the options are given, and
// the refusals that end it with status 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "station/station_app.h"
#include "station/station_options.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own holding one small image, and drives the parser through
// parse(), which leaves the printed text in out and err for the checks that follow.
class StationCommandLine : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the test's name
    // separates the tests within one process.
    _dir =
        fs::temp_directory_path() / ("tarvex-station-options-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so files left by an earlier run that never reached
    // TearDown are cleared before the folder is made.
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    image = (_dir / "firmware.bin").string();
    // The first eight bytes are then overwritten in place, so the size stays 4096, which the
    // header's facts are checked against further down.
    std::vector<char> bytes(4096, 0x11);
    const char table[] = {0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(std::begin(table), std::end(table), bytes.begin());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // image is complete on disk before a test reads it.
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  }
  void TearDown() override { fs::remove_all(_dir); }

  // Returns the full path, so a case can write its station file right inside its argument list. A
  // second call with the same name replaces the first file.
  std::string file(const std::string& name, const std::string& text) {
    const auto path = (_dir / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string path(const std::string& name) const { return (_dir / name).string(); }

  // Both streams are emptied first, so they hold the text of the latest call alone. Check err and
  // out before parsing again.
  station::StationCommandLine parse(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return station::parse_station_command_line(args, out, err);
  }

  std::string image;
  std::ostringstream out, err;

 private:
  fs::path _dir;
};

// Every kind of option, once on the command line and once in a station file:
// the same run.
TEST_F(StationCommandLine, StationFileGivesTheSameRunAsTheCommandLine) {
  const std::string record = path("line3.sqlite");
  // No shell stands between this list and the parser, so the pattern with asterisks arrives as
  // written and counts as one of the two ports. The two key files are only named, never created:
  // parsing has to succeed without them.
  const auto given =
      parse({"-k", "--record", record, "--baud", "57600", "--device-type", "12", "--again",
             "--require-signed", "--trust-key", path("a.pub"), "--trust-key", path("b.pub"), image,
             "/dev/ttyUSB0", "/dev/serial/by-id/*FT232R*"});
  ASSERT_FALSE(given.exitCode) << err.str();
  // The keys are the long option names without their dashes: -k becomes keep-settings, a bare
  // switch becomes true, and an option given twice becomes an array. The paths sit in double
  // quotes, where TOML takes a backslash as an escape, so this text relies on a temporary folder
  // whose path has none.
  const auto config = file("line3.toml",
                           "# line 3, fixtures A and B\n"
                           "image = \"" +
                               image +
                               "\"\n"
                               "port = [\"/dev/ttyUSB0\", \"/dev/serial/by-id/*FT232R*\"]\n"
                               "record = \"" +
                               record +
                               "\"\n"
                               "keep-settings = true\n"
                               "baud = 57600\n"
                               "device-type = 12\n"
                               "again = true\n"
                               "require-signed = true\n"
                               "trust-key = [\"" +
                               path("a.pub") + "\", \"" + path("b.pub") + "\"]\n");
  const auto read = parse({"--config", config});
  ASSERT_FALSE(read.exitCode) << err.str();
  EXPECT_EQ(read.configFile, config);
  const auto& a = given.options;
  const auto& b = read.options;
  EXPECT_EQ(a.imagePath, b.imagePath);
  EXPECT_EQ(a.ports, b.ports);
  EXPECT_EQ(a.ports.size(), 2u);
  EXPECT_EQ(a.recordFile, b.recordFile);
  EXPECT_EQ(a.spoolFile, b.spoolFile);
  EXPECT_EQ(a.noRecord, b.noRecord);
  EXPECT_EQ(a.keepSettings, b.keepSettings);
  // Equality alone would also hold if both ways of reading dropped the option and kept the same
  // default, so some values are checked outright as well.
  EXPECT_TRUE(b.keepSettings);
  EXPECT_EQ(a.baud, b.baud);
  EXPECT_EQ(b.baud, 57600u);
  EXPECT_EQ(a.deviceType, b.deviceType);
  EXPECT_EQ(a.again, b.again);
  EXPECT_TRUE(b.again);
  EXPECT_EQ(a.requireSigned, b.requireSigned);
  EXPECT_EQ(a.trustKeys, b.trustKeys);
  EXPECT_EQ(a.verbose, b.verbose);

  // The command line adds to the file, and what it names wins.
  const auto both = parse({"--config", config, "--baud", "9600"});
  ASSERT_FALSE(both.exitCode) << err.str();
  // 9600 replaces the file's 57600, while the two ports, which the command line leaves out, still
  // come from the file.
  EXPECT_EQ(both.options.baud, 9600u);
  EXPECT_EQ(both.options.ports, a.ports);

  // --no-record from a file counts as the record's choice too.
  const auto none = parse({"--config", file("none.toml", "image = \"" + image +
                                                             "\"\nport = [\"COM3\"]\n"
                                                             "no-record = true\n")});
  ASSERT_FALSE(none.exitCode) << err.str();
  EXPECT_TRUE(none.options.noRecord);
  EXPECT_EQ(station::record_place(none.options), "no record (--no-record)");
}

// What the station refuses before its window: status 2 and the reason.
TEST_F(StationCommandLine, RefusedCommandLinesSayWhy) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string reason;
  };
  // The loop adds COM1 to COM17, one more than the 16 allowed. Naming --no-record keeps the
  // missing record from being the reason for the refusal.
  std::vector<std::string> seventeen{"--no-record", image};
  for (int i = 0; i < 17; ++i) seventeen.push_back("COM" + std::to_string(i + 1));
  const std::vector<Case> cases{
      {"no record named", {image, "COM3"}, "A station keeps a record"},
      {"unknown key",
       {"--config", file("typo.toml", "image = \"x.bin\"\nrecrod = \"line3.sqlite\"\n")},
       "recrod"},
      {"station file missing", {"--config", path("none.toml")}, "none.toml"},
      {"record and no record",
       {"--record", "a.sqlite", "--no-record", image, "COM3"},
       "--no-record"},
      {"a rate the boot loader does not detect",
       {"--no-record", "--baud", "1200", image, "COM3"},
       "'1200' is not a rate the boot loader detects"},
      {"more fixtures than tiles", seventeen, "A station has at most 16 fixtures; 17 ports"},
      {"password masked",
       {"--no-record", "--baud", "postgresql://station:s3cret@db/tarvex", image, "COM3"},
       "is not a rate the boot loader detects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto line = parse(c.args);
    // Stops the test when there is no exit code, because reading an empty optional on the next
    // line is undefined.
    ASSERT_TRUE(line.exitCode);
    EXPECT_EQ(*line.exitCode, 2);
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    // Runs for each case, though only the last one carries the password: its refusal must give the
    // reason without repeating the secret.
    EXPECT_EQ(err.str().find("s3cret"), std::string::npos) << err.str();
  }
  // Help and version answer at once, with status 0.
  for (const char* asked : {"--help", "--version"}) {
    const auto line = parse({asked});
    ASSERT_TRUE(line.exitCode);
    EXPECT_EQ(*line.exitCode, 0);
    EXPECT_NE(out.str().find("tarvex-station"), std::string::npos) << out.str();
  }
}

// What the checks after the command line refuse, and the header's facts of
// a run they let start.
TEST_F(StationCommandLine, PreparedStationNamesItsRecordInFull) {
  station::StationStart start;
  std::ostringstream o, e;
  // Relative to the working directory. From /work/build, /tmp/x becomes ../../tmp/x; made absolute
  // that is /work/build/../../tmp/x, and normalising brings back /tmp/x, the form the header must
  // show.
  const std::string relative = fs::relative(path("line3.sqlite")).string();
  const auto status =
      station::prepare_station({"--record", relative, image, "COM3", "COM4"}, o, e, start);
  ASSERT_FALSE(status) << e.str();
  EXPECT_EQ(start.facts.record, fs::absolute(relative).lexically_normal().string());
  EXPECT_EQ(start.facts.imageName, "firmware.bin");
  EXPECT_EQ(start.facts.imageSize, 4096u);
  ASSERT_FALSE(start.facts.signatureLines.empty());
  EXPECT_EQ(start.prepared.job.imageName, "firmware.bin");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"no image", {"--no-record", path("missing.hex"), "COM3"}, "Error while reading file"},
      {"a port twice", {"--no-record", image, "COM3", "COM3"}, "The port COM3 is given twice."},
      {"no port", {"--no-record", image}, "An image and at least one port are needed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh start and fresh streams for each case, so a message from one refusal cannot satisfy
    // the check of the next.
    station::StationStart refused;
    std::ostringstream ro, re;
    const auto code = station::prepare_station(c.args, ro, re, refused);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 2);
    EXPECT_NE(re.str().find(c.reason), std::string::npos) << re.str();
  }
}

}  // namespace

namespace {

// The station files of the manual, as written there: each one is read
// without a refusal, its image and its four fixtures as the page shows them.
TEST_F(StationCommandLine, TheManualsStationFilesAreRead) {
  std::ifstream page(std::string(TARVEX_SOURCE_DIR) + "/docs/station.md");
  ASSERT_TRUE(page) << "docs/station.md";
  std::vector<std::string> blocks;
  std::string line, block;
  bool inside = false;
  while (std::getline(page, line)) {
    // Only a line that is exactly the opening fence starts a block, so fences of other languages
    // are passed over. A block is kept once its closing fence is read; one left open is lost and
    // shows up in the count below.
    if (!inside && line == "```toml") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  // Must hold before the loop, which uses the block's index to look up one of the two expected
  // images.
  ASSERT_EQ(blocks.size(), 2u);
  const std::vector<std::string> images{"/srv/tarvex/firmware-2.4.0.hex",
                                        "D:\\Tarvex\\firmware-2.4.0.hex"};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(blocks[i]);
    // The images named on the page are not created here. Parsing takes the path as text; a missing
    // image is refused later, by prepare_station.
    const auto read = parse({"--config", file("station" + std::to_string(i) + ".toml", blocks[i])});
    ASSERT_FALSE(read.exitCode) << err.str();
    EXPECT_EQ(read.options.imagePath, images[i]);
    EXPECT_EQ(read.options.ports.size(), 4u);
    EXPECT_TRUE(read.options.keepSettings);
    // A command line with neither a record nor --no-record is refused, so passing this check means
    // the page's file names a record.
    EXPECT_FALSE(read.options.noRecord);
  }
}

}  // namespace
