/*
 * Turns one cell's snapshot state and stored diff into diagnostics and a valid flag, and writes
 * them as JSON. state_diagnostics maps the state from sha_change_messages to a missing error or to
 * needs_review and ancestor_modified warnings. The diff part tries the stored diff on the current
 * source. status_of joins both lists. Each public entry point has an overload taking an optional
 * ShaEntry list and one taking a precomputed NotebookShas; the latter reads the cell record once
 * and shares it between both checks.
 */
#include "notebook/diagnostics.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// Fallback for a never-accepted cell whose record holds neither a test nor any fixtures.
constexpr const char* k_missing_message =
    "This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided setup, or run "
    "`dorv update` to add fixtures and a test, then `dorv accept` to baseline it.";
// A never-accepted cell that has a test: how to check it and accept it (cell id twice).
constexpr const char* k_unaccepted_test_steps =
    " Check them with `dorv test <notebook> --filter cell:{}`, then run `dorv accept <notebook> "
    "--filter cell:{}` to lock in the current state.";
// A never-accepted cell that has fixtures but no test (cell id twice).
constexpr const char* k_unaccepted_fixtures_message =
    "Fixtures exist but no test yet, and the cell has never been accepted (no SHA recorded yet). "
    "Add a test with `dorv update` (`dorv scaffold test` prints the fragment), check it with "
    "`dorv test <notebook> --filter cell:{}`, then run `dorv accept <notebook> --filter cell:{}` "
    "to lock in the current state.";
// The message of every diff_conflict diagnostic, whatever error apply_diff raised.
constexpr const char* k_diff_conflict_message =
    "diff does not apply cleanly to the current source. Regenerate the diff or update the source "
    "to match.";

// Every snapshot diagnostic points at the "shas" field of the record.
CellDiagnostic snapshot_diagnostic(DiagnosticType type, Severity severity, std::string message) {
  return CellDiagnostic{type, severity, std::move(message), "shas"};
}

} // namespace

const char* to_string(DiagnosticType type) {
  switch (type) {
  case DiagnosticType::missing:
    return "missing";
  case DiagnosticType::needs_review:
    return "needs_review";
  case DiagnosticType::ancestor_modified:
    return "ancestor_modified";
  case DiagnosticType::diff_conflict:
    return "diff_conflict";
  case DiagnosticType::invalid_field:
    return "invalid_field";
  }
  // Reached only for a value outside the enumerators.
  panic("unknown diagnostic type");
}

const char* to_string(Severity severity) {
  switch (severity) {
  case Severity::error:
    return "error";
  case Severity::warning:
    return "warning";
  }
  panic("unknown severity");
}

// Both enums are written by their to_string names, so the JSON carries names, not numbers.
Json to_json(const CellDiagnostic& diagnostic) {
  Json object = Json::object();
  object["type"] = to_string(diagnostic.type);
  object["severity"] = to_string(diagnostic.severity);
  object["message"] = diagnostic.message;
  object["field"] = diagnostic.field;
  return object;
}

Json to_json(const CellStatus& status) {
  Json diagnostics = Json::array();
  for (const auto& diagnostic : status.diagnostics) {
    diagnostics.push_back(to_json(diagnostic));
  }
  Json object = Json::object();
  object["valid"] = status.valid;
  object["diagnostics"] = std::move(diagnostics);
  return object;
}

namespace {

// What a never-accepted cell needs next, by what its record holds: a cell that has a test or
// fixtures only waits for its check and accept.
std::string missing_message(const Cell& cell, const std::optional<BorrowedDorvData>& record) {
  // A test wins over fixtures: with both present the message is the test one, and an empty
  // fixtures list counts as none.
  if (record && record->data.test) {
    // fmt::runtime is needed because the step text is a plain char pointer, not a compile-time
    // format string; the cell id fills both placeholders.
    return std::string(k_never_validated_text) +
           fmt::format(fmt::runtime(k_unaccepted_test_steps), cell.id, cell.id);
  }
  if (record && record->data.fixtures && !record->data.fixtures->empty()) {
    return fmt::format(fmt::runtime(k_unaccepted_fixtures_message), cell.id, cell.id);
  }
  return k_missing_message;
}

std::vector<CellDiagnostic> state_diagnostics(const ShaState& state, const Cell& cell,
                                              const std::optional<BorrowedDorvData>& record) {
  std::vector<CellDiagnostic> diagnostics;
  // An up-to-date cell adds nothing; a changed one adds one warning per message, its own changes
  // before those of its ancestors.
  switch (state.kind) {
  case ShaState::Kind::up_to_date:
    break;
  case ShaState::Kind::never_accepted:
    diagnostics.push_back(snapshot_diagnostic(DiagnosticType::missing, Severity::error,
                                              missing_message(cell, record)));
    break;
  case ShaState::Kind::changed:
    for (const auto& message : state.own_changes) {
      diagnostics.push_back(
          snapshot_diagnostic(DiagnosticType::needs_review, Severity::warning, message));
    }
    for (const auto& message : state.ancestor_changes) {
      diagnostics.push_back(
          snapshot_diagnostic(DiagnosticType::ancestor_modified, Severity::warning, message));
    }
    break;
  }
  return diagnostics;
}

// The diff check of a record already read.
std::vector<CellDiagnostic> diff_diagnostics(const Cell& cell, const std::optional<std::string>& diff) {
  if (!diff) {
    return {};
  }
  // The diff only has to apply; its result is dropped.
  try {
    apply_diff(cell.joined_source(), *diff);
    return {};
  } catch (const Error&) {
    // Why the diff fails is left to the commands that show the diff itself.
    return {CellDiagnostic{DiagnosticType::diff_conflict, Severity::error, k_diff_conflict_message,
                           "diff"}};
  }
}

CellStatus status_of(std::vector<CellDiagnostic> diagnostics,
                     std::vector<CellDiagnostic> diff_diagnostics) {
  CellStatus status;
  status.diagnostics = std::move(diagnostics);
  for (auto& diagnostic : diff_diagnostics) {
    status.diagnostics.push_back(std::move(diagnostic));
  }
  // Validity needs an empty list, so warnings such as needs_review also mark a cell invalid.
  status.valid = status.diagnostics.empty();
  return status;
}

} // namespace

// The record read here reaches only missing_message, which uses it just for never-accepted cells.
std::vector<CellDiagnostic> sha_state_diagnostics(const Notebook& notebook, std::size_t index,
                                                  const std::vector<ShaEntry>* current) {
  const Cell& cell = notebook.cells[index];
  return state_diagnostics(sha_change_messages(notebook, index, current), cell,
                           read_dorv_data_borrowed(cell.metadata));
}

std::vector<CellDiagnostic> sha_state_diagnostics(const Notebook& notebook, std::size_t index,
                                                  const NotebookShas& current) {
  const Cell& cell = notebook.cells[index];
  const std::optional<BorrowedDorvData> record = read_dorv_data_borrowed(cell.metadata);
  // The same record feeds both sha_change_messages and the missing message, so it is read once.
  return state_diagnostics(sha_change_messages(notebook, index, record, current), cell, record);
}

std::vector<CellDiagnostic> diff_conflict_diagnostics(const Cell& cell) {
  // Only a record holding a diff text can have a diff. Most records hold none, and reading a
  // whole record (snapshot included) costs more than this look.
  const auto dorv = cell.metadata.find("dorv");
  // A missing or non-object "dorv" entry, or a "diff" that is absent or not a string, ends the
  // check with no diagnostics before the full record is read.
  if (dorv == cell.metadata.end() || !dorv->is_object()) {
    return {};
  }
  if (const auto diff = dorv->find("diff"); diff == dorv->end() || !diff->is_string()) {
    return {};
  }
  const std::optional<BorrowedDorvData> record = read_dorv_data_borrowed(cell.metadata);
  // A record that does not read gives no diff diagnostic either.
  return record ? diff_diagnostics(cell, record->data.diff) : std::vector<CellDiagnostic>{};
}

CellStatus cell_diagnostics(const Notebook& notebook, std::size_t index,
                            const std::vector<ShaEntry>* current) {
  // The index must name a cell; the helpers called below index notebook.cells without checking it.
  DORV_ASSERT(index < notebook.cells.size());
  // In this form the snapshot side and the diff side each read the record on their own, the diff
  // side only when the metadata holds a diff string.
  return status_of(sha_state_diagnostics(notebook, index, current),
                   diff_conflict_diagnostics(notebook.cells[index]));
}

CellStatus cell_diagnostics(const Notebook& notebook, std::size_t index,
                            const NotebookShas& current) {
  DORV_ASSERT(index < notebook.cells.size());
  const Cell& cell = notebook.cells[index];
  const std::optional<BorrowedDorvData> record = read_dorv_data_borrowed(cell.metadata);
  // Snapshot diagnostics come first in the status and the diff conflict last.
  return status_of(
      state_diagnostics(sha_change_messages(notebook, index, record, current), cell, record),
      record ? diff_diagnostics(cell, record->data.diff) : std::vector<CellDiagnostic>{});
}

} // namespace dorv
