/*
 * Takes the station from its arguments to a running shift and back to an exit status.
 * prepare_station checks the options, keys and image and fills a StationStart, which the entry
 * point stores in StationApp::start; OnInit moves it into open_station. That call builds the
 * window and runs the line on a detached thread, whose reports reach the window through a Relay.
 * Stop requests go the other way through Shift, and the final EndReport ends the program.
 */
#include "station/station_app.h"

#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/terminal.h"
#include "production/line_run.h"
#include "record/server_record.h"

namespace station {

namespace {

// One request to stop at a time reaches the run, whichever thread sends it:
// the window's or the signal watcher's.
struct Shift {
  // Set before the window or the signal watcher can call stop(), which uses it unchecked.
  production::LineRun* run = nullptr;
  std::shared_ptr<std::atomic<bool>> stopRequested;
  std::mutex stopLock;
  void stop(platform::StopRequest request, bool atOnce) {
    std::lock_guard guard(stopLock);
    // The flag is shared with the settings the run was built from, and is raised before the run is
    // told.
    stopRequested->store(true);
    run->request_stop(request);
    // A second request counts as one only close after the first; a close
    // while the shift ends is always the second.
    if (atOnce) run->request_stop(request);
  }
};

}  // namespace

// Problems with the record's password are only told on err and the start goes on; a refused key
// list or preparation returns 2, the status on which the entry point also shows a box.
std::optional<int> prepare_station(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err, StationStart& start) {
  start.line = parse_station_command_line(args, out, err);
  if (start.line.exitCode) return start.line.exitCode;
  const tools::RunOptions& options = start.line.options;
  if (!options.noRecord && record::is_server_target(options.recordFile) &&
      record::address_has_password(options.recordFile))
    err << record::PASSWORD_ON_COMMAND_LINE_TEXT << "\n";
  if (!options.noRecord)
    if (const auto problem = record::password_file_problem(options.recordFile))
      err << *problem << "\n";
  auto keyList = tools::run_keys(options);
  if (auto* reason = std::get_if<std::string>(&keyList)) {
    err << *reason << "\n";
    return 2;
  }
  const auto& keys = std::get<std::vector<flashing::PublicKey>>(keyList);
  const bool requireSigned = options.requireSigned || flashing::built_in_require_signed();
  auto preparation = tools::prepare_run(options, keys, requireSigned, true);
  if (auto* reason = std::get_if<std::string>(&preparation)) {
    err << *reason << "\n";
    return 2;
  }
  start.prepared = std::move(std::get<tools::PreparedRun>(preparation));
  HeaderFacts& facts = start.facts;
  facts.imageName = start.prepared.job.imageName;
  facts.imageSize = start.prepared.job.image.size();
  if (!start.prepared.releaseLine.empty()) {
    facts.signatureLines = {start.prepared.releaseLine};
  } else {
    // Not looked at for the run (no key is trusted): what --check says.
    const auto file = tools::read_image(options.imagePath);
    facts.signatureLines = flashing::check_release_report(options.imagePath, file.fileBytes, keys,
                                                          requireSigned, options.deviceType)
                               .lines;
  }
  facts.record = record_place(options);
  facts.waitingLine = start.prepared.waitingLine;
  return std::nullopt;
}

StationFrame* open_station(StationStart start, ShiftHooks hooks) {
  // Alive until the process ends: the run's threads, the signal watcher and
  // the window's last events may reach them until then.
  auto* relay = new Relay;
  auto* shift = new Shift;
  auto* owned = new StationStart(std::move(start));
  tools::route_diagnostic_lines(owned->line.options.verbose);

  production::UnitJob& job = owned->prepared.job;
  job.station = wxGetHostName().utf8_string();
  production::LineSettings settings = tools::line_settings(owned->line.options, owned->prepared);
  settings.observer = relay;
  settings.station.out = stdout;
  settings.station.info = stdout;
  if (hooks.endProcess) settings.station.endProcess = hooks.endProcess;
  // Runs after the defaults above, so a hook can override them, and before the flag is shared and
  // the run is built, so both see its changes.
  if (hooks.adjust) hooks.adjust(settings);
  shift->stopRequested = settings.station.stopRequested;
  shift->run = new production::LineRun(settings, tools::line_units(job));

  StationControls controls;
  controls.stop = [shift](bool atOnce) { shift->stop(platform::StopRequest::Interrupt, atOnce); };
  controls.askEndWhenDone = hooks.askEndWhenDone;
  // Read before the thread starts, which then carries a plain bool and need not touch the store.
  const bool forwards = owned->prepared.store && owned->prepared.store->forwards();
  controls.ended = hooks.ended ? hooks.ended : [](const EndReport& end) {
    std::fflush(nullptr);
    platform::exit_now(end.status);
  };

  // The window is attached before the run's thread starts; a report posted while there is no
  // target would be lost.
  auto* frame = new StationFrame(owned->facts, owned->line.options.ports, controls);
  relay->attach(frame);
  frame->Bind(wxEVT_DESTROY, [relay, frame](wxWindowDestroyEvent& event) {
    // Destroy events of child windows travel up to the frame as well; only its own may cut the
    // relay.
    if (event.GetEventObject() == frame) relay->detach();
    event.Skip();
  });
  if (hooks.watchSignals)
    platform::watch_stop_signals(
        [shift](platform::StopRequest request) { shift->stop(request, false); });

  std::thread([shift, relay, forwards] {
    const production::StationResult result = shift->run->run();
    // Either condition asks for an end at once, which the hook set in OnInit answers with exit_now
    // instead of closing the windows and leaving the main loop.
    relay->post(EndReport{result.status, result.leftBehind || forwards});
  }).detach();
  return frame;
}

bool display_available() {
#ifdef __WXMSW__
  return true;
#else
  // A variable that is set but empty counts as no display.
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
  wxMessageDialog box(nullptr, wxString::FromUTF8(shown), START_REFUSAL_CAPTION,
                      wxOK | wxICON_ERROR | wxCENTRE);
  box.ShowModal();
}

std::unique_ptr<StationStart> StationApp::start;

bool StationApp::OnInit() {
  // False makes wxWidgets leave without entering the main loop.
  if (!start) return false;
  ShiftHooks hooks;
  hooks.watchSignals = true;
  hooks.ended = [this](const EndReport& end) {
    std::fflush(nullptr);
    if (end.endAtOnce) platform::exit_now(end.status);
    // Kept for OnRun to return, which makes it the exit status of the process.
    _status = end.status;
    for (wxWindow* top : wxTopLevelWindows) top->Destroy();
    ExitMainLoop();
  };
  StationFrame* frame = open_station(std::move(*start), std::move(hooks));
  start.reset();
  frame->Show();
  SetTopWindow(frame);
  return true;
}

int StationApp::OnRun() {
  wxApp::OnRun();
  return _status;
}

}  // namespace station
