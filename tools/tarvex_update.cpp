// tarvex-update: the production face of the firmware update. Updates the
// units on all given ports at once, each through the same sequence as the
// window, and keeps one record row per unit.
#include <wx/init.h>
#include <wx/utils.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flashing/bootloader_probe.h"
#include "flashing/image_check.h"
#include "flashing/image_file.h"
#include "flashing/release_check.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/port_names.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/version.h"
#include "production/line_run.h"
#include "production/record_commands.h"
#include "production/sha256.h"
#include "production/station_run.h"
#include "production/unit_update.h"
#include "record/open_record.h"
#include "record/server_record.h"

#ifdef TARVEX_HAVE_FLASHER_IMAGE
#include "flasher/flasher_image.h"
#endif

namespace {

using production::EXIT_ALL_OK;
using production::EXIT_UNIT_FAILED;
using production::EXIT_USAGE;
// The rates the boot loader detects from its synchronisation byte.
const std::vector<unsigned> BOOTLOADER_BAUDS{9600, 19200, 38400, 57600, 115200};

flashing::ImageFile read_image(const std::string& path) {
  std::string extension = platform::file_name_text(platform::file_path(path).extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return flashing::read_image_file(path, extension == ".hex");
}

// --check: what the window would say about the image and its signature, for a
// release script. 0: signed by a trusted key; 1: not signed; 2: not usable.
int check_image(const std::string& path, const std::vector<flashing::PublicKey>& keys,
                bool requireSigned, std::optional<int> deviceType) {
  const auto file = read_image(path);
  if (!file.image) {
    std::printf("Error while reading file '%s'.\n%s\n", path.c_str(),
                flashing::reason_line(file.reason).c_str());
    return EXIT_USAGE;
  }
  const auto& image = file.image;
  std::printf("File: %s (%zu)\n",
              platform::file_name_text(platform::file_path(path).filename()).c_str(),
              image->size());
  if (const auto problem = flashing::image_problem(*image)) {
    std::printf("%s\n", flashing::image_refusal_line(*problem).c_str());
    return EXIT_USAGE;
  }
  const auto report =
      flashing::check_release_report(path, file.fileBytes, keys, requireSigned, deviceType);
  for (const auto& line : report.lines) std::printf("%s\n", line.c_str());
  return report.status;
}

// A command line may hold a server address with its password: nothing the
// program prints about it shows the password, whatever part of the argument
// the parser quotes.
std::string masked_for(const std::string& text, int argc, char** argv) {
  std::string out = text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
      arg = arg.substr(eq + 1);
    if (!record::is_server_target(arg) || !record::address_has_password(arg)) continue;
    const std::string shown = record::shown_address(arg);
    for (auto at = out.find(arg); at != std::string::npos; at = out.find(arg, at + shown.size()))
      out.replace(at, arg.size(), shown);
    out = record::mask_password(out, arg);
  }
  return out;
}

// The RAM flasher's programs that this build carries, one per chip it serves.
flashing::FlasherProgramSource built_in_flasher_programs() {
#ifdef TARVEX_HAVE_FLASHER_IMAGE
  return [](std::uint16_t chipId) -> std::optional<flashing::FlasherProgram> {
    const auto image = flasher::flasher_image(chipId);
    if (!image) return std::nullopt;
    return flashing::FlasherProgram{{image->bytes.begin(), image->bytes.end()}, image->loadAddress};
  };
#else
  return {};
#endif
}

// Ends the process: the record's sending thread may still wait on the server
// inside the client library, and is never joined.
[[noreturn]] void end_without_joining(int status) {
  std::fflush(nullptr);
  platform::exit_now(status);
}

// Where the requests to stop go. They are watched from the start of every
// command, before any record is opened (which may wait on a server): until a
// run takes them over, a request ends the program at once with its line.
// Never destroyed: the watcher may call in until the process has ended.
struct StopRequests {
  std::mutex lock;
  std::function<void(platform::StopRequest)> run;
  std::string line = "Asked to stop before any unit was updated.";
};
StopRequests* const stopRequests = new StopRequests;

void watch_stop_requests() {
  platform::watch_stop_signals([](platform::StopRequest request) {
    std::unique_lock guard(stopRequests->lock);
    if (stopRequests->run) {
      stopRequests->run(request);
      return;
    }
    std::fprintf(stderr, "%s\n", stopRequests->line.c_str());
    end_without_joining(production::EXIT_INTERRUPTED);
  });
}

// What a request to stop says while no run has taken them.
void on_early_stop(const std::string& line) {
  std::lock_guard guard(stopRequests->lock);
  stopRequests->line = line;
}

// From here on the run handles the requests to stop.
void hand_stop_requests_to(std::function<void(platform::StopRequest)> run) {
  std::lock_guard guard(stopRequests->lock);
  stopRequests->run = std::move(run);
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{
      "Update the firmware of Tarvex devices on one or more serial ports at once, each unit "
      "the way the window does it, and keep a record of every unit."};
  app.footer(
      "Examples:\n"
      "  tarvex-update firmware.hex /dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0\n"
      "  tarvex-update -k --record line3.sqlite firmware.hex /dev/ttyUSB0 /dev/ttyUSB1\n"
      "  tarvex-update --json firmware.bin COM3 COM4 > results.jsonl\n"
      "  tarvex-update --trust-key release.pub --device-type 12 firmware.hex /dev/ttyUSB0\n"
      "  tarvex-update --line --record line3.sqlite firmware.hex '/dev/serial/by-id/*FT232R*'\n"
      "  tarvex-update --history 4711\n"
      "  tarvex-update --record 'postgresql://station@db.plant/tarvex?sslmode=verify-full' \\\n"
      "                firmware.hex /dev/ttyUSB0\n"
      "  tarvex-update --forward --record postgresql://station@db.plant/tarvex\n"
      "\n"
      "Exit status: 0 when every unit verified and answered with its new identity, 1 when any\n"
      "unit failed or was interrupted, 2 for a usage error, an image that cannot be read or\n"
      "fails the image check, a signature that is not valid, not trusted or (with\n"
      "--require-signed) missing, or a record that cannot be used as given; 130 after a\n"
      "second Ctrl+C, SIGTERM or SIGHUP, or after the first before any unit was started.\n"
      "Rows that wait for the record server do not change it. --forward: 0 when no row is\n"
      "left waiting or set aside; 1 when rows wait or are set aside, or the server cannot be\n"
      "reached (it gives up after 60 s); 2 for a wrong address or login. --history: 1 when\n"
      "the server cannot be reached (it gives up within 15 s). Both end at once with 130 on\n"
      "Ctrl+C, SIGTERM or SIGHUP.");
  app.set_version_flag("-V,--version", std::string("tarvex-update ") + platform::RELEASE_VERSION);

  bool keepSettings = false, noRecord = false, json = false, verbose = false, forward = false;
  std::string recordFile = record::DEFAULT_RECORD_FILE;
  std::string spoolFile = record::DEFAULT_SPOOL_FILE;
  std::string imagePath;
  std::vector<std::string> ports;
  std::optional<int> historySerial;
  app.add_flag("-k,--keep-settings", keepSettings,
               "Keep the device's settings pages, and check that they did not change");
  auto* recordOption =
      app.add_option("--record", recordFile,
                     "The record: an SQLite file, or a PostgreSQL server's address "
                     "(postgresql://... or postgres://...)")
          ->capture_default_str();
  auto* spoolOption =
      app.add_option("--spool", spoolFile,
                     "With a server address: the SQLite file in which rows wait until the "
                     "server has them")
          ->capture_default_str();
  app.add_flag("--no-record", noRecord, "Write no record")->excludes(recordOption, spoolOption);
  app.add_flag("--forward", forward,
               "Send the rows that wait in the spool to the record server, and exit");
  app.add_flag("--json", json,
               "Print each unit's result (with --history: each row) as one JSON object on one "
               "line");
  unsigned baud = 38400;
  app.add_option("--baud", baud,
                 "Baud rate of the boot-loader phase: 9600, 19200, 38400, 57600 or 115200")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            for (unsigned rate : BOOTLOADER_BAUDS)
              if (text == std::to_string(rate)) return {};
            return "'" + text +
                   "' is not a rate the boot loader detects: 9600, 19200, 38400, 57600 or 115200";
          },
          "RATE"))
      ->capture_default_str();
  std::string flasher = "rom";
  app.add_option("--flasher", flasher,
                 "How the flash is written: rom (the boot loader, at --baud) or ram (a flasher "
                 "program in the chip's RAM, at --flasher-baud; a unit it cannot serve is written "
                 "through the boot loader)")
      ->check(CLI::IsMember({"rom", "ram"}))
      ->capture_default_str();
  unsigned flasherBaud = flashing::DEFAULT_FLASHER_BAUD;
  app.add_option("--flasher-baud", flasherBaud,
                 "With --flasher ram: the line rate proposed first; 460800, 230400 and 115200 "
                 "follow when it is not confirmed")
      ->check(CLI::Range(115200u, 4000000u))
      ->type_name("RATE")
      ->capture_default_str();
  std::string verifyMode = "crc";
  app.add_option("--verify", verifyMode,
                 "With --flasher ram: crc (each page's CRC, computed on the chip) or read-back "
                 "(also read the whole image back)")
      ->check(CLI::IsMember({"crc", "read-back"}))
      ->capture_default_str();
  app.add_flag("-v,--verbose", verbose,
               "Also print the boot-loader client's and the device link's diagnostic lines on "
               "standard error, each after its port");
  auto* historyOption =
      app.add_option("--history", historySerial,
                     "Print the record (all, or one serial number's), newest first, and exit")
          ->expected(0, 1)
          ->type_name("[SERIAL]");
  std::vector<std::string> trustKeys;
  bool requireSigned = false;
  std::string checkImage;
  app.add_option("--trust-key", trustKeys,
                 "Trust the signatures of this minisign public key file (.pub); repeatable")
      ->allow_extra_args(false);
  app.add_flag("--require-signed", requireSigned,
               "Refuse images without a valid signature (IMAGE.minisig) from a trusted key");
  auto* checkOption = app.add_option(
      "--check", checkImage,
      "Print what the image and its signature amount to, and exit: 0 signed by a trusted key, "
      "1 not signed (or, with --device-type, not for that type), 2 not valid or not trusted; "
      "takes only --trust-key, --require-signed and --device-type besides");
  std::optional<int> deviceType;
  app.add_option("--device-type", deviceType,
                 "The device type this run updates: a unit in normal mode must report it, a "
                 "unit found in its boot loader is taken to be of it, and every unit must "
                 "report it after the update")
      ->type_name("N");
  bool allowDowngrade = false;
  app.add_flag("--allow-downgrade", allowDowngrade,
               "Also update a unit whose firmware reports a higher software version than the "
               "release names");
  bool line = false, again = false;
  auto* lineOption = app.add_flag(
      "--line", line,
      "Line mode: run until Ctrl+C, updating each unit as it is plugged into one of the "
      "ports (names or quoted shell patterns, present or not)");
  lineOption->excludes(historyOption)->excludes(checkOption)->excludes(app.get_option("--forward"));
  app.add_flag("--again", again, "Line mode: also update a unit that this run has already updated")
      ->needs(lineOption);
  app.add_option("IMAGE", imagePath, "Firmware image (.hex or raw .bin)");
  app.add_option("PORT", ports, "Serial ports of the units");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return EXIT_ALL_OK;
    }
    std::fprintf(stderr, "%s\nRun with --help for more information.\n",
                 masked_for(e.what(), argc, argv).c_str());
    return EXIT_USAGE;
  }
  // Before any record is opened: a server that completes the handshake and
  // then never answers must not keep Ctrl+C and SIGTERM from acting.
  watch_stop_requests();

  if (checkOption->count() > 0) {
    // An option that --check would not use must not look as if it had been
    // taken into account.
    for (const CLI::Option* option : app.get_options()) {
      const std::string name = option->get_name();
      if (option->count() == 0 || option == checkOption || option->get_positional() ||
          name == "--trust-key" || name == "--require-signed" || name == "--device-type")
        continue;
      std::fprintf(stderr,
                   "--check takes only --trust-key, --require-signed and --device-type: %s "
                   "cannot be used with it.\n",
                   name.c_str());
      return EXIT_USAGE;
    }
  }

  if (forward) {
    if (!record::is_server_target(recordFile) || !imagePath.empty() || historyOption->count() > 0) {
      std::fprintf(stderr,
                   "--forward takes --record with a server address (postgresql://...), "
                   "--spool, and no image or port.\n");
      return EXIT_USAGE;
    }
    if (record::address_has_password(recordFile))
      std::fprintf(stderr, "%s\n", record::PASSWORD_ON_COMMAND_LINE_TEXT);
    if (const auto problem = record::password_file_problem(recordFile))
      std::fprintf(stderr, "%s\n", problem->c_str());
    // A row the server has committed but the spool still holds is sent
    // again later and kept once: ending in the middle loses nothing.
    on_early_stop("Asked to stop: the rows not yet sent wait in " + spoolFile + ".");
    const auto result = production::forward_waiting_rows(recordFile, spoolFile);
    // The attempt's thread and the spool's may still be inside libpq after
    // the verdict: the process must not run the libraries' exit handlers
    // under them.
    end_without_joining(result.status);
  }
  if (record::is_server_target(recordFile) && record::address_has_password(recordFile))
    std::fprintf(stderr, "%s\n", record::PASSWORD_ON_COMMAND_LINE_TEXT);
  // Once, before any connection: libpq would say it at every one.
  if (const auto problem = record::password_file_problem(recordFile))
    std::fprintf(stderr, "%s\n", problem->c_str());

  std::vector<flashing::PublicKey> keys;
  try {
    keys = flashing::trusted_keys(flashing::built_in_keys(), trustKeys);
  } catch (const flashing::ReleaseFormatError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return EXIT_USAGE;
  }
  requireSigned = requireSigned || flashing::built_in_require_signed();
  if (checkOption->count() > 0) {
    if (!imagePath.empty() || historyOption->count() > 0) {
      std::fprintf(stderr, "--check takes no other image, no port and no --history.\n");
      return EXIT_USAGE;
    }
    return check_image(checkImage, keys, requireSigned, deviceType);
  }

  if (historyOption->count() > 0) {
    if (noRecord || !imagePath.empty()) {
      std::fprintf(stderr, "--history takes no image, no port and no --no-record.\n");
      return EXIT_USAGE;
    }
    on_early_stop("Asked to stop: the record was not read to its end.");
    // Past a server's answer the program may still be inside the client
    // library's cancel: it ends without waiting for it.
    end_without_joining(production::print_history(recordFile, historySerial, json));
  }
  if (imagePath.empty() || ports.empty()) {
    std::fprintf(stderr, "An image and at least one port are needed.\n%s", app.help().c_str());
    return EXIT_USAGE;
  }
  std::set<std::string> seen;
  for (const auto& port : ports) {
    if (!seen.insert(port).second) {
      std::fprintf(stderr, "The port %s is given twice.\n", port.c_str());
      return EXIT_USAGE;
    }
  }
  // Two names of one port (a link, a by-id name, COM3 and \\.\COM3) would
  // have two units' updates take turns on one device. Line mode counts such
  // names once as it goes, since what a name reaches changes while it runs.
  if (!line) {
    std::map<std::string, std::string> byDevice;
    for (const auto& port : ports) {
      const auto key = platform::port_device_key(port);
      if (!key) continue;
      const auto [at, added] = byDevice.emplace(*key, port);
      if (!added) {
        std::fprintf(stderr, "The ports %s and %s are the same port; give each port once.\n",
                     at->second.c_str(), port.c_str());
        return EXIT_USAGE;
      }
    }
  }

  // Everything that can refuse the run does so before a port is opened.
  auto file = read_image(imagePath);
  if (!file.image) {
    std::fprintf(stderr, "Error while reading file '%s'.\n%s\n", imagePath.c_str(),
                 flashing::reason_line(file.reason).c_str());
    return EXIT_USAGE;
  }
  auto& image = file.image;
  if (auto problem = flashing::image_problem(*image)) {
    std::fprintf(stderr, "%s\n", flashing::image_refusal_line(*problem).c_str());
    return EXIT_USAGE;
  }
  const auto release = flashing::check_release_file(imagePath, file.fileBytes, keys, requireSigned);
  if (!release.accepted()) {
    std::fprintf(stderr, "%s\n", release.line.c_str());
    return EXIT_USAGE;
  }
  if (deviceType) {
    const auto imageTypes = release.facts ? release.facts->deviceTypes : std::nullopt;
    if (const auto refusal = flashing::given_type_refusal(imageTypes, *deviceType)) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      return EXIT_USAGE;
    }
  }
  if (!release.line.empty()) std::fprintf(json ? stderr : stdout, "%s\n", release.line.c_str());
  std::string image_hash, file_hash;
  try {
    image_hash = production::sha256_hex(*image);
    file_hash = production::sha256_hex(file.fileBytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s.\n", e.what());
    return EXIT_USAGE;
  }
  std::unique_ptr<record::RecordStore> store;
  if (!noRecord) {
    // The address is checked here too, before any port is opened.
    try {
      store = record::open_record(recordFile, spoolFile);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", record::mask_password(e.what(), recordFile).c_str());
      return EXIT_USAGE;
    }
    // Rows left by an earlier run are on their way already; say so when
    // they, and this run's, will have to wait.
    try {
      if (store->forwards()) {
        const record::ForwardState state = store->state();
        if (state.configuration) {
          std::fprintf(stderr, "%s\n", state.reason.c_str());
          return EXIT_USAGE;
        }
        if (!state.reason.empty())
          std::fprintf(stderr, "%s\n", record::waiting_line(state).c_str());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", record::mask_password(e.what(), recordFile).c_str());
      return EXIT_USAGE;
    }
  }

  wxInitializer wx;
  if (!wx.IsOk()) {
    std::fprintf(stderr, "wxWidgets could not be initialised.\n");
    return EXIT_USAGE;
  }

  // The workers' diagnostic lines flood a station's log: only -v shows
  // them, on standard error, each after the port of the unit that printed it.
  if (verbose) {
    platform::set_line_sink([](std::string_view source, std::string_view text) {
      std::string line =
          source.empty() ? std::string(text) : std::string(source) + ": " + std::string(text);
      line += '\n';
      // One write per line: the units' lines never land inside each other.
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  } else {
    platform::set_line_sink([](std::string_view, std::string_view) {});
  }
  // Whatever else libraries print on standard output stays out of the
  // program's own output: it goes to standard error, or nowhere when that
  // is the terminal the progress lines are drawn on.
  FILE* out = platform::divert_standard_output(platform::standard_error_is_terminal());
  if (!out) out = stdout;

  production::UnitJob job;
  job.image = *image;
  job.imageName = platform::file_name_text(platform::file_path(imagePath).filename());
  job.imageSha256 = image_hash;
  job.imageFileSha256 = file_hash;
  job.keepSettings = keepSettings;
  job.baud = baud;
  job.station = wxGetHostName().utf8_string();
  if (release.facts) {
    job.deviceTypes = release.facts->deviceTypes;
    job.chipIds = release.facts->chipIds;
    job.imageVersion = release.facts->version;
    job.imageKeyId = release.facts->keyId;
    job.imageSoftwareVersion = release.facts->softwareVersion;
  }
  job.allowDowngrade = allowDowngrade;
  job.deviceType = deviceType;
  if (flasher == "ram") {
    job.flasher = production::UnitJob::Flasher::Ram;
    job.flasherPrograms = built_in_flasher_programs();
  }
  job.flasherBaud = flasherBaud;
  job.readBack = verifyMode == "read-back";

  if (line) {
    production::LineSettings lineSettings;
    lineSettings.station.ports = ports;
    lineSettings.station.out = out;
    lineSettings.station.info = json ? stderr : out;
    lineSettings.station.json = json;
    lineSettings.station.store = store.get();
    lineSettings.again = again;
    lineSettings.bootloaderBaud = baud;
    if (store)
      lineSettings.recordWhere = record::is_server_target(recordFile)
                                     ? record::shown_address(recordFile)
                                     : platform::file_name_text(std::filesystem::absolute(
                                           platform::file_path(recordFile)));
    lineSettings.station.stopRequested = std::make_shared<std::atomic<bool>>(false);
    // Never destroyed, as the batch run below: the requests to stop may come
    // until the process has ended.
    auto* const lineRun = new production::LineRun(
        lineSettings, [&job](const std::string& port, production::StatusListener listener) {
          production::UnitJob unitJob = job;
          unitJob.port = port;
          return std::make_unique<production::UnitUpdate>(std::move(unitJob), std::move(listener),
                                                          flashing::bootloader_answers);
        });
    hand_stop_requests_to(
        [lineRun, stopping = lineSettings.station.stopRequested](platform::StopRequest request) {
          stopping->store(true);
          lineRun->request_stop(request);
        });
    const production::StationResult result = lineRun->run();
    if (result.leftBehind || (store && store->forwards())) end_without_joining(result.status);
    std::fflush(nullptr);
    return result.status;
  }

  production::StationSettings settings;
  settings.ports = ports;
  settings.out = out;
  settings.info = json ? stderr : out;
  settings.json = json;
  settings.store = store.get();
  settings.stopRequested = std::make_shared<std::atomic<bool>>(false);
  // The requests to stop may come until the process has ended, so the run
  // they reach is never destroyed.
  auto* const station = new production::StationRun(
      settings, [&job, &ports](std::size_t i, production::StatusListener listener) {
        production::UnitJob unitJob = job;
        unitJob.port = ports[i];
        return std::make_unique<production::UnitUpdate>(std::move(unitJob), std::move(listener),
                                                        flashing::bootloader_answers);
      });
  hand_stop_requests_to(
      [station, stopping = settings.stopRequested](platform::StopRequest request) {
        stopping->store(true);
        station->request_stop(request);
      });
  const production::StationResult result = station->run();
  // A store that forwards may have its sending thread waiting on the
  // server: the process ends without joining it; every row not committed
  // by the server is in the spool. The units' objects stay alive too: the
  // flash workers idle on until the end.
  if (result.leftBehind || (store && store->forwards())) end_without_joining(result.status);
  std::fflush(nullptr);
  return result.status;
}

int main(int argc, char** argv) {
  // Before any thread starts (the record's, the client library's, the
  // units'), so that the requests to stop reach the watcher alone.
  platform::block_stop_signals();
  platform::Utf8Arguments args(argc, argv);
  const platform::Utf8ConsoleOutput utf8Console;
  return run(args.argc(), args.argv());
}
