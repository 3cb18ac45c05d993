#pragma once

// Decodes an H.264 byte stream for the tests with FFmpeg's decoder, independent of the encoder under test (Linux).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace dravonik {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, cb, cr;  // I420, strides width and (width + 1) / 2
};

// One decoder over a whole stream: each Decode takes what one encode produced, and the pictures come out in order.
class H264Decoder {
 public:
  H264Decoder() {
    av_log_set_level(AV_LOG_FATAL);  // prefix NAL units and the like are skipped with a note
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context_ != nullptr) {
      context_->thread_count = 1;
      context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
      if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  bool Ready() const { return context_ != nullptr && packet_ != nullptr && frame_ != nullptr; }

  // Feeds one access unit; false when the decoder refuses it.
  bool Decode(const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> padded(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), stream.data(), stream.size());
    packet_->data = padded.data();
    packet_->size = static_cast<int>(stream.size());
    const bool sent = avcodec_send_packet(context_, packet_) >= 0;
    av_packet_unref(packet_);
    return sent && receive();
  }

  // Ends the stream and returns every picture decoded.
  std::vector<DecodedPicture> Finish() {
    avcodec_send_packet(context_, nullptr);
    receive();
    return std::move(pictures_);
  }

 private:
  bool receive() {
    for (;;) {
      const int result = avcodec_receive_frame(context_, frame_);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
      if (result < 0) return false;
      if (frame_->format != AV_PIX_FMT_YUV420P) return false;
      DecodedPicture picture;
      picture.width = frame_->width;
      picture.height = frame_->height;
      const int chromaWidth = (frame_->width + 1) / 2;
      const int chromaHeight = (frame_->height + 1) / 2;
      copyPlane(picture.y, 0, frame_->width, frame_->height);
      copyPlane(picture.cb, 1, chromaWidth, chromaHeight);
      copyPlane(picture.cr, 2, chromaWidth, chromaHeight);
      pictures_.push_back(std::move(picture));
      av_frame_unref(frame_);
    }
  }
  void copyPlane(std::vector<std::uint8_t>& plane, int index, int width, int height) {
    plane.resize(static_cast<size_t>(width) * height);
    for (int row = 0; row < height; row++) {
      std::memcpy(plane.data() + static_cast<size_t>(row) * width,
                  frame_->data[index] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[index],
                  static_cast<size_t>(width));
    }
  }

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<DecodedPicture> pictures_;
};

}  // namespace dravonik
