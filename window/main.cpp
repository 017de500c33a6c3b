#include <wx/app.h>

#include "window/tarvex_flash_firmware.h"

#ifdef _WIN32
#include <windows.h>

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

}  // namespace
#endif

wxIMPLEMENT_APP(window::App);
