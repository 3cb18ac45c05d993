/*
 * Converts strings between UTF-8 and the UTF-16 that the wide Win32 calls take. Command lines are
 * widened and quoted argument by argument, while system error texts are fetched wide, trimmed and
 * narrowed on the way out.
 */
#include "platform/windows/strings_win.h"

#include <windows.h>

#include "base/format.h"

namespace dravonik::platform {

std::wstring Widen(const std::string& utf8) {
  // MultiByteToWideChar fails on a length of zero, so empty input is answered before it.
  if (utf8.empty()) return {};
  // Without an output buffer the call only measures. The input length is given, so no terminator
  // is counted.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

namespace {

std::wstring quoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // Backslashes are held back until the next character shows whether a quote follows: a\"b becomes
  // "a\\\"b", while a\b c keeps its single one.
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand as they are.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring line = quoteArgument(Widen(program));
  for (const auto& argument : arguments) line += L" " + quoteArgument(Widen(argument));
  return line;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  // FormatMessageW allocated the buffer, and LocalFree is its matching release.
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return fmt::format("Winapi error #{}", code);
  return Narrow(text);
}

}  // namespace dravonik::platform
