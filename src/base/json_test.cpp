/*
 * Pins the exact bytes the encoder writes, since peers depend on them, and that failures come back
 * as an empty Result instead of an exception. The tables sit on the edges of the rules: the
 * exponent limits, control characters and broken UTF-8.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace dravonik {
namespace {

TEST(EncodeJSON, SortsKeysAndEscapesLikeTheControllersExpect) {
  // The library reads a braced list as an object only if each element is a pair starting with a
  // string, so {1, "two"} becomes an array.
  Json value = {{"b", 1}, {"a", "<x> & y"}, {"c", {{"z", true}, {"m", nullptr}}}, {"list", {1, "two"}}};
  EXPECT_EQ(*EncodeJSON(value), R"({"a":"\u003cx\u003e \u0026 y","b":1,"c":{"m":null,"z":true},"list":[1,"two"]})");
}

TEST(EncodeJSON, NumbersInShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},     {0.85, "0.85"},   {-2.5, "-2.5"},  {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"},  {0.000001, "0.000001"}, {123456.789, "123456.789"},
      {0.0, "0"},     {1.5e-10, "1.5e-10"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(*EncodeJSON(Json(number)), text) << number;
  EXPECT_FALSE(EncodeJSON(Json(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(EncodeJSON(Json(std::numeric_limits<double>::infinity())));
}

TEST(EncodeJSON, StringEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"æøå 🖥️", "\"æøå 🖥️\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad \xff end", R"("bad \ufffd end")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(*EncodeJSON(Json(text)), encoded) << text;
}

TEST(DecodeJSON, RejectsText) {
  EXPECT_TRUE(DecodeJSON(R"({"a":[1,2]})"));
  EXPECT_FALSE(DecodeJSON("{not json"));
  // Empty text holds no value, so it is an error and not null.
  EXPECT_FALSE(DecodeJSON(""));
}

}  // namespace
}  // namespace dravonik
