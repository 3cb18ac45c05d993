/*
 * Provides SHA-256, P-256 signature checks and base64 on top of OpenSSL. Hashing is incremental:
 * the constructor starts a digest, Update feeds it and Finish closes it, with one flag in State
 * telling whether a digest is in progress. The signature check rebuilds the DER forms OpenSSL
 * expects from raw key and signature bytes. Both base64 directions work in bounded pieces because
 * OpenSSL's block calls take an int length.
 */
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "platform/base64_text.h"
#include "platform/crypto.h"

namespace dravonik::platform {

namespace {

// Takes the oldest entry off OpenSSL's per-thread error queue, so one left behind by an earlier
// call would be reported here.
std::unexpected<Error> opensslFailure() {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return Failf("sha256: {}", text);
}

}  // namespace

struct Sha256Hasher::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool started = false;
};

// A constructor cannot return an error: a failed start leaves started false, which Update and
// Finish then report.
Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->started = state_->context && EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) == 1;
}

Sha256Hasher::~Sha256Hasher() = default;

Result<> Sha256Hasher::Update(std::string_view data) {
  if (!state_->started) return Fail("sha256: no digest in progress");
  if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) return opensslFailure();
  return {};
}

Result<Sha256Digest> Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!state_->started) return Fail("sha256: no digest in progress");
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size())
    return opensslFailure();
  // The context is finalized now; with the flag cleared, a later Update or Finish fails instead of
  // reusing it.
  state_->started = false;
  return digest;
}

Result<Sha256Digest> Sha256(std::string_view data) {
  Sha256Hasher hasher;
  if (auto updated = hasher.Update(data); !updated) return std::unexpected(updated.error());
  return hasher.Finish();
}

Result<bool> VerifyP256Signature(const P256PublicKey& key, std::string_view data, const P256Signature& signature) {
  // The key as a SubjectPublicKeyInfo: the fixed header of an uncompressed P-256 point, then the point.
  static constexpr std::uint8_t kHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                             0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  std::vector<std::uint8_t> info(std::begin(kHeader), std::end(kHeader));
  info.insert(info.end(), key.begin(), key.end());
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate one to move.
  const unsigned char* cursor = info.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.size())), EVP_PKEY_free);
  if (!publicKey) return Fail("not a P-256 public key");

  // OpenSSL takes the signature DER-encoded.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parts(ECDSA_SIG_new(), ECDSA_SIG_free);
  // The signature is r followed by s, each 32 bytes, big-endian.
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; otherwise they are freed
  // here, and BN_free accepts null.
  if (!parts || r == nullptr || s == nullptr || ECDSA_SIG_set0(parts.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail("ecdsa: out of memory");
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(parts.get(), &der);
  if (derLength <= 0) return Fail("ecdsa: cannot encode the signature");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) != 1)
    return Fail("ecdsa: cannot start the check");
  const int verified = EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derLength),
                                        reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A mismatch and an OpenSSL error during the check both come back as false, not as a failure;
  // the queue is emptied so that neither turns up in a later opensslFailure.
  ERR_clear_error();
  return verified == 1;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // EVP_EncodeBlock takes an int length: large inputs go in pieces of whole 3-byte groups.
  constexpr std::size_t kPiece = std::size_t{3} << 26;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t done = 0; done < bytes.size();) {
    // Only the last piece can end in padding, since kPiece is a multiple of 3.
    const std::size_t piece = std::min(bytes.size() - done, kPiece);
    const std::size_t start = text.size();
    // The extra byte is for the NUL that EVP_EncodeBlock appends; the next resize cuts it off.
    // Four input bytes need 8 characters, so the text grows by 9 and shrinks back to 8.
    text.resize(start + (piece + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start), bytes.data() + done,
                                        static_cast<int>(piece));
    text.resize(start + static_cast<std::size_t>(written));
    done += piece;
  }
  return text;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  auto clean = base64_text::Canonical(text);
  if (!clean) return Fail(clean.error());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(clean->size() / 4 * 3);
  // Whole groups of four characters at a time, within EVP_DecodeBlock's int length.
  constexpr std::size_t kPiece = std::size_t{4} << 26;
  for (std::size_t done = 0; done < clean->size();) {
    const std::size_t piece = std::min(clean->size() - done, kPiece);
    const std::size_t start = bytes.size();
    bytes.resize(start + piece / 4 * 3);
    const int written = EVP_DecodeBlock(
        bytes.data() + start, reinterpret_cast<const unsigned char*>(clean->data() + done), static_cast<int>(piece));
    if (written < 0) return Fail("illegal base64 data");
    done += piece;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  // For "TQ==" the decoder yields 3 bytes and two pads are counted, which leaves 1 byte.
  for (auto it = clean->rbegin(); it != clean->rend() && *it == '='; ++it) padding++;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace dravonik::platform
