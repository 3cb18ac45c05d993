#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "screen/image.h"

// Changed-tile detection: each frame is compared with the one seen last, tile by tile on a fixed grid, and every tile
// that changed is reported with its area and, for a reader that asks, a JPEG of its pixels.
namespace dravonik::screen {

// One changed tile.
struct DirtyRegion {
  int X = 0;       // left edge in frame pixels
  int Y = 0;       // top edge
  int Width = 0;   // after clipping at the frame's right edge
  int Height = 0;  // after clipping at the frame's bottom edge

  // Baseline JPEG of the tile at the detection's quality. It is encoded when asked for (each call encodes anew), so a
  // reader that needs only the areas costs no encoding; the region holds on to the frame's pixels until then.
  Result<std::vector<std::uint8_t>> Data() const;

  std::shared_ptr<const RGBAImage> frame;  // the frame the tile was found in
  int quality = 0;
};

struct DirtyRegions {
  std::vector<DirtyRegion> regions;  // by tile row top to bottom, within a row left to right
  bool fullFrame = false;            // no comparable previous frame (first call or new size); regions is then empty
};

class DirtyRegionDetector {
 public:
  explicit DirtyRegionDetector(int tileWidth = 128, int tileHeight = 128);

  // Compares the frame with the previous one and keeps the frame for the next call. A tile is changed when any pixel
  // on its 4-pixel sampling grid (every fourth pixel of every fourth row, from the tile's corner) differs by more than
  // 2 in R, G or B; alpha is never compared. Frames in either pixel order compare by colour. Thread-safe.
  //
  // A shared frame is never written again (the capturer's frames are such): it is kept as it is, without a copy, and
  // the very frame of the previous call has no changed tile.
  DirtyRegions DetectDirtyRegions(std::shared_ptr<const RGBAImage> frame, int quality);
  // A frame its owner may change later: a private copy of it is kept.
  DirtyRegions DetectDirtyRegions(const RGBAImage& frame, int quality);

  int TileWidth() const { return tileWidth_; }
  int TileHeight() const { return tileHeight_; }

 private:
  bool isTileDirty(const RGBAImage& frame, const Rectangle& tile) const;

  std::mutex mu_;  // held for a whole detection; guards lastFrame_
  std::shared_ptr<const RGBAImage> lastFrame_;
  const int tileWidth_;
  const int tileHeight_;
};

}  // namespace dravonik::screen
