/*
 * Reads a P-256 public key and a DER-encoded ECDSA signature into fixed-size raw form and checks
 * signed data with them. VerifySignature passes the signature through ParseSignature, which peels
 * off the outer sequence and then its two integers, each step consuming its bytes from the front
 * of a view. Left-over bytes are refused at both levels.
 */
#include "updater/signature.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace dravonik::updater {
namespace {

// The DER header of a SubjectPublicKeyInfo for an uncompressed P-256 point (id-ecPublicKey, prime256v1).
constexpr std::uint8_t kKeyHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// Reads one DER element of the tag at the front of `der` (short or one-byte long length) and drops it from there: its
// content.
std::optional<std::string_view> takeElement(std::string_view& der, std::uint8_t tag) {
  if (der.size() < 2 || static_cast<std::uint8_t>(der[0]) != tag) return std::nullopt;
  std::size_t length = static_cast<std::uint8_t>(der[1]);
  std::size_t header = 2;
  // The long form is accepted only for lengths of 0x80 and above, as DER demands the shortest
  // encoding. A first byte of 0x45 means 69 bytes of content directly; 0x81 0x90 means 144.
  if (length == 0x81) {
    if (der.size() < 3 || static_cast<std::uint8_t>(der[2]) < 0x80) return std::nullopt;
    length = static_cast<std::uint8_t>(der[2]);
    header = 3;
  } else if (length > 0x7f) {
    return std::nullopt;
  }
  // The subtraction cannot wrap, since at least `header` bytes were found above.
  if (der.size() - header < length) return std::nullopt;
  const std::string_view content = der.substr(header, length);
  der.remove_prefix(header + length);
  return content;
}

// A positive DER integer of at most 32 bytes, left-padded to 32.
bool takeScalar(std::string_view& der, std::uint8_t* out) {
  auto content = takeElement(der, 0x02);
  if (!content || content->empty() || (static_cast<std::uint8_t>(content->front()) & 0x80) != 0) return false;
  // A leading zero is allowed only where the next byte would otherwise make the number negative:
  // 00 80 passes, 00 7f does not.
  if (content->size() > 1 && content->front() == 0 && (static_cast<std::uint8_t>((*content)[1]) & 0x80) == 0)
    return false;  // not minimal
  while (!content->empty() && content->front() == 0) content->remove_prefix(1);
  if (content->size() > 32) return false;
  // A number of 31 bytes gets one zero in front, so its last byte lands at out[31].
  std::fill_n(out, 32 - content->size(), 0);
  std::copy(content->begin(), content->end(), out + 32 - content->size());
  return true;
}

}  // namespace

Result<platform::P256PublicKey> ParseSigningKey(std::string_view text) {
  std::string base64;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.starts_with("-----")) {
      for (char c : line) {
        if (c != ' ' && c != '\t') base64 += c;
      }
    }
    // Steps over one line-break character. For "\r\n" this yields an empty line in between, which
    // adds nothing.
    start = end + 1;
  }
  auto der = platform::Base64Decode(base64);
  if (!der) return Wrap(der.error(), "invalid signing key");
  // The size is compared first, so std::equal cannot read past the end of a short key.
  if (der->size() != sizeof(kKeyHeader) + 64 || !std::equal(std::begin(kKeyHeader), std::end(kKeyHeader), der->begin()))
    return Fail("invalid signing key: not an uncompressed P-256 public key");
  platform::P256PublicKey key;
  std::copy(der->begin() + sizeof(kKeyHeader), der->end(), key.begin());
  return key;
}

Result<platform::P256Signature> ParseSignature(std::string_view der) {
  auto sequence = takeElement(der, 0x30);
  platform::P256Signature signature;
  // The order matters: the first integer fills bytes 0 to 31 and the second fills 32 to 63, and
  // the sequence is dereferenced only after it was found.
  if (!sequence || !der.empty() || !takeScalar(*sequence, signature.data()) ||
      !takeScalar(*sequence, signature.data() + 32) || !sequence->empty())
    return Fail("invalid signature: not a DER-encoded ECDSA P-256 signature");
  return signature;
}

Result<> VerifySignature(const platform::P256PublicKey& key, std::string_view data, std::string_view signature) {
  auto parsed = ParseSignature(signature);
  if (!parsed) return std::unexpected(parsed.error());
  // There are two ways to fail here: the check could not be carried out, or it was carried out and
  // the signature is wrong.
  auto valid = platform::VerifyP256Signature(key, data, *parsed);
  if (!valid) return Wrap(valid.error(), "failed to verify signature");
  if (!*valid) return Fail("signature does not match");
  return {};
}

}  // namespace dravonik::updater
