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

// UTF-16 code units of the UTF-8 `bytes`: one per character, two for one beyond U+FFFF.
std::size_t utf16_units(std::string_view bytes) {
  std::size_t units = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    units += static_cast<std::size_t>((byte & 0xC0) != 0x80) + static_cast<std::size_t>(byte >= 0xF0);
  }
  return units;
}

// Places the diagnostics of one cell on its "source" value. The text is parsed once, the first
// time a cell has something to place.
class SourcePlacer {
public:
  SourcePlacer(std::string_view text, PositionEncoding encoding)
      : m_text(text), m_encoding(encoding) {}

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
    return Range{position_of(bytes->start), position_of(bytes->end)};
  }

private:
  Position position_of(std::size_t offset) {
    const Position bytes = position_at(m_starts, offset);
    if (m_encoding == PositionEncoding::utf8) {
      return bytes;
    }
    // Cells are placed in text order, so counting goes on from the last offset counted while it
    // stays on one line: a notebook written on a single line is still counted once.
    const std::size_t line_start = offset - bytes.character;
    if (line_start != m_counted_line_start || offset < m_counted_offset) {
      m_counted_line_start = line_start;
      m_counted_offset = line_start;
      m_counted_units = 0;
    }
    m_counted_units += utf16_units(m_text.substr(m_counted_offset, offset - m_counted_offset));
    m_counted_offset = offset;
    return Position{bytes.line, clamp_u32(m_counted_units)};
  }

  std::string_view m_text;
  PositionEncoding m_encoding;
  std::size_t m_counted_line_start = 0;
  std::size_t m_counted_offset = 0;
  std::size_t m_counted_units = 0;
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

std::optional<std::vector<Diagnostic>>
notebook_diagnostics(std::string_view text, DiffCheckMap& cache, PositionEncoding encoding,
                     const std::atomic<bool>* superseded) {
  const auto is_superseded = [superseded] { return superseded != nullptr && superseded->load(); };
  std::optional<ReadNotebook> read = read_any_version(text);
  if (!read || is_superseded()) {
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
  const NotebookShas shas(notebook.cells);
  SourcePlacer placer(text, encoding);
  std::vector<Diagnostic> result;
  for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
    const Cell& cell = notebook.cells[i];
    if (!cell.is_code()) {
      continue;
    }
    if (is_superseded()) {
      return std::nullopt;
    }
    std::vector<CellDiagnostic> diff_list;
    if (const auto* cached = cache.find(shas.entries()[i].sha)) {
      diff_list = *cached;
    } else {
      diff_list = diff_conflict_diagnostics(cell);
      cache.insert(shas.entries()[i].sha, diff_list);
    }
    std::vector<CellDiagnostic> found = sha_state_diagnostics(notebook, i, shas);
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
analyze_document_blocking(std::string text, std::shared_ptr<DiffCheckCache> cache,
                          PositionEncoding encoding, const std::atomic<bool>* superseded) {
  // One check holds the cache for the whole text, so two checks never interleave.
  std::scoped_lock lock(cache->mutex);
  if (superseded != nullptr && superseded->load()) {
    return std::nullopt;
  }
  return notebook_diagnostics(text, cache->map, encoding, superseded);
}

} // namespace dorv::lsp
