// The simulated application firmware on the wire: echo, escape probe, the two
// answer forms, typed answers with their check bytes, identity, module probes
// and refused commands, all through the pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/firmware.h"
#include "test_normal_host.h"

namespace {

using namespace normaltest;

// Each test starts its own device behind a Rig, sends frames through the host side and compares
// the bytes that come back, echo first and answer after it. Within one Rig the state carries over,
// so the answer form and the set values left by one frame decide what a later frame gets; most
// tables therefore depend on their order. Once binary mode is on, numbers come as big-endian bytes
// plus a check byte, while refusals stay text lines.
constexpr std::uint8_t ESC = 0x1B;

// Takes plain ints so that a test can also pass values outside the 16-bit range. The modules and
// the answer form keep their defaults.
sim::SimConfig identity(int serial, int software, int type) {
  sim::SimConfig c;
  c.normal.serialNumber = serial;
  c.normal.softwareVersion = software;
  c.normal.deviceType = type;
  return c;
}

// ---------------------------------------------------------------------------

TEST(NormalModeEcho, EscapeIsEchoedAndAbandonsAHalfReceivedLine) {
  Rig rig(identity(1234, 1, 1));
  rig.host.send("\x1b");
  EXPECT_EQ(rig.host.read(1), Bytes{ESC});

  // The host's retry path: an escape between a broken frame and the next one.
  rig.host.send("GV");
  // The echo comes back before any carriage return is sent, so characters are echoed as they
  // arrive and not line by line.
  EXPECT_EQ(rig.host.read(2), bytes("GV"));
  rig.host.send("\x1b");
  EXPECT_EQ(rig.host.read(1), Bytes{ESC});
  rig.host.send("GVN\r");
  // Nine bytes are four of echo and five of answer. Had the escape not dropped the pending GV, the
  // device would have seen GVGVN and refused it.
  EXPECT_EQ(rig.host.read(9), bytes("GVN\r1234\r"));
}

TEST(NormalModeEcho, EchoIsTheFrameUpperCasedByteForByte) {
  struct Case {
    const char* frame;
    const char* echo;
  };
  // The exponent letter is raised as well, while digits, signs and points pass unchanged, so echo
  // and frame have equal length.
  const Case cases[] = {
      {"gvn\r", "GVN\r"},
      {"Lct1e+09\r", "LCT1E+09\r"},
      {"lcl-77777.78\r", "LCL-77777.78\r"},
      {"pp10000\r", "PP10000\r"},
      {"lmdxr\r", "LMDXR\r"},
  };
  sim::SimConfig config;
  // Without the pilot module PP10000 would be refused and the check on the answer would fail.
  config.normal.pilot = true;
  Rig rig(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto [echo, answer] = rig.host.text_exchange(c.frame);
    EXPECT_EQ(echo, c.echo);
    EXPECT_FALSE(answer.starts_with("Command ")) << answer;
  }
}

TEST(NormalModeEcho, OverlongLineIsCutWithoutEchoAndRefused) {
  Rig rig;
  // Ten characters over the limit. They must be missing from the echo, yet the carriage return
  // after them still has to end the line and bring the refusal.
  std::string frame(sim::NormalMode::MAX_LINE + 10, 'A');
  auto [echo, answer] = rig.host.text_exchange(frame + "\r");
  EXPECT_EQ(echo, std::string(sim::NormalMode::MAX_LINE, 'A') + "\r");
  EXPECT_TRUE(answer.starts_with("Command ")) << answer;
}

// ---------------------------------------------------------------------------

TEST(NormalModeAnswerForm, ModeCommandsSwitchBetweenTextAndBinaryAnswers) {
  // From power-on, each step builds on the ones before.
  struct Step {
    const char* frame;
    Bytes reply;  // echo and answer
  };
  const Bytes binaryWord{0x00, 0x08, 0x5D};
  // The check byte is 0x55 plus the value bytes, modulo 256: 1234 is 04 D2, and 0x55 + 0x04 + 0xD2
  // = 0x12B, which leaves 2B. GMT8 flips the bit, so the first one enters binary mode and the
  // second leaves it.
  const Step steps[] = {
      {"GVN\r", bytes("GVN\r1234\r")},  // power-on: text answers
      {"GMC8\r", bytes("GMC8\r0\r")},   // clearing again stays in text
      {"GMS8\r", bytes("GMS8\r") + binaryWord},
      {"GVN\r", bytes("GVN\r") + Bytes{0x04, 0xD2, 0x2B}},
      {"GMS8\r", bytes("GMS8\r") + binaryWord},  // setting again stays binary
      {"GM\r", bytes("GM\r") + binaryWord},
      {"GMC8\r", bytes("GMC8\r0\r")},  // the answer comes in the mode just entered
      {"GVN\r", bytes("GVN\r1234\r")},
      {"GMT8\r", bytes("GMT8\r") + binaryWord},
      {"GMT8\r", bytes("GMT8\r0\r")},
      {"GM\r", bytes("GM\r0\r")},
  };
  Rig rig(identity(1234, 1, 1));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.frame);
    // The echo is as long as the frame, so the rest of the reply is the answer: seven bytes for
    // the binary GVN less four of echo leave three.
    EXPECT_EQ(rig.host.exchange(s.frame, s.reply.size() - std::string(s.frame).size()), s.reply);
  }
  // Nothing stray is left on the line.
  rig.host.send("\x1b");
  // A surplus byte from an earlier step would be read here in place of the escape.
  EXPECT_EQ(rig.host.read(1), Bytes{ESC});
}

TEST(NormalModeAnswerForm, TextCommandBetweenModeSwitchesAnswersOneLine) {
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"GVN", "1234\r"}, {"GVS", "65535\r"},    {"L", "0\r"},      {"LR", "1\r"},
      {"LCT", "1\r"},    {"LCT23.5", "23.5\r"}, {"GVN", "1234\r"},
  };
  Rig rig(identity(1234, 65535, 0));
  // text_command leaves binary mode on when it returns, so the first case starts from the same
  // state as the later ones.
  rig.host.binary_on();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(rig.host.text_command(c.command), c.answer);
  }
  std::string description = rig.host.text_command("GD");
  EXPECT_NE(description.find("serial 1234"), std::string::npos) << description;
  // The first carriage return must also be the last character, which rules out a second line. An
  // empty answer would pass here, as both sides become npos; the search for the serial number
  // catches that case.
  EXPECT_EQ(description.find('\r'), description.size() - 1) << description;
}

// ---------------------------------------------------------------------------

TEST(NormalModeValues, BinaryAnswersCarryValueAndCheckByte) {
  // In order: set commands change what later reads answer.
  struct Case {
    const char* frame;
    const char* echo;
    Bytes answer;
  };
  // Booleans are a single byte without a check byte, 55 for off and AA for on. Floats are four
  // IEEE 754 bytes, high byte first: 23.5 is 41 BC 00 00, and 0x55 + 0x41 + 0xBC = 0x152 gives 52.
  // In the mode word, setting 12 gives 0C and clearing 4 leaves 08.
  const Case cases[] = {
      {"L\r", "L\r", {0x55}},
      {"LR\r", "LR\r", {0xAA}},
      {"L\r", "L\r", {0xAA}},
      {"LS\r", "LS\r", {0x55}},
      {"LCT23.5\r", "LCT23.5\r", {0x41, 0xBC, 0x00, 0x00, 0x52}},
      {"LCT\r", "LCT\r", {0x41, 0xBC, 0x00, 0x00, 0x52}},
      {"lct-1\r", "LCT-1\r", {0xBF, 0x80, 0x00, 0x00, 0x94}},
      {"LCT1e+09\r", "LCT1E+09\r", {0x4E, 0x6E, 0x6B, 0x28, 0xA4}},
      {"LCT0.1\r", "LCT0.1\r", {0x3D, 0xCC, 0xCC, 0xCD, 0xF7}},
      {"PP300\r", "PP300\r", {0x01, 0x2C, 0x82}},
      {"PP\r", "PP\r", {0x01, 0x2C, 0x82}},
      {"PP65535\r", "PP65535\r", {0xFF, 0xFF, 0x53}},
      {"PP0\r", "PP0\r", {0x00, 0x00, 0x55}},
      // Set and clear bits of the TEC mode word.
      {"LTCMS12\r", "LTCMS12\r", {0x00, 0x0C, 0x61}},
      {"LTCMC4\r", "LTCMC4\r", {0x00, 0x08, 0x5D}},
      {"LTCM\r", "LTCM\r", {0x00, 0x08, 0x5D}},
  };
  sim::SimConfig config;
  config.normal.pilot = true;
  Rig rig(config);
  rig.host.binary_on();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(rig.host.exchange(c.frame, c.answer.size()), bytes(c.echo) + c.answer);
  }
  rig.host.send("\x1b");
  EXPECT_EQ(rig.host.read(1), Bytes{ESC});
}

TEST(NormalModeValues, IdentityNumbersComeFromTheConfiguration) {
  struct Case {
    int serial, software, type;
    Bytes gvn, gvs, gvt;
  };
  // 70000 is held at 65535 and -5 at 0, whereas cutting to 16 bits would give 4464 and 65531.
  const Case cases[] = {
      {1234, 65535, 0, {0x04, 0xD2, 0x2B}, {0xFF, 0xFF, 0x53}, {0x00, 0x00, 0x55}},
      {0, 258, 7, {0x00, 0x00, 0x55}, {0x01, 0x02, 0x58}, {0x00, 0x07, 0x5C}},
      // Outside the 16-bit registers: clamped.
      {70000, -5, 4711, {0xFF, 0xFF, 0x53}, {0x00, 0x00, 0x55}, {0x12, 0x67, 0xCE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    // The identity is handed over at construction, so each case needs a new device, which starts
    // in text mode again.
    Rig rig(identity(c.serial, c.software, c.type));
    rig.host.binary_on();
    EXPECT_EQ(rig.host.exchange("GVN\r", 3), bytes("GVN\r") + c.gvn);
    EXPECT_EQ(rig.host.exchange("GVS\r", 3), bytes("GVS\r") + c.gvs);
    EXPECT_EQ(rig.host.exchange("GVT\r", 3), bytes("GVT\r") + c.gvt);
  }
}

// The simulator's convention: a program that carries its software version
// answers it, whatever the configuration says; one that carries none, or
// only marks without a number that fits 16 bits, answers the configured one.
TEST(NormalModeValues, ProgramThatCarriesItsSoftwareVersionAnswersIt) {
  const std::string mark(sim::SOFTWARE_VERSION_MARK);
  const struct {
    const char* name;
    std::string carried;  // written into the program at offset 100
    int answered;
  } cases[] = {
      {"none", "", 77},
      {"104", mark + "104", 104},
      {"0", mark + "0", 0},
      {"65535", mark + "65535x", 65535},
      {"too big", mark + "65536", 77},
      {"six digits", mark + "000104", 77},
      {"no number", mark + "x", 77},
      {"a good mark after a bad one", mark + "x " + mark + "12", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = identity(1234, 77, 12);
    config.image = Bytes(4096, 0x5A);
    std::copy(c.carried.begin(), c.carried.end(), config.image.begin() + 100);
    EXPECT_EQ(sim::carried_software_version(config.image),
              c.answered == 77 ? std::nullopt : std::optional<int>(c.answered));
    Rig rig(config);
    const auto [echo, answer] = rig.host.text_exchange("GVS\r");
    EXPECT_EQ(answer, std::to_string(c.answered) + "\r");
    const auto [gdEcho, gd] = rig.host.text_exchange("GD\r");
    EXPECT_NE(gd.find(" software " + std::to_string(c.answered) + " "), std::string::npos) << gd;
  }
  // The mark as carry_software_version writes it is read back.
  Bytes image(64, 0xFF);
  sim::carry_software_version(image, 60, 4711);
  EXPECT_EQ(sim::carried_software_version(image), 4711);
  EXPECT_EQ(image.size(), 60 + mark.size() + 5);
}

TEST(NormalModeValues, RefusedLinesAnswerCommandAndChangeNothing) {
  const char* frames[] = {
      "XYZ",                          // no such command
      "GVN5",                         // read-only
      "LQ",                           // not a boolean
      "PP70000",  "PP-1",   "PP1.5",  // not a 16-bit number
      "LCT1.2.3", "LCTINF", "LCTNAN",
      "GPROG1",  // only the exact line starts the boot loader
      "DB1",
  };
  sim::SimConfig config = identity(1234, 1, 1);
  config.normal.pilot = true;
  Rig rig(config);
  // The text pass has to come first, because nothing switches binary mode off again. Reading by
  // lines works in both passes since a refusal is text in either form.
  for (bool binary : {false, true}) {
    if (binary) rig.host.binary_on();
    for (const char* frame : frames) {
      SCOPED_TRACE(std::string(frame) + (binary ? " binary" : " text"));
      auto [echo, answer] = rig.host.text_exchange(std::string(frame) + "\r");
      EXPECT_EQ(echo, std::string(frame) + "\r");
      EXPECT_TRUE(answer.starts_with("Command ")) << answer;
      EXPECT_EQ(answer.back(), '\r');
    }
  }
  EXPECT_EQ(rig.device.mode(), sim::Mode::Normal);
  // Binary mode is still on from the second pass. The values are the untouched start values: pilot
  // 50, which is 00 32, and set point 1.0, which is 3F 80 00 00.
  EXPECT_EQ(rig.host.exchange("GVN\r", 3), (bytes("GVN\r") + Bytes{0x04, 0xD2, 0x2B}));
  EXPECT_EQ(rig.host.exchange("PP\r", 3), (bytes("PP\r") + Bytes{0x00, 0x32, 0x87}));
  EXPECT_EQ(rig.host.exchange("LCT\r", 5), (bytes("LCT\r") + Bytes{0x3F, 0x80, 0x00, 0x00, 0x14}));
}

// ---------------------------------------------------------------------------

TEST(NormalModeModules, ProbesAnswerNormallyOnlyForPresentModules) {
  // The order must match the columns of present, which is read with the same index.
  const char* probes[] = {"L", "PL", "LTC", "CTC", "3TC", "4TC"};
  struct Case {
    const char* label;
    bool laser, pilot;
    const char* tecs;
    std::vector<bool> present;  // per probe above
  };
  // Each character of tecs stands before TC to form one probe, so LC34 makes LTC, CTC, 3TC and 4TC
  // answer.
  const Case cases[] = {
      {"laser and its TEC", true, false, "L", {true, false, true, false, false, false}},
      {"everything", true, true, "LC34", {true, true, true, true, true, true}},
      {"general only", false, false, "", {false, false, false, false, false, false}},
      // "LTC" must not pass as "L" with a parameter.
      {"laser without its TEC", true, false, "C", {true, false, false, true, false, false}},
      {"TEC L without laser", false, true, "L3", {false, true, true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim::SimConfig config;
    config.normal.laser = c.laser;
    config.normal.pilot = c.pilot;
    config.normal.tecPrefixes = c.tecs;
    Rig rig(config);
    rig.host.binary_on();
    for (std::size_t i = 0; i < std::size(probes); ++i) {
      SCOPED_TRACE(probes[i]);
      std::string answer = rig.host.text_command(probes[i]);
      if (c.present[i])
        EXPECT_EQ(answer, "0\r");  // the module is switched off at power-on
      else
        EXPECT_TRUE(answer.starts_with("Command ")) << answer;
    }
  }
}

}  // namespace
