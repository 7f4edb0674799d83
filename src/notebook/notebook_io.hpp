#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

namespace dorv {

enum class CellKind { code, markdown, raw };

struct Cell {
  CellKind kind = CellKind::code;
  std::string id;
  Json metadata = Json::object();
  // The source as stored: pieces that are used joined with no separator.
  std::vector<std::string> source;
  // Code cells: outputs in nbformat 4.5 form. Stream text and the text-like values of output
  // data are held as one string each; the writer splits them into lines again.
  std::vector<Json> outputs;
  // Code cells: null or an integer.
  Json execution_count;
  // Markdown and raw cells: the attachments object when there is one.
  std::optional<Json> attachments;

  bool is_code() const { return kind == CellKind::code; }
  std::string joined_source() const;

  Cell() = default;
  Cell(const Cell&) = default;
  Cell(Cell&&) noexcept = default;
  Cell& operator=(const Cell&) = default;
  Cell& operator=(Cell&&) noexcept = default;
  // Cells are destroyed while failures unwind, an allocation failure among them: their JSON
  // values are taken apart by `discard_json`, which allocates nothing then.
  ~Cell();
};

struct Notebook {
  Json metadata = Json::object();
  int nbformat = 4;
  int nbformat_minor = 5;
  std::vector<Cell> cells;

  Notebook() = default;
  Notebook(const Notebook&) = default;
  Notebook(Notebook&&) noexcept = default;
  Notebook& operator=(const Notebook&) = default;
  Notebook& operator=(Notebook&&) noexcept = default;
  // As for cells.
  ~Notebook();
};

enum class NotebookVersion { current, early4, version3 };

// What the reader does with the snapshot lists stored in code cells ("dorv" -> "shas"): read
// them, or leave them out of the model, for a caller that replaces every one of them anyway.
// The text is checked in full either way; other cells always keep theirs.
enum class StoredSnapshots { read, leave_out_of_code_cells };

struct ShaEntry;

// Snapshot lists that the writer puts in place of what cells hold under "dorv" -> "shas":
// the cell at index `i` with `lengths[i]` above 0 gets the first `lengths[i]` of `entries`.
// The lists of an accept are prefixes of one list, which is held once this way.
struct PendingSnapshots {
  std::span<const ShaEntry> entries;
  std::vector<std::size_t> lengths;
};

// What notebook text of any supported version reads as.
struct ReadNotebook {
  NotebookVersion version = NotebookVersion::current;
  // Current and early nbformat 4 notebooks; cells of an early one may lack ids.
  Notebook notebook;
  // Version 3 notebooks, as parsed JSON.
  Json v3;
};

// Reads notebook text of any version. Fails with "JSON parsing error: {}" (over the reader's
// message when the text is not JSON), "Unsupported notebook version: {}.{}" or
// "Validation error: {}".
ReadNotebook read_notebook_json(std::string_view text,
                                StoredSnapshots snapshots = StoredSnapshots::read);

// The notebook file layout: one-space indentation, keys in bytewise order, final newline.
// `pending` snapshots, when given, replace the cells' own (a cell given one has a "dorv"
// object).
std::string write_notebook_json(const Notebook& notebook,
                                const PendingSnapshots* pending = nullptr);
// The same text, handed to `sink` piece by piece as it is written, so that it never needs to
// be held whole. Fails before the first piece when the notebook cannot be written.
void stream_notebook_json(const Notebook& notebook, const PendingSnapshots* pending,
                          const std::function<void(std::string_view)>& sink);
// The same layout for a 4.5 notebook with `metadata` whose `cell_count` cells the caller writes:
// `write_cell(out, index)` appends cell `index` as `cell_json_text` writes it. `size_hint` is
// the expected length of the text.
std::string write_notebook_json(const Json& metadata, std::size_t cell_count,
                                const std::function<void(std::string&, std::size_t)>& write_cell,
                                std::size_t size_hint = 0);
// One cell as the notebook layout writes it in the cell list (not indented on its first line).
std::string cell_json_text(const Cell& cell);

// Reads a notebook file (under a shared lock, see `read_notebook_file`); only nbformat 4.5 with a
// different id on every cell is accepted.
Notebook load_notebook(const std::filesystem::path& path,
                       StoredSnapshots snapshots = StoredSnapshots::read);

// Parses notebook text that came from elsewhere, named by `path_hint` in messages; accepts what
// `load_notebook` accepts.
Notebook parse_notebook_text(std::string_view text, std::string_view path_hint,
                             StoredSnapshots snapshots = StoredSnapshots::read);

// The same for the file `held` holds, read through the lock (see `FileLock`).
Notebook load_notebook(const FileLock& held, StoredSnapshots snapshots = StoredSnapshots::read);

// Writes the notebook over the file at `path` as a whole (see `replace_file`).
void save_notebook(const Notebook& notebook, const std::filesystem::path& path,
                   const PendingSnapshots* pending = nullptr);
// The same for the file `held` holds, which it keeps holding.
void save_notebook(const Notebook& notebook, FileLock& held,
                   const PendingSnapshots* pending = nullptr);

std::string generate_cell_id();

// True for 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_cell_id(std::string_view id);

// `text` as source pieces: split after each "\n", the newline kept with its piece.
std::vector<std::string> source_pieces(std::string_view text);

} // namespace dorv
