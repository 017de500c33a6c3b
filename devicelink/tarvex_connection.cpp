#include "devicelink/tarvex_connection.h"
#include "platform/console.h"
#include "platform/serial_port.h"

#include <atomic>
#include <exception>

namespace devicelink {

wxDEFINE_EVENT(wxCONNECTION_STATE_EVENT, ConnectionStateEvent);
wxDEFINE_EVENT(wxPROGRAMMING_MODE_EVENT, ProgrammingModeEvent);

namespace {

std::string could_not_connect(const std::string& port) {
  return "Could not connect to device on port " + port + ".";
}

// The text of the error being handled, for the lines a worker prints.
std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Why the port of a failed attempt could not be used, when that was the
// failure; absent for a device that answered wrongly.
std::optional<std::string> open_failure(const std::string& port) {
  try {
    throw;
  } catch (const TarvexPortInUseError&) {
    return "the port is in use by another connection of this program";
  } catch (const platform::SerialError& error) {
    // Only the opening itself: a port that opened and then failed (hung up
    // while binary mode was switched on) is a device that did not answer.
    const std::string text = error.what();
    if (!text.starts_with("could not open port ")) return std::nullopt;
    return platform::open_failure_reason(port, text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

ConnectionStateEvent::ConnectionStateEvent(bool connected, std::optional<std::string> message)
    : wxEvent(0, wxCONNECTION_STATE_EVENT), connected(connected), message(std::move(message)) {}

ProgrammingModeEvent::ProgrammingModeEvent(std::optional<std::string> message)
    : wxEvent(0, wxPROGRAMMING_MODE_EVENT), message(std::move(message)) {}

// Commands.

void DriverThreadConnectCommand::operator()(DriverThread& thread) {
  const std::string port = thread.connection->port;
  std::shared_ptr<Driver> driver;
  try {
    driver = std::make_shared<Driver>(port);
    if (driver->is_connected()) {
      driver->readConfig();
      driver->readBuildId();
    }
  } catch (...) {
    // A second attempt beside a working driver changes nothing for the
    // window: the loop prints the error and the driver carries on.
    if (thread.get_driver()) throw;
    // Trying again could not help (the port is missing or taken, or the
    // device garbles its answers), and the window waits for an answer before
    // it lets the operator try again.
    platform::print_line(current_error_text());
    thread._connection_failed();
    ConnectionStateEvent failed(false, could_not_connect(port));
    // Once the driver exists its port is open: what failed later was the device.
    if (!driver) failed.reason = open_failure(port);
    // A port that opened may still lead to a boot loader. The probe opens the
    // port itself, under a claim, so that no other link of this program takes
    // the port meanwhile: the driver's when it is still there, else a claim of
    // its own (a port taken by another link since is not probed).
    if (!failed.reason && thread.connection->bootloaderProbe) {
      if (driver) {
        {
          std::lock_guard lock(driver->_comm._serLock);
          driver->_comm._ser.close();
        }
        failed.bootloader = thread.connection->bootloaderProbe(port);
      } else {
        try {
          const PortClaim claim(port);
          failed.bootloader = thread.connection->bootloaderProbe(port);
        } catch (const TarvexPortInUseError&) {
          failed.bootloader = false;
        }
      }
    }
    thread.publish_event(failed);
    return;
  }
  // Stored before the event: the window reads the driver when it handles it.
  thread.set_driver(driver);
  const bool connected = driver->is_connected();
  ConnectionStateEvent event(connected,
                             connected ? "Connection established to device on port " + port + "."
                                       : could_not_connect(port));
  if (!connected && thread.connection->bootloaderProbe) {
    // The probe opens the port itself; the claim stays, so no other link of
    // this program takes the port meanwhile.
    {
      std::lock_guard lock(driver->_comm._serLock);
      driver->_comm._ser.close();
    }
    event.bootloader = thread.connection->bootloaderProbe(port);
  }
  thread.publish_event(event);
}

void DriverThreadCheckConnectionCommand::operator()(DriverThread& thread) {
  auto driver = thread.get_driver();
  if (!driver) return;
  bool lost = !driver->is_connected();
  if (!lost) {
    try {
      driver->reconnect();
      lost = !driver->is_connected();
    } catch (const platform::SerialError&) {
      lost = true;
    }
  }
  if (lost) thread._report_loss();
}

void DriverSetProgrammingModeCommand::operator()(DriverThread& thread) {
  // The worker runs commands only once the connect command has stored a
  // connected driver, so there always is one here.
  auto driver = thread.get_driver();
  if (!driver) return;
  driver->_comm.setProgrammingMode();
  thread.publish_event(ProgrammingModeEvent("Switched to firmware flashing mode."));
  thread.stop();
}

// The worker.

DriverThread::DriverThread(std::shared_ptr<Connection> connection)
    : connection(std::move(connection)) {}

void DriverThread::start() {
  {
    std::lock_guard lock(_stateLock);
    _running = true;
  }
  try {
    _threadId = platform::start_detached(shared_from_this());
  } catch (...) {
    // No thread, so nothing will end the loop: undo what it would have.
    connection.reset();
    std::lock_guard lock(_stateLock);
    _running = false;
    throw;
  }
}

void DriverThread::run() {
  // The port names this worker's diagnostic lines where several run at once.
  if (connection) platform::set_line_source(connection->port);
  try {
    loop();
  } catch (...) {
    // Only the queue's and the flag's own locking get here, never a command.
    platform::print_line(current_error_text());
    _report_loss();
  }

  // Let go of the facade before saying so: whoever waits in join() may drop
  // the last other reference as soon as it returns.
  auto owner = std::move(connection);
  {
    std::lock_guard lock(_stateLock);
    _running = false;
  }
  _stateChanged.notify_all();
}

void DriverThread::loop() {
  while (!_endEvent.is_set()) {
    auto driver = get_driver();
    if (_failed || (driver && !driver->is_connected())) {
      // Nothing more to do here until the window stops the worker.
      waitForEnd(IDLE_INTERVAL);
      continue;
    }
    std::unique_ptr<DriverThreadCommands> taken;
    DriverThreadCommands* command = nullptr;
    if (auto item = _commandQ.take(IDLE_INTERVAL)) {
      if (!*item) continue;  // stop()'s wake-up call
      taken = std::move(*item);
      command = taken.get();
    } else if (driver) {
      command = &_idleCommand;
    } else {
      continue;
    }
    runCommand(*command);
  }
}

void DriverThread::runCommand(DriverThreadCommands& command) {
  try {
    command(*this);
  } catch (const platform::SerialError& error) {
    platform::print_line(error.what());
  } catch (const TarvexError& error) {
    platform::print_line(error.what());
  } catch (...) {
    // Not a failure of the link: the worker cannot tell what state the
    // device is in, so it tells the window the link is gone and ends.
    platform::print_line(current_error_text());
    _report_loss();
  }
}

void DriverThread::waitForEnd(std::chrono::duration<double> timeout) {
  std::unique_lock lock(_stateLock);
  _stateChanged.wait_for(lock, timeout, [this] { return _endEvent.is_set(); });
}

void DriverThread::stop() {
  _endEvent.set();
  {
    // Taking the lock orders the flag before a waiter's next look at it.
    std::lock_guard lock(_stateLock);
  }
  _stateChanged.notify_all();
  _commandQ.put(nullptr);
}

void DriverThread::join() {
  if (std::this_thread::get_id() == _threadId) return;
  std::unique_lock lock(_stateLock);
  _stateChanged.wait(lock, [this] { return !_running; });
}

bool DriverThread::is_alive() const {
  std::lock_guard lock(_stateLock);
  return _running;
}

void DriverThread::publish_event(const wxEvent& event) {
  if (connection) connection->publish_event(event);
}

void DriverThread::enqueue_command(std::unique_ptr<DriverThreadCommands> command) {
  if (command) _commandQ.put(std::move(command));
}

bool DriverThread::is_connected() const {
  auto driver = get_driver();
  return driver && driver->is_connected();
}

std::shared_ptr<Driver> DriverThread::get_driver() const {
  std::lock_guard lock(_driverLock);
  return _driver;
}

void DriverThread::set_driver(std::shared_ptr<Driver> driver) {
  std::lock_guard lock(_driverLock);
  _driver = std::move(driver);
}

void DriverThread::_report_loss() {
  const std::string port = connection ? connection->port : std::string();
  publish_event(ConnectionStateEvent(false, "Connection to device on port " + port + " was lost."));
  stop();
}

// The facade.

namespace {
std::atomic<int> connectionSerials{0};
}  // namespace

Connection::Connection(wxEvtHandler* parent, std::string port, BootloaderProbe probe)
    : port(std::move(port)),
      serial(++connectionSerials),
      bootloaderProbe(std::move(probe)),
      _parent(parent) {}

std::shared_ptr<Connection> Connection::create(wxEvtHandler* parent, std::string port,
                                               BootloaderProbe probe) {
  std::shared_ptr<Connection> connection(new Connection(parent, std::move(port), std::move(probe)));
  connection->driverThread = std::make_shared<DriverThread>(connection);
  connection->driverThread->start();
  connection->connect();
  return connection;
}

void Connection::publish_event(const wxEvent& event) { _parent.post(event, serial); }

void Connection::detach_parent() { _parent.detach(); }

wxEvtHandler* Connection::parent() const { return _parent.get(); }

void Connection::connect() {
  driverThread->enqueue_command(std::make_unique<DriverThreadConnectCommand>());
}

void Connection::set_programming_mode() {
  driverThread->enqueue_command(std::make_unique<DriverSetProgrammingModeCommand>());
}

void Connection::disconnect() {
  driverThread->stop();
  driverThread->join();
  // Read only now: a connect command still running when stop() was called
  // may have stored its driver meanwhile, and its port must be let go too.
  if (auto driver = driverThread->get_driver()) driver->disconnect();
}

}  // namespace devicelink
