/*
 * Checks the log notation on a nested record and on numbers at both sides of the exponent limits:
 * 0.0001 stays fixed, 0.00001 does not. The record's keys are given unsorted and come out sorted.
 */
#include "base/go_format.h"

#include <gtest/gtest.h>

namespace dravonik {
namespace {

TEST(FormatValue, RecordsAsTheLogShowsThem) {
  const std::pair<Json, const char*> cases[] = {
      {Json::parse(R"({"session_id":5,"offer":null,"b":[1,"x",true],"a":{"z":1.5}})"),
       "map[a:map[z:1.5] b:[1 x true] offer:<nil> session_id:5]"},
      {Json(1000000.0), "1e+06"},
      {Json(123456), "123456"},
      {Json(0.00001), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(-2.5), "-2.5"},
      {Json::object(), "map[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text);
}

}  // namespace
}  // namespace dravonik
