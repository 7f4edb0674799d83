#include "lsp/notebook_check.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/error.hpp"
#include "lsp/json_path.hpp"
#include "notebook/cell_ids.hpp"
#include "notebook/notebook_io.hpp"
#include "notebook/shas.hpp"

namespace dorv::lsp {
namespace {

constexpr std::string_view k_source = "dorv";
constexpr std::string_view k_upgrade_message =
    "Notebook is not nbformat 4.5. Run `dorv upgrade <path>` to add stable cell IDs.";
constexpr std::size_t k_id_prefix_length = 8;

std::uint32_t clamp_u32(std::size_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

DiagnosticSeverity severity_of(Severity severity) {
  return severity == Severity::error ? DiagnosticSeverity::error : DiagnosticSeverity::warning;
}

std::optional<ReadNotebook> read_any_version(std::string_view text) {
  try {
    return read_notebook_json(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Places the diagnostics of one cell on its "source" value. The text is parsed once, the first
// time a cell has something to place.
class SourcePlacer {
public:
  explicit SourcePlacer(std::string_view text) : m_text(text) {}

  std::optional<Range> source_range(std::size_t cell_index) {
    if (!m_root) {
      m_root = parse_lenient_json(m_text);
      m_starts = line_starts(m_text);
    }
    if (!*m_root) {
      return std::nullopt;
    }
    const std::array<PathSegment, 3> path{PathSegment{std::string("cells")},
                                          PathSegment{cell_index},
                                          PathSegment{std::string("source")}};
    const std::optional<ByteRange> bytes = locate_json_path(**m_root, path);
    if (!bytes) {
      return std::nullopt;
    }
    return Range{position_at(m_starts, bytes->start), position_at(m_starts, bytes->end)};
  }

private:
  std::string_view m_text;
  // Outer: parsed yet; inner: whether the text parsed.
  std::optional<std::optional<LenientValue>> m_root;
  std::vector<std::size_t> m_starts;
};

} // namespace

std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts.push_back(i + 1);
    }
  }
  return starts;
}

Position position_at(const std::vector<std::size_t>& starts, std::size_t offset) {
  // The last start not greater than `offset`; the table always begins with 0.
  const auto after = std::ranges::upper_bound(starts, offset);
  const auto line = static_cast<std::size_t>(after - starts.begin()) - 1;
  return Position{clamp_u32(line), clamp_u32(offset - starts[line])};
}

std::optional<std::vector<Diagnostic>> notebook_diagnostics(std::string_view text,
                                                            DiffCheckMap& cache) {
  std::optional<ReadNotebook> read = read_any_version(text);
  if (!read) {
    return std::nullopt;
  }
  if (read->version != NotebookVersion::current) {
    return std::vector<Diagnostic>{Diagnostic{Range{}, DiagnosticSeverity::error,
                                              "upgrade_required", std::string(k_source),
                                              std::string(k_upgrade_message)}};
  }
  const Notebook& notebook = read->notebook;
  // Repeated cell ids make the notebook unreadable to every command, as an invalid id does.
  if (first_repeated_cell_id(notebook.cells)) {
    return std::nullopt;
  }
  // Every cell's SHA once: the snapshot comparisons and the cache keys share them.
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  SourcePlacer placer(text);
  std::vector<Diagnostic> result;
  for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
    const Cell& cell = notebook.cells[i];
    if (!cell.is_code()) {
      continue;
    }
    std::vector<CellDiagnostic> diff_list;
    if (const auto* cached = cache.find(shas[i].sha)) {
      diff_list = *cached;
    } else {
      diff_list = diff_conflict_diagnostics(cell);
      cache.insert(shas[i].sha, diff_list);
    }
    std::vector<CellDiagnostic> found = sha_state_diagnostics(notebook, i, &shas);
    found.insert(found.end(), diff_list.begin(), diff_list.end());
    if (found.empty()) {
      continue;
    }
    const std::optional<Range> range = placer.source_range(i);
    if (!range) {
      continue;
    }
    const std::string_view id_prefix = std::string_view(cell.id).substr(0, k_id_prefix_length);
    for (const CellDiagnostic& diagnostic : found) {
      result.push_back(Diagnostic{*range, severity_of(diagnostic.severity),
                                  to_string(diagnostic.type), std::string(k_source),
                                  fmt::format("[{}] {}: {}", i, id_prefix, diagnostic.message)});
    }
  }
  return result;
}

std::optional<std::vector<Diagnostic>>
analyze_document_blocking(std::string text, std::shared_ptr<DiffCheckCache> cache) {
  // One check holds the cache for the whole text, so two checks never interleave.
  std::scoped_lock lock(cache->mutex);
  return notebook_diagnostics(text, cache->map);
}

} // namespace dorv::lsp
