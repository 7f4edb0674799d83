/*
 * Tests parse_lenient_json by rendering each parsed tree as a compact outline and comparing it
 * with an expected string. The outline shows kinds, decoded member names and the exact bytes of
 * every scalar, so it checks both decoding and offsets. The refusal cases only check that nothing
 * is returned.
 */
#include "lsp/lenient_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dorv::lsp {
namespace {

// The value's bytes, its kind as a letter, and its children's the same way in brackets:
// o(...) object with name=child pairs, a(...) array, s/n/b/z for string, number, boolean, null.
std::string outline(std::string_view text, const LenientValue& value) {
  std::string out;
  switch (value.kind) {
  case LenientKind::object:
    out = "o(";
    for (const auto& member : value.members) {
      out += member.name + "=" + outline(text, member.value) + " ";
    }
    return out + ")";
  case LenientKind::array:
    out = "a(";
    for (const auto& element : value.elements) {
      out += outline(text, element) + " ";
    }
    return out + ")";
  case LenientKind::string:
    out = "s";
    break;
  case LenientKind::number:
    out = "n";
    break;
  case LenientKind::boolean:
    out = "b";
    break;
  case LenientKind::null:
    out = "z";
    break;
  }
  // Containers return earlier, so only scalars print their spans; a wrong offset would show up as
  // wrong bytes inside the angle brackets.
  return out + "<" + std::string(text.substr(value.start, value.end - value.start)) + ">";
}

TEST(LenientJson, AcceptsStrictAndHandWrittenJson) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"a": [1, -2.5e3, true, null], "b": "x"})",
       "o(a=a(n<1> n<-2.5e3> b<true> z<null> ) b=s<\"x\"> )"},
      {" \n 7 \t", "n<7>"},
      {"// line\n/* block\n*/ [1] // end", "a(n<1> )"},
      {"{a: 1, $b_2: 2, é: 3}", "o(a=n<1> $b_2=n<2> é=n<3> )"},
      {"[1, 2,]", "a(n<1> n<2> )"},
      {"{'a': 1,}", "o(a=n<1> )"},
      {"[1 2 'x' {} []]", "a(n<1> n<2> s<'x'> o() a() )"},
      {"{\"a\": 1 \"b\": 2}", "o(a=n<1> b=n<2> )"},
      {"[0x1F, -0XaB, +1, +0.5]", "a(n<0x1F> n<-0XaB> n<+1> n<+0.5> )"},
      {R"({"a\u00e9\n": 1, 'it\'s': 2, "\ud83d\ude00": 3})", "o(aé\n=n<1> it's=n<2> 😀=n<3> )"},
      {R"({"a": 1, "a": 2})", "o(a=n<1> a=n<2> )"},
      // Offsets count the byte order mark's three bytes.
      {"\xEF\xBB\xBF [1]", "a(n<1> )"},
  };
  // Each case must parse before its outline is compared; ASSERT_TRUE stops that case early so that
  // a missing value is never read.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_lenient_json(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(outline(text, *parsed), want);
  }
}

TEST(LenientJson, RefusesWhatNoAllowanceCovers) {
  // Each refused text fails at a different rule: doubled or leading commas, unclosed containers or
  // strings, trailing values, malformed numbers, partial words, raw newlines, bad escapes, an open
  // block comment, a numeric name, NaN, a bare sign and a missing value.
  for (const std::string text : {"",          "  // only a comment\n",
                                 "[1,,2]",    "[,1]",
                                 "{\"a\" 1}", "[1",
                                 "{\"a\": 1", "\"abc",
                                 "[1] 2",     "01",
                                 "1.",        ".5",
                                 "1e",        "0x",
                                 "[1x]",      "tru",
                                 "nul",       "\"a\nb\"",
                                 R"("\q")",   R"("\u12")",
                                 "/* open",   "{1: 2}",
                                 "[NaN]",     "+",
                                 "{\"a\": }"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_lenient_json(text).has_value());
  }
  // A byte order mark stands only before the value, and whole.
  for (const std::string text : {"[1] \xEF\xBB\xBF", "\xEF\xBB\xBF", "\xEF\xBB [1]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_lenient_json(text).has_value());
  }
}

TEST(LenientJson, DepthIsLimited) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 512 nested arrays parse and 513 do not, since the innermost container is checked with depth
  // equal to the nesting count.
  EXPECT_TRUE(parse_lenient_json(nested(512)).has_value());
  EXPECT_FALSE(parse_lenient_json(nested(513)).has_value());
  // 100000 opening brackets fail at the depth check before the text runs out, so recursion stays
  // bounded.
  EXPECT_FALSE(parse_lenient_json(std::string(100000, '[')).has_value());
}

} // namespace
} // namespace dorv::lsp
