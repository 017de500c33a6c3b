#include "tools/line_options.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "flashing/bootloader_probe.h"
#include "flashing/image_check.h"
#include "flashing/update_sequence.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/port_names.h"
#include "production/sha256.h"
#include "record/server_record.h"

#ifdef TARVEX_HAVE_FLASHER_IMAGE
#include "flasher/flasher_image.h"
#endif

namespace tools {

namespace {

// The rates the boot loader detects from its synchronisation byte.
const std::vector<unsigned> BOOTLOADER_BAUDS{9600, 19200, 38400, 57600, 115200};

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

}  // namespace

RunOptionHandles add_run_options(CLI::App& app, RunOptions& options, bool namedTargets) {
  RunOptionHandles handles;
  app.add_flag("-k,--keep-settings", options.keepSettings,
               "Keep the device's settings pages, and check that they did not change");
  handles.record = app.add_option("--record", options.recordFile,
                                  "The record: an SQLite file, or a PostgreSQL server's address "
                                  "(postgresql://... or postgres://...)")
                       ->capture_default_str();
  handles.spool =
      app.add_option("--spool", options.spoolFile,
                     "With a server address: the SQLite file in which rows wait until the "
                     "server has them")
          ->capture_default_str();
  handles.noRecord = app.add_flag("--no-record", options.noRecord, "Write no record")
                         ->excludes(handles.record, handles.spool);
  app.add_option("--baud", options.baud,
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
  app.add_option("--flasher", options.flasher,
                 "How the flash is written: rom (the boot loader, at --baud) or ram (a flasher "
                 "program in the chip's RAM, at --flasher-baud; a unit it cannot serve is written "
                 "through the boot loader)")
      ->check(CLI::IsMember({"rom", "ram"}))
      ->capture_default_str();
  app.add_option("--flasher-baud", options.flasherBaud,
                 "With --flasher ram: the line rate proposed first; 460800, 230400 and 115200 "
                 "follow when it is not confirmed")
      ->check(CLI::Range(115200u, 4000000u))
      ->type_name("RATE")
      ->capture_default_str();
  app.add_option("--verify", options.verifyMode,
                 "With --flasher ram: crc (each page's CRC, computed on the chip) or read-back "
                 "(also read the whole image back)")
      ->check(CLI::IsMember({"crc", "read-back"}))
      ->capture_default_str();
  app.add_flag("-v,--verbose", options.verbose,
               "Also print the boot-loader client's and the device link's diagnostic lines on "
               "standard error, each after its port");
  app.add_option("--trust-key", options.trustKeys,
                 "Trust the signatures of this minisign public key file (.pub); repeatable")
      ->allow_extra_args(false);
  app.add_flag("--require-signed", options.requireSigned,
               "Refuse images without a valid signature (IMAGE.minisig) from a trusted key");
  app.add_option("--device-type", options.deviceType,
                 "The device type this run updates: a unit in normal mode must report it, a "
                 "unit found in its boot loader is taken to be of it, and every unit must "
                 "report it after the update")
      ->type_name("N");
  app.add_flag("--allow-downgrade", options.allowDowngrade,
               "Also update a unit whose firmware reports a higher software version than the "
               "release names");
  handles.again = app.add_flag("--again", options.again,
                               "Line mode: also update a unit that this run has already updated");
  handles.image = app.add_option(namedTargets ? "IMAGE,--image" : "IMAGE", options.imagePath,
                                 "Firmware image (.hex or raw .bin)");
  handles.ports = app.add_option(namedTargets ? "PORT,--port" : "PORT", options.ports,
                                 "Serial ports of the units");
  return handles;
}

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

flashing::ImageFile read_image(const std::string& path) {
  std::string extension = platform::file_name_text(platform::file_path(path).extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return flashing::read_image_file(path, extension == ".hex");
}

std::variant<std::vector<flashing::PublicKey>, std::string> run_keys(const RunOptions& options) {
  try {
    return flashing::trusted_keys(flashing::built_in_keys(), options.trustKeys);
  } catch (const flashing::ReleaseFormatError& e) {
    return std::string(e.what());
  }
}

std::variant<PreparedRun, std::string> prepare_run(const RunOptions& options,
                                                   const std::vector<flashing::PublicKey>& keys,
                                                   bool requireSigned, bool line) {
  const std::string& imagePath = options.imagePath;
  if (imagePath.empty() || options.ports.empty())
    return std::string("An image and at least one port are needed.");
  std::set<std::string> seen;
  for (const auto& port : options.ports) {
    if (!seen.insert(port).second) return "The port " + port + " is given twice.";
  }
  // Two names of one port (a link, a by-id name, COM3 and \\.\COM3) would
  // have two units' updates take turns on one device. Line mode counts such
  // names once as it goes, since what a name reaches changes while it runs.
  if (!line) {
    std::map<std::string, std::string> byDevice;
    for (const auto& port : options.ports) {
      const auto key = platform::port_device_key(port);
      if (!key) continue;
      const auto [at, added] = byDevice.emplace(*key, port);
      if (!added)
        return "The ports " + at->second + " and " + port +
               " are the same port; give each port once.";
    }
  }

  // Everything that can refuse the run does so before a port is opened.
  auto file = read_image(imagePath);
  if (!file.image) {
    return "Error while reading file '" + imagePath + "'.\n" + flashing::reason_line(file.reason);
  }
  auto& image = file.image;
  if (auto problem = flashing::image_problem(*image)) return flashing::image_refusal_line(*problem);
  const auto release = flashing::check_release_file(imagePath, file.fileBytes, keys, requireSigned);
  if (!release.accepted()) return release.line;
  if (options.deviceType) {
    const auto imageTypes = release.facts ? release.facts->deviceTypes : std::nullopt;
    if (const auto refusal = flashing::given_type_refusal(imageTypes, *options.deviceType))
      return *refusal;
  }
  PreparedRun prepared;
  prepared.releaseLine = release.line;
  std::string image_hash, file_hash;
  try {
    image_hash = production::sha256_hex(*image);
    file_hash = production::sha256_hex(file.fileBytes);
  } catch (const std::exception& e) {
    return std::string(e.what()) + ".";
  }
  if (!options.noRecord) {
    const std::string& recordFile = options.recordFile;
    // The address is checked here too, before any port is opened.
    try {
      prepared.store = record::open_record(recordFile, options.spoolFile);
    } catch (const std::exception& e) {
      return record::mask_password(e.what(), recordFile);
    }
    // Rows left by an earlier run are on their way already; say so when
    // they, and this run's, will have to wait.
    try {
      if (prepared.store->forwards()) {
        const record::ForwardState state = prepared.store->state();
        if (state.configuration) return state.reason;
        if (!state.reason.empty()) prepared.waitingLine = record::waiting_line(state);
      }
    } catch (const std::exception& e) {
      return record::mask_password(e.what(), recordFile);
    }
  }

  production::UnitJob& job = prepared.job;
  job.image = *image;
  job.imageName = platform::file_name_text(platform::file_path(imagePath).filename());
  job.imageSha256 = image_hash;
  job.imageFileSha256 = file_hash;
  job.keepSettings = options.keepSettings;
  job.baud = options.baud;
  if (release.facts) {
    job.deviceTypes = release.facts->deviceTypes;
    job.chipIds = release.facts->chipIds;
    job.imageVersion = release.facts->version;
    job.imageKeyId = release.facts->keyId;
    job.imageSoftwareVersion = release.facts->softwareVersion;
  }
  job.allowDowngrade = options.allowDowngrade;
  if (options.flasher == "ram") {
    job.flasher = production::UnitJob::Flasher::Ram;
    job.flasherPrograms = built_in_flasher_programs();
  }
  job.flasherBaud = options.flasherBaud;
  job.readBack = options.verifyMode == "read-back";
  job.deviceType = options.deviceType;
  return prepared;
}

void route_diagnostic_lines(bool verbose) {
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
}

production::LineSettings line_settings(const RunOptions& options, const PreparedRun& prepared) {
  production::LineSettings lineSettings;
  lineSettings.station.ports = options.ports;
  lineSettings.station.store = prepared.store.get();
  lineSettings.again = options.again;
  lineSettings.bootloaderBaud = options.baud;
  // Set by whoever passes the requests to stop on, before it does.
  lineSettings.station.stopRequested = std::make_shared<std::atomic<bool>>(false);
  if (prepared.store)
    lineSettings.recordWhere = record::is_server_target(options.recordFile)
                                   ? record::shown_address(options.recordFile)
                                   : platform::file_name_text(std::filesystem::absolute(
                                         platform::file_path(options.recordFile)));
  return lineSettings;
}

production::LineUnitFactory line_units(const production::UnitJob& job) {
  return [job](const std::string& port, production::StatusListener listener) {
    production::UnitJob unitJob = job;
    unitJob.port = port;
    return std::make_unique<production::UnitUpdate>(std::move(unitJob), std::move(listener),
                                                    flashing::bootloader_answers);
  };
}

}  // namespace tools
