#pragma once

#include <optional>
#include <string>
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

// Accepts the code cells at `indices` as `accept_cell` does, with `current` the notebook's
// `collect_cell_shas`, but leaves the lists to the writer: gives them as pending snapshots
// that refer to `current`, which must outlive them. Each list is a prefix of `current`, so they
// are held once however long the notebook is.
PendingSnapshots accept_cells(Notebook& notebook, const std::vector<std::size_t>& indices,
                              const std::vector<ShaEntry>& current);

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

} // namespace dorv
