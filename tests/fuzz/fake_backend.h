#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The backend as the fuzz targets play it: platform::SendHttp answers each request with the next of the answers
// set here (then with the last one again), and none reach a network.
namespace dravonik::fuzz {

struct Answer {
  long status = 200;
  std::string body;
};

// Answers from fuzz input: parts separated by NUL bytes, each "<status> <body>" when it starts with three digits and a
// blank, else a body with status 200.
std::vector<Answer> SplitAnswers(std::span<const std::uint8_t> data);

void SetAnswers(std::vector<Answer> answers);
std::size_t RequestsMade();

// The logger writes nowhere: the targets run millions of messages.
void QuietLog();

}  // namespace dravonik::fuzz
