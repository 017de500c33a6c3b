// The normal-mode wire protocol: packing, frames, echo check, typed answers,
// the single retry with its counters and diagnostic lines, and the errors.
// Exchanges run against a scripted device on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

#include "devicelink/comm.h"
#include "link_test_support.h"
#include "platform/clock.h"
#include "support/wait.h"

namespace {

using devicelink::Comm;
using devicelink::Command;
using devicelink::CommandValue;
using devicelink::Measurement;
using devicelink::ValueType;
using linktest::error_kind;
using linktest::lines_of;
using linktest::raw;
using linktest::ScriptedPeer;

// The byte the link sends after a failed attempt that may be retried; scripts with a retry must
// expect it between the two frames.
const std::string kEsc = "\x1b";
const Command kGVN("GVN", ValueType::Int, false);
const Command kGT("GT", ValueType::Float, false);
const Command kGF("GF", ValueType::Float);
const Command kGX("GX", ValueType::Bool);
const Command kGD("GD", ValueType::Str, false, false);

// Builds an integer answer as the device sends it: high byte, low byte, then a check byte of 0x55
// plus both, cut to eight bits. For 1234 (0x04D2) the sum 0x55 + 0x04 + 0xD2 is 0x12B, so the
// answer is 04 D2 2B.
std::string int_answer(unsigned value) {
  const int hi = (value >> 8) & 0xFF, lo = value & 0xFF;
  return raw({hi, lo, (0x55 + hi + lo) & 0xFF});
}

// One retry line: "KOMMUNIKATIONSFEHLER <attempt> <frame><error text> <clock>",
// the clock with exactly three decimals.
struct RetryLine {
  int attempt;
  std::string frameAndError;
  double clock;
};

// Takes the line apart from both ends, since the error text in the middle may hold blanks of its
// own. "KOMMUNIKATIONSFEHLER 1 GVN 12.345" gives attempt 1, "GVN" and 12.345. Anything that does
// not fit yields nullopt rather than a test failure, so the caller decides what a foreign line
// means.
std::optional<RetryLine> parse_retry_line(const std::string& line) {
  const std::string head = "KOMMUNIKATIONSFEHLER ";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 2) return std::nullopt;
  const char attempt = line[head.size()];
  if ((attempt != '1' && attempt != '2') || line[head.size() + 1] != ' ') return std::nullopt;
  const auto lastBlank = line.rfind(' ');
  const std::string clock = line.substr(lastBlank + 1);
  const auto point = clock.find('.');
  // The last word counts as a clock only with a digit before the point and three places after it:
  // "12.345" has size 6 and its point at 2, and 6 - 2 is 4, the point plus three digits.
  if (lastBlank < head.size() + 1 || point == std::string::npos || point == 0 ||
      clock.size() - point != 4) {
    return std::nullopt;
  }
  // A second point fails here too, because only the first one is exempt from the digit test. The
  // cast keeps isdigit defined for bytes that are negative as char.
  for (std::size_t i = 0; i < clock.size(); ++i) {
    if (i != point && !std::isdigit(static_cast<unsigned char>(clock[i]))) return std::nullopt;
  }
  const auto start = head.size() + 2;
  return RetryLine{attempt - '0', line.substr(start, lastBlank - start), std::stod(clock)};
}

class ProtocolOnPty : public ::testing::Test {
 protected:
  // Each test starts with an open link and fresh counters, because gtest builds a new fixture, and
  // so a new pty and Comm, for each one.
  void SetUp() override { link.connect(); }

  // The retry lines of captured output; any other line must not look like one.
  static std::vector<RetryLine> retry_lines(const std::string& out) {
    std::vector<RetryLine> found;
    for (const auto& line : lines_of(out)) {
      if (auto parsed = parse_retry_line(line)) {
        found.push_back(*parsed);
      } else {
        EXPECT_EQ(line.find("KOMMUNIKATIONSFEHLER"), std::string::npos) << line;
      }
    }
    return found;
  }

  // Must stay ahead of the link: members are built in this order, and the link's initialiser asks
  // the pty for its slave name. Destruction runs the other way, so the link goes first.
  testsupport::PtyPair pty;
  Comm link{pty.slave_name()};
};

TEST(Pack, ValuesBecomeFrameText) {
  // Integers are clamped to 0..65535. Floats lose digits until the text fits nine characters,
  // sign, point and exponent included: 77777.77777 keeps eight digits, its negative only seven,
  // and 1000000000.0, which would need ten characters, turns into "1e+09".
  const std::pair<CommandValue, const char*> cases[] = {
      {true, "R"},
      {false, "S"},
      {10000, "10000"},
      {0, "0"},
      {-1, "0"},
      {65536, "65535"},
      {std::int64_t{1000000000}, "65535"},
      {1.0, "1"},
      {0.1, "0.1"},
      {100000000.0, "100000000"},
      {1000000000.0, "1e+09"},
      {-10000000.0, "-10000000"},
      {-100000000.0, "-1e+08"},
      {77777.77777, "77777.778"},
      {-77777.77777, "-77777.78"},
      {0.000012345678, "1.235e-05"},
  };
  for (const auto& [value, packed] : cases) {
    EXPECT_EQ(devicelink::pack(value), packed) << devicelink::value_text(value);
  }
}

// Both cases must end in std::invalid_argument with an empty text. A call that returns is reported
// by ADD_FAILURE, and another exception type escapes the handler and fails the test through gtest.
TEST(Pack, TextAndNoValueAreTypeErrors) {
  for (const std::optional<CommandValue>& value :
       {std::optional<CommandValue>(std::string("a")), std::optional<CommandValue>()}) {
    try {
      devicelink::pack(value);
      ADD_FAILURE() << "packed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "");
    }
  }
}

// Floats are written with the fewest digits that read back to the same double, so 0.1f widened to
// double shows as 0.10000000149011612. Exponents start at 1e16 and below 0.0001, and a whole
// number keeps its ".0". Text is quoted with control characters escaped, in double quotes if it
// contains an apostrophe.
TEST(MeasurementTest, TextForm) {
  struct Case {
    std::optional<CommandValue> parameter;
    CommandValue value;
    double time;
    const char* text;
  };
  const Case cases[] = {
      {{}, 1234, 1700000000.25, "<Measurement|cmd:GVN,value:1234(int),time:1700000000.25>"},
      {23.5, 23.5, 2.0, "<Measurement|cmd:GVN(23.5),value:23.5(float),time:2.0>"},
      {true, false, 0.0001, "<Measurement|cmd:GVN(True),value:False(bool),time:0.0001>"},
      {std::string("it's"), std::string("OK\r"), 1e16,
       R"(<Measurement|cmd:GVN("it's"),value:'OK\r'(str),time:1e+16>)"},
      {8, double(0.1f), 1e-05,
       "<Measurement|cmd:GVN(8),value:0.10000000149011612(float),time:1e-05>"},
      {{}, -0.5, 1e15, "<Measurement|cmd:GVN,value:-0.5(float),time:1000000000000000.0>"},
      {{}, 1.5e-7, 123.0, "<Measurement|cmd:GVN,value:1.5e-07(float),time:123.0>"},
  };
  for (const auto& c : cases) {
    const Measurement m(kGVN, c.parameter, c.value, c.time);
    EXPECT_EQ(m.str(), c.text);
  }
}

TEST(MeasurementTest, DictAndDefaultTime) {
  // Two clock readings bracket the constructor, so the default time can be checked without knowing
  // its exact value.
  const double before = platform::now_seconds();
  const Measurement m(kGF, CommandValue(2.5), CommandValue(std::string("x\r")));
  const double after = platform::now_seconds();
  EXPECT_GE(m.time, before);
  EXPECT_LE(m.time, after);
  EXPECT_EQ(m.command, "GF");

  // The dictionary treats its fields differently: the parameter keeps its own type, while the
  // value and the time arrive as text, the value in its quoted form. Without a parameter the key
  // is still present, holding an empty optional.
  const Measurement fixed(kGF, CommandValue(2.5), CommandValue(std::string("x\r")), 12.5);
  const auto d = fixed.dict();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d.at("command"), CommandValue(std::string("GF")));
  EXPECT_EQ(d.at("parameter"), CommandValue(2.5));
  EXPECT_EQ(d.at("value"), CommandValue(std::string(R"('x\r')")));
  EXPECT_EQ(d.at("time"), CommandValue(std::string("12.5")));
  EXPECT_FALSE(Measurement(kGVN, std::nullopt, 1, 1.0).dict().at("parameter").has_value());
}

TEST(ErrorsTest, TextsAndDescriptions) {
  using namespace devicelink;
  struct Case {
    // A reference to the base class, so that the derived objects are not sliced and description()
    // is exercised the way a handler catching TarvexError would call it.
    const TarvexError& error;
    const char* text;
    const char* description;
  };
  const TarvexError plain("port gone");
  const TarvexError bare;
  const TarvexCommError quoted("it's");
  const TarvexEchoDiffersError echo("GVN");
  const TarvexChecksumWrongError checksum;
  const TarvexPortInUseError inUse("/dev/ttyUSB0");
  const TarvexModuleNotPresentError module("laser");
  const Case cases[] = {
      {plain, "port gone", "TarvexError('port gone',)"},
      {bare, "", "TarvexError()"},
      {quoted, "it's", R"(TarvexCommError("it's",))"},
      {echo, "", "TarvexEchoDiffersError(GVN)"},
      {checksum, "", "TarvexChecksumWrongError()"},
      {inUse, "", "TarvexPortInUseError(/dev/ttyUSB0)"},
      {module, "laser", "TarvexModuleNotPresentError('laser',)"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.description(), c.description);
  }
  EXPECT_EQ(echo.cmdName, "GVN");
  EXPECT_EQ(inUse.port, "/dev/ttyUSB0");
  EXPECT_EQ(TarvexEchoDiffersError().description(), "TarvexEchoDiffersError()");
}

// Handlers rely on these relations: catching TarvexCommError covers echo, checksum and port-in-use
// errors, and the module error is checked as a TarvexError. error_kind reports that last one under
// the general kind "tarvex".
TEST(ErrorsTest, KindsAreCaughtByTheirFamily) {
  using namespace devicelink;
  EXPECT_THROW(throw TarvexEchoDiffersError("GVN"), TarvexCommError);
  EXPECT_THROW(throw TarvexChecksumWrongError(), TarvexCommError);
  EXPECT_THROW(throw TarvexPortInUseError("p"), TarvexCommError);
  EXPECT_THROW(throw TarvexModuleNotPresentError(), TarvexError);
  EXPECT_THROW(throw TarvexCommError(), std::runtime_error);
  EXPECT_EQ(error_kind([] { throw TarvexModuleNotPresentError(); }), "tarvex");
}

TEST_F(ProtocolOnPty, AnswersDecodeByType) {
  struct Case {
    const Command& cmd;
    std::string answer;
    CommandValue value;
  };
  // Numbers arrive high byte first, with 0x55 plus all data bytes, modulo 256, as the check. The
  // float 23.5 is 41 BC 00 00 in IEEE 754 single precision, and 0x55 + 0x41 + 0xBC = 0x152 leaves
  // 0x52. A bool is one byte without a check, and a text keeps its closing \r in the value.
  const Case cases[] = {
      {kGVN, raw({0x04, 0xD2, 0x2B}), 1234},
      {kGVN, raw({0x00, 0x00, 0x55}), 0},
      {kGVN, raw({0xFF, 0xFF, 0x53}), 65535},
      {kGT, raw({0x41, 0xBC, 0x00, 0x00, 0x52}), 23.5},
      {kGT, raw({0xBF, 0x80, 0x00, 0x00, 0x94}), -1.0},
      {kGT, raw({0x3D, 0xCC, 0xCC, 0xCD, 0xF7}), 0.10000000149011612},
      {kGX, raw({0xAA}), true},
      {kGX, raw({0x55}), false},
      {kGD, "V1.2 'x'\r", std::string("V1.2 'x'\r")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.name + " " + devicelink::value_text(c.value));
    ScriptedPeer peer(pty);
    // Trailing bytes must be dropped after the answer, not left for the next exchange.
    peer.reply(c.cmd.name + "\r", c.answer + "junk").start();
    const Measurement m = link.sendCmd(c.cmd, std::nullopt, false);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(m.value, c.value);
    EXPECT_EQ(m.command, c.cmd.name);
    EXPECT_FALSE(m.parameter.has_value());
    EXPECT_EQ(pty.slave_pending(), 0u);
  }
  // The counters run on over the whole loop: nine cases with one frame each, since retrying is
  // switched off.
  EXPECT_EQ(link._stats.get_num_commands_sent(), 9);
  EXPECT_EQ(link._stats.get_num_comm_errors(), 0);
}

// The link must send the frame as packed but compare the echo with its upper-case form. For 1e9 it
// writes "GF1e+09\r" and expects "GF1E+09\r" back, so the exponent letter is affected as well as
// the command name.
TEST_F(ProtocolOnPty, ValuesTravelPackedAndTheEchoIsUpperCase) {
  struct Case {
    Command cmd;
    CommandValue value;
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {Command("GMS", ValueType::Int), 8, "GMS8\r", int_answer(8)},
      {kGX, true, "GXR\r", raw({0xAA})},
      {kGX, false, "GXS\r", raw({0x55})},
      {Command("LMDIC", ValueType::Int), 0, "LMDIC0\r", int_answer(0)},
      {kGF, 1e9, "GF1e+09\r", raw({0x41, 0xBC, 0x00, 0x00, 0x52})},
      {Command("gf", ValueType::Float), 0.25, "gf0.25\r", raw({0x41, 0xBC, 0x00, 0x00, 0x52})},
      // A value goes with any command; the answer follows the command's type.
      {kGD, 3, "GD3\r", "ok\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ScriptedPeer peer(pty);
    peer.reply(c.frame, c.answer).start();
    const auto [echo, m] = link.sendCmdWithEcho(c.cmd, c.value, false);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(echo, devicelink::ascii_upper(c.frame));
    EXPECT_EQ(m.parameter, c.value);
  }
}

// Fixes which counter and error each kind of failure leads to. No byte at all in place of the echo
// is a time-out, but a partial echo such as "GV" is a mismatch. Likewise an answer that lacks its
// check byte times out, and only a complete one with a wrong check byte, 2C instead of 2B for
// 1234, is a checksum error.
TEST_F(ProtocolOnPty, FailedAttemptsWithoutRetry) {
  struct Case {
    const char* what;
    Command cmd;
    std::optional<CommandValue> value;
    std::string device;  // everything the device sends after the frame
    const char* kind;
    int timedOut, echoDiffered, checksumWrong;
  };
  const Case cases[] = {
      {"silent device", kGVN, {}, "", "timeout", 1, 0, 0},
      {"garbled echo", kGVN, {}, "GVX\r" + int_answer(1), "echo", 0, 1, 0},
      {"byte mixed into echo", kGVN, {}, "GV" + raw({0}) + "N\r" + int_answer(1), "echo", 0, 1, 0},
      {"echo cut short", kGVN, {}, "GV", "echo", 0, 1, 0},
      {"lower-case exponent echoed", kGF, 1e9, "GF1e+09\r" + raw({0x41, 0xBC, 0, 0, 0x52}), "echo",
       0, 1, 0},
      {"short int", kGVN, {}, "GVN\r" + raw({0x04, 0xD2}), "timeout", 1, 0, 0},
      {"wrong int check", kGVN, {}, "GVN\r" + raw({0x04, 0xD2, 0x2C}), "checksum", 0, 0, 1},
      {"short float", kGT, {}, "GT\r" + raw({0x41, 0xBC, 0, 0}), "timeout", 1, 0, 0},
      {"wrong float check", kGT, {}, "GT\r" + raw({0x41, 0xBC, 0, 0, 0x53}), "checksum", 0, 0, 1},
      {"missing bool", kGX, {}, "GX\r", "timeout", 1, 0, 0},
      {"bool neither code", kGX, {}, "GX\r" + raw({0x00}), "checksum", 0, 0, 1},
      {"empty text answer", kGD, {}, "GD\r", "timeout", 1, 0, 0},
      // Past the line bound the read stops: noise without line ends is no answer.
      {"echo without end", kGVN, {}, std::string(1500, 'G'), "echo", 0, 1, 0},
      {"text answer without end", kGD, {}, "GD\r" + std::string(1500, 'A'), "timeout", 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share the fixture's link, so the counts are cleared to make the expectations below
    // hold for one case alone.
    link._stats.clear();
    const std::string frame = c.cmd.name + (c.value ? devicelink::pack(c.value) : "") + "\r";
    ScriptedPeer peer(pty);
    // Uses expect and send instead of reply, because reply adds a correct echo by itself and these
    // cases need to spell out a wrong, partial or absent one.
    peer.expect(frame).send(c.device).start();
    // If sendCmd returns normally this text stays and the comparison with "" fails. The inner
    // handler only notes what() and rethrows, leaving error_kind to classify the original
    // exception.
    std::string text = "not raised";
    testing::internal::CaptureStdout();
    const auto kind = error_kind([&] {
      try {
        link.sendCmd(c.cmd, c.value, false);
      } catch (const std::exception& e) {
        text = e.what();
        throw;
      }
    });
    const auto out = testing::internal::GetCapturedStdout();
    // No escape byte follows: the script allows nothing after the frame.
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(text, "");
    EXPECT_EQ(out.find("KOMMUNIKATIONSFEHLER"), std::string::npos) << out;
    // Only a differing echo writes a diagnostic when there is no retry; time-outs and checksum
    // errors must leave standard output empty.
    EXPECT_EQ(out.empty(), c.echoDiffered == 0) << out;
    const auto& s = link._stats;
    EXPECT_EQ(s.get_num_commands_sent(), 1);
    EXPECT_EQ(s.get_num_commands_retried(), 0);
    EXPECT_EQ(s.get_num_commands_timed_out(), c.timedOut);
    EXPECT_EQ(s.get_num_commands_echo_differed(), c.echoDiffered);
    EXPECT_EQ(s.get_num_commands_checksum_wrong(), c.checksumWrong);
  }
}

// A text that stops before its \r is accepted as it stands once the read gives up, and no error is
// counted. This differs from an answer with no bytes and from one that runs past the line bound,
// which both end as time-outs.
TEST_F(ProtocolOnPty, TextAnswerCutShortIsReturnedWithoutLineEnd) {
  ScriptedPeer peer(pty);
  peer.reply("GD\r", "partial").start();
  EXPECT_EQ(link.sendCmd(kGD, std::nullopt, false).value, CommandValue(std::string("partial")));
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(link._stats.get_num_comm_errors(), 0);
}

TEST_F(ProtocolOnPty, LineReadEndsAtItsBound) {
  ScriptedPeer peer(pty);
  peer.send(std::string(3000, 'x')).start();
  // Waiting for all 3000 bytes makes sure the read stops because of its bound and not because the
  // input ran dry.
  ASSERT_TRUE(pty.wait_slave_pending(3000, std::chrono::milliseconds(5000)));
  // readLine is called directly here, without sendCmd around it, so the test holds the serial lock
  // itself until it ends.
  std::lock_guard lock(link._serLock);
  EXPECT_EQ(link.readLine(), std::string(devicelink::MAX_LINE_LENGTH, 'x'));
  // A line of exactly the bound with its end is whole.
  link._ser.reset_input_buffer();
  EXPECT_EQ(peer.finish(), "");
  ScriptedPeer again(pty);
  // The bound includes the line end: MAX_LINE_LENGTH - 1 characters plus \r still form one whole
  // line. The reset above removed the rest of the first burst, which would otherwise be read ahead
  // of this line.
  again.send(std::string(devicelink::MAX_LINE_LENGTH - 1, 'y') + "\r").start();
  EXPECT_EQ(link.readLine(), std::string(devicelink::MAX_LINE_LENGTH - 1, 'y') + "\r");
  EXPECT_EQ(again.finish(), "");
}

TEST_F(ProtocolOnPty, SilentDeviceIsTriedTwiceThenTimesOut) {
  ScriptedPeer peer(pty);
  // With retrying on, each failed attempt is followed by an escape byte, the second one too,
  // although no third frame comes after it.
  peer.expect("GVN\r").expect(kEsc).expect("GVN\r").expect(kEsc).start();
  testing::internal::CaptureStdout();
  // Two clocks are read on purpose: the printed retry lines are compared with platform time, the
  // peer's arrival times with the test clock.
  const double t0 = platform::now_seconds();
  const auto sent = linktest::Clock::now();
  const auto kind = error_kind([&] { link.sendCmd(kGVN); });
  const double t1 = platform::now_seconds();
  const auto returned = linktest::Clock::now();
  const auto out = testing::internal::GetCapturedStdout();

  // Has to be an ASSERT, because the arrivals are indexed up to 3 further down and a script that
  // broke off would have recorded fewer.
  ASSERT_EQ(peer.finish(), "");
  EXPECT_EQ(kind, "timeout");
  const auto& s = link._stats;
  EXPECT_EQ(s.get_num_commands_sent(), 2);
  EXPECT_EQ(s.get_num_commands_timed_out(), 2);
  // This counts failed attempts that went through the retry path, not frames sent again: two
  // attempts give 2 here although only one frame was a repeat. A retry that succeeds leaves it at
  // 1.
  EXPECT_EQ(s.get_num_commands_retried(), 2);
  EXPECT_EQ(s.get_num_comm_errors(), 2);

  const auto lines = retry_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].attempt, i + 1);
    EXPECT_EQ(lines[i].frameAndError, "GVN");
    // The printed clock has only three decimals, so it may lie up to a millisecond outside the
    // interval measured here.
    EXPECT_GE(lines[i].clock, t0 - 0.001);
    EXPECT_LE(lines[i].clock, t1 + 0.001);
  }
  // Echo time-out, pause, escape, pause, next frame; the error comes after
  // the second pause. Each step is measured from the request's send: the
  // peer may notice a byte late on a busy machine, which only ever makes an
  // arrival later, never earlier, so these bounds hold under any load, while
  // a skipped wait still leaves its step short. The margins allow for
  // timers that wake a little early.
  const auto& at = peer.arrivals();
  using std::chrono::milliseconds;
  // Echo time-out and pause: 0.3 s; a pause alone: 0.1 s.
  const milliseconds silentAttempt(280), pause(90);
  // Index 0 is the first frame, 1 its escape byte, 2 the second frame and 3 the second escape
  // byte. The lower limits are therefore 280, 370 and 650 ms, and 740 ms for the return of the
  // call.
  EXPECT_GE(at[1] - sent, silentAttempt);
  EXPECT_GE(at[2] - sent, silentAttempt + pause);
  EXPECT_GE(at[3] - sent, 2 * silentAttempt + pause);
  EXPECT_GE(returned - sent, 2 * silentAttempt + 2 * pause);
}

// The first attempt gets a good echo and one of three answer bytes, so it times out inside the
// answer. The second answer is 0x1234 rather than decimal 1234, which keeps it distinct from the
// stale 04 D2 2B.
TEST_F(ProtocolOnPty, LateAnswerIsDroppedAndTheRetrySucceeds) {
  ScriptedPeer peer(pty);
  // The answer comes too late: its tail and the reply to the escape byte
  // must not leak into the second attempt.
  peer.expect("GVN\r")
      .send("GVN\r" + raw({0x04}))
      .expect(kEsc)
      .send(kEsc + raw({0xD2, 0x2B}))
      .reply("GVN\r", int_answer(0x1234))
      .start();
  testing::internal::CaptureStdout();
  const Measurement m = link.sendCmd(kGVN);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(m.value, CommandValue(0x1234));
  const auto lines = retry_lines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_EQ(lines[0].attempt, 1);
  const auto& s = link._stats;
  EXPECT_EQ(s.get_num_commands_sent(), 2);
  EXPECT_EQ(s.get_num_commands_retried(), 1);
  EXPECT_EQ(s.get_num_commands_timed_out(), 1);
}

TEST_F(ProtocolOnPty, EchoMismatchWritesTheEchoLineThenRetries) {
  ScriptedPeer peer(pty);
  peer.expect("GVN\r").send("GVX\r").expect(kEsc).reply("GVN\r", int_answer(1234)).start();
  testing::internal::CaptureStdout();
  const auto [echo, m] = link.sendCmdWithEcho(kGVN);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(echo, "GVN\r");
  EXPECT_EQ(m.value, CommandValue(1234));

  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  // The received echo stands after << and the expected one after >>, both in quoted form so that
  // the \r is visible.
  EXPECT_EQ(lines[0], R"(<<"'GVX\r'" != >>"'GVN\r'")");
  // The message carries its own line end and standard output adds another, which shows up as this
  // blank line.
  EXPECT_EQ(lines[1], "");
  const auto retry = parse_retry_line(lines[2]);
  ASSERT_TRUE(retry.has_value()) << lines[2];
  EXPECT_EQ(retry->attempt, 1);
  EXPECT_EQ(retry->frameAndError, "GVN");
  EXPECT_EQ(link._stats.get_num_commands_echo_differed(), 1);
  EXPECT_EQ(link._stats.get_num_commands_retried(), 1);
  EXPECT_EQ(link._stats.get_num_commands_sent(), 2);
}

// With a logger set, both diagnostics go to it and standard output stays empty. The echo message
// reaches the sink with its trailing line end, one message per write, in the order mismatch, then
// retry.
TEST_F(ProtocolOnPty, DiagnosticsGoToTheSinkWhenOneIsSet) {
  struct Sink : devicelink::LogSink {
    std::vector<std::string> messages;
    void write(const std::string& text) override { messages.push_back(text); }
  };
  auto sink = std::make_shared<Sink>();
  link.setLogger(sink);
  ScriptedPeer peer(pty);
  peer.expect("GVN\r").send("GVX\r").expect(kEsc).reply("GVN\r", int_answer(7)).start();
  testing::internal::CaptureStdout();
  link.sendCmd(kGVN);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(out, "");
  ASSERT_EQ(sink->messages.size(), 2u);
  EXPECT_EQ(sink->messages[0], "<<\"'GVX\\r'\" != >>\"'GVN\\r'\"\n");
  EXPECT_EQ(sink->messages[1].rfind("KOMMUNIKATIONSFEHLER 1 GVN ", 0), 0u);
}

TEST_F(ProtocolOnPty, CommErrorsCountTimeoutsMismatchesAndChecksums) {
  ScriptedPeer peer(pty);
  peer.expect("GVN\r")  // silent: a time-out
      .expect("GVN\r")
      .send("GVM\r")                            // an echo mismatch
      .reply("GVN\r", raw({0x04, 0xD2, 0x00}))  // a wrong check byte
      .reply("GVN\r", int_answer(5))            // and a good one
      .start();
  testing::internal::CaptureStdout();
  // error_kind swallows the three errors so that all four calls run. With retrying off each call
  // sends exactly one frame and no escape byte, which is what the script assumes.
  for (int i = 0; i < 4; ++i) error_kind([&] { link.sendCmd(kGVN, std::nullopt, false); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
  auto& s = link._stats;
  // The total is the sum of the three separate counters: one time-out, one mismatch and one wrong
  // check.
  EXPECT_EQ(s.get_num_comm_errors(), 3);
  EXPECT_EQ(s.get_num_commands_sent(), 4);
  s.clear();
  EXPECT_EQ(s.get_num_comm_errors(), 0);
  EXPECT_EQ(s.get_num_commands_sent(), 0);
}

TEST_F(ProtocolOnPty, PortVanishingMidExchangeIsASerialError) {
  ScriptedPeer peer(pty);
  peer.expect("GVN\r").hang_up().start();
  testing::internal::CaptureStdout();
  const auto kind = error_kind([&] { link.sendCmd(kGVN); });
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(kind, "serial");
  // The port's own error text follows the frame directly.
  const auto lines = retry_lines(out);
  // Only the first attempt's line is certain, so the count is a lower limit. The time-out counter
  // must stay 0, because a lost port is an error of its own kind and not a silent device.
  ASSERT_GE(lines.size(), 1u) << out;
  EXPECT_EQ(lines[0].attempt, 1);
  EXPECT_GT(lines[0].frameAndError.size(), 3u);
  EXPECT_EQ(lines[0].frameAndError.rfind("GVN", 0), 0u);
  EXPECT_NE(lines[0].frameAndError[3], ' ');
  EXPECT_EQ(link._stats.get_num_commands_timed_out(), 0);
}

TEST_F(ProtocolOnPty, FailingEscapeWriteReplacesTheAttemptsError) {
  // The echo differs; once the link has said so, and before its escape byte
  // goes out, the port vanishes.
  std::atomic<bool> closeNow{false};
  std::atomic<bool> closed{false};
  struct Sink : devicelink::LogSink {
    std::atomic<bool>& closeNow;
    std::atomic<bool>& closed;
    std::vector<std::string> lines;
    Sink(std::atomic<bool>& closeNow, std::atomic<bool>& closed)
        : closeNow(closeNow), closed(closed) {}
    // Runs inside sendCmd on the test's thread, so waiting here holds the link between noticing
    // the mismatch and writing its escape byte. Only the echo message contains "!="; the retry
    // line passes straight through.
    void write(const std::string& text) override {
      lines.push_back(text);
      if (text.find("!=") == std::string::npos) return;
      closeNow = true;
      testsupport::wait_until([&] { return closed.load(); });
    }
  };
  auto sink = std::make_shared<Sink>(closeNow, closed);
  link.setLogger(sink);
  std::thread device([&] {
    if (pty.read_master(4, std::chrono::milliseconds(5000)).size() == 4) {
      pty.write_master({'G', 'V', 'X', '\r'});
      testsupport::wait_until([&] { return closeNow.load(); });
    }
    // Done even when the frame never came in full, so that closed is set on every path and the
    // sink is not left waiting for it. The flag follows the close, which guarantees that the link
    // resumes with the port already gone.
    pty.close_master();
    closed = true;
  });
  std::string text;
  const auto kind = error_kind([&] {
    try {
      link.sendCmd(kGVN);
    } catch (const std::exception& e) {
      text = e.what();
      throw;
    }
  });
  // Joined before any ASSERT, because leaving the test with a joinable std::thread would terminate
  // the whole program.
  device.join();
  EXPECT_EQ(kind, "serial");
  // The echo error has an empty text, so this wording proves that the failed write's error
  // replaced it. Only one frame was sent, as the failure also ends the retry.
  EXPECT_NE(text.find("could not write to port"), std::string::npos) << text;
  EXPECT_EQ(link._stats.get_num_commands_echo_differed(), 1);
  EXPECT_EQ(link._stats.get_num_commands_sent(), 1);
  // The attempt went through the retry path before the write failed.
  ASSERT_EQ(sink->lines.size(), 2u);
  const auto retry = parse_retry_line(sink->lines[1]);
  ASSERT_TRUE(retry) << sink->lines[1];
  EXPECT_EQ(retry->attempt, 1);
  EXPECT_EQ(retry->frameAndError, "GVN");
}

// The peer has an empty script, so finish() would report any byte written. Packing has to fail
// before the send is counted and outside the retry path, which is why both counters stay at 0.
TEST_F(ProtocolOnPty, UnpackableValueFailsBeforeAnythingIsWritten) {
  ScriptedPeer peer(pty);
  peer.start();
  EXPECT_EQ(error_kind([&] { link.sendCmd(kGD, CommandValue(std::string("x"))); }), "type");
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(link._stats.get_num_commands_sent(), 0);
  EXPECT_EQ(link._stats.get_num_commands_retried(), 0);
}

}  // namespace
