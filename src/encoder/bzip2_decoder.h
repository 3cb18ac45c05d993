#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace dravonik::encoder {

// bzip2 decompression of input that comes in pieces (libbz2's streaming decompressor). Streams written one after
// another, as bzip2 makes them of concatenated files, are read one after the other.
class Bzip2Decoder {
 public:
  using Sink = std::function<Result<>(std::string_view)>;

  // False in a build without libbz2, where Feed always fails.
  static bool Available();

  Bzip2Decoder();
  ~Bzip2Decoder();
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  // Decompresses a piece of input; what comes out goes to the sink, whose first failure is returned.
  Result<> Feed(std::string_view input, const Sink& sink);

  // Whether the input so far ended exactly where a stream ended: anything else is a cut-off or empty input.
  Result<> Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dravonik::encoder
