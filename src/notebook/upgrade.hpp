#pragma once

#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {

// An nbformat 4.0-4.4 notebook as 4.5: cells without an id get a fresh one; fails with
// "Duplicate Cell ID found: {}" naming the first id, in cell order, that was already seen.
Notebook convert_early4_notebook(Notebook notebook);

// An nbformat 3 notebook (its parsed JSON) as 4.5: worksheets joined, heading cells as markdown,
// outputs and notebook metadata in their 4.5 form, every cell with a fresh id. Fails when the
// notebook's structure cannot be read.
Notebook convert_v3_notebook(const Json& v3);

// Any readable notebook as 4.5: a current one as it is, older ones converted. A failed
// conversion leaves with `legacy_context` (4.0-4.4) or `v3_context` (nbformat 3) as its
// outermost line.
Notebook notebook_as_current(ReadNotebook read, const std::string& legacy_context,
                             const std::string& v3_context);

struct StableIdCounts {
  std::size_t from_cell_guid = 0;
  std::size_t generated = 0;
};

// Gives the cells of a converted notebook their stable ids, in cell order: a cell whose metadata
// "_cell_guid" is a valid cell id not given out before takes it; any other cell keeps its id,
// or gets a fresh one when its id was given out before, so that ids stay unique. The
// "_cell_guid" key stays in the metadata.
StableIdCounts assign_stable_ids(Notebook& notebook);

} // namespace dorv
