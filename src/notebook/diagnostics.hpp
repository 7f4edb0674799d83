#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "notebook/notebook_io.hpp"
#include "notebook/metadata.hpp"
#include "notebook/shas.hpp"

namespace dorv {

enum class DiagnosticType { missing, needs_review, ancestor_modified, diff_conflict, invalid_field };
enum class Severity { error, warning };

// Said of a never-accepted cell that has a test, in its `missing` diagnostic and in the editor's
// header of the cell.
inline constexpr const char* k_never_validated_text =
    "Tests exist but have never been validated against the current source (no SHA recorded "
    "yet).";

const char* to_string(DiagnosticType type);
const char* to_string(Severity severity);

struct CellDiagnostic {
  DiagnosticType type;
  Severity severity;
  std::string message;
  std::string field;
};

struct CellStatus {
  bool valid = true;
  std::vector<CellDiagnostic> diagnostics;
};

Json to_json(const CellDiagnostic& diagnostic);
Json to_json(const CellStatus& status);

// Diagnostics of the snapshot comparison, all with field "shas". `current` as for
// `sha_change_messages`.
std::vector<CellDiagnostic> sha_state_diagnostics(const Notebook& notebook, std::size_t index,
                                                  const std::vector<ShaEntry>* current = nullptr);
std::vector<CellDiagnostic> diff_conflict_diagnostics(const Cell& cell);
CellStatus cell_diagnostics(const Notebook& notebook, std::size_t index,
                            const std::vector<ShaEntry>* current = nullptr);

// The same, for callers that diagnose many cells of one notebook state: `current` is computed
// once for all of them, and each cell's record is read once.
std::vector<CellDiagnostic> sha_state_diagnostics(const Notebook& notebook, std::size_t index,
                                                  const NotebookShas& current);
CellStatus cell_diagnostics(const Notebook& notebook, std::size_t index,
                            const NotebookShas& current);

} // namespace dorv
