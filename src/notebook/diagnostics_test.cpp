/*
 * Tests the per-cell diagnostics by building small notebooks of code cells, each with an optional
 * "dorv" metadata record, and sometimes accepting a cell first. Each test compares every
 * diagnostic's type, severity, field and message, in order, against expected rows. The cases cover
 * a missing or unreadable record, diff conflicts, how the missing message depends on what a
 * never-accepted cell holds, a cell's own change being reported before its ancestors' changes, the
 * diff check on its own, the JSON form and the enum names. Calls that take precomputed SHAs are
 * checked against calls that compute them afresh.
 */
#include "notebook/diagnostics.hpp"

#include <gtest/gtest.h>

#include "notebook/shas.hpp"

namespace dorv {
namespace {

// The general missing message, expected when there is no record, when the record does not read, or
// when it holds no test and no non-empty fixtures.
const std::string k_missing =
    "This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided setup, or run "
    "`dorv update` to add fixtures and a test, then `dorv accept` to baseline it.";
// Message of the diff_conflict row, which always carries the field "diff".
const std::string k_conflict = "diff does not apply cleanly to the current source. Regenerate "
                               "the diff or update the source to match.";
// Message of the needs_review warning, expected when the accepted cell's own source changed.
const std::string k_own = "This cell's source or metadata changed since it was last accepted. "
                          "Review the changes and run `dorv accept` to re-baseline.";

// Expected ancestor_modified message, which names the changed cell between backticks.
std::string modified(const std::string& id) {
  return "Cell `" + id +
         "` (which this cell depends on) was modified since this cell was last accepted. Check "
         "whether the changes affect this cell's tests, then run `dorv accept`.";
}

// The good diff turns "x = 1" into "x = 2", so it fits the "x = 1\n" source that every test cell
// here has; the broken diff removes "q = 9", which that source lacks, so it cannot apply.
constexpr const char* k_good_diff = "--- original\n+++ modified\n@@ -1 +1 @@\n-x = 1\n+x = 2\n";
constexpr const char* k_broken_diff = "--- original\n+++ modified\n@@ -1 +1 @@\n-q = 9\n+q = 2\n";

// Makes a code cell whose source is one string; `dorv` is JSON text stored under metadata "dorv",
// and null leaves the cell with no record at all.
Cell code(std::string id, std::string source, const char* dorv = nullptr) {
  Cell cell;
  cell.id = std::move(id);
  cell.source = {std::move(source)};
  if (dorv != nullptr) {
    cell.metadata["dorv"] = Json::parse(dorv);
  }
  return cell;
}

Notebook notebook_of(std::vector<Cell> cells) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  return notebook;
}

// Type, severity, field and message of every diagnostic, in order.
using Row = std::tuple<DiagnosticType, Severity, std::string, std::string>;
// Flattens the diagnostics so that one EXPECT_EQ compares the whole list, order included, and
// prints all of it on a mismatch.
std::vector<Row> rows(const CellStatus& status) {
  std::vector<Row> out;
  for (const auto& d : status.diagnostics) {
    out.emplace_back(d.type, d.severity, d.field, d.message);
  }
  return out;
}

// Rows shared by several cases: both are errors, on the fields "shas" and "diff".
const Row k_missing_row{DiagnosticType::missing, Severity::error, "shas", k_missing};
const Row k_conflict_row{DiagnosticType::diff_conflict, Severity::error, "diff", k_conflict};

// Table of single-cell states; each case optionally accepts the cell before asking for its
// diagnostics.
TEST(CellDiagnostics, StatesOfOneCell) {
  struct Case {
    const char* name;
    const char* dorv; // the record before accepting; null for none
    bool accept;
    std::vector<Row> want;
  };
  // Diffs are passed through Json(...).dump() so that their line feeds are escaped inside the JSON
  // record text.
  const std::string with_good_diff = std::string(R"({"diff": )") + Json(k_good_diff).dump() + "}";
  const std::string with_broken_diff =
      std::string(R"({"diff": )") + Json(k_broken_diff).dump() + "}";
  // The test entry has a name but no source, and the case below expects only the missing row, so
  // this record does not read and its broken diff produces no conflict.
  const std::string unreadable_with_broken_diff =
      std::string(R"({"test": {"name": "t"}, "diff": )") + Json(k_broken_diff).dump() + "}";
  // The c_str() pointers point into the strings above, which outlive the loop.
  const Case cases[] = {
      {"no record", nullptr, false, {k_missing_row}},
      {"record does not read", unreadable_with_broken_diff.c_str(), false, {k_missing_row}},
      {"accepted, diff applies", with_good_diff.c_str(), true, {}},
      {"accepted, diff does not apply", with_broken_diff.c_str(), true, {k_conflict_row}},
      {"never accepted, diff does not apply",
       with_broken_diff.c_str(),
       false,
       {k_missing_row, k_conflict_row}},
      {"accepted, no diff", "{}", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one-cell notebook for each case, so no state carries over from an earlier
    // acceptance.
    Notebook notebook = notebook_of({code("a", "x = 1\n", c.dorv)});
    if (c.accept) {
      // Accepting records a baseline, which is what removes the missing row in the "accepted"
      // cases.
      accept_cell(notebook, 0);
    }
    const CellStatus status = cell_diagnostics(notebook, 0);
    EXPECT_EQ(rows(status), c.want);
    // valid must be false whenever any row is expected; the ancestor test below shows that
    // warnings alone also make it false.
    EXPECT_EQ(status.valid, c.want.empty());
  }
}

// A never-accepted cell gets a missing message that depends on whether its record holds a readable
// test, only fixtures, or neither.
TEST(CellDiagnostics, MissingSaysWhatTheNeverAcceptedCellHolds) {
  const std::string with_test =
      "Tests exist but have never been validated against the current source (no SHA recorded "
      "yet). Check them with `dorv test <notebook> --filter cell:a`, then run `dorv accept "
      "<notebook> --filter cell:a` to lock in the current state.";
  const std::string with_fixtures =
      "Fixtures exist but no test yet, and the cell has never been accepted (no SHA recorded "
      "yet). Add a test with `dorv update` (`dorv scaffold test` prints the fragment), check it "
      "with `dorv test <notebook> --filter cell:a`, then run `dorv accept <notebook> --filter "
      "cell:a` to lock in the current state.";
  // The fixture has all three fields and the test has a name and a source, so records built from
  // them read.
  const char* fixture = R"({"f": {"description": "", "priority": 0, "source": ""}})";
  const std::string test = R"({"name": "t", "source": "assert x\n"})";
  // A test gives the test message whether or not fixtures are present; fixtures alone give the
  // fixtures message; empty fixtures, a diff alone, a test without a source, or an empty record
  // give the general message.
  const struct {
    std::string dorv;
    std::string want;
  } cases[] = {
      {R"({"test": )" + test + "}", with_test},
      {R"({"test": )" + test + R"(, "fixtures": )" + fixture + "}", with_test},
      {R"({"fixtures": )" + std::string(fixture) + "}", with_fixtures},
      {R"({"fixtures": {}})", k_missing},
      {R"({"diff": "--- a\n+++ b\n"})", k_missing},
      {R"({"fixtures": )" + std::string(fixture) + R"(, "test": {"name": "t"}})", k_missing},
      {"{}", k_missing},
  };
  // Every case is checked four ways, with and without precomputed NotebookShas, through
  // cell_diagnostics and through sha_state_diagnostics alone. All four must give the same single
  // row, so the missing row comes from the SHA-state check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dorv);
    const Notebook notebook = notebook_of({code("a", "x = 1\n", c.dorv.c_str())});
    const std::vector<Row> want = {{DiagnosticType::missing, Severity::error, "shas", c.want}};
    EXPECT_EQ(rows(cell_diagnostics(notebook, 0)), want);
    EXPECT_EQ(rows(cell_diagnostics(notebook, 0, NotebookShas(notebook.cells))), want);
    // Wrapping the diagnostics in a CellStatus only lets rows() be reused here.
    EXPECT_EQ(rows(CellStatus{false, sha_state_diagnostics(notebook, 0)}), want);
    EXPECT_EQ(
        rows(CellStatus{false, sha_state_diagnostics(notebook, 0, NotebookShas(notebook.cells))}),
        want);
  }
}

// Cell c uses x and y, and the expected rows name a and b as its ancestors.
TEST(CellDiagnostics, OwnChangeComesBeforeAncestorChanges) {
  Notebook notebook =
      notebook_of({code("a", "x = 1\n"), code("b", "y = 2\n"), code("c", "z = x + y\n")});
  // Only c is accepted; a and b never get a baseline.
  accept_cell(notebook, 2);
  // All three sources change after the acceptance, so c has both its own change and changed
  // ancestors.
  notebook.cells[0].source = {"x = 10\n"};
  notebook.cells[1].source = {"y = 20\n"};
  notebook.cells[2].source = {"z = x * y\n"};
  // The cell's own change comes first, then the ancestors in notebook order, a before b, all as
  // warnings on "shas".
  const std::vector<Row> want = {
      {DiagnosticType::needs_review, Severity::warning, "shas", k_own},
      {DiagnosticType::ancestor_modified, Severity::warning, "shas", modified("a")},
      {DiagnosticType::ancestor_modified, Severity::warning, "shas", modified("b")},
  };
  const CellStatus status = cell_diagnostics(notebook, 2);
  EXPECT_EQ(rows(status), want);
  // Warnings with no errors still make the cell invalid.
  EXPECT_FALSE(status.valid);
  // The SHAs computed once for the whole notebook give the same answer as computing them anew.
  const std::vector<ShaEntry> current = collect_cell_shas(notebook.cells);
  // Passing the collected SHAs by pointer must agree for every index, including a and b, which
  // were never accepted.
  for (std::size_t index = 0; index < notebook.cells.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(rows(cell_diagnostics(notebook, index, &current)),
              rows(cell_diagnostics(notebook, index)));
  }
}

// diff_conflict_diagnostics looks at a cell alone. No record, a null record, a null or non-string
// diff, a diff that applies and an empty diff give nothing. A diff that does not apply or does not
// parse gives a conflict. A record that does not read (shas given as 1) skips the check.
TEST(CellDiagnostics, DiffCheckStandsAlone) {
  const std::string good = "{\"diff\": " + Json(k_good_diff).dump() + "}";
  const std::string broken = "{\"diff\": " + Json(k_broken_diff).dump() + "}";
  const std::string broken_with_bad_shas =
      "{\"shas\": 1, \"diff\": " + Json(k_broken_diff).dump() + "}";
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},
      {"null", false},
      {R"({"diff": null})", false},
      {R"({"diff": 5})", false},
      {good.c_str(), false},
      {broken.c_str(), true},
      {broken_with_bad_shas.c_str(), false},
      {R"({"diff": "@@ -1 +1 @@\n\tx\n"})", true}, // does not parse
      {R"({"diff": ""})", false},
  };
  for (const auto& [dorv, conflicts] : cases) {
    SCOPED_TRACE(dorv == nullptr ? "no record" : dorv);
    // The cell's source is "x = 1\n", so only the broken diff and the unparseable one fail against
    // it.
    const auto found = diff_conflict_diagnostics(code("a", "x = 1\n", dorv));
    EXPECT_EQ(rows(CellStatus{false, found}),
              conflicts ? std::vector<Row>{k_conflict_row} : std::vector<Row>{});
  }
}

// The brace initializers list type, severity, message and then field, which is a different order
// from Row, so "m" is the message and "f" is the field.
TEST(CellDiagnostics, JsonForm) {
  CellStatus status;
  status.valid = false;
  status.diagnostics = {{DiagnosticType::invalid_field, Severity::error, "m", "f"},
                        {DiagnosticType::needs_review, Severity::warning, "n", "shas"}};
  // With an indent of 2 the keys come out in alphabetical order, both in each diagnostic and at
  // the top level.
  EXPECT_EQ(write_json(to_json(status), 2), R"({
  "diagnostics": [
    {
      "field": "f",
      "message": "m",
      "severity": "error",
      "type": "invalid_field"
    },
    {
      "field": "shas",
      "message": "n",
      "severity": "warning",
      "type": "needs_review"
    }
  ],
  "valid": false
})");
  // A default CellStatus is valid and has an empty diagnostics array.
  EXPECT_EQ(write_json(to_json(CellStatus{}), 2),
            "{\n  \"diagnostics\": [],\n  \"valid\": true\n}");
}

// These names are the same strings that filters compare against for diagnostics.type and
// diagnostics.severity.
TEST(CellDiagnostics, Names) {
  const std::pair<DiagnosticType, const char*> types[] = {
      {DiagnosticType::missing, "missing"},
      {DiagnosticType::needs_review, "needs_review"},
      {DiagnosticType::ancestor_modified, "ancestor_modified"},
      {DiagnosticType::diff_conflict, "diff_conflict"},
      {DiagnosticType::invalid_field, "invalid_field"},
  };
  for (const auto& [type, name] : types) {
    EXPECT_STREQ(to_string(type), name);
  }
  EXPECT_STREQ(to_string(Severity::error), "error");
  EXPECT_STREQ(to_string(Severity::warning), "warning");
}

} // namespace
} // namespace dorv
