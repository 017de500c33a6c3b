// The device model against the simulated device and a scripted device, each
// on a real pseudo-terminal: identification, the counting wrappers and their
// limit, the liveness check, and the modules' probes and text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicelink/driver.h"
#include "link_test_support.h"
#include "sim/sim_device.h"

namespace {

using devicelink::Comm;
using devicelink::Driver;
using devicelink::Module;
using linktest::error_kind;
using linktest::lines_of;
using linktest::raw;
using linktest::ScriptedPeer;
using linktest::start_device;

// One byte, 0x1B. The scripts below expect it as the opening probe and again after each failed
// exchange, before the command is repeated or given up.
const std::string kEsc = "\x1b";
// The device's answer to binary mode on: the mode word 8 with its check byte.
const std::string kBinaryOnAnswer = raw({0x00, 0x08, 0x5D});

// Counts entries instead of testing for membership, so a port claimed twice would show as 2. The
// lock is needed because the list is static and shared by the Comm objects of the process.
long claims(const std::string& port) {
  std::lock_guard lock(Comm::usedPortsLock);
  return std::count(Comm::usedPorts.begin(), Comm::usedPorts.end(), port);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The two lines the device itself sent after the echo of "DB".
std::vector<std::string> device_build_id_answer(const sim::SimDevice& device) {
  // Reads the simulator's own record, so the expected build ID need not be known beforehand. For a
  // record with "DB\rabc\rxyz\r" the result is {"abc", "xyz"}. Without the echo the result is
  // empty, which the caller's size check turns into a failure.
  const std::string sent = text_of(device.sent());
  auto pos = sent.find("DB\r");
  if (pos == std::string::npos) return {};
  // Steps over the three characters of "DB\r" to the start of the first line.
  pos += 3;
  const auto first = sent.find('\r', pos);
  const auto second = sent.find('\r', first + 1);
  return {sent.substr(pos, first - pos), sent.substr(first + 1, second - first - 1)};
}

// Keeps the order in which the driver's map iterates. The tests compare with sorted lists, so that
// order has to be the key order.
std::vector<std::string> keys_of(const Driver& driver) {
  std::vector<std::string> keys;
  for (const auto& [key, module] : driver.modules) keys.push_back(key);
  return keys;
}

// Gives the simulator three different outfits and compares what readConfig and readBuildId store
// in the driver with the configuration, and for the build ID with what the device really sent.
TEST(DriverOnSimulator, IdentifiesExactlyTheModulesAndNumbersOfTheDevice) {
  struct Case {
    bool laser;
    bool pilot;
    std::string tecs;
    int serial, version, type;
    std::vector<std::string> keys;  // sorted
  };
  // The numbers include the 16-bit edges 0 and 65535, and values above 32767 that would turn
  // negative if read as signed: 40000 would come out as -25536.
  const Case cases[] = {
      {true, false, "L", 31337, 205, 7, {"general", "laser", "tecL"}},
      {false, true, "C34", 1, 65535, 0, {"general", "pilot", "tec3", "tec4", "tecC"}},
      // Controllers 1 and 2 exist in the catalogue but are never probed.
      {true, true, "12", 40000, 2, 65535, {"general", "laser", "pilot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("laser " + std::to_string(c.laser) + " pilot " + std::to_string(c.pilot) +
                 " tecs " + c.tecs);
    sim::NormalConfig normal;
    normal.laser = c.laser;
    normal.pilot = c.pilot;
    normal.tecPrefixes = c.tecs;
    normal.serialNumber = c.serial;
    normal.softwareVersion = c.version;
    normal.deviceType = c.type;
    auto device = start_device(normal);

    Driver driver(device->port());
    ASSERT_TRUE(driver.is_connected());
    // Construction connects but does not identify: the numbers stay empty until readConfig.
    EXPECT_FALSE(driver.serialNumber.has_value());
    // Whatever the two reads print is dropped unchecked. An early return before the capture ends
    // would leave it running, and gtest aborts when a second capture is started.
    testing::internal::CaptureStdout();
    driver.readConfig();
    const auto parts = driver.readBuildId();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(keys_of(driver), c.keys);
    for (const auto& [key, module] : driver.modules) {
      EXPECT_EQ(module->present, std::optional<bool>(true)) << key;
      // With start position 0, rfind can match only at the front, so a result of 0 means that the
      // key begins with the module's kind. A missing kind becomes "?", which none of the expected
      // keys begins with.
      EXPECT_EQ(key.rfind(module->kind.value_or("?"), 0), 0u) << key;
    }
    EXPECT_EQ(driver.serialNumber, c.serial);
    EXPECT_EQ(driver.softwareVersion, c.version);
    EXPECT_EQ(driver.deviceType, c.type);

    const auto answer = device_build_id_answer(*device);
    ASSERT_EQ(answer.size(), 2u);
    // The build time is known from the configuration, which also shows that the record was cut at
    // the right places before the driver is compared with it.
    EXPECT_EQ(answer[1], normal.buildTime);
    EXPECT_EQ(driver.buildId, answer[0]);
    EXPECT_EQ(driver.buildTime, answer[1]);
    EXPECT_EQ(parts, answer);
    EXPECT_TRUE(driver.is_connected());
    EXPECT_EQ(driver.getPortName(), device->port());
  }
}

// A device that never answers does not make the constructor throw. The driver exists unconnected
// and holds on to its port and claim until disconnect, and its calls return empty in the meantime.
TEST(DriverOnSimulator, SilentDeviceLeavesTheDriverUnconnectedWithThePortHeld) {
  auto device = start_device();
  // Has to come before the driver is made, because the constructor already probes the device.
  device->set_silent(true);
  Driver driver(device->port());
  EXPECT_FALSE(driver.is_connected());
  EXPECT_TRUE(driver._comm._ser.is_open());
  EXPECT_EQ(claims(device->port()), 1);

  // Removes the traffic of the constructor from the record, so that the emptiness check below
  // speaks only of the calls in between.
  device->clear_record();
  driver.readConfig();
  EXPECT_TRUE(driver.modules.empty());
  EXPECT_FALSE(driver.serialNumber || driver.softwareVersion || driver.deviceType);
  EXPECT_FALSE(driver.sendCmd("GVN").has_value());
  EXPECT_FALSE(driver.sendTextCmd("GVN").has_value());
  EXPECT_FALSE(driver.sendTextCmdWithEcho("GVN").has_value());
  EXPECT_TRUE(device->received().empty());
  // A call refused for lack of a connection is not a time-out and leaves the count alone.
  EXPECT_EQ(driver._connectionErrors, 0);

  driver.disconnect();
  EXPECT_FALSE(driver._comm._ser.is_open());
  EXPECT_EQ(claims(device->port()), 0);
}

// Unlike silence, a port that cannot be opened or is already claimed makes the constructor throw,
// and the two causes give different kinds of error.
TEST(DriverOnSimulator, ConstructionFailsWhenThePortCannotBeHad) {
  auto device = start_device();
  Comm holder(device->port());
  // The claim is taken here and has to last through the loop: it is what the second case runs
  // into, and the one claim still counted afterwards.
  holder.connect();
  struct Case {
    std::string port;
    std::string kind;
    long claimsAfter;
  };
  for (const Case& c :
       {Case{"/dev/tarvex-no-such-port", "serial", 0}, Case{device->port(), "in use", 1}}) {
    SCOPED_TRACE(c.port);
    device->clear_record();
    EXPECT_EQ(error_kind([&] { Driver driver(c.port); }), c.kind);
    // A failed attempt never keeps a claim of its own.
    EXPECT_EQ(claims(c.port), c.claimsAfter);
    // The port claimed by the holder leads to a live device, so this shows that the refusal comes
    // before even the escape probe is sent.
    EXPECT_TRUE(device->received().empty());
  }
}

// One step of a run of counted exchanges and what the driver shows after it.
struct CountStep {
  enum Action { Timeout, Success, Blocked, Reconnect } action;
  // The driver's count after the step. For a Timeout step it is also the number expected at the
  // end of the printed line.
  int errors;
  bool connected;
};

// Plays a list of steps against one driver, so each step starts from the count and connection
// state that the one before it left. Inserting or moving a step changes what the later ones must
// expect.
TEST(DriverOnSimulator, CountedTimeoutsFollowTheLimitOfFive) {
  auto device = start_device();
  Driver driver(device->port());
  ASSERT_TRUE(driver.is_connected());

  using S = CountStep;
  std::vector<S> steps;
  for (int n = 1; n <= 4; ++n) steps.push_back({S::Timeout, n, true});
  steps.push_back({S::Success, 0, true});  // a success after the fourth clears the count
  // The limit takes effect with the fifth time-out in a row: after n = 4 the driver is still
  // connected, after n = 5 it is not.
  for (int n = 1; n <= 5; ++n) steps.push_back({S::Timeout, n, n < 5});
  steps.push_back({S::Blocked, 5, false});
  // The liveness check brings the device back without clearing the count,
  // so the next time-out ends it at once while a success clears it.
  steps.push_back({S::Reconnect, 5, true});
  // The count stays at 5 and does not go on to 6, yet the connection is dropped again.
  steps.push_back({S::Timeout, 5, false});
  steps.push_back({S::Reconnect, 5, true});
  steps.push_back({S::Success, 0, true});

  std::vector<std::string> expectedLines;
  testing::internal::CaptureStdout();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const S& step = steps[i];
    switch (step.action) {
      case S::Timeout:
        // Each action sets the silence it needs, because the step before may have left the device
        // either way.
        device->set_silent(true);
        EXPECT_EQ(error_kind([&] { driver.sendCmd("GVN", std::nullopt, false); }), "timeout");
        expectedLines.push_back("GVN " + std::to_string(step.errors));
        break;
      case S::Success: {
        device->set_silent(false);
        auto measurement = driver.sendCmd("GVN", std::nullopt, false);
        ASSERT_TRUE(measurement.has_value());
        // The value is a variant, and std::get throws if it holds another type, so this checks the
        // integer type along with the number.
        EXPECT_EQ(std::get<std::int64_t>(measurement->value), device->config().normal.serialNumber);
        break;
      }
      case S::Blocked:
        // The device would answer again now, so an empty result can only come from the driver
        // refusing to send.
        device->set_silent(false);
        device->clear_record();
        EXPECT_FALSE(driver.sendCmd("GVN").has_value());
        EXPECT_FALSE(driver.sendTextCmd("GVN").has_value());
        EXPECT_TRUE(device->received().empty());
        break;
      case S::Reconnect:
        device->set_silent(false);
        driver.reconnect();
        break;
    }
    EXPECT_EQ(driver._connectionErrors, step.errors);
    EXPECT_EQ(driver.is_connected(), step.connected);
  }
  const auto out = testing::internal::GetCapturedStdout();
  // Compares the whole output: ten lines, "GVN 1" to "GVN 4", "GVN 1" to "GVN 5", then "GVN 5"
  // once more. Successes, blocked calls and the liveness check must therefore print nothing.
  EXPECT_EQ(lines_of(out), expectedLines);
}

// Three time-outs in a row on one driver, one for each way of giving the command. Their numbers 1,
// 2 and 3 tell the lines apart in the output.
TEST(DriverOnSimulator, TimeoutLineNamesTheCommandAsTheCallerGaveIt) {
  auto device = start_device();
  Driver driver(device->port());
  ASSERT_TRUE(driver.is_connected());
  device->set_silent(true);
  const auto& gvn = devicelink::general.at("GVN");
  testing::internal::CaptureStdout();
  EXPECT_EQ(error_kind([&] { driver.sendCmd(gvn, std::nullopt, false); }), "timeout");
  EXPECT_EQ(error_kind([&] { driver.sendCmd("gvn", std::nullopt, false); }), "timeout");
  // A time-out in a text command counts as well, but prints no line of its own.
  EXPECT_EQ(error_kind([&] { driver.sendTextCmd("GVN"); }), "timeout");
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(driver._connectionErrors, 3);
  const auto lines = lines_of(out);
  // Looks for single lines instead of comparing the whole output, so other lines printed by the
  // text command do no harm.
  EXPECT_NE(std::find(lines.begin(), lines.end(), gvn.str() + " 1"), lines.end()) << out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "gvn 2"), lines.end()) << out;
  // The third time-out is the text command's, so a line ending in " 3" would be the one it must
  // not print.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" 3"); }),
            0)
      << out;
}

// The driver's wrapper finds general and controller commands alike, while a module object accepts
// only names from its own table. Both ignore case, and an unknown name ends in std::out_of_range.
TEST(DriverOnSimulator, NamesAreLookedUpInTheirOwnTables) {
  sim::NormalConfig normal;
  normal.serialNumber = 2024;
  auto device = start_device(normal);
  Driver driver(device->port());
  ASSERT_TRUE(driver.is_connected());

  // The driver's wrapper knows every command, in any case.
  auto measurement = driver.sendCmd("gvn");
  ASSERT_TRUE(measurement.has_value());
  EXPECT_EQ(measurement->command, "GVN");
  EXPECT_EQ(std::get<std::int64_t>(measurement->value), 2024);
  auto tecTarget = driver.sendCmd("ltt");
  ASSERT_TRUE(tecTarget.has_value());
  EXPECT_EQ(std::get<double>(tecTarget->value), 25.0);

  // A name in no table fails before anything is sent and counts nothing.
  device->set_silent(true);
  testing::internal::CaptureStdout();
  // Raises the count to 1 on purpose. The unknown name below would then be noticed whether it
  // wrongly cleared the count to 0 or raised it to 2.
  error_kind([&] { driver.sendCmd("GVN", std::nullopt, false); });
  testing::internal::GetCapturedStdout();
  device->set_silent(false);
  device->clear_record();
  EXPECT_THROW(driver.sendCmd("NOSUCHCMD"), std::out_of_range);
  EXPECT_EQ(driver._connectionErrors, 1);
  EXPECT_TRUE(device->received().empty());

  // A module knows only its own commands.
  devicelink::ModuleLaser laser(driver._comm);
  EXPECT_THROW(laser.sendCmd("GVN"), std::out_of_range);
  EXPECT_THROW(laser.checkCmd("GVN"), std::out_of_range);
  EXPECT_EQ(std::get<double>(laser.sendCmd("lcl").value), 2.5);
  devicelink::ModuleTec tecL(driver._comm, "L");
  // The prefix given to the module selects its commands: with "L" it takes LTT but refuses CTT,
  // which belongs to controller C.
  EXPECT_THROW(tecL.sendCmd("CTT"), std::out_of_range);
  EXPECT_EQ(std::get<double>(tecL.sendCmd("LTT").value), 25.0);
  EXPECT_TRUE(tecL.checkCmd("LTC"));
  EXPECT_FALSE(tecL.present.has_value());  // checkCmd is no probe
  // Module calls go straight to the link: the driver's count stays.
  EXPECT_EQ(driver._connectionErrors, 1);
}

TEST(DriverOnSimulator, TextCommandAnswersWithAndWithoutEcho) {
  sim::NormalConfig normal;
  normal.serialNumber = 777;
  auto device = start_device(normal);
  Driver driver(device->port());
  ASSERT_TRUE(driver.is_connected());
  // The answer keeps its closing carriage return; callers that want the bare number have to strip
  // it.
  EXPECT_EQ(driver.sendTextCmd("GVN"), std::optional<std::string>("777\r"));
  const auto withEcho = driver.sendTextCmdWithEcho("gvn");
  ASSERT_TRUE(withEcho.has_value());
  // The command was given in lower case, but its echo comes back in upper case.
  EXPECT_EQ(withEcho->first, "GVN\r");
  EXPECT_EQ(withEcho->second, "777\r");
  // Binary mode is on again afterwards.
  EXPECT_EQ(std::get<std::int64_t>(driver.sendCmd("GVN")->value), 777);
}

// Being connected takes both an open port and a count that has not ended the connection. Here the
// port is closed and the count is moved by hand, so that only the port can decide.
TEST(DriverOnSimulator, ClosedPortMeansNotConnectedWhateverTheCount) {
  auto device = start_device();
  Driver driver(device->port());
  ASSERT_TRUE(driver.is_connected());
  // Closes the link underneath the driver, without going through the driver's own disconnect.
  driver._comm.disconnect();
  driver._tell_connection_status(true);
  EXPECT_EQ(driver._connectionErrors, 0);
  EXPECT_FALSE(driver.is_connected());
  driver._tell_connection_status(false);
  // One is far below the limit of five, so the driver is unconnected because of the port and not
  // because of the count.
  EXPECT_EQ(driver._connectionErrors, 1);
  EXPECT_FALSE(driver.is_connected());
}

// What construction needs of a scripted device: the escape probe answered and
// binary mode switched on.
ScriptedPeer& answers_connect(ScriptedPeer& peer) {
  // Returns the peer so that a test can append its own steps. These come first because the
  // constructor's traffic precedes anything else.
  return peer.expect(kEsc).send(kEsc).reply("GMS8\r", kBinaryOnAnswer);
}

// A garbled answer or a vanished port gives the caller an empty result and nothing thrown, and
// does not touch the count.
TEST(DriverOnScript, TextCommandSwallowsEveryErrorButATimeout) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> device;
  };
  const Case cases[] = {
      {"garbled echo",
       [](ScriptedPeer& p) {
         // The echo is wrong twice because the command is tried a second time; the escape follows
         // both failures.
         p.expect("GVN\r").send("GVX\r").expect(kEsc).expect("GVN\r").send("GVX\r").expect(kEsc);
       }},
      {"port vanishes", [](ScriptedPeer& p) { p.expect("GVN\r").hang_up(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PtyPair pty;
    ScriptedPeer peer(pty);
    // A text command first sends GMC8 and waits for its OK; only then does GVN go out, so this
    // belongs in front of either case.
    answers_connect(peer).reply("GMC8\r", "OK\r");
    c.device(peer);
    peer.start();
    Driver driver(pty.slave_name());
    ASSERT_TRUE(driver.is_connected());
    testing::internal::CaptureStdout();
    std::optional<std::string> answer;
    EXPECT_EQ(error_kind([&] { answer = driver.sendTextCmd("GVN"); }), "none");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(driver._connectionErrors, 0);
    // An empty string means that the script ran as written. Without this check a driver that
    // skipped the retry would pass unnoticed.
    EXPECT_EQ(peer.finish(), "");
  }
}

// What decides is the echo of the escape probe: with it the driver counts as connected whatever
// becomes of binary mode, without it or with another byte it does not. Only a vanished port makes
// reconnect throw.
TEST(DriverOnScript, LivenessCheck) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> device;
    std::string kind;  // what reconnect raises
    bool connected;
  };
  const Case cases[] = {
      // The device echoes but does not take binary mode: it is there, which
      // is all this check is about.
      {"echo, binary mode times out",
       [](ScriptedPeer& p) {
         p.expect(kEsc).send(kEsc).expect("GMS8\r").expect(kEsc).expect("GMS8\r").expect(kEsc);
       },
       "none", true},
      {"echo, garbled answer to binary mode",
       [](ScriptedPeer& p) {
         // The mode word is right, but its check byte is 0x00 where the good answer has 0x5D. It
         // is sent twice, for the attempt and its retry.
         p.expect(kEsc).send(kEsc).expect("GMS8\r").send("GMS8\r" + raw({0x00, 0x08, 0x00}));
         p.expect(kEsc).expect("GMS8\r").send("GMS8\r" + raw({0x00, 0x08, 0x00})).expect(kEsc);
       },
       "none", true},
      {"no echo", [](ScriptedPeer& p) { p.expect(kEsc); }, "none", false},
      {"wrong byte instead of the echo", [](ScriptedPeer& p) { p.expect(kEsc).send("?"); }, "none",
       false},
      // Hung up by the test once the driver is made.
      {"port vanished", nullptr, "serial", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PtyPair pty;
    ScriptedPeer peer(pty);
    // The constructor uses up these steps; what the case appends is met by reconnect.
    answers_connect(peer);
    if (c.device) c.device(peer);
    peer.start();
    Driver driver(pty.slave_name());
    ASSERT_TRUE(driver.is_connected());
    if (!c.device) {
      // The script has to be finished before the master end is closed, or the constructor's
      // exchange could be cut off and the driver never become connected.
      ASSERT_EQ(peer.finish(), "");
      pty.close_master();
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(error_kind([&] { driver.reconnect(); }), c.kind);
    testing::internal::GetCapturedStdout();
    // After a throw only the kind of error is compared, not the connection state.
    if (c.kind == "none") {
      EXPECT_EQ(driver.is_connected(), c.connected);
    }
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST(DriverOnScript, ConnectOnAConnectedDriverDoesNothing) {
  testsupport::PtyPair pty;
  ScriptedPeer peer(pty);
  answers_connect(peer).start();
  Driver driver(pty.slave_name());
  ASSERT_TRUE(driver.is_connected());
  driver.connect();  // already connected: nothing is sent, the claim is kept
  EXPECT_TRUE(driver.is_connected());
  EXPECT_EQ(peer.finish(), "");
  // Exactly one: the second connect neither gave up the claim nor added another.
  EXPECT_EQ(claims(pty.slave_name()), 1);
}

// The text form shows three states of a probe: not yet made, present and absent. A fresh module is
// made for each case, since the result is remembered in the object.
TEST(ModuleTextForm, ShowsClassPrefixAndWhatTheProbeFound) {
  sim::NormalConfig normal;  // laser and TEC controller L, no pilot
  normal.laser = true;
  normal.pilot = false;
  normal.tecPrefixes = "L";
  auto device = start_device(normal);
  Comm link(device->port());
  // Without a Driver the test has to open the link and switch binary mode on itself before the
  // modules can probe.
  link.connect();
  link.setBinaryMode();

  struct Case {
    std::function<std::unique_ptr<Module>(Comm&)> make;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {[](Comm& l) { return std::make_unique<Module>(l); }, "<Module>", "<Module>"},
      {[](Comm& l) { return std::make_unique<devicelink::ModuleGeneral>(l); }, "<ModuleGeneral>",
       "<ModuleGeneral|present>"},
      {[](Comm& l) { return std::make_unique<devicelink::ModuleLaser>(l); }, "<ModuleLaser>",
       "<ModuleLaser|present>"},
      {[](Comm& l) { return std::make_unique<devicelink::ModulePilot>(l); }, "<ModulePilot>",
       "<ModulePilot|absent>"},
      {[](Comm& l) { return std::make_unique<devicelink::ModuleTec>(l, "L"); }, "<ModuleTec'L'>",
       "<ModuleTec'L'|present>"},
      {[](Comm& l) { return std::make_unique<devicelink::ModuleTec>(l, "C"); }, "<ModuleTec'C'>",
       "<ModuleTec'C'|absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto module = c.make(link);
    EXPECT_EQ(module->str(), c.before);
    const auto found = module->checkPresence();
    // The plain Module reads the same before and after, as its probe leaves no finding to show.
    EXPECT_EQ(module->str(), c.after);
    EXPECT_EQ(found, module->present);
  }

  // Without an open port nothing is asked and every probe finds nothing.
  Comm closed(device->port() + "-not-opened");
  devicelink::ModuleLaser laser(closed);
  device->clear_record();
  // The result is a definite false and not an empty optional, so a closed port reads as "absent"
  // and not as "never probed".
  EXPECT_EQ(laser.checkPresence(), std::optional<bool>(false));
  EXPECT_EQ(laser.str(), "<ModuleLaser|absent>");
  EXPECT_TRUE(device->received().empty());
  std::ostringstream out;
  out << laser;
  EXPECT_EQ(out.str(), "<ModuleLaser|absent>");
}

}  // namespace
