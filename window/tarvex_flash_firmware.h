// The operator window: application object, main frame, port choice and log pane.
#pragma once

#include <wx/wx.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "devicelink/tarvex_connection.h"
#include "flashing/flash_connection.h"
#include "flashing/release_check.h"
#include "flashing/update_sequence.h"
#include "window/command_line.h"
#include "window/led.h"
#include "window/update_journal.h"
#include "window/update_logger.h"

namespace window {

// The registration functions of the worker events: each binds a handler on a
// window for its event type and any id.
using devicelink::EVT_CONNECTION_STATE_EVENT;
using devicelink::EVT_PROGRAMMING_MODE_EVENT;
using flashing::EVT_FLASH_CONNECTION_STATE_EVENT;
using flashing::EVT_FLASH_ERASE_BLOCKS_EVENT;
using flashing::EVT_FLASH_REPAIR_BLOCKS_EVENT;
using flashing::EVT_FLASH_REPAIR_FINISHED_EVENT;
using flashing::EVT_FLASH_VERIFY_BLOCKS_EVENT;
using flashing::EVT_FLASH_VERIFY_FINISHED_EVENT;
using flashing::EVT_FLASH_WRITE_BLOCKS_EVENT;

// Where the port choice gets its names from; sorted byte-wise.
using PortSource = std::function<std::vector<std::string>()>;
// Asks the operator for a firmware file; absent when cancelled.
using FileChooser = std::function<std::optional<wxString>(wxWindow* parent)>;
// Asks whether to exit while an update runs; wxYES or wxNO.
using ExitQuestion = std::function<int(wxWindow* parent)>;
// Asks whether to install a release older than the device's firmware, with
// the question's text; true for Yes.
using DowngradeQuestion = std::function<bool(wxWindow* parent, const std::string& question)>;
// A device identity value: a number or a text.
using DeviceInfo = std::variant<std::int64_t, std::string>;

inline const char* const INTRODUCTION_TEXT =
    "Please disconnect the laser and the TEC from the device that you want to update. Then turn "
    "the device on and connect it to a serial port of this computer.";
inline const char* const FILE_DIALOG_MESSAGE = "Open Firmware file";
inline const char* const FILE_DIALOG_WILDCARD = "Firmware files (*.bin;*.hex)|*.hex;*.bin";
inline constexpr long FILE_DIALOG_STYLE = wxFD_OPEN | wxFD_FILE_MUST_EXIST;
inline const char* const EXIT_QUESTION_CAPTION = "Exit while updating?";
inline const char* const EXIT_QUESTION_TEXT =
    "The firmware of the device is beeing updated. If this process is cancelled, there will "
    "probably be no proper firmware on the device. It can therefore not be reprogrammed and has "
    "to be send to the manufacturer.\n\nDo you really want to exit this program while updating "
    "the firmware?";
// The update record's message for a window closed during an update.
inline const char* const CLOSED_DURING_UPDATE_TEXT = "The window was closed during the update.";
inline const char* const CLOSED_BEFORE_RECONNECTION_TEXT =
    "The window was closed after the verification, before the device answered with its new "
    "firmware.";
// The update's own texts and limits live with its decisions; the window
// gives up after that many failed verifications in its lifetime.
using flashing::MAX_VERIFICATION_ERRORS;
using flashing::UPDATE_WARNING_TEXT;

// The discovered ports merged with extra names (say, given on the command line),
// as one sorted list made afresh at every call.
PortSource port_source_with(std::vector<std::string> extraPorts);
// The stock file-open dialog.
std::optional<wxString> show_file_dialog(wxWindow* parent);
// The stock message box with the exit question.
int ask_exit_question(wxWindow* parent);
inline const char* const DOWNGRADE_QUESTION_CAPTION = "Install older firmware?";
// A Yes/No box with the downgrade question; No is the default, so that a
// key pressed out of habit leaves the device as it is.
bool ask_downgrade_question(wxWindow* parent, const std::string& question);
// Text from a device or a file for a control: stray bytes that are no UTF-8
// show as replacement characters instead of emptying the whole text.
wxString to_wx(const std::string& text);

// The extension of a path's final component, dot included: from its last dot,
// except that a name whose characters before that dot are all dots has none.
wxString file_extension(const wxString& path);
// The final component of a path.
wxString base_name(const wxString& path);

class PortSelect : public wxChoice {
 public:
  PortSelect(wxWindow* parent, PortSource source, const wxArrayString& choices = {});
  // Refills the list; keeps the selected name when it is still there (matched
  // ignoring case), else selects the first item. Sends no selection event.
  void update_ports();

 private:
  PortSource _source;
};

class LogCtrl : public wxTextCtrl, public LogSubscriber {
 public:
  LogCtrl(wxWindow* parent, long style = wxTE_MULTILINE | wxTE_READONLY, Logger* logger = nullptr);
  // Draws the whole pane anew: after a paint the toolkit was made to do at
  // once (a button brought up to date while the GUI thread is busy), which
  // may leave lines drawn twice in the pane's scrolled pixels.
  void redraw_in_full();
  void log(const std::string& text) override;

 private:
  // Text appended before the pane was on screen with its height (the
  // introduction, logged while the window is built) can leave the native
  // view scrolled past it: the first idle time on screen brings back the top.
  bool _topPending = false;
  void on_idle(wxIdleEvent& evt);
};

// Two counts of a running step, named where they are given: done and total
// are both long long, and swapped they would draw a wrong bar without a word.
struct Progress {
  long long done = 0;
  long long total = 0;
};

class Frame : public wxFrame {
 public:
  // places names where the session log and the update record are kept;
  // by default nowhere.
  Frame(const wxString& title, const wxSize& size, PortSource portSource = port_source_with({}),
        JournalPlaces places = {});
  ~Frame() override;

  void set_device_infos(const std::optional<DeviceInfo>& deviceType,
                        const std::optional<DeviceInfo>& serialNumber,
                        const std::optional<DeviceInfo>& softwareVersion);
  void update_ports(wxCommandEvent* evt = nullptr);
  void choose_port(wxCommandEvent* evt = nullptr);
  void check_connect_button();

  // Handlers bound to the controls. connect also runs without an event, for
  // the reconnection after an update.
  void open_file(wxCommandEvent& evt);
  void connect(wxCommandEvent* evt = nullptr);
  void update_firmware(wxCommandEvent& evt);
  void on_window_close(wxCloseEvent& evt);

  // The device link.
  void connection_state(devicelink::ConnectionStateEvent& evt);
  void connection_established(const std::string& message);
  void connection_lost(const std::string& message);
  // The device did not answer but its boot loader did: the phase Recovery,
  // where Update Firmware writes the image without a switch.
  void enter_recovery(const std::string& port);

  // The flash sequence: each handler hands its event to the update's
  // decisions and carries out the actions they return.
  void programming_mode_entered(devicelink::ProgrammingModeEvent& evt);
  void start_recovery_update();
  // Creates the flash facade for port; its worker opens the boot-loader link.
  void open_bootloader(const std::string& port);
  void flash_connection_state(flashing::FlashConnectionStateEvent& evt);
  void start_erase();
  void erase_update(flashing::FlashEraseBlocksEvent& evt);
  void write_update(flashing::FlashWriteBlocksEvent& evt);
  void start_verify();
  void verify_update(flashing::FlashVerifyBlocksEvent& evt);
  void verify_finished(flashing::FlashVerifyFinishedEvent& evt);
  void start_repair(const std::vector<int>& pages);
  void repair_update(flashing::FlashRepairBlocksEvent& evt);
  void repair_finished(flashing::FlashRepairFinishedEvent& evt);

  Logger logger;
  std::shared_ptr<devicelink::Connection> connection;
  std::shared_ptr<flashing::FlashConnection> flashConnection;
  int verificationErrors = 0;
  bool disconnectAfterConnect = false;
  std::optional<std::vector<std::uint8_t>> firmware;
  // Signed releases: the keys trusted (--trust-key and the built-in ones),
  // whether a signature is required, and what the opened image's signature
  // says (absent for an image that is not signed or not checked).
  std::vector<flashing::PublicKey> trustedKeys;
  bool requireSigned = false;
  std::optional<flashing::ReleaseFacts> release;
  // The final component of the opened file's name, for the update record.
  wxString firmwareName;
  // Of the file as read, HEX text included, for the record.
  std::optional<std::string> firmwareFileSha256;
  // The decisions of the update under way or last run; absent before the first.
  std::optional<flashing::UpdateSequence> sequence;
  // The port whose boot loader answered after a failed Connect: set only in
  // the phase Recovery.
  std::optional<std::string> recoveryPort;
  // Replaced by tests so that no modal dialog runs.
  FileChooser chooseFile = show_file_dialog;
  ExitQuestion askExit = ask_exit_question;
  DowngradeQuestion askDowngrade = ask_downgrade_question;

  wxPanel* panel = nullptr;
  wxStaticText* portCaption = nullptr;
  wxBitmapButton* refreshButton = nullptr;
  PortSelect* portSelect = nullptr;
  wxButton* connectButton = nullptr;
  LED* connectedLed = nullptr;
  wxStaticText* driverType = nullptr;
  wxStaticText* driverSn = nullptr;
  wxStaticText* driverSoftware = nullptr;
  wxStaticText* fileName = nullptr;
  wxButton* fileOpenButton = nullptr;
  wxCheckBox* keepSettings = nullptr;
  wxButton* updateButton = nullptr;
  wxStaticText* textDoing = nullptr;
  wxGauge* progress = nullptr;
  LogCtrl* log = nullptr;

  wxBoxSizer* connectBox = nullptr;
  wxBoxSizer* fileBox = nullptr;
  wxBoxSizer* driverBox = nullptr;
  wxBoxSizer* updateBox = nullptr;
  wxBoxSizer* vbox = nullptr;
  wxBoxSizer* panelSizer = nullptr;

 private:
  void build_layout();
  void show_info(wxStaticText* label, const char* caption, const std::optional<DeviceInfo>& value);
  void show_progress(Progress counts, const std::optional<std::string>& message);
  // Starts the decisions of a new update and the journal's entry for it.
  void begin_update(const std::string& port);
  void carry_out(const flashing::UpdateActions& actions);
  // The device link was lost while switching: the attempt failed.
  void switching_failed(const std::string& message);
  // Once the update has an outcome, its row goes to the record.
  void finish_update_if_ended();
  void finish_if_ended(const flashing::UpdateSequence& decisions, UpdateJournal::Update update);
  // Update Firmware refused before anything reached the device: the attempt
  // still leaves its failed row, with the line the operator saw.
  void refused_update(const std::string& port, const std::string& line);
  // The connection that posted evt, among those this window made.
  std::shared_ptr<devicelink::Connection> source_of(const wxEvent& evt);
  // The reconnection after a successful flash has reported: it decides the
  // update's outcome, whichever connection the window shows by then.
  void reconnection_reported(flashing::UpdateSequence& decisions, UpdateJournal::Update update,
                             const std::shared_ptr<devicelink::Connection>& source, bool connected,
                             const std::string& message);

  // Every facade this window made, so none posts to it once it is gone.
  std::vector<std::weak_ptr<devicelink::Connection>> _connections;
  std::vector<std::weak_ptr<flashing::FlashConnection>> _flashConnections;
  // The port of the update under way, for the boot-loader link.
  std::string _updatePort;
  // The connection made after a successful flash to read the new firmware's
  // identity, until it has reported; only its report decides the update.
  std::shared_ptr<devicelink::Connection> _reconnection;
  // The journal's entry of the update in sequence.
  UpdateJournal::Update _update = 0;
  // Updates still waiting for their reconnection when the operator began
  // another elsewhere, oldest first: each keeps its decisions, its journal
  // entry and its reconnection until that reports.
  struct EarlierUpdate {
    flashing::UpdateSequence decisions;
    UpdateJournal::Update update;
    std::shared_ptr<devicelink::Connection> reconnection;
  };
  std::list<EarlierUpdate> _earlier;
  // How the flash worker drives the boot loader; its rate goes into the record.
  const flashing::FlashOptions _flashOptions{};
  std::unique_ptr<UpdateJournal> _journal;
};

// The window's places from the command line's options.
JournalPlaces journal_places(const WindowOptions& options);

// The main frame as the command line asks for it: its ports, its places,
// the keys read with the command line and whether signatures are required.
Frame* make_main_frame(const CommandLine& line);

// The caption of the box that shows a refusal of the command line.
inline const char* const START_REFUSAL_CAPTION = "Tarvex Firmware Update";
// Whether the toolkit has a display to show a box on: without one a refusal
// goes to standard error alone, and nothing waits for a box nobody sees.
bool display_available();
// A refusal of the command line (text as written to standard error) in a
// message box, for an operator who started the window from a menu or a
// shortcut and never sees standard error. Needs the toolkit started.
void show_start_refusal(const std::string& text);

// The exit status after a second request to stop, which ends the process at
// once.
inline constexpr int EXIT_STOPPED_TWICE = 130;

// SIGTERM, SIGHUP and Ctrl+C (the console's close on Windows) close the
// window as a confirmed close does; a second request ends the process at
// once. The signals must have been blocked (platform::block_stop_signals)
// before the toolkit started its threads.
void close_on_stop_requests();

class App : public wxApp {
 public:
  bool OnInit() override;

  // The command line as the entry point has read it, keys included; absent
  // when the application was started some other way, and OnInit reads it.
  static std::optional<CommandLine> commandLine;

  Frame* frame = nullptr;
  static Frame* mainFrame;
};

}  // namespace window
