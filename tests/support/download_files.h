#pragma once

// Files as a download server hands them out, for the tests of downloads: bzip2-compressed, named by their SHA-256.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/format.h"
#include "platform/crypto.h"

namespace dravonik {

inline std::string Bzip2Compress(const std::string& data) {
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto length = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

// The SHA-256 digest as lower-case hex.
inline std::string Sha256Hex(const std::string& data) {
  const auto digest = platform::Sha256(data);
  EXPECT_TRUE(digest);
  std::string text;
  for (auto byte : *digest) text += fmt::format("{:02x}", byte);
  return text;
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadBinaryFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace dravonik
