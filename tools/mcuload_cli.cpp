#include "tools/mcuload_cli.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "flashing/mcuload.h"
#include "platform/files.h"
#include "platform/serial_port.h"

namespace tools {

std::optional<std::uint32_t> parse_auto_base(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (text.size() > 2 && text[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (p == 'x') base = 16;
    if (p == 'b') base = 2;
    if (p == 'o') base = 8;
    if (base != 10) digits = text.substr(2);
  }
  if (base == 10 && digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits = digits.substr(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

const CLI::Validator AUTO_BASE_NUMBER(
    [](std::string& text) -> std::string {
      return parse_auto_base(text) ? std::string() : "not a number: '" + text + "'";
    },
    "NUMBER");

// Page and sector numbers are plain decimal, as written by the operator: "010"
// is ten here, not eight, and "0x5" is refused, as is anything beyond int.
std::optional<int> parse_decimal(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;
  }
  int value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

const CLI::Validator DECIMAL_INTEGER(
    [](std::string& text) -> std::string {
      return parse_decimal(text) ? std::string() : "not a decimal integer: '" + text + "'";
    },
    "INT");

struct Options {
  int verbose = 0;
  std::string port;
  unsigned baud = 115200;
  std::string address;
  std::string size;
  std::string readFile;
  bool dump = false;
  bool massErase = false;
  std::vector<std::string> eraseBlocks;
  std::vector<std::string> writeFiles;
  bool verify = false;
  bool execute = false;
  bool reset = false;
  std::vector<std::string> writeProtect;
  bool writeUnprotect = false;
  bool readProtect = false;
  bool readUnprotect = false;
};

std::vector<int> to_ints(const std::vector<std::string>& texts) {
  std::vector<int> out;
  for (const auto& t : texts) out.push_back(*parse_decimal(t));  // checked by the parser
  return out;
}

void save_file(const std::string& name, const flashing::Mcuload::Bytes& data) {
  if (!platform::write_file_bytes(name, data))
    throw std::runtime_error("cannot write file '" + name + "'");
}

void run_actions(const Options& o, std::uint32_t address, std::optional<long long> size) {
  flashing::Mcuload mcu(o.port, o.baud, o.verbose);
  if (o.readUnprotect) mcu.cmd_readout_unprotect();
  if (o.writeUnprotect) mcu.cmd_write_unprotect();
  if (o.dump || !o.readFile.empty()) {
    auto data = mcu.read_memory(address, size);
    if (o.dump) flashing::Mcuload::print_buffer(address, data);
    if (!o.readFile.empty()) save_file(o.readFile, data);
  }
  if (o.massErase)
    mcu.mass_erase();
  else if (!o.eraseBlocks.empty())
    mcu.erase_blocks(to_ints(o.eraseBlocks));
  if (!o.writeFiles.empty()) mcu.write_file(address, o.writeFiles.front(), o.verify);
  if (!o.writeProtect.empty()) mcu.cmd_write_protect(to_ints(o.writeProtect));
  if (o.readProtect) mcu.cmd_readout_protect();
  if (o.execute) mcu.cmd_go(address);
  if (o.reset) mcu.exit_bootloader();
}

}  // namespace

int run_mcuload(int argc, const char* const* argv) {
  Options o;
  CLI::App app{flashing::MCULOAD_VERSION, "mcuload"};
  app.set_version_flag("-V,--version", flashing::MCULOAD_VERSION);
  app.add_flag("-v,--verbose", o.verbose, "increase verbosity *");
  app.add_option("-p,--port", o.port, "Serial port eg: /dev/ttyS0 or COM1")->required();
  app.add_option("-b,--baud", o.baud, "Baud-rate (9600 - 115200)")->capture_default_str();
  app.add_option("-a,--address", o.address, "Set address for reading or writing")
      ->check(AUTO_BASE_NUMBER);
  app.add_option("-s,--size", o.size, "Set size for reading")->check(AUTO_BASE_NUMBER);
  app.add_option("-r,--read", o.readFile, "Read content of memory to file");
  app.add_flag("-d,--dump", o.dump, "Dump content of memory");
  app.add_flag("-m,--mass-erase", o.massErase, "Mass erase before writing");
  app.add_option("-e,--erase-block", o.eraseBlocks, "Erase block *")
      ->check(DECIMAL_INTEGER)
      ->allow_extra_args(false);
  app.add_option("-w,--write", o.writeFiles, "Write file to memory *")->allow_extra_args(false);
  app.add_flag("-f,--verify", o.verify, "Verify after writing");
  app.add_flag("-x,--execute", o.execute, "Start application");
  app.add_flag("-t,--reset", o.reset, "Reset MCU and exit boot-loader");
  app.add_option("-W,--write-protect", o.writeProtect, "WP sector *")
      ->check(DECIMAL_INTEGER)
      ->allow_extra_args(false);
  app.add_flag("-U,--write-unprotect", o.writeUnprotect, "Write unprotect all");
  app.add_flag("-R,--read-protect", o.readProtect, "Read Protect");
  app.add_flag("-T,--read-unprotect", o.readUnprotect, "Read unprotect");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  std::uint32_t address =
      o.address.empty() ? flashing::Mcuload::FLASH_START : *parse_auto_base(o.address);
  std::optional<long long> size;
  if (!o.size.empty()) size = *parse_auto_base(o.size);

  try {
    run_actions(o, address, size);
  } catch (const flashing::MculoadException& e) {
    std::cout << "ERROR: " << e.what() << std::endl;
    return 1;
  } catch (const std::invalid_argument& e) {
    // Arguments the protocol cannot carry, e.g. a page number beyond 255.
    std::cout << "ERROR: " << e.what() << std::endl;
    return 1;
  } catch (const platform::SerialError& e) {
    std::cout.flush();
    std::cerr << "mcuload: serial port error: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "mcuload: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace tools
