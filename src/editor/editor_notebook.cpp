/*
 * Builds the editor notebook that lays out each code cell of a source notebook for editing.
 * build_editor_notebook records the source path and every cell's SHA in the notebook metadata and
 * adds one setup cell. It then walks the code cells in order. A cell with a readable record gets a
 * status header, fixture cells, the patched source and a test cell, each preceded by a guide. A
 * cell without one gets a header, a guide and a copy of the cell. Every created cell carries dorv
 * editor metadata with its role, and section cells also carry the source cell id.
 */
#include "editor/editor_notebook.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

constexpr const char* k_setup_text = "import dorv\ndorv.register_dorv_skip()";

constexpr const char* k_no_record_header =
    "---\n## `{}` \u00b7 Cell {} \u00b7 No tests\n\nNo tests yet. Edit the source cell below, "
    "write a test with `%%dorv_skip` / `# test: <name>`, then run "
    "`dorv edit --continue <notebook>`.";
constexpr const char* k_record_header = "---\n## `{}` \u00b7 Cell {} \u00b7 {}\n\n{}";
constexpr const char* k_why = "**Why:** {}";
constexpr const char* k_original_source =
    "**Original source** *(before patch \u2014 read only)*\n\n```python\n{}\n```";

constexpr const char* k_source_guide =
    "### Source cell\n\nPlain notebook code (no dorv metadata on this cell yet). To add fixtures "
    "or tests, use the dorv workflow and `dorv edit --continue`.\n";
constexpr const char* k_fixture_guide =
    "### Fixture setup\n\nThe following **code** cells run before the patched notebook cell when "
    "tests execute. They prepare variables, mocks, or files that cell needs.\n";
constexpr const char* k_patched_guide =
    "### Patched notebook cell\n\nThis is the source notebook cell **after** applying its "
    "unified diff (if any). It keeps the **same Jupyter cell ID** as in the original notebook.\n";
constexpr const char* k_test_guide =
    "### Test\n\nAssertions and `dorv.subtest(...)`. The `%%dorv_skip` line skips this cell when "
    "you **Run all** in the editor; remove it to run the test locally.\n";

constexpr const char* k_placeholder_fixture = "# fixture: \n# description: \n# priority: 0";

constexpr const char* k_up_to_date_status = "Has tests";
constexpr const char* k_review_status = "Needs review";
constexpr const char* k_up_to_date_text =
    "Tests are up to date. Edit the source or test cells below, then run "
    "`dorv edit --continue <notebook>`.";
// Follows `k_never_validated_text`, which the cell's `missing` diagnostic shares.
constexpr const char* k_never_accepted_steps =
    " Review the test cell below, then run `dorv edit --continue <notebook>` to lock in the "
    "current state.";
constexpr const char* k_never_accepted_reason =
    "This cell has no tests or fixtures yet. Add them in the cells below, then run "
    "`dorv edit --continue` to save.";
constexpr const char* k_changed_text =
    "The source has changed since these tests were saved. Review and update the test cell "
    "below, then run `dorv edit --continue <notebook>`.";

// The "dorv" metadata of a created cell: the role, and the keys that tie it to its source cell.
Json editor_metadata(EditorRole role, const std::string* cell_id = nullptr,
                     const std::string* fixture_name = nullptr) {
  // Only the keys given are set. Guide and setup cells carry the role alone, and fixture cells
  // also carry their fixture name.
  Json editor = Json::object();
  editor["role"] = editor_role_text(role);
  if (cell_id != nullptr) {
    editor["cell_id"] = *cell_id;
  }
  if (fixture_name != nullptr) {
    editor["fixture_name"] = *fixture_name;
  }
  Json metadata = Json::object();
  metadata["dorv"] = Json{{"editor", std::move(editor)}};
  return metadata;
}

Cell created_cell(CellKind kind, std::string_view text, Json metadata) {
  Cell cell;
  cell.kind = kind;
  // Each created cell gets a fresh id. The copy and patched cells that keep the source id set it
  // afterwards.
  cell.id = generate_cell_id();
  cell.metadata = std::move(metadata);
  cell.source = source_pieces(text);
  if (kind == CellKind::code) {
    // Code cells start with a null execution count, as cells that have not run.
    cell.execution_count = nullptr;
  }
  return cell;
}

Json shas_to_json(const std::vector<ShaEntry>& shas) {
  Json list = Json::array();
  for (const auto& entry : shas) {
    list.push_back(Json{{"cell_id", entry.cell_id}, {"sha", entry.sha}});
  }
  return list;
}

// The text the cell runs as in tests: its source with the diff applied, when it applies.
std::optional<std::string> applied_diff(const std::string& joined, const DorvData& record) {
  if (record.diff) {
    try {
      // A diff that fails to apply gives no patched text instead of an error.
      return apply_diff(joined, *record.diff);
    } catch (const Error&) {
      // The person sees the source as it is and can patch it by hand.
    }
  }
  return std::nullopt;
}

// The text before the patch. Undoing the diff is only meaningful on the text the diff produced;
// when it did not apply, the cell's own source is that text.
std::string original_text(const std::string& joined, const std::optional<std::string>& patched,
                          const std::string& diff) {
  if (patched) {
    try {
      // Undoing the diff on the patched text should give back the source. If that fails, the
      // unpatched source is shown instead.
      return reconstruct_original(*patched, diff);
    } catch (const Error&) {
    }
  }
  return joined;
}

std::string header_with_record(const Notebook& source, std::size_t index, const DorvData& record,
                               const std::optional<std::string>& patched,
                               const NotebookShas& current) {
  const Cell& cell = source.cells[index];
  const ShaState state = sha_change_messages(source, index, current);
  // The default is "Needs review" with the changed text, and only up_to_date switches to "Has
  // tests". A changed cell lists its own changes before its ancestors' changes, joined by "; " in
  // the Why line.
  const char* status = k_review_status;
  std::string status_text = k_changed_text;
  std::vector<std::string> reasons;
  switch (state.kind) {
  case ShaState::Kind::up_to_date:
    status = k_up_to_date_status;
    status_text = k_up_to_date_text;
    break;
  case ShaState::Kind::never_accepted:
    status_text = std::string(k_never_validated_text) + k_never_accepted_steps;
    // The reason holds only for a record that has neither a test nor a fixture yet.
    if (!record.test && (!record.fixtures || record.fixtures->empty())) {
      reasons.emplace_back(k_never_accepted_reason);
    }
    break;
  case ShaState::Kind::changed:
    reasons = state.own_changes;
    reasons.insert(reasons.end(), state.ancestor_changes.begin(), state.ancestor_changes.end());
    break;
  }
  std::vector<std::string> parts;
  parts.push_back(
      fmt::format(fmt::runtime(k_record_header), cell.id, index + 1, status, status_text));
  if (!reasons.empty()) {
    parts.push_back(fmt::format(fmt::runtime(k_why), fmt::join(reasons, "; ")));
  }
  // The original source is shown whenever a diff is stored, even when that diff did not apply.
  if (record.diff) {
    parts.push_back(fmt::format(fmt::runtime(k_original_source),
                                original_text(cell.joined_source(), patched, *record.diff)));
  }
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

void add_section_without_record(std::vector<Cell>& cells, const Cell& cell, std::size_t index) {
  cells.push_back(created_cell(CellKind::markdown,
                               fmt::format(fmt::runtime(k_no_record_header), cell.id, index + 1),
                               editor_metadata(EditorRole::section_header, &cell.id)));
  cells.push_back(guide_cell(k_source_guide));
  // The copy keeps the source cell's id, source, outputs and execution count, so it matches the
  // cell as it is.
  Cell copy;
  copy.kind = CellKind::code;
  copy.id = cell.id;
  copy.metadata = editor_metadata(EditorRole::source, &cell.id);
  copy.source = cell.source;
  copy.outputs = cell.outputs;
  copy.execution_count = cell.execution_count;
  cells.push_back(std::move(copy));
}

// The header lines of a fixture's cell, without the line break that leads to its source.
std::string fixture_header(const std::string& name, const Fixture& fixture) {
  // E.g. name "db", description "opens it" and priority 2 give "# fixture: db\n# description:
  // opens it\n# priority: 2".
  return fmt::format("# fixture: {}\n# description: {}\n# priority: {}", name, fixture.description,
                     fixture.priority);
}

std::string fixture_text(const std::string& name, const Fixture& fixture) {
  std::string text = fixture_header(name, fixture);
  // An empty source leaves the header alone, with no trailing line break.
  if (!fixture.source.empty()) {
    text += "\n";
    text += fixture.source;
  }
  return text;
}

std::string test_text(const std::optional<TestMeta>& test) {
  // A missing test still gets a test cell, named "<unnamed>". E.g. name "t" with source "assert x"
  // gives "%%dorv_skip\n# test: t\nassert x".
  const std::string name = test ? test->name : "<unnamed>";
  if (!test || test->source.empty()) {
    return fmt::format("%%dorv_skip\n# test: {}", name);
  }
  return fmt::format("%%dorv_skip\n# test: {}\n{}", name, test->source);
}

void add_section_with_record(std::vector<Cell>& cells, const Notebook& source, std::size_t index,
                             const DorvData& record, const NotebookShas& current) {
  const Cell& cell = source.cells[index];
  const std::string joined = cell.joined_source();
  // This patched text feeds only the header. shown_parts applies the diff again for the patched
  // cell.
  const std::optional<std::string> patched = applied_diff(joined, record);
  const ShownParts shown = shown_parts(cell, record);
  cells.push_back(created_cell(CellKind::markdown,
                               header_with_record(source, index, record, patched, current),
                               editor_metadata(EditorRole::section_header, &cell.id)));
  cells.push_back(guide_cell(k_fixture_guide));
  for (const auto& fixture : shown.fixtures) {
    // The placeholder fixture carries no name, so its cell gets an empty fixture_name.
    const std::string name = fixture.name.value_or("");
    cells.push_back(created_cell(CellKind::code, fixture.text,
                                 editor_metadata(EditorRole::fixture, &cell.id, &name)));
  }
  cells.push_back(guide_cell(k_patched_guide));
  Cell patched_cell = created_cell(CellKind::code, shown.patched_source,
                                   editor_metadata(EditorRole::patched_source, &cell.id));
  // The patched cell takes the source id only when that id is valid. Otherwise it keeps its
  // generated id.
  if (is_valid_cell_id(cell.id)) {
    patched_cell.id = cell.id;
  }
  cells.push_back(std::move(patched_cell));
  cells.push_back(guide_cell(k_test_guide));
  cells.push_back(
      created_cell(CellKind::code, shown.test, editor_metadata(EditorRole::test, &cell.id)));
}

} // namespace

std::string editor_role_text(EditorRole role) {
  switch (role) {
  case EditorRole::setup:
    return "setup";
  case EditorRole::section_header:
    return "section-header";
  case EditorRole::guide:
    return "guide";
  case EditorRole::source:
    return "source";
  case EditorRole::fixture:
    return "fixture";
  case EditorRole::patched_source:
    return "patched-source";
  case EditorRole::test:
    return "test";
  }
  // Reached only for a value outside the listed roles.
  panic("unknown editor role");
}

ShownParts shown_parts(const Cell& cell, const DorvData& record) {
  ShownParts shown;
  if (!record.fixtures) {
    // A record without a fixtures value shows one blank placeholder fixture. A stored but empty
    // map shows none.
    shown.fixtures.push_back({k_placeholder_fixture, k_placeholder_fixture, std::nullopt});
  } else {
    for (const auto& [name, fixture] : fixtures_in_run_order(*record.fixtures)) {
      // Fixtures appear in run order. Each entry keeps both its full text and its header alone.
      shown.fixtures.push_back({fixture_text(name, fixture), fixture_header(name, fixture), name});
    }
  }
  const std::string joined = cell.joined_source();
  // Falls back to the cell's own source when no diff is stored or the diff does not apply.
  shown.patched_source = applied_diff(joined, record).value_or(joined);
  shown.test = test_text(record.test);
  return shown;
}

Cell guide_cell(std::string_view text) {
  return created_cell(CellKind::markdown, text, editor_metadata(EditorRole::guide));
}

Notebook build_editor_notebook(const Notebook& source, std::string_view source_path) {
  // Every cell's SHA once: the recorded snapshot and each section's status share them.
  const NotebookShas current(source.cells);
  Notebook editor;
  // nbformat 4.5 is the format version that carries cell ids, which the sections rely on.
  editor.nbformat = 4;
  editor.nbformat_minor = 5;
  // The source metadata is copied without its dorv value, which the editor record replaces.
  // Metadata that is not an object starts empty.
  editor.metadata = source.metadata.is_object() ? source.metadata : Json::object();
  editor.metadata.erase("dorv");
  Json record = Json::object();
  record["source_path"] = std::string(source_path);
  record["source_shas"] = shas_to_json(current.entries());
  editor.metadata["dorv"] = Json{{"editor", std::move(record)}};

  editor.cells.push_back(
      created_cell(CellKind::code, k_setup_text, editor_metadata(EditorRole::setup)));
  for (std::size_t index = 0; index < source.cells.size(); ++index) {
    const Cell& cell = source.cells[index];
    // Markdown and raw cells get no section, but their indexes still count toward the one-based
    // cell numbers.
    if (!cell.is_code()) {
      continue;
    }
    // A cell for which read_dorv_data gives no value gets the plain layout.
    if (const std::optional<DorvData> record = read_dorv_data(cell.metadata)) {
      add_section_with_record(editor.cells, source, index, *record, current);
    } else {
      add_section_without_record(editor.cells, cell, index);
    }
  }
  return editor;
}

} // namespace dorv
