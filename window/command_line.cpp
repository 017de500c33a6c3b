#include "window/command_line.h"

#include "flashing/release_check.h"
#include "platform/version.h"

namespace window {

namespace {

constexpr const char* PROGRAM = "tarvex-flash-firmware";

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
    "Options:\n"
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
    "On Linux the serial ports belong to the group dialout: join it with\n"
    "'sudo usermod -aG dialout $USER', then log in again.\n";

}  // namespace

std::optional<int> answer_command_line(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      out << HELP_TEXT;
      return 0;
    }
    if (arg == "-V" || arg == "--version") {
      out << PROGRAM << ' ' << platform::RELEASE_VERSION << '\n';
      return 0;
    }
  }
  const ReleaseOptions release = release_options(args);
  if (!args.empty() && args.back() == "--trust-key") {
    err << PROGRAM << ": option '--trust-key' needs a key file\n";
    return 2;
  }
  try {
    flashing::trusted_keys(flashing::built_in_keys(), release.trustKeys);
  } catch (const flashing::ReleaseFormatError& e) {
    err << PROGRAM << ": " << e.what() << '\n';
    return 2;
  }
  for (const std::string& arg : release.ports) {
    if (arg.size() > 1 && arg[0] == '-') {
      err << PROGRAM << ": unknown option '" << arg << "'\n"
          << "Try '" << PROGRAM << " --help' for more information.\n";
      return 2;
    }
  }
  return std::nullopt;
}

ReleaseOptions release_options(const std::vector<std::string>& args) {
  ReleaseOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--trust-key" && i + 1 < args.size()) {
      options.trustKeys.push_back(args[++i]);
    } else if (args[i] == "--require-signed") {
      options.requireSigned = true;
    } else if (args[i] != "--trust-key") {
      options.ports.push_back(args[i]);
    }
  }
  return options;
}

}  // namespace window
