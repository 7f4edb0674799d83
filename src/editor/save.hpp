#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notebook/notebook_io.hpp"

namespace dorv {

// One fixture read back from an editor cell.
struct ParsedFixture {
  std::string name;
  std::string description;
  std::string source; // the cell's text below its header lines
  std::int64_t priority = 0;
};

// A cell of the editor notebook read as a fixture.
struct FixtureCellRead {
  std::string text;
  // The stored fixture the editor wrote the cell for ("fixture_name"), when the cell says.
  std::optional<std::string> fixture_name;
  ParsedFixture parsed;
};

// What one section of the editor notebook holds for its source cell.
struct EditorSection {
  std::string cell_id;
  std::vector<ParsedFixture> fixtures; // in editor order
  // Every cell read as a fixture, blank ones included, in editor order.
  std::vector<FixtureCellRead> fixture_cells;
  std::optional<std::string> patched_source;
  // Whether `patched_source` came from a cell of the section rather than standing in for a
  // deleted one.
  bool patched_source_from_cell = false;
  std::optional<std::string> test_name;
  std::optional<std::string> test_source;
  // The text of the cell that gave `test_name` and `test_source`.
  std::optional<std::string> test_cell_text;
};

// Receives each warning of the write-back as one line, line break included.
using WarningSink = std::function<void(const std::string&)>;

// Writes `line` on standard error.
void warn_on_stderr(const std::string& line);

// The cell's "dorv" -> "editor" -> "role" when it is a string.
std::optional<std::string> editor_role(const Cell& cell);
// The cell's "dorv" -> "editor" -> "cell_id" when it is a string.
std::optional<std::string> editor_cell_id(const Cell& cell);

// Fails, listing every change, when the cells of `source` are no longer those whose SHAs
// `editor` recorded when it was built. An editor notebook without a readable record passes.
void check_source_unchanged(const Notebook& source, const Notebook& editor);

// Reads a fixture cell: header lines "# fixture:", "# description:", "# priority:" (a later
// line of a prefix replacing an earlier one), then the source. `n` is the number of fixtures
// the section kept so far; it names and orders a fixture whose header leaves that out.
ParsedFixture parse_fixture_cell(const Cell& cell, std::string_view cell_id, std::size_t n);

// Reads a test cell into `section`: an optional "%%dorv_skip" line, then "# test: name".
void parse_test_cell(EditorSection& section, const Cell& cell);

// The sections of `editor` in editor order, each closed with a patched source.
std::vector<EditorSection> gather_sections(const Notebook& editor, const WarningSink& warn);

// Fails, naming each cell, its reader's message and how to mend it, when the record of a cell
// of `source` that `writes` accepts (by index) does not read: it reads as empty, and the
// write-back would store that in its place.
void check_records_read(const Notebook& source, const std::function<bool(std::size_t)>& writes);

// Stores each section's fixtures, diff and test, with a fresh snapshot, in the record of its
// cell in `source`. A part whose cells come back exactly as the builder showed them stays as
// stored, byte for byte. A fixture cell that still begins with exactly the header lines the
// builder wrote for a stored fixture keeps that fixture's name, description and priority, and
// only what follows is read, as its source. No cell's text changes. Fails as `check_records_read`
// when a section's cell holds a record that does not read; `source` is then unchanged.
void save_editor_notebook(Notebook& source, const Notebook& editor, const WarningSink& warn);

} // namespace dorv
