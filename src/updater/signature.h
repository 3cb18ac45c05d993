#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/crypto.h"

// The signature of a release's checksum file: ECDSA with P-256 and SHA-256 over the file's bytes, made with the
// project's release key, whose public half a build may carry.
namespace dravonik::updater {

// The public key from the Base64 text of its DER SubjectPublicKeyInfo (what `openssl ec -pubout` writes between the
// PEM lines; those lines and line breaks may be left in).
Result<platform::P256PublicKey> ParseSigningKey(std::string_view text);

// The r and s of a DER-encoded ECDSA signature (what `openssl dgst -sha256 -sign` writes).
Result<platform::P256Signature> ParseSignature(std::string_view der);

// Whether `signature` (DER) signs `data` with `key`; an error says why it does not.
Result<> VerifySignature(const platform::P256PublicKey& key, std::string_view data, std::string_view signature);

}  // namespace dravonik::updater
