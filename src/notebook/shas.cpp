#include "notebook/shas.hpp"

#include <unordered_map>
#include <unordered_set>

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

ShaState sha_change_messages(const Notebook& notebook, std::size_t index,
                             const std::vector<ShaEntry>* current) {
  DORV_ASSERT(index < notebook.cells.size());
  const Cell& cell = notebook.cells[index];
  const std::optional<DorvData> record = read_dorv_data(cell.metadata);
  if (!record) {
    return ShaState{cell.is_code() ? ShaState::Kind::never_accepted : ShaState::Kind::up_to_date,
                    {},
                    {}};
  }
  if (!record->shas) {
    return ShaState{ShaState::Kind::never_accepted, {}, {}};
  }
  std::vector<ShaEntry> computed;
  if (current == nullptr) {
    computed = collect_cell_shas(notebook.cells);
    current = &computed;
  }
  const std::vector<ShaEntry>& stored = *record->shas;

  std::unordered_set<std::string_view> stored_ids;
  std::unordered_map<std::string_view, std::string_view> first_stored_sha;
  for (const auto& entry : stored) {
    stored_ids.insert(entry.cell_id);
    first_stored_sha.emplace(entry.cell_id, entry.sha);
  }
  std::unordered_set<std::string_view> current_ids;
  for (const auto& entry : *current) {
    current_ids.insert(entry.cell_id);
  }
  // The first cell with C's id stands for it, as look-ups by id take the first match.
  std::size_t position = index;
  for (std::size_t i = 0; i < current->size(); ++i) {
    if ((*current)[i].cell_id == cell.id) {
      position = i;
      break;
    }
  }

  ShaState state;
  for (const auto& entry : stored) {
    if (!current_ids.contains(entry.cell_id)) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` was deleted from the notebook after this cell was last accepted. Re-run "
          "`dorv accept` to update the baseline.",
          entry.cell_id));
    }
  }
  for (std::size_t i = 0; i < position; ++i) {
    if (!stored_ids.contains((*current)[i].cell_id)) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` was inserted before this cell after it was last accepted. Re-run `dorv "
          "accept` to update the baseline.",
          (*current)[i].cell_id));
    }
  }
  std::vector<std::string_view> kept_stored;
  for (const auto& entry : stored) {
    if (current_ids.contains(entry.cell_id)) {
      kept_stored.push_back(entry.cell_id);
    }
  }
  std::vector<std::string_view> kept_current;
  for (const auto& entry : *current) {
    if (stored_ids.contains(entry.cell_id)) {
      kept_current.push_back(entry.cell_id);
    }
  }
  if (kept_stored != kept_current) {
    state.ancestor_changes.push_back("Cells were reordered since this cell was last accepted. "
                                     "Re-run `dorv accept` to update the baseline.");
  }
  for (std::size_t i = 0; i < position; ++i) {
    const auto it = first_stored_sha.find((*current)[i].cell_id);
    if (it != first_stored_sha.end() && it->second != (*current)[i].sha) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` (which this cell depends on) was modified since this cell was last "
          "accepted. Check whether the changes affect this cell's tests, then run `dorv accept`.",
          (*current)[i].cell_id));
    }
  }
  const auto own = first_stored_sha.find(cell.id);
  if (own != first_stored_sha.end() && own->second != (*current)[index].sha) {
    state.own_changes.push_back("This cell's source or metadata changed since it was last "
                                "accepted. Review the changes and run `dorv accept` to "
                                "re-baseline.");
  }
  if (state.own_changes.empty() && state.ancestor_changes.empty()) {
    state.kind = ShaState::Kind::up_to_date;
  } else {
    state.kind = ShaState::Kind::changed;
  }
  return state;
}

} // namespace dorv
