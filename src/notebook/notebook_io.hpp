#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

struct Notebook {
  Json metadata = Json::object();
  int nbformat = 4;
  int nbformat_minor = 5;
  std::vector<Cell> cells;
};

enum class NotebookVersion { current, early4, version3 };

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
ReadNotebook read_notebook_json(std::string_view text);

// The notebook file layout: one-space indentation, keys in bytewise order, final newline.
std::string write_notebook_json(const Notebook& notebook);
// The same layout for a 4.5 notebook with `metadata` whose `cell_count` cells the caller writes:
// `write_cell(out, index)` appends cell `index` as `cell_json_text` writes it. `size_hint` is
// the expected length of the text.
std::string write_notebook_json(const Json& metadata, std::size_t cell_count,
                                const std::function<void(std::string&, std::size_t)>& write_cell,
                                std::size_t size_hint = 0);
// One cell as the notebook layout writes it in the cell list (not indented on its first line).
std::string cell_json_text(const Cell& cell);

// Reads a notebook file; only nbformat 4.5 with a different id on every cell is accepted.
Notebook load_notebook(const std::filesystem::path& path);

// Parses notebook text that came from elsewhere, named by `path_hint` in messages; accepts what
// `load_notebook` accepts.
Notebook parse_notebook_text(std::string_view text, std::string_view path_hint);

// Writes the notebook over the file at `path` as a whole.
void save_notebook(const Notebook& notebook, const std::filesystem::path& path);

std::string generate_cell_id();

// True for 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_cell_id(std::string_view id);

// `text` as source pieces: split after each "\n", the newline kept with its piece.
std::vector<std::string> source_pieces(std::string_view text);

} // namespace dorv
