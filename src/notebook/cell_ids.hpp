#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notebook/notebook_io.hpp"

namespace dorv {

// The message for a notebook in which two cells share an id: nbformat 4.5 requires every id to be
// unique, and commands that look a cell up by its id would reach only the first.
inline constexpr std::string_view k_duplicate_cell_id = "Duplicate Cell ID found: {}";

// The first id, in cell order, that an earlier cell already has; none when all ids differ.
std::optional<std::string> first_repeated_cell_id(const std::vector<Cell>& cells);

// Fails with `k_duplicate_cell_id` and a line naming `dorv upgrade` on `shown` when two `cells`
// share an id.
void require_unique_cell_ids(const std::vector<Cell>& cells, std::string_view shown);

// Gives every cell whose id an earlier cell already has a fresh id, one that no cell has; the
// first cell of each id keeps it. Returns how many cells got a fresh id.
std::size_t renew_repeated_cell_ids(std::vector<Cell>& cells);

} // namespace dorv
