#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "notebook/diagnostics.hpp"
#include "notebook/metadata.hpp"

namespace dorv::mcp {

// Everything the repair report says about the chosen cell.
struct RepairContext {
  std::string notebook_path; // as the caller passed it
  std::size_t index = 0;     // among all cells
  std::string cell_id;
  std::vector<CellDiagnostic> diagnostics;
  // The distinct types of `diagnostics`, in the order they first appear.
  std::vector<DiagnosticType> types;
  std::string source; // joined
  std::optional<DorvData> record;
  std::map<std::string, std::string> detail_level;
  // When the cell has an ancestor_modified diagnostic: the ids of the code cells whose only
  // diagnostics are of that type, in notebook order, which a bulk accept may take.
  std::vector<std::string> ancestor_only_cells;
  // What the test run came to; present whenever the record has a test.
  std::optional<std::string> test_result;
  bool passed = false;
  // When the test could not run because a stored diff does not apply (this cell's, or that of a
  // code cell replayed before it): the id of that cell.
  std::optional<std::string> unapplied_diff_cell;
};

// A Markdown fenced block of `language` that shows `text` exactly: a line break is added before
// the closing fence only when `text` is empty or does not end with one. No line break follows
// the closing fence.
std::string fenced_block(std::string_view language, std::string_view text);

// The names of the cell's diagnostic types, in order.
std::vector<std::string> type_names(const RepairContext& context);

// The Markdown report: the header with the workflow commands, the cell's source, its record and
// test result, a guidance section per diagnostic type and the closing lines.
std::string repair_report_text(const RepairContext& context);

// The guidance section for `type`, brief when `detail_level` asks for it; empty for a type that
// has no section.
std::string guidance_section(DiagnosticType type, const RepairContext& context);

} // namespace dorv::mcp
