// libFuzzer target for the boot-loader client's answer handling: the
// synchronisation, identification and the single and block-level commands,
// against a boot loader whose every answer comes from the input. The client's
// own errors are expected; any other exception, a crash, a sanitizer report or
// a broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "flashing/mcuload.h"
#include "fuzz/fake_line.h"
#include "platform/serial_port.h"

namespace {

using flashing::Mcuload;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "mcuload_fuzz: %s\n", what);
  std::abort();
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  return out;
}

void run(std::uint8_t operation) {
  Mcuload mcu("fuzz-port", 115200, 0);
  const std::uint32_t start = Mcuload::FLASH_START;
  switch (operation % 9) {
    case 0: {
      const auto data = mcu.read_memory(start, 600);
      if (data.size() > 600) finding("sized read longer than asked");
      break;
    }
    case 1:
      // Bounded by the input: once it runs out, the boot loader is silent.
      mcu.read_memory(start);
      break;
    case 2: {
      const auto data = pattern(600);
      const auto report = mcu.write_memory(start, data);
      if (report.refused_bytes() > data.size()) finding("more refused than written");
      for (const auto& block : report.refused) {
        if (block.address < start || block.address - start >= data.size())
          finding("refused block outside the write");
      }
      break;
    }
    case 3: {
      const auto report = mcu.write_image(start, pattern(37), true);
      if (!report.differences || *report.differences > report.length)
        finding("more differences than bytes");
      break;
    }
    case 4:
      mcu.erase_blocks({3, 1, 3});
      break;
    case 5:
      mcu.mass_erase();
      break;
    case 6:
      if (mcu.flash_size_known()) {
        const auto page = mcu.get_flash_page_size();
        if (page != 1024 && page != 2048) finding("page size");
        mcu.update_memory(start, pattern(3000), {2, 0});
      }
      break;
    case 7:
      mcu.cmd_write_protect({0, 1});
      mcu.cmd_readout_unprotect();
      break;
    case 8:
      mcu.cmd_go(start);
      mcu.exit_bootloader();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) finding("cannot silence standard output");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzzline::load(data + 1, size - 1);
  try {
    run(data[0]);
  } catch (const flashing::MculoadException&) {
  } catch (const platform::SerialError&) {
  }
  return 0;
}
