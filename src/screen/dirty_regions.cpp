#include "screen/dirty_regions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "screen/jpeg.h"

namespace dravonik::screen {
namespace {

constexpr int kSampleStep = 4;
constexpr int kThreshold = 2;

bool differs(const std::uint8_t* a, const std::uint8_t* b) {
  return std::abs(a[0] - b[0]) > kThreshold || std::abs(a[1] - b[1]) > kThreshold || std::abs(a[2] - b[2]) > kThreshold;
}

}  // namespace

DirtyRegionDetector::DirtyRegionDetector(int tileWidth, int tileHeight)
    : tileWidth_(std::max(tileWidth, 1)), tileHeight_(std::max(tileHeight, 1)) {}

Result<std::vector<std::uint8_t>> DirtyRegion::Data() const {
  if (!frame) return Fail("the region has no frame");
  return EncodeJPEG(*frame, {{X, Y}, {X + Width, Y + Height}}, quality);
}

DirtyRegions DirtyRegionDetector::DetectDirtyRegions(const RGBAImage& frame, int quality) {
  return DetectDirtyRegions(std::make_shared<const RGBAImage>(frame.Clone()), quality);
}

DirtyRegions DirtyRegionDetector::DetectDirtyRegions(std::shared_ptr<const RGBAImage> frame, int quality) {
  std::lock_guard lock(mu_);
  DirtyRegions result;
  if (!lastFrame_ || lastFrame_->Rect() != frame->Rect()) {
    lastFrame_ = std::move(frame);
    result.fullFrame = true;
    return result;
  }
  if (lastFrame_ == frame) return result;  // the same pixels: nothing changed
  if (lastFrame_->Order() != frame->Order()) {
    // Rare (the capturer changed back ends): the previous frame is brought to the new one's order to compare bytes.
    RGBAImage reordered = lastFrame_->Clone();
    reordered.Reorder(frame->Order());
    lastFrame_ = std::make_shared<const RGBAImage>(std::move(reordered));
  }
  const int width = frame->Width();
  const int height = frame->Height();
  for (int y = 0; y < height; y += tileHeight_) {
    for (int x = 0; x < width; x += tileWidth_) {
      const Rectangle tile{{x, y}, {x + std::min(tileWidth_, width - x), y + std::min(tileHeight_, height - y)}};
      if (!isTileDirty(*frame, tile)) continue;
      result.regions.push_back({x, y, tile.Dx(), tile.Dy(), frame, quality});
    }
  }
  lastFrame_ = std::move(frame);
  return result;
}

bool DirtyRegionDetector::isTileDirty(const RGBAImage& frame, const Rectangle& tile) const {
  const size_t segment = static_cast<size_t>(tile.Dx()) * 4;
  for (int y = tile.Min.Y; y < tile.Max.Y; y += kSampleStep) {
    const std::uint8_t* current = frame.PixelAt(tile.Min.X, y);
    const std::uint8_t* previous = lastFrame_->PixelAt(tile.Min.X, y);
    // Equal bytes are the common case and a block compare finds them fastest; only a row that differs somewhere
    // is looked at pixel by pixel.
    if (std::memcmp(current, previous, segment) == 0) continue;
    for (size_t offset = 0; offset < segment; offset += 4 * kSampleStep) {
      if (differs(current + offset, previous + offset)) return true;
    }
  }
  return false;
}

}  // namespace dravonik::screen
