// Lines on standard output from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes text and a newline to standard output in one locked write and
// flushes, so lines from several threads never land inside each other and a
// reader on a pipe sees each line as soon as it is complete. With a sink set,
// the line goes to the sink instead.
void print_line(std::string_view text);

// Takes print_line's lines, with the source of the thread that printed them
// (empty when it named none). Called on the printing threads, at the same
// time from several; the sink serialises its own output.
using LineSink = std::function<void(std::string_view source, std::string_view text)>;
// For a program that keeps the workers' diagnostics apart from its own
// output. Set once, before any thread that prints starts.
void set_line_sink(LineSink sink);

// Names the calling thread's lines for the sink: a worker gives its port.
void set_line_source(std::string source);

}  // namespace platform
