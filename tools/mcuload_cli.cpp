#include "tools/mcuload_cli.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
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

const CLI::Validator DECIMAL_BAUD(
    [](std::string& text) -> std::string {
      const std::optional<int> value = parse_decimal(text);
      return value && *value > 0 ? std::string() : "not a decimal baud rate: '" + text + "'";
    },
    "BAUD");

struct Options {
  int verbose = 0;
  std::string port;
  std::string baud = "115200";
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

// A step that did not do its work although the boot loader raised nothing:
// a refused write, a verification with differences, a read cut short. The
// text is that of the run's ERROR line.
class StepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose ERROR line is out already; the run ends with status 1.
struct AlreadyReported {};

std::string strf(const char* format, auto... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

std::vector<int> to_ints(const std::vector<std::string>& texts) {
  std::vector<int> out;
  for (const auto& t : texts) out.push_back(*parse_decimal(t));  // checked by the parser
  return out;
}

void save_file(const std::string& name, const flashing::Mcuload::Bytes& data) {
  if (!platform::write_file_bytes(name, data))
    throw StepFailed("Cannot write file '" + name + "'.");
}

std::string unreadable_file(const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(name, ec)) return "Cannot read file '" + name + "': no such file.";
  const auto size = std::filesystem::file_size(name, ec);
  if (!ec && size > platform::MAX_FILE_SIZE) {
    return "Cannot read file '" + name + "': larger than the limit of " +
           std::to_string(platform::MAX_FILE_SIZE / (1024 * 1024)) + " MiB.";
  }
  return "Cannot read file '" + name + "'.";
}

// Everything the run depends on besides the boot loader, found out before a
// byte goes to the chip: a bad file must not stop a run that has already
// erased the flash. Gives the image to write, when there is one.
std::optional<flashing::Mcuload::Bytes> check_files(const Options& o) {
  std::optional<flashing::Mcuload::Bytes> image;
  for (const std::string& name : o.writeFiles) {
    auto content = platform::read_file_bytes(name);
    if (!content) throw StepFailed(unreadable_file(name));
    if (!image) image = std::move(content);
  }
  if (!o.readFile.empty() && !platform::file_writable(o.readFile)) {
    throw StepFailed("Cannot write file '" + o.readFile + "'.");
  }
  return image;
}

// An open-ended read that ends inside the flash was refused there, twice:
// the file or dump lacks flash that exists.
void check_read_reached_flash_end(const flashing::Mcuload& mcu, std::uint32_t address,
                                  std::size_t length) {
  if (!mcu.flash_size_known()) return;
  const std::uint64_t flashEnd = std::uint64_t{flashing::Mcuload::FLASH_START} +
                                 static_cast<std::uint64_t>(mcu.get_flash_size());
  const std::uint64_t end = std::uint64_t{address} + length;
  if (address >= flashing::Mcuload::FLASH_START && end < flashEnd) {
    throw StepFailed(
        strf("Read cut short: the boot loader refused 0x%08llx, before the end of the "
             "flash at 0x%08llx.",
             static_cast<unsigned long long>(end), static_cast<unsigned long long>(flashEnd)));
  }
}

void run_steps(flashing::Mcuload& mcu, const Options& o, std::uint32_t address,
               std::optional<long long> size,
               const std::optional<flashing::Mcuload::Bytes>& image) {
  if (o.readUnprotect) mcu.cmd_readout_unprotect();
  if (o.writeUnprotect) mcu.cmd_write_unprotect();
  if (o.dump || !o.readFile.empty()) {
    auto data = mcu.read_memory(address, size);
    if (o.dump) flashing::Mcuload::print_buffer(address, data);
    if (!o.readFile.empty()) save_file(o.readFile, data);
    if (size && data.size() < static_cast<std::size_t>(*size)) {
      throw StepFailed(strf("Read cut short: %zu of %lld bytes arrived.", data.size(), *size));
    }
    if (!size) check_read_reached_flash_end(mcu, address, data.size());
  }
  if (o.massErase)
    mcu.mass_erase();
  else if (!o.eraseBlocks.empty())
    mcu.erase_blocks(to_ints(o.eraseBlocks));
  if (image) {
    flashing::Mcuload::Bytes padded = *image;
    padded.resize((padded.size() + 3) / 4 * 4, 0x00);
    const flashing::WriteReport written = mcu.write_memory(address, padded);
    // Said before the verification, which may fail on its own.
    std::optional<std::string> refused;
    if (!written.complete()) {
      refused = strf("Write refused at 0x%08x: %zu of %zu bytes did not reach the flash.",
                     written.refused.front().address, written.refused_bytes(), padded.size());
    }
    if (refused) std::cout << "ERROR: " << *refused << '\n';
    if (o.verify) {
      const std::size_t differences = mcu.verify_memory(address, padded);
      if (differences > 0) {
        throw StepFailed(
            strf("Verification failed: %zu of %zu bytes differ.", differences, padded.size()));
      }
    }
    if (refused) throw AlreadyReported{};
  }
  if (!o.writeProtect.empty()) mcu.cmd_write_protect(to_ints(o.writeProtect));
  if (o.readProtect) mcu.cmd_readout_protect();
  if (o.execute) mcu.cmd_go(address);
  if (o.reset) mcu.exit_bootloader();
}

void run_actions(const Options& o, std::uint32_t address, std::optional<long long> size) {
  const auto image = check_files(o);
  flashing::Mcuload mcu(o.port, static_cast<unsigned>(*parse_decimal(o.baud)), o.verbose);
  try {
    run_steps(mcu, o, address, size, image);
  } catch (const flashing::NoAckException& e) {
    // A read-protected chip refuses nearly everything; the size it would not
    // tell at the start is the sign.
    if (mcu.flash_size_known()) throw;
    throw StepFailed(std::string(e.what()) +
                     " The chip may be read-protected (-T removes the "
                     "protection and erases the flash).");
  }
}

}  // namespace

int run_mcuload(int argc, const char* const* argv) {
  Options o;
  CLI::App app{flashing::MCULOAD_VERSION, "mcuload"};
  app.set_version_flag("-V,--version", flashing::MCULOAD_VERSION);
  app.add_flag("-v,--verbose", o.verbose, "increase verbosity *");
  app.add_option("-p,--port", o.port, "Serial port eg: /dev/ttyS0 or COM1")->required();
  app.add_option("-b,--baud", o.baud, "Baud-rate (9600 - 115200)")
      ->check(DECIMAL_BAUD)
      ->capture_default_str();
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

  // Every failure is one ERROR line on standard output, after the client's
  // own lines, and status 1: a script must never take a failed run for a good one.
  try {
    run_actions(o, address, size);
  } catch (const std::exception& e) {
    std::cout << "ERROR: " << e.what() << std::endl;
    return 1;
  } catch (const AlreadyReported&) {
    std::cout.flush();
    return 1;
  }
  return 0;
}

}  // namespace tools
