// The loader's command line: options, the fixed order of actions and the
// error reporting, callable in process so tests can run it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tools {

// Reads a number with automatic base: 0x hexadecimal, 0b binary, 0o or a
// plain leading zero octal, decimal otherwise. Nothing for anything else,
// including values beyond 32 bits.
std::optional<std::uint32_t> parse_auto_base(std::string_view text);

// Runs the tool; returns the process exit status: 0 done, 1 a failure while
// working with the boot loader or the files, 2 a usage error.
int run_mcuload(int argc, const char* const* argv);

}  // namespace tools
