// Lines on standard output from any thread.
#pragma once

#include <string_view>

namespace platform {

// Writes text and a newline to standard output in one locked write and
// flushes, so lines from several threads never land inside each other and a
// reader on a pipe sees each line as soon as it is complete.
void print_line(std::string_view text);

}  // namespace platform
