/*
 * Decompresses bzip2 data piece by piece with libbz2, passing output to the caller's sink through
 * a fixed buffer. The state between calls records whether a stream is open and how many have
 * ended, so a stream may span several Feed calls and one piece may hold several streams. Finish is
 * called after the last piece to tell complete input from cut-off input.
 */
#include "encoder/bzip2_decoder.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace dravonik::encoder {
namespace {

std::string errorText(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
      return "bzip2 data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "not bzip2 data";
    case BZ_MEM_ERROR:
      return "out of memory";
    default:
      return fmt::format("bzip2 error {}", code);
  }
}

}  // namespace

struct Bzip2Decoder::State {
  bz_stream stream{};
  bool open = false;  // inside a stream
  int streams = 0;    // streams ended so far
  char output[64 * 1024];
};

bool Bzip2Decoder::Available() { return true; }

Bzip2Decoder::Bzip2Decoder() : state_(std::make_unique<State>()) {}

Bzip2Decoder::~Bzip2Decoder() {
  // An open stream here means that the input stopped early or Feed failed midway; libbz2's memory
  // for it is released now.
  if (state_->open) BZ2_bzDecompressEnd(&state_->stream);
}

Result<> Bzip2Decoder::Feed(std::string_view input, const Sink& sink) {
  State& state = *state_;
  bz_stream& stream = state.stream;
  while (!input.empty()) {
    if (!state.open) {
      // Zeroed allocator fields make libbz2 use its default allocator, and nothing from the
      // previous stream carries over.
      stream = {};
      if (const int code = BZ2_bzDecompressInit(&stream, 0, 0); code != BZ_OK) return Fail(errorText(code));
      state.open = true;
    }
    // avail_in is an unsigned int, so a larger input is handed over in several rounds of the outer
    // loop.
    const auto given = static_cast<unsigned>(std::min<size_t>(input.size(), UINT_MAX));
    stream.next_in = const_cast<char*>(input.data());
    stream.avail_in = given;
    bool ended = false;
    // Until the piece is used up and nothing more is waiting to come out, or the stream ends inside it.
    do {
      stream.next_out = state.output;
      stream.avail_out = sizeof(state.output);
      const int code = BZ2_bzDecompress(&stream);
      if (code != BZ_OK && code != BZ_STREAM_END) return Fail(errorText(code));
      const size_t produced = sizeof(state.output) - stream.avail_out;
      if (produced > 0) {
        if (auto written = sink(std::string_view(state.output, produced)); !written) return written;
      }
      ended = code == BZ_STREAM_END;
    } while (!ended && (stream.avail_in > 0 || stream.avail_out == 0));
    // Drops only what libbz2 consumed. If a stream ends 60 bytes into a piece of 100, avail_in is
    // 40 and the next round opens a new stream on those 40 bytes.
    input.remove_prefix(given - stream.avail_in);
    if (ended) {
      BZ2_bzDecompressEnd(&stream);
      state.open = false;
      state.streams++;
    }
  }
  return {};
}

Result<> Bzip2Decoder::Finish() const {
  if (state_->open || state_->streams == 0) return Fail("unexpected end of bzip2 data");
  return {};
}

}  // namespace dravonik::encoder
