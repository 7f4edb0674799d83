// Filter parsing and cell selection.
// Input: filter texts, one a line; a byte 0xFF; a notebook text.
// - A text parses exactly when it has a ":" and one of the eight keys before the first one; it
//   has one value more than its expression has commas.
// - Index filters, on a notebook of 40 cells whose every fourth is markdown: each value selects
//   the code cells of one range of indices; the values of one filter select the union of what
//   each selects alone; two filters select the intersection; a value of digits selects that
//   index, with or without a "+".
// - Every filter on the input's notebook, when that reads: selections hold code cells only, in
//   notebook order, and the walks of the commands agree; a failure is an error, never a crash.

#include <algorithm>
#include <set>

#include "fuzz_support.hpp"
#include "notebook/filter.hpp"
#include "notebook/notebook_io.hpp"

using namespace dorv;

namespace {

constexpr std::size_t k_cells = 40;

Notebook index_notebook() {
  Notebook notebook;
  for (std::size_t i = 0; i < k_cells; ++i) {
    Cell cell;
    cell.kind = i % 4 == 3 ? CellKind::markdown : CellKind::code;
    cell.id = "c" + std::to_string(i);
    cell.source = {"x = " + std::to_string(i) + "\n"};
    notebook.cells.push_back(std::move(cell));
  }
  return notebook;
}

std::set<std::size_t> selected(const Notebook& notebook, const std::vector<CellFilter>& filters) {
  std::set<std::size_t> indices;
  for (const auto& [index, id] : matching_code_cell_indices(notebook, filters)) {
    DORV_FUZZ_CHECK(notebook.cells.at(index).is_code() && notebook.cells[index].id == id);
    indices.insert(index);
  }
  return indices;
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.size() < 19 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

void check_index_filter(const Notebook& notebook, const CellFilter& filter) {
  std::set<std::size_t> all;
  for (const auto& value : filter.values) {
    const std::set<std::size_t> one = selected(notebook, {CellFilter{FilterKey::index, {value}}});
    if (!one.empty()) {
      for (std::size_t i = *one.begin(); i <= *one.rbegin(); ++i) {
        DORV_FUZZ_CHECK(one.contains(i) || !notebook.cells[i].is_code(), value);
      }
    }
    if (is_digits(value)) {
      const std::size_t n = std::stoull(value);
      const bool code = n < k_cells && notebook.cells[n].is_code();
      DORV_FUZZ_CHECK(one == (code ? std::set<std::size_t>{n} : std::set<std::size_t>{}), value);
      DORV_FUZZ_CHECK(selected(notebook, {CellFilter{FilterKey::index, {"+" + value}}}) == one);
    }
    if (value == "..") {
      DORV_FUZZ_CHECK(one.empty());
    }
    all.insert(one.begin(), one.end());
  }
  DORV_FUZZ_CHECK(selected(notebook, {filter}) == all);
}

void check_two_index_filters(const Notebook& notebook, const CellFilter& a, const CellFilter& b) {
  const std::set<std::size_t> x = selected(notebook, {a});
  const std::set<std::size_t> y = selected(notebook, {b});
  std::set<std::size_t> both;
  std::ranges::set_intersection(x, y, std::inserter(both, both.begin()));
  DORV_FUZZ_CHECK(selected(notebook, {a, b}) == both);
}

void check_selections(const Notebook& notebook, const std::vector<CellFilter>& filters) {
  std::vector<std::pair<std::size_t, std::string>> indices;
  try {
    indices = matching_code_cell_indices(notebook, filters);
  } catch (const Error&) {
    return;
  }
  for (std::size_t i = 0; i < indices.size(); ++i) {
    DORV_FUZZ_CHECK(notebook.cells.at(indices[i].first).is_code());
    DORV_FUZZ_CHECK(i == 0 || indices[i - 1].first < indices[i].first);
  }
  const auto ids = matching_code_cell_ids(notebook, filters);
  DORV_FUZZ_CHECK(ids.size() == indices.size());
  const auto flags = matching_code_cells(notebook, filters, false);
  std::vector<std::size_t> flagged;
  for (const auto& [index, selected_here] : flags) {
    if (selected_here) {
      flagged.push_back(index);
    }
  }
  DORV_FUZZ_CHECK(flagged.size() == indices.size());
  for (std::size_t i = 0; i < flagged.size(); ++i) {
    DORV_FUZZ_CHECK(flagged[i] == indices[i].first && ids[i] == indices[i].second);
  }
  for (const auto& target : matching_test_cells(notebook, filters)) {
    DORV_FUZZ_CHECK(std::ranges::find(flagged, target.index) != flagged.end());
  }
}

const std::vector<std::string_view> k_keys = {"cell", "index", "test", "fixtures", "diff",
                                               "status.valid", "diagnostics.type",
                                               "diagnostics.severity"};

} // namespace

DORV_FUZZ_QUIET_LIBRARY_WARNINGS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size));
  std::vector<CellFilter> filters;
  std::vector<CellFilter> index_filters;
  const std::string_view lines = fuzz::part(parts, 0);
  std::size_t start = 0;
  while (start <= lines.size() && filters.size() < 8) {
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const std::string_view text = lines.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = text.find(':');
    const bool known =
        colon != std::string_view::npos && std::ranges::count(k_keys, text.substr(0, colon)) > 0;
    try {
      CellFilter filter = parse_filter(text);
      DORV_FUZZ_CHECK(known, std::string(text));
      DORV_FUZZ_CHECK(filter.values.size() ==
                          static_cast<std::size_t>(std::ranges::count(text.substr(colon), ',')) + 1,
                      std::string(text));
      if (filter.key == FilterKey::index) {
        index_filters.push_back(filter);
      }
      filters.push_back(std::move(filter));
    } catch (const Error&) {
      DORV_FUZZ_CHECK(!known, std::string(text));
    }
  }

  const Notebook numbered = index_notebook();
  for (const auto& filter : index_filters) {
    check_index_filter(numbered, filter);
  }
  if (index_filters.size() >= 2) {
    check_two_index_filters(numbered, index_filters[0], index_filters[1]);
  }

  ReadNotebook read;
  try {
    read = read_notebook_json(fuzz::part(parts, 1));
  } catch (const Error&) {
    return 0;
  }
  if (read.version == NotebookVersion::current) {
    check_selections(read.notebook, filters);
  }
  return 0;
}
