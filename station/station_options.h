// The station window's command line: every option of line mode, from the
// command line or a station file (--config FILE.toml), and the one the
// station adds to them, that a record must be named. Answered before any
// window exists; needs no display.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/line_options.h"

namespace station {

inline const char* const PROGRAM = "tarvex-station";
// The most fixtures the window lays out in its grid.
inline constexpr std::size_t MOST_FIXTURES = 16;

struct StationCommandLine {
  // Set when the program ends at once with this status (help, version, a
  // usage error); the window starts otherwise.
  std::optional<int> exitCode;
  tools::RunOptions options;
  // The station file the options came from, if any.
  std::string configFile;
};

// args without the program name. Prints the help or the version to out, a
// usage error to err, with the password of a server address masked.
StationCommandLine parse_station_command_line(const std::vector<std::string>& args,
                                              std::ostream& out, std::ostream& err);

// The record's place as the header shows it: the full path of a file, or a
// server's address without its password and the full path of its spool.
std::string record_place(const tools::RunOptions& options);

}  // namespace station
