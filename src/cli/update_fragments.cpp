/*
 * Turns update text into per-cell fragments, checks them against a notebook and applies them to
 * cell records. parse_updates gives one CellUpdate per fragment, with each of the three keys
 * marked absent, clear (an explicit JSON null) or set. validate only collects invalid_field
 * diagnostics, for a missing cell and for set values of the wrong shape. apply_update then writes
 * fixtures, test and diff in that order. Fixture changes merge into the stored fixtures by name,
 * and a stored fixture the merge would lose stops the update with a diagnostic.
 */
#include "cli/update_fragments.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "notebook/metadata.hpp"

namespace dorv::cli {
namespace {

// A missing key leaves the field absent, so the record keeps it. An explicit null means clear, and
// any other value is kept unchecked for validate. E.g. {"cell_id":"a","diff":null} gives diff
// clear, while fixtures and test stay absent.
FieldUpdate field_update(const Json& fragment, const char* key) {
  const auto it = fragment.find(key);
  if (it == fragment.end()) {
    return {};
  }
  if (it->is_null()) {
    return {FieldUpdate::Kind::clear, Json()};
  }
  return {FieldUpdate::Kind::set, *it};
}

} // namespace

CellUpdate parse_update_object(const Json& fragment) {
  if (!fragment.is_object()) {
    fail("update must be a JSON object");
  }
  // cell_id must be present and must be a string. Keys other than the three read here are ignored.
  const auto id = fragment.find("cell_id");
  if (id == fragment.end() || !id->is_string()) {
    fail("update object missing required string field 'cell_id'");
  }
  return CellUpdate{id->get<std::string>(), field_update(fragment, "fixtures"),
                    field_update(fragment, "diff"), field_update(fragment, "test")};
}

std::vector<CellUpdate> parse_updates(std::string_view text) {
  // A parse error gets the context line "parsing update JSON" above the parser's own message.
  const Json data = with_context("parsing update JSON", [&] { return parse_json(text); });
  std::vector<CellUpdate> updates;
  // An array is read element by element. The first bad element fails the whole text, so no partial
  // list is returned. An empty array gives no updates.
  if (data.is_object()) {
    updates.push_back(parse_update_object(data));
  } else if (data.is_array()) {
    for (const auto& fragment : data) {
      updates.push_back(parse_update_object(fragment));
    }
  } else {
    fail("update data must be a JSON object or array");
  }
  return updates;
}

const Cell* find_code_cell(const Notebook& notebook, const std::string& id) {
  // Markdown and raw cells never match, even with the same id. With duplicate ids, the first cell
  // in notebook order wins.
  const auto it = std::find_if(notebook.cells.begin(), notebook.cells.end(),
                               [&](const Cell& cell) { return cell.is_code() && cell.id == id; });
  return it == notebook.cells.end() ? nullptr : &*it;
}

Cell* find_code_cell(Notebook& notebook, const std::string& id) {
  // The mutable overload reuses the const search. Casting const away is allowed here because the
  // notebook it points into was passed non-const.
  return const_cast<Cell*>(find_code_cell(std::as_const(notebook), id));
}

namespace {

// Collects the problems of one fragment's fields; `add` takes a message and a field path.
class Validator {
public:
  explicit Validator(std::vector<CellDiagnostic>& out) : m_out(out) {}

  // A null entry means removal and needs no checks. Each other entry is checked in full, so one
  // fragment can report several problems.
  void fixtures(const Json& value) {
    if (!value.is_object()) {
      add("fixtures must be null (to clear) or an object mapping fixture names to fixture "
          "definitions.",
          "fixtures");
      return;
    }
    for (const auto& [name, definition] : value.items()) {
      if (definition.is_null()) {
        continue;
      }
      fixture(name, definition);
    }
  }

  // Name and source are checked independently, so a test missing both gets two diagnostics.
  void test(const Json& value) {
    if (!value.is_object()) {
      add("test must be null (to clear) or an object with 'name' and 'source' fields.", "test");
      return;
    }
    const auto name = value.find("name");
    if (name == value.end()) {
      add("test is missing required field 'name'. Provide a test function name as a string.",
          "test.name");
    } else if (!name->is_string()) {
      add("test.name must be a string (the name of the test function).", "test.name");
    }
    const auto source = value.find("source");
    if (source == value.end()) {
      add("test is missing required field 'source'. Provide the test code as a string.",
          "test.source");
    } else if (!is_source_kind(*source)) {
      add("test.source must be a string or array of strings containing the test code.",
          "test.source");
    }
  }

  // Only the type is checked. Whether the diff parses or applies is not part of validation.
  void diff(const Json& value) {
    if (!value.is_string()) {
      add("diff must be null (to clear) or a unified diff string.", "diff");
    }
  }

  void missing_cell(const std::string& id) {
    add(fmt::format("No code cell with id '{}' exists in this notebook.", id), "cell_id");
  }

private:
  // Only the kind counts here; the elements of an array are read when the fixture is stored.
  static bool is_source_kind(const Json& value) { return value.is_string() || value.is_array(); }

  // Every field is checked even after one fails. Each problem is reported under a path such as
  // "fixtures.setup.priority".
  void fixture(const std::string& name, const Json& definition) {
    const std::string path = "fixtures." + name;
    if (!definition.is_object()) {
      add(fmt::format("fixture '{}' must be an object with 'description', 'priority', and "
                      "'source' fields, or null to remove it.",
                      name),
          path);
      return;
    }
    const auto description = definition.find("description");
    if (description == definition.end()) {
      add(fmt::format("fixture '{}' is missing required field 'description'. Provide a short "
                      "description of what this fixture sets up.",
                      name),
          path + ".description");
    } else if (!description->is_string()) {
      add(fmt::format("fixture '{}' description must be a string.", name), path + ".description");
    }
    const auto priority = definition.find("priority");
    if (priority == definition.end()) {
      add(fmt::format("fixture '{}' is missing required field 'priority'. Use an integer to "
                      "control the order fixtures are applied (lower runs first).",
                      name),
          path + ".priority");
    } else if (!json_as_i64(*priority)) {
      add(fmt::format("fixture '{}' priority must be an integer (e.g. 0, 1, 10).", name),
          path + ".priority");
    }
    const auto source = definition.find("source");
    if (source == definition.end()) {
      add(fmt::format("fixture '{}' is missing required field 'source'. Provide the setup code "
                      "as a string.",
                      name),
          path + ".source");
    } else if (!is_source_kind(*source)) {
      add(fmt::format("fixture '{}' source must be a string or array of strings containing the "
                      "setup code.",
                      name),
          path + ".source");
    }
  }

  void add(std::string message, std::string field) {
    m_out.push_back(CellDiagnostic{DiagnosticType::invalid_field, Severity::error,
                                   std::move(message), std::move(field)});
  }

  std::vector<CellDiagnostic>& m_out;
};

// The cell's "dorv" value, which every store needs to be absent or an object.
void require_dorv_object(const Cell& cell) {
  // An absent dorv key passes. Only a present value that is not an object fails.
  const auto it = cell.metadata.find("dorv");
  if (it != cell.metadata.end() && !it->is_object()) {
    failf("cell `{}`: dorv must be an object", cell.id);
  }
}

// The cell's stored fixtures that a merge of `changes` keeps, read from the "fixtures" part
// alone, so that another part that does not read costs none of them. A stored fixture that does
// not read, and that `changes` neither replaces nor removes, would be lost by the merge: that is
// the diagnostic returned instead.
std::variant<FixtureMap, CellDiagnostic> stored_fixtures(const Cell& cell, const Json& changes) {
  const Json* stored = find_record_part(cell.metadata, "fixtures");
  FixtureMap fixtures;
  // No stored fixtures, or a stored null, starts the merge from an empty map.
  if (stored == nullptr || stored->is_null()) {
    return fixtures;
  }
  // A fixtures value that is not an object is passed to read_fixture_map only to get its error
  // message for the diagnostic. The result of that read is discarded.
  if (!stored->is_object()) {
    std::string problem;
    try {
      read_fixture_map(*stored);
    } catch (const Error& error) {
      problem = error.message();
    }
    return CellDiagnostic{
        DiagnosticType::invalid_field, Severity::error,
        fmt::format("the stored fixtures of cell '{}' do not read ({}), so nothing can be "
                    "merged into them. Send \"fixtures\": null to remove them, then add the "
                    "fixtures again.",
                    cell.id, problem),
        "fixtures"};
  }
  // Entries are appended in the stored iteration order. The binary search in merge_fixtures relies
  // on that order being sorted by name.
  fixtures.reserve(stored->size());
  for (auto it = stored->begin(); it != stored->end(); ++it) {
    try {
      fixtures.emplace_back(it.key(), read_fixture(*it));
    } catch (const Error& error) {
      // A stored fixture that does not read is tolerated only when `changes` names it, because the
      // merge replaces or removes it anyway. Otherwise the first such fixture ends the merge,
      // before the cell is touched.
      if (changes.contains(it.key())) {
        continue; // replaced or removed below
      }
      return CellDiagnostic{
          DiagnosticType::invalid_field, Severity::error,
          fmt::format("the stored fixture '{}' of cell '{}' does not read ({}), so a merge "
                      "would drop it. Name it in this fragment (a definition to replace it, or "
                      "null to remove it), or send \"fixtures\": null to remove every fixture.",
                      it.key(), cell.id, error.message()),
          "fixtures." + it.key()};
    }
  }
  return fixtures;
}

std::optional<CellDiagnostic> merge_fixtures(Cell& cell, const Json& changes) {
  // All work below happens on a local copy, and the cell's metadata is written only at the end. So
  // a diagnostic or a thrown read error leaves the cell unchanged.
  auto stored = stored_fixtures(cell, changes);
  if (auto* problem = std::get_if<CellDiagnostic>(&stored)) {
    return std::move(*problem);
  }
  FixtureMap fixtures = std::move(std::get<FixtureMap>(stored));
  // Finds the first entry whose name is not less than `name`. The result serves both as the match
  // and as the insertion point that keeps the map sorted.
  const auto by_name = [&](const std::string& name) {
    return std::lower_bound(
        fixtures.begin(), fixtures.end(), name,
        [](const auto& entry, const std::string& n) { return entry.first < n; });
  };
  for (const auto& [name, definition] : changes.items()) {
    auto at = by_name(name);
    const bool present = at != fixtures.end() && at->first == name;
    // Null removes the fixture. Removing a fixture that is not stored is a no-op, not an error.
    if (definition.is_null()) {
      if (present) {
        fixtures.erase(at);
      }
      continue;
    }
    // A definition that does not read throws with context naming the fixture, even though validate
    // already checked its shape. For example, a source array holding a number passes validation
    // but fails here.
    Fixture fixture = with_context(fmt::format("parsing fixture '{}'", name),
                                   [&] { return read_fixture(definition); });
    if (present) {
      at->second = std::move(fixture);
    } else {
      // Inserting at the lower bound keeps the order. E.g. stored {a, c} plus a change for b
      // inserts b before c.
      fixtures.emplace(at, name, std::move(fixture));
    }
  }
  // A merge that leaves no fixtures removes the key instead of storing an empty map.
  if (fixtures.empty()) {
    remove_dorv_field(cell.metadata, "fixtures");
  } else {
    require_dorv_object(cell);
    set_fixtures(cell.metadata, fixtures);
  }
  return std::nullopt;
}

} // namespace

// A fragment naming no code cell gets one cell_id diagnostic, and its fields are not checked.
// Absent and clear fields need no checks, so only set values are examined.
std::vector<CellDiagnostic> validate(const Notebook& notebook,
                                     const std::vector<CellUpdate>& updates) {
  std::vector<CellDiagnostic> diagnostics;
  Validator validator(diagnostics);
  for (const auto& update : updates) {
    if (find_code_cell(notebook, update.cell_id) == nullptr) {
      validator.missing_cell(update.cell_id);
      continue;
    }
    if (update.fixtures.kind == FieldUpdate::Kind::set) {
      validator.fixtures(update.fixtures.value);
    }
    if (update.test.kind == FieldUpdate::Kind::set) {
      validator.test(update.test.value);
    }
    if (update.diff.kind == FieldUpdate::Kind::set) {
      validator.diff(update.diff.value);
    }
  }
  return diagnostics;
}

std::optional<CellDiagnostic> apply_update(Cell& cell, const CellUpdate& update) {
  // Fixtures go first. Their step is the only one that returns a diagnostic, so a returned
  // diagnostic leaves the cell as it was. Test and diff failures throw instead.
  switch (update.fixtures.kind) {
  case FieldUpdate::Kind::absent:
    break;
  case FieldUpdate::Kind::clear:
    remove_dorv_field(cell.metadata, "fixtures");
    break;
  case FieldUpdate::Kind::set:
    if (auto problem = merge_fixtures(cell, update.fixtures.value)) {
      return problem;
    }
    break;
  }
  switch (update.test.kind) {
  case FieldUpdate::Kind::absent:
    break;
  case FieldUpdate::Kind::clear:
    remove_dorv_field(cell.metadata, "test");
    break;
  case FieldUpdate::Kind::set: {
    // The test is read before the dorv object is checked. A test whose source array does not read
    // therefore fails under the context "parsing test".
    TestMeta test = with_context("parsing test", [&] { return read_test_meta(update.test.value); });
    require_dorv_object(cell);
    set_test(cell.metadata, test);
    break;
  }
  }
  switch (update.diff.kind) {
  case FieldUpdate::Kind::absent:
    break;
  case FieldUpdate::Kind::clear:
    remove_dorv_field(cell.metadata, "diff");
    break;
  case FieldUpdate::Kind::set:
    require_dorv_object(cell);
    // The diff string is stored as given. Whether it applies to the source is reported separately
    // by the record warnings.
    set_dorv_field(cell.metadata, "diff", update.diff.value);
    break;
  }
  // Checked again after all three steps, so even a fragment with every field absent fails on a
  // cell whose dorv value is not an object.
  require_dorv_object(cell);
  dorv_object_mut(cell.metadata);
  return std::nullopt;
}

} // namespace dorv::cli
