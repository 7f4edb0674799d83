/*
 * Gathers warnings about code cells whose stored record does not read, or whose stored diff fails
 * to apply, into one string and writes it to standard error in a single write. Neither entry point
 * changes a cell. A diff failure thrown as Error becomes a warning line rather than ending the
 * command.
 */
#include "cli/record_warnings.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"

namespace dorv::cli {
namespace {

// The whole batch is written at once and then flushed, so it appears before any later output. When
// no cell produced a warning, nothing is written.
void write_warnings(const std::string& text) {
  if (!text.empty()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

} // namespace

void warn_unreadable_records(const Notebook& notebook) {
  std::string text;
  for (const Cell& cell : notebook.cells) {
    if (!cell.is_code()) {
      continue;
    }
    if (const auto problem = record_read_problem(cell.metadata)) {
      text += fmt::format("warning: the dorv record of cell `{}` does not read ({}); it counts "
                          "as empty\n",
                          cell.id, *problem);
    }
  }
  write_warnings(text);
}

void warn_diffs_that_do_not_apply(const std::vector<const Cell*>& cells) {
  std::string text;
  for (const Cell* cell : cells) {
    const Json* diff = find_record_part(cell->metadata, "diff");
    // A cell with no diff, or with a diff that is not a string, is skipped rather than reported.
    if (diff == nullptr || !diff->is_string()) {
      continue;
    }
    try {
      apply_diff(cell->joined_source(), diff->get_ref<const std::string&>());
    } catch (const Error& error) {
      text += fmt::format("warning: the diff stored for cell `{}` does not apply to its source "
                          "({}); tests and playgrounds that replay the cell will not run until "
                          "it does\n",
                          cell->id, error.message());
    }
  }
  write_warnings(text);
}

} // namespace dorv::cli
