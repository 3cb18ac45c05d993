#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace dravonik {

// An error is its text. Wrapping keeps the "outer: inner" form, so the final text tells what failed and why.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // "outer: inner"
  Error Wrap(std::string_view outer) const { return Error(fmt::format("{}: {}", outer, text_)); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected<Error>(error); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps the error of a failed result: Wrapf(result.error(), "failed to load config").
inline std::unexpected<Error> Wrap(const Error& error, std::string_view outer) {
  return std::unexpected<Error>(error.Wrap(outer));
}

}  // namespace dravonik

template <>
struct fmt::formatter<dravonik::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const dravonik::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
