#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dravonik::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 digest of the bytes.
Result<Sha256Digest> Sha256(std::string_view data);

// SHA-256 of bytes that come in pieces: Update with each piece in order, then Finish once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Result<> Update(std::string_view data);
  Result<Sha256Digest> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The public point of a P-256 key (x then y, 32 bytes each, big-endian) and an ECDSA signature (r then s, likewise).
using P256PublicKey = std::array<std::uint8_t, 64>;
using P256Signature = std::array<std::uint8_t, 64>;

// Whether the signature is a valid ECDSA signature with SHA-256 over the bytes by the key. An error only when the
// check cannot be made at all (no such key, no crypto provider); a wrong signature is false.
Result<bool> VerifyP256Signature(const P256PublicKey& key, std::string_view data, const P256Signature& signature);

// Standard Base64 (alphabet A-Z a-z 0-9 + /) with '=' padding, no line breaks.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
// The inverse of Base64Encode. Line breaks (CR, LF) are skipped; any other character outside the alphabet, missing
// or misplaced padding and a truncated last group are errors. Empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace dravonik::platform
