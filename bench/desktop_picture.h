#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A desktop-like picture for the benchmarks (R, G, B, A rows of width x 4 bytes): a gradient background, light windows
// with lines of small glyph-like dots, a dark task bar. `variant` shifts the glyphs, so two variants differ wherever
// there is text.
inline std::vector<std::uint8_t> DesktopPicture(int width, int height, int variant) {
  std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  unsigned seed = 12345;
  std::vector<std::uint8_t> glyphs(4096);
  for (auto& g : glyphs) g = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      int r = 30 + x * 60 / width;
      int g = 60 + y * 80 / height;
      int b = 120;
      const bool window = (x >= 100 && x < 1100 && y >= 80 && y < 760) || (x >= 900 && x < 1800 && y >= 300 && y < 980);
      if (window) {
        r = g = b = 240;
        const int column = x % 8;
        const int row = y % 16;
        if (row < 11 && column < 7) {
          const int cell = ((y / 16) * 240 + x / 8 + variant * 7) % 4096;
          if ((glyphs[static_cast<size_t>(cell)] >> (column % 7)) & 1 && row > 1) r = g = b = 20;
        }
      }
      if (y >= height - 40) r = g = b = 45;  // task bar
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      p[3] = 255;
    }
  }
  return rgba;
}
