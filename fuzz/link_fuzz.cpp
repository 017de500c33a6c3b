// libFuzzer target for the device link's answer handling: echo check, typed
// answers with their check bytes, the retry path, text commands, command
// probes, the build identifier and a whole device identification, all against
// a device whose every answer comes from the input. The errors the link
// raises by design (serial time-outs, Tarvex errors) are expected; any other
// exception, a crash, a sanitizer report or a broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "devicelink/comm.h"
#include "devicelink/driver.h"
#include "fuzz/fake_line.h"
#include "platform/serial_port.h"

namespace {

using devicelink::Command;
using devicelink::CommandValue;
using devicelink::ValueType;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "link_fuzz: %s\n", what);
  std::abort();
}

// The decoded value must be of the command's type and within its range.
void check_value(ValueType typ, const CommandValue& value) {
  switch (typ) {
    case ValueType::Bool:
      if (!std::holds_alternative<bool>(value)) finding("bool answer of another kind");
      break;
    case ValueType::Int: {
      const auto* number = std::get_if<std::int64_t>(&value);
      if (!number || *number < 0 || *number > 0xFFFF) finding("int answer out of range");
      break;
    }
    case ValueType::Float:
      if (!std::holds_alternative<double>(value)) finding("float answer of another kind");
      break;
    case ValueType::Str: {
      const auto* text = std::get_if<std::string>(&value);
      if (!text || text->empty() || text->size() > devicelink::MAX_LINE_LENGTH)
        finding("text answer empty or past the line bound");
      break;
    }
  }
}

void run(std::uint8_t operation) {
  devicelink::Comm link("fuzz-port");
  link.connect();
  const ValueType types[] = {ValueType::Bool, ValueType::Int, ValueType::Float, ValueType::Str};
  const ValueType typ = types[operation & 3];
  const bool retry = (operation & 4) != 0;
  switch ((operation >> 3) % 7) {
    case 0: {
      const Command cmd("GVN", typ);
      check_value(typ, link.sendCmd(cmd, std::nullopt, retry).value);
      if (!retry && link._stats.get_num_commands_retried() > 0) finding("retried without retry");
      break;
    }
    case 1: {
      const Command cmd("SF", typ);
      const CommandValue sent = (operation & 0x80) ? CommandValue(1e9) : CommandValue(true);
      auto [echo, measurement] = link.sendCmdWithEcho(cmd, sent, retry, false);
      if (echo.empty() || echo.back() != '\r') finding("accepted echo without its end");
      check_value(typ, measurement.value);
      break;
    }
    case 2:
      if (link.sendTextCmd("GSV").size() > devicelink::MAX_LINE_LENGTH) finding("long text");
      break;
    case 3:
      link.checkCmd("PL");
      break;
    case 4: {
      const auto parts = link.readBuildId();
      if (parts.size() != 2) finding("build identifier not in two parts");
      break;
    }
    case 5:
      link.detect_driver_once();
      break;
    case 6: {
      link.disconnect();
      devicelink::Driver driver("fuzz-port");
      if (driver.is_connected()) {
        driver.readConfig();
        driver.readBuildId();
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The link's diagnostic lines would only slow every iteration.
  if (!std::freopen("/dev/null", "w", stdout)) finding("cannot silence standard output");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fuzzline::load(data + 1, size - 1);
  try {
    run(data[0]);
  } catch (const platform::SerialError&) {
  } catch (const devicelink::TarvexError&) {
  }
  return 0;
}
