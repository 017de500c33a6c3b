#include "sim/normal_mode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/firmware.h"
#include "sim/sim_device.h"

namespace sim {

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;
constexpr std::uint8_t ESC = 0x1B;
// Added to the value bytes of every binary answer so that an all-zero answer
// does not check out.
constexpr std::uint8_t CHECK_SEED = 0x55;
constexpr std::uint8_t TRUE_CODE = 0xAA;
constexpr std::uint8_t FALSE_CODE = 0x55;
constexpr auto CRC_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

// A register of the firmware with its power-on value. Types: 'b' boolean,
// 'i' 16-bit unsigned, 'f' single-precision float.
struct Default {
  const char* name;
  char type;
  bool writeable;
  double value;
};

constexpr Default GENERAL[] = {
    {"GF", 'f', true, 1000.0}, {"GFD", 'f', true, 50.0}, {"GX", 'b', true, 0},
    {"GT", 'f', false, 31.5},  {"GS", 'i', false, 0},    {"GS1", 'i', false, 0},
    {"GM", 'i', false, 0},     {"GM1", 'i', false, 0},   {"GM2", 'i', false, 0},
    {"GE", 'i', false, 0},
};

constexpr Default LASER[] = {
    {"L", 'b', true, 0},       {"LTM", 'f', true, 0.0},   {"LG", 'b', true, 0},
    {"LCL", 'f', true, 2.5},   {"LCLM", 'f', true, 3.0},  {"LCT", 'f', true, 1.0},
    {"LCA", 'f', false, 0.0},  {"LCB", 'f', true, 0.0},   {"LVA", 'f', false, 0.0},
    {"LVC", 'f', true, 4.0},   {"LVIA", 'f', false, 0.0}, {"LMDI", 'b', true, 0},
    {"LMDX", 'b', true, 0},    {"LMAX", 'b', true, 0},    {"LMP", 'f', true, 0.0},
    {"LMW", 'f', true, 0.001}, {"LMDIC", 'i', true, 0},   {"LE", 'i', false, 0},
    {"LMDIO", 'i', true, 0},   {"LMDXN", 'b', true, 0},   {"LZTR", 'f', true, 0.0},
    {"LPCA", 'f', false, 0.0}, {"LAM", 'i', false, 0},    {"LAM2", 'i', false, 0},
    {"LAS", 'i', false, 0},
};

constexpr Default PILOT[] = {
    {"PL", 'b', true, 0},
    {"PP", 'i', true, 50},
};

// Suffixes of the commands of one TEC controller, behind its prefix.
constexpr Default TEC[] = {
    {"TC", 'b', true, 0},      {"TA", 'f', false, 22.5}, {"TT", 'f', true, 25.0},
    {"TLU", 'f', true, 40.0},  {"TLL", 'f', true, 10.0}, {"TCA", 'f', false, 0.0},
    {"TCF", 'f', true, 0.0},   {"TCL", 'f', true, 1.5},  {"TVT", 'f', false, 0.0},
    {"TVA", 'f', false, 0.0},  {"TCCK", 'f', true, 1.0}, {"TCCN", 'f', true, 0.1},
    {"TCCV", 'f', true, 0.01}, {"TSC0", 'f', true, 0.0}, {"TSC1", 'f', true, 0.0},
    {"TSC2", 'f', true, 0.0},  {"TSC3", 'f', true, 0.0}, {"TSE", 'i', true, 0},
    {"TSM", 'i', true, 0},     {"TCM", 'i', false, 0},   {"TGS", 'i', false, 0},
};

std::uint16_t clamp16(int value) {
  return static_cast<std::uint16_t>(std::clamp(value, 0, 0xFFFF));
}

std::optional<bool> parse_bool(const std::string& text) {
  if (text == "R") return true;
  if (text == "S") return false;
  return std::nullopt;
}

std::optional<std::uint16_t> parse_uint16(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<float> parse_float(const std::string& text) {
  // Only what a "%g" writer produces: no "INF", "NAN" or hexadecimal forms.
  if (text.empty() || text.find_first_not_of("0123456789+-.E") != std::string::npos)
    return std::nullopt;
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string format_text(const std::variant<bool, std::uint16_t, float>& value) {
  if (auto b = std::get_if<bool>(&value)) return *b ? "1" : "0";
  if (auto i = std::get_if<std::uint16_t>(&value)) return std::to_string(*i);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(std::get<float>(value)));
  return buf;
}

std::vector<std::uint8_t> with_check_byte(std::vector<std::uint8_t> bytes) {
  std::uint8_t sum = CHECK_SEED;
  for (auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  bytes.push_back(sum);
  return bytes;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = CRC_TABLE[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

NormalMode::NormalMode(const NormalConfig& config) : _config(config) {}

bool NormalMode::running(DeviceContext& ctx) {
  auto l = ctx.lock();
  if (ctx.mode() != Mode::Normal) return false;
  if (_entries != ctx.entries()) {
    _entries = ctx.entries();
    power_on(ctx);
  }
  return true;
}

void NormalMode::power_on(DeviceContext& ctx) {
  _input.clear();
  _registers.clear();
  auto add = [this](const std::string& name, const Default& d) {
    Value v;
    if (d.type == 'b')
      v = d.value != 0;
    else if (d.type == 'i')
      v = static_cast<std::uint16_t>(d.value);
    else
      v = static_cast<float>(d.value);
    _registers[name] = Register{v, d.writeable, {}, Op::None};
  };
  auto action = [this](const std::string& name, const std::string& target, Op op) {
    _registers[name] = Register{std::uint16_t{0}, true, target, op};
  };

  for (const auto& d : GENERAL) add(d.name, d);
  _registers["GVN"] = Register{clamp16(_config.serialNumber), false, {}, Op::None};
  // The program that runs now tells its own version when it carries one:
  // after an update, that is the written image's.
  const auto carried = carried_software_version(ctx.flash().bytes());
  _softwareVersion = carried ? *carried : _config.softwareVersion;
  _registers["GVS"] = Register{clamp16(_softwareVersion), false, {}, Op::None};
  _registers["GVT"] = Register{clamp16(_config.deviceType), false, {}, Op::None};
  // Set, clear and toggle bits of the mode word GM, which is 0 at power-on:
  // text answers, as a terminal user expects them.
  action("GMS", "GM", Op::Set);
  action("GMC", "GM", Op::Clear);
  action("GMT", "GM", Op::Toggle);
  if (_config.laser)
    for (const auto& d : LASER) add(d.name, d);
  if (_config.pilot)
    for (const auto& d : PILOT) add(d.name, d);
  for (char prefix : _config.tecPrefixes) {
    if (std::string(TEC_PREFIXES).find(prefix) == std::string::npos) continue;
    std::string p(1, prefix);
    for (const auto& d : TEC) add(p + d.name, d);
    action(p + "TCMS", p + "TCM", Op::Set);
    action(p + "TCMC", p + "TCM", Op::Clear);
  }

  // The build identifier is what the build stamped into the image: here the
  // CRC-32 of the application area, so every different image has its own.
  // The settings pages are left out, they change without a new build.
  const auto& flash = ctx.flash();
  std::size_t appSize = flash.size() - FlashModel::SETTINGS_PAGES * flash.page_size();
  char id[16];
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(crc32(flash.bytes().data(), appSize)));
  _buildId = id;
}

bool NormalMode::binary() const {
  auto it = _registers.find("GM");
  return it != _registers.end() && (std::get<std::uint16_t>(it->second.value) & MODE_BINARY);
}

void NormalMode::serve_one(DeviceContext& ctx) {
  if (!running(ctx)) return;
  // The device is served only once a byte waits, so this does not block: a
  // read that waited could take the first byte meant for the boot loader
  // when the device is switched over from outside meanwhile.
  auto byte = ctx.line.get(0.0);
  if (byte) take(ctx, *byte);
}

void NormalMode::take(DeviceContext& ctx, std::uint8_t byte) {
  switch (byte) {
    case ESC:
      // Escape abandons a half-received line; its echo tells the host that a
      // device is listening.
      _input.clear();
      ctx.line.put(ESC);
      return;
    case LF:
      // Terminals that end lines with CR LF work as well.
      return;
    case CR: {
      ctx.line.put(CR);
      std::string line;
      line.swap(_input);
      answer(ctx, line);
      return;
    }
    default:
      if (_input.size() >= MAX_LINE) return;
      if (byte >= 'a' && byte <= 'z') byte = static_cast<std::uint8_t>(byte - 'a' + 'A');
      _input.push_back(static_cast<char>(byte));
      ctx.line.put(byte);
  }
}

void NormalMode::answer(DeviceContext& ctx, const std::string& line) {
  if (line.empty()) return;
  if (line == "GPROG") {
    // The application hands the port to the system boot loader; it says
    // nothing beyond the echo.
    auto l = ctx.lock();
    ctx.set_mode(Mode::Bootloader);
    return;
  }
  if (line == "DB") {
    ctx.line.put(_buildId + "\r" + _config.buildTime + "\r");
    return;
  }
  if (line == "GD") {
    std::string modules = "general";
    if (_config.laser) modules += " laser";
    if (_config.pilot) modules += " pilot";
    for (char prefix : _config.tecPrefixes) {
      if (std::string(TEC_PREFIXES).find(prefix) != std::string::npos)
        modules += std::string(" tec") + prefix;
    }
    ctx.line.put("Tarvex laser diode driver type " + std::to_string(clamp16(_config.deviceType)) +
                 " serial " + std::to_string(clamp16(_config.serialNumber)) + " software " +
                 std::to_string(clamp16(_softwareVersion)) + " modules " + modules + "\r");
    return;
  }

  // Names are not prefix-free ("L" and "LTC", "GS" and "GS1"): the longest
  // name that starts the line is the command, the rest is its parameter.
  auto match = _registers.end();
  for (auto it = _registers.begin(); it != _registers.end(); ++it) {
    if (line.starts_with(it->first) &&
        (match == _registers.end() || it->first.size() > match->first.size()))
      match = it;
  }
  if (match == _registers.end()) return reject(ctx, line, "unknown");

  Register& reg = match->second;
  Register& target = reg.target.empty() ? reg : _registers.at(reg.target);
  std::string parameter = line.substr(match->first.size());
  if (!parameter.empty()) {
    if (!reg.writeable) return reject(ctx, line, "not writeable");
    if (std::holds_alternative<bool>(target.value)) {
      auto v = parse_bool(parameter);
      if (!v) return reject(ctx, line, "bad value");
      target.value = *v;
    } else if (std::holds_alternative<float>(target.value)) {
      auto v = parse_float(parameter);
      if (!v) return reject(ctx, line, "bad value");
      target.value = *v;
    } else {
      auto v = parse_uint16(parameter);
      if (!v) return reject(ctx, line, "bad value");
      auto old = std::get<std::uint16_t>(target.value);
      std::uint16_t now = *v;
      if (reg.op == Op::Set) now = static_cast<std::uint16_t>(old | *v);
      if (reg.op == Op::Clear) now = static_cast<std::uint16_t>(old & ~*v);
      if (reg.op == Op::Toggle) now = static_cast<std::uint16_t>(old ^ *v);
      target.value = now;
    }
  }
  // A mode change answers in the mode it has just entered.
  answer_value(ctx, target.value);
}

void NormalMode::answer_value(DeviceContext& ctx, const Value& value) {
  if (!binary()) {
    ctx.line.put(format_text(value) + "\r");
    return;
  }
  if (auto b = std::get_if<bool>(&value)) {
    ctx.line.put(*b ? TRUE_CODE : FALSE_CODE);
  } else if (auto i = std::get_if<std::uint16_t>(&value)) {
    ctx.line.put(with_check_byte(
        {static_cast<std::uint8_t>(*i >> 8), static_cast<std::uint8_t>(*i & 0xFF)}));
  } else {
    auto bits = std::bit_cast<std::uint32_t>(std::get<float>(value));
    ctx.line.put(with_check_byte(
        {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
         static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)}));
  }
}

void NormalMode::reject(DeviceContext& ctx, const std::string& line, const char* reason) {
  // Always a text line, also in binary mode: the host's probe looks for its
  // first word.
  ctx.line.put("Command " + line + " " + reason + "\r");
}

}  // namespace sim
