// The operator window: application object, main frame, port choice and log pane.
#pragma once

#include <wx/wx.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "window/led.h"
#include "window/update_logger.h"

namespace window {

// Where the port choice gets its names from; sorted byte-wise.
using PortSource = std::function<std::vector<std::string>()>;
// Asks the operator for a firmware file; absent when cancelled.
using FileChooser = std::function<std::optional<wxString>(wxWindow* parent)>;
// A device identity value: a number or a text.
using DeviceInfo = std::variant<std::int64_t, std::string>;

inline const char* const INTRODUCTION_TEXT =
    "Please disconnect the laser and the TEC from the device that you want to update. Then turn "
    "the device on and connect it to a serial port of this computer.";
inline const char* const FILE_DIALOG_MESSAGE = "Open Firmware file";
inline const char* const FILE_DIALOG_WILDCARD = "Firmware files (*.bin;*.hex)|*.hex;*.bin";
inline constexpr long FILE_DIALOG_STYLE = wxFD_OPEN | wxFD_FILE_MUST_EXIST;

// The discovered ports merged with extra names (say, given on the command line),
// as one sorted list made afresh at every call.
PortSource port_source_with(std::vector<std::string> extraPorts);
// The stock file-open dialog.
std::optional<wxString> show_file_dialog(wxWindow* parent);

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
  void log(const std::string& text) override;
};

class Frame : public wxFrame {
 public:
  Frame(const wxString& title, const wxSize& size, PortSource portSource = port_source_with({}));
  ~Frame() override;

  void set_device_infos(const std::optional<DeviceInfo>& deviceType,
                        const std::optional<DeviceInfo>& serialNumber,
                        const std::optional<DeviceInfo>& softwareVersion);
  void update_ports(wxCommandEvent* evt = nullptr);
  void choose_port(wxCommandEvent* evt = nullptr);
  void check_connect_button();

  // Handlers bound to the controls.
  void open_file(wxCommandEvent& evt);
  void connect(wxCommandEvent& evt);
  void update_firmware(wxCommandEvent& evt);
  void on_window_close(wxCloseEvent& evt);

  Logger logger;
  int verificationErrors = 0;
  bool disconnectAfterConnect = false;
  std::optional<std::vector<std::uint8_t>> firmware;
  // Replaced by tests so that no modal dialog runs.
  FileChooser chooseFile = show_file_dialog;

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
};

class App : public wxApp {
 public:
  bool OnInit() override;

  Frame* frame = nullptr;
  static Frame* mainFrame;
};

}  // namespace window
