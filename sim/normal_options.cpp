/*
 * Binds the normal mode's command-line options to the fields of the caller's NormalConfig through
 * CLI11. Numbers outside 0 to 65535 and unknown module names are refused while the command line is
 * parsed. The options keep references to the configuration, so it must outlive the parse, and the
 * defaults shown in the help are the values it holds at registration.
 */
#include "sim/options.h"

#include "sim/firmware.h"

#include <string>
#include <vector>

namespace sim {

namespace {

// Writes the modules in the syntax --modules reads, so the default in the help can be typed back:
// laser with tecPrefixes "L" gives general,laser,tecL.
std::string modules_text(const NormalConfig& config) {
  std::string text = "general";
  if (config.laser) text += ",laser";
  if (config.pilot) text += ",pilot";
  for (char prefix : config.tecPrefixes) text += std::string(",tec") + prefix;
  return text;
}

}  // namespace

void add_normal_options(CLI::App& app, NormalConfig& config) {
  auto identity = CLI::Range(0, 0xFFFF);
  app.add_option("--serial-number", config.serialNumber, "Serial number (GVN)")
      ->check(identity)
      ->capture_default_str();
  app.add_option("--software-version", config.softwareVersion,
                 "Software version (GVS) of a program that does not carry its own. A program "
                 "that holds the text " +
                     std::string(SOFTWARE_VERSION_MARK) +
                     "N (N from 0 to 65535) anywhere answers N, so after an update the device "
                     "reports the version of the image written")
      ->check(identity)
      ->capture_default_str();
  app.add_option("--device-type", config.deviceType, "Device type (GVT)")
      ->check(identity)
      ->capture_default_str();
  app.add_option("--build-time", config.buildTime,
                 "Build time, second line of the build-identifier answer (DB)")
      ->capture_default_str();
  app.add_option_function<std::vector<std::string>>(
         "--modules",
         [&config](const std::vector<std::string>& names) {
           // A given list replaces the defaults instead of adding to them: "pilot,tec3" leaves the
           // laser off and tecPrefixes at "3".
           config.laser = config.pilot = false;
           config.tecPrefixes.clear();
           for (const auto& name : names) {
             if (name == "general") continue;  // always there, accepted for symmetry
             if (name == "laser") {
               config.laser = true;
             } else if (name == "pilot") {
               config.pilot = true;
             } else if (name.size() == 4 && name.starts_with("tec") &&
                        std::string(NormalMode::TEC_PREFIXES).find(name[3]) != std::string::npos) {
               // A prefix named twice is kept once; the order is that of the list.
               if (config.tecPrefixes.find(name[3]) == std::string::npos)
                 config.tecPrefixes += name[3];
             } else {
               throw CLI::ValidationError("--modules", "unknown module " + name);
             }
           }
         },
         "Modules present besides the general one: laser, pilot, tecL, tecC, tec3, tec4, tec1, "
         "tec2")
      ->delimiter(',')
      ->default_str(modules_text(config));
}

}  // namespace sim
