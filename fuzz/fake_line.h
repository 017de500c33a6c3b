// The far end of the serial line for the fuzz targets: the fuzzer's input
// split into answers, one released each time the code under test writes.
// Replaces the platform's serial port and clock at link time, so the code
// under test runs unchanged and never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzline {

// Input format: a length byte L, then L bytes of answer, repeated; L = 255
// continues the answer with the next piece, so an answer may be longer. A
// write makes the next answer readable; reading past what is readable gives
// nothing, as a read time-out would.
void load(const std::uint8_t* data, std::size_t size);

// Everything the code under test wrote since load().
const std::vector<std::uint8_t>& written();

}  // namespace fuzzline
