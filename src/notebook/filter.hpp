#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/metadata.hpp"
#include "notebook/notebook_io.hpp"
#include "notebook/shas.hpp"

namespace dorv {

enum class FilterKey { cell, index, test, fixtures, diff, status_valid, diagnostics_type,
                       diagnostics_severity };

struct CellFilter {
  FilterKey key;
  std::vector<std::string> values;
};

struct TestTarget {
  std::string cell_id;
  std::size_t index;
  std::string test_name;
};

// Parses "key:expr"; fails with "filter must be in the form 'key:expr', got: {}" or
// "unknown filter key: {}".
CellFilter parse_filter(std::string_view text);
std::vector<CellFilter> parse_filters(const std::vector<std::string>& texts);

// Evaluates filters against one notebook state. The cells' SHAs are computed at most once per
// context, so diagnosing every cell costs one pass of hashing; the diagnostics of the cell last
// asked about are kept, so a filter and a view of the same cell diagnose it once.
class FilterContext {
public:
  explicit FilterContext(const Notebook& notebook) : m_notebook(notebook) {}
  const Notebook& notebook() const { return m_notebook; }
  // The notebook's SHAs, computed on first use.
  const NotebookShas& current_shas();
  // `cell_diagnostics` of the cell at `index`.
  const CellStatus& cell_status(std::size_t index);

private:
  const Notebook& m_notebook;
  std::optional<NotebookShas> m_shas;
  std::optional<std::pair<std::size_t, CellStatus>> m_last_status;
};

// True when every filter has a value that matches; fails on a value that cannot be evaluated.
bool filter_matches(const std::vector<CellFilter>& filters, FilterContext& context,
                    std::size_t index);

std::vector<std::string> matching_code_cell_ids(const Notebook& notebook,
                                                const std::vector<CellFilter>& filters);
// Indices of the selected code cells, with their ids.
std::vector<std::pair<std::size_t, std::string>>
matching_code_cell_indices(const Notebook& notebook, const std::vector<CellFilter>& filters);
std::vector<TestTarget> matching_test_cells(const Notebook& notebook,
                                            const std::vector<CellFilter>& filters);
std::vector<Json> matching_cell_views(
    const Notebook& notebook, const std::vector<CellFilter>& filters,
    const std::function<Json(FilterContext&, std::size_t)>& convert);
// For every code cell its index and whether it is selected.
std::vector<std::pair<std::size_t, bool>> matching_code_cells(
    const Notebook& notebook, const std::vector<CellFilter>& filters, bool all);

} // namespace dorv
