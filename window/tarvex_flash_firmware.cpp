#include "window/tarvex_flash_firmware.h"

#include <wx/filedlg.h>
#include <wx/statline.h>

#include <algorithm>

#include "devicelink/comm.h"
#include "platform/files.h"
#include "platform/intel_hex.h"
#include "window/refresh_icon.h"

namespace window {

namespace {

constexpr int BORDER = 4;

std::string to_text(const DeviceInfo& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return std::get<std::string>(value);
}

// Paths go to the OS in its file-name encoding, to the operator as UTF-8.
std::string os_path(const wxString& path) { return std::string(path.fn_str()); }

}  // namespace

PortSource port_source_with(std::vector<std::string> extraPorts) {
  return [extraPorts = std::move(extraPorts)] {
    auto ports = devicelink::enumerate_serial_ports();
    ports.insert(ports.end(), extraPorts.begin(), extraPorts.end());
    std::sort(ports.begin(), ports.end());
    return ports;
  };
}

std::optional<wxString> show_file_dialog(wxWindow* parent) {
  wxFileDialog dialog(parent, FILE_DIALOG_MESSAGE, wxEmptyString, wxEmptyString,
                      FILE_DIALOG_WILDCARD, FILE_DIALOG_STYLE);
  if (dialog.ShowModal() == wxID_CANCEL) return std::nullopt;
  return dialog.GetPath();
}

wxString base_name(const wxString& path) {
#ifdef _WIN32
  const auto slash = path.find_last_of("/\\");
#else
  const auto slash = path.find_last_of('/');
#endif
  return slash == wxString::npos ? path : path.substr(slash + 1);
}

wxString file_extension(const wxString& path) {
  const wxString name = base_name(path);
  const auto dot = name.find_last_of('.');
  if (dot == wxString::npos) return wxString();
  const wxString stem = name.substr(0, dot);
  if (stem.find_first_not_of('.') == wxString::npos) return wxString();  // ".hex", "..x"
  return name.substr(dot);
}

// --- PortSelect ---------------------------------------------------------------

PortSelect::PortSelect(wxWindow* parent, PortSource source, const wxArrayString& choices)
    : wxChoice(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, choices),
      _source(std::move(source)) {
  update_ports();
}

void PortSelect::update_ports() {
  const auto ports = _source ? _source() : std::vector<std::string>{};
  std::optional<wxString> remembered;
  if (GetSelection() != wxNOT_FOUND) remembered = GetStringSelection();

  Clear();
  for (const auto& port : ports) Append(wxString::FromUTF8(port));

  if (remembered) {
    const int found = FindString(*remembered);  // ignores case
    if (found != wxNOT_FOUND) SetSelection(found);
  }
  if (GetSelection() == wxNOT_FOUND && GetCount() > 0) SetSelection(0);
}

// --- LogCtrl ------------------------------------------------------------------

LogCtrl::LogCtrl(wxWindow* parent, long style, Logger* logger)
    : wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style) {
  if (logger) logger->register_(this);
}

void LogCtrl::log(const std::string& text) { AppendText(wxString::FromUTF8(text) + "\n"); }

// --- Frame --------------------------------------------------------------------

Frame::Frame(const wxString& title, const wxSize& size, PortSource portSource)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, size) {
  SetMinSize(wxSize(600, 400));

  panel = new wxPanel(this);
  portCaption = new wxStaticText(panel, wxID_ANY, "Serial port:");
  refreshButton = new wxBitmapButton(panel, wxID_ANY, refresh_bitmap());
  portSelect = new PortSelect(panel, std::move(portSource));
  connectButton = new wxButton(panel, wxID_ANY, "Connect");
  connectedLed = new LED(panel);
  driverType = new wxStaticText(panel, wxID_ANY, wxEmptyString);
  driverSn = new wxStaticText(panel, wxID_ANY, wxEmptyString);
  driverSoftware = new wxStaticText(panel, wxID_ANY, wxEmptyString);
  set_device_infos(std::nullopt, std::nullopt, std::nullopt);
  fileName = new wxStaticText(panel, wxID_ANY, "File:", wxDefaultPosition, wxDefaultSize,
                              wxST_ELLIPSIZE_MIDDLE);
  fileOpenButton = new wxButton(panel, wxID_ANY, "Open Firmware File...");
  keepSettings = new wxCheckBox(panel, wxID_ANY, "Keep Device Settings");
  updateButton = new wxButton(panel, wxID_ANY, "Update Firmware");
  updateButton->Disable();
  textDoing = new wxStaticText(panel, wxID_ANY, "...", wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL);
  progress = new wxGauge(panel, wxID_ANY, 100);

  log = new LogCtrl(panel, wxTE_MULTILINE | wxTE_READONLY, &logger);
  logger.log(INTRODUCTION_TEXT);

  build_layout();

  refreshButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { update_ports(&e); });
  portSelect->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) { choose_port(&e); });
  connectButton->Bind(wxEVT_BUTTON, &Frame::connect, this);
  fileOpenButton->Bind(wxEVT_BUTTON, &Frame::open_file, this);
  updateButton->Bind(wxEVT_BUTTON, &Frame::update_firmware, this);
  Bind(wxEVT_CLOSE_WINDOW, &Frame::on_window_close, this);

  panelSizer = new wxBoxSizer(wxVERTICAL);
  panelSizer->Add(panel, 1, wxALL | wxEXPAND, 0);
  SetSizer(panelSizer);

  check_connect_button();
}

Frame::~Frame() {
  // The pane is a child window and outlives this frame's members.
  if (log) logger.unregister(log);
}

void Frame::build_layout() {
  fileBox = new wxBoxSizer(wxHORIZONTAL);
  fileBox->Add(fileOpenButton, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  fileBox->Add(fileName, 2, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);

  connectBox = new wxBoxSizer(wxHORIZONTAL);
  connectBox->Add(portCaption, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  connectBox->Add(refreshButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  connectBox->Add(portSelect, 2, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  connectBox->Add(connectButton, 2, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  connectBox->Add(connectedLed, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, BORDER);

  driverBox = new wxBoxSizer(wxHORIZONTAL);
  driverBox->Add(driverType, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  driverBox->Add(driverSn, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  driverBox->Add(driverSoftware, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);

  updateBox = new wxBoxSizer(wxHORIZONTAL);
  updateBox->Add(keepSettings, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);
  updateBox->Add(updateButton, 1, wxALL | wxALIGN_CENTER_VERTICAL, BORDER);

  vbox = new wxBoxSizer(wxVERTICAL);
  vbox->Add(fileBox, 1, wxALL | wxEXPAND, BORDER);
  vbox->Add(new wxStaticLine(panel), 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(connectBox, 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(driverBox, 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(new wxStaticLine(panel), 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(updateBox, 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(new wxStaticLine(panel), 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(textDoing, 0, wxALIGN_CENTRE_HORIZONTAL | wxALL, BORDER);
  vbox->Add(progress, 0, wxALL | wxEXPAND, BORDER);
  vbox->Add(log, 5, wxALL | wxEXPAND, BORDER);
  panel->SetSizer(vbox);
  panel->Layout();
}

void Frame::show_info(wxStaticText* label, const char* caption,
                      const std::optional<DeviceInfo>& value) {
  if (!value) {
    label->Disable();
    label->SetLabel(caption);
    return;
  }
  const std::string text = std::string(caption) + " " + to_text(*value);
  label->Enable();
  logger.log(text);
  label->SetLabel(wxString::FromUTF8(text));
}

void Frame::set_device_infos(const std::optional<DeviceInfo>& deviceType,
                             const std::optional<DeviceInfo>& serialNumber,
                             const std::optional<DeviceInfo>& softwareVersion) {
  show_info(driverType, "Device Type:", deviceType);
  show_info(driverSn, "Serial Number:", serialNumber);
  show_info(driverSoftware, "Software Version:", softwareVersion);
}

void Frame::update_ports(wxCommandEvent* evt) {
  portSelect->update_ports();
  choose_port(evt);
}

void Frame::choose_port(wxCommandEvent*) {
  updateButton->Disable();
  check_connect_button();
}

void Frame::check_connect_button() {
  connectButton->Enable(firmware.has_value() && portSelect->GetSelection() != wxNOT_FOUND);
}

void Frame::open_file(wxCommandEvent&) {
  const std::optional<wxString> path = chooseFile ? chooseFile(this) : std::nullopt;
  if (!path) return;

  firmware.reset();
  // Case-blind: an upper-case ".HEX" read raw would put the file's text into flash.
  if (file_extension(*path).Lower() == ".hex") {
    try {
      firmware = platform::read_intel_hex_file(os_path(*path)).data;
    } catch (const platform::HexReadError&) {
      // The image stays absent; the operator is told below.
    }
  } else {
    firmware = platform::read_file_bytes(os_path(*path));
  }
  if (!firmware) logger.log("Error while reading file '" + path->utf8_string() + "'.");

  if (firmware) {
    fileName->SetLabel("File: " + base_name(*path) + " (" + std::to_string(firmware->size()) + ")");
  } else {
    fileName->SetLabel("File:");
  }
  Layout();
  check_connect_button();
}

void Frame::connect(wxCommandEvent&) {
  // Connecting to the device arrives with the device link.
}

void Frame::update_firmware(wxCommandEvent&) {
  // The flash sequence arrives with the boot-loader client.
}

void Frame::on_window_close(wxCloseEvent& evt) {
  // Nothing can be running yet that a close would interrupt.
  evt.Skip();
}

// --- App ----------------------------------------------------------------------

Frame* App::mainFrame = nullptr;

bool App::OnInit() {
  std::vector<std::string> extraPorts;
  for (int i = 1; i < argc; ++i) extraPorts.push_back(argv[i].utf8_string());

  frame = new Frame("Tarvex Firmware Update", wxSize(800, 600), port_source_with(extraPorts));
  mainFrame = frame;
  frame->Show(true);
  SetTopWindow(frame);
  return true;
}

}  // namespace window
