/*
 * Tests the three operations declared in test_result.hpp: strip_ansi against pairs of input and
 * expected output, to_json by comparing two-space pretty-printed text with fixed layouts, and
 * read_subtest_results through a compact rendering of what it returns and through the exact
 * messages it fails with. The table-driven tests loop over their cases under SCOPED_TRACE, so a
 * failing expectation reports the input that caused it.
 */
#include "test_runner/test_result.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

TEST(StripAnsi, DropsEscapeSequencesAndControls) {
  // Each pair is input and expected output; the cases cover complete, unterminated and malformed
  // sequences, carriage return dropped while tab and line feed stay, and multibyte text kept
  // intact.
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]8;;link\x1b\\b", "ab"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b(", "a("},
      {"a\x1b", "a"},
      {"a\x1b[12", "a"},
      {"a\x1b]title", "a"},
      {"a\x1bXb", "aXb"},
      {"a\r\nb\tc", "a\nb\tc"},
      {"\u0085\u009b\u00a0\u00e9", "\u00a0\u00e9"},
      // An ESC inside an OSC sequence that is not followed by a backslash goes with it.
      {"a\x1b]x\x1by\x07z", "az"},
      // A character set selection needs an ASCII character; otherwise only the ESC goes.
      {"a\x1b(\u00e9", "a(\u00e9"},
      {std::string("\x00\x08\x0b\x1f\x7f"
                   "ok",
                   7),
       "ok"},
      {"plain \u2014 text\n", "plain \u2014 text\n"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(strip_ansi(input), want);
    // Running the result through again checks the header's promise that applying strip_ansi twice
    // changes nothing.
    EXPECT_EQ(strip_ansi(strip_ansi(input)), want);
  }
}

TEST(TestResultJson, RecordsKeepTheirDeclaredKeyOrder) {
  // An empty subtest list is still written as an empty array under "subtests", not left out.
  const TestResult completed{"c1", "t", std::vector<SubtestResult>{}};
  EXPECT_EQ(write_json(to_json(completed), 2), R"({
  "status": "completed",
  "cell_id": "c1",
  "test_name": "t",
  "subtests": []
})");

  const TestResult with_subtests{
      "c1", "t",
      std::vector<SubtestResult>{{"a", true, std::nullopt, std::nullopt},
                                 {"b", false, "AssertionError: x", "Traceback\nline"}}};
  EXPECT_EQ(write_json(to_json(with_subtests), 2), R"({
  "status": "completed",
  "cell_id": "c1",
  "test_name": "t",
  "subtests": [
    {
      "name": "a",
      "passed": true,
      "error": null,
      "traceback": null
    },
    {
      "name": "b",
      "passed": false,
      "error": "AssertionError: x",
      "traceback": "Traceback\nline"
    }
  ]
})");

  // With every optional text absent, source_cell_id and traceback appear as null while
  // fixture_name is omitted entirely; the fixture case below shows fixture_name present once it
  // has a value.
  const TestResult executor{
      "c2", "t2", TestRunError{"executor", std::nullopt, std::nullopt, "boom", std::nullopt}};
  EXPECT_EQ(write_json(to_json(executor), 2), R"({
  "status": "error",
  "cell_id": "c2",
  "test_name": "t2",
  "error": {
    "phase": "executor",
    "source_cell_id": null,
    "detail": "boom",
    "traceback": null
  }
})");

  const TestResult fixture{"c3", "t3", TestRunError{"fixture", "src", "db", "KeyError: 'k'", "tb"}};
  EXPECT_EQ(write_json(to_json(fixture), 2), R"({
  "status": "error",
  "cell_id": "c3",
  "test_name": "t3",
  "error": {
    "phase": "fixture",
    "source_cell_id": "src",
    "fixture_name": "db",
    "detail": "KeyError: 'k'",
    "traceback": "tb"
  }
})");
}

// Flattens subtests into one string so a whole result compares in a single expectation; each
// becomes name|passed|error|traceback; with "-" for an absent text, so {"a", true, none, none}
// renders as "a|true|-|-;".
std::string render(const std::vector<SubtestResult>& subtests) {
  std::string out;
  for (const auto& s : subtests) {
    out += fmt::format("{}|{}|{}|{};", s.name, s.passed, s.error.value_or("-"),
                       s.traceback.value_or("-"));
  }
  return out;
}

// Covers the empty array, an ignored extra key, the four-element array form, keys in any order,
// and JSON escapes decoded into the name.
TEST(ReadSubtestResults, ReadsObjectsAndArrays) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", ""},
      {R"([{"name": "a", "passed": true}])", "a|true|-|-;"},
      {R"([{"name": "a", "passed": false, "error": "e", "traceback": null, "duration": 1.5}])",
       "a|false|e|-;"},
      {R"([["a", true, null, null], ["b", false, "e", "t"]])", "a|true|-|-;b|false|e|t;"},
      {R"([{"passed": true, "name": "\u00e9\n"}])", "\u00e9\n|true|-|-;"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(render(read_subtest_results(input)), want);
  }
}

// Every input here must throw Error, and its whole message, position included, must match the
// expected text.
TEST(ReadSubtestResults, FailsWithTheReadersMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"passed": true}])", "missing field `name` at line 1 column 17"},
      {R"([{"name": "a"}])", "missing field `passed` at line 1 column 14"},
      {R"([{"name": "a", "name" : "b", "passed": true}])",
       "duplicate field `name` at line 1 column 22"},
      {R"([["a", true, null]])",
       "invalid length 3, expected struct SubtestResult with 4 elements at line 1 column 18"},
      {R"([["a", true, null, null, 5]])", "trailing characters at line 1 column 26"},
      {"[5]", "invalid type: integer `5`, expected struct SubtestResult at line 1 column 2"},
      {R"(["x"])", "invalid type: string \"x\", expected struct SubtestResult at line 1 column 4"},
      {R"({"name": "a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name": 1, "passed": true}])",
       "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"[\n  {\"name\": \"a\", \"passed\": \"yes\"}]",
       "invalid type: string \"yes\", expected a boolean at line 2 column 31"},
      {R"([{"name": "a", "passed": true, "error": []}])",
       "invalid type: sequence, expected a string at line 1 column 40"},
      {R"([{"name": "a", "passed": 1.5}])",
       "invalid type: floating point `1.5`, expected a boolean at line 1 column 28"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    try {
      read_subtest_results(input);
      // ADD_FAILURE records the failure without stopping, so the remaining cases still run.
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), want);
    }
  }
}

// Only the position suffix is checked, because this test fixes no wording for the syntax error
// itself.
TEST(ReadSubtestResults, SyntaxErrorsEndWithThePosition) {
  try {
    read_subtest_results(R"([{"name": "a")");
    ADD_FAILURE() << "read succeeded";
  } catch (const Error& error) {
    EXPECT_TRUE(error.message().ends_with(" at line 1 column 13")) << error.message();
  }
}

} // namespace
} // namespace dorv
