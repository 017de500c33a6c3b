// mcuload: command-line client of the STM32 USART boot loader.
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "tools/mcuload_cli.h"

int main(int argc, char** argv) {
  // File names come in and go out as UTF-8, which the file layer opens with
  // the wide-character calls on Windows.
  std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  const platform::Utf8ConsoleOutput utf8Console;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return tools::run_mcuload(static_cast<int>(args.size()), pointers.data());
}
