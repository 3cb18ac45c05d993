/*
 * Checks SHA-256 and Base64 against fixed expected results. Each digest is computed twice, in one
 * call and through a hasher fed in pieces, and both must match the same hex text. Base64 runs in
 * both directions over one table, then over wrapped and large input, while malformed text must
 * fail with an exact message. An ASSERT comes before each dereference of a result, since its
 * failure leaves the test.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"

namespace dravonik::platform {
namespace {

std::string hex(const Sha256Digest& digest) {
  std::string text;
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the text always has 64
  // characters.
  for (auto byte : digest) text += fmt::format("{:02x}", byte);
  return text;
}

TEST(Sha256, KnownDigests) {
  // The input with a NUL inside is built with an explicit length, as a plain literal would end at
  // the NUL.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto digest = Sha256(c.input);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(hex(*digest), c.digest) << c.input.size() << " bytes";
    // The same bytes in uneven pieces.
    Sha256Hasher hasher;
    const std::string_view input(c.input);
    // Pieces grow as 1, 4, 13, 40 and so on, and substr cuts the last one to what is left: "abc"
    // goes in as "a" and "bc". Empty input skips the loop, so Finish must also work without any
    // Update.
    for (size_t at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 3 + 1)
      ASSERT_TRUE(hasher.Update(input.substr(at, piece)));
    const auto pieced = hasher.Finish();
    ASSERT_TRUE(pieced) << pieced.error().text();
    EXPECT_EQ(hex(*pieced), c.digest) << c.input.size() << " bytes in pieces";
  }
}

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xfb\xff\xfe", 4), "APv//g=="},
      {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Base64Encode(bytes), c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, bytes) << c.text;
  }

  // Line breaks, as some encoders wrap their output, are skipped.
  auto wrapped = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ(std::string(wrapped->begin(), wrapped->end()), "foobar");

  // Every byte value, long enough to cross any internal buffer.
  std::vector<std::uint8_t> large(3 * 100000 + 1);
  // 131 is odd, so each full run of 256 bytes holds every value once; i / 256 shifts the next run
  // so that it differs.
  for (std::size_t i = 0; i < large.size(); i++) large[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  const std::string text = Base64Encode(large);
  // Each started group of three bytes takes four characters: 300001 bytes make 100001 groups and
  // 400004 characters, the last group padded.
  EXPECT_EQ(text.size(), (large.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Base64Decode(text), large);
}

TEST(Base64, RefusesMalformedText) {
  // Offsets count skipped line breaks too: in the last case the stray '=' is at 5 because the
  // newline takes 4. A group cut off without padding is reported at its first character.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v!mFy", "illegal base64 data at input byte 4"}, {"Zm9 v", "illegal base64 data at input byte 3"},
      {"Zm9-", "illegal base64 data at input byte 3"},   // the URL alphabet is not the standard one
      {"Zg", "illegal base64 data at input byte 0"},     // missing padding
      {"Zm9vY", "illegal base64 data at input byte 4"},  // truncated
      {"Zg=", "illegal base64 data at input byte 3"},      {"Z===", "illegal base64 data at input byte 1"},
      {"=Zm9", "illegal base64 data at input byte 0"},     {"Zg=x", "illegal base64 data at input byte 3"},
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zm8=\n=", "illegal base64 data at input byte 5"},
  };
  for (const auto& c : cases) {
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace dravonik::platform
