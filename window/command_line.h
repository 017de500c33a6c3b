// The window's own command-line options, answered before any window exists:
// --help and --version need no display, and nothing that starts with a dash
// is a port name.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace window {

// args without the program name. Prints the help or the version to out, or a
// usage error to err, and gives the exit code; absent when the window should
// start (every argument is then a port name).
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err);

// The options of signed releases, and the port names among the arguments.
struct ReleaseOptions {
  std::vector<std::string> trustKeys;  // --trust-key FILE, in their order
  bool requireSigned = false;          // --require-signed
  std::vector<std::string> ports;      // everything else
};
ReleaseOptions release_options(const std::vector<std::string>& args);

}  // namespace window
