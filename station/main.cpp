// tarvex-station: the command line is read and checked before the toolkit
// starts, so --help and --version need no display, and a refusal is told on
// standard error and, where there is a display, in a box before any window.
#include <wx/app.h>
#include <wx/init.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "station/station_app.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

namespace {

// A program of the Windows GUI subsystem starts without a console. Started
// from cmd or a shell, it writes to that console; output that is already
// redirected to a file or a pipe stays there.
bool attach_parent_console() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN)
    return false;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
  return true;
}

[[maybe_unused]] const bool consoleAttached = attach_parent_console();

// The arguments as UTF-8 from the wide command line.
std::vector<std::string> arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(wxString(wide[i]).utf8_string());
  ::LocalFree(wide);
  return args;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(station::StationApp);

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  platform::block_stop_signals();
  auto start = std::make_unique<station::StationStart>();
  std::ostringstream refusal;
  const auto status = station::prepare_station(arguments(), std::cout, refusal, *start);
  std::cerr << refusal.str() << std::flush;
  if (status) {
    // Started from a shortcut, the window has no console to say why.
    if (*status == 2 && wxEntryStart(instance, previous, commandLine, show)) {
      station::show_start_refusal(refusal.str());
      wxEntryCleanup();
    }
    return *status;
  }
  station::StationApp::start = std::move(start);
  return wxEntry(instance, previous, commandLine, show);
}

#else

wxIMPLEMENT_APP_NO_MAIN(station::StationApp);

int main(int argc, char** argv) {
  // Before any thread starts (the record's, the toolkit's, the units'), so
  // that the requests to stop reach the watcher alone.
  platform::block_stop_signals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto start = std::make_unique<station::StationStart>();
  std::ostringstream refusal;
  const auto status = station::prepare_station(args, std::cout, refusal, *start);
  std::cerr << refusal.str() << std::flush;
  if (status) {
    // Started from the desktop's menu, the station has no terminal to say why.
    if (*status == 2 && station::display_available() && wxEntryStart(argc, argv)) {
      station::show_start_refusal(refusal.str());
      wxEntryCleanup();
    }
    return *status;
  }
  station::StationApp::start = std::move(start);
  return wxEntry(argc, argv);
}

#endif
