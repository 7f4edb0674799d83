#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv::cli {

// The change one fragment asks for one key of the cell record.
struct FieldUpdate {
  enum class Kind { absent, clear, set };
  Kind kind = Kind::absent;
  Json value; // the fragment's value, unchecked, when `kind` is set
};

// One parsed update fragment.
struct CellUpdate {
  std::string cell_id;
  FieldUpdate fixtures;
  FieldUpdate diff;
  FieldUpdate test;
};

// One JSON value as a fragment; fails with "update must be a JSON object" or "update object
// missing required string field 'cell_id'".
CellUpdate parse_update_object(const Json& fragment);

// The fragments of an update text: one object, or an array of them.
std::vector<CellUpdate> parse_updates(std::string_view text);

// The problems of every fragment against `notebook`, in input order; nothing is changed.
std::vector<CellDiagnostic> validate(const Notebook& notebook,
                                     const std::vector<CellUpdate>& updates);

// The first code cell with the id, as every look-up by id takes it; null when there is none.
const Cell* find_code_cell(const Notebook& notebook, const std::string& id);
Cell* find_code_cell(Notebook& notebook, const std::string& id);

// Applies one validated fragment to its cell. Fails when a fixture or the test does not read
// (a source array holding something other than strings) or the cell's "dorv" value is not an
// object. Gives, changing nothing, an invalid_field diagnostic when the fragment merges fixtures
// into stored ones that do not read, which the merge would drop.
std::optional<CellDiagnostic> apply_update(Cell& cell, const CellUpdate& update);

} // namespace dorv::cli
