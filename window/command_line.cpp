/*
 * Turns the program's arguments into window options, a list of trusted keys and, where the run
 * should end at once, an exit code. A first pass over the arguments looks for help and version
 * alone; a second fills in the options and ports. After that come the checks that need the
 * finished options: the record address and its spool, in builds with TARVEX_WINDOW_RECORD, and
 * then the reading of the key files. A failure in any of these steps puts a message on err and
 * sets exit code 2, while an empty exit code tells the entry point to start the window.
 */
#include "window/command_line.h"

#include "flashing/release_check.h"
#include "platform/version.h"
#ifdef TARVEX_WINDOW_RECORD
#include "record/server_record.h"
#endif

namespace window {

namespace {

constexpr const char* PROGRAM = "tarvex-flash-firmware";

// The option names here are plain text, not tied to the comparisons in parse_command_line, so a
// new or renamed option has to be changed in both places.
constexpr const char* HELP_TEXT =
    "Usage: tarvex-flash-firmware [OPTION] [PORT...]\n"
    "Update the firmware of a Tarvex laser-diode driver device through its serial\n"
    "port, in a window: open a firmware image (Intel HEX or raw binary), choose the\n"
    "device's port, Connect, then Update Firmware.\n"
    "\n"
    "The port list shows the serial ports found on this computer (USB serial\n"
    "adapters; on Windows, the COM ports). Each PORT named on the command line,\n"
    "such as an on-board port or a pseudo-terminal, joins that list.\n"
    "\n"
    "By default the window keeps nothing: no log file, no record, no settings.\n"
    "\n"
    "Options:\n"
    "  --log-dir DIR  write a log file of every session into DIR (created if\n"
    "                 missing; the newest 100 are kept)\n"
    "  --record FILE  add one row per update to the SQLite record FILE, the same\n"
    "                 table as tarvex-update's\n"
    "  --record URI   the same on the plant's record server (postgresql://... or\n"
    "                 a key=value connection string), through the spool\n"
    "  --spool FILE   with a server address: the SQLite file in which rows wait\n"
    "                 until the server has them\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "  --trust-key FILE  trust firmware images signed with this minisign public\n"
    "                 key (.pub); the signature is IMAGE.minisig; repeatable\n"
    "  --require-signed  open only images with a valid signature from a trusted key\n"
    "\n"
    "Examples:\n"
    "  tarvex-flash-firmware              the ports found on this computer\n"
    "  tarvex-flash-firmware /dev/ttyS0   also the on-board port ttyS0\n"
    "  tarvex-flash-firmware COM3         also COM3 (Windows)\n"
    "\n"
    "A station's shortcut that keeps the logs and the record:\n"
    "  tarvex-flash-firmware --log-dir /srv/tarvex/logs --record /srv/tarvex/updates.sqlite\n"
    "  tarvex-flash-firmware.exe --log-dir D:\\Tarvex\\logs --record D:\\Tarvex\\updates.sqlite\n"
    "\n"
    "On Linux the serial ports belong to the group dialout: join it with\n"
    "'sudo usermod -aG dialout $USER', then log in again.\n";

// Returns the exit code so that a caller can print and assign it in one expression. The entry
// points compare the code with 2 to decide whether to show the message in a box as well.
int usage_error(std::ostream& err, const std::string& problem) {
  err << PROGRAM << ": " << problem << "\n"
      << "Try '" << PROGRAM << " --help' for more information.\n";
  return 2;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  CommandLine result;
  // Runs over all arguments before any is judged, so "--bogus --help" prints the help and exits
  // with 0 instead of reporting the unknown option.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      out << HELP_TEXT;
      result.exitCode = 0;
      return result;
    }
    if (arg == "-V" || arg == "--version") {
      out << PROGRAM << ' ' << platform::RELEASE_VERSION << '\n';
      result.exitCode = 0;
      return result;
    }
  }
  auto& options = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Matched whole, since it takes no value: "--require-signed=1" ends as an unknown option.
    if (arg == "--require-signed") {
      options.requireSigned = true;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    // Fresh for each argument, so it holds a value only when this one is --trust-key.
    std::optional<std::string> key;
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first '=', so a value may contain more of them: "--record=host=db" gives
    // "--record" and "host=db".
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--log-dir") target = &options.logDir;
    if (name == "--record") target = &options.recordFile;
    if (name == "--spool") target = &options.spoolFile;
    if (name == "--trust-key") target = &key;
    if (target) {
      // Only the separate form refuses a value that starts with a dash; "--log-dir=-logs" is
      // accepted.
      if (!value) {
        // "--log-dir --record FILE" lacks its folder: an option is no argument.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
          result.exitCode = usage_error(err, "option '" + name + "' needs an argument");
          return result;
        }
        // Steps past the value, or the next round would take it for a port.
        value = args[++i];
      }
      // Catches "--log-dir=" as well as an empty separate argument, which passes the check above.
      if (value->empty()) {
        result.exitCode = usage_error(err, "option '" + name + "' needs an argument");
        return result;
      }
      *target = *value;
      // Keys add up, whereas a repeated --log-dir, --record or --spool replaces the earlier value.
      if (key) options.trustKeys.push_back(*key);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      result.exitCode = usage_error(err, "unknown option '" + arg + "'");
      return result;
    }
    // Order and repeats are kept here; port_source_with sorts the list and drops duplicates.
    options.ports.push_back(arg);
  }
#ifdef TARVEX_WINDOW_RECORD
  // An address that can never work is found before any window exists; what
  // is said of it never holds its password.
  if (options.recordFile && record::is_server_target(*options.recordFile)) {
    try {
      record::check_address(*options.recordFile);
    } catch (const record::RecordError& e) {
      result.exitCode = usage_error(err, e.what());
      return result;
    }
  }
  // Rows for a server wait in a file first, and the window names no file of
  // its own accord.
  if (options.recordFile && record::is_server_target(*options.recordFile) && !options.spoolFile) {
    result.exitCode =
        usage_error(err, "option '--record' with a server address needs '--spool FILE'");
    return result;
  }
#endif
  // A key that cannot be read is found before any window exists.
  try {
    result.trustedKeys = flashing::trusted_keys(flashing::built_in_keys(), options.trustKeys);
  } catch (const flashing::ReleaseFormatError& e) {
    // Leaves out usage_error's pointer to --help but keeps its exit code, so the entry points
    // treat both alike.
    err << PROGRAM << ": " << e.what() << '\n';
    result.exitCode = 2;
  }
  return result;
}

// Does the whole parse, key files included, and keeps only the exit code; a caller that needs the
// options or keys must use parse_command_line.
std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) {
  return parse_command_line(args, out, err).exitCode;
}

}  // namespace window
