/*
 * Gives the terminal helpers one set of definitions on Win32 and one on POSIX. Diverting standard
 * output swaps the descriptor underneath the stream, so output that bypasses stdio is moved as
 * well. The argument and console classes convert and restore something on Windows only; elsewhere
 * arguments are copied byte for byte and the console object does nothing.
 */
#include "platform/terminal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace platform {

#ifdef _WIN32

namespace {

bool is_console(HANDLE handle, DWORD* mode) {
  // GetConsoleMode fails for pipes, files and the null device, which makes it the test; mode is
  // meaningful only after true.
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, mode);
}

}  // namespace

bool terminal_with_cursor_control(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (!is_console(handle, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // A console without support refuses the flag, and that refusal is the answer.
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return is_console(::GetStdHandle(STD_ERROR_HANDLE), &mode);
}

std::FILE* divert_standard_output(bool discard) {
  // Text still buffered belongs to the original target, so it must leave before the descriptor
  // changes.
  std::fflush(stdout);
  const int original = ::_dup(::_fileno(stdout));
  if (original < 0) return nullptr;
  std::FILE* out = ::_fdopen(original, "w");
  if (!out) {
    ::_close(original);
    return nullptr;
  }
  const int target = discard ? ::_open("NUL", _O_WRONLY) : ::_dup(::_fileno(stderr));
  if (target >= 0) {
    ::_dup2(target, ::_fileno(stdout));
    ::_close(target);
  }
  return out;
}

void exit_now(int status) { ::_exit(status); }

namespace {

std::vector<std::string> wide_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    // With length -1 the count includes the null: "é" gives n = 3 for two bytes of text, and the
    // second call's null lands on the string's own terminator.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
}

}  // namespace

Utf8Arguments::Utf8Arguments(int argc, char** argv) : _args(wide_arguments(argc, argv)) {
  // Pointers are taken once _args is complete, as growing it later could move the strings and
  // leave them dangling.
  for (std::string& arg : _args) _pointers.push_back(arg.data());
  _pointers.push_back(nullptr);
}

Utf8ConsoleOutput::Utf8ConsoleOutput() : _previous(::GetConsoleOutputCP()) {
  ::SetConsoleOutputCP(CP_UTF8);
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
  if (_previous != 0) ::SetConsoleOutputCP(_previous);
}

#else

bool terminal_with_cursor_control(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

std::FILE* divert_standard_output(bool discard) {
  std::fflush(stdout);
  const int original = ::dup(STDOUT_FILENO);
  if (original < 0) return nullptr;
  std::FILE* out = ::fdopen(original, "w");
  if (!out) {
    ::close(original);
    return nullptr;
  }
  // Close-on-exec covers only this temporary descriptor; dup2 clears the flag on standard output,
  // so child processes still inherit that.
  const int target = discard ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                             : ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (target >= 0) {
    ::dup2(target, STDOUT_FILENO);
    ::close(target);
  }
  return out;
}

void exit_now(int status) { ::_exit(status); }

Utf8Arguments::Utf8Arguments(int argc, char** argv) : _args(argv, argv + argc) {
  for (std::string& arg : _args) _pointers.push_back(arg.data());
  _pointers.push_back(nullptr);
}

Utf8ConsoleOutput::Utf8ConsoleOutput() = default;
Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;

#endif

}  // namespace platform
