#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>

#include "base/format.h"
#include "platform/crypto.h"

namespace dravonik::platform {
namespace {

std::string statusText(NTSTATUS status) { return fmt::format("NTSTATUS 0x{:08x}", static_cast<unsigned long>(status)); }

}  // namespace

Result<Sha256Digest> Sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return Failf("sha256: open provider: {}", statusText(status));

  Sha256Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  // BCryptHashData takes at most 4 GiB per call.
  for (size_t done = 0; BCRYPT_SUCCESS(status) && done < data.size();) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
    status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), chunk, 0);
    done += chunk;
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return Failf("sha256: {}", statusText(status));
  return digest;
}

}  // namespace dravonik::platform
