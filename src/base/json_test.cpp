#include "base/json.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json_fast.hpp"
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

// The integers on either side of the end of the range of doubles: the first one rounds to the
// largest double, the second to infinity.
constexpr char k_largest_near_max_double[] =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775"
    "8720709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581"
    "7711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699"
    "508093042880177904174497791";
constexpr char k_smallest_past_max_double[] =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775"
    "8720709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581"
    "7711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699"
    "508093042880177904174497792";

// Every number is written back as Python's json module writes what it read: integers digit for
// digit whatever their size, floats in the shortest form that reads back the same.
TEST(Json, NumbersAreWrittenAsPythonWritesWhatItRead) {
  const std::string digits309 = "1" + std::string(308, '0'); // 1e308, a double still holds it
  const std::string digits401 = "1" + std::string(400, '0'); // 10**400, no double holds it
  const std::string many_digits = std::string(5000, '7');
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"42", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {digits309, digits309},
      {"-" + digits309, "-" + digits309},
      {digits401, digits401},
      {"-" + digits401, "-" + digits401},
      {many_digits, many_digits},
      {"-" + many_digits, "-" + many_digits},
      {k_largest_near_max_double, k_largest_near_max_double},
      {k_smallest_past_max_double, k_smallest_past_max_double},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"1E5", "100000.0"},
      {"1e16", "1e+16"},
      {"1e29", "1e+29"},
      {"2.5e-7", "2.5e-07"},
      {"123456789012345678901234567890.0", "1.2345678901234568e+29"},
      {"18446744073709551616.0", "1.8446744073709552e+19"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"\"123456789012345678901234567890\"", "\"123456789012345678901234567890\""},
  };
  for (const auto& [literal, want] : cases) {
    SCOPED_TRACE(literal);
    const std::string text = "{\"a\": [" + literal + "]}";
    for (const Json& value : {parse_json(text), parse_json_quick(text)}) {
      EXPECT_EQ(write_json(value, -1), "{\"a\":[" + want + "]}");
      EXPECT_EQ(write_json(value, 1), "{\n \"a\": [\n  " + want + "\n ]\n}");
      EXPECT_EQ(write_json(value["a"][0], 2), want);
    }
  }
}

TEST(Json, IntegersBeyond64BitsAreIntegersOfTheirOwnKind) {
  const Json big = parse_json("-123456789012345678901234567890");
  EXPECT_EQ(big_integer_literal(big), "-123456789012345678901234567890");
  EXPECT_EQ(big, big_integer_json("-123456789012345678901234567890"));
  EXPECT_NE(big, parse_json("-123456789012345678901234567891"));
  EXPECT_EQ(big_integer_as_double(big_integer_literal(big)), -1.2345678901234568e+29);
  EXPECT_EQ(json_unexpected(big), "integer `-123456789012345678901234567890`");
  EXPECT_TRUE(is_json_number(big));
  EXPECT_FALSE(big.is_number());
  EXPECT_EQ(json_as_i64(big), std::nullopt);
  // Nothing that reads as another kind takes that form, and other binary values are no integers.
  for (const Json& other :
       {parse_json("\"123456789012345678901234567890\""), parse_json("1e29"),
        parse_json("18446744073709551615"), Json::binary({'1', '2'}), Json::binary({'1'}, 7)}) {
    EXPECT_EQ(big_integer_literal(other), "");
  }
  EXPECT_EQ(write_json(Json::binary({'1', '2'}), -1), "null");
  // Held in a record printed in declared order, it keeps its digits too.
  OrderedJson ordered = OrderedJson::object();
  ordered["n"] = OrderedJson(big.get_binary());
  EXPECT_EQ(big_integer_literal(ordered["n"]), "-123456789012345678901234567890");
  EXPECT_EQ(write_json(ordered, -1), R"({"n":-123456789012345678901234567890})");
}

// An integer no double holds is read wherever it stands: among numbers of every kind, beside
// floats written with as many digits, in keys and strings that look like one, by both readers.
TEST(Json, IntegersNoDoubleHoldsAreReadWhereverTheyStand) {
  const std::string wide = "1" + std::string(400, '0');
  const std::string fraction = "1." + std::string(399, '0'); // the length of `wide`
  const std::string text = "{\"" + wide + "\": [" + wide + ", 1.5, -" + wide + ", 7, " + fraction +
                           ", \"-" + wide +
                           "\", 18446744073709551616, -2, 2.5e-3, {\"a\": " + wide +
                           "5}, 1e300, -" + wide + "], \"b\": " + wide + "}";
  const std::string want = "{\"" + wide + "\":[" + wide + ",1.5,-" + wide + ",7,1.0,\"-" + wide +
                           "\",18446744073709551616,-2,0.0025,{\"a\":" + wide + "5},1e+300,-" +
                           wide + "],\"b\":" + wide + "}";
  for (const Json& value : {parse_json(text), parse_json_quick(text)}) {
    EXPECT_EQ(write_json(value, -1), want);
    const Json& list = value[wide];
    EXPECT_EQ(big_integer_literal(list[0]), wide);
    EXPECT_EQ(big_integer_literal(list[2]), "-" + wide);
    EXPECT_EQ(big_integer_literal(list[9]["a"]), wide + "5");
    EXPECT_EQ(big_integer_literal(list[11]), "-" + wide);
    EXPECT_EQ(big_integer_literal(value["b"]), wide);
    EXPECT_EQ(list[4], 1.0);
    EXPECT_TRUE(list[4].is_number_float());
    EXPECT_EQ(json_unexpected(list[2]), "integer `-" + wide + "`");
  }
}

TEST(Json, WriterLayout) {
  const Json value = Json::parse(R"({"b": [1, {}, [], "é\u0001\"\\"], "a": {"x": null}})");
  EXPECT_EQ(write_json(value, 1), "{\n \"a\": {\n  \"x\": null\n },\n \"b\": [\n  1,\n  {},\n  "
                                  "[],\n  \"é\\u0001\\\"\\\\\"\n ]\n}");
}

TEST(Json, ParseErrorsNamePosition) {
  using namespace std::string_literals;
  const std::string wide = "1" + std::string(400, '0');
  const std::pair<std::string, std::string> cases[] = {
      {"{\n  \"a\": tru\n}", "syntax error while parsing value - invalid literal; last read: "
                             "'\"a\": tru<U+000A>' at line "
                             "2 column 11"},
      {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
              "literal at line 1 column 3"},
      {"[1,\n 1e400]", "number overflow parsing '1e400' at line 2 column 6"},
      // An integer no double can hold reads; the errors around it are found as before and
      // quote it as written.
      {"[" + wide + ",\n 1e400]", "number overflow parsing '1e400' at line 2 column 6"},
      {"[" + wide + " 2]", "syntax error while parsing array - unexpected number literal; "
                           "expected ']' at line 1 column 404"},
      {"[" + wide + ", tru]", "syntax error while parsing value - invalid literal; last read: '" +
                                  wide + ", tru]' at line 1 column 408"},
      {"{\"a\": -" + wide + "}x", "syntax error while parsing value - invalid literal; last read: "
                                  "'-" +
                                      wide + "}x'; expected end of input at line 1 column 410"},
      {"[" + wide + ",", "syntax error while parsing value - unexpected end of input; expected "
                         "'[', '{', or a literal at line 1 column 403"},
      {"[" + wide + "]\0"s, "syntax error while parsing value - invalid literal; last read: "
                            "'<U+0000>'; expected end of input at line 1 column 404"},
      // A leading zero makes two numbers of it, as it always has.
      {"0" + std::string(400, '1'), "syntax error while parsing value - unexpected number "
                                    "literal; expected end of input at line 1 column 401"},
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
    Json discarded = parse_json(text);
    discard_json(discarded);
    EXPECT_EQ(discarded.dump(), want);
    OrderedJson discarded_ordered = OrderedJson::parse(text);
    discard_json(discarded_ordered);
    EXPECT_EQ(discarded_ordered.dump(), want);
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
    EXPECT_EXIT(
        {
          auto value = std::make_unique<Json>(parse_json(text));
          auto ordered = std::make_unique<OrderedJson>(OrderedJson::parse(text));
          use_up_memory();
          discard_json(*value);
          value.reset();
          discard_json(*ordered);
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

// An array of many small objects: its teardown lists them all before it frees anything.
std::string long_array_json() {
  std::string text = "[";
  for (int i = 0; i < 4000; ++i) {
    text += fmt::format("{}{{\"id\": \"c{}\", \"shas\": [[1, 2], [3]]}}", i == 0 ? "" : ", ", i);
  }
  return text + "]";
}

// Memory runs out at another point of each teardown, as more of the smallest blocks held are
// given back: the list of what is left to take apart has room for some of it, and the rest goes
// without memory.
TEST(DiscardJson, GoesOnWhereverMemoryRunsOut) {
  if (k_address_sanitizer) {
    GTEST_SKIP() << "the address sanitizer maps more than a memory limit allows";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t blocks : {0, 1, 4, 16, 64, 256}) {
    SCOPED_TRACE(blocks);
    EXPECT_EXIT(
        {
          auto value = std::make_unique<Json>(parse_json(long_array_json()));
          auto ordered = std::make_unique<OrderedJson>(OrderedJson::parse(long_array_json()));
          use_up_memory();
          std::vector<void*>& held = memory_held();
          for (std::size_t i = 0; i < blocks && !held.empty(); ++i) {
            std::free(held.back());
            held.pop_back();
          }
          discard_json(*value);
          value.reset();
          discard_json(*ordered);
          ordered.reset();
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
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
