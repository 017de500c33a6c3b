// The flash worker: a facade for the window, a worker thread that owns the
// boot-loader client, and the events by which the worker reports each step
// and its progress to the window.
//
// Lifetime. FlashConnection::create() returns the facade as a shared pointer.
// Facade and worker own each other for as long as the worker runs, which is
// until the process ends: the window may drop or replace a facade at any
// time, and its detached worker idles on. The worker never keeps the process
// alive.
//
// Posting. Events go to the parent through wxQueueEvent, which is safe from
// any thread, under a lock that detach_parent() also takes. A window calls
// detach_parent() before it is destroyed.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flashing/mcuload.h"
#include "flashing/ram_flasher.h"
#include "platform/thread_tools.h"
#include "platform/worker_events.h"

namespace flashing {

// Start of the flash: every write, read-back, repair and the final Go use it.
inline constexpr std::uint32_t FLASH_BASE_ADDRESS = 0x08000000;
// Where the device's settings pages begin: 128 KiB flash with 1 KiB pages,
// and 256 KiB with 2 KiB pages. The worker computes the spared pages from the
// chip it finds; these name the two known layouts.
inline constexpr std::uint32_t FLASH_SETTINGS_F1 = 0x1E000;
inline constexpr std::uint32_t FLASH_SETTINGS_F3 = 0x3C000;
// Pages at the end of flash that hold the device's settings.
inline constexpr int SETTINGS_PAGES = 8;

// The repair verdict after a failed verification: false (nothing to repair),
// true (repeat the whole update) or the page numbers to rewrite.
using Rewrite = std::variant<bool, std::vector<int>>;

class FlashConnectionStateEvent : public wxEvent {
 public:
  explicit FlashConnectionStateEvent(bool connected,
                                     std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new FlashConnectionStateEvent(*this); }

  bool connected;
  std::optional<std::string> message;
  // What ended the link, when an error did: its kind tells a front end what
  // happened without reading the message's words.
  std::exception_ptr error;
  // Of the chip found, on the event that reports the link established.
  std::optional<long long> flashSize;
  std::optional<long long> pageSize;
  // The product ID the boot loader's Get ID returned, on the same event.
  std::optional<int> chipId;
};

class FlashEraseBlocksEvent : public wxEvent {
 public:
  explicit FlashEraseBlocksEvent(long long nErased = 0, long long nTotal = 0, bool finished = false,
                                 std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new FlashEraseBlocksEvent(*this); }

  long long nErased;  // pages
  long long nTotal;
  bool finished;
  std::optional<std::string> message;
};

class FlashWriteBlocksEvent : public wxEvent {
 public:
  explicit FlashWriteBlocksEvent(long long nWritten = 0, long long nTotal = 0,
                                 bool finished = false,
                                 std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new FlashWriteBlocksEvent(*this); }

  long long nWritten;  // bytes
  long long nTotal;
  bool finished;
  std::optional<std::string> message;
};

class FlashRepairBlocksEvent : public wxEvent {
 public:
  explicit FlashRepairBlocksEvent(long long nWritten = 0, long long nTotal = 0,
                                  bool finished = false,
                                  std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new FlashRepairBlocksEvent(*this); }

  long long nWritten;  // bytes
  long long nTotal;
  bool finished;
  std::optional<std::string> message;
};

class FlashVerifyBlocksEvent : public wxEvent {
 public:
  explicit FlashVerifyBlocksEvent(long long nVerified = 0, long long nTotal = 0,
                                  bool finished = false,
                                  std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new FlashVerifyBlocksEvent(*this); }

  long long nVerified;  // bytes
  long long nTotal;
  bool finished;
  std::optional<std::string> message;
};

class FlashVerifyFinishedEvent : public wxEvent {
 public:
  explicit FlashVerifyFinishedEvent(std::optional<std::string> message = std::nullopt,
                                    std::optional<bool> ok = std::nullopt, Rewrite rewrite = false);
  wxEvent* Clone() const override { return new FlashVerifyFinishedEvent(*this); }

  std::optional<std::string> message;
  std::optional<bool> ok;
  Rewrite rewrite;
};

class FlashRepairFinishedEvent : public wxEvent {
 public:
  explicit FlashRepairFinishedEvent(std::optional<std::string> message = std::nullopt);
  wxEvent* Clone() const override { return new FlashRepairFinishedEvent(*this); }

  std::optional<std::string> message;
};

// Obtained from wxWidgets once, when the program is loaded.
wxDECLARE_EVENT(wxFLASH_CONNECTION_STATE_EVENT, FlashConnectionStateEvent);
wxDECLARE_EVENT(wxFLASH_ERASE_BLOCKS_EVENT, FlashEraseBlocksEvent);
wxDECLARE_EVENT(wxFLASH_WRITE_BLOCKS_EVENT, FlashWriteBlocksEvent);
wxDECLARE_EVENT(wxFLASH_VERIFY_BLOCKS_EVENT, FlashVerifyBlocksEvent);
wxDECLARE_EVENT(wxFLASH_REPAIR_BLOCKS_EVENT, FlashRepairBlocksEvent);
wxDECLARE_EVENT(wxFLASH_VERIFY_FINISHED_EVENT, FlashVerifyFinishedEvent);
wxDECLARE_EVENT(wxFLASH_REPAIR_FINISHED_EVENT, FlashRepairFinishedEvent);

// Bind a handler for the events of any source to win: a functor, or a method
// and the object it runs on.
TARVEX_EVENT_BINDER(EVT_FLASH_CONNECTION_STATE_EVENT, wxFLASH_CONNECTION_STATE_EVENT,
                    FlashConnectionStateEvent)
TARVEX_EVENT_BINDER(EVT_FLASH_ERASE_BLOCKS_EVENT, wxFLASH_ERASE_BLOCKS_EVENT, FlashEraseBlocksEvent)
TARVEX_EVENT_BINDER(EVT_FLASH_WRITE_BLOCKS_EVENT, wxFLASH_WRITE_BLOCKS_EVENT, FlashWriteBlocksEvent)
TARVEX_EVENT_BINDER(EVT_FLASH_VERIFY_BLOCKS_EVENT, wxFLASH_VERIFY_BLOCKS_EVENT,
                    FlashVerifyBlocksEvent)
TARVEX_EVENT_BINDER(EVT_FLASH_REPAIR_BLOCKS_EVENT, wxFLASH_REPAIR_BLOCKS_EVENT,
                    FlashRepairBlocksEvent)
TARVEX_EVENT_BINDER(EVT_FLASH_VERIFY_FINISHED_EVENT, wxFLASH_VERIFY_FINISHED_EVENT,
                    FlashVerifyFinishedEvent)
TARVEX_EVENT_BINDER(EVT_FLASH_REPAIR_FINISHED_EVENT, wxFLASH_REPAIR_FINISHED_EVENT,
                    FlashRepairFinishedEvent)

// The share of done in total as "13%" (1 of 8), rounded half away from zero;
// the callers put it into "Erasing 13%...". A total of 0 is "100%": nothing
// is left to do.
std::string progress_percent(long long done, long long total);
// How the window is told of an error: Kind('text',). Boot-loader errors give
// their own description; other kinds their class name.
std::string describe_error(const std::exception_ptr& error);

class FlashConnection;
class FlashThread;

// How the worker drives the boot loader. The defaults are the window's:
// 38400 baud, one page per erase command with an event after each, every
// block written.
inline constexpr unsigned WINDOW_BOOTLOADER_BAUD = 38400;
struct FlashOptions {
  unsigned baudrate = WINDOW_BOOTLOADER_BAUD;
  // Erase the pages in as few commands as the boot loader takes; an erase
  // event follows each command. A boot loader that refuses such a list gets
  // one page per command from then on.
  bool multiPageErase = false;
  // Do not send a block of 0xFF into a page the erase step has just erased;
  // the verification reads it back like any other.
  bool skipErasedBlocks = false;
  // Erase, write and check through the RAM flasher, started at the erase
  // (production's --flasher ram). A unit it cannot serve is reset into its
  // boot loader and written on the ROM path. The window keeps the ROM path.
  bool ramFlasher = false;
  unsigned flasherBaud = DEFAULT_FLASHER_BAUD;  // the first rate proposed
  // With the flasher: read the flash back as well as checking each page's CRC.
  bool readBack = false;
  FlasherProgramSource flasherPrograms;
  FlasherTiming flasherTiming;
  // Called before the boot loader is reached again after a flasher that
  // could not be used: the reset pulse of a port without modem lines (a
  // simulated device's reset control). Unset: the client's own DTR pulse.
  std::function<void(const std::string& port)> resetPulse;
};

// Worker commands: called on the worker thread with the worker.
class FlashThreadCommands {
 public:
  virtual ~FlashThreadCommands() = default;
  virtual void operator()(FlashThread&) {}
};

// Opens (connect true) or closes the boot-loader link.
class FlashThreadConnectCommand : public FlashThreadCommands {
 public:
  explicit FlashThreadConnectCommand(bool connect = true) : connect(connect) {}
  void operator()(FlashThread& thread) override;
  bool connect;
};

// Erases the application flash page by page.
class FlashThreadEraseBlocksCommand : public FlashThreadCommands {
 public:
  void operator()(FlashThread& thread) override;
  int pages = 0;  // set when the command runs
};

class FlashThreadWriteBlocksCommand : public FlashThreadCommands {
 public:
  void operator()(FlashThread& thread) override;
};

// Reads back, compares, starts the firmware when equal, posts the verdict.
class FlashThreadVerifyBlocksCommand : public FlashThreadCommands {
 public:
  void operator()(FlashThread& thread) override;
};

// Starts the program in flash with Go at the flash start; used when nothing
// was erased, so the device runs its old firmware again.
class FlashThreadGoCommand : public FlashThreadCommands {
 public:
  void operator()(FlashThread& thread) override;
};

class FlashThreadRepairBlocksCommand : public FlashThreadCommands {
 public:
  explicit FlashThreadRepairBlocksCommand(std::vector<int> pages) : pages(std::move(pages)) {}
  void operator()(FlashThread& thread) override;
  std::vector<int> pages;
};

// The worker: takes one command per pass from its queue and runs it.
class FlashThread : public std::enable_shared_from_this<FlashThread> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Rate of the boot-loader link.
  static constexpr unsigned BAUDRATE = WINDOW_BOOTLOADER_BAUD;

  explicit FlashThread(std::shared_ptr<FlashConnection> connection, FlashOptions options = {});
  FlashThread(const FlashThread&) = delete;
  FlashThread& operator=(const FlashThread&) = delete;

  // Starts the detached worker thread; call once.
  void start();
  // The worker loop; runs on the worker thread.
  void run();
  // Ends the loop after the command in progress. The window never calls it.
  void stop();

  void set_firmware(std::optional<Bytes> firmware);
  // The image as it is to stand in flash: cut to the flash, less the
  // settings pages when they are kept. None without a client.
  std::optional<Bytes> get_firmware() const;
  // Pages the erase covers: all of flash, less the settings pages when they
  // are kept; 0 without a client.
  int get_erase_pages() const;
  void keep_settings(bool keep) { keepSettings = keep; }
  void publish_event(const wxEvent& event);
  // Never blocks; a null command is ignored.
  void enqueue_command(std::unique_ptr<FlashThreadCommands> command);

  platform::EndFlag _endEvent;
  // The owning facade. Worker and facade keep each other alive: neither
  // ends before the process does.
  std::shared_ptr<FlashConnection> connection;
  platform::CommandQueue<std::unique_ptr<FlashThreadCommands>> _commandQ;
  // The boot-loader client; worker thread only.
  std::unique_ptr<Mcuload> bl;
  std::atomic<bool> keepSettings{false};
  const FlashOptions options;
  // Worker thread only. Bytes from the flash start that the last erase step
  // erased and nothing has written since; 0 when there are none.
  long long erasedBytes = 0;
  // A multi-page erase was refused: one page per command from then on.
  bool singlePageErase = false;
  // Worker thread only: the running RAM flasher, once started; null on the
  // ROM path. flasherTried: the start was made, once per unit.
  std::unique_ptr<RamFlasher> flasher;
  bool flasherTried = false;
  // Worker thread only: why the boot loader is gone, when the reset after a
  // flasher that could not be used did not bring it back.
  std::optional<std::string> lostAfterReset;

  // Which path writes the flash; set at the erase. Any thread.
  FlasherChoice flasher_choice() const;
  // Worker thread: starts the flasher when the options ask for it and it was
  // not tried yet; a unit it cannot serve ends in its boot loader again.
  void start_flasher();
  // Worker thread: flash bytes through whichever path is open; starts the
  // flasher first as start_flasher does.
  Bytes read_flash(std::uint32_t address, long long length);
  // Worker thread: opens the boot-loader client (reset, sync, identify),
  // replacing any, with its progress reports going to the facade.
  void open_client();

 private:
  void runCommand(FlashThreadCommands& command);

  mutable std::mutex _firmwareLock;
  std::optional<Bytes> firmware;
  mutable std::mutex _choiceLock;
  FlasherChoice _choice;
};

// The repair verdict for the bytes read back (mem) against the image the
// worker wants in flash; prints the list of differing pages and its length.
Rewrite determine_rewrite(const std::vector<std::uint8_t>& mem, FlashThread& flashThread);
// The verdict for the differing pages of an image of imageSize bytes: false
// for none, true (repeat the whole update) for more than a third of its
// pages, else the pages. Prints the list and its length.
Rewrite rewrite_for_pages(const std::vector<int>& pages, long long imageSize, long long pageSize);

// The window's handle on one boot-loader session.
class FlashConnection : public std::enable_shared_from_this<FlashConnection> {
 public:
  // Starts the worker and queues the opening of the boot-loader link.
  static std::shared_ptr<FlashConnection> create(
      wxEvtHandler* parent, std::string port,
      std::optional<std::vector<std::uint8_t>> firmware = std::nullopt, FlashOptions options = {});
  FlashConnection(const FlashConnection&) = delete;
  FlashConnection& operator=(const FlashConnection&) = delete;

  // Queues event to the parent, if one is attached. Any thread.
  void publish_event(const wxEvent& event);
  // From now on events are dropped. Returns after any posting in progress.
  void detach_parent();
  wxEvtHandler* parent() const;

  // Each queues one command and returns at once.
  void connect();
  void disconnect();
  void erase_blocks(int pages = 0);  // the worker works the count out itself
  void write();
  void start_application();
  void verify();
  void rewrite(std::vector<int> pages);

  void set_firmware(std::optional<std::vector<std::uint8_t>> firmware);
  void keep_settings(bool keep);
  // The client's progress reports, turned into events. Worker thread.
  void flash_progress(int kind, long long done, long long total, bool finished);

  const std::string port;
  std::shared_ptr<FlashThread> flashThread;
  // Written by the worker, read by the window's close guard.
  std::atomic<bool> connected{false};

 private:
  FlashConnection(wxEvtHandler* parent, std::string port);

  platform::EventParent _parent;
};

}  // namespace flashing
