#include "rpc/message_json.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv::rpc {
namespace {

// The value as the general reader gives it, or its whole error message.
std::string read_with(Json (*reader)(std::string_view), std::string_view text) {
  try {
    return reader(text).dump();
  } catch (const Error& error) {
    return "error: " + error.joined(" / ");
  }
}

// Long enough for the string to be decoded apart from the general reader.
const std::string k_long(5000, 'a');

std::string quoted(std::string_view inner) { return "\"" + k_long + std::string(inner) + "\""; }

TEST(MessageJson, ReadsEveryTextAsTheGeneralReader) {
  const std::vector<std::string> texts{
      "{\"text\":" + quoted("") + "}",
      // Every escape, a pair of surrogates, a NUL, raw two-, three- and four-byte characters.
      "[" + quoted(R"(\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000 é € 😀)") + "]",
      "[" + quoted(R"(\\)") + ", " + quoted(R"(\\\")") + "]",
      // A long member name stays with the general reader, blanks before the colon included.
      "{" + quoted("") + ": 1, " + quoted("k") + " \n: 2}",
      // Of two members of one name the last holds.
      "{\"a\": " + quoted("1") + ", \"a\": " + quoted("2") + "}",
      "{\"a\": " + quoted("1") + ", \"b\": \"\\u0001\"}",
      // What the reader refuses is refused with the reader's own message.
      "[" + quoted(R"(\uD800x)") + "]",
      "[" + quoted(R"(\uDC00)") + "]",
      "[" + quoted(R"(\uD800\u0041)") + "]",
      "[" + quoted(R"(\uD800\)") + "]",
      "[" + quoted(R"(\u12G4)") + "]",
      "[" + quoted(R"(\x)") + "]",
      "[" + quoted("\t") + "]",
      "[" + quoted("\x01") + "]",
      "[" + quoted("\xC3") + "]",
      "[" + quoted("\xED\xA0\x80") + "]",
      "[" + quoted("") + " x]",
      "[" + quoted("") + std::string("]\n\0 trailing", 12),
      "[" + quoted("") + ",]",
      "[\"" + k_long,
      "[\"" + k_long + "\\\"]",
      std::string(600, '[') + quoted("") + std::string(600, ']'),
      "\"" + k_long + "\"",
      "{\"short\": \"x\", \"n\": -0, \"f\": 1.5e3}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20) + " ... " +
                 text.substr(text.size() - std::min<std::size_t>(text.size(), 20)));
    EXPECT_EQ(read_with(parse_message_json, text), read_with(parse_json, text));
  }
}

TEST(MessageJson, DecodesStringLiterals) {
  for (const auto& [literal, want] : std::vector<std::pair<std::string, std::string>>{
           {R"("")", ""},
           {R"("a\nb\u00E9\ud83d\ude00")", "a\nb\xC3\xA9\xF0\x9F\x98\x80"},
           {R"("\u0000")", std::string(1, '\0')},
           {R"("a"b")", "-"},
           {R"("a\")", "-"},
           {R"("\uDE00")", "-"},
           {"\"\x1F\"", "-"},
           {"\"\xFF\"", "-"},
           {R"(abc)", "-"},
       }) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(decode_string_literal(literal).value_or("-"), want);
  }
}

} // namespace
} // namespace dorv::rpc
