/*
 * Starts the program through wmain on Windows, which converts the wide arguments to strings, or
 * through main elsewhere, which also takes down the Qt application. Both initialise the process
 * first and flush the C streams before returning Main's code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "platform/process.h"

#ifdef _WIN32
#include "platform/windows/strings_win.h"

int wmain(int argc, wchar_t** argv) {
  dravonik::platform::InitProcess();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(dravonik::platform::Narrow(argv[i]));
  const int code = dravonik::Main(arguments);
  std::fflush(nullptr);
  return code;
}
#else
#include "ui/qt/application.h"

int main(int argc, char** argv) {
  dravonik::platform::InitProcess();
  const int code = dravonik::Main(std::vector<std::string>(argv, argv + argc));
  // The windows' toolkit goes while Qt's own globals still exist.
  dravonik::ui::qt::DestroyApplication();
  std::fflush(nullptr);
  return code;
}
#endif
