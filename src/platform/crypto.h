#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace dravonik::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 digest of the bytes.
Result<Sha256Digest> Sha256(std::string_view data);

}  // namespace dravonik::platform
