/*
 * Binds command-line options to the fields of a BootloaderConfig through CLI11. Registering an
 * option changes nothing in the config; values arrive when the app parses, and an option that is
 * left out keeps what the config held. CLI11 runs an option's check before its callback, so the
 * callbacks convert text without testing it again. Bindings and lambdas keep references into the
 * config, which must therefore outlive parsing. Help defaults taken from the config are read at
 * registration, so presets have to be in place before that.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/options.h"

namespace sim {

namespace {

// The buffer holds the prefix, 13 digits and the terminator; snprintf would cut anything longer.
// 0x410 gives "0x410".
std::string to_hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

// %g drops trailing zeros, so 0.02 s shows as "20", where std::to_string would show "20.000000".
std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds * 1000.0);
  return text;
}

// Chip identifiers and versions are hexadecimal in every ST document, so they
// are read as such, with or without the 0x prefix ("410" is chip 0x410).
template <typename T>
CLI::Option* add_hex_option(CLI::App& app, const std::string& name, T& value,
                            const std::string& help, unsigned long max) {
  return app
      .add_option_function<std::string>(
          name,
          [&value](const std::string& text) {
            // The cast loses nothing as long as max fits T, which each caller has to ensure: 0xFFF
            // for the 16-bit chip identifier, 0xFF for the version byte.
            value = static_cast<T>(std::strtoul(text.c_str(), nullptr, 16));
          },
          help)
      ->check([max](const std::string& text) -> std::string {
        char* end = nullptr;
        unsigned long v = std::strtoul(text.c_str(), &end, 16);
        // The end pointer catches trailing text: "41g" stops at the g, and a bare "0x" stops at
        // the x. A number too large for strtoul comes back as ULONG_MAX and so fails the
        // comparison with max.
        if (text.empty() || *end != '\0' || v > max)
          return "not a hexadecimal number up to " + to_hex(max) + ": " + text;
        return {};
      })
      ->default_str(to_hex(value));
}

}  // namespace

void add_bootloader_options(CLI::App& app, BootloaderConfig& config) {
  add_hex_option(app, "--chip", config.chipId,
                 "Chip identifier, hexadecimal (410: STM32F1, 432: STM32F3; other values get the "
                 "STM32F1 memory layout)",
                 0xFFF);
  add_hex_option(app, "--bootloader-version", config.version,
                 "Boot-loader version byte, hexadecimal (22: v2.2)", 0xFF);
  app.add_flag("--extended-erase", config.extendedErase,
               "Offer EXTENDED_ERASE (0x44) instead of ERASE (0x43)");
  // A callback, because a flag bound to the field directly would set it to true when given, and
  // this one has to clear it.
  app.add_flag_callback(
      "--no-mass-erase", [&config] { config.massErase = false; },
      "Refuse the whole-flash erase codes (ERASE FF 00, EXTENDED_ERASE FFFF)");
  app.add_option_function<double>(
         "--page-erase-ms", [&config](double ms) { config.pageEraseSeconds = ms / 1000.0; },
         "Time a page erase takes on a paced line, in milliseconds")
      ->check(CLI::NonNegativeNumber)
      ->default_str(milliseconds(config.pageEraseSeconds));
  app.add_option_function<double>(
         "--mass-erase-ms", [&config](double ms) { config.massEraseSeconds = ms / 1000.0; },
         "Time the whole-flash erase takes on a paced line, in milliseconds")
      ->check(CLI::NonNegativeNumber)
      ->default_str(milliseconds(config.massEraseSeconds));
  // Goes through a callback so that the optional stays empty unless the option is given; block 0
  // is a valid choice and cannot stand for "none".
  app.add_option_function<std::size_t>(
      "--settings-change-block",
      [&config](std::size_t block) { config.settingsChangeBlock = block; },
      "Flash write block (counted from 0) during which the device also writes into its first "
      "settings page");
  app.add_option("--erase-list-limit", config.eraseListLimit,
                 "Refuse (NACK) page erase lists longer than this, as a boot loader that erases "
                 "one page per command does (0: no limit)")
      ->capture_default_str();
  // The target is a set, so a page given twice counts once.
  app.add_option("--refuse-erase-page", config.refusedErasePages,
                 "Refuse every erase list that holds this page; repeatable");
  app.add_option("--weak-erase-page", config.weakErasePages,
                 "The first erase of this page leaves a byte in its middle at 0x00, as a worn "
                 "flash cell does; repeatable");
  app.add_option_function<std::string>(
         "--uid",
         [&config](const std::string& text) {
           std::array<std::uint8_t, 12> id{};
           // Two digits make one byte, first pair first: "0123..." gives id[0] = 0x01 and id[1] =
           // 0x23. The check below guarantees 12 full pairs of hexadecimal digits, without which
           // substr or stoul could throw.
           for (std::size_t i = 0; i < id.size(); ++i)
             id[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
           config.uniqueId = id;
         },
         "The chip's 96-bit unique ID, 24 hexadecimal digits in the order of its bytes in "
         "memory (default: one of its own for each simulated unit, from its serial number and "
         "seed)")
      ->check([](const std::string& text) -> std::string {
        // Only bare digits pass; a 0x prefix is refused because of its x, unlike in the options
        // for chip and version.
        if (text.size() != 24 ||
            text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return "not 24 hexadecimal digits: " + text;
        return {};
      });
  // The range keeps the product small: 512 KiB is 524288 bytes. It also rules out an SRAM of size
  // 0.
  app.add_option_function<unsigned>(
         "--sram-size", [&config](unsigned kib) { config.sramSize = kib * 1024; },
         "SRAM at 0x20000000 in KiB")
      ->check(CLI::Range(1u, 512u))
      ->default_str(std::to_string(config.sramSize / 1024));

  // The chip that code started in SRAM (the RAM flasher) runs on.
  app.add_option_function<double>(
         "--halfword-us", [&config](double us) { config.halfWordSeconds = us / 1e6; },
         "Time the flash takes to program a half-word for code running in SRAM, on a paced "
         "line, in microseconds")
      ->check(CLI::NonNegativeNumber)
      ->default_str("52.5");
  // The emulated USART allows 2.5 % above this value before it garbles: with 115200, rates up to
  // 118080 still pass.
  app.add_option("--max-baud", config.maxBaud,
                 "The USART garbles every byte at a rate above this one, as a line or level "
                 "shifter that cannot go faster (0: no limit)")
      ->capture_default_str();
  app.add_option_function<unsigned>(
      "--corrupt-page", [&config](unsigned page) { config.corruptPageOnce = page; },
      "The first half-word that code in SRAM programs into this page (counted from 0) loses "
      "a bit afterwards, once, as a weak cell does");
  // The core compares after counting a half-word, so 0 stops it after the first one, just as 1
  // does.
  app.add_option_function<std::size_t>(
      "--halt-after-halfwords", [&config](std::size_t n) { config.haltAfterHalfWords = n; },
      "Code in SRAM stops dead after programming this many half-words: a flasher that stops "
      "mid-write (the chip waits for its reset)");
  // Chips other than 432 accept the option, but the emulated core then keeps the line on USART1.
  app.add_option("--usart", config.usart,
                 "The USART the line is wired to on chip 432 (1 or 2), as code in SRAM sees it")
      ->check(CLI::Range(1u, 2u))
      ->capture_default_str();
  app.add_flag("--both-usarts", config.bothUsarts,
               "On chip 432 the boot loader leaves both USARTs enabled, only one wired to the "
               "line");
  // The core measures this time on the wall clock, even when the line is not paced.
  app.add_flag("--hardware-watchdog", config.hardwareWatchdog,
               "The option bytes start the independent watchdog at reset: code in SRAM that does "
               "not refresh it within 0.41 s resets the chip into its boot loader");
}

}  // namespace sim
