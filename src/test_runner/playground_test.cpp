/*
 * Tests `build_playground_script` on small in-memory notebooks made by `cell_of` and
 * `notebook_of`, comparing the whole script text: replay order and the interactive ending, diff
 * replay and its error chain, and escaped line breaks in comment lines.
 */
#include "test_runner/playground.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "notebook/diff_utils.hpp"

namespace dorv {
namespace {

Cell cell_of(CellKind kind, std::string id, std::string source, Json dorv = nullptr) {
  Cell cell;
  cell.kind = kind;
  cell.id = std::move(id);
  cell.source = source_pieces(source);
  // A null `dorv` leaves no "dorv" key, so the cell has no record.
  if (!dorv.is_null()) {
    cell.metadata["dorv"] = std::move(dorv);
  }
  return cell;
}

Notebook notebook_of(std::vector<Cell> cells) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  return notebook;
}

Json fixture(std::int64_t priority, const char* source) {
  return {{"description", "d"}, {"priority", priority}, {"source", source}};
}

TEST(PlaygroundScript, ReplaysFixturesAndCellsInOneNamespace) {
  // "one" (priority 1) is listed after "two" (priority 2) in the JSON, yet its step comes first.
  const Json fixtures = {
      {"fixtures", {{"two", fixture(2, "b = 2\n")}, {"one", fixture(1, "a = 1")}}}};
  const Notebook notebook = notebook_of({
      cell_of(CellKind::markdown, "m1", "# title"),
      cell_of(CellKind::code, "c1", "print(\"hi\")\n"),
      cell_of(CellKind::code, "c2", "x = a + b\nprint(x)", fixtures),
      cell_of(CellKind::code, "c3", "after = 1"),
  });
  struct Case {
    const char* name;
    std::size_t target;
    PlaygroundMode mode;
    const char* want;
  };
  // Target 1 is c1 because the markdown cell at index 0 counts; c3, after every target, never
  // appears.
  const Case cases[] = {
      {"first code cell", 1, PlaygroundMode::non_interactive, R"py(_dorv_ns = {}

# Cell: c1
exec("print(\"hi\")\n", _dorv_ns)
)py"},
      {"fixtures by priority before their cell", 2, PlaygroundMode::non_interactive,
       R"py(_dorv_ns = {}

# Cell: c1
exec("print(\"hi\")\n", _dorv_ns)

# Fixture: c2 / one
exec("a = 1", _dorv_ns)

# Fixture: c2 / two
exec("b = 2\n", _dorv_ns)

# Cell: c2
exec("x = a + b\nprint(x)", _dorv_ns)
)py"},
      {"interactive console", 1, PlaygroundMode::interactive, R"py(import code as _dorv_code
_dorv_ns = {}

# Cell: c1
exec("print(\"hi\")\n", _dorv_ns)

_dorv_code.interact(
    local=_dorv_ns,
    banner="dorv playground — " + "nb/\"a\".ipynb" + " (up to cell " + "c1" + ")\n",
    exitmsg="",
)
)py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes in the banner path show up escaped in the interactive banner.
    EXPECT_EQ(build_playground_script(notebook, c.target, c.mode, "nb/\"a\".ipynb", "c1"), c.want);
  }
}

TEST(PlaygroundScript, AppliesDiffsAndFailsWhenOneDoesNotApply) {
  // The diff turns "x = 1\n" into "x = 2\n", and the replayed step executes the patched text.
  const std::string diff = compute_diff("x = 1\n", "x = 2\n").value();
  const Notebook patched =
      notebook_of({cell_of(CellKind::code, "c1", "x = 1\n", {{"diff", diff}})});
  EXPECT_EQ(build_playground_script(patched, 0, PlaygroundMode::non_interactive, "", ""),
            "_dorv_ns = {}\n\n# Cell: c1\nexec(\"x = 2\\n\", _dorv_ns)\n");

  // The same diff cannot apply to "y = 1\n"; c1 lies before the target c2, so the whole build
  // fails.
  const Notebook broken = notebook_of({cell_of(CellKind::code, "c1", "y = 1\n", {{"diff", diff}}),
                                       cell_of(CellKind::code, "c2", "z = 1\n")});
  try {
    build_playground_script(broken, 1, PlaygroundMode::non_interactive, "", "");
    ADD_FAILURE() << "build succeeded";
  } catch (const Error& error) {
    // The chain holds the cell's context line, then the underlying failure, of which only the
    // prefix is checked.
    ASSERT_EQ(error.chain().size(), 2u);
    EXPECT_EQ(error.chain()[0], "applying diff for cell `c1`");
    EXPECT_TRUE(error.chain()[1].starts_with("failed to ")) << error.chain()[1];
  }
}

TEST(PlaygroundScript, CommentsStayOnOneLine) {
  // The fixture name holds a \n and a \r; empty sources still give exec("") steps.
  const Json fixtures = {{"fixtures", {{"db\nsetup\r", fixture(0, "")}}}};
  const Notebook notebook = notebook_of({cell_of(CellKind::code, "c1", "", fixtures)});
  EXPECT_EQ(build_playground_script(notebook, 0, PlaygroundMode::non_interactive, "", ""),
            "_dorv_ns = {}\n\n# Fixture: c1 / db\\nsetup\\r\nexec(\"\", _dorv_ns)\n\n"
            "# Cell: c1\nexec(\"\", _dorv_ns)\n");
}

} // namespace
} // namespace dorv
