// The snapshot comparison against a plain reference that follows the rules set by set: the
// fast comparison must give the same messages, in the same order, on every notebook state,
// duplicate ids and malformed snapshot lists included.
#include "notebook/shas.hpp"

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "notebook/diagnostics.hpp"

namespace dorv {
namespace {

// Every rule spelled out with whole sets and lists; slow, and plainly right.
ShaState reference_messages(const Notebook& notebook, std::size_t index) {
  // Cells without a readable record are never accepted if they are code and count as up to date
  // otherwise.
  const Cell& cell = notebook.cells[index];
  const std::optional<DorvData> record = read_dorv_data(cell.metadata);
  if (!record) {
    return {cell.is_code() ? ShaState::Kind::never_accepted : ShaState::Kind::up_to_date, {}, {}};
  }
  // A record that has no snapshot list is never accepted, whatever the cell's kind.
  if (!record->shas) {
    return {ShaState::Kind::never_accepted, {}, {}};
  }
  const std::vector<ShaEntry>& stored = *record->shas;
  // The current SHAs, compared against the stored ones.
  const std::vector<ShaEntry> current = collect_cell_shas(notebook.cells);
  // The id sets drop repeats, so the membership tests below ask only whether an id occurs at all.
  std::set<std::string> s_ids;
  std::set<std::string> k_ids;
  for (const auto& entry : stored) {
    s_ids.insert(entry.cell_id);
  }
  for (const auto& entry : current) {
    k_ids.insert(entry.cell_id);
  }
  // p is the position of the first current entry with this cell's id. With a repeated id it can be
  // an entry other than `index`. The loop has no bound, so the id must be present in `current`.
  std::size_t p = 0;
  while (current[p].cell_id != cell.id) {
    ++p;
  }
  // Only the first stored entry of an id is ever compared by SHA; later repeats of it are ignored.
  const auto first_stored = [&](const std::string& id) -> const ShaEntry* {
    for (const auto& entry : stored) {
      if (entry.cell_id == id) {
        return &entry;
      }
    }
    return nullptr;
  };
  ShaState state;
  // Reported once per stored entry, in stored order, so a gone id stored twice gives two messages.
  for (const auto& entry : stored) {
    if (!k_ids.contains(entry.cell_id)) {
      state.ancestor_changes.push_back(
          fmt::format("Cell `{}` was deleted from the notebook after this cell was last accepted. "
                      "Re-run `dorv accept` to update the baseline.",
                      entry.cell_id));
    }
  }
  // Only entries before p count as inserted; a cell added after this one is never reported.
  for (std::size_t i = 0; i < p; ++i) {
    if (!s_ids.contains(current[i].cell_id)) {
      state.ancestor_changes.push_back(
          fmt::format("Cell `{}` was inserted before this cell after it was last accepted. "
                      "Re-run `dorv accept` to update the baseline.",
                      current[i].cell_id));
    }
  }
  // Reorder test: both lists cut down to the ids they share, repeats kept, must be equal. Stored
  // a,b,c against current b,c,a gives a,b,c and b,c,a, which differ. Stored a,a against current a
  // gives a,a and a, which also differ.
  std::vector<std::string> a;
  std::vector<std::string> b;
  for (const auto& entry : stored) {
    if (k_ids.contains(entry.cell_id)) {
      a.push_back(entry.cell_id);
    }
  }
  for (const auto& entry : current) {
    if (s_ids.contains(entry.cell_id)) {
      b.push_back(entry.cell_id);
    }
  }
  if (a != b) {
    state.ancestor_changes.push_back("Cells were reordered since this cell was last accepted. "
                                     "Re-run `dorv accept` to update the baseline.");
  }
  // Ids missing from the stored list are skipped here, because they were already reported as
  // inserted.
  for (std::size_t i = 0; i < p; ++i) {
    const ShaEntry* entry = first_stored(current[i].cell_id);
    if (entry != nullptr && entry->sha != current[i].sha) {
      state.ancestor_changes.push_back(fmt::format(
          "Cell `{}` (which this cell depends on) was modified since this cell was last "
          "accepted. Check whether the changes affect this cell's tests, then run `dorv accept`.",
          current[i].cell_id));
    }
  }
  // The own SHA is read at `index` rather than p, so it belongs to this cell even when p points at
  // a cell sharing its id.
  if (const ShaEntry* own = first_stored(cell.id); own != nullptr && own->sha != current[index].sha) {
    state.own_changes.push_back("This cell's source or metadata changed since it was last "
                                "accepted. Review the changes and run `dorv accept` to "
                                "re-baseline.");
  }
  // Any message at all makes the state changed.
  state.kind = state.own_changes.empty() && state.ancestor_changes.empty()
                   ? ShaState::Kind::up_to_date
                   : ShaState::Kind::changed;
  return state;
}

// Builds notebook states the way users reach them: accept some cells, then edit, move, delete,
// insert and rename cells, and now and then damage a stored list by hand.
class NotebookShuffler {
public:
  // A fixed seed makes every run build the same notebooks.
  explicit NotebookShuffler(unsigned seed) : m_random(seed) {}

  // Builds 0 to 8 cells and accepts each one with odd 3 in 4, in order, so each accepted snapshot
  // covers all cells. Then it applies 0 to 3 changes, stopping early if the notebook empties.
  Notebook next() {
    Notebook notebook;
    const std::size_t count = pick(9);
    for (std::size_t i = 0; i < count; ++i) {
      notebook.cells.push_back(new_cell());
    }
    for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
      if (pick(4) != 0) {
        accept_cell(notebook, i);
      }
    }
    const std::size_t changes = pick(4);
    for (std::size_t n = 0; n < changes && !notebook.cells.empty(); ++n) {
      change(notebook);
    }
    return notebook;
  }

private:
  // Uniform in [0, bound - 1]. Every caller passes a bound of at least 1, because `change` only
  // runs on a non-empty notebook.
  std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_random); }

  Cell new_cell() {
    Cell cell;
    // One cell in six is markdown.
    cell.kind = pick(6) == 0 ? CellKind::markdown : CellKind::code;
    // A small pool of ids, so that a cell now and then shares the id of another.
    cell.id = pick(12) == 0 ? "dup" : fmt::format("c{}", m_next_id++);
    // Only three sources are used, so unrelated cells often share a SHA.
    cell.source = {fmt::format("x = {}\n", pick(3))};
    // One cell in five starts with an empty record, which reads as never accepted.
    if (pick(5) == 0) {
      cell.metadata["dorv"] = Json::object();
    }
    return cell;
  }

  void change(Notebook& notebook) {
    auto& cells = notebook.cells;
    const std::size_t at = pick(cells.size());
    // Cases 0 to 6 each have odds 1 in 8; the default takes the remaining eighth.
    switch (pick(8)) {
    case 0:
      cells[at].source = {fmt::format("y = {}\n", pick(100))};
      break;
    case 1:
      // The two indexes may be equal, which leaves the order unchanged.
      std::swap(cells[at], cells[pick(cells.size())]);
      break;
    case 2:
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 3:
      cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), new_cell());
      break;
    case 4:
      // Copying another cell's id, possibly its own, is how repeated ids arise after acceptance.
      cells[at].id = cells[pick(cells.size())].id;
      break;
    case 5: {
      // A snapshot entry edited by hand: a foreign id, a repeated id or a short SHA.
      Json& dorv = cells[at].metadata["dorv"];
      if (!dorv.is_object()) {
        dorv = Json::object();
      }
      Json& shas = dorv["shas"];
      if (!shas.is_array()) {
        shas = Json::array();
      }
      // 0 gives a foreign id, 1 gives a real id and SHA, and 2 gives a real id with a SHA that
      // matches no cell.
      const std::size_t kind = pick(3);
      Json entry = Json{{"cell_id", kind == 0 ? "gone" : cells[pick(cells.size())].id},
                        {"sha", kind == 2 ? "0" : cell_sha(cells[pick(cells.size())])}};
      // The entry may land at any place in the list, including its end.
      shas.insert(shas.begin() + static_cast<std::ptrdiff_t>(pick(shas.size() + 1)), entry);
      break;
    }
    case 6: {
      const std::size_t to = pick(cells.size());
      Cell moved = std::move(cells[at]);
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(at));
      // The target is clamped because the erase shrank the list by one.
      cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(std::min(to, cells.size())),
                   std::move(moved));
      break;
    }
    default:
      if (pick(3) == 0) {
        // A list that does not read makes the whole record read as empty.
        cells[at].metadata["dorv"]["shas"] = Json::array({Json::array({"only one"})});
      } else {
        // A diff field is part of the cell's SHA, so this counts as an edit of the cell.
        cells[at].metadata["dorv"]["diff"] = "not a diff";
      }
      break;
    }
  }

  std::mt19937 m_random;
  std::size_t m_next_id = 0;
};

// Folds the kind and every message into one string, own messages first. One equality then checks
// kind, text and order together.
std::string describe(const ShaState& state) {
  std::string text = fmt::format("kind {}\n", static_cast<int>(state.kind));
  for (const auto& message : state.own_changes) {
    text += "own: " + message + "\n";
  }
  for (const auto& message : state.ancestor_changes) {
    text += "ancestor: " + message + "\n";
  }
  return text;
}

TEST(SnapshotComparison, AgreesWithTheReferenceOnShuffledNotebooks) {
  NotebookShuffler shuffler(20261216);
  std::size_t compared = 0;
  // How often each message was met, by a word of its text, and how often ids repeated.
  std::map<std::string, std::size_t> seen;
  for (int round = 0; round < 3000; ++round) {
    const Notebook notebook = shuffler.next();
    // Built once per notebook and shared by every cell's comparison.
    const NotebookShas shas(notebook.cells);
    seen["repeated ids"] += shas.ids_unique() ? 0 : 1;
    const std::vector<ShaEntry> entries = collect_cell_shas(notebook.cells);
    for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
      // The trace carries the metadata so that a failing state can be rebuilt by hand.
      SCOPED_TRACE(fmt::format("round {} cell {}: {}", round, i, notebook.cells[i].metadata.dump()));
      const std::string want = describe(reference_messages(notebook, i));
      // Each of the three ways of supplying current SHAs must match the reference.
      ASSERT_EQ(describe(sha_change_messages(notebook, i, shas)), want);
      ASSERT_EQ(describe(sha_change_messages(notebook, i, &entries)), want);
      ASSERT_EQ(describe(sha_change_messages(notebook, i)), want);
      // Diagnostics must not depend on how the SHAs were supplied.
      ASSERT_EQ(to_json(cell_diagnostics(notebook, i, shas)),
                to_json(cell_diagnostics(notebook, i, &entries)));
      ++compared;
      const ShaState state = reference_messages(notebook, i);
      seen["own"] += state.own_changes.size();
      for (const auto& message : state.ancestor_changes) {
        // A message is counted under each of these words that it contains.
        for (const char* word : {"deleted", "inserted", "reordered", "modified"}) {
          seen[word] += message.find(word) != std::string::npos ? 1 : 0;
        }
      }
    }
  }
  // The shuffles must reach every kind of change often enough to mean something.
  EXPECT_GT(compared, 10000u);
  // Each kind of change must appear more than 200 times across all rounds.
  for (const char* kind : {"own", "deleted", "inserted", "reordered", "modified", "repeated ids"}) {
    SCOPED_TRACE(kind);
    EXPECT_GT(seen[kind], 200u);
  }
}

} // namespace
} // namespace dorv
