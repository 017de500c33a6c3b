/*
 * Reads the station's options through CLI11 and settles whether the program goes on or ends at
 * once. The parser fills the options held in the returned struct, from the arguments and the
 * station file alike, and the station's own rules are checked only after that parse has succeeded.
 * Each refusal goes through one helper that prints the problem and yields status 2. A separate
 * function turns accepted options into the text that names where the record is kept.
 */
#include "station/station_options.h"

#include <CLI/CLI.hpp>
#include <filesystem>

#include "platform/files.h"
#include "platform/version.h"
#include "record/server_record.h"

namespace station {

namespace {

// Works on the path's text alone, so the file need not exist yet and symbolic links stay
// unresolved: "../line3.sqlite" in /srv/tarvex/run becomes /srv/tarvex/line3.sqlite. If the
// working folder cannot be determined, the path comes back as given.
std::string full_path(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(platform::file_path(path), error);
  if (error) return path;
  return platform::file_name_text(absolute.lexically_normal().make_preferred());
}

int usage_error(std::ostream& err, const std::string& problem) {
  err << problem << "\nRun with --help for more information.\n";
  return 2;
}

}  // namespace

// An unset exitCode in the result means the options were accepted; every early return sets it
// first.
StationCommandLine parse_station_command_line(const std::vector<std::string>& args,
                                              std::ostream& out, std::ostream& err) {
  StationCommandLine line;
  CLI::App app{
      "The station window: line mode for the people who run the line. Updates each unit as it "
      "is plugged into one of the fixtures' ports (names or quoted shell patterns, present or "
      "not), one tile per fixture, and keeps a record of every unit.",
      PROGRAM};
  app.footer(
      "A station keeps a record: --record FILE or --record ADDRESS (with --spool FILE), or\n"
      "--no-record, must be given.\n"
      "\n"
      "Station file: --config FILE.toml holds the same options, one per line, their long\n"
      "names as keys (image and port too); an unknown key is a usage error:\n"
      "  image = \"/srv/tarvex/firmware-2.4.0.hex\"\n"
      "  port = [\"/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0\", \"COM4\"]\n"
      "  record = \"/srv/tarvex/line3.sqlite\"\n"
      "  keep-settings = true\n"
      "\n"
      "Examples:\n"
      "  tarvex-station --record line3.sqlite firmware.hex '/dev/serial/by-id/*FT232R*'\n"
      "  tarvex-station --config /srv/tarvex/line3.toml\n"
      "  tarvex-station.exe --config D:\\Tarvex\\line3.toml\n"
      "\n"
      "Exit status: as line mode's: 0 when every updated unit was ok, 1 otherwise,\n"
      "2 for a command line or station file that is refused, 130 after a close while the\n"
      "shift was already ending.");
  app.set_version_flag("-V,--version", std::string(PROGRAM) + " " + platform::RELEASE_VERSION);
  const tools::RunOptionHandles handles = tools::add_run_options(app, line.options, true);
  // A station's working folder may be one the operator cannot write: the
  // record is never a default there.
  handles.record->default_str("");
  handles.record->type_name("FILE|ADDRESS");
  app.set_config("--config", "", "Read the options from this station file (TOML)")
      ->check(CLI::ExistingFile);
  // An unknown key then makes the parse throw, so it ends in the catch below with status 2.
  app.allow_config_extras(CLI::config_extras_mode::error);

  // CLI11's vector overload takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::vector<char*> argv;
  std::string program = PROGRAM;
  argv.push_back(program.data());
  // argv holds pointers into these strings, so the copy must stay alive and unchanged until the
  // masking in the catch is done.
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::ParseError& e) {
    // Help and version also arrive as exceptions, told apart by their exit code of 0.
    if (e.get_exit_code() == 0) {
      app.exit(e, out, err);
      line.exitCode = 0;
      return line;
    }
    line.exitCode =
        usage_error(err, tools::masked_for(e.what(), static_cast<int>(argv.size()), argv.data()));
    return line;
  }
  if (const auto* config = app.get_config_ptr(); config && config->count() > 0)
    line.configFile = config->as<std::string>();
  // The count includes a value from the station file, so a record named only there is enough.
  if (handles.record->count() == 0 && !line.options.noRecord) {
    line.exitCode = usage_error(err,
                                "A station keeps a record: give --record FILE (or a record "
                                "server's address), or --no-record.");
    return line;
  }
  // Entries are counted as given, a pattern as one: 16 pass, 17 are refused.
  if (line.options.ports.size() > MOST_FIXTURES) {
    line.exitCode =
        usage_error(err, "A station has at most " + std::to_string(MOST_FIXTURES) + " fixtures; " +
                             std::to_string(line.options.ports.size()) + " ports are given.");
    return line;
  }
  return line;
}

// noRecord is tested first, so a record file given beside it is not shown.
std::string record_place(const tools::RunOptions& options) {
  if (options.noRecord) return "no record (--no-record)";
  if (record::is_server_target(options.recordFile))
    return record::shown_address(options.recordFile) + ", waiting in " +
           full_path(options.spoolFile);
  return full_path(options.recordFile);
}

}  // namespace station
