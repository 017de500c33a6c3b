// mcuload: command-line client of the STM32 USART boot loader.
#include "tools/mcuload_cli.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

// The narrow arguments of Windows are in the ANSI code page and lose every
// character outside it: file names are taken from the wide command line as
// UTF-8, which the file layer opens with the wide-character calls.
int main() {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return 1;
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  // Messages that name those files come out in UTF-8 too; the console gets
  // its code page back afterwards.
  const UINT consoleCodePage = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int code = tools::run_mcuload(count, argv.data());
  if (consoleCodePage != 0) ::SetConsoleOutputCP(consoleCodePage);
  return code;
}
#else
int main(int argc, char** argv) { return tools::run_mcuload(argc, argv); }
#endif
