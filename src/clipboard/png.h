#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace dravonik::clipboard {

// The picture in the bytes (any format the image decoder reads) encoded as PNG. Bytes that do not decode come back
// unchanged; only a failing PNG encoder is an error.
Result<std::vector<std::uint8_t>> convertImageToPNG(std::span<const std::uint8_t> bytes);

}  // namespace dravonik::clipboard
