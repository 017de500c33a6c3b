// Link control against a scripted device on a real pseudo-terminal: the port
// registry, detection, binary and text mode, command probing, the build
// identifier and the hand-over to programming mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "devicelink/comm.h"
#include "link_test_support.h"
#include "platform/clock.h"

namespace {

using devicelink::Comm;
using devicelink::Command;
using devicelink::CommandValue;
using devicelink::ValueType;
using linktest::error_kind;
using linktest::raw;
using linktest::ScriptedPeer;
using std::chrono::milliseconds;

const std::string kEsc = "\x1b";
// The device's side of the mode switches.
const std::string kBinaryOffAnswer = "OK\r";
// Three raw bytes with no line end, unlike the text answer above: each switch is answered in the
// form of the mode it leads to.
const std::string kBinaryOnAnswer = raw({0x00, 0x08, 0x5D});

// How many times the registry lists port.
long claims(const std::string& port) {
  // The registry is shared by all links and may change on other threads, so it is counted under
  // its own lock.
  std::lock_guard lock(Comm::usedPortsLock);
  return std::count(Comm::usedPorts.begin(), Comm::usedPorts.end(), port);
}

// Scripts a text command as the device sees it: binary mode off, the
// command, binary mode on.
ScriptedPeer& text_command(ScriptedPeer& peer, const std::string& frame,
                           const std::string& answer) {
  // Three exchanges in this fixed order. The peer is returned unstarted, so a test can still
  // choose when to call start().
  return peer.reply("GMC8\r", kBinaryOffAnswer)
      .reply(frame, answer)
      .reply("GMS8\r", kBinaryOnAnswer);
}

class LinkOnPty : public ::testing::Test {
 protected:
  // Each test begins with an open link that already holds its claim in the registry.
  void SetUp() override { link.connect(); }

  // Must stay above link: link's initializer needs the slave name, and since members are destroyed
  // in reverse order, the link is gone before the pseudo-terminal is.
  testsupport::PtyPair pty;
  Comm link{pty.slave_name()};
};

TEST(PortRegistry, SecondLinkOnAPortIsRefusedUntilTheFirstLetsGo) {
  testsupport::PtyPair pty;
  const std::string port = pty.slave_name();
  // Constructing a link claims nothing, so two may name the same port. The conflict shows only in
  // connect().
  Comm first(port), second(port);
  EXPECT_EQ(first.getPortName(), port);
  first.connect();
  EXPECT_TRUE(first.is_connected());
  try {
    second.connect();
    ADD_FAILURE() << "second link connected";
  } catch (const devicelink::TarvexPortInUseError& e) {
    EXPECT_EQ(e.port, port);
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_FALSE(second.is_connected());
  // Still one entry: the refused connect neither added its own nor removed the holder's.
  EXPECT_EQ(claims(port), 1);
  EXPECT_TRUE(first._ser.is_open());  // the refused link did not touch the port

  first.disconnect();
  EXPECT_EQ(claims(port), 0);
  second.connect();
  EXPECT_TRUE(second.is_connected());
  EXPECT_EQ(second.getPortName(), port);
  EXPECT_EQ(claims(port), 1);
}

TEST(PortRegistry, OwnClaimTwiceIsRefused) {
  testsupport::PtyPair pty;
  Comm link(pty.slave_name());
  link.connect();
  // A link's own claim refuses it like a stranger's would, and the refusal leaves the open
  // connection untouched.
  EXPECT_EQ(error_kind([&] { link.connect(); }), "in use");
  EXPECT_TRUE(link.is_connected());
  link.disconnect();
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link._ser.is_open());
  link.connect();  // a closed link can connect again
  EXPECT_TRUE(link.is_connected());
}

TEST(PortRegistry, PortThatCannotBeOpenedStaysClaimedUntilReleased) {
  const std::string missing = "/dev/tarvex-no-such-port";
  {
    Comm link(missing);
    // The claim comes before the opening of the port, and a failed open does not take it back. A
    // second attempt therefore ends as "in use" instead of "serial", until disconnect() clears the
    // way for a real retry.
    EXPECT_EQ(error_kind([&] { link.connect(); }), "serial");
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(claims(missing), 1);
    EXPECT_EQ(error_kind([&] { link.connect(); }), "in use");
    // Releases the claim although is_connected() is false, so the release cannot depend on an open
    // port.
    link.disconnect();
    EXPECT_EQ(claims(missing), 0);
    // Leaves a new claim behind, which gives the destructor something to release at the end of the
    // scope.
    EXPECT_EQ(error_kind([&] { link.connect(); }), "serial");
  }
  // Destruction releases the claim as well.
  EXPECT_EQ(claims(missing), 0);
}

TEST(PortRegistry, NothingStaysClaimedAfterDisconnectOrDestruction) {
  testsupport::PtyPair pty;
  const std::string port = pty.slave_name();
  {
    Comm link(port);
    link.connect();
    EXPECT_EQ(claims(port), 1);
  }
  EXPECT_EQ(claims(port), 0);
  // The port itself was closed too: another user can open it.
  platform::SerialPort other(port, platform::SerialSettings{});
  EXPECT_TRUE(other.is_open());
  other.close();

  // A link that was refused leaves the holder's claim alone, whether it is
  // disconnected or destroyed: otherwise a third link could take the port
  // while the first still uses it.
  Comm owner(port);
  owner.connect();
  {
    Comm refused(port);
    EXPECT_THROW(refused.connect(), devicelink::TarvexPortInUseError);
    refused.disconnect();
    EXPECT_EQ(claims(port), 1);
  }
  EXPECT_EQ(claims(port), 1);
  Comm third(port);
  // Checks that the surviving claim still protects the port, beyond merely being listed.
  EXPECT_THROW(third.connect(), devicelink::TarvexPortInUseError);
  owner.disconnect();
  EXPECT_EQ(claims(port), 0);
}

TEST(PortRegistry, ConcurrentConnectsClaimAPortOnce) {
  testsupport::PtyPair pty;
  // Looking for the port in the registry and adding it have to be one step under the lock. If two
  // threads could both find the port free before either had listed it, more than one would
  // connect.
  constexpr int kLinks = 4;
  std::vector<std::unique_ptr<Comm>> links;
  for (int i = 0; i < kLinks; ++i) links.push_back(std::make_unique<Comm>(pty.slave_name()));
  std::atomic<int> connected{0}, refused{0};
  std::vector<std::thread> threads;
  for (auto& link : links) {
    // Each thread gets its own copy of the pointer, because the loop variable lasts for one round
    // only. The vector is complete before the first thread starts and owns the links until after
    // the joins.
    threads.emplace_back([&, l = link.get()] {
      const auto kind = error_kind([&] { l->connect(); });
      if (kind == "none") ++connected;
      if (kind == "in use") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  // An error of another kind raises neither counter, so 1 connected and 3 refused also account for
  // all 4 threads.
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(refused, kLinks - 1);
  EXPECT_EQ(claims(pty.slave_name()), 1);
}

TEST_F(LinkOnPty, ConnectClearsTheCounters) {
  // Raised by hand, so there is something to clear without any traffic on the line.
  link._stats.command_timed_out();
  link._stats.command_was_sent();
  // Needed before the second connect(), which would otherwise be refused because of the link's own
  // claim.
  link.disconnect();
  link.connect();
  EXPECT_EQ(link._stats.get_num_comm_errors(), 0);
  EXPECT_EQ(link._stats.get_num_commands_sent(), 0);
}

TEST_F(LinkOnPty, DetectionByTheEchoOfTheEscapeByte) {
  struct Case {
    const char* what;
    std::string reply;
    bool detected;
  };
  const Case cases[] = {
      {"escape echoed", kEsc, true},
      {"other byte", "x", false},
      {"silent", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stale input from before the probe must not count as the answer.
    pty.write_master({'x', 'y', 0x1B});
    // The stale bytes, an escape among them, must be waiting before the probe begins. If they
    // arrived during it, the silent case could be taken for a detected device.
    ASSERT_TRUE(pty.wait_slave_pending(3, linktest::kPatience));
    ScriptedPeer peer(pty);
    peer.expect(kEsc).send(c.reply).start();
    const auto start = linktest::Clock::now();
    EXPECT_EQ(link.detect_driver_once(), c.detected);
    // The minimum applies to the echoed case too: a correct echo does not make the probe return
    // early.
    EXPECT_GE(linktest::Clock::now() - start, milliseconds(200));
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(pty.slave_pending(), 0u);
  }
  // Three probes and still zero: the bare escape byte is not counted as a command.
  EXPECT_EQ(link._stats.get_num_commands_sent(), 0);
}

TEST_F(LinkOnPty, BinaryModeOnAndOff) {
  struct Case {
    bool binary;
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {true, "GMS8\r", kBinaryOnAnswer},
      {false, "GMC8\r", kBinaryOffAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ScriptedPeer peer(pty);
    // Whatever follows the answer is discarded.
    peer.reply(c.frame, c.answer + "rest").start();
    link.setBinaryMode(c.binary);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(pty.slave_pending(), 0u);
  }
  // Each switch counts as one sent command, so the two cases make 2.
  EXPECT_EQ(link._stats.get_num_commands_sent(), 2);
}

TEST_F(LinkOnPty, TextCommandRunsBetweenBinaryModeOffAndOn) {
  {
    ScriptedPeer peer(pty);
    text_command(peer, "GVN\r", "1234\r").start();
    // The result keeps its line end but leaves out the echo.
    EXPECT_EQ(link.sendTextCmd("GVN"), "1234\r");
    EXPECT_EQ(peer.finish(), "");
  }
  {
    ScriptedPeer peer(pty);
    text_command(peer, "gvn\r", "1234\r").start();
    // The frame goes out in lower case as given, while the echo in the result is in upper case.
    EXPECT_EQ(link.sendTextCmdWithEcho("gvn"),
              std::make_pair(std::string("GVN\r"), std::string("1234\r")));
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST_F(LinkOnPty, FailedTextCommandLeavesBinaryModeOff) {
  // An unanswered frame is followed by an escape byte and sent once more, again followed by an
  // escape, before the time-out reaches the caller.
  ScriptedPeer peer(pty);
  // The script allows no "GMS8" after the failed command.
  peer.reply("GMC8\r", kBinaryOffAnswer)
      .expect("GVN\r")
      .expect(kEsc)
      .expect("GVN\r")
      .expect(kEsc)
      .start();
  // Keeps whatever the link prints during the failed attempts out of the test's own output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(error_kind([&] { link.sendTextCmd("GVN"); }), "timeout");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(LinkOnPty, CheckCmdByTheDevicesAnswer) {
  struct Case {
    std::string answer;
    bool understood;
  };
  // An answer counts as a refusal when it begins with "Command" and a space, in exactly that case.
  // So "Command \r" is refused, while "Command\r" lacks the space, "CommandX\r" has another
  // character there and "command x\r" has a small letter; all three pass as understood.
  const Case cases[] = {
      {"Command not found\r", false}, {"Command \r", false}, {"Command\r", true},
      {"CommandX\r", true},           {"command x\r", true}, {"1\r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedPeer peer(pty);
    text_command(peer, "LTC\r", c.answer).start();
    EXPECT_EQ(link.checkCmd(devicelink::tecL.at("LTC")), c.understood);
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST_F(LinkOnPty, CheckCmdSendsNothingForGDOrWhenNotConnected) {
  ScriptedPeer quiet(pty);
  quiet.start();
  EXPECT_TRUE(link.checkCmd("GD"));
  // The lower-case key finds a command object that takes the same shortcut as the string "GD"; the
  // plain string "gd" further down does not.
  EXPECT_TRUE(link.checkCmd(devicelink::general.at("gd")));
  link.disconnect();
  // A closed link gives false rather than an error.
  EXPECT_FALSE(link.checkCmd("PL"));
  // Finished before the next peer starts, since both work on the same pseudo-terminal and a frame
  // must reach the script it is meant for.
  EXPECT_EQ(quiet.finish(), "");

  // Only the exact upper-case name is taken on trust.
  link.connect();
  ScriptedPeer peer(pty);
  text_command(peer, "gd\r", "Command unknown\r").start();
  EXPECT_FALSE(link.checkCmd("gd"));
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(LinkOnPty, CheckCmdTimeoutIsFalseAndCountedOnceMore) {
  // Whichever of the text command's three exchanges times out (each after its
  // retry), the answer is false and one more time-out is counted.
  const auto silent = [](ScriptedPeer& p, const std::string& frame) {
    p.expect(frame).expect(kEsc).expect(frame).expect(kEsc);
  };
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> device;
  };
  const Case cases[] = {
      {"switch to text mode", [&](ScriptedPeer& p) { silent(p, "GMC8\r"); }},
      {"the command itself",
       [&](ScriptedPeer& p) {
         p.reply("GMC8\r", kBinaryOffAnswer);
         silent(p, "PL\r");
       }},
      {"the final switch back to binary mode",
       [&](ScriptedPeer& p) {
         // The device does answer the command here, yet the result is false, because a text
         // command is complete only once binary mode is back on.
         p.reply("GMC8\r", kBinaryOffAnswer).reply("PL\r", "OK\r");
         silent(p, "GMS8\r");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the count checked below belongs to that case alone.
    link._stats.clear();
    ScriptedPeer peer(pty);
    c.device(peer);
    peer.start();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.checkCmd("PL"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(peer.finish(), "");
    // The silent exchange times out twice, once per attempt, and checkCmd adds one: 2 + 1 = 3.
    // Exchanges answered before it add nothing.
    EXPECT_EQ(link._stats.get_num_commands_timed_out(), 3);
  }
}

TEST_F(LinkOnPty, CheckCmdPassesOtherErrorsOn) {
  ScriptedPeer peer(pty);
  peer.reply("GMC8\r", kBinaryOffAnswer)
      .expect("PL\r")
      .send("XX\r")
      .expect(kEsc)
      .expect("PL\r")
      .send("XX\r")
      .expect(kEsc)
      .start();
  testing::internal::CaptureStdout();
  // A wrong echo is retried like a time-out, but afterwards checkCmd lets the error through
  // instead of turning it into false. The script holds no "GMS8" here either.
  EXPECT_EQ(error_kind([&] { link.checkCmd("PL"); }), "echo");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(LinkOnPty, BuildIdentifierFromTwoLines) {
  struct Case {
    const char* what;
    std::string device;  // everything after the echo of "DB"
    std::vector<std::string> parts;
    // Written like a Python list: single quotes around each part, or double quotes when the part
    // itself contains a single quote.
    const char* printed;
  };
  // The first two lines are kept and the rest is dropped, so "extra" disappears. A missing second
  // line still yields an entry, which keeps the result at two parts in each case.
  const Case cases[] = {
      {"both lines", "ID\rTIME\r", {"ID", "TIME"}, "['ID', 'TIME']"},
      {"lines with more after them",
       "a1b2\r2024-01-02 10:11\rextra\r",
       {"a1b2", "2024-01-02 10:11"},
       "['a1b2', '2024-01-02 10:11']"},
      {"no second line", "ID\r", {"ID", ""}, "['ID', '']"},
      {"no line end at all", "ID", {"ID", ""}, "['ID', '']"},
      {"quote in the identifier", "it's\rT\r", {"it's", "T"}, R"(["it's", 'T'])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(pty);
    // The script ends with "GMS8" even for answers without line ends: a short answer is no failure
    // and binary mode is restored after it.
    text_command(peer, "DB\r", c.device).start();
    testing::internal::CaptureStdout();
    const auto parts = link.readBuildId();
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(out, std::string(c.printed) + "\n");
  }
}

TEST_F(LinkOnPty, ProgrammingModeHandsThePortOver) {
  const std::string port = pty.slave_name();
  pty.write_master({'s', 't', 'a', 'l', 'e'});
  ASSERT_TRUE(pty.wait_slave_pending(5, linktest::kPatience));
  ScriptedPeer peer(pty);
  // Sent without the "GMC8" and "GMS8" switches that surround a text command.
  peer.expect("GPROG\r").send("GPROG\r").start();
  const auto start = linktest::Clock::now();
  link.setProgrammingMode();
  EXPECT_GE(linktest::Clock::now() - start, milliseconds(200));
  EXPECT_EQ(peer.finish(), "");
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link._ser.is_open());
  EXPECT_EQ(claims(port), 0);
  // The device's echo was discarded, not left for the boot loader's client.
  EXPECT_EQ(pty.slave_pending(), 0u);
  // The hand-over bypasses the command count.
  EXPECT_EQ(link._stats.get_num_commands_sent(), 0);
  platform::SerialPort bootLoaderSide(port, platform::SerialSettings{});
  EXPECT_TRUE(bootLoaderSide.is_open());
}

TEST_F(LinkOnPty, VanishedPortIsASerialErrorForEveryOperation) {
  // With the master side closed, the link still holds an open port but has no device behind it.
  pty.close_master();
  struct Case {
    const char* what;
    // Stored as a callable so that each operation runs inside error_kind, not while the table is
    // built.
    std::function<void()> operation;
  };
  // Programming mode comes last because its success would close the link and release the claim;
  // the checks after the loop then show what the failed hand-over left.
  const Case cases[] = {
      {"detect", [&] { link.detect_driver_once(); }},
      {"binary mode", [&] { link.setBinaryMode(); }},
      {"text command", [&] { link.sendTextCmd("GVN"); }},
      {"check command", [&] { link.checkCmd("L"); }},
      {"build identifier", [&] { link.readBuildId(); }},
      {"programming mode", [&] { link.setProgrammingMode(); }},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : cases) EXPECT_EQ(error_kind(c.operation), "serial") << c.what;
  testing::internal::GetCapturedStdout();
  // A failed hand-over leaves the link as it was.
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(claims(pty.slave_name()), 1);
}

// A device that answers whatever comes, in the mode it was last switched to:
// numbers as bytes in binary mode, lines in text mode.
class ModalDevice {
 public:
  explicit ModalDevice(testsupport::PtyPair& pty) : _pty(pty) {
    // Started in the body, once all members exist, because run() uses the flags, the mutex and the
    // frame list straight away.
    _thread = std::thread([this] { run(); });
  }
  ~ModalDevice() {
    // run() looks at the flag again after each read, and a read without input gives up after 20
    // ms, so the join is short.
    _stop = true;
    _thread.join();
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(_mutex);
    // Returns a copy made under the lock, as run() may be appending at the same time.
    return _frames;
  }
  // Between "GMC8" and "GMS8" as the device has received them.
  bool in_text_mode() const { return _text; }

 private:
  void run() {
    std::string frame;
    while (!_stop) {
      const auto got = _pty.read_master(1, milliseconds(20));
      if (got.empty()) continue;
      frame += static_cast<char>(got[0]);
      // Bytes are gathered one by one until the carriage return, so a frame is handled only when
      // complete.
      if (got[0] != '\r') continue;
      // The answer starts with the frame itself, as the device echoes what it receives.
      std::string answer = frame;
      if (frame == "GMC8\r") {
        _text = true;
        answer += kBinaryOffAnswer;
      } else if (frame == "GMS8\r") {
        // Changed before the answer is written. Otherwise the link could read the answer and free
        // its lock while the flag still said text mode, and the test would count a violation that
        // never happened.
        _text = false;
        answer += kBinaryOnAnswer;
      } else {
        // The same number in both forms: 0x2A is 2 * 16 + 10 = 42. An answer in the wrong mode
        // would fail the comparison on the link's side.
        answer += _text ? "42\r" : raw({0x00, 0x2A, 0x7F});
      }
      {
        // Recorded before the answer goes out, so a call that has returned has its frames in the
        // list.
        std::lock_guard lock(_mutex);
        _frames.push_back(frame);
      }
      _pty.write_master(std::vector<std::uint8_t>(answer.begin(), answer.end()));
      frame.clear();
    }
  }

  testsupport::PtyPair& _pty;
  std::atomic<bool> _stop{false};
  // Atomic because the test thread reads it without taking the mutex.
  std::atomic<bool> _text{false};
  std::mutex _mutex;
  std::vector<std::string> _frames;
  std::thread _thread;
};

TEST_F(LinkOnPty, CompoundOperationsAreNotInterleavedAcrossThreads) {
  constexpr int kRounds = 100;
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  const auto note = [&](const std::string& what) {
    std::lock_guard lock(failuresMutex);
    failures.push_back(what);
  };
  int lockTakenInTextMode = 0;
  {
    ModalDevice device(pty);
    std::atomic<int> running{2};
    std::thread texts([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto kind = error_kind([&] {
          if (link.sendTextCmd("GVT") != "42\r") note("text answer");
        });
        if (kind != "none") note("text command: " + kind);
      }
      // Reached whatever error kind the rounds gave; the polling loop below ends only when both
      // threads have counted down.
      --running;
    });
    std::thread numbers([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto kind = error_kind([&] {
          if (link.sendCmd(devicelink::general.at("GVN")).value != CommandValue(42)) {
            note("binary answer");
          }
        });
        if (kind != "none") note("binary exchange: " + kind);
      }
      --running;
    });
    // A third user that grabs the link whenever it is free: it must never find
    // the device left in text mode by an unfinished text command.
    while (running > 0) {
      // Tries without waiting, so it gets the lock only when no operation holds it. A text command
      // that freed the lock between its three exchanges would let this thread in while the device
      // is in text mode.
      std::unique_lock lock(link._serLock, std::try_to_lock);
      if (lock && device.in_text_mode()) ++lockTakenInTextMode;
      if (lock) lock.unlock();
      std::this_thread::yield();
    }
    texts.join();
    numbers.join();

    const auto frames = device.frames();
    // Each round sends three frames for the text command and one for the number: 4 * 100 = 400. A
    // retry would raise the total.
    EXPECT_EQ(frames.size(), 4u * kRounds);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] != "GMC8\r") continue;
      // Ends the test before the two lookups below could run past the end of the list.
      ASSERT_LT(i + 2, frames.size());
      EXPECT_EQ(frames[i + 1], "GVT\r");
      EXPECT_EQ(frames[i + 2], "GMS8\r");
    }
  }
  EXPECT_EQ(lockTakenInTextMode, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(link._stats.get_num_comm_errors(), 0);
}

}  // namespace
