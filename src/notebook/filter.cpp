/*
 * Selects notebook cells with filters written as "key:value,value,...". parse_filter maps the key
 * text to a FilterKey and splits the rest into values. A cell passes only when every filter
 * matches, and a filter matches when any one of its values does. FilterContext builds the
 * notebook's SHAs on first use and caches the diagnostics of the cell asked for last, so the
 * status and diagnostics keys for one cell share a single computation. Each matching_* function
 * makes a fresh context, walks the code cells in notebook order, and differs only in what it
 * collects.
 */
#include "notebook/filter.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// Each key is looked up by an exact, case-sensitive comparison against this table.
struct KeyText {
  std::string_view text;
  FilterKey key;
};

constexpr std::array<KeyText, 8> k_key_texts{{
    {"cell", FilterKey::cell},
    {"index", FilterKey::index},
    {"test", FilterKey::test},
    {"fixtures", FilterKey::fixtures},
    {"diff", FilterKey::diff},
    {"status.valid", FilterKey::status_valid},
    {"diagnostics.type", FilterKey::diagnostics_type},
    {"diagnostics.severity", FilterKey::diagnostics_severity},
}};

// A run of decimal digits with at most one leading "+" whose value fits 64 unsigned bits.
std::optional<std::uint64_t> parse_index_number(std::string_view text) {
  // Only a single "+" is stripped, so "+" on its own becomes empty and gives none.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // The digit check rejects signs, spaces and any other character before from_chars runs.
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t number = 0;
  // Values above 18446744073709551615 make from_chars report out of range, which gives none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

// Whether `value` describes `index`: "N", "N..M", "N..", "..M". A value that describes no number
// or range matches nothing.
bool index_matches(std::string_view value, std::uint64_t index) {
  // Examples: "3" matches only 3, "..5" matches 0 to 5, "2.." matches 2 and up, "2..5" matches 2
  // to 5 inclusive, and ".." alone matches nothing.
  constexpr std::string_view dots = "..";
  if (value.starts_with(dots)) {
    if (value.size() == dots.size()) {
      return false;
    }
    const auto end = parse_index_number(value.substr(dots.size()));
    return end && index <= *end;
  }
  const std::size_t first = value.find(dots);
  if (first == std::string_view::npos) {
    const auto number = parse_index_number(value);
    return number && index == *number;
  }
  // The start piece is never empty here, because values beginning with ".." were handled above; a
  // start that does not parse counts as 0.
  const std::uint64_t start = parse_index_number(value.substr(0, first)).value_or(0);
  std::string_view rest = value.substr(first + dots.size());
  // Only the piece up to the next ".." is the end; anything after it is ignored.
  rest = rest.substr(0, rest.find(dots));
  if (rest.empty()) {
    return index >= start;
  }
  const auto end = parse_index_number(rest);
  // An end that does not parse, or a start greater than the end, matches no index.
  return end && start <= index && index <= *end;
}

// "null" or "not null" against whether the part is present.
bool presence_matches(const std::string& value, bool present) {
  // Any value other than these two fails the whole filter with an error rather than simply not
  // matching.
  if (value == "null") {
    return !present;
  }
  if (value == "not null") {
    return present;
  }
  failf("expected 'null' or 'not null', got: {}", value);
}

// `index` refers to the notebook's full cell list. A record that does not read counts as absent
// for the test, fixtures and diff keys, and fixtures count as present only when the map is
// non-empty.
bool value_matches(FilterKey key, const std::string& value, FilterContext& context,
                   std::size_t index) {
  const Cell& cell = context.notebook().cells[index];
  switch (key) {
  case FilterKey::cell:
    return value == cell.id;
  case FilterKey::index:
    return index_matches(value, index);
  case FilterKey::test: {
    const auto record = read_dorv_data_borrowed(cell.metadata);
    return presence_matches(value, record && record->data.test.has_value());
  }
  case FilterKey::fixtures: {
    const auto record = read_dorv_data_borrowed(cell.metadata);
    return presence_matches(value,
                            record && record->data.fixtures && !record->data.fixtures->empty());
  }
  case FilterKey::diff: {
    const auto record = read_dorv_data_borrowed(cell.metadata);
    return presence_matches(value, record && record->data.diff.has_value());
  }
  case FilterKey::status_valid: {
    // Any other value is an error, not a non-match.
    if (value != "true" && value != "false") {
      failf("status.valid expects 'true' or 'false', got: {}", value);
    }
    // The status is computed with the context's SHAs and cached for this index.
    return context.cell_status(index).valid == (value == "true");
  }
  case FilterKey::diagnostics_type:
  case FilterKey::diagnostics_severity: {
    for (const auto& diagnostic : context.cell_status(index).diagnostics) {
      // A value such as "warning" matches a cell if any one of its diagnostics has that severity.
      const char* name = key == FilterKey::diagnostics_type ? to_string(diagnostic.type)
                                                            : to_string(diagnostic.severity);
      if (value == name) {
        return true;
      }
    }
    return false;
  }
  }
  // Reached only for a key value outside the enumerators handled above.
  panic("unknown filter key");
}

// Calls `visit(index)` for every code cell in notebook order.
template <typename F> void for_each_code_cell(const Notebook& notebook, F&& visit) {
  for (std::size_t index = 0; index < notebook.cells.size(); ++index) {
    if (notebook.cells[index].is_code()) {
      visit(index);
    }
  }
}

} // namespace

// The text is split at its first colon, so values may themselves contain colons; split_trimmed
// breaks them apart at commas.
CellFilter parse_filter(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    failf("filter must be in the form 'key:expr', got: {}", text);
  }
  const std::string_view key_text = text.substr(0, colon);
  for (const auto& entry : k_key_texts) {
    if (entry.text == key_text) {
      // The first entry with equal text wins; the table holds no duplicate texts.
      return CellFilter{entry.key, split_trimmed(text.substr(colon + 1), ',')};
    }
  }
  failf("unknown filter key: {}", key_text);
}

// Filters keep their input order, and the first text that does not parse fails the whole call.
std::vector<CellFilter> parse_filters(const std::vector<std::string>& texts) {
  std::vector<CellFilter> filters;
  filters.reserve(texts.size());
  for (const auto& text : texts) {
    filters.push_back(parse_filter(text));
  }
  return filters;
}

// Built once from the cells and reused afterwards, so the cells must not change while the context
// is in use.
const NotebookShas& FilterContext::current_shas() {
  if (!m_shas) {
    m_shas.emplace(m_notebook.cells);
  }
  return *m_shas;
}

// The cache holds a single entry keyed by index. Asking for a different index replaces it, so the
// reference returned stays valid only until the next call with another index.
const CellStatus& FilterContext::cell_status(std::size_t index) {
  if (!m_last_status || m_last_status->first != index) {
    m_last_status.emplace(index, cell_diagnostics(m_notebook, index, current_shas()));
  }
  return m_last_status->second;
}

// An empty filter list matches every cell; within a filter the remaining values are skipped after
// the first match.
bool filter_matches(const std::vector<CellFilter>& filters, FilterContext& context,
                    std::size_t index) {
  DORV_ASSERT(index < context.notebook().cells.size());
  for (const auto& filter : filters) {
    bool matched = false;
    for (const auto& value : filter.values) {
      if (value_matches(filter.key, value, context, index)) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> matching_code_cell_ids(const Notebook& notebook,
                                                const std::vector<CellFilter>& filters) {
  std::vector<std::string> ids;
  // The ids are moved out of the pairs, which are temporaries owned by this loop.
  for (auto& [index, id] : matching_code_cell_indices(notebook, filters)) {
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::pair<std::size_t, std::string>>
matching_code_cell_indices(const Notebook& notebook, const std::vector<CellFilter>& filters) {
  // A fresh context per call, so nothing cached outlives the call.
  FilterContext context(notebook);
  std::vector<std::pair<std::size_t, std::string>> selected;
  for_each_code_cell(notebook, [&](std::size_t index) {
    if (filter_matches(filters, context, index)) {
      selected.emplace_back(index, notebook.cells[index].id);
    }
  });
  return selected;
}

// Cells without a readable record or without a test are skipped before any filter runs, and each
// target carries the test's name.
std::vector<TestTarget> matching_test_cells(const Notebook& notebook,
                                            const std::vector<CellFilter>& filters) {
  FilterContext context(notebook);
  std::vector<TestTarget> targets;
  for_each_code_cell(notebook, [&](std::size_t index) {
    const Cell& cell = notebook.cells[index];
    const auto record = read_dorv_data_borrowed(cell.metadata);
    if (!record || !record->data.test) {
      return;
    }
    if (filter_matches(filters, context, index)) {
      targets.push_back(TestTarget{cell.id, index, record->data.test->name});
    }
  });
  return targets;
}

// `convert` receives the same context the filters used, so its calls to cell_status can reuse the
// cached result for that cell.
std::vector<Json>
matching_cell_views(const Notebook& notebook, const std::vector<CellFilter>& filters,
                    const std::function<Json(FilterContext&, std::size_t)>& convert) {
  FilterContext context(notebook);
  std::vector<Json> views;
  for_each_code_cell(notebook, [&](std::size_t index) {
    if (filter_matches(filters, context, index)) {
      views.push_back(convert(context, index));
    }
  });
  return views;
}

// Every code cell appears exactly once, with true when it is selected; when `all` is true, no
// filter runs at all.
std::vector<std::pair<std::size_t, bool>>
matching_code_cells(const Notebook& notebook, const std::vector<CellFilter>& filters, bool all) {
  FilterContext context(notebook);
  std::vector<std::pair<std::size_t, bool>> cells;
  for_each_code_cell(notebook, [&](std::size_t index) {
    cells.emplace_back(index, all || filter_matches(filters, context, index));
  });
  return cells;
}

} // namespace dorv
