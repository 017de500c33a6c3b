// tarvex-sim: a simulated Tarvex device on a pseudo-terminal. Prints the port
// name on the first line of standard output and serves until SIGINT or
// SIGTERM; then optionally writes its flash to a file.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "platform/files.h"
#include "platform/version.h"
#include "sim/firmware.h"
#include "sim/options.h"
#include "sim/sim_device.h"

namespace {
// The program a device without --image carries.
constexpr std::size_t kSampleSize = 8 * 1024;
}  // namespace

// Options are parsed straight into config, which must be complete before the device is built from
// it. The exit status is 1 when the image cannot be read, the dump cannot be written or an
// exception arrives, and 0 after a normal end.
int main(int argc, char** argv) {
  sim::SimConfig config;
  std::string dumpFile, imageFile, linkPath;
  bool startInBootloader = false;
  bool erasedFlash = false;
  bool halfWritten = false;
  // Held in KiB for the command line, while config counts bytes: 64 here becomes 65536 after
  // parsing. Starting from the config's own value lets the help text show the real default.
  unsigned flashKiB = config.bootloader.flashSize / 1024;

  CLI::App app{
      "Simulated Tarvex device (normal mode and STM32 boot loader) on a pseudo-terminal.\n"
      "Prints the port's name on the first line, then serves it until SIGINT or SIGTERM;\n"
      "SIGUSR1 resets it into its boot loader (the reset pulse a pseudo-terminal lacks).\n"
      "for trying the window and mcuload without a device, and for tests.\n",
      "tarvex-sim"};
  app.set_version_flag("-V,--version", std::string("tarvex-sim ") + platform::RELEASE_VERSION);
  app.footer(
      "Examples:\n"
      "  tarvex-sim --link /tmp/tarvex0 &            normal mode, port also at /tmp/tarvex0\n"
      "  tarvex-flash-firmware /tmp/tarvex0          update it from the window\n"
      "  tarvex-sim --bootloader --flash-size 64 --link /tmp/tarvex0 --dump flash.bin &\n"
      "  mcuload -p /tmp/tarvex0 -w firmware.bin -f  write and verify with mcuload\n"
      "  kill %1                                     stop it; flash.bin holds its flash\n");
  app.add_option("--flash-size", flashKiB, "Flash size in KiB")->capture_default_str();
  app.add_flag("--bootloader", startInBootloader,
               "Start in the boot loader instead of the application");
  app.add_option("--baud", config.baud,
                 "Pace the line at this baud rate, 11 bits a byte (0: no pacing)")
      ->capture_default_str();
  // The pointer is kept so that --erased-flash can exclude this option.
  auto* imageOption =
      app.add_option("--image", imageFile,
                     "Raw image programmed into flash at start (default: a sample program, "
                     "or nothing with --bootloader)")
          ->check(CLI::ExistingFile);
  app.add_flag("--erased-flash", erasedFlash,
               "Start with the flash erased: the chip stays in its boot loader")
      ->excludes(imageOption);
  app.add_flag("--half-written", halfWritten,
               "Only the first half of the image is in flash, as an interrupted update leaves "
               "it: the program starts but answers nothing until the chip is reset into its "
               "boot loader");
  app.add_option("--dump", dumpFile, "Write the flash to this file when the simulator ends");
  bool printCounts = false;
  app.add_flag("--counts", printCounts,
               "When the simulator ends, print on standard error how many WRITE_MEMORY and page "
               "erase commands it received and how many pages they erased; on a paced line, "
               "also how late its answers left and how soon the host followed them");
  app.add_option("--link", linkPath, "Also make this symbolic link to the port");
  // The same seed repeats the same sequence of random draws; whether a fault lands on the same
  // block also depends on the host sending the same traffic.
  app.add_option("--seed", config.faults.seed, "Seed of the fault injection")
      ->capture_default_str();
  app.add_option("--nack-rate", config.faults.nackRate,
                 "Chance that a boot-loader data phase is refused")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--corrupt-rate", config.faults.corruptRate,
                 "Chance that a written block lands with one bit flipped")
      ->check(CLI::Range(0.0, 1.0));
  // The blocks form a set, so their order does not matter and naming one twice has no further
  // effect.
  app.add_option("--corrupt-block", config.faults.corruptBlocks,
                 "Flash write block (counted from 0) that lands with one byte flipped; repeatable");
  // Without this option the value stays empty and no byte count silences the line.
  app.add_option("--silence-after", config.faults.silenceAfter,
                 "Fall silent after receiving this many bytes");
  sim::add_bootloader_options(app, config.bootloader);
  sim::add_normal_options(app, config.normal);
  // Returns from main on a bad option and also after --help or --version, so nothing below runs in
  // those cases.
  CLI11_PARSE(app, argc, argv);

  config.bootloader.flashSize = flashKiB * 1024;
  config.startMode = startInBootloader ? sim::Mode::Bootloader : sim::Mode::Normal;
  // Like the chip: the application runs only when the flash holds one.
  config.bootFromFlash = true;
  // An image named by the user is loaded in either start mode; the sample program is only for a
  // normal start without --erased-flash. In the remaining cases config.image is not set here.
  if (!imageFile.empty()) {
    auto image = platform::read_file_bytes(imageFile);
    if (!image) {
      std::cerr << "tarvex-sim: cannot read " << imageFile << "\n";
      return 1;
    }
    config.image = *image;
  } else if (!erasedFlash && !startInBootloader) {
    // Built after parsing, so it sees the SRAM size the options may have changed.
    config.image = sim::sample_firmware(kSampleSize, config.bootloader.sramSize);
  }
  // The 8 KiB sample keeps its first 4096 bytes and reads 0xFF, like erased flash, from there on.
  // With an empty image the fill does nothing, yet the application still counts as broken.
  if (halfWritten) {
    // Writing runs upward from the flash start: the vector table made it,
    // the rest of the program did not.
    std::fill(config.image.begin() + static_cast<std::ptrdiff_t>(config.image.size() / 2),
              config.image.end(), 0xFF);
    config.brokenApplication = true;
  }

  // Block the signals before any thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  // Threads inherit the mask of the thread that creates them, so blocking here covers those
  // started later. A signal sent before sigwait is reached stays pending instead of ending the
  // process.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::SimDevice device(config);
    const std::string& port = device.start();
    if (!linkPath.empty()) {
      std::error_code ec;
      // create_symlink throws when the name exists, so a link left by an earlier run has to go
      // first. A path that does not exist is no error for remove.
      std::filesystem::remove(linkPath, ec);
      std::filesystem::create_symlink(port, linkPath);
    }
    // The link is made before this line, so a script that waits for the port name can use either.
    // std::endl flushes, without which a reader on a pipe could wait for the name indefinitely.
    std::cout << port << std::endl;

    // SIGUSR1 is the reset pulse with the boot loader selected, which a
    // pseudo-terminal cannot carry.
    int signal = 0;
    while (sigwait(&stopSignals, &signal) == 0 && signal == SIGUSR1) device.reset_to_bootloader();
    // Stopping comes before the counts and the flash are read, so both describe the end of the
    // run.
    device.stop();
    if (printCounts) {
      // Goes to standard error, leaving the port name alone on standard output.
      std::cerr << "write commands: " << device.bootloader().write_commands() << "\n"
                << "erase commands: " << device.bootloader().erase_commands() << "\n"
                << "erased pages: " << device.bootloader().erased_pages() << std::endl;
      const sim::PaceTimes pace = device.line().pace_times();
      // Answers are counted on a paced line only, so an unpaced run prints no timing.
      if (pace.answers > 0) {
        std::fprintf(stderr,
                     "answers: %zu, late by %.3f s in total\n"
                     "host turnaround: %zu, median %.3f ms, 90th percentile %.3f ms\n",
                     pace.answers, pace.answersLateSeconds, pace.turns,
                     pace.hostMedianSeconds * 1000, pace.host90Seconds * 1000);
      }
    }
    if (!linkPath.empty()) {
      std::error_code ec;
      // Errors are ignored: a link that someone has already removed must not keep the dump below
      // from being written.
      std::filesystem::remove(linkPath, ec);
    }
    if (!dumpFile.empty()) {
      if (!platform::write_file_bytes(dumpFile, device.flash_contents())) {
        std::cerr << "tarvex-sim: cannot write " << dumpFile << "\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    // Reached for example when the symbolic link cannot be made; no dump is written then.
    std::cerr << "tarvex-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
