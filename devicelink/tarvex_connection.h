// The device connection worker: a facade for the window, a worker thread that
// owns the device model, and the events by which the worker reports to the
// window.
//
// Lifetime. Connection::create() returns the facade as a shared pointer; the
// worker holds a second reference to it for as long as it runs, so a facade
// that the window replaces or drops lives on until its worker has ended. The
// worker thread is detached: it never keeps the process alive, and dropping
// the last reference to a facade never blocks. Only disconnect() waits for
// the worker.
//
// Posting. Events go to the parent through wxQueueEvent, which is safe from
// any thread, under a lock that detach_parent() also takes. Each event
// carries the facade's serial as its id. A window calls
// detach_parent() before it is destroyed: once that returns, no event is
// being queued to it and none will be.
#pragma once

#include <wx/event.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devicelink/driver.h"
#include "platform/thread_tools.h"
#include "platform/worker_events.h"

namespace devicelink {

// The link came up (connected true), could not be made, or was lost.
class ConnectionStateEvent : public wxEvent {
 public:
  explicit ConnectionStateEvent(bool connected, std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new ConnectionStateEvent(*this); }

  bool connected;
  std::optional<std::string> message;  // the line the window logs
  // Why the port could not be opened (missing, busy, not permitted), when
  // that is why the attempt failed.
  std::optional<std::string> reason;
  // The device did not answer, but its STM32 boot loader did: its firmware
  // is missing or broken, and it can be given one without a switch.
  bool bootloader = false;
};

// Asks a port whether the STM32 boot loader answers there; run by the worker
// after a device that did not answer, with the port let go. The flashing
// library provides it; the device link does not depend on it.
using BootloaderProbe = std::function<bool(const std::string& port)>;

// The device has been switched to its boot loader and the port released.
class ProgrammingModeEvent : public wxEvent {
 public:
  explicit ProgrammingModeEvent(std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new ProgrammingModeEvent(*this); }

  std::optional<std::string> message;
};

// Obtained from wxWidgets once, when the program is loaded.
wxDECLARE_EVENT(wxCONNECTION_STATE_EVENT, ConnectionStateEvent);
wxDECLARE_EVENT(wxPROGRAMMING_MODE_EVENT, ProgrammingModeEvent);

// Bind a handler for the events of any source to win. The method forms can
// be undone with win->Unbind(wxCONNECTION_STATE_EVENT, method, handler).
TARVEX_EVENT_BINDER(EVT_CONNECTION_STATE_EVENT, wxCONNECTION_STATE_EVENT, ConnectionStateEvent)
TARVEX_EVENT_BINDER(EVT_PROGRAMMING_MODE_EVENT, wxPROGRAMMING_MODE_EVENT, ProgrammingModeEvent)

class Connection;
class DriverThread;

// Worker commands: called on the worker thread with the worker.
class DriverThreadCommands {
 public:
  virtual ~DriverThreadCommands() = default;
  virtual void operator()(DriverThread&) {}
};

// Builds the driver, identifies the device and reports the outcome.
class DriverThreadConnectCommand : public DriverThreadCommands {
 public:
  void operator()(DriverThread& thread) override;
};

// The liveness check, run after every second without commands.
class DriverThreadCheckConnectionCommand : public DriverThreadCommands {
 public:
  void operator()(DriverThread& thread) override;
};

// Sends the device into its boot loader, reports it and ends the worker.
class DriverSetProgrammingModeCommand : public DriverThreadCommands {
 public:
  void operator()(DriverThread& thread) override;
};

// The worker: takes one command per pass from its queue and runs it.
class DriverThread : public std::enable_shared_from_this<DriverThread> {
 public:
  // Longest wait for a command before the idle check runs.
  static constexpr std::chrono::seconds IDLE_INTERVAL{1};

  explicit DriverThread(std::shared_ptr<Connection> connection);
  DriverThread(const DriverThread&) = delete;
  DriverThread& operator=(const DriverThread&) = delete;

  // Starts the detached worker thread; call once.
  void start();
  // The worker loop; runs on the worker thread.
  void run();
  // Asks the worker to end after the command in progress. Any thread.
  void stop();
  // Waits until the worker loop has ended. Not on the worker thread itself.
  void join();
  // Until the loop has ended.
  bool is_alive() const;

  void publish_event(const wxEvent& event);
  // Never blocks; a null command is ignored.
  void enqueue_command(std::unique_ptr<DriverThreadCommands> command);
  // false while no driver is stored.
  bool is_connected() const;
  // The stored driver; none until the connect command has stored one.
  std::shared_ptr<Driver> get_driver() const;
  void set_driver(std::shared_ptr<Driver> driver);

  // The worker gave up connecting: it runs nothing more until stopped.
  void _connection_failed() { _failed = true; }
  // Posts the loss of the link and ends the worker.
  void _report_loss();

  platform::EndFlag _endEvent;
  // The owning facade; the worker holds it while it runs and lets go when
  // its loop ends, which breaks the ownership cycle.
  std::shared_ptr<Connection> connection;
  // Holds null only as stop()'s wake-up call for a worker waiting on it.
  platform::CommandQueue<std::unique_ptr<DriverThreadCommands>> _commandQ;
  DriverThreadCheckConnectionCommand _idleCommand;

 private:
  void loop();
  void runCommand(DriverThreadCommands& command);
  // Waits for the end flag at most the given time.
  void waitForEnd(std::chrono::duration<double> timeout);

  mutable std::mutex _driverLock;
  std::shared_ptr<Driver> _driver;
  bool _failed = false;  // worker thread only
  std::thread::id _threadId;

  mutable std::mutex _stateLock;
  std::condition_variable _stateChanged;
  bool _running = false;
};

// The window's handle on one connection to a device in its normal mode.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts the worker and queues the connect command, so the worker's first
  // command is always the connection attempt.
  // With a probe, a device that does not answer has its port asked for the
  // boot loader before the failure is reported.
  static std::shared_ptr<Connection> create(wxEvtHandler* parent, std::string port,
                                            BootloaderProbe probe = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues event to the parent, if one is attached. Any thread.
  void publish_event(const wxEvent& event);
  // From now on events are dropped. Returns after any posting in progress.
  void detach_parent();
  wxEvtHandler* parent() const;

  std::shared_ptr<Driver> get_driver() const { return driverThread->get_driver(); }
  // These queue a command and return at once.
  void connect();
  void set_programming_mode();
  // Stops the worker, waits until it has ended and then closes and releases
  // the port, so the link is never used by two threads at once. Blocks for
  // the command in progress at most.
  void disconnect();
  bool is_connected() const { return driverThread->is_connected(); }

  const std::string port;
  std::shared_ptr<DriverThread> driverThread;
  // Unique in the process and stamped on every event this facade posts as
  // its id, so a window can tell the events of an older connection from
  // those of its current one.
  const int serial;
  const BootloaderProbe bootloaderProbe;

 private:
  Connection(wxEvtHandler* parent, std::string port, BootloaderProbe probe);

  platform::EventParent _parent;
};

}  // namespace devicelink
