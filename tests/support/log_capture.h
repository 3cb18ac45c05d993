#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"

namespace dravonik {

// The messages the logger writes while it lives, without their time stamps.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { log::SetDestinations(nullptr, file_, log::Precision::Seconds); }
  ~LogCapture() {
    log::ResetDestinations();
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written, time stamps removed (a value with a line break continues
  // on a line of its own).
  std::vector<std::string> Messages() const {
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::string> messages;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      const bool stamped = line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp);
      messages.push_back(stamped ? line.substr(20) : line);
    }
    return messages;
  }
  std::string Text() const {
    std::string text;
    for (const auto& message : Messages()) text += (text.empty() ? "" : "\n") + message;
    return text;
  }

 private:
  std::FILE* file_;
};

}  // namespace dravonik
