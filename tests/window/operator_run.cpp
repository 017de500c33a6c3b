// Runs the operator's sequence on the real window by itself: open an image,
// connect, tick Keep Device Settings if asked, press Update Firmware, wait for
// the end, optionally save a screenshot, then close the window as an
// operator would (answering Yes if asked) and end as the program does.
//
//   operator_run PORT IMAGE [--keep-settings] [--close-at PREFIX [--nth N]]
//                [--screenshot FILE] [--stall] [--log-dir DIR] [--record FILE]
//                [--spool FILE] [--silent-record-server] [--trust-key FILE]...
//                [--signal TERM|HUP|INT [--twice]] [--second-update] [--pane-shots PREFIX]
//
// --close-at closes the window as soon as a log line starting with PREFIX
// has been logged N times (default once), or at once for "<start>". --stall
// stands in a verdict of false for the first verification. Prints "CLOSING"
// on standard output right before the close request. --log-dir, --record and
// --spool are the program's own options. --silent-record-server (not on
// Windows) makes the record a server on this machine that takes the
// connection and never answers, the spool being the one given. --signal
// TERM|HUP|INT sends the process that signal instead of closing the window
// (and another one at once with --twice), through the window's own handling
// of the requests to stop. --second-update connects again after the first
// update and updates the unit once more. --pane-shots takes screenshots of the log pane
// at the end (see save_pane_shots).
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#endif

#include "platform/console.h"
#include "platform/signals.h"
#include "window/tarvex_flash_firmware.h"

namespace {

struct Options {
  std::string port;
  std::string image;
  bool keepSettings = false;
  std::string closeAt;
  int nth = 1;
  std::string screenshot;
  std::string paneShots;
  bool stall = false;
  int signal = 0;  // sent instead of the close
  bool secondUpdate = false;
  bool twice = false;
  window::WindowOptions window;
};

void save_screenshot(window::Frame* window, const std::string& file) {
  // Under Xvfb the log pane keeps rows it drew before the main loop was
  // blocked for the restart of the firmware; drawing it anew shows what it
  // holds. Then GTK gets a moment to finish drawing.
  window->log->Hide();
  window->log->Show();
  window->Layout();
  const auto until = wxGetLocalTimeMillis() + 500;
  while (wxGetLocalTimeMillis() < until) {
    wxYield();
    wxMilliSleep(10);
  }
  window->Update();
  const wxRect rect = window->GetScreenRect();
  wxBitmap bitmap(rect.GetWidth(), rect.GetHeight());
  wxMemoryDC memory(bitmap);
  wxScreenDC screen;
  memory.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetX(), rect.GetY());
  memory.SelectObject(wxNullBitmap);
  if (!bitmap.SaveFile(file, wxBITMAP_TYPE_PNG)) {
    std::fprintf(stderr, "operator_run: cannot write %s\n", file.c_str());
  }
}

// The pane's rectangle on the screen, as the display shows it now.
bool save_pane(window::Frame* window, const std::string& file) {
  const wxRect rect = window->log->GetScreenRect();
  wxBitmap bitmap(rect.GetWidth(), rect.GetHeight());
  wxMemoryDC memory(bitmap);
  wxScreenDC screen;
  memory.Blit(0, 0, rect.GetWidth(), rect.GetHeight(), &screen, rect.GetX(), rect.GetY());
  memory.SelectObject(wxNullBitmap);
  return bitmap.SaveFile(file, wxBITMAP_TYPE_PNG);
}

// Lets the window do all it has to (paint, idle) for a while.
void settle(int milliseconds) {
  const auto until = wxGetLocalTimeMillis() + milliseconds;
  while (wxGetLocalTimeMillis() < until) {
    wxYield();
    wxMilliSleep(10);
  }
}

// The bands of rows with ink in them, top to bottom: one per line of text
// drawn (the caret alone makes one for the empty line after the last).
std::vector<std::pair<int, int>> text_bands(const wxImage& image) {
  const int width = image.GetWidth(), height = image.GetHeight();
  const unsigned char* data = image.GetData();
  // The background is what shows left of the scroll bar, half-way down.
  const unsigned char* bg = data + 3 * (height / 2 * width + width - 30);
  std::vector<std::pair<int, int>> bands;
  int start = -1;
  for (int y = 0; y <= height; ++y) {
    bool ink = false;
    // The border at the left and the scroll bar at the right are no text.
    for (int x = 3; y < height && x < width - 20 && !ink; ++x) {
      const unsigned char* p = data + 3 * (y * width + x);
      ink = std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 60;
    }
    if (ink && start < 0) start = y;
    if (!ink && start >= 0) {
      bands.emplace_back(start, y);
      start = -1;
    }
  }
  return bands;
}

bool same_rows(const wxImage& image, std::pair<int, int> a, std::pair<int, int> b) {
  if (a.second - a.first != b.second - b.first) return false;
  const std::size_t row = 3 * static_cast<std::size_t>(image.GetWidth());
  return std::memcmp(image.GetData() + row * a.first, image.GetData() + row * b.first,
                     row * (a.second - a.first)) == 0;
}

// Whether the pane shows its last lines, each once: two bands of the bottom
// look alike exactly when their lines of text are the same. Looked at from
// the bottom up to the first line that may wrap (or the top). Empty: it
// does; else what is wrong.
std::string pane_rows_problem(window::Frame* window, const wxImage& image) {
  window::LogCtrl* pane = window->log;
  std::vector<std::string> lines;
  {
    const std::string value = pane->GetValue().utf8_string();
    std::size_t start = 0;
    for (std::size_t end; (end = value.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(value.substr(start, end - start));
    lines.push_back(value.substr(start));  // after the last line feed: the caret's
  }
  auto bands = text_bands(image);
  if (!bands.empty() && bands.front().first == 0) bands.erase(bands.begin());  // cut at the top
  const int room = pane->GetClientSize().GetWidth() - 40;
  std::vector<std::size_t> line;  // bands from the bottom: their line's index
  for (std::size_t k = 0; k < bands.size() && k < lines.size(); ++k) {
    const std::size_t i = lines.size() - 1 - k;
    if (pane->GetTextExtent(wxString::FromUTF8(lines[i])).GetWidth() > room) break;
    line.push_back(i);
  }
  if (line.size() < 5)
    return "too few lines of text were found in the pane (" + std::to_string(bands.size()) +
           " bands, " + std::to_string(line.size()) + " lines)";
  for (std::size_t a = 0; a < line.size(); ++a) {
    for (std::size_t b = a + 1; b < line.size(); ++b) {
      const auto& bandA = bands[bands.size() - 1 - a];
      const auto& bandB = bands[bands.size() - 1 - b];
      const bool textSame = lines[line[a]] == lines[line[b]];
      if (same_rows(image, bandA, bandB) != textSame)
        return "the rows at " + std::to_string(bandA.first) + " and " +
               std::to_string(bandB.first) + " px " + (textSame ? "differ" : "look alike") +
               ", their lines being \"" + lines[line[a]] + "\" and \"" + lines[line[b]] + "\"";
    }
  }
  return "";
}

// The pane once the window is idle, as it shows itself (PREFIX-shown.png),
// then after every window on the display was told to draw itself anew
// (xrefresh: PREFIX-refreshed.png), its text (PREFIX-text.txt), and whether
// its rows show each of its last lines once (PREFIX-rows.txt: "ok", or what
// is wrong).
void save_pane_shots(window::Frame* window, const std::string& prefix) {
  settle(700);
  bool saved = save_pane(window, prefix + "-shown.png");
  if (std::system("xrefresh") != 0) std::fprintf(stderr, "operator_run: xrefresh failed\n");
  settle(700);
  saved = save_pane(window, prefix + "-refreshed.png") && saved;
  if (!saved) std::fprintf(stderr, "operator_run: cannot write %s-*.png\n", prefix.c_str());
  const wxImage shown(wxString::FromUTF8(prefix + "-shown.png"), wxBITMAP_TYPE_PNG);
  const std::string problem = shown.IsOk() ? pane_rows_problem(window, shown) : "no screenshot";
  const std::string verdict = problem.empty() ? "ok" : problem;
  const std::string value = window->log->GetValue().utf8_string();
  for (const auto& [name, content] : {std::pair{"-text.txt", &value}, {"-rows.txt", &verdict}}) {
    FILE* file = std::fopen((prefix + name).c_str(), "wb");
    if (!file) continue;
    std::fwrite(content->data(), 1, content->size(), file);
    std::fclose(file);
  }
}

class OperatorRun : public wxApp, public window::LogSubscriber {
 public:
  bool OnInit() override {
    if (!parse()) return false;
#if wxUSE_LIBPNG  // the Windows build of wxWidgets has no PNG, and takes no screenshot
    wxImage::AddHandler(new wxPNGHandler);
#endif
    frame = new window::Frame("Tarvex Firmware Update", wxSize(800, 600),
                              window::port_source_with({_options.port}),
                              window::journal_places(_options.window));
    try {
      frame->trustedKeys =
          flashing::trusted_keys(flashing::built_in_keys(), _options.window.trustKeys);
    } catch (const flashing::ReleaseFormatError& e) {
      std::fprintf(stderr, "operator_run: %s\n", e.what());
      return false;
    }
    frame->requireSigned = flashing::built_in_require_signed();
    frame->chooseFile = [path = _options.image](wxWindow*) {
      return std::optional<wxString>(wxString::FromUTF8(path));
    };
    frame->askExit = [](wxWindow*) {
      platform::print_line("QUESTION answered Yes");
      return wxYES;
    };
    frame->logger.register_(this);
    frame->Show();
    SetTopWindow(frame);
    window::close_on_stop_requests();
    CallAfter([this] { begin(); });
    return true;
  }

  void log(const std::string& line) override {
    if (_closing) return;
    // Reactions run after the handler that logged the line, as the next
    // clicks of an operator would.
    if (!_options.closeAt.empty() && line.rfind(_options.closeAt, 0) == 0 &&
        ++_closeMatches == _options.nth) {
      CallAfter([this] { close(); });
      return;
    }
    const std::string established = "Connection established to device on port ";
    if (line.rfind(established, 0) == 0) ++_established;
    if (line.rfind("Firmware Build Time:", 0) == 0 && _established == 1 && !_updatePressed) {
      _updatePressed = true;
      CallAfter([this] { press_update(); });
    }
    // The second update: connected anew once the first has ended.
    if (_options.secondUpdate && line == "Connection closed." && _established == 2 &&
        !_secondConnect) {
      _secondConnect = true;
      CallAfter([this] { click(frame->connectButton); });
      return;
    }
    if (line.rfind("Firmware Build Time:", 0) == 0 && _established == 3 && !_secondPressed) {
      _secondPressed = true;
      CallAfter([this] { press_update(); });
    }
    if (_options.stall && line == "Verifying firmware..." && !_stalled) {
      _stalled = true;
      wxQueueEvent(frame,
                   new flashing::FlashVerifyFinishedEvent("Verification ERROR.", false, false));
    }
    // The sequence has ended: success with its reconnection closed, a give
    // up, or a failure that left the window idle.
    const int lastEstablished = _options.secondUpdate ? 4 : 2;
    const bool done = (line == "Connection closed." && _established == lastEstablished) ||
                      line.rfind("Could not connect", 0) == 0 || line.rfind("Error: ", 0) == 0 ||
                      line.find(" was lost.") != std::string::npos ||
                      (line == "Connection closed." && _gaveUp);
    if (line.rfind("The firmware of your device still has errors.", 0) == 0) _gaveUp = true;
    if (done && _options.closeAt.empty()) CallAfter([this] { finish(); });
  }

 private:
  bool parse() {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(argv[i].utf8_string());
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
      if (args[i] == "--keep-settings") {
        _options.keepSettings = true;
      } else if (args[i] == "--close-at") {
        _options.closeAt = value();
      } else if (args[i] == "--nth") {
        _options.nth = std::stoi(value());
      } else if (args[i] == "--screenshot") {
        _options.screenshot = value();
      } else if (args[i] == "--pane-shots") {
        _options.paneShots = value();
      } else if (args[i] == "--stall") {
        _options.stall = true;
      } else if (args[i] == "--log-dir") {
        _options.window.logDir = value();
      } else if (args[i] == "--record") {
        _options.window.recordFile = value();
      } else if (args[i] == "--spool") {
        _options.window.spoolFile = value();
      } else if (args[i] == "--silent-record-server") {
        if (!silent_record_server()) return false;
      } else if (args[i] == "--signal") {
        const std::string name = value();
#ifndef _WIN32
        _options.signal = name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : SIGINT;
#endif
      } else if (args[i] == "--second-update") {
        _options.secondUpdate = true;
      } else if (args[i] == "--twice") {
        _options.twice = true;
      } else if (args[i] == "--trust-key") {
        _options.window.trustKeys.push_back(value());
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 2) {
      std::fprintf(stderr,
                   "usage: operator_run PORT IMAGE [--keep-settings] [--close-at PREFIX [--nth N]] "
                   "[--screenshot FILE] [--stall] [--log-dir DIR] [--record FILE] [--spool FILE] "
                   "[--silent-record-server] [--trust-key FILE]...\n");
      return false;
    }
    _options.port = positional[0];
    _options.image = positional[1];
    return true;
  }

  // A socket that listens and never accepts: the system completes the
  // connection, and the client waits for an answer that never comes.
  bool silent_record_server() {
#ifdef _WIN32
    std::fprintf(stderr, "operator_run: --silent-record-server is not built here\n");
    return false;
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("operator_run: silent record server");
      return false;
    }
    // Kept open until the process ends.
    _options.window.recordFile =
        "postgresql://station@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
        "/tarvex?connect_timeout=60&sslmode=disable";
    return true;
#endif
  }

  void click(wxButton* button) {
    if (!button->IsEnabled()) {
      platform::print_line("operator_run: " + button->GetLabel().utf8_string() + " is disabled");
      return;
    }
    wxCommandEvent ev(wxEVT_BUTTON, button->GetId());
    ev.SetEventObject(button);
    button->ProcessWindowEvent(ev);
  }

  void begin() {
    if (_options.closeAt == "<start>") {
      close();
      return;
    }
    click(frame->fileOpenButton);
    // Other ports may be listed first (Windows always has COM1): chosen as
    // an operator chooses it.
    auto* ports = frame->portSelect;
    const int index = ports->FindString(wxString::FromUTF8(_options.port), true);
    if (index == wxNOT_FOUND) {
      platform::print_line("operator_run: the port " + _options.port + " is not listed");
    } else if (ports->GetSelection() != index) {
      ports->SetSelection(index);
      wxCommandEvent ev(wxEVT_CHOICE, ports->GetId());
      ev.SetInt(index);
      ev.SetEventObject(ports);
      ports->ProcessWindowEvent(ev);
    }
    click(frame->connectButton);
  }

  void press_update() {
    frame->keepSettings->SetValue(_options.keepSettings);
    click(frame->updateButton);
  }

  void finish() {
    if (!_options.screenshot.empty()) save_screenshot(frame, _options.screenshot);
    if (!_options.paneShots.empty()) save_pane_shots(frame, _options.paneShots);
    close();
  }

  void close() {
    if (_closing) return;
    _closing = true;
    platform::print_line("CLOSING");
#ifndef _WIN32
    if (_options.signal) {
      ::kill(::getpid(), _options.signal);
      // Another signal: two of one kind pending at once would be one.
      if (_options.twice) ::kill(::getpid(), _options.signal == SIGHUP ? SIGTERM : SIGHUP);
      return;
    }
#endif
    frame->Close();
  }

  window::Frame* frame = nullptr;
  Options _options;
  int _closeMatches = 0;
  int _established = 0;
  bool _updatePressed = false;
  bool _secondConnect = false;
  bool _secondPressed = false;
  bool _stalled = false;
  bool _gaveUp = false;
  bool _closing = false;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(OperatorRun);

int main(int argc, char** argv) {
  // As the program itself: before the toolkit starts its threads.
  platform::block_stop_signals();
  return wxEntry(argc, argv);
}
