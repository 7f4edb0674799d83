#include "cli/record_warnings.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "notebook/metadata.hpp"

namespace dorv::cli {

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
  if (!text.empty()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

} // namespace dorv::cli
