#include "encoder/yuv.h"

#include <bit>
#include <cstring>

namespace dravonik::encoder {
namespace {

// The conversion is written as plain loops over whole rows that the compiler vectorises. Two forms of the same
// integer formulas, each exact for every input (no sum leaves its type's range, see below):
// - 16-bit: R, G, B widened to 16-bit lanes; what SSE2 does best.
// - 32-bit: a pixel read as one 32-bit word (R low); R and B sit in separate 16-bit halves of `p & 0x00FF00FF`, so
//   one 32-bit multiply forms both of their products and their sum lands in the upper half; with AVX2's 32-bit
//   multiplies this is the faster one.
// Cb and Cr are computed as (sum + 128 + 128 * 256) >> 8: the offset makes every sum positive (4336 to 61456), so
// the shift is the arithmetic one of the formula, and 16-bit unsigned arithmetic wraps back to the exact value.

inline std::uint8_t luma16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  // at most 220 * 255 + 128 = 56228
  return static_cast<std::uint8_t>((static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t blue16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(112 * b - 38 * r - 74 * g + 32896) >> 8);
}
inline std::uint8_t red16(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(112 * r - 94 * g - 18 * b + 32896) >> 8);
}

inline std::uint32_t word(const std::uint8_t* pixel) {
  std::uint32_t p;
  std::memcpy(&p, pixel, 4);
  if constexpr (std::endian::native == std::endian::big) p = std::byteswap(p);
  return p;
}
// (R + B * 2^16) * (k + m * 2^16) = k R + (m R + k B) * 2^16 (mod 2^32), as long as k R stays below 2^16.
inline std::uint8_t luma32(std::uint32_t p) {
  const std::uint32_t rb = p & 0x00FF00FFu;
  const std::uint32_t g = (p >> 8) & 0xFFu;
  const std::uint32_t rbSum = (rb * (25u + (66u << 16))) >> 16;  // 66 R + 25 B
  return static_cast<std::uint8_t>(((rbSum + 129u * g + 128u) >> 8) + 16u);
}
inline std::uint8_t blue32(std::uint32_t p) {
  const std::uint32_t rb = p & 0x00FF00FFu;
  const std::uint32_t g = (p >> 8) & 0xFFu;
  const std::uint32_t rbSum = (rb * (112u - (38u << 16))) >> 16;  // 112 B - 38 R (mod 2^16)
  return static_cast<std::uint8_t>(((rbSum + 32896u - 74u * g) & 0xFFFFu) >> 8);
}
inline std::uint8_t red32(std::uint32_t p) {
  const std::uint32_t rb = p & 0x00FF00FFu;
  const std::uint32_t g = (p >> 8) & 0xFFu;
  // -18 R is negative: 32768 keeps the lower half from borrowing.
  const std::uint32_t rbSum = (rb * ((112u << 16) - 18u) + 32768u) >> 16;  // 112 R - 18 B (mod 2^16)
  return static_cast<std::uint8_t>(((rbSum + 32896u - 94u * g) & 0xFFFFu) >> 8);
}

// Rows in pairs: the upper row gives Y for every pixel and Cb, Cr for its even pixels, the lower row Y alone.
template <bool Words>
[[gnu::always_inline]] inline void convert(const std::uint8_t* rgba, int rgbaStride, int width, int height,
                                           std::uint8_t* yPlane, int yStride, std::uint8_t* cbPlane,
                                           std::uint8_t* crPlane, int cStride) {
  if (width < 1 || height < 1) return;
  const int pairs = width / 2;
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* __restrict in = rgba + static_cast<std::ptrdiff_t>(row) * rgbaStride;
    std::uint8_t* __restrict y = yPlane + static_cast<std::ptrdiff_t>(row) * yStride;
    std::uint8_t* __restrict cb = cbPlane + static_cast<std::ptrdiff_t>(row / 2) * cStride;
    std::uint8_t* __restrict cr = crPlane + static_cast<std::ptrdiff_t>(row / 2) * cStride;
    for (int i = 0; i < pairs; i++) {
      const std::uint8_t* p = in + 8 * i;
      if constexpr (Words) {
        const std::uint32_t left = word(p);
        y[2 * i] = luma32(left);
        y[2 * i + 1] = luma32(word(p + 4));
        cb[i] = blue32(left);
        cr[i] = red32(left);
      } else {
        y[2 * i] = luma16(p[0], p[1], p[2]);
        y[2 * i + 1] = luma16(p[4], p[5], p[6]);
        cb[i] = blue16(p[0], p[1], p[2]);
        cr[i] = red16(p[0], p[1], p[2]);
      }
    }
    if (width % 2 != 0) {  // the last column is even
      const std::uint8_t* p = in + 8 * pairs;
      y[2 * pairs] = luma16(p[0], p[1], p[2]);
      cb[pairs] = blue16(p[0], p[1], p[2]);
      cr[pairs] = red16(p[0], p[1], p[2]);
    }
    if (row + 1 == height) break;
    const std::uint8_t* __restrict below = in + rgbaStride;
    std::uint8_t* __restrict yBelow = y + yStride;
    for (int x = 0; x < width; x++) {
      if constexpr (Words) {
        yBelow[x] = luma32(word(below + 4 * x));
      } else {
        yBelow[x] = luma16(below[4 * x], below[4 * x + 1], below[4 * x + 2]);
      }
    }
  }
}

void convertPortable(const std::uint8_t* rgba, int rgbaStride, int width, int height, std::uint8_t* y, int yStride,
                     std::uint8_t* cb, std::uint8_t* cr, int cStride) {
  convert<false>(rgba, rgbaStride, width, height, y, yStride, cb, cr, cStride);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define DRAVONIK_AVX2_FORM 1
[[gnu::target("avx2")]] void convertAVX2(const std::uint8_t* rgba, int rgbaStride, int width, int height,
                                         std::uint8_t* y, int yStride, std::uint8_t* cb, std::uint8_t* cr,
                                         int cStride) {
  convert<true>(rgba, rgbaStride, width, height, y, yStride, cb, cr, cStride);
}
#endif

}  // namespace

I420Image::I420Image(int width, int height)
    : width_(width),
      height_(height),
      samples_(std::make_unique_for_overwrite<std::uint8_t[]>(lumaSize() + 2 * chromaSize())) {}

std::vector<std::pair<std::string, YCbCrConversion>> rgbaToYCbCrForms() {
  std::vector<std::pair<std::string, YCbCrConversion>> forms{{"portable", convertPortable}};
#ifdef DRAVONIK_AVX2_FORM
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) forms.emplace_back("avx2", convertAVX2);
#endif
  return forms;
}

void rgbaToYCbCr(const std::uint8_t* rgba, int rgbaStride, int width, int height, std::uint8_t* y, int yStride,
                 std::uint8_t* cb, std::uint8_t* cr, int cStride) {
  static const YCbCrConversion fastest = rgbaToYCbCrForms().back().second;
  fastest(rgba, rgbaStride, width, height, y, yStride, cb, cr, cStride);
}

I420Image rgbaToYCbCr(const screen::RGBAImage& frame) {
  // Captured frames keep the back end's B, G, R, A order; the conversion reads R, G, B, A.
  if (frame.Order() != screen::PixelOrder::RGBA) return rgbaToYCbCr(frame.ToRGBA());
  I420Image picture(frame.Width(), frame.Height());
  rgbaToYCbCr(frame.Data(), frame.Stride(), frame.Width(), frame.Height(), picture.Y(), picture.YStride(), picture.Cb(),
              picture.Cr(), picture.CStride());
  return picture;
}

}  // namespace dravonik::encoder
