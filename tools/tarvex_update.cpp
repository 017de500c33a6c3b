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
#include <variant>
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
#include "tools/line_options.h"

namespace {

using production::EXIT_ALL_OK;
using production::EXIT_UNIT_FAILED;
using production::EXIT_USAGE;

// --check: what the window would say about the image and its signature, for a
// release script. 0: signed by a trusted key; 1: not signed; 2: not usable.
int check_image(const std::string& path, const std::vector<flashing::PublicKey>& keys,
                bool requireSigned, std::optional<int> deviceType) {
  const auto file = tools::read_image(path);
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

  tools::RunOptions options;
  const tools::RunOptionHandles runOptions = tools::add_run_options(app, options);
  bool json = false, forward = false;
  std::optional<int> historySerial;
  app.add_flag("--forward", forward,
               "Send the rows that wait in the spool to the record server, and exit");
  app.add_flag("--json", json,
               "Print each unit's result (with --history: each row) as one JSON object on one "
               "line");
  auto* historyOption =
      app.add_option("--history", historySerial,
                     "Print the record (all, or one serial number's), newest first, and exit")
          ->expected(0, 1)
          ->type_name("[SERIAL]");
  std::string checkImage;
  auto* checkOption = app.add_option(
      "--check", checkImage,
      "Print what the image and its signature amount to, and exit: 0 signed by a trusted key, "
      "1 not signed (or, with --device-type, not for that type), 2 not valid or not trusted; "
      "takes only --trust-key, --require-signed and --device-type besides");
  bool line = false;
  auto* lineOption = app.add_flag(
      "--line", line,
      "Line mode: run until Ctrl+C, updating each unit as it is plugged into one of the "
      "ports (names or quoted shell patterns, present or not)");
  lineOption->excludes(historyOption)->excludes(checkOption)->excludes(app.get_option("--forward"));
  runOptions.again->needs(lineOption);
  const std::string& recordFile = options.recordFile;
  const std::string& spoolFile = options.spoolFile;
  const std::string& imagePath = options.imagePath;

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return EXIT_ALL_OK;
    }
    std::fprintf(stderr, "%s\nRun with --help for more information.\n",
                 tools::masked_for(e.what(), argc, argv).c_str());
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

  auto keyList = tools::run_keys(options);
  if (auto* reason = std::get_if<std::string>(&keyList)) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    return EXIT_USAGE;
  }
  const auto& keys = std::get<std::vector<flashing::PublicKey>>(keyList);
  const bool requireSigned = options.requireSigned || flashing::built_in_require_signed();
  if (checkOption->count() > 0) {
    if (!imagePath.empty() || historyOption->count() > 0) {
      std::fprintf(stderr, "--check takes no other image, no port and no --history.\n");
      return EXIT_USAGE;
    }
    return check_image(checkImage, keys, requireSigned, options.deviceType);
  }

  if (historyOption->count() > 0) {
    if (options.noRecord || !imagePath.empty()) {
      std::fprintf(stderr, "--history takes no image, no port and no --no-record.\n");
      return EXIT_USAGE;
    }
    on_early_stop("Asked to stop: the record was not read to its end.");
    // Past a server's answer the program may still be inside the client
    // library's cancel: it ends without waiting for it.
    end_without_joining(production::print_history(recordFile, historySerial, json));
  }
  auto preparation = tools::prepare_run(options, keys, requireSigned, line);
  if (auto* reason = std::get_if<std::string>(&preparation)) {
    std::fprintf(stderr, "%s\n", reason->c_str());
    if (imagePath.empty() || options.ports.empty()) std::fprintf(stderr, "%s", app.help().c_str());
    return EXIT_USAGE;
  }
  auto& prepared = std::get<tools::PreparedRun>(preparation);
  if (!prepared.releaseLine.empty())
    std::fprintf(json ? stderr : stdout, "%s\n", prepared.releaseLine.c_str());
  if (!prepared.waitingLine.empty()) std::fprintf(stderr, "%s\n", prepared.waitingLine.c_str());
  const auto& store = prepared.store;

  wxInitializer wx;
  if (!wx.IsOk()) {
    std::fprintf(stderr, "wxWidgets could not be initialised.\n");
    return EXIT_USAGE;
  }

  tools::route_diagnostic_lines(options.verbose);
  // Whatever else libraries print on standard output stays out of the
  // program's own output: it goes to standard error, or nowhere when that
  // is the terminal the progress lines are drawn on.
  FILE* out = platform::divert_standard_output(platform::standard_error_is_terminal());
  if (!out) out = stdout;

  production::UnitJob& job = prepared.job;
  job.station = wxGetHostName().utf8_string();

  if (line) {
    production::LineSettings lineSettings = tools::line_settings(options, prepared);
    lineSettings.station.out = out;
    lineSettings.station.info = json ? stderr : out;
    lineSettings.station.json = json;
    // Never destroyed, as the batch run below: the requests to stop may come
    // until the process has ended.
    auto* const lineRun = new production::LineRun(lineSettings, tools::line_units(job));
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
  const auto& ports = options.ports;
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
