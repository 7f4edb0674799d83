/*
 * Checks how the "dorv" record in a cell's metadata is read, explained, ordered, edited and shown.
 * Each test builds metadata with meta or by hand, then passes it through read_dorv_data,
 * record_read_problem, read_fixture, the setters or dorv_data_to_json, and compares the parts or
 * the exact messages. Reading and record_read_problem are run on the same inputs, so a record
 * reads as empty exactly when a problem is named for it.
 */
#include "notebook/metadata.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// Puts a parsed record under a "dorv" key, the shape that cell metadata carries.
Json meta(const char* dorv_json) { return Json{{"dorv", parse_json(dorv_json)}}; }

TEST(CellRecord, ReadingRules) {
  // Metadata without a "dorv" key gives no record at all. The unreadable records below instead
  // give a record with every part unset. A float priority such as 1.0 or a string "1" is enough to
  // empty the whole record. So is one bad part beside a good one, as with a test lacking source
  // next to diff "d".
  EXPECT_FALSE(read_dorv_data(Json::object()).has_value());

  // Records that do not read count as empty: present, with no parts.
  for (const char* empty :
       {"null", "\"text\"", "[1]", R"({"fixtures":null,"diff":null,"test":null,"shas":null})",
        R"({"test":{"name":"t"},"diff":"d"})",
        R"({"fixtures":{"f":{"description":"","priority":1.0,"source":""}}})",
        R"({"fixtures":{"f":{"description":"","priority":"1","source":""}}})"}) {
    SCOPED_TRACE(empty);
    const auto data = read_dorv_data(meta(empty));
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(data->fixtures || data->diff || data->test || data->shas);
    EXPECT_TRUE(data->extra.empty());
  }
}

TEST(CellRecord, WhyARecordReadsAsEmpty) {
  // A missing record is no problem, and neither are unknown keys such as "mine". Arrays stand for
  // structs field by field, so ["", 0, ["x"]] reads as a fixture and ["t",""] as a test. Messages
  // name the part, and for fixtures also the fixture key, as in "fixtures.f".
  EXPECT_EQ(record_read_problem(Json::object()), std::nullopt);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({})", std::nullopt},
      {R"({"fixtures":null,"diff":null,"test":null,"shas":null,"mine":"x"})", std::nullopt},
      {R"({"fixtures":{"a":["", 0, ["x"]]},"diff":"","test":["t",""],"shas":[["c","s"]]})",
       std::nullopt},
      {"null", "invalid type: null, expected struct DorvData"},
      {"[1]", "invalid type: sequence, expected struct DorvData"},
      {R"({"fixtures":{"a":["", 0, ""],"f":{"description":"","priority":"0","source":""}}})",
       "fixtures.f: invalid type: string \"0\", expected i64"},
      {R"({"fixtures":{"f":{"description":"","priority":9223372036854775808,"source":""}}})",
       "fixtures.f: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"fixtures":"x"})", "fixtures: invalid type: string \"x\", expected a map"},
      {R"({"diff":1})", "diff: invalid type: integer `1`, expected a string"},
      {R"({"test":{"name":"t"}})", "test: missing field `source`"},
      {R"({"shas":[{"cell_id":"c","sha":"s"},["c"]]})",
       "shas: invalid length 1, expected struct ShaEntry with 2 elements"},
      // The first part the reader meets in key order is the one named.
      {R"({"test":1,"diff":2})", "diff: invalid type: integer `2`, expected a string"},
  };
  for (const auto& [record, want] : cases) {
    SCOPED_TRACE(record);
    const Json metadata = meta(record);
    EXPECT_EQ(record_read_problem(metadata), want);
    // It names a problem exactly when the record reads as empty for one.
    if (want) {
      const auto data = read_dorv_data(metadata);
      EXPECT_FALSE(data->fixtures || data->diff || data->test || data->shas);
    }
  }
}

TEST(CellRecord, PartsAndExtraKeys) {
  // Fixture "a" has an array source and an extra key "other" that is ignored. Fixture "b" is given
  // as an array in field order.
  const auto data = read_dorv_data(meta(R"({
    "fixtures": {"b": ["second", 2, "x"], "a": {"description": "d", "priority": -1,
                 "source": ["one\n", "two"], "other": 1}, "B": {"description": "", "priority": 0,
                 "source": ""}},
    "diff": "", "test": ["t", "src"], "shas": [{"cell_id": "c", "sha": "s"}], "mine": [1]})"));
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->fixtures.has_value());
  std::vector<std::string> names;
  for (const auto& [name, fixture] : *data->fixtures) {
    names.push_back(name);
  }
  // Fixtures come out sorted by name byte by byte, so uppercase "B" precedes "a", and index 1
  // below is therefore "a".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ((*data->fixtures)[1].second.source, "one\ntwo");
  EXPECT_EQ((*data->fixtures)[1].second.priority, -1);
  EXPECT_EQ(data->diff, "");
  EXPECT_EQ(data->test->name, "t");
  EXPECT_EQ(data->shas->at(0).sha, "s");
  // Keys outside the four parts are kept in extra, values untouched.
  EXPECT_EQ(data->extra, Json::parse(R"({"mine":[1]})"));

  // Run order: by priority, equal priorities in name order.
  std::vector<std::string> order;
  for (const auto& [name, fixture] : fixtures_in_run_order(*data->fixtures)) {
    order.push_back(name);
  }
  // Priorities are a -1, B 0 and b 2, so the lowest runs first. Names alone would have given B, a,
  // b.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "B", "b"}));
}

TEST(CellRecord, ReaderMessages) {
  // Messages are checked exactly. An integer past the i64 range is an invalid value as a priority
  // but an invalid type as a source. A two-element array lacks the third field of a Fixture.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"description":"d","priority":1})", "missing field `source`"},
      {R"({"description":"d","priority":1.5,"source":""})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"description":"d","priority":1,"source":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"description":"d","priority":1,"source":5})",
       "invalid type: integer `5`, expected string or array of strings"},
      {R"({"description":"d","priority":9223372036854775808,"source":""})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"description":"d","priority":-9223372036854775809,"source":""})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"({"description":"d","priority":1,"source":123456789012345678901234567890})",
       "invalid type: integer `123456789012345678901234567890`, expected string or array of "
       "strings"},
      {R"(["d", 1])", "invalid length 2, expected struct Fixture with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Fixture"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    try {
      // read_fixture reports through a thrown Error, so reaching the next line means the input was
      // accepted.
      read_fixture(parse_json(input));
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

TEST(CellRecord, SettersWorkKeyByKey) {
  Json metadata = Json::object();
  // Removing a part that was never there does not create an empty "dorv" object.
  set_diff(metadata, std::nullopt);
  EXPECT_EQ(metadata, Json::object());
  set_diff(metadata, "d");
  EXPECT_EQ(metadata, Json::parse(R"({"dorv":{"diff":"d"}})"));
  set_fixtures(metadata, FixtureMap{{"f", Fixture{"desc", 3, "src"}}});
  set_test(metadata, TestMeta{"t", "s"});
  set_shas(metadata, {ShaEntry{"c", "0"}});
  std::vector<std::string> keys;
  for (auto it = metadata["dorv"].begin(); it != metadata["dorv"].end(); ++it) {
    keys.push_back(it.key());
  }
  // Keys come out sorted, not in the order the setters ran.
  EXPECT_EQ(keys, (std::vector<std::string>{"diff", "fixtures", "shas", "test"}));
  EXPECT_EQ(metadata["dorv"]["fixtures"],
            Json::parse(R"({"f":{"description":"desc","priority":3,"source":"src"}})"));
  set_test(metadata, std::nullopt);
  set_fixtures(metadata, std::nullopt);
  set_diff(metadata, std::nullopt);
  set_shas(metadata, {});
  // An empty list given to set_shas is stored as [], while nullopt given to the other setters
  // removes their key. The "dorv" object stays as long as any key is left.
  EXPECT_EQ(metadata, Json::parse(R"({"dorv":{"shas":[]}})"));

  Json not_object = Json{{"dorv", nullptr}};
  set_diff(not_object, std::nullopt); // removing from a non-object does nothing
  EXPECT_EQ(not_object, Json::parse(R"({"dorv":null})"));
  // Setting a part on a "dorv" value that is not an object throws and leaves the metadata as it
  // was.
  EXPECT_THROW(set_diff(not_object, "d"), Error);
  EXPECT_EQ(not_object, Json::parse(R"({"dorv":null})"));
}

TEST(CellRecord, DisplayKeepsDeclaredOrder) {
  // The keys are out of order, and there are extra keys, one holding an integer far beyond 64
  // bits.
  const auto data = read_dorv_data(meta(R"({"aaa": 1, "big": -123456789012345678901234567890,
      "diff": "d", "test": {"source": "s",
      "name": "n"}, "fixtures": {"f": {"source": "x", "priority": 2, "description": "y"}}})"));
  // Parts are written as fixtures, diff, test, with each struct's fields in declared order and
  // extra keys after them. Unset parts such as shas are left out, and the large integer keeps
  // every digit.
  EXPECT_EQ(dorv_data_to_json(*data), R"({
  "fixtures": {
    "f": {
      "description": "y",
      "priority": 2,
      "source": "x"
    }
  },
  "diff": "d",
  "test": {
    "name": "n",
    "source": "s"
  },
  "aaa": 1,
  "big": -123456789012345678901234567890
})");
  // A record with nothing set is written as an empty object on one line.
  EXPECT_EQ(dorv_data_to_json(DorvData{}), "{}");
}

} // namespace
} // namespace dorv
