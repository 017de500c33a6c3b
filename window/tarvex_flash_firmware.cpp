#include "window/tarvex_flash_firmware.h"

#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/statline.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "devicelink/comm.h"
#include "flashing/bootloader_probe.h"
#include "flashing/image_check.h"
#include "flashing/image_file.h"
#include "platform/files.h"
#include "platform/intel_hex.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/text_format.h"
#include "window/command_line.h"
#include "window/refresh_icon.h"

namespace window {

namespace {

constexpr int BORDER = 4;

std::string to_text(const DeviceInfo& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return std::get<std::string>(value);
}

std::optional<DeviceInfo> info(const std::optional<int>& value) {
  if (!value) return std::nullopt;
  return DeviceInfo(std::int64_t{*value});
}

std::optional<DeviceIdentity> identity_of(const std::shared_ptr<devicelink::Driver>& driver) {
  if (!driver) return std::nullopt;
  return DeviceIdentity{driver->deviceType, driver->serialNumber, driver->softwareVersion,
                        driver->buildId, driver->buildTime};
}

// Drops the facades that are gone, then adds the new one.
template <typename Facade>
void track(std::vector<std::weak_ptr<Facade>>& facades, const std::shared_ptr<Facade>& facade) {
  std::erase_if(facades, [](const auto& weak) { return weak.expired(); });
  facades.push_back(facade);
}

// Paths go to the file layer in its encoding, to the operator as UTF-8.
std::string os_path(const wxString& path) {
#ifdef _WIN32
  // The file layer opens UTF-8 paths with the wide-character calls.
  return path.utf8_string();
#else
  return std::string(path.fn_str());
#endif
}

}  // namespace

PortSource port_source_with(std::vector<std::string> extraPorts) {
  return [extraPorts = std::move(extraPorts)] {
    auto ports = devicelink::enumerate_serial_ports();
    ports.insert(ports.end(), extraPorts.begin(), extraPorts.end());
    std::sort(ports.begin(), ports.end());
    // A port named on the command line may be found by discovery too.
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
  };
}

std::optional<wxString> show_file_dialog(wxWindow* parent) {
  wxFileDialog dialog(parent, FILE_DIALOG_MESSAGE, wxEmptyString, wxEmptyString,
                      FILE_DIALOG_WILDCARD, FILE_DIALOG_STYLE);
  if (dialog.ShowModal() == wxID_CANCEL) return std::nullopt;
  return dialog.GetPath();
}

int ask_exit_question(wxWindow* parent) {
  return wxMessageBox(EXIT_QUESTION_TEXT, EXIT_QUESTION_CAPTION, wxYES_NO | wxICON_QUESTION,
                      parent);
}

bool ask_downgrade_question(wxWindow* parent, const std::string& question) {
  wxMessageDialog box(parent, to_wx(question), DOWNGRADE_QUESTION_CAPTION,
                      wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  return box.ShowModal() == wxID_YES;
}

wxString to_wx(const std::string& text) {
  return wxString::FromUTF8(platform::utf8_repaired(text));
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
  for (const auto& port : ports) Append(to_wx(port));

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

void LogCtrl::log(const std::string& text) {
  if (!_topPending && !(IsShownOnScreen() && GetClientSize().y >= GetCharHeight())) {
    _topPending = true;
    Bind(wxEVT_IDLE, &LogCtrl::on_idle, this);
  }
  AppendText(to_wx(text) + "\n");
}

void LogCtrl::redraw_in_full() {
  // Unmapped and mapped again, the toolkit's text view lets go of the
  // pixels it keeps for scrolling, which a paint forced before it had laid
  // out its last lines left wrong; a refresh alone draws those pixels again.
  const bool focused = HasFocus();
  Hide();
  Show();
  if (focused) SetFocus();
}

void LogCtrl::on_idle(wxIdleEvent& evt) {
  evt.Skip();
  if (!IsShownOnScreen() || GetClientSize().y < GetCharHeight()) return;
  _topPending = false;
  Unbind(wxEVT_IDLE, &LogCtrl::on_idle, this);
  ShowPosition(0);
}

// --- Frame --------------------------------------------------------------------

Frame::Frame(const wxString& title, const wxSize& size, PortSource portSource, JournalPlaces places)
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
  // The journal's writer reports from its own thread; the line is logged on
  // this one. The journal is gone before this frame is, so no report
  // outlives it.
  const bool keepsLog = places.logDir.has_value();
  const auto passwordLine = password_line(places);
  _journal = std::make_unique<UpdateJournal>(std::move(places), [this](const std::string& line) {
    CallAfter([this, line] { logger.log(line); });
  });
  if (keepsLog) logger.register_(_journal.get());
  logger.log(INTRODUCTION_TEXT);
  if (passwordLine) logger.log(*passwordLine);

  build_layout();

  refreshButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { update_ports(&e); });
  portSelect->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) { choose_port(&e); });
  connectButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) { connect(&e); });
  fileOpenButton->Bind(wxEVT_BUTTON, &Frame::open_file, this);
  updateButton->Bind(wxEVT_BUTTON, &Frame::update_firmware, this);
  Bind(wxEVT_CLOSE_WINDOW, &Frame::on_window_close, this);

  panelSizer = new wxBoxSizer(wxVERTICAL);
  panelSizer->Add(panel, 1, wxALL | wxEXPAND, 0);
  SetSizer(panelSizer);

  check_connect_button();
}

Frame::~Frame() {
  // The workers outlive the window: from here on they post to nobody.
  for (const auto& weak : _connections) {
    if (auto facade = weak.lock()) facade->detach_parent();
  }
  for (const auto& weak : _flashConnections) {
    if (auto facade = weak.lock()) facade->detach_parent();
  }
  // An update cut short by closing the window is recorded as such; the
  // earlier one first, as it began first.
  const auto interrupted = [this](const flashing::UpdateSequence& decisions,
                                  UpdateJournal::Update update) {
    if (!_journal || !_journal->running(update)) return;
    const bool verified = decisions.step() == flashing::UpdateStep::Reconnecting;
    _journal->end(update, "interrupted",
                  verified ? CLOSED_BEFORE_RECONNECTION_TEXT : CLOSED_DURING_UPDATE_TEXT,
                  decisions.verifications(), decisions.repairs());
  };
  for (const auto& earlier : _earlier) interrupted(earlier.decisions, earlier.update);
  if (sequence) interrupted(*sequence, _update);
  if (_journal) {
    logger.unregister(_journal.get());
    // Writes what is queued, the row above last, before the frame goes.
    _journal.reset();
  }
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
  label->SetLabel(to_wx(text));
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
  // Another port, or the list made afresh: the boot loader found before may
  // not be the one selected now.
  recoveryPort.reset();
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
  auto file = flashing::read_image_file(os_path(*path), file_extension(*path).Lower() == ".hex");
  firmware = std::move(file.image);
  if (!firmware) {
    logger.log("Error while reading file '" + path->utf8_string() + "'.");
    logger.log(flashing::reason_line(file.reason));
  }
  // The file's bytes as read, HEX text included, against IMAGE.minisig beside it.
  release.reset();
  if (firmware) {
    const auto check =
        flashing::check_release_file(os_path(*path), file.fileBytes, trustedKeys, requireSigned);
    if (!check.line.empty()) logger.log(check.line);
    // The operator may simply have copied the image without its signature.
    if (!check.accepted() && check.missing)
      logger.log(flashing::no_signature_line(path->utf8_string()));
    if (!check.accepted()) firmware.reset();
    release = check.facts;
  }
  firmwareName = firmware ? base_name(*path) : wxString();
  firmwareFileSha256 =
      firmware ? UpdateJournal::file_sha256(file.fileBytes) : std::optional<std::string>();

  if (firmware) {
    fileName->SetLabel("File: " + base_name(*path) + " (" + std::to_string(firmware->size()) + ")");
  } else {
    fileName->SetLabel("File:");
  }
  Layout();
  if (connectedLed->GetState()) {
    // Opened after a refused image while the device link is up: the link
    // stays, so Connect stays off and Update Firmware follows the image.
    updateButton->Enable(firmware.has_value());
    return;
  }
  check_connect_button();
  // In Recovery the device still waits in its boot loader for an image.
  if (recoveryPort) updateButton->Enable(firmware.has_value());
}

void Frame::connect(wxCommandEvent*) {
  recoveryPort.reset();
  updateButton->Disable();
  connectButton->Disable();
  fileOpenButton->Disable();
  // Forward from Connect in tab order, wherever the focus was: a click and
  // the call after an update land on the same control.
  const auto& children = panel->GetChildren();
  auto next = std::find(children.begin(), children.end(), connectButton);
  if (next != children.end()) {
    next = std::find_if(std::next(next), children.end(),
                        [](wxWindow* child) { return child->CanAcceptFocusFromKeyboard(); });
    if (next != children.end()) (*next)->SetFocus();
  }
  // That paint also reaches the log pane, which may not have laid out the
  // lines just appended (after an update, the last ones before the
  // reconnection): drawn then, they would show twice until the pane is
  // drawn anew from its text.
  connectButton->Update();
  log->redraw_in_full();

  const int selection = portSelect->GetSelection();
  if (selection == wxNOT_FOUND) return;
  const std::string port = portSelect->GetString(selection).utf8_string();
  logger.log("Connecting to port " + port + "...");

  EVT_CONNECTION_STATE_EVENT(this, &Frame::connection_state, this);
  EVT_PROGRAMMING_MODE_EVENT(this, &Frame::programming_mode_entered, this);
  connection = devicelink::Connection::create(this, port, flashing::bootloader_answers);
  track(_connections, connection);
}

std::shared_ptr<devicelink::Connection> Frame::source_of(const wxEvent& evt) {
  for (const auto& weak : _connections) {
    auto facade = weak.lock();
    if (facade && facade->serial == evt.GetId()) return facade;
  }
  return nullptr;
}

void Frame::connection_state(devicelink::ConnectionStateEvent& evt) {
  for (auto it = _earlier.begin(); it != _earlier.end(); ++it) {
    if (evt.GetId() != it->reconnection->serial) continue;
    // The reconnection of an update followed by another already: it decides
    // its own update alone, says a failure, and lets go of its port.
    reconnection_reported(it->decisions, it->update, it->reconnection, evt.connected,
                          evt.message.value_or(""));
    if (!evt.connected) logger.log(evt.message.value_or(""));
    it->reconnection->disconnect();
    finish_if_ended(it->decisions, it->update);
    _earlier.erase(it);
    return;
  }
  if (_reconnection && evt.GetId() == _reconnection->serial) {
    // Only the reconnection's own report decides the update, never the next
    // report of whatever connection the operator has made meanwhile.
    const auto source = std::move(_reconnection);
    _reconnection.reset();
    if (sequence)
      reconnection_reported(*sequence, _update, source, evt.connected, evt.message.value_or(""));
    if (source != connection) {
      // The operator connected elsewhere during the reconnection: theirs
      // stays as it is, and the reconnection only lets go of its port. A
      // failure is still said: it decided the flashed unit's update.
      source->disconnect();
      if (!evt.connected) logger.log(evt.message.value_or(""));
      if (evt.connected) disconnectAfterConnect = false;
      finish_update_if_ended();
      return;
    }
  }
  if (!connection || evt.GetId() != connection->serial) {
    // An older attempt, replaced by a later Connect: it only lets go of its
    // port. Only the current connection drives the window.
    if (auto stale = source_of(evt)) stale->disconnect();
    return;
  }
  const std::string message = evt.message.value_or("");
  if (evt.connected) {
    connection_established(message);
    finish_update_if_ended();
  } else {
    connection->disconnect();
    connection_lost(message);
    if (evt.reason) logger.log("The port could not be opened: " + *evt.reason + ".");
    if (evt.bootloader) {
      enter_recovery(connection->port);
    } else if (!evt.reason && message.starts_with("Could not connect to device on port ")) {
      // Neither the firmware nor the boot loader answered on a port that opened.
      logger.log("Check that the device is switched on, that its cable is plugged in and that " +
                 connection->port + " is its port.");
    }
    switching_failed(message);
    finish_update_if_ended();
  }
}

void Frame::enter_recovery(const std::string& port) {
  logger.log("The boot loader of the device on port " + port +
             " answers: its firmware is missing or broken.");
  logger.log("Press Update Firmware to write the opened firmware image to it.");
  // connection_lost has made the rest of the phase: the port controls,
  // Open and Keep Device Settings on, Connect by its rule, LED off, no identity.
  recoveryPort = port;
  updateButton->Enable(firmware.has_value());
}

void Frame::connection_established(const std::string& message) {
  logger.log(message);
  portCaption->Disable();
  refreshButton->Disable();
  connectButton->Disable();
  portSelect->Disable();
  connectedLed->SetState(true);
  updateButton->Enable();

  // The worker wrote these before it posted the event being handled.
  const auto driver = connection->get_driver();
  if (driver) {
    set_device_infos(info(driver->deviceType), info(driver->serialNumber),
                     info(driver->softwareVersion));
    logger.log("Firmware ID: " + driver->buildId.value_or(""));
    logger.log("Firmware Build Time: " + driver->buildTime.value_or(""));
  }

  // A connection the operator made while the reconnection was still under
  // way is theirs: it stays.
  if (disconnectAfterConnect && !_reconnection) {
    disconnectAfterConnect = false;
    devicelink::ConnectionStateEvent closed(false, "Connection closed.");
    closed.SetId(connection->serial);
    connection_state(closed);
  }
}

void Frame::connection_lost(const std::string& message) {
  update_ports();
  logger.log(message);
  portCaption->Enable();
  refreshButton->Enable();
  check_connect_button();
  keepSettings->Enable();
  fileOpenButton->Enable();
  portSelect->Enable();
  connectedLed->SetState(false);
  updateButton->Disable();
  set_device_infos(std::nullopt, std::nullopt, std::nullopt);
}

void Frame::update_firmware(wxCommandEvent&) {
  // Checked before anything reaches the device: an image that cannot start
  // would leave it without a working firmware.
  const std::vector<std::uint8_t> none;
  if (const auto problem = flashing::image_problem(firmware ? *firmware : none)) {
    const std::string line = flashing::image_refusal_line(*problem);
    logger.log(line);
    refused_update(recoveryPort ? *recoveryPort : connection->port, line);
    // The phase stays; only another file can help, so Open is offered in
    // Connected too (Recovery has it already).
    if (connectedLed->GetState()) fileOpenButton->Enable();
    return;
  }
  const auto imageTypes = release ? release->deviceTypes : std::nullopt;
  if (recoveryPort) {
    if (const auto note = flashing::bootloader_type_note(imageTypes)) logger.log(*note);
    start_recovery_update();
    return;
  }
  // A signed image for other device types: nothing is sent, Connected stays.
  const auto driver = connection->get_driver();
  if (const auto refusal = flashing::device_type_refusal(
          imageTypes, driver ? driver->deviceType : std::nullopt, connection->port)) {
    logger.log(*refusal);
    refused_update(connection->port, *refusal);
    fileOpenButton->Enable();
    return;
  }
  // An older release goes on only when the operator says so; No is taken
  // as a refusal of the image, with the line a production run would give.
  const auto releaseVersion = release ? release->softwareVersion : std::nullopt;
  const auto deviceVersion = driver ? driver->softwareVersion : std::nullopt;
  if (const auto older = flashing::downgrade_of(releaseVersion, deviceVersion)) {
    const auto asked = connection;
    const bool yes = askDowngrade && askDowngrade(this, flashing::downgrade_question(*older));
    // The box runs the event loop: the link may have been lost meanwhile,
    // and that loss has been handled already.
    if (connection != asked || !connectedLed->GetState()) return;
    if (!yes) {
      const auto refusal = flashing::downgrade_refusal(releaseVersion, deviceVersion, false);
      logger.log(*refusal);
      refused_update(connection->port, *refusal);
      fileOpenButton->Enable();
      return;
    }
    logger.log(flashing::downgrade_allowed_line(*older));
  }
  begin_update(connection->port);
  updateButton->Disable();
  keepSettings->Disable();
  fileOpenButton->Disable();
  carry_out(sequence->update_firmware());
}

void Frame::start_recovery_update() {
  const std::string port = *recoveryPort;
  recoveryPort.reset();
  begin_update(port);
  // The device already waits in its boot loader: no switch, straight on to
  // the flash sequence, with every control off as while flashing.
  portCaption->Disable();
  refreshButton->Disable();
  portSelect->Disable();
  connectButton->Disable();
  fileOpenButton->Disable();
  keepSettings->Disable();
  updateButton->Disable();
  carry_out(sequence->bootloader_found());
}

void Frame::begin_update(const std::string& port) {
  _updatePort = port;
  if (_reconnection && sequence && sequence->step() == flashing::UpdateStep::Reconnecting) {
    // The flashed unit has not answered yet: its decisions and its row wait
    // for its reconnection's report beside the new update.
    _earlier.push_back({std::move(*sequence), _update, std::move(_reconnection)});
    _reconnection.reset();
    // Its report closes nothing of the operator's.
    disconnectAfterConnect = false;
  }
  // Checked off from here on, so the box cannot change under the update.
  sequence.emplace(verificationErrors, keepSettings->GetValue(),
                   firmware ? *firmware : std::vector<std::uint8_t>{});
  if (release)
    sequence->set_target({port, release->deviceTypes, release->chipIds, release->softwareVersion});
  // In Recovery the device has not told who it is.
  const auto before =
      connection && connectedLed->GetState() ? identity_of(connection->get_driver()) : std::nullopt;
  const auto started = _journal->begin(
      port, firmwareName.utf8_string(), firmware ? *firmware : std::vector<std::uint8_t>{},
      keepSettings->GetValue(), before, static_cast<int>(_flashOptions.baudrate));
  _update = started.update;
  if (started.line) logger.log(*started.line);
  _journal->image_file(_update, firmwareFileSha256);
  if (release)
    _journal->signed_release(_update, release->version, release->keyId, release->softwareVersion);
}

void Frame::refused_update(const std::string& port, const std::string& line) {
  const auto before =
      connection && connectedLed->GetState() ? identity_of(connection->get_driver()) : std::nullopt;
  // No boot loader was asked: no rate.
  const auto started = _journal->begin(port, firmwareName.utf8_string(),
                                       firmware ? *firmware : std::vector<std::uint8_t>{},
                                       keepSettings->GetValue(), before, std::nullopt);
  if (started.line) logger.log(*started.line);
  _journal->image_file(started.update, firmwareFileSha256);
  if (release)
    _journal->signed_release(started.update, release->version, release->keyId,
                             release->softwareVersion);
  _journal->end(started.update, "failed", line, 0, 0);
}

void Frame::carry_out(const flashing::UpdateActions& actions) {
  using Kind = flashing::UpdateAction::Kind;
  for (const auto& action : actions) {
    switch (action.kind) {
      case Kind::Log:
        logger.log(action.text);
        break;
      case Kind::SetProgrammingMode:
        connection->set_programming_mode();
        break;
      case Kind::CloseDeviceLink:
        connection->disconnect();
        break;
      case Kind::OpenBootloader:
        open_bootloader(_updatePort);
        break;
      case Kind::KeepSettings:
        flashConnection->keep_settings(action.keep);
        break;
      case Kind::StartApplication:
        flashConnection->start_application();
        break;
      case Kind::Erase:
        start_erase();
        break;
      case Kind::Write:
        EVT_FLASH_WRITE_BLOCKS_EVENT(this, &Frame::write_update, this);
        flashConnection->write();
        break;
      case Kind::Verify:
        start_verify();
        break;
      case Kind::Repair:
        start_repair(action.pages);
        break;
      case Kind::CloseBootloader:
        flashConnection->disconnect();
        break;
      case Kind::ConnectionLost:
        connection_lost(action.text);
        break;
      case Kind::Reconnect:
        disconnectAfterConnect = true;
        // The pane is drawn now, as it stands: nothing repaints it while the
        // GUI thread sleeps.
        log->ShowPosition(log->GetLastPosition());
        log->Refresh();
        log->Update();
        // The new firmware needs a moment to start before it can answer.
        wxMilliSleep(1000);
        {
          const auto before = connection;
          connect();
          if (connection != before) _reconnection = connection;
        }
        // Whatever was appended while the GUI thread slept is drawn as the
        // pane holds it.
        log->redraw_in_full();
        break;
    }
  }
  finish_update_if_ended();
}

void Frame::switching_failed(const std::string& message) {
  if (!sequence) return;
  if (sequence->step() == flashing::UpdateStep::Switching && _journal->running(_update)) {
    // The device never reached its boot loader: the flash was not touched,
    // but the attempt failed all the same.
    _journal->end(_update, "failed", message, 0, 0);
  }
}

void Frame::reconnection_reported(flashing::UpdateSequence& decisions, UpdateJournal::Update update,
                                  const std::shared_ptr<devicelink::Connection>& source,
                                  bool connected, const std::string& message) {
  if (decisions.step() != flashing::UpdateStep::Reconnecting) return;
  std::optional<int> typeAfter, versionAfter;
  if (connected) {
    // Written by the reconnection's worker before it posted its report.
    if (const auto after = identity_of(source->get_driver()))
      _journal->identity_after(update, *after);
    if (const auto driver = source->get_driver()) {
      typeAfter = driver->deviceType;
      versionAfter = driver->softwareVersion;
    }
  }
  // Only lines come back (the type and version after the update): they
  // belong in the pane even when the operator has connected elsewhere
  // meanwhile.
  carry_out(decisions.reconnection_state(connected, message, typeAfter, versionAfter));
}

void Frame::finish_update_if_ended() {
  if (sequence) finish_if_ended(*sequence, _update);
}

void Frame::finish_if_ended(const flashing::UpdateSequence& decisions,
                            UpdateJournal::Update update) {
  if (!_journal->running(update)) return;
  const auto outcome = decisions.outcome();
  if (outcome == flashing::UpdateOutcome::Running) return;
  const bool ok = outcome == flashing::UpdateOutcome::Succeeded;
  _journal->end(update, ok ? "ok" : "failed", ok ? "" : decisions.failure(),
                decisions.verifications(), decisions.repairs());
}

void Frame::programming_mode_entered(devicelink::ProgrammingModeEvent& evt) {
  carry_out(sequence->programming_mode_entered(evt.message.value_or("")));
}

void Frame::open_bootloader(const std::string& port) {
  EVT_FLASH_CONNECTION_STATE_EVENT(this, &Frame::flash_connection_state, this);
  flashConnection = flashing::FlashConnection::create(this, port, firmware, _flashOptions);
  track(_flashConnections, flashConnection);
}

void Frame::flash_connection_state(flashing::FlashConnectionStateEvent& evt) {
  carry_out(sequence->flash_connection_state(evt.connected, evt.message.value_or(""), evt.flashSize,
                                             evt.pageSize, evt.chipId));
}

void Frame::show_progress(Progress counts, const std::optional<std::string>& message) {
  progress->SetRange(static_cast<int>(counts.total));
  progress->SetValue(static_cast<int>(counts.done));
  textDoing->SetLabel(to_wx(message.value_or("")));
  // The text line is centred anew for its new length.
  vbox->Layout();
}

void Frame::start_erase() {
  EVT_FLASH_ERASE_BLOCKS_EVENT(this, &Frame::erase_update, this);
  flashConnection->erase_blocks(120);
}

void Frame::erase_update(flashing::FlashEraseBlocksEvent& evt) {
  carry_out(sequence->erase_update(evt.finished));
  show_progress({.done = evt.nErased, .total = evt.nTotal}, evt.message);
}

void Frame::write_update(flashing::FlashWriteBlocksEvent& evt) {
  carry_out(sequence->write_update(evt.finished));
  show_progress({.done = evt.nWritten, .total = evt.nTotal}, evt.message);
}

void Frame::start_verify() {
  EVT_FLASH_VERIFY_BLOCKS_EVENT(this, &Frame::verify_update, this);
  EVT_FLASH_VERIFY_FINISHED_EVENT(this, &Frame::verify_finished, this);
  flashConnection->verify();
}

void Frame::verify_update(flashing::FlashVerifyBlocksEvent& evt) {
  show_progress({.done = evt.nVerified, .total = evt.nTotal}, evt.message);
}

void Frame::verify_finished(flashing::FlashVerifyFinishedEvent& evt) {
  // A verdict of false leaves nothing to do: the update stalls there.
  carry_out(
      sequence->verify_finished(evt.message.value_or(""), evt.ok.value_or(false), evt.rewrite));
}

void Frame::start_repair(const std::vector<int>& pages) {
  EVT_FLASH_REPAIR_BLOCKS_EVENT(this, &Frame::repair_update, this);
  EVT_FLASH_REPAIR_FINISHED_EVENT(this, &Frame::repair_finished, this);
  flashConnection->rewrite(pages);
}

void Frame::repair_update(flashing::FlashRepairBlocksEvent& evt) {
  show_progress({.done = evt.nWritten, .total = evt.nTotal}, evt.message);
}

void Frame::repair_finished(flashing::FlashRepairFinishedEvent&) {
  // The next verification judges whether the repair took.
  carry_out(sequence->repair_finished());
}

void Frame::on_window_close(wxCloseEvent& evt) {
  if (flashConnection && flashConnection->connected && evt.CanVeto()) {
    if (askExit(this) != wxYES) {
      evt.Veto();
      return;
    }
  }
  // Nothing is stopped first: the workers end with the process.
  evt.Skip();
}

// --- App ----------------------------------------------------------------------

Frame* App::mainFrame = nullptr;

JournalPlaces journal_places(const WindowOptions& options) {
  JournalPlaces places;
  if (options.logDir) places.logDir = platform::file_path(*options.logDir);
  if (options.recordFile) places.recordFile = platform::file_path(*options.recordFile);
  if (options.spoolFile) places.spoolFile = platform::file_path(*options.spoolFile);
  return places;
}

Frame* make_main_frame(const CommandLine& line) {
  auto* frame = new Frame("Tarvex Firmware Update", wxSize(800, 600),
                          port_source_with(line.options.ports), journal_places(line.options));
  frame->trustedKeys = line.trustedKeys;
  frame->requireSigned = line.options.requireSigned || flashing::built_in_require_signed();
  return frame;
}

bool display_available() {
#ifdef __WXMSW__
  return true;
#else
  // The variables through which the toolkit finds its display; without
  // either it cannot open one.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
#endif
}

void show_start_refusal(const std::string& text) {
  std::string shown = text;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  wxMessageDialog box(nullptr, to_wx(shown), START_REFUSAL_CAPTION, wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
}

std::optional<CommandLine> App::commandLine;

void close_on_stop_requests() {
  // One request at a time, on the watcher's thread alone.
  platform::watch_stop_signals([requests = 0](platform::StopRequest) mutable {
    if (++requests > 1) {
      std::fflush(nullptr);
      platform::exit_now(EXIT_STOPPED_TWICE);
    }
    // On the GUI thread, as the operator's close confirmed: nothing can be
    // asked of someone who is not there, so the close cannot be refused; an
    // update in progress is recorded as interrupted, every row is written,
    // and the process ends as after any close.
    wxTheApp->CallAfter([] {
      const std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
      for (wxWindow* window : windows) window->Close(true);
    });
    wxWakeUpIdle();
  });
}

bool App::OnInit() {
  CommandLine line;
  if (commandLine) {
    line = *commandLine;
  } else {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i].utf8_string());
    // The entry point has answered help, version and usage errors already.
    std::ostringstream ignored;
    line = parse_command_line(args, ignored, ignored);
  }
  if (line.exitCode) return false;

  frame = make_main_frame(line);
  mainFrame = frame;
#ifdef __WXMSW__
  // The program's own icon in the title bar and the task bar: every size of
  // its icon resource, so that Windows picks the small and the large one.
  frame->SetIcons(wxIconBundle("AAAA_TARVEX", nullptr));
#endif
  frame->Show(true);
  SetTopWindow(frame);
  close_on_stop_requests();
  return true;
}

}  // namespace window
