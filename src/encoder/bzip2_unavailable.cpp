// Builds without libbz2 (the Windows build without its dependency prefix): nothing can be decompressed, so the
// OpenH264 library is never downloaded there.
#include "encoder/bzip2_decoder.h"

namespace dravonik::encoder {

struct Bzip2Decoder::State {};

bool Bzip2Decoder::Available() { return false; }

Bzip2Decoder::Bzip2Decoder() = default;

Bzip2Decoder::~Bzip2Decoder() = default;

Result<> Bzip2Decoder::Feed(std::string_view, const Sink&) { return Fail("bzip2 is not available in this build"); }

Result<> Bzip2Decoder::Finish() const { return Fail("bzip2 is not available in this build"); }

}  // namespace dravonik::encoder
