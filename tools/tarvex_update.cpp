// tarvex-update: the production face of the firmware update. Updates the
// units on all given ports at once, each through the same sequence as the
// window, and keeps one record row per unit.
#include <wx/init.h>
#include <wx/utils.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flashing/bootloader_probe.h"
#include "flashing/image_check.h"
#include "flashing/image_file.h"
#include "flashing/release_check.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/intel_hex.h"
#include "platform/terminal.h"
#include "platform/version.h"
#include "production/sha256.h"
#include "production/unit_update.h"
#include "production/update_record.h"
#include "record/open_record.h"
#include "record/server_record.h"

namespace {

using production::UnitStatus;
using production::UpdateRecord;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_ALL_OK = 0;
constexpr int EXIT_UNIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 130;
// The rates the boot loader detects from its synchronisation byte.
const std::vector<unsigned> BOOTLOADER_BAUDS{9600, 19200, 38400, 57600, 115200};
// A second Ctrl+C within this time ends the program at once.
constexpr auto SECOND_INTERRUPT_WINDOW = std::chrono::seconds(2);
// How long the end of a run waits for the rows to reach the record server;
// what has not arrived by then waits in the spool.
constexpr auto FINAL_FORWARD_WAIT = std::chrono::seconds(15);

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}
std::string json_value(const std::optional<std::string>& v) { return v ? json_text(*v) : "null"; }
std::string json_value(const std::optional<int>& v) { return v ? std::to_string(*v) : "null"; }

std::string json_line(const UpdateRecord& r, double seconds) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f", seconds);
  return "{\"started_at\":" + json_text(r.started_at) +
         ",\"finished_at\":" + json_text(r.finished_at) + ",\"station\":" + json_text(r.station) +
         ",\"port\":" + json_text(r.port) + ",\"device_type\":" + json_value(r.device_type) +
         ",\"serial_number\":" + json_value(r.serial_number) +
         ",\"software_version\":" + json_value(r.software_version) +
         ",\"firmware_id_before\":" + json_value(r.firmware_id_before) +
         ",\"build_time_before\":" + json_value(r.build_time_before) +
         ",\"firmware_id_after\":" + json_value(r.firmware_id_after) +
         ",\"build_time_after\":" + json_value(r.build_time_after) +
         ",\"image_name\":" + json_text(r.image_name) +
         ",\"image_size\":" + std::to_string(r.image_size) +
         ",\"image_sha256\":" + json_text(r.image_sha256) +
         ",\"keep_settings\":" + (r.keep_settings ? "1" : "0") + ",\"baud\":" + json_value(r.baud) +
         ",\"settings_sha256_before\":" + json_value(r.settings_sha256_before) +
         ",\"settings_sha256_after\":" + json_value(r.settings_sha256_after) +
         ",\"verifications\":" + std::to_string(r.verifications) +
         ",\"repairs\":" + std::to_string(r.repairs) + ",\"outcome\":" + json_text(r.outcome) +
         ",\"message\":" + json_text(r.message) + ",\"seconds\":" + duration + "}";
}

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string summary_line(const UpdateRecord& r, double seconds, std::size_t portWidth) {
  std::string line = padded(r.port, portWidth) + "  ";
  if (r.outcome != "ok") {
    return line + padded(r.outcome == "failed" ? "FAILED" : "INTERRUPTED", 6) + "  " + r.message;
  }
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "?"; };
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f s", seconds);
  return line + "OK      SN " + number(r.serial_number) + "  type " + number(r.device_type) + "  " +
         r.firmware_id_before.value_or("(none)") + " -> " + r.firmware_id_after.value_or("(none)") +
         "  " + duration + "  " + std::to_string(r.verifications) +
         (r.verifications == 1 ? " verification" : " verifications");
}

// The progress of all units: one line per port redrawn in place on a
// terminal, else one plain line per step change.
class Display {
 public:
  Display(FILE* out, std::vector<std::string> ports)
      : _out(out),
        _tty(platform::terminal_with_cursor_control(out)),
        _ports(std::move(ports)),
        _status(_ports.size()) {
    for (const auto& port : _ports) _width = std::max(_width, port.size());
  }

  void update(std::size_t unit, const UnitStatus& status) {
    std::lock_guard guard(_lock);
    const bool stepChanged = status.step != _status[unit].step;
    _status[unit] = status;
    if (_frozen) return;
    if (_tty) {
      _dirty = true;
      _changed.notify_all();
    } else if (stepChanged) {
      std::fprintf(_out, "%s  %s\n", padded(_ports[unit], _width).c_str(), status.step.c_str());
      std::fflush(_out);
    }
  }

  // Redraws on a terminal until every unit has ended; at most ten times a
  // second, so a fast line does not flood the terminal.
  void run_until(const std::function<bool()>& finished) {
    std::unique_lock guard(_lock);
    while (!finished()) {
      if (_tty && _dirty) draw();
      // Changes in between are drawn together at the next pass.
      _changed.wait_for(guard, std::chrono::milliseconds(100), finished);
    }
    if (_tty) draw();
  }

  // A line for the operator above the progress lines: on a terminal they are
  // drawn again below it, so the next redraw cannot overwrite it.
  void notice(const std::string& text) {
    std::lock_guard guard(_lock);
    if (!_tty || _frozen) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      return;
    }
    if (_drawn > 0) std::fprintf(_out, "\x1b[%zuA", _drawn);
    std::fprintf(_out, "\r\x1b[2K%s\n", text.c_str());
    _drawn = 0;
    draw();
  }

  void wake() { _changed.notify_all(); }
  // No more progress output: the summary follows.
  void freeze() {
    std::lock_guard guard(_lock);
    _frozen = true;
  }
  std::size_t width() const { return _width; }

 private:
  void draw() {
    if (_drawn > 0) std::fprintf(_out, "\x1b[%zuA", _drawn);
    for (std::size_t i = 0; i < _ports.size(); ++i) {
      std::string line = padded(_ports[i], _width) + "  " + padded(_status[i].step, 12);
      if (_status[i].percent >= 0 && !_status[i].ended)
        line += " " + std::to_string(_status[i].percent) + " %";
      std::fprintf(_out, "\r\x1b[2K%s\n", line.c_str());
    }
    std::fflush(_out);
    _drawn = _ports.size();
    _dirty = false;
  }

  FILE* _out;
  bool _tty;
  std::vector<std::string> _ports;
  std::vector<UnitStatus> _status;
  std::size_t _width = 0;
  std::size_t _drawn = 0;
  bool _dirty = false;
  bool _frozen = false;
  std::mutex _lock;
  std::condition_variable _changed;
};

// One unit: its update, its thread, and its row written exactly once.
struct Unit {
  std::unique_ptr<production::UnitUpdate> update;
  std::thread thread;
  std::mutex recordLock;
  bool recorded = false;
  UpdateRecord record;
  double seconds = 0;
  std::atomic<bool> ended{false};
  Clock::time_point start;
};

struct Run {
  std::vector<std::unique_ptr<Unit>> units;
  record::RecordStore* store = nullptr;
  std::mutex recordErrorLock;
  std::optional<std::string> recordError;
  FILE* out = stdout;
  FILE* info = stdout;  // progress and the total
  bool json = false;
  std::size_t portWidth = 0;
  std::mutex outputLock;

  // Writes the unit's row unless it has been written; returns whether this
  // call wrote it.
  bool finish(Unit& unit, UpdateRecord record, double seconds) {
    std::lock_guard guard(unit.recordLock);
    if (unit.recorded) return false;
    unit.recorded = true;
    unit.record = std::move(record);
    unit.seconds = seconds;
    if (store) {
      try {
        store->write(unit.record);
      } catch (const production::RecordError& e) {
        std::lock_guard errorGuard(recordErrorLock);
        if (!recordError) recordError = e.what();
      }
    }
    return true;
  }

  void print_result(const Unit& unit) {
    std::lock_guard guard(outputLock);
    const std::string line = json ? json_line(unit.record, unit.seconds)
                                  : summary_line(unit.record, unit.seconds, portWidth);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  }
};

flashing::ImageFile read_image(const std::string& path) {
  std::string extension = platform::file_name_text(platform::file_path(path).extension());
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return flashing::read_image_file(path, extension == ".hex");
}

int print_history(const std::string& recordFile, std::optional<int> serial) {
  std::vector<UpdateRecord> rows;
  const bool server = record::is_server_target(recordFile);
  std::error_code ec;
  if (!server && !std::filesystem::exists(platform::file_path(recordFile), ec)) {
    std::fprintf(stderr, "There is no record file '%s'.\n", recordFile.c_str());
    return EXIT_USAGE;
  }
  try {
    // The server's rows are read from the server itself: reading creates no
    // spool.
    std::unique_ptr<record::RecordStore> store;
    if (server)
      store = std::make_unique<record::ServerRecord>(recordFile);
    else
      store = std::make_unique<production::SqliteRecord>(recordFile);
    rows = store->history(serial);
  } catch (const record::RecordUnreachable& e) {
    std::fprintf(stderr, "The record server cannot be reached (%s).\n",
                 record::mask_password(e.what(), recordFile).c_str());
    return EXIT_USAGE;
  } catch (const production::RecordError& e) {
    std::fprintf(stderr, "%s\n", record::mask_password(e.what(), recordFile).c_str());
    return EXIT_USAGE;
  }
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : ""; };
  std::vector<std::vector<std::string>> table{
      {"FINISHED (UTC)", "SERIAL", "TYPE", "PORT", "FIRMWARE BEFORE", "FIRMWARE AFTER", "IMAGE",
       "OUTCOME", "VERIF.", "REPAIRS", "STATION", "MESSAGE"}};
  for (const auto& r : rows) {
    table.push_back({r.finished_at, number(r.serial_number), number(r.device_type), r.port,
                     r.firmware_id_before.value_or(""), r.firmware_id_after.value_or(""),
                     r.image_name, r.outcome, std::to_string(r.verifications),
                     std::to_string(r.repairs), r.station, r.message});
  }
  std::vector<std::size_t> widths(table.front().size(), 0);
  for (const auto& row : table)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  for (const auto& row : table) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c)
      line += c + 1 < row.size() ? padded(row[c], widths[c]) + "  " : row[c];
    // An empty last column leaves no blanks at the line's end.
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%s\n", line.c_str());
  }
  return EXIT_ALL_OK;
}

// --check: what the window would say about the image and its signature, for a
// release script. 0: signed by a trusted key; 1: not signed; 2: not usable.
int check_image(const std::string& path, const std::vector<flashing::PublicKey>& keys,
                bool requireSigned) {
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
  // Looked at even without a trusted key: a signature then counts as untrusted.
  const auto check = flashing::check_release_file(path, file.fileBytes, keys, true);
  if (check.missing) {
    std::printf("%s\n", flashing::IMAGE_NOT_SIGNED_TEXT);
    if (requireSigned) std::printf("%s\n", flashing::ONLY_SIGNED_TEXT);
    return EXIT_UNIT_FAILED;
  }
  std::printf("%s\n", check.line.c_str());
  return check.accepted() ? EXIT_ALL_OK : EXIT_USAGE;
}

// Sends what waits in the spool and says what is left: 0 when nothing is.
int forward_waiting_rows(const std::string& target, const std::string& spool) {
  std::unique_ptr<record::RecordStore> store;
  try {
    store = record::open_record(target, spool);
  } catch (const production::RecordError& e) {
    std::fprintf(stderr, "%s\n", record::mask_password(e.what(), target).c_str());
    return EXIT_USAGE;
  }
  const std::size_t before = store->state().waiting;
  // One attempt sends everything or stops at the first failure.
  const record::ForwardState state = store->forward(std::chrono::hours(24));
  const std::size_t sent = before > state.waiting ? before - state.waiting : 0;
  if (state.waiting > 0) {
    std::fprintf(stderr, "%s\n", record::waiting_line(state).c_str());
    std::printf("Sent %zu row%s to the record server; %zu wait in %s.\n", sent,
                sent == 1 ? "" : "s", state.waiting, state.spool.c_str());
    return EXIT_UNIT_FAILED;
  }
  std::printf("Sent %zu row%s to the record server; none wait in %s.\n", sent, sent == 1 ? "" : "s",
              state.spool.c_str());
  return EXIT_ALL_OK;
}

// A command line may hold a server address with its password: nothing the
// program prints about it shows the password.
std::string masked_for(const std::string& text, int argc, char** argv) {
  std::string out = text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
      arg = arg.substr(eq + 1);
    out = record::mask_password(out, arg);
  }
  return out;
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
      "  tarvex-update --history 4711\n"
      "  tarvex-update --record 'postgresql://station@db.plant/tarvex?sslmode=verify-full' \\\n"
      "                firmware.hex /dev/ttyUSB0\n"
      "  tarvex-update --forward --record postgresql://station@db.plant/tarvex\n"
      "\n"
      "Exit status: 0 when every unit verified and answered with its new identity, 1 when any\n"
      "unit failed or was interrupted, 2 for a usage error, an image that cannot be read or\n"
      "fails the image check, a signature that is not valid, not trusted or (with\n"
      "--require-signed) missing, or a record that cannot be used as given; 130 after a\n"
      "second Ctrl+C. Rows that wait for the record server do not change it. --forward: 0\n"
      "when no row is left waiting, 1 otherwise.");
  app.set_version_flag("--version", std::string("tarvex-update ") + platform::RELEASE_VERSION);

  bool keepSettings = false, noRecord = false, json = false, verbose = false, forward = false;
  std::string recordFile = production::DEFAULT_RECORD_FILE;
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
  app.add_flag("--json", json, "Print each unit's result as one JSON object on one line");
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
  app.add_flag("-v,--verbose", verbose,
               "Also print the boot-loader client's and the device link's diagnostic lines on "
               "standard error, each after its port");
  auto* historyOption =
      app.add_option("--history", historySerial,
                     "Print the record (all, or one serial number's), newest first, and exit")
          ->expected(0, 1);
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
      "1 not signed, 2 not valid or not trusted");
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

  if (forward) {
    if (!record::is_server_target(recordFile) || !imagePath.empty() || historyOption->count() > 0) {
      std::fprintf(stderr,
                   "--forward takes --record with a server address (postgresql://...), "
                   "--spool, and no image or port.\n");
      return EXIT_USAGE;
    }
    return forward_waiting_rows(recordFile, spoolFile);
  }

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
    return check_image(checkImage, keys, requireSigned);
  }

  if (historyOption->count() > 0) {
    if (noRecord || !imagePath.empty()) {
      std::fprintf(stderr, "--history takes no image, no port and no --no-record.\n");
      return EXIT_USAGE;
    }
    return print_history(recordFile, historySerial);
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
  if (!release.line.empty()) std::fprintf(json ? stderr : stdout, "%s\n", release.line.c_str());
  std::string image_hash;
  try {
    image_hash = production::sha256_hex(*image);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s.\n", e.what());
    return EXIT_USAGE;
  }
  std::unique_ptr<record::RecordStore> store;
  if (!noRecord) {
    try {
      store = record::open_record(recordFile, spoolFile);
    } catch (const production::RecordError& e) {
      std::fprintf(stderr, "%s\n", record::mask_password(e.what(), recordFile).c_str());
      return EXIT_USAGE;
    }
    // Rows left by an earlier run are on their way already; say so when
    // they, and this run's, will have to wait.
    if (store->forwards()) {
      const record::ForwardState state = store->state();
      if (!state.reason.empty()) std::fprintf(stderr, "%s\n", record::waiting_line(state).c_str());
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

  // Ctrl+C goes to the watcher alone, not to the workers started below.
  platform::block_interrupts();

  // The Ctrl+C thread may act until the process has ended, so nothing it
  // touches is ever destroyed.
  static Run* const runObject = new Run;
  Run& run = *runObject;
  run.store = store.get();
  run.json = json;
  run.out = out;
  run.info = json ? stderr : out;
  for (const auto& port : ports) run.portWidth = std::max(run.portWidth, port.size());
  static Display* const displayObject = new Display(run.info, ports);
  Display& display = *displayObject;

  production::UnitJob job;
  job.image = *image;
  job.imageName = platform::file_name_text(platform::file_path(imagePath).filename());
  job.imageSha256 = image_hash;
  job.keepSettings = keepSettings;
  job.baud = baud;
  job.station = wxGetHostName().utf8_string();
  if (release.facts) {
    job.deviceTypes = release.facts->deviceTypes;
    job.chipIds = release.facts->chipIds;
    job.imageVersion = release.facts->version;
    job.imageKeyId = release.facts->keyId;
  }

  const auto runStart = Clock::now();
  std::atomic<int> running{static_cast<int>(ports.size())};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto unit = std::make_unique<Unit>();
    job.port = ports[i];
    unit->update = std::make_unique<production::UnitUpdate>(
        job, [&display, i](const UnitStatus& status) { display.update(i, status); },
        flashing::bootloader_answers);
    run.units.push_back(std::move(unit));
  }

  for (auto& unitPtr : run.units) {
    Unit& unit = *unitPtr;
    unit.start = Clock::now();
    unit.thread = std::thread([&run, &unit, &running, &display] {
      UpdateRecord record = unit.update->run();
      const double seconds = std::chrono::duration<double>(Clock::now() - unit.start).count();
      run.finish(unit, std::move(record), seconds);
      unit.ended = true;
      --running;
      display.wake();
    });
  }

  // Started after the units, whose start times it reads.
  platform::watch_interrupts([&run, &display, last = std::optional<Clock::time_point>()]() mutable {
    const auto now = Clock::now();
    if (last && now - *last <= SECOND_INTERRUPT_WINDOW) {
      display.freeze();
      for (auto& unit : run.units) {
        if (unit->ended) continue;
        UpdateRecord record = unit->update->snapshot();
        record.finished_at = production::utc_now();
        record.outcome = "interrupted";
        record.message =
            unit->update->flash_touched()
                ? "Interrupted by a second Ctrl+C while updating: the unit may hold an "
                  "incomplete firmware."
                : production::INTERRUPTED_BEFORE_ERASE_TEXT;
        const double seconds = std::chrono::duration<double>(now - unit->start).count();
        if (run.finish(*unit, record, seconds)) run.print_result(*unit);
      }
      std::fflush(nullptr);
      platform::exit_now(EXIT_INTERRUPTED);
    }
    last = now;
    {
      std::lock_guard guard(run.outputLock);
      display.notice(
          "Interrupted: units not yet erasing stop, the others finish their update. "
          "Press Ctrl+C again within 2 s to end at once.");
    }
    for (auto& unit : run.units) unit->update->interrupt();
  });

  display.run_until([&running] { return running.load() == 0; });
  for (auto& unit : run.units) unit->thread.join();
  display.freeze();

  int ok = 0, failed = 0, interrupted = 0;
  for (auto& unit : run.units) {
    run.print_result(*unit);
    if (unit->record.outcome == "ok")
      ++ok;
    else if (unit->record.outcome == "interrupted")
      ++interrupted;
    else
      ++failed;
  }
  const double total = std::chrono::duration<double>(Clock::now() - runStart).count();
  std::fprintf(run.info, "Total: %zu unit%s, %d ok, %d failed, %d interrupted, %.1f s\n",
               run.units.size(), run.units.size() == 1 ? "" : "s", ok, failed, interrupted, total);
  if (store && store->forwards()) {
    record::ForwardState state = store->forward(FINAL_FORWARD_WAIT);
    if (state.waiting > 0) {
      if (state.reason.empty())
        state.reason = "no answer within " + std::to_string(FINAL_FORWARD_WAIT.count()) + " s";
      std::fprintf(stderr, "%s\n", record::waiting_line(state).c_str());
      std::fprintf(run.info, "Record: %zu %s in %s.\n", state.waiting,
                   state.waiting == 1 ? "row waits" : "rows wait", state.spool.c_str());
    } else {
      std::fprintf(run.info, "Record: every row is on the record server.\n");
    }
  }
  std::fflush(run.info);
  if (run.recordError) {
    std::fprintf(stderr, "%s\n", run.recordError->c_str());
    return EXIT_UNIT_FAILED;
  }
  // The units' objects stay alive: the flash workers idle on until the end.
  return failed + interrupted > 0 ? EXIT_UNIT_FAILED : EXIT_ALL_OK;
}

int main(int argc, char** argv) {
  platform::Utf8Arguments args(argc, argv);
  const platform::Utf8ConsoleOutput utf8Console;
  return run(args.argc(), args.argv());
}
