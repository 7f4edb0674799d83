#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/lru_map.hpp"
#include "lsp/protocol.hpp"
#include "notebook/diagnostics.hpp"

namespace dorv::lsp {

inline constexpr std::size_t k_diff_check_capacity = 256;

// The outcome of the diff check by `cell_sha`: the key covers the record's diff and the joined
// source, so an entry holds for every cell of that content in any document.
using DiffCheckMap = LruMap<std::string, std::vector<CellDiagnostic>>;

// The diff checks one server shares between all its document checks.
struct DiffCheckCache {
  explicit DiffCheckCache(std::size_t capacity = k_diff_check_capacity) : map(capacity) {}

  std::mutex mutex;
  DiffCheckMap map;
};

// Offsets of the starts of the lines of `text`: 0, then the offset after every line feed. A
// carriage return belongs to the line it ends.
std::vector<std::size_t> line_starts(std::string_view text);

// The line and byte column of `offset`, given the `starts` of `line_starts`.
Position position_at(const std::vector<std::size_t>& starts, std::size_t offset);

// The diagnostics of every code cell of the notebook `text`, each placed on the cell's "source"
// value with columns counted in `encoding`; a single upgrade notice for a notebook of an older
// format. Nothing when the text is no notebook that can be read. `cache` keeps the diff checks
// between calls. When `superseded` is given and becomes set (a newer text of the document has
// arrived), the check stops at the next cell and gives nothing.
std::optional<std::vector<Diagnostic>>
notebook_diagnostics(std::string_view text, DiffCheckMap& cache,
                     PositionEncoding encoding = PositionEncoding::utf8,
                     const std::atomic<bool>* superseded = nullptr);

// `notebook_diagnostics` with the cache locked for the whole check; nothing, and no check, when
// `superseded` is set before the check can begin.
std::optional<std::vector<Diagnostic>>
analyze_document_blocking(std::string text, std::shared_ptr<DiffCheckCache> cache,
                          PositionEncoding encoding = PositionEncoding::utf8,
                          const std::atomic<bool>* superseded = nullptr);

} // namespace dorv::lsp
