/*
 * Reads the size of PNG and JPEG images, decodes both to RGBA with four bytes per pixel, and
 * encodes RGBA as PNG. The format is told from the first bytes, not from a name or type given by
 * the caller. Decoding reads the header first, checks the size with UnacceptableSize, and only
 * then allocates pixels. Library state is held by owners that free it on every return path.
 */
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "platform/image_codec.h"

// PNG through libpng's simplified API; JPEG is decoded through TurboJPEG, which the screen encoder already links.
namespace dravonik::platform {
namespace {

// libpng wants the struct zeroed and its version set before the first call. The destructor frees
// what libpng attached, also after an error. Copies are forbidden because two objects would free
// the same state.
struct PngImage {
  png_image image;
  PngImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

// The length is checked first, since png_sig_cmp reads 8 bytes.
bool isPNG(std::span<const std::uint8_t> bytes) { return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0; }

// FF D8 starts a JPEG, and the third FF begins the marker that follows.
bool isJPEG(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

using JpegHandle = std::unique_ptr<void, int (*)(tjhandle)>;

Result<JpegHandle> jpegDecoder() {
  JpegHandle handle(tjInitDecompress(), tjDestroy);
  if (handle == nullptr) return Fail("jpeg: cannot start the decoder");
  return handle;
}

// Parses only the header, so it is cheap and needs no pixel memory. The error text belongs to the
// handle, so it is formatted while the handle is alive.
Result<ImageSize> jpegSize(tjhandle handle, std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return Failf("jpeg: {}", tjGetErrorStr2(handle));
  }
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

Result<RGBAPicture> decodeJPEG(std::span<const std::uint8_t> bytes) {
  auto handle = jpegDecoder();
  if (!handle) return std::unexpected(handle.error());
  auto size = jpegSize(handle->get(), bytes);
  if (!size) return std::unexpected(size.error());
  const int width = static_cast<int>(size->width), height = static_cast<int>(size->height);
  // Width and height come from the file itself, so a few bytes could ask for a huge buffer; this
  // has to stay before the allocation.
  if (UnacceptableSize(size->width, size->height)) {
    return Failf("image too large: {}x{}", width, height);
  }
  // The cast makes the product size_t instead of int; 640x480 takes 1228800 bytes.
  RGBAPicture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  if (tjDecompress2(handle->get(), bytes.data(), static_cast<unsigned long>(bytes.size()), picture.rgba.data(), width,
                    width * 4, height, TJPF_RGBA, 0) != 0) {
    return Failf("jpeg: {}", tjGetErrorStr2(handle->get()));
  }
  return picture;
}

}  // namespace

// Applies no size limit, as no pixels are allocated; a size returned here may still be refused
// when decoding.
Result<ImageSize> ReadImageSize(std::span<const std::uint8_t> bytes) {
  if (isPNG(bytes)) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) {
      return Failf("png: {}", png.image.message);
    }
    return ImageSize{png.image.width, png.image.height};
  }
  if (isJPEG(bytes)) {
    auto handle = jpegDecoder();
    if (!handle) return std::unexpected(handle.error());
    return jpegSize(handle->get(), bytes);
  }
  return Fail("image: unknown format");
}

Result<RGBAPicture> DecodePNG(std::span<const std::uint8_t> bytes) {
  if (!isPNG(bytes)) return Fail("png: not a PNG image");
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) {
    return Failf("png: {}", png.image.message);
  }
  if (UnacceptableSize(png.image.width, png.image.height)) {
    return Failf("image too large: {}x{}", png.image.width, png.image.height);
  }
  // Must be set before PNG_IMAGE_SIZE, which computes from it. It also makes libpng convert grey,
  // palette and 16-bit images to 8-bit RGBA.
  png.image.format = PNG_FORMAT_RGBA;
  RGBAPicture picture{static_cast<int>(png.image.width), static_cast<int>(png.image.height), {}};
  picture.rgba.resize(PNG_IMAGE_SIZE(png.image));
  // The null background is allowed because the output keeps its alpha channel; a stride of 0 means
  // rows without gaps.
  if (!png_image_finish_read(&png.image, nullptr, picture.rgba.data(), 0, nullptr)) {
    return Failf("png: {}", png.image.message);
  }
  return picture;
}

Result<RGBAPicture> DecodeImage(std::span<const std::uint8_t> bytes) {
  if (isPNG(bytes)) return DecodePNG(bytes);
  if (isJPEG(bytes)) return decodeJPEG(bytes);
  return Fail("image: unknown format");
}

Result<std::vector<std::uint8_t>> EncodePNG(const RGBAPicture& picture) {
  // libpng gets only a pointer to the pixels, so the buffer must match exactly: 2x2 needs 16
  // bytes. Values below 1 are ruled out first, before the casts to unsigned.
  if (picture.width < 1 || picture.height < 1 ||
      UnacceptableSize(static_cast<std::uint64_t>(picture.width), static_cast<std::uint64_t>(picture.height)) ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return Failf("png: invalid picture {}x{} with {} bytes", picture.width, picture.height, picture.rgba.size());
  }
  PngImage png;
  png.image.width = static_cast<png_uint_32>(picture.width);
  png.image.height = static_cast<png_uint_32>(picture.height);
  png.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out how many bytes the PNG takes; the second call writes
  // them.
  if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, picture.rgba.data(), 0, nullptr)) {
    return Failf("png: {}", png.image.message);
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png.image, bytes.data(), &size, 0, picture.rgba.data(), 0, nullptr)) {
    return Failf("png: {}", png.image.message);
  }
  // The second call stores the number of bytes really written in size, so the vector is cut to
  // that.
  bytes.resize(size);
  return bytes;
}

}  // namespace dravonik::platform
