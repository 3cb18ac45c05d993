#pragma once

#include <string>

namespace dravonik::platform {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// Text of a Win32 error code, without the trailing line break.
std::string SystemErrorText(unsigned long code);

}  // namespace dravonik::platform
