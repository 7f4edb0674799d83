#include "base/json.hpp"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/memory_testing.hpp"

namespace dorv {
namespace {

TEST(Json, FloatsAsPythonWritesThem) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345.6, "123456789012345.6"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {0.00012, "0.00012"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.5e-7, "2.5e-07"},
      {-3.25, "-3.25"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(python_float_text(value), want);
  }
}

TEST(Json, WriterLayout) {
  const Json value = Json::parse(R"({"b": [1, {}, [], "é\u0001\"\\"], "a": {"x": null}})");
  EXPECT_EQ(write_json(value, 1),
            "{\n \"a\": {\n  \"x\": null\n },\n \"b\": [\n  1,\n  {},\n  [],\n  \"é\\u0001\\\"\\\\\"\n ]\n}");
}

TEST(Json, ParseErrorsNamePosition) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"{\n  \"a\": tru\n}",
       "syntax error while parsing value - invalid literal; last read: '\"a\": tru<U+000A>' at line "
       "2 column 11"},
      {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
              "literal at line 1 column 3"},
      {"[1,\n 1e400]", "number overflow parsing '1e400' at line 2 column 6"},
      // The whole text is read: nothing but white space may follow the value, a NUL included.
      {"{}\n\0trailer"s, "syntax error while parsing value - invalid literal; last read: "
                          "'<U+0000>'; expected end of input at line 2 column 1"},
      {"{} 1", "syntax error while parsing value - unexpected number literal; expected end of "
               "input at line 1 column 4"},
      {"12\0"s, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                "expected end of input at line 1 column 3"},
      {"[1,\0]"s, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; "
                  "expected '[', '{', or a literal at line 1 column 4"},
      {"\"a\0\""s, "syntax error while parsing value - invalid string: control character "
                    "U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>' at line 1 "
                    "column 3"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_json(text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
  EXPECT_NO_THROW(parse_json(" {} \n\t\r\n"));
  EXPECT_NO_THROW(parse_json(std::string(512, '[') + std::string(512, ']')));
  EXPECT_THROW(parse_json(std::string(513, '[') + std::string(513, ']')), Error);
  // Brackets inside strings do not count as nesting.
  EXPECT_NO_THROW(parse_json("\"" + std::string(1000, '[') + "\""));
}

std::string deepest_json() { return std::string(512, '[') + "1" + std::string(512, ']'); }

// A value of many small members, as notebooks are.
std::string wide_json() {
  std::string text = "{\"cells\": [";
  for (int i = 0; i < 2000; ++i) {
    text += fmt::format("{}{{\"id\": \"c{}\", \"outputs\": [{{\"text\": [\"a\", \"b\"]}}], "
                        "\"metadata\": {{\"dorv\": {{\"shas\": [[1, 2], [3]]}}}}}}",
                        i == 0 ? "" : ", ", i);
  }
  return text + "], \"metadata\": {}}";
}

TEST(ReleaseJson, LeavesAnEmptyArrayOrObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"[[1, [2]], {\"a\": {}}, \"x\"]", "[]"},
      {"{\"a\": [1, [2, [3]]], \"b\": {\"c\": \"d\"}}", "{}"},
      {"[]", "[]"},
      {"\"text\"", "\"text\""},
      {"3", "3"},
      {"null", "null"},
      {deepest_json(), "[]"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    Json value = parse_json(text);
    release_json(value);
    EXPECT_EQ(value.dump(), want);
    OrderedJson ordered = OrderedJson::parse(text);
    release_json(ordered);
    EXPECT_EQ(ordered.dump(), want);
  }
}

// Each value is destroyed in a process of its own with every allocation failing there: taken
// apart first, it goes without memory; left whole, the library's teardown needs some, and the
// process ends in an abort.
TEST(ReleaseJson, ValuesGoWithoutMemory) {
  if (k_address_sanitizer) {
    GTEST_SKIP() << "the address sanitizer maps more than a memory limit allows";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::string& text : {deepest_json(), wide_json()}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EXIT(
        {
          auto value = std::make_unique<Json>(parse_json(text));
          auto ordered = std::make_unique<OrderedJson>(OrderedJson::parse(text));
          use_up_memory();
          release_json(*value);
          value.reset();
          release_json(*ordered);
          ordered.reset();
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
  EXPECT_DEATH(
      {
        auto value = std::make_unique<Json>(parse_json(wide_json()));
        use_up_memory();
        value.reset();
        std::_Exit(0);
      },
      "");
}

// Reading fails for want of memory at many points of a large text; what was read so far goes
// without memory, so each failure is an exception the caller catches.
TEST(ParseJson, FailsForWantOfMemoryWithoutAbort) {
  if (k_address_sanitizer) {
    GTEST_SKIP() << "the address sanitizer maps more than a memory limit allows";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string text = wide_json();
        for (int i = 0; i < 3; ++i) {
          text = "[" + text + ", " + text + "]";
        }
        use_up_memory();
        for (std::size_t megabytes = 1; megabytes <= 8; ++megabytes) {
          free_memory(megabytes);
          try {
            Json value = parse_json(text);
            release_json(value);
          } catch (const std::bad_alloc&) {
          }
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace dorv
