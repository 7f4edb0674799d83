/*
 * Unit tests for filter parsing and for the selection helpers built on filter_matches. Each test
 * builds a small notebook in memory from code, markdown and raw cells, some with a "dorv" record
 * given as JSON text. It then checks which ids or indices a filter list selects, or which error
 * chain it raises. The tests also pin the evaluation order: values inside a filter and filters
 * inside a list stop at the first decisive result, so a malformed value fails only when it is
 * reached.
 */
#include "notebook/filter.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// Every cell gets the same one-line source, so cells differ only by kind, id and record. The
// "dorv" key is set only when `dorv` text is given, so a test can tell a cell with no record from
// one with an empty record.
Cell cell_of(CellKind kind, std::string id, const char* dorv = nullptr) {
  Cell cell;
  cell.kind = kind;
  cell.id = std::move(id);
  cell.source = {"x = 1\n"};
  if (dorv != nullptr) {
    cell.metadata["dorv"] = Json::parse(dorv);
  }
  return cell;
}

Cell code(std::string id, const char* dorv = nullptr) {
  return cell_of(CellKind::code, std::move(id), dorv);
}

Notebook notebook_of(std::vector<Cell> cells) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  return notebook;
}

// The chain of the error `step` fails with; empty when it succeeds.
template <typename F> std::vector<std::string> failure_of(F&& step) {
  // Only `Error` is caught, so any other exception escapes and fails the test. A step that returns
  // normally yields the empty chain, which no expected failure equals.
  try {
    step();
  } catch (const Error& error) {
    return error.chain();
  }
  return {};
}

using Chain = std::vector<std::string>;

// These failures come from parsing alone, with no notebook involved. A missing colon gives the
// form error. The key must match a known name exactly, with no case folding or trimming, so "
// cell" and "status" are unknown.
TEST(FilterParsing, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"cell", "filter must be in the form 'key:expr', got: cell"},
      {"", "filter must be in the form 'key:expr', got: "},
      {"Cell:a", "unknown filter key: Cell"},
      {" cell:a", "unknown filter key:  cell"},
      {"cell :a", "unknown filter key: cell "},
      {"status:false", "unknown filter key: status"},
      {":a", "unknown filter key: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure_of([&] { parse_filter(text); }), Chain{message});
  }
  // parse_filters stops at the first bad text: "nope" is reported and the later "x:y" never is, so
  // the chain holds one message.
  EXPECT_EQ(failure_of([] {
              parse_filters({"cell:a", "nope", "x:y"});
            }),
            Chain{"filter must be in the form 'key:expr', got: nope"});
}

// Only the first colon splits the key from the expression, so "cell:a:b" keeps "a:b". The
// expression is split on commas and each piece is trimmed, including the non-breaking and
// ideographic spaces in the status case. Empty pieces stay as empty values.
TEST(FilterParsing, KeysAndValues) {
  struct Case {
    const char* text;
    FilterKey key;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"cell:a", FilterKey::cell, {"a"}},
      {"cell:a:b", FilterKey::cell, {"a:b"}},
      {"cell:", FilterKey::cell, {""}},
      {"index: 1 ,, 2..3 ,", FilterKey::index, {"1", "", "2..3", ""}},
      {"test:not null", FilterKey::test, {"not null"}},
      {"fixtures:null", FilterKey::fixtures, {"null"}},
      {"diff:null", FilterKey::diff, {"null"}},
      {"status.valid:\u00a0true\u3000", FilterKey::status_valid, {"true"}},
      {"diagnostics.type:missing,diff_conflict",
       FilterKey::diagnostics_type,
       {"missing", "diff_conflict"}},
      {"diagnostics.severity:error", FilterKey::diagnostics_severity, {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CellFilter filter = parse_filter(c.text);
    EXPECT_EQ(filter.key, c.key);
    EXPECT_EQ(filter.values, c.values);
  }
}

// The indices among 0 to 6 that an index filter with the one `value` selects.
std::vector<std::size_t> indices_selected(const std::string& value) {
  std::vector<Cell> cells;
  // Seven code cells, so every index from 0 to 6 is selectable and each result shows exactly where
  // a range is clipped.
  for (int i = 0; i < 7; ++i) {
    cells.push_back(code("c" + std::to_string(i)));
  }
  const Notebook notebook = notebook_of(std::move(cells));
  std::vector<std::size_t> selected;
  for (const auto& [index, id] :
       matching_code_cell_indices(notebook, {CellFilter{FilterKey::index, {value}}})) {
    selected.push_back(index);
  }
  return selected;
}

// A single value needs plain digits with at most one leading plus. Ranges are clipped to the cells
// present, so "2.." runs to index 6, and "3..1" is empty. An end that does not read selects
// nothing, while an unreadable or negative start, as in "x..2", acts like an open start. The
// 20-digit cases are the largest unsigned 64-bit value and one past it. The first still reads as
// an end; the second selects nothing as an end and acts as an open start.
TEST(IndexFilter, ValueForms) {
  using V = std::vector<std::size_t>;
  const std::pair<const char*, V> cases[] = {
      {"3", {3}},
      {"+3", {3}},
      {"03", {3}},
      {"-3", {}},
      {"+", {}},
      {"-", {}},
      {"", {}},
      {"3a", {}},
      {" 3", {}},
      {"++3", {}},
      {"1..3", {1, 2, 3}},
      {"3..1", {}},
      {"2..", {2, 3, 4, 5, 6}},
      {"..4", {0, 1, 2, 3, 4}},
      {"..+1", {0, 1}},
      {"..", {}},
      {"...", {}},
      {"...2", {}},
      {"..x", {}},
      {"..-1", {}},
      {"x..2", {0, 1, 2}},
      {"-1..2", {0, 1, 2}},
      {"..2..", {}},
      {"1..x", {}},
      {"1...3", {}},
      {"1..3..0", {1, 2, 3}},
      {"5....1", {5, 6}},
      {"18446744073709551615", {}},
      {"..18446744073709551615", {0, 1, 2, 3, 4, 5, 6}},
      {"..18446744073709551616", {}},
      {"18446744073709551616..", {0, 1, 2, 3, 4, 5, 6}},
      {"2..18446744073709551616", {}},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(indices_selected(value), want);
  }
}

// Indices count every cell kind, but only code cells are selected. Index 0 is the markdown cell,
// so nothing matches, and 0..2 covers markdown, "a" and raw yet returns only "a".
TEST(IndexFilter, CountsEveryCellKind) {
  const Notebook notebook = notebook_of(
      {cell_of(CellKind::markdown, "m"), code("a"), cell_of(CellKind::raw, "r"), code("b")});
  using Ids = std::vector<std::string>;
  EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({"index:0"})), Ids{});
  EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({"index:1"})), Ids{"a"});
  EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({"index:0..2"})), Ids{"a"});
  EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({"index:3"})), Ids{"b"});
}

// A record that fails to read counts as empty. So "unreadable", whose test lacks a source, matches
// no part even though its diff is a string. The expectations also treat an empty fixtures object
// as null and an empty-string diff as present. Ids compare case-sensitively, and results follow
// notebook order rather than the order of the values.
TEST(FilterMatching, RecordParts) {
  const Notebook notebook = notebook_of({
      code("bare"),
      code("empty", R"({})"),
      code("full", R"({"fixtures": {"f": {"description": "d", "priority": 0, "source": "s"}},
                       "diff": "", "test": {"name": "t", "source": "s"}})"),
      code("no-fixtures", R"({"fixtures": {}})"),
      code("unreadable", R"({"diff": "d", "test": {"name": "t"}})"),
      code("not-object", R"("text")"),
  });
  using Ids = std::vector<std::string>;
  const std::pair<const char*, Ids> cases[] = {
      {"test:not null", {"full"}},
      {"test:null", {"bare", "empty", "no-fixtures", "unreadable", "not-object"}},
      {"diff:not null", {"full"}},
      {"fixtures:not null", {"full"}},
      {"fixtures:null", {"bare", "empty", "no-fixtures", "unreadable", "not-object"}},
      {"cell:full,bare", {"bare", "full"}},
      {"cell:FULL", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({text})), want);
  }
  // All filters in a list must match, and no cell both lacks a test and has fixtures, so nothing
  // is selected.
  EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({"test:null", "fixtures:not null"})),
            Ids{});
  EXPECT_EQ(matching_code_cell_ids(notebook, {}),
            (Ids{"bare", "empty", "full", "no-fixtures", "unreadable", "not-object"}));
}

// Cells 1 and 2 are accepted, but "a" never is and is reported missing. "c" carries a diff that is
// expected to conflict, so both are errors and only "b" is valid.
TEST(FilterMatching, StatusAndDiagnostics) {
  Notebook notebook =
      notebook_of({code("a"), code("b"), code("c", R"({"diff": "@@ -1 +1 @@\n\tx\n"})")});
  accept_cell(notebook, 1);
  accept_cell(notebook, 2);
  using Ids = std::vector<std::string>;
  const std::pair<const char*, Ids> cases[] = {
      {"status.valid:true", {"b"}},
      {"status.valid:false", {"a", "c"}},
      {"diagnostics.type:missing", {"a"}},
      {"diagnostics.type:diff_conflict,missing", {"a", "c"}},
      {"diagnostics.type:invalid_field", {}},
      {"diagnostics.type:no_such_type", {}},
      {"diagnostics.severity:error", {"a", "c"}},
      {"diagnostics.severity:warning", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({text})), want);
  }
  // Once the first cell's source changes, the accepted cells "b" and "c" are expected to report a
  // warning.
  notebook.cells[0].source = {"x = 2\n"};
  EXPECT_EQ(matching_code_cell_ids(notebook, parse_filters({"diagnostics.severity:warning"})),
            (Ids{"b", "c"}));
}

// The cell has a test, so "test:null" does not match and evaluation moves on to "bad", which
// raises. Each case uses a fresh context, and the notebook walk must surface the same single
// message.
TEST(FilterMatching, BadValuesFailWhenReached) {
  const Notebook notebook = notebook_of({code("a", R"({"test": {"name": "t", "source": ""}})")});
  const std::pair<const char*, const char*> cases[] = {
      {"test:none", "expected 'null' or 'not null', got: none"},
      {"diff:Null", "expected 'null' or 'not null', got: Null"},
      {"fixtures:", "expected 'null' or 'not null', got: "},
      {"status.valid:TRUE", "status.valid expects 'true' or 'false', got: TRUE"},
      {"test:null,bad", "expected 'null' or 'not null', got: bad"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    FilterContext context(notebook);
    const auto filters = parse_filters({text});
    EXPECT_EQ(failure_of([&] { filter_matches(filters, context, 0); }), Chain{message});
    EXPECT_EQ(failure_of([&] { matching_code_cell_ids(notebook, filters); }), Chain{message});
  }
}

TEST(FilterMatching, ValuesAndFiltersAreEvaluatedLazily) {
  const Notebook notebook = notebook_of(
      {code("a", R"({"test": {"name": "t", "source": ""}})"), cell_of(CellKind::markdown, "m")});
  const std::vector<std::vector<std::string>> decided = {
      {"test:not null,bad"},           // the first value matches
      {"cell:other", "test:bad"},      // the first filter fails
      {"index:0,1", "status.valid:x"}, // the first filter matches, so the second is evaluated
  };
  // One context serves all four calls; it refers to `notebook`, which must outlive it.
  FilterContext context(notebook);
  EXPECT_TRUE(filter_matches(parse_filters(decided[0]), context, 0));
  EXPECT_FALSE(filter_matches(parse_filters(decided[1]), context, 0));
  EXPECT_EQ(failure_of([&] { filter_matches(parse_filters(decided[2]), context, 0); }),
            Chain{"status.valid expects 'true' or 'false', got: x"});
  EXPECT_TRUE(filter_matches({}, context, 0));
  // A notebook without code cells evaluates nothing.
  const Notebook prose = notebook_of({cell_of(CellKind::markdown, "m")});
  EXPECT_TRUE(matching_code_cell_ids(prose, parse_filters({"test:bad"})).empty());
}

// "a" has a test, so its first value matches and it is converted. "b" has none, so "bad" is
// reached and the error aborts the walk after exactly one conversion.
TEST(Selections, FirstErrorStopsTheWalk) {
  const Notebook notebook =
      notebook_of({code("a", R"({"test": {"name": "t", "source": ""}})"), code("b")});
  const auto filters = parse_filters({"test:not null,bad"});
  int converted = 0;
  const auto count = [&](FilterContext&, std::size_t) {
    ++converted;
    return Json();
  };
  EXPECT_EQ(failure_of([&] { matching_cell_views(notebook, filters, count); }),
            Chain{"expected 'null' or 'not null', got: bad"});
  EXPECT_EQ(converted, 1);
}

TEST(Selections, TestCellsAndAcceptFlags) {
  const Notebook notebook = notebook_of({
      cell_of(CellKind::markdown, "m"),
      code("a", R"({"test": {"name": "first", "source": ""}})"),
      code("b"),
      code("c", R"({"test": {"name": "third", "source": ""}})"),
  });
  // Cells without a test are skipped, and the reported index counts the markdown cell, so "a" is
  // at 1 and "c" at 3.
  const auto targets = matching_test_cells(notebook, {});
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ((std::tuple{targets[0].cell_id, targets[0].index, targets[0].test_name}),
            (std::tuple{std::string("a"), std::size_t{1}, std::string("first")}));
  EXPECT_EQ((std::tuple{targets[1].cell_id, targets[1].index, targets[1].test_name}),
            (std::tuple{std::string("c"), std::size_t{3}, std::string("third")}));
  // Cells without a test are not evaluated, so a bad value they would reach raises nothing.
  const Notebook untested = notebook_of({code("b")});
  EXPECT_TRUE(matching_test_cells(untested, parse_filters({"diff:bad"})).empty());

  using Flags = std::vector<std::pair<std::size_t, bool>>;
  // With `all` false, every code cell is still listed, flagged by whether both filters match; only
  // "c" at 3 qualifies. With `all` true, each one is flagged true and no filter is evaluated,
  // since "test:bad" would otherwise fail on "a".
  EXPECT_EQ(matching_code_cells(notebook, parse_filters({"index:2..3", "cell:c"}), false),
            (Flags{{1, false}, {2, false}, {3, true}}));
  EXPECT_EQ(matching_code_cells(notebook, parse_filters({"test:bad"}), true),
            (Flags{{1, true}, {2, true}, {3, true}}));
}

} // namespace
} // namespace dorv
