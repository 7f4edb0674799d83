/*
 * Finds, rejects or renews cell ids that an earlier cell in the list already has.
 * require_unique_cell_ids rests on the scan in first_repeated_cell_id, while
 * renew_repeated_cell_ids rewrites the repeats in place.
 */
#include "notebook/cell_ids.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "base/error.hpp"

namespace dorv {
namespace {

constexpr std::string_view k_upgrade_hint = "Run `dorv upgrade {}` to give repeated cell IDs "
                                            "fresh ones.";

} // namespace

std::optional<std::string> first_repeated_cell_id(const std::vector<Cell>& cells) {
  // The views point into the cells' own ids, which stay alive and unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  for (const Cell& cell : cells) {
    if (!seen.insert(cell.id).second) {
      return cell.id;
    }
  }
  return std::nullopt;
}

void require_unique_cell_ids(const std::vector<Cell>& cells, std::string_view shown) {
  if (const std::optional<std::string> repeated = first_repeated_cell_id(cells)) {
    fail(fmt::format(k_duplicate_cell_id, *repeated) + "\n" + fmt::format(k_upgrade_hint, shown));
  }
}

std::size_t renew_repeated_cell_ids(std::vector<Cell>& cells) {
  // Seeding with every id first means a fresh id can never equal any id already in the list,
  // whether held earlier or later.
  std::unordered_set<std::string> taken;
  for (const Cell& cell : cells) {
    taken.insert(cell.id);
  }
  std::unordered_set<std::string> kept;
  std::size_t renewed = 0;
  for (Cell& cell : cells) {
    if (kept.insert(cell.id).second) {
      continue;
    }
    std::string fresh = generate_cell_id();
    while (taken.contains(fresh)) {
      fresh = generate_cell_id();
    }
    taken.insert(fresh);
    kept.insert(fresh);
    cell.id = std::move(fresh);
    ++renewed;
  }
  return renewed;
}

} // namespace dorv
