// mcuload: command-line client of the STM32 USART boot loader.
#include "platform/terminal.h"
#include "tools/mcuload_cli.h"

int main(int argc, char** argv) {
  // File names come in and go out as UTF-8, which the file layer opens with
  // the wide-character calls on Windows.
  platform::Utf8Arguments args(argc, argv);
  const platform::Utf8ConsoleOutput utf8Console;
  return tools::run_mcuload(args.argc(), args.argv());
}
