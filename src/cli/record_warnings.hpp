#pragma once

#include <vector>

#include "notebook/notebook_io.hpp"

namespace dorv::cli {

// Writes one warning line on standard error for each code cell whose record does not read and
// so counts as empty, naming the cell and the reader's message.
void warn_unreadable_records(const Notebook& notebook);

// Writes one warning line on standard error for each of `cells` whose stored diff does not
// parse or does not apply to the cell's source, naming the cell and the diff's error.
void warn_diffs_that_do_not_apply(const std::vector<const Cell*>& cells);

} // namespace dorv::cli
