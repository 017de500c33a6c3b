// mcuload: command-line client of the STM32 USART boot loader.
#include "tools/mcuload_cli.h"

int main(int argc, char** argv) { return tools::run_mcuload(argc, argv); }
