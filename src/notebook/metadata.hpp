#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {

struct Fixture {
  std::string description;
  std::int64_t priority = 0;
  std::string source;
};

struct TestMeta {
  std::string name;
  std::string source;
};

struct ShaEntry {
  std::string cell_id;
  std::string sha; // 40 lower-case hexadecimal digits when written by this program
};

// A snapshot entry borrowed from the metadata it was read from.
struct ShaEntryRef {
  std::string_view cell_id;
  std::string_view sha;
};

// Fixtures by name, in bytewise name order.
using FixtureMap = std::vector<std::pair<std::string, Fixture>>;

// The cell record under the metadata key "dorv".
struct DorvData {
  std::optional<FixtureMap> fixtures;
  std::optional<std::string> diff;
  std::optional<TestMeta> test;
  std::optional<std::vector<ShaEntry>> shas;
  // Every other key of the record, in bytewise order.
  Json extra = Json::object();
};

// The record of a cell's metadata: none without the key "dorv"; the empty record when the
// value does not read (not an object, or a part of the wrong form). Never fails.
std::optional<DorvData> read_dorv_data(const Json& metadata);

// The record read by the same rules, with the snapshot list left where it is: `data.shas` stays
// absent and `shas` points at the entries in `metadata`, which must outlive it unchanged. The
// list is most of an accepted record, so readers that only look at it need not copy it.
struct BorrowedDorvData {
  DorvData data;
  std::optional<std::vector<ShaEntryRef>> shas;
};
std::optional<BorrowedDorvData> read_dorv_data_borrowed(const Json& metadata);

// Fails with the part reader's message when "fixtures", "diff" or "test" of the cell's record
// has the wrong form. Accept replaces "shas" and checks the rest with this, so that a record it
// stores a snapshot in reads as one afterwards. Anything but an object under "dorv" passes.
void check_parts_besides_shas(const Json& metadata);

// The record's part `key` as stored, when the cell's "dorv" value is an object holding it.
const Json* find_record_part(const Json& metadata, std::string_view key);

// Why the cell's record reads as empty: the reader's message of the first part that does not
// read, after the part's path ("fixtures.f: invalid type: string \"0\", expected i64"; the
// message alone when "dorv" is not an object). None when there is no "dorv" key or it reads.
std::optional<std::string> record_read_problem(const Json& metadata);

// Readers of the record's parts. They fail with the JSON reader's messages
// ("missing field `{}`", "invalid type: {}, expected {}", "invalid length {}, expected {}").
Fixture read_fixture(const Json& value);
// The "fixtures" part: an object from fixture name to fixture.
FixtureMap read_fixture_map(const Json& value);
TestMeta read_test_meta(const Json& value);
ShaEntry read_sha_entry(const Json& value);
// A source: a string, or an array of strings joined with no separator.
std::string read_source_value(const Json& value);

// Fixtures sorted stably by priority, equal priorities keeping name order.
std::vector<std::pair<std::string, Fixture>> fixtures_in_run_order(const FixtureMap& fixtures);

Json fixture_to_json(const Fixture& fixture);
Json fixtures_to_json(const FixtureMap& fixtures);
Json test_meta_to_json(const TestMeta& test);

// Setters that change the cell's metadata key by key. Storing needs the "dorv" value to be
// absent or an object and fails with "dorv must be an object" otherwise; removing from any
// other value does nothing.
void set_fixtures(Json& metadata, const std::optional<FixtureMap>& fixtures);
void set_diff(Json& metadata, const std::optional<std::string>& diff);
void set_test(Json& metadata, const std::optional<TestMeta>& test);
void set_shas(Json& metadata, const std::vector<ShaEntry>& shas);
void set_dorv_field(Json& metadata, const std::string& key, Json value);
// Removes `key` from the "dorv" object when "dorv" holds an object.
void remove_dorv_field(Json& metadata, const std::string& key);
// The "dorv" object, inserted empty when the key is absent.
Json& dorv_object_mut(Json& metadata);
void remove_editor_marker(Cell& cell);

// The record as JSON with two-space indentation, parts in declared order, then `extra`.
std::string dorv_data_to_json(const DorvData& data);

} // namespace dorv
