#include <wx/app.h>
#include <wx/init.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "window/command_line.h"
#include "window/tarvex_flash_firmware.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

namespace {

// A program of the Windows GUI subsystem starts without a console. Started
// from cmd or a shell, it writes its log lines to that console; output that
// is already redirected to a file or a pipe stays there.
bool attach_parent_console() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN) {
    return false;
  }
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
  return true;
}

// Before the application object exists, so that no line goes missing.
[[maybe_unused]] const bool consoleAttached = attach_parent_console();

// The arguments as UTF-8 from the wide command line: the narrow one is in the
// ANSI code page and loses every character outside it.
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

wxIMPLEMENT_APP_NO_MAIN(window::App);

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  std::ostringstream refusal;
  window::CommandLine line = window::parse_command_line(arguments(), std::cout, refusal);
  std::cerr << refusal.str() << std::flush;
  if (line.exitCode) {
    // Started from a shortcut, the window has no console to say why.
    if (*line.exitCode == 2 && wxEntryStart(instance, previous, commandLine, show)) {
      window::show_start_refusal(refusal.str());
      wxEntryCleanup();
    }
    return *line.exitCode;
  }
  window::App::commandLine = std::move(line);
  return wxEntry(instance, previous, commandLine, show);
}

#else

wxIMPLEMENT_APP_NO_MAIN(window::App);

// --help and --version answer before the toolkit starts, so they work without
// a display (help2man runs them at build time); so does a usage error, which
// needs one only for its box.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream refusal;
  window::CommandLine line = window::parse_command_line(args, std::cout, refusal);
  std::cerr << refusal.str() << std::flush;
  if (line.exitCode) {
    // Started from the desktop's menu, the window has no terminal to say
    // why: a usage error is shown in a box too, where there is a display.
    if (*line.exitCode == 2 && window::display_available() && wxEntryStart(argc, argv)) {
      window::show_start_refusal(refusal.str());
      wxEntryCleanup();
    }
    return *line.exitCode;
  }
  // Read once: the application takes the keys as read here.
  window::App::commandLine = std::move(line);
  // Before the toolkit starts its threads, so that the requests to stop
  // reach the watcher alone.
  platform::block_stop_signals();
  return wxEntry(argc, argv);
}

#endif
