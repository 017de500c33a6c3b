// The options of a run over units, as tarvex-update and the station window
// both take them, and what they amount to before a port is opened: the
// units' job and the record, or the reason the run is refused. An option
// added here reaches both programs.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "flashing/image_file.h"
#include "flashing/ram_flasher.h"
#include "flashing/release_check.h"
#include "production/line_run.h"
#include "production/unit_update.h"
#include "record/open_record.h"
#include "record/update_record.h"

namespace tools {

struct RunOptions {
  bool keepSettings = false;
  bool noRecord = false;
  std::string recordFile = record::DEFAULT_RECORD_FILE;
  std::string spoolFile = record::DEFAULT_SPOOL_FILE;
  unsigned baud = 38400;
  std::string flasher = "rom";  // --flasher rom|ram
  unsigned flasherBaud = flashing::DEFAULT_FLASHER_BAUD;
  std::string verifyMode = "crc";  // --verify crc|read-back
  bool verbose = false;
  std::vector<std::string> trustKeys;
  bool requireSigned = false;
  std::optional<int> deviceType;
  bool allowDowngrade = false;
  bool again = false;
  std::string imagePath;
  std::vector<std::string> ports;
};

// The options that a program ties to its own.
struct RunOptionHandles {
  CLI::Option* record = nullptr;
  CLI::Option* spool = nullptr;
  CLI::Option* noRecord = nullptr;
  CLI::Option* again = nullptr;
  CLI::Option* image = nullptr;
  CLI::Option* ports = nullptr;
};

// Adds the options of a run, the image and the ports last, writing into
// options. namedTargets: the image and the ports can also be given as
// --image FILE and --port PORT, and so as keys of a configuration file.
RunOptionHandles add_run_options(CLI::App& app, RunOptions& options, bool namedTargets = false);

// A command line may hold a server address with its password: nothing the
// program prints about it shows the password, whatever part of the argument
// the parser quotes.
std::string masked_for(const std::string& text, int argc, char** argv);

// The image file as the run reads it: Intel HEX by its extension, raw otherwise.
flashing::ImageFile read_image(const std::string& path);

// The keys the run trusts (built in, and --trust-key), or why a key file
// cannot be used.
std::variant<std::vector<flashing::PublicKey>, std::string> run_keys(const RunOptions& options);

// What the options amount to once everything that can refuse the run has
// said yes.
struct PreparedRun {
  // Every unit's job but its port, and the name of the station, which the
  // program gives.
  production::UnitJob job;
  std::unique_ptr<record::RecordStore> store;  // none with --no-record
  // The signature's line; empty when the signature was not looked at.
  std::string releaseLine;
  // Rows of an earlier run wait for the record server, which cannot be reached.
  std::string waitingLine;
};

// Reads and checks the image, its signature and the device type, and opens
// the record; the refusal's lines otherwise, without the password of a
// server address. Opens no port. line: the ports are line mode's, whose
// names may reach one port and are counted once as the run goes.
std::variant<PreparedRun, std::string> prepare_run(const RunOptions& options,
                                                   const std::vector<flashing::PublicKey>& keys,
                                                   bool requireSigned, bool line);

// Only -v shows the workers' diagnostic lines, on standard error, each after
// the port of the unit that printed it: they flood a station's log otherwise.
void route_diagnostic_lines(bool verbose);

// The line run of these options over the prepared record; the program adds
// its output or its observer.
production::LineSettings line_settings(const RunOptions& options, const PreparedRun& prepared);

// Each unit's update, as job on its port.
production::LineUnitFactory line_units(const production::UnitJob& job);

}  // namespace tools
