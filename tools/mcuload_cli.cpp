#include "tools/mcuload_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "flashing/image_check.h"
#include "flashing/mcuload.h"
#include "platform/files.h"
#include "platform/intel_hex.h"
#include "platform/serial_port.h"
#include "platform/text_format.h"
#include "platform/version.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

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

// The highest page number any erase command of the boot loader can carry.
constexpr int kHighestPageNumber = 0xFFFF;

// An -e value: one page, "12", or an inclusive range of pages, "0-119". A
// range is read strictly: both ends plain decimal, the first not above the
// second, and no page number an erase command cannot carry, so a typo never
// turns into a huge list.
std::optional<std::vector<int>> parse_pages(std::string_view text) {
  const std::size_t dash = text.find('-', 1);
  if (dash == std::string_view::npos) {
    const std::optional<int> page = parse_decimal(text);
    if (!page || *page < 0) return std::nullopt;
    return std::vector<int>{*page};
  }
  const auto plain = [](std::string_view part) -> std::optional<int> {
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const std::optional<int> value = parse_decimal(part);
    if (!value || *value > kHighestPageNumber) return std::nullopt;
    return value;
  };
  const std::optional<int> first = plain(text.substr(0, dash));
  const std::optional<int> last = plain(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  std::vector<int> pages;
  for (int page = *first; page <= *last; ++page) pages.push_back(page);
  return pages;
}

const CLI::Validator ERASE_PAGES(
    [](std::string& text) -> std::string {
      return parse_pages(text)
                 ? std::string()
                 : "not a page number or a range of pages such as 0-119: '" + text + "'";
    },
    "PAGES");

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

using platform::strf;

std::vector<int> to_ints(const std::vector<std::string>& texts) {
  std::vector<int> out;
  for (const auto& t : texts) out.push_back(*parse_decimal(t));  // checked by the parser
  return out;
}

std::vector<int> erase_pages(const std::vector<std::string>& texts) {
  std::vector<int> out;
  for (const auto& t : texts) {
    const std::vector<int> pages = *parse_pages(t);  // checked by the parser
    out.insert(out.end(), pages.begin(), pages.end());
  }
  return out;
}

bool is_terminal(std::FILE* stream) {
#if defined(_WIN32)
  return ::_isatty(::_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) != 0;
#endif
}

// A bar on standard error that is redrawn in place, for a person watching a
// terminal; standard output stays the tool's own lines for scripts.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out) : _out(out) {}

  void start(const char* label, long long total) {
    finish();
    _label = label;
    _total = total;
    _started = Clock::now();
    _drawn = {};
    _drawnLength = 0;
    _open = true;
    draw(0, false);
  }
  void update(long long done, long long total, bool finished) {
    if (!_open) return;
    _total = total;
    const auto now = Clock::now();
    // A few redraws a second are plenty for the eye and cheap on a slow console.
    if (!finished && (done == _drawnDone || now - _drawn < std::chrono::milliseconds(100))) return;
    draw(done, finished);
  }
  // Ends the bar's line, whether or not it reached its end.
  void finish() {
    if (!_open) return;
    _open = false;
    std::fputc('\n', _out);
    std::fflush(_out);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void draw(long long done, bool finished) {
    constexpr int kWidth = 30;
    _drawn = Clock::now();
    _drawnDone = done;
    const long long total = std::max(_total, 0LL);
    const int percent =
        total > 0 ? static_cast<int>(std::min(done, total) * 100 / total) : (finished ? 100 : 0);
    const int filled = percent * kWidth / 100;
    const double seconds = std::chrono::duration<double>(_drawn - _started).count();
    std::string rate = "";
    if (seconds > 0 && done > 0) {
      const double perSecond = static_cast<double>(done) / seconds;
      rate = perSecond >= 1024 ? strf("  %.1f KiB/s", perSecond / 1024)
                               : strf("  %.0f B/s", perSecond);
    }
    std::string line = strf("%-9s [%s%s] %lld/%lld bytes %3d%%%s", _label,
                            std::string(static_cast<std::size_t>(filled), '#').c_str(),
                            std::string(static_cast<std::size_t>(kWidth - filled), '.').c_str(),
                            done, total, percent, rate.c_str());
    // Blanks over the rest of a longer earlier drawing: no escape sequences,
    // which not every Windows console understands.
    const std::size_t length = line.size();
    if (length < _drawnLength) line.append(_drawnLength - length, ' ');
    _drawnLength = length;
    std::fprintf(_out, "\r%s", line.c_str());
    if (finished) {
      _open = false;
      std::fputc('\n', _out);
    }
    std::fflush(_out);
  }

  std::FILE* _out;
  const char* _label = "";
  long long _total = 0;
  Clock::time_point _started;
  Clock::time_point _drawn;
  long long _drawnDone = 0;
  std::size_t _drawnLength = 0;
  bool _open = false;
};

// The bar when standard error is a terminal, nothing otherwise.
class Progress {
 public:
  explicit Progress(flashing::Mcuload& mcu) {
    if (!is_terminal(stderr)) return;
    _bar.emplace(stderr);
    mcu.register_progress_subscriber([this](int, long long done, long long total, bool finished) {
      _bar->update(done, total, finished);
    });
  }
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void start(const char* label, long long total) {
    if (_bar) _bar->start(label, total);
  }
  void done(long long total) {
    if (_bar) _bar->update(total, total, true);
  }
  void finish() {
    if (_bar) _bar->finish();
  }

 private:
  std::optional<ProgressBar> _bar;
};

void warn(const std::string& text) {
  std::cout.flush();
  std::fprintf(stderr, "WARNING: %s\n", text.c_str());
  std::fflush(stderr);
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

// Whether the flash under a refused block holds programmed bytes: flash
// takes no write there until it is erased.
bool programmed(flashing::Mcuload& mcu, const flashing::RefusedBlock& block) {
  try {
    const auto bytes = mcu.read_memory(
        block.address, static_cast<long long>(std::min<std::size_t>(block.length, 256)));
    return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0xFF; });
  } catch (const std::exception&) {
    return false;  // not known: no advice
  }
}

bool is_hex_file(const std::string& name) {
  std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : std::string();
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".hex";
}

// What -w writes, and where.
struct WriteJob {
  std::string fileName;
  flashing::Mcuload::Bytes data;  // padded with zeros to whole words
  std::uint32_t address;
  std::size_t length = 0;  // before the padding
  // A HEX file with data from the flash start up carries its own address.
  bool ownAddress = false;
};

// A HEX file's text in flash is never what a caller means: its records are
// read, and data linked into the flash keeps its address there.
WriteJob hex_job(const std::string& name, const flashing::Mcuload::Bytes& text,
                 std::uint32_t address) {
  platform::HexImage hex;
  try {
    hex = platform::parse_intel_hex(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  } catch (const platform::HexReadError& error) {
    throw StepFailed("Cannot read file '" + name + "' as Intel HEX: " + error.what() + ".");
  }
  if (!hex.data.empty() && hex.startAddress >= platform::FLASH_START) {
    return {name, std::move(hex.data), hex.startAddress, 0, true};
  }
  // Addresses below the flash start (a file from 0) are taken relative, as
  // the bytes of a raw file are.
  return {name, std::move(hex.data), address, 0, false};
}

// Everything the run depends on besides the boot loader, found out before a
// byte goes to the chip: a bad file must not stop a run that has already
// erased the flash. Gives what to write, when there is something.
std::optional<WriteJob> check_files(const Options& o, std::uint32_t address) {
  std::optional<WriteJob> job;
  for (const std::string& name : o.writeFiles) {
    auto content = platform::read_file_bytes(name);
    if (!content) throw StepFailed(unreadable_file(name));
    WriteJob read = is_hex_file(name) ? hex_job(name, *content, address)
                                      : WriteJob{name, std::move(*content), address};
    if (!job) job = std::move(read);
  }
  if (job) {
    job->length = job->data.size();
    job->data.resize((job->data.size() + 3) / 4 * 4, 0x00);
  }
  if (!o.readFile.empty() && !platform::file_writable(o.readFile)) {
    throw StepFailed("Cannot write file '" + o.readFile + "'.");
  }
  return job;
}

// Addresses from the flash start up to here are the flash and its aliases on
// these chips; RAM, system memory and option bytes lie beyond.
constexpr std::uint64_t kFlashRegionEnd = 0x10000000;

// Refuses, before anything is erased or written, a job the chip cannot take:
// an image that runs past the end of the flash, or pages it does not have.
// Needs the flash size, which a read-protected chip does not tell.
void refuse_what_cannot_be_done(const flashing::Mcuload& mcu, const Options& o,
                                const std::optional<WriteJob>& job) {
  const std::uint64_t flashEnd = std::uint64_t{flashing::Mcuload::FLASH_START} +
                                 static_cast<std::uint64_t>(mcu.get_flash_size());
  if (job && job->address >= flashing::Mcuload::FLASH_START && job->address < kFlashRegionEnd) {
    const std::uint64_t end = std::uint64_t{job->address} + job->data.size();
    if (end > flashEnd) {
      throw StepFailed(
          strf("The image does not fit in the flash: %zu bytes from 0x%08x run past its end at "
               "0x%08llx.",
               job->data.size(), job->address, static_cast<unsigned long long>(flashEnd)));
    }
  }
  if (!o.massErase && !o.eraseBlocks.empty()) {
    const long long pageCount = mcu.get_flash_size() / mcu.get_flash_page_size();
    for (int page : erase_pages(o.eraseBlocks)) {
      if (page >= pageCount) {
        throw StepFailed(strf("Cannot erase page %d: the flash has %lld pages, 0 to %lld.", page,
                              pageCount, pageCount - 1));
      }
    }
  }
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

void run_steps(flashing::Mcuload& mcu, Progress& progress, const Options& o, std::uint32_t address,
               std::optional<long long> size, const std::optional<WriteJob>& job) {
  bool checked = false;
  if (mcu.flash_size_known()) {
    refuse_what_cannot_be_done(mcu, o, job);
    checked = true;
  }
  if (o.readUnprotect) mcu.cmd_readout_unprotect();
  // A read-protected chip tells its size only once the protection is gone.
  if (!checked && mcu.flash_size_known()) refuse_what_cannot_be_done(mcu, o, job);
  if (o.writeUnprotect) mcu.cmd_write_unprotect();
  if (o.dump || !o.readFile.empty()) {
    if (size) progress.start("Reading", *size);
    auto data = mcu.read_memory(address, size);
    progress.finish();
    if (o.dump) flashing::Mcuload::print_buffer(address, data);
    if (!o.readFile.empty()) save_file(o.readFile, data);
    if (size && data.size() < static_cast<std::size_t>(*size)) {
      throw StepFailed(strf("Read cut short: %zu of %lld bytes arrived.", data.size(), *size));
    }
    if (!size) check_read_reached_flash_end(mcu, address, data.size());
  }
  if (o.massErase) {
    progress.start("Erasing", mcu.flash_size_known() ? mcu.get_flash_size() : 0);
    mcu.mass_erase();
    progress.done(mcu.flash_size_known() ? mcu.get_flash_size() : 0);
  } else if (!o.eraseBlocks.empty()) {
    const std::vector<int> pages = erase_pages(o.eraseBlocks);
    std::vector<int> distinct = pages;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const long long bytes =
        mcu.flash_size_known() ? static_cast<long long>(distinct.size()) * mcu.get_flash_page_size()
                               : 0;
    progress.start("Erasing", bytes);
    mcu.erase_blocks(pages);
    progress.done(bytes);
  }
  if (job) {
    if (job->address == flashing::Mcuload::FLASH_START) {
      // The tool writes whatever it is given, but a unit whose flash starts
      // with no vector table does not start: said once, and the write goes on.
      const std::span<const std::uint8_t> file(job->data.data(), job->length);
      if (const auto problem = flashing::image_problem(file)) {
        warn(flashing::image_refusal_line(*problem));
      }
    }
    progress.start("Writing", static_cast<long long>(job->data.size()));
    const flashing::WriteReport written = mcu.write_memory(job->address, job->data);
    progress.finish();
    // Said before the verification, which may fail on its own.
    std::optional<std::string> refused;
    if (!written.complete()) {
      refused = strf("Write refused at 0x%08x: %zu of %zu bytes did not reach the flash.",
                     written.refused.front().address, written.refused_bytes(), job->data.size());
      // Whatever this run erased, programmed flash under the refused block
      // is the cause: pages left out of -e hold it.
      if (programmed(mcu, written.refused.front())) *refused += " Erase it first (-m or -e).";
    }
    if (refused) std::cout << "ERROR: " << *refused << '\n';
    if (o.verify) {
      progress.start("Verifying", static_cast<long long>(job->data.size()));
      const std::size_t differences = mcu.verify_memory(job->address, job->data);
      progress.finish();
      if (differences > 0) {
        throw StepFailed(
            strf("Verification failed: %zu of %zu bytes differ.", differences, job->data.size()));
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
  const auto job = check_files(o, address);
  if (o.writeFiles.size() > 1) {
    warn("only the first file given with -w is written, '" + o.writeFiles.front() + "'; the " +
         std::to_string(o.writeFiles.size() - 1) + " other" +
         (o.writeFiles.size() > 2 ? "s are" : " is") + " ignored.");
  }
  if (job && job->ownAddress && !o.address.empty() && job->address != address) {
    warn(
        strf("'%s' holds its own addresses and is written at 0x%08x, not at the -a address "
             "0x%08x.",
             job->fileName.c_str(), job->address, address));
  }
  flashing::Mcuload mcu(o.port, static_cast<unsigned>(*parse_decimal(o.baud)), o.verbose);
  Progress progress(mcu);
  try {
    run_steps(mcu, progress, o, address, size, job);
  } catch (const flashing::NoAckException& e) {
    progress.finish();
    // A read-protected chip refuses nearly everything; the size it would not
    // tell at the start, with a NACK of the command itself, is the sign.
    if (mcu.flash_size_known() || !mcu.size_refused_as_protected()) throw;
    throw StepFailed(std::string(e.what()) +
                     " The chip may be read-protected (-T removes the "
                     "protection and erases the flash).");
  } catch (...) {
    progress.finish();
    throw;
  }
}

}  // namespace

const std::string HELP_FOOTER =
    std::string(R"(Writes, reads, erases and protects the flash of an STM32 microcontroller
through its built-in USART boot loader. The port is opened at even parity;
the reset line (DTR) puts the chip into its boot loader.

Pages for -e are decimal, one page (-e 5) or a range (-e 0-119); -e may be
given several times. A -w file whose name ends in .hex is read as Intel HEX:
data linked from 0x08000000 up is written at its own addresses, data from 0
at the -a address. Any other file is written byte for byte. An image that
runs past the end of the flash, or an -e page the chip does not have, is
refused before anything is erased or written.

Examples:
  mcuload -p /dev/ttyUSB0 -m -w firmware.hex -f -x
      mass erase, write, verify and start the firmware
  mcuload -p /dev/ttyUSB0 -e 0-119 -w firmware.bin -f
      erase pages 0 to 119, then write and verify a raw image
  mcuload -p COM3 -r backup.bin
      save the whole flash to a file
  mcuload -p /dev/ttyUSB0 -d -a 0x0801F800 -s 2048
      show one page as a hex dump

While erasing, writing and reading, a progress bar is shown on standard
error when it is a terminal. Exit status: 0 done, 1 failed, 2 usage error.
Part of Tarvex Firmware Update )") +
    platform::RELEASE_VERSION + ".";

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
      ->check(ERASE_PAGES)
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
  app.footer(HELP_FOOTER);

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
