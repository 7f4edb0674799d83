/*
 * Reads, checks, edits and prints the per-cell record kept under the "dorv" key of cell metadata.
 * read_part is the one router from a key to its part reader. Because of that, the owning reader,
 * the borrowed reader, check_parts_besides_shas and record_read_problem all accept and reject the
 * same forms. The two record readers turn any reader failure into an empty record, and
 * record_read_problem replays the same walk to name the first part that fails. Setters go through
 * dorv_object_mut, and dorv_data_to_json prints the parts in declared order.
 */
#include "notebook/metadata.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/error.hpp"

namespace dorv {
namespace {

constexpr const char* k_dorv_key = "dorv";

// Marked noreturn and ends in failf, so read_i64 and read_struct can fall off their end without a
// return.
[[noreturn]] void invalid_type(const Json& value, std::string_view expected) {
  failf("invalid type: {}, expected {}", json_unexpected(value), expected);
}

const Json& required_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    failf("missing field `{}`", key);
  }
  return *it;
}

// The returned reference aliases the JSON string, which is what lets ShaEntryRef hold views
// instead of copies.
const std::string& read_string_ref(const Json& value) {
  if (!value.is_string()) {
    invalid_type(value, "a string");
  }
  return value.get_ref<const std::string&>();
}

std::string read_string(const Json& value) { return read_string_ref(value); }

// Checks run in order. A value json_as_i64 accepts is returned. An unsigned value it rejects, or a
// literal reported by big_integer_literal, fails as an out-of-range integer showing its digits.
// Anything else is a type error.
std::int64_t read_i64(const Json& value) {
  if (const auto number = json_as_i64(value)) {
    return *number;
  }
  if (value.is_number_unsigned()) {
    failf("invalid value: integer `{}`, expected i64", value.get<std::uint64_t>());
  }
  if (const std::string_view literal = big_integer_literal(value); !literal.empty()) {
    failf("invalid value: integer `{}`, expected i64", literal);
  }
  invalid_type(value, "i64");
}

// Reads an object with the named fields, or an array of exactly that many values in order.
template <std::size_t N, typename Make>
auto read_struct(const Json& value, std::string_view name, const char* const (&fields)[N],
                 Make make) {
  // The object form looks fields up by name, reports the first missing one in `fields` order and
  // ignores other keys. The array form is positional and needs exactly N values, so TestMeta from
  // ["t"] fails with "invalid length 1, expected struct TestMeta with 2 elements". `make` receives
  // pointers into `value`.
  if (value.is_object()) {
    std::array<const Json*, N> members{};
    for (std::size_t i = 0; i < N; ++i) {
      members[i] = &required_member(value, fields[i]);
    }
    return make(members);
  }
  if (value.is_array()) {
    if (value.size() != N) {
      failf("invalid length {}, expected struct {} with {} elements", value.size(), name, N);
    }
    std::array<const Json*, N> members{};
    for (std::size_t i = 0; i < N; ++i) {
      members[i] = &value[i];
    }
    return make(members);
  }
  invalid_type(value, fmt::format("struct {}", name));
}

// Reads one member of a record into `data`: a part when `key` names one, else an extra key.
// `take_shas` is handed the "shas" array when it is present and not null.
template <typename TakeShas>
void read_part(DorvData& data, const std::string& key, const Json& part, TakeShas&& take_shas) {
  // Null counts as absent for the named parts and leaves their optional unset, but an unknown key
  // keeps its null in `extra`. An empty-string diff or an empty fixtures object is stored as
  // present. A "shas" value that is neither null nor an array fails with "expected a sequence".
  const bool absent = part.is_null();
  if (key == "fixtures") {
    if (absent) {
      return;
    }
    data.fixtures = read_fixture_map(part);
  } else if (key == "diff") {
    if (!absent) {
      data.diff = read_string(part);
    }
  } else if (key == "test") {
    if (!absent) {
      data.test = read_test_meta(part);
    }
  } else if (key == "shas") {
    if (absent) {
      return;
    }
    if (!part.is_array()) {
      invalid_type(part, "a sequence");
    }
    take_shas(data, part);
  } else {
    data.extra[key] = part;
  }
}

template <typename TakeShas> DorvData read_record(const Json& value, TakeShas&& take_shas) {
  // A non-object fails before any part is read. Parts are read in the Json's own key order, and
  // the first failing part throws, discarding what was read so far.
  if (!value.is_object()) {
    invalid_type(value, "struct DorvData");
  }
  DorvData data;
  for (auto it = value.begin(); it != value.end(); ++it) {
    read_part(data, it.key(), *it, take_shas);
  }
  return data;
}

// A key-ordered value rebuilt with insertion order kept, for records printed in declared order.
OrderedJson to_ordered(const Json& value) {
  // Objects and arrays are rebuilt recursively, and binary values are copied as they are. Every
  // other scalar crosses over by dumping and reparsing its text.
  if (value.is_object()) {
    OrderedJson object = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      object[it.key()] = to_ordered(*it);
    }
    return object;
  }
  if (value.is_array()) {
    OrderedJson array = OrderedJson::array();
    for (const auto& element : value) {
      array.push_back(to_ordered(element));
    }
    return array;
  }
  if (value.is_binary()) {
    return OrderedJson(value.get_binary()); // an integer beyond 64 bits, kept as it was written
  }
  return OrderedJson::parse(value.dump());
}

} // namespace

std::string read_source_value(const Json& value) {
  // Array pieces are joined without separators, so ["a\n", "b"] gives "a\nb" and an empty array
  // gives the empty string. A non-string piece fails naming only that piece.
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (!value.is_array()) {
    invalid_type(value, "string or array of strings");
  }
  std::string joined;
  for (const auto& piece : value) {
    if (!piece.is_string()) {
      invalid_type(piece, "a string");
    }
    joined += piece.get_ref<const std::string&>();
  }
  return joined;
}

FixtureMap read_fixture_map(const Json& value) {
  if (!value.is_object()) {
    invalid_type(value, "a map");
  }
  FixtureMap fixtures;
  // Names come out in the object's iteration order, and one fixture that fails aborts the whole
  // map.
  fixtures.reserve(value.size());
  for (auto f = value.begin(); f != value.end(); ++f) {
    fixtures.emplace_back(f.key(), read_fixture(*f));
  }
  return fixtures;
}

Fixture read_fixture(const Json& value) {
  // This order also fixes the array form: description, priority, source.
  static const char* const fields[] = {"description", "priority", "source"};
  return read_struct(value, "Fixture", fields, [](const auto& m) {
    return Fixture{read_string(*m[0]), read_i64(*m[1]), read_source_value(*m[2])};
  });
}

TestMeta read_test_meta(const Json& value) {
  static const char* const fields[] = {"name", "source"};
  return read_struct(value, "TestMeta", fields, [](const auto& m) {
    return TestMeta{read_string(*m[0]), read_source_value(*m[1])};
  });
}

namespace {

// Shared by the owning and borrowing readers so that both accept the same names and the same array
// order.
const char* const k_sha_entry_fields[] = {"cell_id", "sha"};

ShaEntryRef read_sha_entry_ref(const Json& value) {
  return read_struct(value, "ShaEntry", k_sha_entry_fields, [](const auto& m) {
    return ShaEntryRef{read_string_ref(*m[0]), read_string_ref(*m[1])};
  });
}

// Returns the "dorv" value whatever its type; each caller decides what a non-object means.
const Json* find_record(const Json& metadata) {
  if (!metadata.is_object()) {
    return nullptr;
  }
  const auto it = metadata.find(k_dorv_key);
  return it == metadata.end() ? nullptr : &*it;
}

} // namespace

ShaEntry read_sha_entry(const Json& value) {
  return read_struct(value, "ShaEntry", k_sha_entry_fields, [](const auto& m) {
    return ShaEntry{read_string(*m[0]), read_string(*m[1])};
  });
}

std::optional<DorvData> read_dorv_data(const Json& metadata) {
  const Json* record = find_record(metadata);
  if (record == nullptr) {
    return std::nullopt;
  }
  // Any Error yields the empty record rather than none, so an unreadable record stays distinct
  // from an absent one.
  try {
    return read_record(*record, [](DorvData& data, const Json& list) {
      std::vector<ShaEntry> shas;
      shas.reserve(list.size());
      for (const auto& entry : list) {
        shas.push_back(read_sha_entry(entry));
      }
      data.shas = std::move(shas);
    });
  } catch (const Error&) {
    return DorvData{};
  }
}

std::optional<BorrowedDorvData> read_dorv_data_borrowed(const Json& metadata) {
  const Json* record = find_record(metadata);
  if (record == nullptr) {
    return std::nullopt;
  }
  BorrowedDorvData borrowed;
  try {
    // The callback keeps the views in `borrowed.shas`, so `data.shas` stays unset.
    borrowed.data = read_record(*record, [&](DorvData&, const Json& list) {
      std::vector<ShaEntryRef> shas;
      shas.reserve(list.size());
      for (const auto& entry : list) {
        shas.push_back(read_sha_entry_ref(entry));
      }
      borrowed.shas = std::move(shas);
    });
  } catch (const Error&) {
    // A fresh value drops any views already collected when a part read after "shas" fails.
    return BorrowedDorvData{};
  }
  return borrowed;
}

void check_parts_besides_shas(const Json& metadata) {
  if (!metadata.is_object()) {
    return;
  }
  const auto it = metadata.find(k_dorv_key);
  if (it == metadata.end() || !it->is_object()) {
    return;
  }
  DorvData ignored;
  // Only these three parts are read, so "shas" and extra keys never fail here. Failures escape
  // with no part prefix.
  for (const char* key : {"fixtures", "diff", "test"}) {
    const auto part = it->find(key);
    if (part != it->end()) {
      read_part(ignored, key, *part, [](DorvData&, const Json&) {});
    }
  }
}

const Json* find_record_part(const Json& metadata, std::string_view key) {
  const Json* record = find_record(metadata);
  // The stored value comes back unread, even when it is null or malformed.
  if (record == nullptr || !record->is_object()) {
    return nullptr;
  }
  const auto part = record->find(key);
  return part == record->end() ? nullptr : &*part;
}

std::optional<std::string> record_read_problem(const Json& metadata) {
  const Json* record = find_record(metadata);
  if (record == nullptr) {
    return std::nullopt;
  }
  if (!record->is_object()) {
    // The message is produced by throwing and catching invalid_type, so its text matches what the
    // reader raises.
    try {
      invalid_type(*record, "struct DorvData");
    } catch (const Error& error) {
      return error.message();
    }
  }
  // The parts in the order the reader meets them, so the first failure is the one it drops the
  // record for.
  for (auto it = record->begin(); it != record->end(); ++it) {
    const std::string& key = it.key();
    try {
      // Fixtures are read one by one only to put the fixture name in the path. A non-object
      // fixtures value goes to read_part and is reported as "fixtures: invalid type: …, expected a
      // map".
      if (key == "fixtures" && it->is_object()) {
        for (auto f = it->begin(); f != it->end(); ++f) {
          try {
            read_fixture(*f);
          } catch (const Error& error) {
            return fmt::format("fixtures.{}: {}", f.key(), error.message());
          }
        }
      } else {
        DorvData ignored;
        // Snapshot entries are checked with the borrowing reader, so nothing is copied. For
        // {"diff": "d", "test": {"name": "t"}}, the diff reads and the result is "test: missing
        // field `source`".
        read_part(ignored, key, *it, [](DorvData&, const Json& list) {
          for (const auto& entry : list) {
            read_sha_entry_ref(entry);
          }
        });
      }
    } catch (const Error& error) {
      return fmt::format("{}: {}", key, error.message());
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Fixture>> fixtures_in_run_order(const FixtureMap& fixtures) {
  std::vector<std::pair<std::string, Fixture>> ordered(fixtures.begin(), fixtures.end());
  // The sort is stable, so equal priorities keep map order: a:2, b:1, c:1 run as b, c, a.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second.priority < b.second.priority;
  });
  return ordered;
}

Json fixture_to_json(const Fixture& fixture) {
  return Json{{"description", fixture.description},
              {"priority", fixture.priority},
              {"source", fixture.source}};
}

Json fixtures_to_json(const FixtureMap& fixtures) {
  Json object = Json::object();
  for (const auto& [name, fixture] : fixtures) {
    object[name] = fixture_to_json(fixture);
  }
  return object;
}

Json test_meta_to_json(const TestMeta& test) {
  return Json{{"name", test.name}, {"source", test.source}};
}

Json& dorv_object_mut(Json& metadata) {
  // Both failures happen before anything is inserted, so a rejected call leaves `metadata`
  // unchanged.
  if (!metadata.is_object()) {
    fail("metadata must be an object");
  }
  const auto it = metadata.find(k_dorv_key);
  if (it == metadata.end()) {
    return metadata[k_dorv_key] = Json::object();
  }
  if (!it->is_object()) {
    fail("dorv must be an object");
  }
  return *it;
}

void set_dorv_field(Json& metadata, const std::string& key, Json value) {
  dorv_object_mut(metadata)[key] = std::move(value);
}

void remove_dorv_field(Json& metadata, const std::string& key) {
  if (!metadata.is_object()) {
    return;
  }
  const auto it = metadata.find(k_dorv_key);
  if (it != metadata.end() && it->is_object()) {
    it->erase(key);
  }
}

void set_fixtures(Json& metadata, const std::optional<FixtureMap>& fixtures) {
  // An empty optional removes the key rather than storing null.
  if (fixtures) {
    set_dorv_field(metadata, "fixtures", fixtures_to_json(*fixtures));
  } else {
    remove_dorv_field(metadata, "fixtures");
  }
}

void set_diff(Json& metadata, const std::optional<std::string>& diff) {
  if (diff) {
    set_dorv_field(metadata, "diff", *diff);
  } else {
    remove_dorv_field(metadata, "diff");
  }
}

void set_test(Json& metadata, const std::optional<TestMeta>& test) {
  if (test) {
    set_dorv_field(metadata, "test", test_meta_to_json(*test));
  } else {
    remove_dorv_field(metadata, "test");
  }
}

void set_shas(Json& metadata, const std::vector<ShaEntry>& shas) {
  // Always stores the list, even when it is empty, and writes each entry in the object form.
  Json list = Json::array();
  for (const auto& entry : shas) {
    list.push_back(Json{{"cell_id", entry.cell_id}, {"sha", entry.sha}});
  }
  set_dorv_field(metadata, "shas", std::move(list));
}

void remove_editor_marker(Cell& cell) { remove_dorv_field(cell.metadata, "editor"); }

std::string dorv_data_to_json(const DorvData& data) {
  // OrderedJson keeps insertion order, so the parts print as fixtures, diff, test, shas, followed
  // by the extra keys converted through to_ordered.
  OrderedJson record = OrderedJson::object();
  if (data.fixtures) {
    OrderedJson fixtures = OrderedJson::object();
    for (const auto& [name, fixture] : *data.fixtures) {
      OrderedJson entry = OrderedJson::object();
      entry["description"] = fixture.description;
      entry["priority"] = fixture.priority;
      entry["source"] = fixture.source;
      fixtures[name] = std::move(entry);
    }
    record["fixtures"] = std::move(fixtures);
  }
  if (data.diff) {
    record["diff"] = *data.diff;
  }
  if (data.test) {
    OrderedJson test = OrderedJson::object();
    test["name"] = data.test->name;
    test["source"] = data.test->source;
    record["test"] = std::move(test);
  }
  if (data.shas) {
    OrderedJson shas = OrderedJson::array();
    for (const auto& entry : *data.shas) {
      OrderedJson item = OrderedJson::object();
      item["cell_id"] = entry.cell_id;
      item["sha"] = entry.sha;
      shas.push_back(std::move(item));
    }
    record["shas"] = std::move(shas);
  }
  for (auto it = data.extra.begin(); it != data.extra.end(); ++it) {
    record[it.key()] = to_ordered(*it);
  }
  return write_json(record, 2);
}

} // namespace dorv
