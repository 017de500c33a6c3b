#include "platform/console.h"

#include <cstdio>
#include <string>

namespace platform {

namespace {
// Set before the printing threads start, never changed while they run.
LineSink& sink() {
  static LineSink* const instance = new LineSink;  // never destroyed under a detached worker
  return *instance;
}
thread_local std::string lineSource;
}  // namespace

void print_line(std::string_view text) {
  if (const auto& target = sink()) {
    target(lineSource, text);
    return;
  }
  std::string line(text);
  line += '\n';
  // One fwrite holds the stream's lock for the whole line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_line_sink(LineSink newSink) { sink() = std::move(newSink); }

void set_line_source(std::string source) { lineSource = std::move(source); }

}  // namespace platform
