#include "platform/console.h"

#include <cstdio>
#include <string>

namespace platform {

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One fwrite holds the stream's lock for the whole line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace platform
