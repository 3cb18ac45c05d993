#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/crypto.h"

namespace dravonik::platform {

Result<Sha256Digest> Sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Failf("sha256: {}", text);
  }
  return digest;
}

}  // namespace dravonik::platform
