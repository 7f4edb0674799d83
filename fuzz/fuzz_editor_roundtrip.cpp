// An editor notebook that nobody edited, written back, loses nothing.
// The input is a notebook. Its editor notebook is built, written and read again as the file
// would be, passes the conflict check, and is written back into a copy of the notebook without
// a warning. Then no cell's source, outputs or other metadata changed, and every record keeps
// each part byte for byte: only its snapshot is new and an editor marker is gone. A notebook
// with a code cell whose record does not read is refused instead, and left as it was.
// Then every fixture cell gets a new body below its header lines, one that begins with a line
// like a header line: written back, each fixture keeps its name, description and priority,
// whatever they hold, and takes the new body as its source; every other part stays as stored.

#include <algorithm>
#include <set>
#include <string_view>

#include "base/text.hpp"
#include "editor/editor_notebook.hpp"
#include "editor/save.hpp"
#include "fuzz_support.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"

using namespace dorv;

namespace {

// The record without its snapshot and editor marker; null for a cell without one.
Json parts(const Json& metadata) {
  if (!metadata.contains("dorv")) {
    return nullptr;
  }
  Json record = metadata.at("dorv");
  if (record.is_object()) {
    record.erase("shas");
    record.erase("editor");
  }
  return record;
}

// Put before each fixture's source in the edited round trip.
constexpr std::string_view k_new_lines = "# priority: 9\nedited = 1\n";

// `editor` with the body of each cell of a stored fixture replaced: `k_new_lines` before the
// source, below the header lines as the editor wrote them.
Notebook with_edited_fixture_bodies(Notebook editor, const Notebook& source) {
  for (Cell& cell : editor.cells) {
    const std::optional<std::string> cell_id = editor_cell_id(cell);
    if (editor_role(cell) != std::optional<std::string>("fixture") || !cell_id) {
      continue;
    }
    const auto name = cell.metadata.at("dorv").at("editor").at("fixture_name").get<std::string>();
    const auto of =
        std::ranges::find_if(source.cells, [&](const Cell& c) { return c.id == *cell_id; });
    const ShownParts shown = shown_parts(*of, *read_dorv_data(of->metadata));
    const auto fixture = std::ranges::find_if(
        shown.fixtures, [&](const ShownParts::FixtureCell& f) { return f.name == name; });
    if (fixture == shown.fixtures.end()) {
      continue;
    }
    const std::string text = cell.joined_source();
    const std::string stored_source =
        text.size() > fixture->header.size() ? text.substr(fixture->header.size() + 1) : "";
    cell.source = source_pieces(fixture->header + "\n" + std::string(k_new_lines) + stored_source);
  }
  return editor;
}

// The parts `parts(metadata)` is expected to hold after the edited round trip.
Json parts_after_edit(const Json& metadata) {
  Json want = parts(metadata);
  const std::optional<DorvData> record = read_dorv_data(metadata);
  if (!record || !record->fixtures || record->fixtures->empty()) {
    return want;
  }
  Json fixtures = Json::object();
  for (const auto& [name, fixture] : *record->fixtures) {
    fixtures[name] = fixture_to_json(
        Fixture{fixture.description, fixture.priority, std::string(k_new_lines) + fixture.source});
  }
  want["fixtures"] = std::move(fixtures);
  return want;
}

} // namespace

DORV_FUZZ_QUIET_LIBRARY_WARNINGS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Notebook source;
  try {
    ReadNotebook read = read_notebook_json(fuzz::as_text(data, size));
    if (read.version != NotebookVersion::current) {
      return 0;
    }
    source = std::move(read.notebook);
  } catch (const Error&) {
    return 0;
  }
  std::set<std::string> ids;
  bool all_read = true;
  for (const auto& cell : source.cells) {
    if (!ids.insert(cell.id).second) {
      return 0;
    }
    all_read = all_read && (!cell.is_code() || !record_read_problem(cell.metadata));
  }

  const std::string editor_text = write_notebook_json(build_editor_notebook(source, "/n.ipynb"));
  Notebook editor;
  try {
    editor = read_notebook_json(editor_text).notebook;
    check_source_unchanged(source, editor);
  } catch (const Error& error) {
    fuzz::property_failed("the editor notebook reads and passes the check",
                          fuzz::describe(error) + editor_text);
  }
  Notebook written = source;
  std::string warnings;
  try {
    save_editor_notebook(written, editor, [&](const std::string& line) { warnings += line; });
    DORV_FUZZ_CHECK(all_read, "a record that does not read was written back");
  } catch (const Error& error) {
    if (all_read) {
      fuzz::property_failed("the write-back succeeds", fuzz::describe(error));
    }
    DORV_FUZZ_CHECK(write_notebook_json(written) == write_notebook_json(source),
                    "a refused write-back changed the notebook");
    return 0;
  }
  DORV_FUZZ_CHECK(warnings.empty(), warnings);
  DORV_FUZZ_CHECK(written.metadata == source.metadata);
  DORV_FUZZ_CHECK(written.cells.size() == source.cells.size());
  for (std::size_t i = 0; i < source.cells.size(); ++i) {
    const Cell& before = source.cells[i];
    const Cell& after = written.cells[i];
    const std::string shown = "cell " + std::to_string(i) + " before:\n" + before.metadata.dump() +
                              "\nafter:\n" + after.metadata.dump();
    DORV_FUZZ_CHECK(after.source == before.source && after.outputs == before.outputs &&
                        after.kind == before.kind && after.id == before.id,
                    shown);
    Json before_rest = before.metadata;
    Json after_rest = after.metadata;
    before_rest.erase("dorv");
    after_rest.erase("dorv");
    DORV_FUZZ_CHECK(before_rest == after_rest, shown);
    DORV_FUZZ_CHECK(parts(before.metadata) == parts(after.metadata), shown);
    if (before.is_code() && parts(before.metadata) != nullptr) {
      DORV_FUZZ_CHECK(read_dorv_data(after.metadata)->shas.has_value(), shown);
    }
  }

  Notebook edited = source;
  try {
    save_editor_notebook(edited, with_edited_fixture_bodies(editor, source),
                         [&](const std::string& line) { warnings += line; });
  } catch (const Error& error) {
    fuzz::property_failed("the edited write-back succeeds", fuzz::describe(error));
  }
  DORV_FUZZ_CHECK(warnings.empty(), warnings);
  for (std::size_t i = 0; i < source.cells.size(); ++i) {
    const Cell& before = source.cells[i];
    const Cell& after = edited.cells[i];
    const Json want = before.is_code() ? parts_after_edit(before.metadata) : parts(before.metadata);
    DORV_FUZZ_CHECK(parts(after.metadata) == want, "cell " + std::to_string(i) + " before:\n" +
                                                       before.metadata.dump() + "\nafter:\n" +
                                                       after.metadata.dump());
  }
  return 0;
}
