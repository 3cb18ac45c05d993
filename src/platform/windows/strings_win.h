#pragma once

#include <string>
#include <vector>

namespace dravonik::platform {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// A command line that CommandLineToArgvW (and the C runtime) read back as exactly this program and these arguments:
// each quoted when it is empty or holds a blank, tab or quote, backslashes doubled only where a quote follows them.
std::wstring CommandLine(const std::string& program, const std::vector<std::string>& arguments);

// Text of a Win32 error code, without the trailing line break.
std::string SystemErrorText(unsigned long code);

}  // namespace dravonik::platform
