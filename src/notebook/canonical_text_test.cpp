#include "notebook/canonical_text.hpp"

#include <gtest/gtest.h>

#include "base/sha1.hpp"

namespace dorv {
namespace {

TEST(CanonicalText, ValuesHaveOneTextForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"[true,false]", "[true,false]"},
      {"10", "10"},
      {"-42", "-42"},
      {"10.0", "1E1"},
      {"1.5", "1.5E0"},
      {"100.0", "1E2"},
      {"0.001", "1E-3"},
      {"123456.789", "1.23456789E5"},
      {"-2.5", "-2.5E0"},
      {"0.1", "1E-1"},
      {"0.0", "0E0"},
      {"-0.0", "-0E0"},
      {"1e300", "1E300"},
      {"5e-324", "5E-324"},
      {"-1.25e-7", "-1.25E-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552E19"},
      {"-123456789012345678901234567890", "-1.2345678901234568E29"},
      {"[123456789012345678901234567890,1]", "[1.2345678901234568E29,1]"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({"b":1,"B":2,"a":3,"\u00e9":4})", R"({"B":2,"a":3,"b":1,"\u00e9":4})"},
      {R"("\t\n\u0001\u007f/'")", R"("\t\n\u0001\u007f/'")"},
      {R"("\b\f\r\"\\\u001f\u0000~")", R"("\b\f\r\"\\\u001f\u0000~")"},
      {R"("\u20ac\uffff\ud800\udc00")", R"("\u20ac\uffff\ud800\udc00")"},
      {R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(canonical_text(Json::parse(input)), want);
    // The program's own reader keeps integers beyond 64 bits as written; their text here stays
    // the float they have always been hashed as.
    EXPECT_EQ(canonical_text(parse_json(input)), want);
  }
}

// An integer beyond the range of floats, which never read before, is written digit for digit,
// as an integer: two of them never hash alike. One that a float holds stays that float.
TEST(CanonicalText, IntegersBeyondTheRangeOfFloatsKeepTheirDigits) {
  const std::string wide = "1" + std::string(400, '0');
  const std::string past_max = "2" + std::string(308, '0');
  const std::pair<std::string, std::string> cases[] = {
      {"1" + std::string(308, '0'), "1E308"},
      {"-17976931348623157" + std::string(292, '0'), "-1.7976931348623157E308"},
      {past_max, past_max},
      {"-" + past_max, "-" + past_max},
      {wide, wide},
      {"-" + wide + "7", "-" + wide + "7"},
      {"{\"b\": [" + wide + ", 1.5], \"a\": -" + wide + "}",
       "{\"a\":-" + wide + ",\"b\":[" + wide + ",1.5E0]}"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(canonical_text(parse_json(input)), want);
    EXPECT_EQ(canonical_text(parse_json(want)), want);
  }
}

TEST(CanonicalText, WorkedSnapshotExamples) {
  Json plain = {{"dorv", Json::object()}, {"source", "x = 1\n"}};
  EXPECT_EQ(canonical_text(plain), R"({"dorv":{},"source":"x = 1\n"})");
  EXPECT_EQ(sha1_hex(canonical_text(plain)), "5b2bbe16ea6627cb68cf1cc3059f745ef1304c46");

  Json unicode = {{"dorv", Json::object()}, {"source", "caf\xC3\xA9 \xF0\x9F\x98\x80"}};
  EXPECT_EQ(canonical_text(unicode), R"({"dorv":{},"source":"caf\u00e9 \ud83d\ude00"})");
  EXPECT_EQ(sha1_hex(canonical_text(unicode)), "df529e35c016d19d64d7cae264d4265b1d49d628");
}

} // namespace
} // namespace dorv
