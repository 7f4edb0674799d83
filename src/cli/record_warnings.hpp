#pragma once

#include "notebook/notebook_io.hpp"

namespace dorv::cli {

// Writes one warning line on standard error for each code cell whose record does not read and
// so counts as empty, naming the cell and the reader's message.
void warn_unreadable_records(const Notebook& notebook);

} // namespace dorv::cli
