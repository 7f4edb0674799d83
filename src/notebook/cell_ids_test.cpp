/*
 * Tests the repeated-id helpers on cells that have only their ids set: which repeat is found
 * first, the text of the refusal, and how renewal treats the first and later holders of an id.
 */
#include "notebook/cell_ids.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// Every other field of each Cell keeps its default, which is enough because the helpers under test
// read only ids.
std::vector<Cell> cells_with_ids(const std::vector<std::string>& ids) {
  std::vector<Cell> cells(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cells[i].id = ids[i];
  }
  return cells;
}

std::vector<std::string> ids_of(const std::vector<Cell>& cells) {
  std::vector<std::string> ids;
  for (const Cell& cell : cells) {
    ids.push_back(cell.id);
  }
  return ids;
}

TEST(RepeatedCellIds, FirstRepeatInCellOrder) {
  // Ids compare case-sensitively, so "a" and "A" differ. The reported id is the one whose second
  // holder comes first, so x,y,x,y gives "x" and a,b,b,a gives "b".
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"a", "b", "A"}, std::nullopt},
      {{"a", "b", "b", "a"}, "b"},
      {{"x", "y", "x", "y"}, "x"},
  };
  for (const auto& [ids, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(ids));
    EXPECT_EQ(first_repeated_cell_id(cells_with_ids(ids)), want);
  }
}

TEST(RepeatedCellIds, RefusalNamesTheIdAndTheUpgrade) {
  EXPECT_NO_THROW(require_unique_cell_ids(cells_with_ids({"a", "b"}), "nb.ipynb"));
  try {
    // The shown path goes into the hint word for word, spaces included, and the whole message is a
    // single entry of the error chain.
    require_unique_cell_ids(cells_with_ids({"a", "b", "a"}), "my nb.ipynb");
    FAIL() << "repeated ids were accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.chain(), std::vector<std::string>{
                                 "Duplicate Cell ID found: a\nRun `dorv upgrade my nb.ipynb` to "
                                 "give repeated cell IDs fresh ones."});
  }
}

TEST(RepeatedCellIds, LaterRepeatsGetFreshIds) {
  std::vector<Cell> cells = cells_with_ids({"a", "b", "a", "c", "a", "b"});
  // In a,b,a,c,a,b the cells at 2, 4 and 5 repeat an earlier id, so three are renewed while 0, 1
  // and 3 keep theirs.
  EXPECT_EQ(renew_repeated_cell_ids(cells), 3U);
  const std::vector<std::string> ids = ids_of(cells);
  EXPECT_EQ((std::vector<std::string>{ids[0], ids[1], ids[3]}),
            (std::vector<std::string>{"a", "b", "c"}));
  for (const std::size_t i : {2, 4, 5}) {
    EXPECT_EQ(ids[i].size(), 36U) << ids[i];
    EXPECT_TRUE(is_valid_cell_id(ids[i])) << ids[i];
  }
  // A set as large as the list shows the fresh ids differ from each other and from the kept ones.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(first_repeated_cell_id(cells), std::nullopt);

  std::vector<Cell> unique = cells_with_ids({"a", "b"});
  EXPECT_EQ(renew_repeated_cell_ids(unique), 0U);
  EXPECT_EQ(ids_of(unique), (std::vector<std::string>{"a", "b"}));
}

} // namespace
} // namespace dorv
