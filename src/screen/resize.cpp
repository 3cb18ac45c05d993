#include "screen/resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dravonik::screen {
namespace {

// Filter weights are fixed point and sum to 1 << kWeightBits, so that a weighted sum of bytes fits 16 bits: both
// passes run on 16-bit lanes, which plain SSE2 multiplies quickly.
constexpr int kWeightBits = 8;

// The source pixels that make up one destination pixel along one axis, and their weights.
struct Taps {
  int first = 0;
  std::vector<std::uint16_t> weights;
};

std::vector<Taps> tapsFor(int sourceLength, int targetLength) {
  const double scale = static_cast<double>(sourceLength) / targetLength;
  const double support = std::max(1.0, scale);  // tent radius in source pixels
  std::vector<Taps> result(static_cast<size_t>(targetLength));
  std::vector<double> raw;
  for (int i = 0; i < targetLength; i++) {
    const double center = (i + 0.5) * scale;  // in source coordinates, pixel centres at j + 0.5
    const int first = std::max(0, static_cast<int>(std::floor(center - support)));
    const int last = std::min(sourceLength - 1, static_cast<int>(std::ceil(center + support)));
    raw.clear();
    double sum = 0;
    for (int j = first; j <= last; j++) {
      const double weight = std::max(0.0, 1.0 - std::abs(j + 0.5 - center) / support);
      raw.push_back(weight);
      sum += weight;
    }
    Taps& taps = result[static_cast<size_t>(i)];
    taps.first = first;
    int total = 0;
    size_t largest = 0;
    for (size_t k = 0; k < raw.size(); k++) {
      const int weight = sum > 0 ? static_cast<int>(std::lround(raw[k] / sum * (1 << kWeightBits))) : 0;
      taps.weights.push_back(static_cast<std::uint16_t>(weight));
      total += weight;
      if (weight > taps.weights[largest]) largest = k;
    }
    // Rounding leftovers go to the heaviest tap (never below zero: the heaviest weighs at least 1 / taps).
    taps.weights[largest] = static_cast<std::uint16_t>(taps.weights[largest] + (1 << kWeightBits) - total);
    // Taps of weight 0 at either end cost time and add nothing.
    while (taps.weights.size() > 1 && taps.weights.back() == 0) taps.weights.pop_back();
    while (taps.weights.size() > 1 && taps.weights.front() == 0) {
      taps.weights.erase(taps.weights.begin());
      taps.first++;
    }
  }
  return result;
}

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Lanes16 = std::uint16_t __attribute__((vector_size(32)));
using Bytes4 = std::uint8_t __attribute__((vector_size(4)));
using Lanes4 = std::uint16_t __attribute__((vector_size(8)));

constexpr std::uint16_t kRounding = 1 << (kWeightBits - 1);

// One row of the vertical pass: out[i] = sum over k of weights[k] * rows[k][i], rounded back to a byte.
void filterColumns(const std::vector<const std::uint8_t*>& rows, const std::vector<std::uint16_t>& weights,
                   std::uint8_t* __restrict out, size_t count) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Lanes16 sum = {};
    for (size_t k = 0; k < rows.size(); k++) {
      Bytes16 bytes;
      std::memcpy(&bytes, rows[k] + i, sizeof bytes);
      sum += __builtin_convertvector(bytes, Lanes16) * weights[k];
    }
    const Bytes16 result = __builtin_convertvector((sum + kRounding) >> kWeightBits, Bytes16);
    std::memcpy(out + i, &result, sizeof result);
  }
  for (; i < count; i++) {
    unsigned sum = 0;
    for (size_t k = 0; k < rows.size(); k++) sum += static_cast<unsigned>(weights[k]) * rows[k][i];
    out[i] = static_cast<std::uint8_t>((sum + kRounding) >> kWeightBits);
  }
}

}  // namespace

RGBAImage ResizeBilinear(const RGBAImage& source, int width, int height) {
  if (width < 1 || height < 1 || source.Width() < 1 || source.Height() < 1) return RGBAImage();
  RGBAImage target(width, height, RGBAImage::Uninitialized{}, source.Order());
  const auto columns = tapsFor(source.Width(), width);
  const auto rows = tapsFor(source.Height(), height);
  const size_t rowBytes = static_cast<size_t>(source.Width()) * 4;
  std::vector<std::uint8_t> filtered(rowBytes);  // one vertically filtered source row
  std::vector<const std::uint8_t*> lines;

  for (int y = 0; y < height; y++) {
    const Taps& vertical = rows[static_cast<size_t>(y)];
    lines.clear();
    for (size_t k = 0; k < vertical.weights.size(); k++) {
      lines.push_back(source.PixelAt(0, vertical.first + static_cast<int>(k)));
    }
    filterColumns(lines, vertical.weights, filtered.data(), rowBytes);

    std::uint8_t* out = target.PixelAt(0, y);
    for (int x = 0; x < width; x++, out += 4) {
      const Taps& horizontal = columns[static_cast<size_t>(x)];
      const std::uint8_t* in = filtered.data() + static_cast<size_t>(horizontal.first) * 4;
      Lanes4 sum = {};
      for (size_t k = 0; k < horizontal.weights.size(); k++, in += 4) {
        Bytes4 pixel;
        std::memcpy(&pixel, in, sizeof pixel);
        sum += __builtin_convertvector(pixel, Lanes4) * horizontal.weights[k];
      }
      const Bytes4 result = __builtin_convertvector((sum + kRounding) >> kWeightBits, Bytes4);
      std::memcpy(out, &result, sizeof result);
    }
  }
  return target;
}

}  // namespace dravonik::screen
