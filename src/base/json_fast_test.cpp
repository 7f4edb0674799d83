/*
 * Checks the quick reader against `parse_json`. On accepted texts both must build values of the
 * same kinds at every level and with the same text. On rejected texts the quick reader must give
 * nothing, and `parse_json_quick` must fail with the strict reader's exact message. Other cases
 * show repeated keys handed over, values on a leave-out path dropped from the built value and
 * recorded by span and array index, and those values still checked in full.
 */
#include "base/json_fast.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// Same kind at every level (nlohmann's == takes 1, 1u and 1.0 as equal) and the same text.
bool same_value(const Json& a, const Json& b) {
  // Types come first, so a big integer held as binary, a signed, an unsigned and a float number
  // all count as different.
  if (a.type() != b.type()) {
    return false;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) {
        return false;
      }
    }
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !same_value(*it, b.at(it.key()))) {
        return false;
      }
    }
  }
  // The text catches what the loops do not, such as leaves of the same type with other values or a
  // big integer's digits.
  return a.size() == b.size() && write_json(a, -1) == write_json(b, -1);
}

std::string parse_error_of(std::string_view text) {
  try {
    parse_json(text);
  } catch (const Error& error) {
    return error.message();
  }
  // Empty when the strict reader accepts the text; the error test asserts it never is.
  return "";
}

TEST(QuickJsonReader, BuildsWhatTheStrictReaderBuilds) {
  // 512 levels, exactly the deepest nesting either reader accepts.
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  for (const std::string& text :
       std::vector<std::string>{"{}",
                                "[]",
                                " {\"b\": 1, \"a\": [2, -3, 4.5, true, false, null, \"x\"]} \n",
                                "\xEF\xBB\xBF{\"bom\": 1}",
                                "0",
                                "-0",
                                "0.0",
                                "-0.0",
                                "1E5",
                                "1e+5",
                                "2.5e-3",
                                "18446744073709551615",
                                "18446744073709551616",
                                "-9223372036854775808",
                                "-9223372036854775809",
                                "123456789012345678901234567890",
                                "-123456789012345678901234567890",
                                "[1" + std::string(308, '0') + "]",
                                "1" + std::string(309, '0'),
                                "[-1" + std::string(309, '0') + "]",
                                "\"\\u00e9\\ud83d\\ude00 \\\"\\\\\\/\\b\\f\\n\\r\\t \\u0000\"",
                                "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC \x7F\"",
                                "{\"\": {\"\": []}}",
                                deep}) {
    SCOPED_TRACE(text);
    const std::optional<QuickRead> quick = read_json_quick(text);
    ASSERT_TRUE(quick.has_value());
    // The values are compared with the strict reader's at every level, so a 309-digit integer must
    // come out as a big integer from both readers, not as a float.
    EXPECT_TRUE(same_value(quick->value, parse_json(text)));
    EXPECT_TRUE(same_value(parse_json_quick(text), parse_json(text)));
  }
}

TEST(QuickJsonReader, LeavesEveryErrorToTheStrictReader) {
  // 513 levels, one past `k_max_json_depth`.
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  for (const std::string& text : std::vector<std::string>{"",
                                                          "  ",
                                                          "{\"a\": 1,}",
                                                          "[1,]",
                                                          "[1 2]",
                                                          "01",
                                                          "1.",
                                                          ".5",
                                                          "+1",
                                                          "-",
                                                          "1e",
                                                          "1e400",
                                                          "-1e400",
                                                          "0" + std::string(400, '1'),
                                                          "-0" + std::string(400, '1'),
                                                          "\"\x01\"",
                                                          "\"\xC0\x80\"",
                                                          "\"\xED\xA0\x80\"",
                                                          "\"\xF4\x90\x80\x80\"",
                                                          "\"\xE2\x82\"",
                                                          "\"\\ud800\"",
                                                          "\"\\udc00\"",
                                                          "\"\\ud800\\u0041\"",
                                                          "\"\\x\"",
                                                          "\"\\u12G4\"",
                                                          "\"open",
                                                          "{\"a\" 1}",
                                                          "{1: 2}",
                                                          "tru",
                                                          "nul",
                                                          "{} x",
                                                          "{}{}",
                                                          "[1]\n]",
                                                          "\xEF\xBB{}",
                                                          too_deep}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_json_quick(text).has_value());
    // Each text must fail the strict reader too, and the fallback must report that reader's
    // message word for word.
    const std::string strict = parse_error_of(text);
    ASSERT_NE(strict, "");
    try {
      parse_json_quick(text);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), strict);
    }
  }
}

TEST(QuickJsonReader, RepeatedKeysAreLeftToTheStrictReader) {
  // The repeated key sits inside "b", so the hand-over holds for nested objects and not only at
  // the top.
  const std::string text = R"({"a": 1, "b": {"c": 2, "c": 3}})";
  EXPECT_FALSE(read_json_quick(text).has_value());
  EXPECT_TRUE(same_value(parse_json_quick(text), parse_json(text)));
}

TEST(QuickJsonReader, LeavesOutTheValuesAtAPath) {
  const std::vector<JsonPathStep> path = {"cells", AnyIndex{}, "metadata", "shas"};
  const std::string text = R"({"cells": [{"metadata": {"a": 1, "shas": [1, {"x": "y"}]}},
    {"metadata": {"shas": "kept?", "z": []}}, {"shas": 5}], "shas": 6})";
  // Only members at cells[i].metadata.shas go: the third cell's "shas" stands under no "metadata",
  // and the top-level one under no "cells", so both stay.
  const std::optional<QuickRead> quick = read_json_quick(text, path);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(write_json(quick->value, -1),
            R"({"cells":[{"metadata":{"a":1}},{"metadata":{"z":[]}},{"shas":5}],"shas":6})");
  ASSERT_EQ(quick->left_out.size(), 2u);
  const auto text_of = [&](const LeftOutValue& value) {
    return text.substr(value.begin, value.end - value.begin);
  };
  // One index for the single `AnyIndex` step: the cell each left-out value stands in.
  EXPECT_EQ(quick->left_out[0].indices, std::vector<std::size_t>{0});
  EXPECT_EQ(text_of(quick->left_out[0]), R"([1, {"x": "y"}])");
  EXPECT_EQ(quick->left_out[1].indices, std::vector<std::size_t>{1});
  // A string is left out like any other kind of value; its span runs from quote to quote.
  EXPECT_EQ(text_of(quick->left_out[1]), R"("kept?")");
}

TEST(QuickJsonReader, ValuesLeftOutAreCheckedInFull) {
  const std::vector<JsonPathStep> path = {"cells", AnyIndex{}, "shas"};
  // Each error lies inside a left-out value: a float overflow, a lone surrogate and a trailing
  // comma.
  for (const char* text :
       {R"({"cells": [{"shas": [1e400]}]})", R"({"cells": [{"shas": "\ud800"}]})",
        R"({"cells": [{"shas": [1,]}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_json_quick(text, path).has_value());
  }
}

} // namespace
} // namespace dorv
