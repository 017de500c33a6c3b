// What a console program needs of the terminal, the same on Linux and
// Windows (Ctrl+C and the other requests to stop: signals.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// True when stream is a terminal that takes the cursor movements that redraw
// lines in place. On Windows this turns them on for the console; a console
// that cannot take them, a pipe, a file or the null device gives false.
bool terminal_with_cursor_control(std::FILE* stream);

// Standard output becomes the null device (discard) or a copy of standard
// error, so that what libraries print there stays out of the program's own
// output; the returned stream writes to the original standard output. Null
// when that cannot be done; standard output is then unchanged.
std::FILE* divert_standard_output(bool discard);

// True when standard error is a terminal (a console on Windows).
bool standard_error_is_terminal();

// Ends the process at once with status: no destructors, no exit handlers,
// streams as flushed so far.
[[noreturn]] void exit_now(int status);

// The program's arguments as UTF-8, as argc and argv for a parser. On
// Windows they are taken from the wide command line: the narrow ones are in
// the ANSI code page and lose every character outside it.
class Utf8Arguments {
 public:
  Utf8Arguments(int argc, char** argv);
  Utf8Arguments(const Utf8Arguments&) = delete;
  Utf8Arguments& operator=(const Utf8Arguments&) = delete;
  int argc() const { return static_cast<int>(_args.size()); }
  char** argv() { return _pointers.data(); }

 private:
  std::vector<std::string> _args;
  std::vector<char*> _pointers;  // into _args, then a null
};

// While it lives, a Windows console shows what the program prints as UTF-8
// (messages name files by their UTF-8 names); the console gets its code page
// back afterwards. Nothing elsewhere.
class Utf8ConsoleOutput {
 public:
  Utf8ConsoleOutput();
  ~Utf8ConsoleOutput();
  Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
  Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

 private:
  unsigned _previous = 0;
};

}  // namespace platform
