#include "notebook/shas.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/sha1.hpp"
#include "notebook/canonical_text.hpp"

namespace dorv {
namespace {

// The record as it counts for the snapshot: the "dorv" object without "shas".
Json snapshot_record(const Cell& cell) {
  if (cell.metadata.is_object()) {
    const auto it = cell.metadata.find("dorv");
    if (it != cell.metadata.end() && it->is_object()) {
      // Copy member by member: the stored snapshot list can be long and is left out anyway.
      Json record = Json::object();
      for (auto member = it->begin(); member != it->end(); ++member) {
        if (member.key() != "shas") {
          record[member.key()] = *member;
        }
      }
      return record;
    }
  }
  return Json::object();
}

} // namespace

std::string cell_sha(const Cell& cell) {
  Json object = Json::object();
  object["dorv"] = snapshot_record(cell);
  object["source"] = cell.joined_source();
  return sha1_hex(canonical_text(object));
}

std::vector<ShaEntry> collect_cell_shas(const std::vector<Cell>& cells) {
  std::vector<ShaEntry> shas;
  shas.reserve(cells.size());
  for (const auto& cell : cells) {
    shas.push_back(ShaEntry{cell.id, cell_sha(cell)});
  }
  return shas;
}

void accept_cell(Notebook& notebook, std::size_t index, const std::vector<ShaEntry>* current) {
  DORV_ASSERT(index < notebook.cells.size());
  Cell& cell = notebook.cells[index];
  if (!cell.is_code()) {
    return;
  }
  std::vector<ShaEntry> shas;
  if (current != nullptr) {
    shas.assign(current->begin(), current->begin() + static_cast<std::ptrdiff_t>(index + 1));
  } else {
    shas = collect_cell_shas(notebook.cells);
    shas.resize(index + 1);
  }
  with_context(fmt::format("accepting cell `{}`", cell.id), [&] {
    dorv_object_mut(cell.metadata);
    check_parts_besides_shas(cell.metadata);
    set_shas(cell.metadata, shas);
  });
}

PendingSnapshots accept_cells(Notebook& notebook, const std::vector<std::size_t>& indices,
                              const std::vector<ShaEntry>& current) {
  DORV_ASSERT(current.size() == notebook.cells.size());
  PendingSnapshots pending{current, std::vector<std::size_t>(notebook.cells.size(), 0)};
  for (const std::size_t index : indices) {
    DORV_ASSERT(index < notebook.cells.size());
    Cell& cell = notebook.cells[index];
    if (cell.is_code()) {
      with_context(fmt::format("accepting cell `{}`", cell.id), [&] {
        dorv_object_mut(cell.metadata);
        check_parts_besides_shas(cell.metadata);
      });
      pending.lengths[index] = index + 1;
    }
  }
  return pending;
}

NotebookShas::NotebookShas(const std::vector<Cell>& cells) : NotebookShas(collect_cell_shas(cells)) {}

NotebookShas::NotebookShas(std::vector<ShaEntry> entries) : m_entries(std::move(entries)) {
  m_first.reserve(m_entries.size());
  m_first_of.reserve(m_entries.size());
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const auto [it, inserted] = m_first.emplace(m_entries[i].cell_id, i);
    m_ids_unique = m_ids_unique && inserted;
    m_first_of.push_back(it->second);
  }
}

std::optional<std::size_t> NotebookShas::first_position(std::string_view id) const {
  const auto it = m_first.find(id);
  if (it == m_first.end()) {
    return std::nullopt;
  }
  return it->second;
}

namespace {

constexpr std::size_t k_none = static_cast<std::size_t>(-1);

// Whether the stored list is exactly the notebook's first entries, id and SHA alike.
bool stored_is_prefix(const std::vector<ShaEntryRef>& stored, const NotebookShas& current) {
  const std::vector<ShaEntry>& entries = current.entries();
  if (stored.size() > entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].cell_id != entries[i].cell_id || stored[i].sha != entries[i].sha) {
      return false;
    }
  }
  return true;
}

// Where the id of stored entry `j` stands in the notebook, or `k_none`. Most stored entries
// stand where they stood, so that position is tried before the look-up.
std::size_t current_position(const ShaEntryRef& entry, std::size_t j, const NotebookShas& current) {
  const std::vector<ShaEntry>& entries = current.entries();
  if (j < entries.size() && entries[j].cell_id == entry.cell_id &&
      current.first_position_of(j) == j) {
    return j;
  }
  return current.first_position(entry.cell_id).value_or(k_none);
}

// Whether the stored ids still in the notebook (in stored order) are the notebook's ids that
// were stored (in notebook order). `first_stored` tells, per first position of an id, whether
// the id was stored.
bool same_order(const std::vector<ShaEntryRef>& stored, const std::vector<std::size_t>& positions,
                const std::vector<std::size_t>& first_stored, const NotebookShas& current) {
  if (current.ids_unique()) {
    // Each id stands at one position: the two lists are equal exactly when the stored ids that
    // remain come in increasing position, each once.
    std::size_t previous = k_none;
    for (const std::size_t position : positions) {
      if (position == k_none) {
        continue;
      }
      if (previous != k_none && position <= previous) {
        return false;
      }
      previous = position;
    }
    return true;
  }
  const std::vector<ShaEntry>& entries = current.entries();
  std::size_t j = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (first_stored[current.first_position_of(i)] == k_none) {
      continue;
    }
    while (j < stored.size() && positions[j] == k_none) {
      ++j;
    }
    if (j == stored.size() || stored[j].cell_id != entries[i].cell_id) {
      return false;
    }
    ++j;
  }
  while (j < stored.size() && positions[j] == k_none) {
    ++j;
  }
  return j == stored.size();
}

ShaState compare_snapshot(const std::vector<ShaEntryRef>& stored, std::size_t index,
                          const NotebookShas& current) {
  const std::vector<ShaEntry>& entries = current.entries();
  DORV_ASSERT(index < entries.size());
  // The usual case: nothing changed since the accept.
  if (current.ids_unique() && stored.size() == index + 1 && stored_is_prefix(stored, current)) {
    return ShaState{ShaState::Kind::up_to_date, {}, {}};
  }

  // For each stored entry where its id stands now; for each first position of an id, the first
  // stored entry with that id.
  std::vector<std::size_t> positions(stored.size());
  std::vector<std::size_t> first_stored(entries.size(), k_none);
  for (std::size_t j = 0; j < stored.size(); ++j) {
    positions[j] = current_position(stored[j], j, current);
    if (positions[j] != k_none && first_stored[positions[j]] == k_none) {
      first_stored[positions[j]] = j;
    }
  }
  const auto stored_entry_for = [&](std::size_t i) {
    return first_stored[current.first_position_of(i)];
  };
  // The first cell with C's id stands for it, as look-ups by id take the first match.
  const std::size_t position = current.first_position_of(index);

  ShaState state;
  for (std::size_t j = 0; j < stored.size(); ++j) {
    if (positions[j] == k_none) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` was deleted from the notebook after this cell was last accepted. Re-run "
          "`dorv accept` to update the baseline.",
          stored[j].cell_id));
    }
  }
  for (std::size_t i = 0; i < position; ++i) {
    if (stored_entry_for(i) == k_none) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` was inserted before this cell after it was last accepted. Re-run `dorv "
          "accept` to update the baseline.",
          entries[i].cell_id));
    }
  }
  if (!same_order(stored, positions, first_stored, current)) {
    state.ancestor_changes.push_back("Cells were reordered since this cell was last accepted. "
                                     "Re-run `dorv accept` to update the baseline.");
  }
  for (std::size_t i = 0; i < position; ++i) {
    const std::size_t j = stored_entry_for(i);
    if (j != k_none && stored[j].sha != entries[i].sha) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` (which this cell depends on) was modified since this cell was last "
          "accepted. Check whether the changes affect this cell's tests, then run `dorv accept`.",
          entries[i].cell_id));
    }
  }
  const std::size_t own = stored_entry_for(index);
  if (own != k_none && stored[own].sha != entries[index].sha) {
    state.own_changes.push_back("This cell's source or metadata changed since it was last "
                                "accepted. Review the changes and run `dorv accept` to "
                                "re-baseline.");
  }
  state.kind = state.own_changes.empty() && state.ancestor_changes.empty()
                   ? ShaState::Kind::up_to_date
                   : ShaState::Kind::changed;
  return state;
}

} // namespace

ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const std::optional<BorrowedDorvData>& record,
                             const NotebookShas& current) {
  DORV_ASSERT(index < notebook.cells.size());
  const Cell& cell = notebook.cells[index];
  if (!record) {
    return ShaState{cell.is_code() ? ShaState::Kind::never_accepted : ShaState::Kind::up_to_date,
                    {},
                    {}};
  }
  if (!record->shas) {
    return ShaState{ShaState::Kind::never_accepted, {}, {}};
  }
  return compare_snapshot(*record->shas, index, current);
}

ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const NotebookShas& current) {
  DORV_ASSERT(index < notebook.cells.size());
  return sha_change_messages(notebook, index,
                             read_dorv_data_borrowed(notebook.cells[index].metadata), current);
}

ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const std::vector<ShaEntry>* current) {
  DORV_ASSERT(index < notebook.cells.size());
  const std::optional<BorrowedDorvData> record =
      read_dorv_data_borrowed(notebook.cells[index].metadata);
  if (!record || !record->shas) {
    // Nothing to compare: the notebook need not be hashed.
    return sha_change_messages(notebook, index, record, NotebookShas(std::vector<ShaEntry>{}));
  }
  const NotebookShas shas = current != nullptr ? NotebookShas(*current)
                                               : NotebookShas(notebook.cells);
  return sha_change_messages(notebook, index, record, shas);
}

} // namespace dorv
