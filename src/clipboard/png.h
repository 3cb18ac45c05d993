#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace dravonik::clipboard {

// The picture in the bytes (any format the image decoder reads) encoded as PNG. Bytes that do not decode come back
// unchanged. A picture whose header states more pixels than the decoder takes is refused before it is decoded; that
// and a failing PNG encoder are the errors.
Result<std::vector<std::uint8_t>> convertImageToPNG(std::span<const std::uint8_t> bytes);

}  // namespace dravonik::clipboard
