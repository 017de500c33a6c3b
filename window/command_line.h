// The window's own command-line options, answered before any window exists:
// --help and --version need no display, a missing option argument is a usage
// error before anything is shown, and nothing that starts with a dash is a
// port name.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "flashing/release_check.h"

namespace window {

// What the command line asks of the window. By default the window keeps no
// file at all: the session log and the update record only where named here.
struct WindowOptions {
  std::vector<std::string> ports;         // joined to the discovered ports
  std::optional<std::string> logDir;      // --log-dir DIR: one session log per start
  std::optional<std::string> recordFile;  // --record FILE|URI: one row per update
  std::optional<std::string> spoolFile;   // --spool FILE: where rows for a server wait
  std::vector<std::string> trustKeys;     // --trust-key FILE, in their order
  bool requireSigned = false;             // --require-signed
};

struct CommandLine {
  // Set when the program should end at once with this exit code (help,
  // version, usage error); the window starts otherwise.
  std::optional<int> exitCode;
  WindowOptions options;
  // The keys the window trusts: the built-in ones and those of the key
  // files, read here once, so a file that changes or goes away after the
  // start changes nothing.
  std::vector<flashing::PublicKey> trustedKeys;
};

// args without the program name. Prints the help or the version to out, or a
// usage error to err.
CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err);

// The same, for the entry point: the exit code, absent when the window should start.
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err);

}  // namespace window
