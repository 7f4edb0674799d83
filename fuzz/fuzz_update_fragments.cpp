// The update-fragment validator and the readers that store what it let through.
// Input: a notebook text; a byte 0xFF; update JSON.
// - Every problem is an invalid_field error on one of the fields fragments have.
// - Input the validator accepts applies, except where a fixture's or the test's source array
//   holds something other than strings, or the cell's "dorv" value is not an object; a merge
//   into stored fixtures that do not read is refused with an invalid_field diagnostic.
// - After the update, each changed cell's record reads back with the test, diff and fixtures the
//   cell's last fragment asked for.

#include <map>

#include "cli/update_fragments.hpp"
#include "fuzz_support.hpp"
#include "notebook/metadata.hpp"

using namespace dorv;
using cli::CellUpdate;
using cli::FieldUpdate;

namespace {

bool allowed_field(const std::string& field) {
  static const std::vector<std::string> exact = {"cell_id",   "fixtures",    "test",
                                                 "test.name", "test.source", "diff"};
  if (std::ranges::count(exact, field) > 0) {
    return true;
  }
  return field.starts_with("fixtures.") && field.size() > 9;
}

bool holds_non_string(const Json& value) {
  if (!value.is_object()) {
    return false;
  }
  const auto source = value.find("source");
  if (source == value.end() || !source->is_array()) {
    return false;
  }
  for (const auto& piece : *source) {
    if (!piece.is_string()) {
      return true;
    }
  }
  return false;
}

// Whether a fragment may fail to apply although it passed validation.
bool may_fail(const Notebook& notebook, const CellUpdate& update) {
  if (update.test.kind == FieldUpdate::Kind::set && holds_non_string(update.test.value)) {
    return true;
  }
  if (update.fixtures.kind == FieldUpdate::Kind::set) {
    for (const auto& [name, definition] : update.fixtures.value.items()) {
      if (holds_non_string(definition)) {
        return true;
      }
    }
  }
  const Cell* cell = cli::find_code_cell(notebook, update.cell_id);
  const auto dorv = cell->metadata.find("dorv");
  return dorv != cell->metadata.end() && !dorv->is_object();
}

void check_applied(const Cell& cell, const CellUpdate& update) {
  const auto record = read_dorv_data(cell.metadata);
  DORV_FUZZ_CHECK(record.has_value(), cell.metadata.dump());
  switch (update.test.kind) {
  case FieldUpdate::Kind::absent:
    break;
  case FieldUpdate::Kind::clear:
    DORV_FUZZ_CHECK(!record->test, cell.metadata.dump());
    break;
  case FieldUpdate::Kind::set: {
    const TestMeta want = read_test_meta(update.test.value);
    DORV_FUZZ_CHECK(record->test && record->test->name == want.name &&
                        record->test->source == want.source,
                    cell.metadata.dump());
    break;
  }
  }
  switch (update.diff.kind) {
  case FieldUpdate::Kind::absent:
    break;
  case FieldUpdate::Kind::clear:
    DORV_FUZZ_CHECK(!record->diff, cell.metadata.dump());
    break;
  case FieldUpdate::Kind::set:
    DORV_FUZZ_CHECK(record->diff == update.diff.value.get<std::string>(), cell.metadata.dump());
    break;
  }
  if (update.fixtures.kind == FieldUpdate::Kind::clear) {
    DORV_FUZZ_CHECK(!record->fixtures, cell.metadata.dump());
  }
  if (update.fixtures.kind != FieldUpdate::Kind::set) {
    return;
  }
  for (const auto& [name, definition] : update.fixtures.value.items()) {
    const Fixture* found = nullptr;
    if (record->fixtures) {
      for (const auto& [stored_name, fixture] : *record->fixtures) {
        if (stored_name == name) {
          found = &fixture;
        }
      }
    }
    if (definition.is_null()) {
      DORV_FUZZ_CHECK(found == nullptr, name);
      continue;
    }
    const Fixture want = read_fixture(definition);
    DORV_FUZZ_CHECK(found != nullptr && found->description == want.description &&
                        found->priority == want.priority && found->source == want.source,
                    name + "\n" + cell.metadata.dump());
  }
}

} // namespace

DORV_FUZZ_QUIET_LIBRARY_WARNINGS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size));
  Notebook notebook;
  std::vector<CellUpdate> updates;
  try {
    ReadNotebook read = read_notebook_json(fuzz::part(parts, 0));
    if (read.version != NotebookVersion::current) {
      return 0;
    }
    notebook = std::move(read.notebook);
    updates = cli::parse_updates(fuzz::part(parts, 1));
  } catch (const Error&) {
    return 0;
  }
  const std::vector<CellDiagnostic> problems = cli::validate(notebook, updates);
  for (const auto& problem : problems) {
    DORV_FUZZ_CHECK(problem.type == DiagnosticType::invalid_field &&
                        problem.severity == Severity::error && allowed_field(problem.field),
                    problem.field);
  }
  if (!problems.empty()) {
    return 0;
  }

  // The last fragment of each cell, and whether the cell's record read before it was changed.
  std::map<std::string, const CellUpdate*> last;
  std::map<std::string, bool> readable;
  for (const auto& update : updates) {
    last[update.cell_id] = &update;
    readable.emplace(update.cell_id,
                     fuzz::record_reads(cli::find_code_cell(notebook, update.cell_id)->metadata));
  }
  for (const auto& update : updates) {
    const bool fallible = may_fail(notebook, update);
    try {
      if (const auto refused =
              cli::apply_update(*cli::find_code_cell(notebook, update.cell_id), update)) {
        // Only a merge into stored fixtures that do not read is refused this way.
        DORV_FUZZ_CHECK(refused->type == DiagnosticType::invalid_field &&
                            update.fixtures.kind == FieldUpdate::Kind::set &&
                            refused->field.starts_with("fixtures"),
                        refused->message);
        return 0;
      }
    } catch (const Error& error) {
      DORV_FUZZ_CHECK(fallible, fuzz::describe(error));
      return 0;
    }
  }
  for (const auto& [id, update] : last) {
    if (readable[id]) {
      check_applied(*cli::find_code_cell(notebook, id), *update);
    }
  }
  return 0;
}
