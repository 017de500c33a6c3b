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

}  // namespace window
