#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "screen/image.h"

// Changed-tile detection: each frame is compared with the one seen last, tile by tile on a fixed grid, and every tile
// that changed is reported with a JPEG of its pixels.
namespace dravonik::screen {

// One changed tile.
struct DirtyRegion {
  int X = 0;                       // left edge in frame pixels
  int Y = 0;                       // top edge
  int Width = 0;                   // after clipping at the frame's right edge
  int Height = 0;                  // after clipping at the frame's bottom edge
  std::vector<std::uint8_t> Data;  // baseline JPEG of the tile at the detection's quality
};

struct DirtyRegions {
  std::vector<DirtyRegion> regions;  // by tile row top to bottom, within a row left to right
  bool fullFrame = false;            // no comparable previous frame (first call or new size); regions is then empty
};

class DirtyRegionDetector {
 public:
  explicit DirtyRegionDetector(int tileWidth = 128, int tileHeight = 128);

  // Compares the frame with the previous one and keeps a private copy of it for the next call. A tile is changed when
  // any pixel on its 4-pixel sampling grid (every fourth pixel of every fourth row, from the tile's corner) differs by
  // more than 2 in R, G or B; alpha is never compared. A tile whose JPEG cannot be made is left out. Thread-safe.
  DirtyRegions DetectDirtyRegions(const RGBAImage& frame, int quality);

  int TileWidth() const { return tileWidth_; }
  int TileHeight() const { return tileHeight_; }

 private:
  bool isTileDirty(const RGBAImage& frame, const Rectangle& tile) const;
  void keepCopy(const RGBAImage& frame);

  std::mutex mu_;  // held for a whole detection; guards lastFrame_
  std::optional<RGBAImage> lastFrame_;
  const int tileWidth_;
  const int tileHeight_;
};

}  // namespace dravonik::screen
