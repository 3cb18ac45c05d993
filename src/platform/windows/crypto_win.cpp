/*
 * Hashes with SHA-256, checks ECDSA P-256 signatures and converts Base64 in both directions, using
 * the Windows crypto libraries. The hasher keeps its handles and its first failure in one state
 * object, so a provider that failed to open is reported by the next update or finish. The
 * signature check hashes the data through the same hasher before it compares. Base64 conversions
 * call the system twice, once for the length and once for the content.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "platform/base64_text.h"
#include "platform/crypto.h"
#include "platform/windows/strings_win.h"

namespace dravonik::platform {
namespace {

// STATUS_INVALID_SIGNATURE (ntstatus.h does not go with windows.h).
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

std::string statusText(NTSTATUS status) { return fmt::format("NTSTATUS 0x{:08x}", static_cast<unsigned long>(status)); }

}  // namespace

// Owns both handles of one hash run. A handle is null unless its creation succeeded, which is what
// the destructor relies on.
struct Sha256Hasher::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = 0;  // the first failure; every later call reports it
  bool finished = false;

  ~State() {
    // The hash goes first because it was created from the algorithm provider.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

// A constructor cannot return a Result, so a failure stays in the status and later calls return
// it.
Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.status = BCryptOpenAlgorithmProvider(&state.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(state.status)) {
    state.algorithm = nullptr;
    return;
  }
  state.status = BCryptCreateHash(state.algorithm, &state.hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(state.status)) state.hash = nullptr;
}

Sha256Hasher::~Sha256Hasher() = default;

Result<> Sha256Hasher::Update(std::string_view data) {
  State& state = *state_;
  if (state.finished) return Fail("sha256: already finished");
  // BCryptHashData takes at most 4 GiB per call.
  for (size_t done = 0; BCRYPT_SUCCESS(state.status) && done < data.size();) {
    // Pieces of at most 1 GiB keep the length inside a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
    state.status =
        BCryptHashData(state.hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), chunk, 0);
    done += chunk;
  }
  if (!BCRYPT_SUCCESS(state.status)) return Failf("sha256: {}", statusText(state.status));
  return {};
}

Result<Sha256Digest> Sha256Hasher::Finish() {
  State& state = *state_;
  // A finished hash cannot take more data or give its digest again, so both methods refuse from
  // then on.
  if (state.finished) return Fail("sha256: already finished");
  Sha256Digest digest{};
  if (BCRYPT_SUCCESS(state.status))
    state.status = BCryptFinishHash(state.hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(state.status)) return Failf("sha256: {}", statusText(state.status));
  state.finished = true;
  return digest;
}

Result<Sha256Digest> Sha256(std::string_view data) {
  Sha256Hasher hasher;
  if (auto updated = hasher.Update(data); !updated) return std::unexpected(updated.error());
  return hasher.Finish();
}

// An empty result stands for empty input and also for a failed conversion.
std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  // With no buffer the length includes the terminating NUL; the second call sets it to the
  // characters written. Three bytes thus give 5 first and then 4.
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, nullptr, &length)) return {};
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(bytes.data(), static_cast<DWORD>(bytes.size()), kFlags, text.data(), &length)) return {};
  text.resize(length);  // without the terminating NUL
  // Some versions end the text with a line break even without line breaks inside.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
  return text;
}

// Has three outcomes: true for a match, false for a signature that does not fit, and an error when
// the check itself could not be done.
Result<bool> VerifyP256Signature(const P256PublicKey& key, std::string_view data, const P256Signature& signature) {
  auto digest = Sha256(data);
  if (!digest) return std::unexpected(digest.error());
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return Failf("ecdsa: {}", statusText(status));
  std::unique_ptr<void, void (*)(void*)> algorithmOwner(algorithm,
                                                        [](void* handle) { BCryptCloseAlgorithmProvider(handle, 0); });
  // The public blob: its header, then x and y.
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.size());
  // 32 is the length of one coordinate in bytes, so the key that follows must hold 64 bytes.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&header), sizeof(header), blob.begin());
  std::copy(key.begin(), key.end(), blob.begin() + sizeof(header));
  BCRYPT_KEY_HANDLE publicKey = nullptr;
  status = BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &publicKey, blob.data(),
                               static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return Failf("not a P-256 public key: {}", statusText(status));
  // Declared after the algorithm's owner, so the key is destroyed before its provider is closed.
  std::unique_ptr<void, void (*)(void*)> keyOwner(publicKey, [](void* handle) { BCryptDestroyKey(handle); });
  // The call takes a pointer to non-const bytes, hence the copy of the const argument.
  std::array<std::uint8_t, 64> rs = signature;
  status = BCryptVerifySignature(publicKey, nullptr, digest->data(), static_cast<ULONG>(digest->size()), rs.data(),
                                 static_cast<ULONG>(rs.size()), 0);
  // Tested before the general failure check, since this status also counts as a failure there.
  if (status == kInvalidSignature) return false;
  if (!BCRYPT_SUCCESS(status)) return Failf("ecdsa: {}", statusText(status));
  return true;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  auto clean = base64_text::Canonical(text);
  if (!clean) return Fail(clean.error());
  // A length of 0 would tell the system function to look for a terminating NUL instead.
  if (clean->empty()) return std::vector<std::uint8_t>{};
  DWORD length = 0;
  if (!CryptStringToBinaryA(clean->data(), static_cast<DWORD>(clean->size()), CRYPT_STRING_BASE64, nullptr, &length,
                            nullptr, nullptr)) {
    return Failf("illegal base64 data: {}", SystemErrorText(GetLastError()));
  }
  std::vector<std::uint8_t> bytes(length);
  if (!CryptStringToBinaryA(clean->data(), static_cast<DWORD>(clean->size()), CRYPT_STRING_BASE64, bytes.data(),
                            &length, nullptr, nullptr)) {
    return Failf("illegal base64 data: {}", SystemErrorText(GetLastError()));
  }
  // The second call stores the number of bytes really written, which the result is cut to.
  bytes.resize(length);
  return bytes;
}

}  // namespace dravonik::platform
