#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "notebook/metadata.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {

// SHA-1 of the cell's canonical snapshot text: its "dorv" object without "shas", and its source.
std::string cell_sha(const Cell& cell);

std::vector<ShaEntry> collect_cell_shas(const std::vector<Cell>& cells);

// Stores in the code cell at `index` the SHAs of every cell up to and including it. Storing a
// snapshot changes no cell's SHA, so `current` may carry the notebook's `collect_cell_shas`
// computed once for many accepts.
void accept_cell(Notebook& notebook, std::size_t index,
                 const std::vector<ShaEntry>* current = nullptr);

// Every cell's SHA, with where each id first stands, computed once for a notebook state so that
// comparing a cell's stored snapshot costs one pass over that snapshot. It must not outlive a
// change to the cells it was computed from.
class NotebookShas {
public:
  explicit NotebookShas(const std::vector<Cell>& cells);
  // From a `collect_cell_shas` result.
  explicit NotebookShas(std::vector<ShaEntry> entries);
  // The id look-up borrows the entries' texts: moving keeps them in place, copying would not.
  NotebookShas(NotebookShas&&) = default;
  NotebookShas& operator=(NotebookShas&&) = default;
  NotebookShas(const NotebookShas&) = delete;
  NotebookShas& operator=(const NotebookShas&) = delete;

  const std::vector<ShaEntry>& entries() const { return m_entries; }
  // The position of the first cell whose id is `id`.
  std::optional<std::size_t> first_position(std::string_view id) const;
  // The position of the first cell with the same id as the cell at `index`.
  std::size_t first_position_of(std::size_t index) const { return m_first_of[index]; }
  bool ids_unique() const { return m_ids_unique; }

private:
  std::vector<ShaEntry> m_entries;
  std::unordered_map<std::string_view, std::size_t> m_first;
  std::vector<std::size_t> m_first_of;
  bool m_ids_unique = true;
};

struct ShaState {
  enum class Kind { up_to_date, never_accepted, changed };
  Kind kind = Kind::up_to_date;
  std::vector<std::string> own_changes;
  std::vector<std::string> ancestor_changes;
};

// Compares the cell's stored snapshot with the notebook now. `current` may carry the notebook's
// `collect_cell_shas` computed once, so that checking every cell hashes each only once.
ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const std::vector<ShaEntry>* current = nullptr);
ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const NotebookShas& current);
// The comparison itself, for a caller that has read the cell's record already (`record` is
// `read_dorv_data_borrowed` of the cell at `index`).
ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const std::optional<BorrowedDorvData>& record,
                             const NotebookShas& current);

} // namespace dorv
