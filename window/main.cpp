#include <wx/app.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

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
  if (const std::optional<int> code =
          window::answer_command_line(arguments(), std::cout, std::cerr)) {
    return *code;
  }
  return wxEntry(instance, previous, commandLine, show);
}

#else

wxIMPLEMENT_APP_NO_MAIN(window::App);

// --help and --version answer before the toolkit starts, so they work without
// a display (help2man runs them at build time).
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::optional<int> code = window::answer_command_line(args, std::cout, std::cerr)) {
    return *code;
  }
  return wxEntry(argc, argv);
}

#endif
