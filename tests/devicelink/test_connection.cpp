// The connection worker against the simulated device and scripted devices on
// real pseudo-terminals, with a plain event handler standing in for the
// window: what it is told and when, what the worker leaves behind, and that
// no outcome leaves the window waiting.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/tarvex_connection.h"
#include "link_test_support.h"
#include "platform/serial_port.h"
#include "sim/sim_device.h"
#include "support/unprivileged.h"
#include "support/wait.h"

namespace {

using devicelink::Comm;
using devicelink::Connection;
using devicelink::ConnectionStateEvent;
using devicelink::ProgrammingModeEvent;
using linktest::raw;
using linktest::ScriptedPeer;
using linktest::start_device;
using testsupport::wait_until;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kEsc = "\x1b";
const std::string kBinaryOnAnswer = raw({0x00, 0x08, 0x5D});
// Covers a connection attempt and a loss report with room for a loaded
// sanitizer run; the protocol itself needs well under two seconds for either.
constexpr milliseconds kPatience{8000};

long claims(const std::string& port) {
  std::lock_guard lock(Comm::usedPortsLock);
  return std::count(Comm::usedPorts.begin(), Comm::usedPorts.end(), port);
}

std::string established(const std::string& port) {
  return "Connection established to device on port " + port + ".";
}
std::string could_not_connect(const std::string& port) {
  return "Could not connect to device on port " + port + ".";
}
std::string lost(const std::string& port) {
  return "Connection to device on port " + port + " was lost.";
}

// Handles the events queued so far, as one turn of the main loop would. The
// console application of wxBase: wxTheApp casts to the GUI application
// class, which only wxCore has.
void handle_pending() { wxAppConsole::GetInstance()->ProcessPendingEvents(); }

// What the window saw of one event, recorded while handling it.
struct Seen {
  enum Kind { State, Programming } kind;
  bool connected = false;
  std::optional<std::string> message;
  Clock::time_point at;
};

// Stands in for the window: a plain event handler whose queued events are
// handled on the test thread, as the main loop would.
class Window {
 public:
  Window() {
    devicelink::EVT_CONNECTION_STATE_EVENT(&handler, [this](ConnectionStateEvent& event) {
      seen.push_back({Seen::State, event.connected, event.message, Clock::now()});
      if (onState) onState(event);
    });
    devicelink::EVT_PROGRAMMING_MODE_EVENT(&handler, [this](ProgrammingModeEvent& event) {
      seen.push_back({Seen::Programming, false, event.message, Clock::now()});
      if (onProgramming) onProgramming(event);
    });
  }

  // Handles queued events until done() holds; false at the deadline.
  bool handle_until(const std::function<bool()>& done, milliseconds within = kPatience) {
    return wait_until(
        [&] {
          handle_pending();
          return done();
        },
        within);
  }
  bool handle_events(std::size_t count, milliseconds within = kPatience) {
    return handle_until([&] { return seen.size() >= count; }, within);
  }

  wxEvtHandler handler;
  std::vector<Seen> seen;
  std::function<void(ConnectionStateEvent&)> onState;
  std::function<void(ProgrammingModeEvent&)> onProgramming;
};

// Commands still waiting on a worker's queue; only once the worker has ended.
int commands_left(Connection& connection) {
  int left = 0;
  while (auto item = connection.driverThread->_commandQ.take(milliseconds(0))) {
    if (*item) ++left;
  }
  return left;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (connection) {
      connection->detach_parent();
      connection->disconnect();
    }
  }

  Window window;  // outlives the connection
  std::shared_ptr<Connection> connection;
};

TEST_F(ConnectionTest, ConnectedEventFollowsACompleteIdentification) {
  sim::NormalConfig normal;
  normal.serialNumber = 31337;
  normal.softwareVersion = 205;
  normal.deviceType = 7;
  normal.tecPrefixes = "LC";
  auto device = start_device(normal);
  const std::string port = device->port();

  // What the window reads while it handles the event.
  struct Identity {
    std::optional<int> serialNumber, softwareVersion, deviceType;
    std::optional<std::string> buildId, buildTime;
    std::vector<std::string> modules;
  };
  std::optional<Identity> identity;
  window.onState = [&](ConnectionStateEvent&) {
    auto driver = connection->get_driver();
    if (!driver) return;
    Identity id{driver->serialNumber, driver->softwareVersion, driver->deviceType,
                driver->buildId,      driver->buildTime,       {}};
    for (const auto& [key, module] : driver->modules) id.modules.push_back(key);
    identity = id;
  };

  connection = Connection::create(&window.handler, port);
  // The probe alone takes longer than this look.
  EXPECT_EQ(connection->get_driver(), nullptr);
  EXPECT_FALSE(connection->is_connected());
  EXPECT_EQ(connection->parent(), &window.handler);

  ASSERT_TRUE(window.handle_events(1));
  EXPECT_EQ(window.seen[0].kind, Seen::State);
  EXPECT_TRUE(window.seen[0].connected);
  EXPECT_EQ(window.seen[0].message, established(port));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->serialNumber, 31337);
  EXPECT_EQ(identity->softwareVersion, 205);
  EXPECT_EQ(identity->deviceType, 7);
  EXPECT_EQ(identity->buildTime, normal.buildTime);
  EXPECT_EQ(identity->buildId.value_or("").size(), 8u);
  EXPECT_EQ(identity->modules, (std::vector<std::string>{"general", "laser", "tecC", "tecL"}));
  EXPECT_TRUE(connection->is_connected());

  // Left alone, the worker checks on the device: escape probe, then binary
  // mode on again, and tells the window nothing while all is well.
  device->clear_record();
  const std::string check = kEsc + "GMS8\r";
  ASSERT_TRUE(wait_until([&] {
    const auto got = device->received();
    return std::string(got.begin(), got.end()).find(check) != std::string::npos;
  }));
  handle_pending();
  EXPECT_EQ(window.seen.size(), 1u);
  EXPECT_TRUE(connection->is_connected());

  // Stopping wakes the worker from its wait for commands: at most a liveness
  // check in progress is waited for, never the rest of the idle second.
  auto driver = connection->get_driver();
  const auto before = Clock::now();
  connection->disconnect();
  EXPECT_LT(Clock::now() - before, milliseconds(900));
  EXPECT_FALSE(connection->driverThread->is_alive());
  EXPECT_FALSE(driver->_comm._ser.is_open());
  EXPECT_EQ(claims(port), 0);
  handle_pending();
  EXPECT_EQ(window.seen.size(), 1u);
}

TEST_F(ConnectionTest, FailedAttemptIsReportedAndNothingRunsAfterIt) {
  auto device = start_device();
  Comm holder(device->port());
  struct Case {
    const char* what;
    std::function<std::string()> port;  // prepares the situation
    long claimsAtEvent;                 // the attempt's own claim, plus the holder's
    bool driverStored;
    long claimsAfter;  // the holder's
  };
  const Case cases[] = {
      {"device does not answer",
       [&] {
         device->set_silent(true);
         return device->port();
       },
       1, true, 0},
      {"port missing", [] { return std::string("/dev/tarvex-no-such-port"); }, 0, false, 0},
      {"port claimed in this process",
       [&] {
         device->set_silent(false);
         holder.connect();
         return device->port();
       },
       1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window caseWindow;
    const std::string port = c.port();
    long claimsAtEvent = -1;
    caseWindow.onState = [&](ConnectionStateEvent&) { claimsAtEvent = claims(port); };
    auto attempt = Connection::create(&caseWindow.handler, port);
    ASSERT_TRUE(caseWindow.handle_events(1));
    EXPECT_FALSE(caseWindow.seen[0].connected);
    EXPECT_EQ(caseWindow.seen[0].message, could_not_connect(port));
    EXPECT_EQ(claimsAtEvent, c.claimsAtEvent);
    EXPECT_EQ(attempt->get_driver() != nullptr, c.driverStored);
    EXPECT_FALSE(attempt->is_connected());

    // The worker waits to be stopped: a queued command is never taken.
    attempt->set_programming_mode();
    EXPECT_TRUE(attempt->driverThread->is_alive());
    attempt->disconnect();
    EXPECT_FALSE(attempt->driverThread->is_alive());
    EXPECT_EQ(commands_left(*attempt), 1);
    handle_pending();
    EXPECT_EQ(caseWindow.seen.size(), 1u);
    EXPECT_EQ(claims(port), c.claimsAfter);
  }
  holder.disconnect();
  EXPECT_EQ(device->mode(), sim::Mode::Normal);
}

TEST_F(ConnectionTest, DeviceThatDoesNotAnswerIsNotAskedAgain) {
  auto device = start_device();
  device->set_silent(true);
  connection = Connection::create(&window.handler, device->port());
  ASSERT_TRUE(window.handle_events(1));
  EXPECT_EQ(window.seen[0].message, could_not_connect(device->port()));
  device->clear_record();
  connection->set_programming_mode();
  // Longer than the idle interval: neither a liveness check nor the queued
  // command nor a new attempt reaches the device.
  EXPECT_FALSE(wait_until([&] { return !device->received().empty(); }, milliseconds(1500)));
  connection->disconnect();
  EXPECT_EQ(claims(device->port()), 0);
}

TEST_F(ConnectionTest, LostDeviceIsReportedWithinAboutTwoSeconds) {
  struct Case {
    const char* what;
    std::function<void(sim::SimDevice&)> lose;
  };
  const Case cases[] = {
      {"unplugged", [](sim::SimDevice& d) { d.set_silent(true); }},
      {"port vanished", [](sim::SimDevice& d) { d.stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = start_device();
    const std::string port = device->port();
    Window caseWindow;
    auto link = Connection::create(&caseWindow.handler, port);
    ASSERT_TRUE(caseWindow.handle_events(1));
    ASSERT_TRUE(caseWindow.seen[0].connected);

    const auto lostAt = Clock::now();
    c.lose(*device);
    ASSERT_TRUE(caseWindow.handle_events(2));
    const Seen& report = caseWindow.seen[1];
    EXPECT_EQ(report.kind, Seen::State);
    EXPECT_FALSE(report.connected);
    EXPECT_EQ(report.message, lost(port));
    // One idle second, then the probe's own 0.4 s.
    EXPECT_LT(report.at - lostAt, milliseconds(2500));
    EXPECT_TRUE(wait_until([&] { return !link->driverThread->is_alive(); }));
    // The port stays the connection's until the window lets it go.
    EXPECT_EQ(claims(port), 1);
    link->disconnect();
    EXPECT_EQ(claims(port), 0);
    caseWindow.handle_until([] { return false; }, milliseconds(0));
    EXPECT_EQ(caseWindow.seen.size(), 2u);
  }
}

TEST_F(ConnectionTest, ProgrammingModeHandsThePortToTheBootLoader) {
  auto device = start_device();
  const std::string port = device->port();
  long claimsAtEvent = -1;
  bool openAtEvent = true;
  window.onProgramming = [&](ProgrammingModeEvent&) {
    claimsAtEvent = claims(port);
    openAtEvent = connection->get_driver()->_comm._ser.is_open();
  };
  connection = Connection::create(&window.handler, port);
  // Queued while the connection is still being made: runs after it.
  connection->set_programming_mode();

  ASSERT_TRUE(window.handle_events(2));
  EXPECT_EQ(window.seen[0].kind, Seen::State);
  EXPECT_TRUE(window.seen[0].connected);
  EXPECT_EQ(window.seen[1].kind, Seen::Programming);
  EXPECT_EQ(window.seen[1].message,
            std::optional<std::string>("Switched to firmware flashing mode."));
  EXPECT_EQ(claimsAtEvent, 0);
  EXPECT_FALSE(openAtEvent);
  EXPECT_TRUE(wait_until([&] { return !connection->driverThread->is_alive(); }));
  // Ended: a command queued now is never run.
  connection->set_programming_mode();
  EXPECT_EQ(commands_left(*connection), 1);

  // The device now is the STM32 boot loader, waiting for its sync byte.
  EXPECT_EQ(device->mode(), sim::Mode::Bootloader);
  platform::SerialSettings bootLoader;
  bootLoader.baudrate = 38400;
  bootLoader.parity = platform::Parity::Even;
  bootLoader.readTimeout = 1.0;
  bootLoader.writeTimeout = std::nullopt;
  platform::SerialPort serial(port, bootLoader);
  serial.write(std::vector<std::uint8_t>{0x7F});
  EXPECT_EQ(serial.read(1), std::vector<std::uint8_t>{0x79});
  serial.close();

  connection->disconnect();
  EXPECT_EQ(claims(port), 0);
  handle_pending();
  EXPECT_EQ(window.seen.size(), 2u);
}

TEST_F(ConnectionTest, GarbledLateOrVanishingAnswersEndInCouldNotConnect) {
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> device;
    bool hangsUp;
  };
  const Case cases[] = {
      {"garbled echo while binary mode is switched on",
       [](ScriptedPeer& p) {
         p.expect(kEsc).send(kEsc).expect("GMS8\r").send("GMX8\r");
         p.expect(kEsc).expect("GMS8\r").send("GMX8\r").expect(kEsc);
       },
       false},
      {"answer to binary mode comes too late",
       [](ScriptedPeer& p) {
         p.expect(kEsc).send(kEsc).expect("GMS8\r").expect(kEsc).expect("GMS8\r").expect(kEsc);
         p.send("GMS8\r" + kBinaryOnAnswer);
       },
       false},
      {"garbled echo of a module probe",
       [](ScriptedPeer& p) {
         p.expect(kEsc).send(kEsc).reply("GMS8\r", kBinaryOnAnswer).reply("GMC8\r", "OK\r");
         p.expect("L\r").send("Q\r").expect(kEsc).expect("L\r").send("Q\r").expect(kEsc);
       },
       false},
      {"port vanishes while binary mode is switched on",
       [](ScriptedPeer& p) { p.expect(kEsc).send(kEsc).expect("GMS8\r").hang_up(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PtyPair pty;
    ScriptedPeer peer(pty);
    c.device(peer);
    peer.start();
    const std::string port = pty.slave_name();
    Window caseWindow;
    // The port opened: no reason to say why it did not open, and the boot
    // loader is asked for.
    std::optional<std::string> reason = "no event";
    caseWindow.onState = [&](ConnectionStateEvent& event) { reason = event.reason; };
    int probes = 0;
    // While the probe has the port, no other link of the program may take it.
    long claimsInProbe = 0;
    bool takenInProbe = false;
    auto attempt = Connection::create(&caseWindow.handler, port, [&](const std::string&) {
      ++probes;
      claimsInProbe = claims(port);
      try {
        devicelink::Comm other(port);
        other.connect();
        takenInProbe = true;
      } catch (const devicelink::TarvexPortInUseError&) {
      } catch (const std::exception&) {
        takenInProbe = true;  // claimed, then the port would not open
      }
      return false;
    });
    ASSERT_TRUE(caseWindow.handle_events(1));
    EXPECT_FALSE(caseWindow.seen[0].connected);
    EXPECT_EQ(caseWindow.seen[0].message, could_not_connect(port));
    EXPECT_EQ(reason, std::nullopt);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(claimsInProbe, 1);
    EXPECT_FALSE(takenInProbe);
    EXPECT_EQ(peer.finish(), "");
    // No second attempt follows, not even after the idle interval.
    if (!c.hangsUp) {
      EXPECT_FALSE(pty.wait_master_readable(milliseconds(1300)));
    }
    attempt->disconnect();
    EXPECT_FALSE(attempt->driverThread->is_alive());
    EXPECT_EQ(claims(port), 0);
    handle_pending();
    EXPECT_EQ(caseWindow.seen.size(), 1u);
  }
}

TEST_F(ConnectionTest, DroppedFacadeLivesUntilItsWorkerEnds) {
  auto device = start_device();
  const std::string port = device->port();
  auto facade = Connection::create(&window.handler, port);
  std::weak_ptr<Connection> weak = facade;
  std::weak_ptr<devicelink::DriverThread> worker = facade->driverThread;
  facade.reset();  // never blocks: the worker holds on to it

  ASSERT_TRUE(window.handle_events(1));
  EXPECT_TRUE(window.seen[0].connected);
  EXPECT_FALSE(weak.expired());

  // The loss ends the worker, and with it go facade, driver and claim.
  device->set_silent(true);
  ASSERT_TRUE(window.handle_events(2));
  EXPECT_EQ(window.seen[1].message, lost(port));
  EXPECT_TRUE(wait_until([&] { return weak.expired() && worker.expired() && claims(port) == 0; }));
}

// A command that the test hands to the worker directly.
class ScriptedCommand : public devicelink::DriverThreadCommands {
 public:
  explicit ScriptedCommand(std::function<void()> body) : _body(std::move(body)) {}
  void operator()(devicelink::DriverThread&) override { _body(); }

 private:
  std::function<void()> _body;
};

TEST_F(ConnectionTest, ErrorsInsideCommandsArePrintedAndOnlyUnknownOnesEndTheWorker) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    bool endsWorker;
  };
  const Case cases[] = {
      {"serial error", [] { throw platform::SerialError("serial trouble 17"); }, false},
      {"device link error", [] { throw devicelink::TarvexCommError("link trouble 17"); }, false},
      {"anything else", [] { throw std::logic_error("other trouble 17"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = start_device();
    const std::string port = device->port();
    Window caseWindow;
    auto link = Connection::create(&caseWindow.handler, port);
    ASSERT_TRUE(caseWindow.handle_events(1));
    ASSERT_TRUE(caseWindow.seen[0].connected);

    std::atomic<bool> nextRan{false};
    testing::internal::CaptureStdout();
    link->driverThread->enqueue_command(std::make_unique<ScriptedCommand>(c.fail));
    link->driverThread->enqueue_command(
        std::make_unique<ScriptedCommand>([&nextRan] { nextRan = true; }));
    const bool handled =
        c.endsWorker ? caseWindow.handle_events(2) : wait_until([&] { return nextRan.load(); });
    link->disconnect();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(handled);
    EXPECT_NE(printed.find("trouble 17\n"), std::string::npos) << printed;
    caseWindow.handle_until([] { return false; }, milliseconds(0));
    if (c.endsWorker) {
      ASSERT_EQ(caseWindow.seen.size(), 2u);
      EXPECT_FALSE(caseWindow.seen[1].connected);
      EXPECT_EQ(caseWindow.seen[1].message, lost(port));
      EXPECT_FALSE(nextRan);
    } else {
      EXPECT_EQ(caseWindow.seen.size(), 1u);
    }
    EXPECT_EQ(claims(port), 0);
  }
}

TEST_F(ConnectionTest, DetachedWindowIsToldNothing) {
  auto device = start_device();
  connection = Connection::create(&window.handler, device->port());
  connection->detach_parent();
  EXPECT_EQ(connection->parent(), nullptr);
  // The driver is stored right before the event would be posted; the worker
  // has ended once disconnect returns.
  ASSERT_TRUE(wait_until([&] { return connection->get_driver() != nullptr; }));
  connection->disconnect();
  handle_pending();
  EXPECT_TRUE(window.seen.empty());
}

TEST_F(ConnectionTest, DeviceStreamingWithoutLineEndsDoesNotHoldUpDisconnect) {
  // Answers the escape probe, then streams 100 KiB without a carriage return
  // at about 12 KiB/s, far longer than disconnect may take.
  testsupport::PtyPair pty;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::size_t sent = 0;
    while (!stop && sent < 100 * 1024) {
      const auto in = pty.read_master(64, milliseconds(20));
      if (!streaming && !in.empty()) {
        if (in == std::vector<std::uint8_t>{0x1B}) {
          pty.write_master({0x1B});
          continue;
        }
        streaming = true;
      }
      // Only as much as the line holds, so a write never blocks the device.
      if (streaming && pty.slave_pending() < 2048) {
        pty.write_master(std::vector<std::uint8_t>(256, 'A'));
        sent += 256;
      }
    }
  });
  connection = Connection::create(&window.handler, pty.slave_name());
  ASSERT_TRUE(wait_until([&] { return streaming.load(); }));
  const auto start = Clock::now();
  connection->disconnect();
  const auto took = Clock::now() - start;
  stop = true;
  device.join();
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_FALSE(connection->driverThread->is_alive());
  EXPECT_EQ(claims(pty.slave_name()), 0);
  // The port is closed: it can be opened again at once.
  EXPECT_NO_THROW(platform::SerialPort(pty.slave_name(), platform::SerialSettings{}));
}

TEST_F(ConnectionTest, FailedSwitchToBinaryModeDecidesWhetherTheDriverStays) {
  // The device echoes the escape probe, then fails binary mode on, twice
  // (attempt and retry), in one of three ways.
  const std::string garbledEcho = "GMX8\r";
  const std::string wrongCheck = "GMS8\r" + raw({0x00, 0x08, 0x00});
  struct Case {
    const char* what;
    std::string answer;  // to each GMS8 frame; empty: silence
    bool driverStored;
    long claimsAtEvent;
  };
  const Case cases[] = {
      // Nobody answers in time: the driver stays, not connected, and keeps
      // the port until the window lets go.
      {"time-out", "", true, 1},
      // A device that answers wrongly is no device to keep.
      {"echo differs", garbledEcho, false, 0},
      {"check byte wrong", wrongCheck, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::PtyPair pty;
    ScriptedPeer peer(pty);
    peer.expect(kEsc).send(kEsc);
    for (int attempt = 0; attempt < 2; ++attempt) {
      peer.expect("GMS8\r");
      if (!c.answer.empty()) peer.send(c.answer);
      peer.expect(kEsc);
    }
    peer.start();
    Window caseWindow;
    long claimsAtEvent = -1;
    caseWindow.onState = [&](ConnectionStateEvent&) { claimsAtEvent = claims(pty.slave_name()); };
    testing::internal::CaptureStdout();
    auto attempt = Connection::create(&caseWindow.handler, pty.slave_name());
    const bool told = caseWindow.handle_events(1);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(told);
    EXPECT_EQ(caseWindow.seen[0].message, could_not_connect(pty.slave_name()));
    EXPECT_EQ(claimsAtEvent, c.claimsAtEvent);
    const auto driver = attempt->get_driver();
    EXPECT_EQ(driver != nullptr, c.driverStored);
    if (driver) {
      EXPECT_FALSE(driver->is_connected());
      EXPECT_TRUE(driver->_comm._ser.is_open());
    }
    attempt->disconnect();
    EXPECT_EQ(claims(pty.slave_name()), 0);
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST_F(ConnectionTest, DisconnectDuringTheConnectCommandReleasesThePort) {
  // The device echoes the probe and then stays silent, so the connect command
  // is still waiting for binary mode when disconnect comes.
  testsupport::PtyPair pty;
  std::atomic<bool> frameSeen{false};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::string heard;
    while (!stop) {
      const auto in = pty.read_master(64, milliseconds(20));
      if (in == std::vector<std::uint8_t>{0x1B} && heard.empty()) pty.write_master({0x1B});
      heard.append(in.begin(), in.end());
      if (heard.find("GMS8\r") != std::string::npos) frameSeen = true;
    }
  });
  testing::internal::CaptureStdout();
  connection = Connection::create(&window.handler, pty.slave_name());
  const bool running = wait_until([&] { return frameSeen.load(); });
  // The driver is stored only when the command has ended.
  const bool commandDone = connection->get_driver() != nullptr;
  connection->disconnect();
  testing::internal::GetCapturedStdout();
  stop = true;
  device.join();
  ASSERT_TRUE(running);
  EXPECT_FALSE(commandDone);
  EXPECT_FALSE(connection->driverThread->is_alive());
  EXPECT_EQ(claims(pty.slave_name()), 0);
  // Closed, not merely released: another program may open it at once.
  EXPECT_NO_THROW(platform::SerialPort(pty.slave_name(), platform::SerialSettings{}));
}

}  // namespace

namespace {

// What a failed attempt tells the window beyond its line: why the port could
// not be opened, or whether the boot loader answered on it.
TEST_F(ConnectionTest, FailureSaysWhyOrWhetherTheBootLoaderAnswers) {
  auto device = start_device();
  Comm holder(device->port());
  struct Case {
    const char* what;
    std::function<std::string()> port;  // prepares the situation
    std::optional<std::string> reason;
    bool probed;
  };
  const Case cases[] = {
      {"port missing", [] { return std::string("/dev/tarvex-no-such-port"); },
       "No such file or directory", false},
      {"port claimed in this process",
       [&] {
         holder.connect();
         return device->port();
       },
       "the port is in use by another connection of this program", false},
      {"device does not answer",
       [&] {
         holder.disconnect();
         device->set_silent(true);
         return device->port();
       },
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window caseWindow;
    const std::string port = c.port();
    std::optional<std::string> reason;
    bool bootloader = false;
    caseWindow.onState = [&](ConnectionStateEvent& event) {
      reason = event.reason;
      bootloader = event.bootloader;
    };
    std::vector<std::string> probed;
    long claimsWhileProbing = -1;
    bool openWhileProbing = true;
    auto attempt = Connection::create(&caseWindow.handler, port, [&](const std::string& p) {
      probed.push_back(p);
      claimsWhileProbing = claims(p);
      // The port is free for the probe: it opens it as the flash worker does.
      platform::SerialPort probe;
      try {
        probe.open(p, platform::SerialSettings{});
        openWhileProbing = false;
      } catch (const platform::SerialError&) {
      }
      return true;
    });
    ASSERT_TRUE(caseWindow.handle_events(1));
    EXPECT_EQ(caseWindow.seen[0].message, could_not_connect(port));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(bootloader, c.probed);
    if (c.probed) {
      EXPECT_EQ(probed, std::vector<std::string>{port});
      EXPECT_EQ(claimsWhileProbing, 1);  // no other link of the program takes it meanwhile
      EXPECT_FALSE(openWhileProbing);
    } else {
      EXPECT_TRUE(probed.empty());
    }
    attempt->disconnect();
  }
}

// The group is named only when joining it would help: it may read and write
// the port, and it is not root.
TEST(ConnectionFailure, PermissionDeniedNamesTheGroupOnlyWhenJoiningItHelps) {
  struct Case {
    const char* what;
    std::optional<unsigned> groupReadWrite;
    bool namesGroup;
  };
  const Case cases[] = {
      {"nobody but root may open it", std::nullopt, false},
      {"its group is root", 0u, false},
      {"its group dialout may read and write it", 20u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::LockedFile port("tarvex_locked_port", c.groupReadWrite);
    const auto text = testsupport::run_unprivileged([&] {
      Window childWindow;
      std::string reason = "no event";
      childWindow.onState = [&](ConnectionStateEvent& event) {
        reason = event.reason.value_or("no reason");
      };
      auto attempt = Connection::create(&childWindow.handler, port.path());
      childWindow.handle_events(1);
      attempt->disconnect();
      return reason;
    });
    ASSERT_TRUE(text);
    if (c.namesGroup) {
      EXPECT_EQ(*text, "Permission denied; the user must be in the group that owns the device, '" +
                           port.group() + "' (e.g. sudo usermod -aG " + port.group() +
                           " $USER, then log in again)");
    } else {
      EXPECT_EQ(*text, "Permission denied; this user has no right to read and write the port");
    }
  }
}

}  // namespace
