/*
 * Tests for the editor write-back: small source notebooks are built from helper cells, turned into
 * an editor notebook by build_editor_notebook, edited cell by cell, and then checked against what
 * save_editor_notebook, gather_sections, the two cell readers and the two checks produce. Warnings
 * are collected through a sink into one string, so a test can require that there are none or
 * compare them exactly. save_editor_notebook changes `source` in place, so tests that compare
 * before and after keep a copy first. Every record it writes gains a fresh "shas" snapshot, so
 * tests either rebuild that list from the copy or erase it before comparing.
 */
#include "editor/save.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "editor/editor_notebook.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// Every helper cell passes through here. Its text goes through source_pieces, the same call the
// tests later use to set edited text, so expected and built cells are stored the same way.
Cell cell_of(CellKind kind, std::string id, std::string_view source, Json metadata) {
  Cell cell;
  cell.kind = kind;
  cell.id = std::move(id);
  cell.source = source_pieces(source);
  cell.metadata = std::move(metadata);
  // Only code cells carry an execution count; it is set to null, as for a cell never run, while
  // markdown and raw cells keep the default.
  if (kind == CellKind::code) {
    cell.execution_count = nullptr;
  }
  return cell;
}

// A code cell whose metadata holds `dorv`, parsed as JSON, under "dorv". A null pointer gives
// empty metadata with no "dorv" key, while the text "null" stores a JSON null under the key, which
// the record check treats as a record that does not read.
Cell code(std::string id, std::string_view source, const char* dorv = nullptr) {
  Json metadata = Json::object();
  if (dorv != nullptr) {
    metadata["dorv"] = Json::parse(dorv);
  }
  return cell_of(CellKind::code, std::move(id), source, std::move(metadata));
}

// A markdown cell with empty metadata, so it never carries a record.
Cell markdown(std::string id, std::string_view source) {
  return cell_of(CellKind::markdown, std::move(id), source, Json::object());
}

// A cell of the editor notebook with the given role (none when `role` is null).
Cell editor_cell(CellKind kind, const char* role, std::string_view source,
                 const char* cell_id = nullptr) {
  // The editor marker is built only from the arguments given, so a role-less cell with a cell_id
  // still gets one.
  Json editor = Json::object();
  if (role != nullptr) {
    editor["role"] = role;
  }
  if (cell_id != nullptr) {
    editor["cell_id"] = cell_id;
  }
  Json metadata = Json::object();
  // With neither a role nor a cell_id the cell gets no "dorv" key at all, which is how the tests
  // make role-less editor cells.
  if (role != nullptr || cell_id != nullptr) {
    metadata["dorv"] = Json{{"editor", editor}};
  }
  // The id comes from the hash of the text modulo 100000, so two cells with equal text get the
  // same id; tests that need a cell's id read it from the built notebook, as the warning in
  // GatherSections does with cells[7].
  return cell_of(kind, "e" + std::to_string(std::hash<std::string_view>{}(source) % 100000), source,
                 std::move(metadata));
}

// A section header naming the source cell `cell_id`; a null `cell_id` makes a header without one,
// whose section then takes the header cell's own id.
Cell header(const char* cell_id) {
  return editor_cell(CellKind::markdown, "section-header", "## header", cell_id);
}

// Only the cells are set; the notebook metadata stays default, so a notebook made here carries no
// record of source SHAs.
Notebook notebook_of(std::vector<Cell> cells) {
  Notebook notebook;
  notebook.cells = std::move(cells);
  return notebook;
}

// Collects the write-back's warnings.
struct Warnings {
  // The lines as received, each ending in its own line break; an empty string means no warning was
  // given.
  std::string text;
  WarningSink sink() {
    // The lambda captures `this`, so the Warnings object must outlive every call made through the
    // sink; each test keeps it in the same scope as the save it watches.
    return [this](const std::string& line) { text += line; };
  }
};

// The message of the Error that check_source_unchanged throws, or "" when the check passes. Each
// conflict must come as a single error, with no chained causes.
std::string conflict_message(const Notebook& source, const Notebook& editor) {
  try {
    check_source_unchanged(source, editor);
  } catch (const Error& error) {
    EXPECT_EQ(error.chain().size(), 1U);
    return error.message();
  }
  return "";
}

// The expected conflict message: the heading, each change on its own line indented by two spaces,
// then a blank line and the advice to force. For example conflict({"x"}) gives "...was run:\n
// x\n\nUse ...".
std::string conflict(std::initializer_list<const char*> lines) {
  std::string text = "Cannot apply: source notebook has changed since `edit` was run:";
  for (const char* line : lines) {
    text += fmt::format("\n  {}", line);
  }
  return text + "\n\nUse `dorv edit --continue --force` to discard source changes and apply "
                "anyway.";
}

// Each case replaces the whole metadata. Both readers return a value only when the value is a JSON
// string: a missing key, a null "dorv", an array where the editor object belongs, a number or a
// null all give nullopt.
TEST(EditorMarker, RoleAndCellIdAreReadOnlyAsStrings) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({})", std::nullopt},
      {R"({"dorv": null})", std::nullopt},
      {R"({"dorv": {"editor": []}})", std::nullopt},
      {R"({"dorv": {"editor": {"role": 3, "cell_id": null}}})", std::nullopt},
      {R"({"dorv": {"editor": {"role": "x", "cell_id": "x"}}})", "x"},
  };
  for (const auto& [metadata, want] : cases) {
    SCOPED_TRACE(metadata);
    Cell cell = code("c", "");
    cell.metadata = Json::parse(metadata);
    EXPECT_EQ(editor_role(cell), want);
    EXPECT_EQ(editor_cell_id(cell), want);
  }
}

// The editor is built once from `built`, so its record holds the SHAs of cells a, m and b; each
// case then supplies different source cells. Tags and a "shas" key in the record do not count as
// changes, but a "diff" does. Cell b replaced by a cell "new" with the same text is reported as a
// deletion plus an insertion, not an edit, and a pure reordering gives the single ordering
// message.
TEST(ConflictCheck, ReportsEveryChangeOfTheSource) {
  const Notebook built = notebook_of({code("a", "1"), markdown("m", "text"), code("b", "2")});
  const Notebook editor = build_editor_notebook(built, "p");
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", built.cells, ""},
      {"outputs and other metadata do not count",
       {cell_of(CellKind::code, "a", "1", Json{{"tags", {"t"}}}), markdown("m", "text"),
        code("b", "2", R"({"shas": []})")},
       ""},
      {"deleted and inserted",
       {code("a", "1"), markdown("m", "text"), code("new", "2"), markdown("m2", "x")},
       conflict({"cell 'b' was deleted from the source notebook",
                 "cell 'new' was inserted into the source notebook",
                 "cell 'm2' was inserted into the source notebook"})},
      {"markdown inserted",
       {markdown("top", "t"), code("a", "1"), markdown("m", "text"), code("b", "2")},
       conflict({"cell 'top' was inserted into the source notebook"})},
      {"swapped",
       {code("a", "1"), code("b", "2"), markdown("m", "text")},
       conflict({"cell ordering changed in the source notebook"})},
      {"edited",
       {code("a", "1"), markdown("m", "changed"), code("b", "22")},
       conflict({"cell 'm' source changed since `edit` was run",
                 "cell 'b' source changed since `edit` was run"})},
      {"record changed",
       {code("a", "1", R"({"diff": ""})"), markdown("m", "text"), code("b", "2")},
       conflict({"cell 'a' source changed since `edit` was run"})},
  };
  // SCOPED_TRACE tags each failure with the case name, since every case is compared in this one
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflict_message(notebook_of(c.cells), editor), c.want);
  }
}

// Each editor metadata lacks a readable list of source SHAs: no record, a non-object, a null, an
// object in place of the list, or entries without a "sha". The editor has no cells while the
// source has one, yet the check passes, since there is nothing to compare with.
TEST(ConflictCheck, NothingToCompareWithoutARecord) {
  const Notebook source = notebook_of({code("a", "1")});
  for (const char* metadata : {R"({})", R"({"dorv": 1})", R"({"dorv": {"editor": null}})",
                               R"({"dorv": {"editor": {"source_shas": {}}}})",
                               R"({"dorv": {"editor": {"source_shas": [{"cell_id": "x"}]}}})"}) {
    SCOPED_TRACE(metadata);
    Notebook editor;
    editor.metadata = Json::parse(metadata);
    EXPECT_EQ(conflict_message(source, editor), "");
  }
}

// Every case passes cell_id "cell" and n = 2, so a missing name becomes "fixture_cell_2" and a
// missing or unreadable priority becomes 2. Values are trimmed, a tab may follow the colon, and
// "\r\n" is dropped from header lines but kept in the source. A later header line replaces an
// earlier one even when it does not parse, so "# priority: many" after "# priority: 3" gives 2.
// The priority takes at most one sign and must fit in int64: 9223372036854775808, "1.0", "- 1" and
// a lone "+" all fall back to 2. The first line that is not a header starts the source, and a
// header line must start at column 0.
TEST(FixtureCell, HeaderLinesThenSource) {
  const struct {
    const char* text;
    ParsedFixture want;
  } cases[] = {
      {"# fixture: db\n# description: a database \n# priority: -3\nconn = 1\n",
       {"db", "a database", "conn = 1\n", -3}},
      {"# fixture: \n# description: \n# priority: 0", {"", "", "", 0}},
      {"conn = 1", {"fixture_cell_2", "", "conn = 1", 2}},
      {"", {"fixture_cell_2", "", "", 2}},
      {"# priority: +7\r\n# fixture:\tx\r\nbody\r\n", {"x", "", "body\r\n", 7}},
      {"# fixture: a\n# priority: 3\n# priority: many\nbody", {"a", "", "body", 2}},
      {"# fixture: a\n# fixture: b\n# description: one\n# description: two\n\nbody",
       {"b", "two", "\nbody", 2}},
      {"# priority: 9223372036854775807\nx", {"fixture_cell_2", "", "x", INT64_MAX}},
      {"# priority: -9223372036854775808\nx", {"fixture_cell_2", "", "x", INT64_MIN}},
      {"# priority: 9223372036854775808\nx", {"fixture_cell_2", "", "x", 2}},
      {"# priority: 1.0\nx", {"fixture_cell_2", "", "x", 2}},
      {"# priority: - 1\nx", {"fixture_cell_2", "", "x", 2}},
      {"# priority: +-1\nx", {"fixture_cell_2", "", "x", 2}},
      {"# priority: -+1\nx", {"fixture_cell_2", "", "x", 2}},
      {"# priority: +\nx", {"fixture_cell_2", "", "x", 2}},
      {"# priority: -0\nx", {"fixture_cell_2", "", "x", 0}},
      {"# priority:\nx", {"fixture_cell_2", "", "x", 2}},
      {" # fixture: indented\nx", {"fixture_cell_2", "", " # fixture: indented\nx", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The kind of cell and its own id do not matter here; only the text, the section cell_id and n
    // shape the result.
    const ParsedFixture got = parse_fixture_cell(code("f", c.text), "cell", 2);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.description, c.want.description);
    EXPECT_EQ(got.source, c.want.source);
    EXPECT_EQ(got.priority, c.want.priority);
  }
}

// Each case starts with "old" in both fields, to show that parse_test_cell always overwrites them.
// Only an exact first line "%%dorv_skip" is skipped, and the "# test:" line must follow it
// directly: "%%dorv_skipped" or a blank line in between leaves the whole text as source under
// "<unnamed>". An empty "# test:" followed by a line takes that line as the name while it also
// stays in the source; at the end of the text it gives "".
TEST(TestCell, SkipLineTestLineAndSource) {
  const struct {
    const char* text;
    const char* name;
    const char* source;
  } cases[] = {
      {"%%dorv_skip\n# test: my_test\nassert x == 1", "my_test", "assert x == 1"},
      {"%%dorv_skip\n# test:\ncheck()\n", "check()", "check()\n"},
      {"assert x == 1", "<unnamed>", "assert x == 1"},
      {"%%dorv_skip", "<unnamed>", ""},
      {"%%dorv_skip\n# test: <unnamed>", "<unnamed>", ""},
      {"# test:   spaced  \r\nbody\n", "spaced", "body\n"},
      {"# test:", "", ""},
      {"%%dorv_skipped\n# test: t\nx", "<unnamed>", "%%dorv_skipped\n# test: t\nx"},
      {"%%dorv_skip\n\n# test: t\nx", "<unnamed>", "\n# test: t\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EditorSection section;
    section.test_name = "old";
    section.test_source = "old";
    parse_test_cell(section, code("t", c.text));
    EXPECT_EQ(section.test_name, c.name);
    EXPECT_EQ(section.test_source, c.source);
  }
}

// Each gathered section as one line: "cell_id | fixture names and priorities | patched | test".
std::vector<std::string> section_lines(const std::vector<EditorSection>& sections) {
  std::vector<std::string> lines;
  for (const EditorSection& section : sections) {
    std::string fixtures;
    for (const ParsedFixture& fixture : section.fixtures) {
      fixtures += fmt::format("{}:{}={} ", fixture.name, fixture.priority, fixture.source);
    }
    lines.push_back(fmt::format("{} | {}| {} | {}: {}", section.cell_id, fixtures,
                                section.patched_source.value_or("<none>"),
                                section.test_name.value_or("<none>"),
                                section.test_source.value_or("<none>")));
  }
  return lines;
}

// Cells before the first header, and the setup cell, belong to no section. In section a the guide
// is dropped silently, while the markdown cell of role "other" is dropped with a warning. The
// fixture whose body is only whitespace is not kept, so n is still 0 for the role-less "loose = 1"
// cell, which becomes fixture_a_0 with priority 0. The raw cell of role "fixture" is read as a
// fixture with n = 1. The markdown test cell comes last, so its t2 wins.
TEST(GatherSections, RolesDecideWhatACellGives) {
  // A header with no cell_id: its section takes the cell's own id, set here to "own-id".
  Cell no_id_header = editor_cell(CellKind::markdown, "section-header", "## h");
  no_id_header.id = "own-id";
  const Notebook editor = notebook_of({
      editor_cell(CellKind::code, nullptr, "before any section"),
      editor_cell(CellKind::code, "setup", "import dorv"),
      header("a"),
      editor_cell(CellKind::markdown, "guide", "guide"),
      editor_cell(CellKind::code, "fixture", "# fixture: blank\n# priority: 0\n  \n"),
      editor_cell(CellKind::code, nullptr, "loose = 1"),
      editor_cell(CellKind::raw, "fixture", "# fixture: raw\nr = 1"),
      editor_cell(CellKind::markdown, "other", "note"),
      editor_cell(CellKind::code, "patched-source", "a = 1\n"),
      editor_cell(CellKind::code, nullptr, "first()"),
      editor_cell(CellKind::code, nullptr, "second()"),
      editor_cell(CellKind::code, "test", "# test: t1\none"),
      editor_cell(CellKind::markdown, "test", "# test: t2\ntwo"),
      no_id_header,
      editor_cell(CellKind::code, "source", "s = 1\n"),
      editor_cell(CellKind::code, "source", "s = 2\n"),
      header("c"),
      editor_cell(CellKind::code, "unknown-role", "tail = 1"),
  });
  // The test cells of section a bring two "multiple test cells" warnings, one after the other,
  // after the warning for the ignored non-code cell.
  Warnings warnings;
  const std::vector<EditorSection> sections = gather_sections(editor, warnings.sink());
  // Section own-id has two "source" cells and keeps the later text as its patched source. Section
  // c has no such cell and is closed with an empty patched source, while its unknown-role code
  // cell becomes fixture_c_0.
  const std::vector<std::string> want = {
      "a | fixture_a_0:0=loose = 1 raw:1=r = 1 | a = 1\n | t2: two",
      "own-id | | s = 2\n | <none>: <none>",
      "c | fixture_c_0:0=tail = 1 |  | <none>: <none>",
  };
  EXPECT_EQ(section_lines(sections), want);
  EXPECT_EQ(warnings.text,
            fmt::format("warning: non-code cell '{}' inside section 'a' will be ignored\n"
                        "warning: section 'a' has multiple test cells; only the last one will be "
                        "used\n"
                        "warning: section 'a' has multiple test cells; only the last one will be "
                        "used\n",
                        editor.cells[7].id));
}

// The record of each source cell, "-" for a cell without the key.
std::vector<std::string> records(const Notebook& notebook) {
  // Compared as dumped text, so a test sees any difference in a record, key order included, as
  // well as records added or removed.
  std::vector<std::string> lines;
  for (const Cell& cell : notebook.cells) {
    lines.push_back(cell.metadata.contains("dorv") ? cell.metadata["dorv"].dump() : "-");
  }
  return lines;
}

// The first `count` entries of the source's SHAs. The tests expect a record's snapshot to cover
// the cells up to and including its own cell: the record of the third cell holds 3 entries.
// `count` must not exceed the number of entries collect_cell_shas returns.
Json shas_json(const Notebook& notebook, std::size_t count) {
  Json list = Json::array();
  const std::vector<ShaEntry> shas = collect_cell_shas(notebook.cells);
  for (std::size_t i = 0; i < count; ++i) {
    list.push_back(Json{{"cell_id", shas[i].cell_id}, {"sha", shas[i].sha}});
  }
  return list;
}

// The "full" record holds two fixtures (one whose source is only whitespace), a diff that applies,
// a test and an unknown key "mine". The editor comes back untouched.
TEST(WriteBack, UneditedEditorKeepsTheRecords) {
  const std::string diff = *compute_diff("y = 2\n", "y = 3\n");
  const Json full = {{"fixtures",
                      {{"db", {{"description", "the db"}, {"priority", 1}, {"source", "db = 1\n"}}},
                       {"blank", {{"description", ""}, {"priority", 0}, {"source", "  \n"}}}}},
                     {"diff", diff},
                     {"test", {{"name", "t"}, {"source", "assert y == 3\n"}}},
                     {"mine", {{"kept", true}}}};
  Notebook source =
      notebook_of({markdown("m", "# T"), code("bare", "x = 1\n"),
                   code("full", "y = 2\n", full.dump().c_str()), code("empty", "z = 3\n", "{}")});
  // Called before the copy is taken, so `before` already holds whatever it does to cell 2.
  accept_cell(source, 2);
  // The copy gives the SHAs the new snapshots must hold and the texts that must not change.
  const Notebook before = source;
  const Notebook editor = build_editor_notebook(source, "p");
  Warnings warnings;
  save_editor_notebook(source, editor, warnings.sink());
  EXPECT_EQ(warnings.text, "");

  // Every part stays as stored, the blank fixture included; only the snapshot is new.
  Json want_full = full;
  // Cells without a record ("m", and "bare" with no metadata) stay without one, while the empty
  // record of "empty" gains only its snapshot.
  want_full["shas"] = shas_json(before, 3);
  const Json want_empty = {{"shas", shas_json(before, 4)}};
  EXPECT_EQ(records(source),
            (std::vector<std::string>{"-", "-", want_full.dump(), want_empty.dump()}));
  // No cell's text changes, and each cell that now has a record reports its SHAs as up to date.
  for (std::size_t i = 0; i < source.cells.size(); ++i) {
    EXPECT_EQ(source.cells[i].source, before.cells[i].source);
    if (source.cells[i].metadata.contains("dorv")) {
      EXPECT_EQ(sha_change_messages(source, i).kind, ShaState::Kind::up_to_date) << i;
    }
  }
}

TEST(WriteBack, UneditedEditorKeepsWhatItsCellsCannotShow) {
  // Each of these parts would read back from its cells as something else; untouched, it stays
  // as stored. Only the editor marker goes.
  const std::string stale = *compute_diff("y = 2\n", "y = 3\n");
  // In order: a test whose source is only whitespace, one with an empty name, one whose source is
  // a list of pieces, a fixture name and description with outer spaces, a description holding a
  // line break, a source beginning with a header line, the array form of a fixture next to one
  // with an extra key, an empty fixtures object, null parts, a diff that does not apply, a diff
  // that does, and a record holding an editor marker beside an unknown key.
  const Json cases[] = {
      {{"test", {{"name", "t"}, {"source", "  \n"}}}},
      {{"test", {{"name", ""}, {"source", "\ncheck()\n"}}}},
      {{"test", {{"name", "t"}, {"source", {"assert ", "y\n"}}}}},
      {{"fixtures", {{" f ", {{"description", " d "}, {"priority", 1}, {"source", "f\n"}}}}}},
      {{"fixtures", {{"f", {{"description", "one\ntwo"}, {"priority", 4}, {"source", "f\n"}}}}}},
      {{"fixtures",
        {{"f", {{"description", ""}, {"priority", 1}, {"source", "# priority: 9\n"}}}}}},
      {{"fixtures",
        {{"f", {"d", 1, {"f = ", "1\n"}}},
         {"g", {{"description", ""}, {"priority", 1}, {"source", ""}, {"extra", 1}}}}}},
      {{"fixtures", Json::object()}},
      {{"fixtures", nullptr}, {"diff", nullptr}, {"test", nullptr}},
      {{"diff", stale}},
      {{"diff", "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-y = 3\n+y = 4\n \n"}},
      {{"editor", {{"role", "source"}}}, {"mine", 1}},
  };
  for (const Json& record : cases) {
    SCOPED_TRACE(record.dump());
    // The cell text "y = 3\n\n" is the text the stale diff's "+y = 3" side and the other diff's
    // "-y = 3" side refer to.
    Notebook source = notebook_of({code("a", "y = 3\n\n", record.dump().c_str())});
    const Notebook editor = build_editor_notebook(source, "p");
    Warnings warnings;
    save_editor_notebook(source, editor, warnings.sink());
    EXPECT_EQ(warnings.text, "");
    // The snapshot is always added, and it is erased before comparing because it depends on the
    // cell, not on the case.
    Json got = source.cells[0].metadata["dorv"];
    EXPECT_TRUE(got.contains("shas"));
    got.erase("shas");
    Json want = record;
    // The editor marker is the only stored key the write-back removes.
    want.erase("editor");
    EXPECT_EQ(got, want);
  }
}

// The editor notebook of `source` with the text of each cell of `role` passed to `change`, in
// order, which may return a new text, or none to delete the cell.
Notebook edited(const Notebook& source, const char* role,
                const std::function<std::optional<std::string>(const std::string&)>& change) {
  // Cells of other roles are kept unchanged and in order. A cell is deleted by not copying it into
  // `cells` when `change` returns nullopt.
  Notebook editor = build_editor_notebook(source, "p");
  std::vector<Cell> cells;
  for (Cell& cell : editor.cells) {
    if (editor_role(cell) == std::optional<std::string>(role)) {
      const std::optional<std::string> text = change(cell.joined_source());
      if (!text) {
        continue;
      }
      cell.source = source_pieces(*text);
    }
    cells.push_back(std::move(cell));
  }
  editor.cells = std::move(cells);
  return editor;
}

TEST(WriteBack, AnEditedPartIsWrittenAsEditedTheOthersStayAsStored) {
  // The three fixtures are stored in different forms: an object with its source as a list of
  // pieces, the array form [description, priority, source], and an object whose source is one
  // space and a line break.
  const Json stored = Json::parse(R"({
      "fixtures": {"a": {"description": "first", "priority": 1, "source": ["a = ", "1\n"]},
                   "b": ["second", 2, "b = 2\n"],
                   "c": {"description": "", "priority": 3, "source": " \n"}},
      "diff": "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-y = 3\n+y = 4\n \n",
      "test": {"name": "t", "source": ["assert ", "y == 4\n"]}})");
  // A fresh source is made on every call, since the save changes the notebook it is given; it also
  // checks that the diff and the test, left unedited, stay as stored.
  const auto fixtures_after = [&](const Notebook& editor) {
    Notebook source = notebook_of({code("x", "y = 3\n\n", stored.dump().c_str())});
    Warnings warnings;
    save_editor_notebook(source, editor, warnings.sink());
    EXPECT_EQ(warnings.text, "");
    Json got = source.cells[0].metadata["dorv"];
    // The parts not edited stay as stored.
    EXPECT_EQ(got["diff"], stored["diff"]);
    EXPECT_EQ(got["test"], stored["test"]);
    return got["fixtures"];
  };
  // The source every editor in this test is built from; it is never saved into.
  const Notebook source = notebook_of({code("x", "y = 3\n\n", stored.dump().c_str())});
  // Replaces the first occurrence of `from`; a text without it is returned unchanged, so only the
  // cell that holds `from` is edited.
  const auto replace = [](std::string from, std::string to) {
    return [=](const std::string& text) -> std::optional<std::string> {
      const std::size_t at = text.find(from);
      return at == std::string::npos ? text
                                     : text.substr(0, at) + to + text.substr(at + from.size());
    };
  };

  // One fixture's source edited: it is written as read from its cell, the others stay as stored
  // (the blank one too).
  Json want = stored["fixtures"];
  // The edited fixture is written in the object form with its source as one string, while a and c
  // keep their stored forms.
  want["b"] = {{"description", "second"}, {"priority", 2}, {"source", "b = 3\n"}};
  EXPECT_EQ(fixtures_after(edited(source, "fixture", replace("b = 2", "b = 3"))), want);

  // Only a priority line edited: the priority is written as edited.
  want = stored["fixtures"];
  // Fixture a is rewritten whole, so its list of pieces becomes the joined string "a = 1\n".
  want["a"] = {{"description", "first"}, {"priority", 7}, {"source", "a = 1\n"}};
  EXPECT_EQ(fixtures_after(edited(source, "fixture", replace("# priority: 1", "# priority: 7"))),
            want);

  // A fixture cell deleted: that fixture goes.
  want = stored["fixtures"];
  want.erase("c");
  // Only the cell that starts with c's header line is removed; the others pass through.
  EXPECT_EQ(fixtures_after(edited(source, "fixture",
                                  [](const std::string& text) -> std::optional<std::string> {
                                    if (text.starts_with("# fixture: c\n")) {
                                      return std::nullopt;
                                    }
                                    return text;
                                  })),
            want);

  // The fixture cells in another order, none edited: every fixture stays as stored.
  Notebook reordered = build_editor_notebook(source, "p");
  // The fixture cells are expected to follow one another; reversing the first three changes only
  // their order.
  const auto first =
      std::find_if(reordered.cells.begin(), reordered.cells.end(), [](const Cell& c) {
        return editor_role(c) == std::optional<std::string>("fixture");
      });
  std::reverse(first, first + 3);
  // Order alone is not an edit: the fixtures compare equal to the stored object.
  EXPECT_EQ(fixtures_after(reordered), stored["fixtures"]);
}

TEST(WriteBack, AnEditedBodyUnderTheHeaderAsWrittenKeepsTheHeader) {
  // Each fixture cell's text with `from` replaced by `to`.
  const struct {
    const char* name;
    const char* stored;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"a description holding a line break",
       R"({"f": {"description": "one\ntwo", "priority": 1, "source": "f = 1\n"}})", "f = 1",
       "f = 2", R"({"f": {"description": "one\ntwo", "priority": 1, "source": "f = 2\n"}})"},
      {"a source that begins with a header line",
       R"({"f": {"description": "", "priority": 1, "source": "# priority: 9\nf = 1\n"}})", "f = 1",
       "f = 2", R"({"f": {"description": "", "priority": 1, "source": "# priority: 9\nf = 2\n"}})"},
      {"a header line written below the header",
       R"({"f": {"description": "d", "priority": 1, "source": "f = 1\n"}})", "f = 1",
       "# fixture: g\n# priority: 9\nf = 1",
       R"({"f": {"description": "d", "priority": 1,
                 "source": "# fixture: g\n# priority: 9\nf = 1\n"}})"},
      {"a description holding header lines",
       R"({"f": {"description": "d\n# fixture: g\n# priority: 9", "priority": -4,
                 "source": ["f = ", "1\n"]}})",
       "f = 1", "f = 2",
       R"({"f": {"description": "d\n# fixture: g\n# priority: 9", "priority": -4,
                 "source": "f = 2\n"}})"},
      {"the body deleted", R"({"f": {"description": "one\ntwo", "priority": 1, "source": "f\n"}})",
       "\nf\n", "", R"({})"},
      {"a changed header: read as it reads",
       R"({"f": {"description": "d", "priority": 1, "source": "# priority: 9\nf = 1\n"}})",
       "# fixture: f\n", "# fixture: g\n",
       R"({"g": {"description": "d", "priority": 9, "source": "f = 1\n"}})"},
      {"a priority line that only begins as written",
       R"({"f": {"description": "d", "priority": 1, "source": "f = 1\n"}})", "# priority: 1",
       "# priority: 12", R"({"f": {"description": "d", "priority": 12, "source": "f = 1\n"}})"},
      // Both cells read "# fixture: a\n# description: b\n# description: c\n# priority: 1\nx\n":
      // each keeps the fixture it was written for.
      {"two fixtures whose cells look alike",
       R"({"a": {"description": "b\n# description: c", "priority": 1, "source": "x\n"},
           "a\n# description: b": {"description": "c", "priority": 1, "source": "x\n"}})",
       "x\n", "y\n",
       R"({"a": {"description": "b\n# description: c", "priority": 1, "source": "y\n"},
           "a\n# description: b": {"description": "c", "priority": 1, "source": "y\n"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notebook source = notebook_of(
        {code("x", "y = 3\n", Json{{"fixtures", Json::parse(c.stored)}}.dump().c_str())});
    // Each case's `from` must be in every fixture cell; a cell without it fails the EXPECT_NE
    // before the text is edited.
    const Notebook editor = edited(source, "fixture", [&](const std::string& text) {
      const std::size_t at = text.find(c.from);
      EXPECT_NE(at, std::string::npos) << text;
      return std::optional(text.substr(0, at) + c.to + text.substr(at + std::strlen(c.from)));
    });
    Warnings warnings;
    save_editor_notebook(source, editor, warnings.sink());
    EXPECT_EQ(warnings.text, "");
    const Json& record = source.cells[0].metadata["dorv"];
    // A record left without fixtures compares as the empty object, so {} covers both a missing key
    // and an empty one.
    EXPECT_EQ(record.contains("fixtures") ? record["fixtures"] : Json::object(),
              Json::parse(c.want));
  }
}

TEST(WriteBack, EditedTestAndPatchedSourceAreWrittenAsEdited) {
  // The fixture uses the array form with its source in pieces; it comes back untouched and must
  // stay as stored.
  const Json stored = Json::parse(R"({"fixtures": {"a": ["", 0, ["a", "\n"]]},
                                      "diff": "--- original\n+++ modified\n@@ -1 +1 @@\n-y = 3\n+y = 4\n",
                                      "test": {"name": "t", "source": ["assert ", "y\n"]}})");
  Notebook source = notebook_of({code("x", "y = 3\n", stored.dump().c_str())});
  // The test cell gets a line appended; the patched-source cell is then given new text in the loop
  // below.
  Notebook editor = edited(source, "test", [](const std::string& text) {
    return std::optional<std::string>(text + "assert z\n");
  });
  for (Cell& cell : editor.cells) {
    if (editor_role(cell) == std::optional<std::string>("patched-source")) {
      cell.source = source_pieces("y = 5\n");
    }
  }
  Warnings warnings;
  save_editor_notebook(source, editor, warnings.sink());
  const Json& got = source.cells[0].metadata["dorv"];
  EXPECT_EQ(got["fixtures"], stored["fixtures"]);
  // The new diff runs from the cell's text "y = 3\n" to the edited text, replacing the stored diff
  // rather than building on it.
  EXPECT_EQ(got["diff"], Json(*compute_diff("y = 3\n", "y = 5\n")));
  // The name comes from the test line, and the source is the stored pieces joined with the
  // appended line.
  EXPECT_EQ(got["test"], Json({{"name", "t"}, {"source", "assert y\nassert z\n"}}));
}

// The editor notebook built from `source`, with the patched-source cell's text set to `text`,
// or that cell deleted when `text` is null.
Notebook with_patched_source(const Notebook& source, const char* text) {
  // An empty `text` leaves the cell exactly as built, which is how a test says "untouched".
  Notebook editor = build_editor_notebook(source, "p");
  auto& cells = editor.cells;
  const auto patched = std::find_if(cells.begin(), cells.end(), [](const Cell& cell) {
    return editor_role(cell) == std::optional<std::string>("patched-source");
  });
  EXPECT_NE(patched, cells.end());
  if (text == nullptr) {
    cells.erase(patched);
  } else if (*text != '\0') {
    patched->source = source_pieces(text);
  }
  return editor;
}

TEST(WriteBack, StoredDiffThatDoesNotApply) {
  // This diff runs from "y = 2\n" to "y = 3\n", so it does not apply to the cell text "y = 3\n";
  // the editor then shows the cell text itself as the patched source.
  const std::string stale = *compute_diff("y = 2\n", "y = 3\n");
  const struct {
    const char* name;
    const char* source;
    const char* patched; // "" leaves the cell as built, null deletes it
    std::optional<std::string> want;
  } cases[] = {
      // The editor shows the source itself; coming back untouched, it keeps the diff.
      {"untouched", "y = 3\n", "", stale},
      {"typed out as shown", "y = 3\n", "y = 3\n", stale},
      {"edited", "y = 3\n", "y = 4\n", compute_diff("y = 3\n", "y = 4\n")},
      {"cell deleted", "y = 3\n", nullptr, compute_diff("y = 3\n", "")},
      {"cell of an empty source deleted", "", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notebook source = notebook_of({code("a", c.source, Json{{"diff", stale}}.dump().c_str())});
    const Notebook editor = with_patched_source(source, c.patched);
    Warnings warnings;
    save_editor_notebook(source, editor, warnings.sink());
    EXPECT_EQ(warnings.text, "");
    const Json& record = source.cells[0].metadata["dorv"];
    // A missing diff compares as nullopt, so the last case checks that no diff key is written.
    EXPECT_EQ(record.contains("diff") ? std::optional(record["diff"].get<std::string>())
                                      : std::nullopt,
              c.want);
    // Whatever happens to the diff, the source cell's own text never changes.
    EXPECT_EQ(source.cells[0].joined_source(), c.source);
  }
}

// editor.cells[3] is the placeholder fixture cell the builder adds for a record without fixtures;
// the assertions stop the case if the layout differs.
TEST(WriteBack, PlaceholderFixtureCell) {
  // Untouched it is dropped; with code below its header lines it becomes a fixture with the
  // empty name and priority 0, unless a name is written after "# fixture:".
  const std::pair<const char*, const char*> cases[] = {
      {"# fixture: \n# description: \n# priority: 0", R"({})"},
      {"# fixture: \n# description: \n# priority: 0\nf = 1\n",
       R"({"fixtures": {"": {"description": "", "priority": 0, "source": "f = 1\n"}}})"},
      {"# fixture: mine\n# description: \n# priority: 0\nf = 1\n",
       R"({"fixtures": {"mine": {"description": "", "priority": 0, "source": "f = 1\n"}}})"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The record is the empty object, so the only fixtures that can appear come from the
    // placeholder.
    Notebook source = notebook_of({code("a", "x\n", "{}")});
    Notebook editor = build_editor_notebook(source, "p");
    ASSERT_EQ(editor_role(editor.cells[3]), "fixture");
    ASSERT_EQ(editor.cells[3].joined_source(), "# fixture: \n# description: \n# priority: 0");
    editor.cells[3].source = source_pieces(text);
    Warnings warnings;
    save_editor_notebook(source, editor, warnings.sink());
    // The snapshot is erased, so an untouched placeholder leaves the record equal to {}.
    Json got = source.cells[0].metadata["dorv"];
    got.erase("shas");
    EXPECT_EQ(got, Json::parse(want));
  }
}

TEST(WriteBack, UnchangedRecordsAreUpToDateAfterwards) {
  // One record has only a test and the other only a fixture; neither is edited.
  Notebook source =
      notebook_of({code("a", "x = 1\n", R"({"test": {"name": "t", "source": "assert x\n"}})"),
                   code("b", "y = 2\n", R"({"fixtures": {"f": {"description": "d", "priority": 0,
                                                    "source": "f = 1\n"}}})")});
  const Notebook editor = build_editor_notebook(source, "p");
  Warnings warnings;
  save_editor_notebook(source, editor, warnings.sink());
  // Every cell, not only those that had a record before, must report its SHAs as up to date after
  // the save.
  for (std::size_t i = 0; i < source.cells.size(); ++i) {
    EXPECT_EQ(sha_change_messages(source, i).kind, ShaState::Kind::up_to_date);
  }
}

TEST(WriteBack, EditsBecomeTheRecord) {
  // "bare" has no record, "m" is markdown, "rec" has a stale diff and an unknown key, and
  // "nothing" has no record and is shown unchanged.
  Notebook source = notebook_of({code("bare", "x = 1\n"), markdown("m", "text"),
                                 code("rec", "y = 2\n", R"({"diff": "stale", "other": 1})"),
                                 code("nothing", "z = 1\n")});
  // The snapshot each written record must hold is taken from the cells as they were before the
  // save.
  const Notebook snapshot_source = source;
  // Built by hand: "bare" gets an edited "source" cell, "m" a role-less code cell read as fixture
  // f, "rec" appears in two sections, and "missing" names no source cell, which brings the one
  // warning.
  const Notebook editor = notebook_of({
      header("bare"),
      editor_cell(CellKind::code, "source", "x = 2\n"),
      header("m"),
      editor_cell(CellKind::code, nullptr, "# fixture: f\nf = 1\n"),
      editor_cell(CellKind::code, "patched-source", "text"),
      header("rec"),
      editor_cell(CellKind::code, "patched-source", "y = 2\n"),
      header("nothing"),
      editor_cell(CellKind::code, "source", "z = 1\n"),
      header("missing"),
      header("rec"),
      editor_cell(CellKind::code, "test", "# test: later\nassert y\n"),
      editor_cell(CellKind::code, "patched-source", "y = 2\n"),
  });
  Warnings warnings;
  save_editor_notebook(source, editor, warnings.sink());
  EXPECT_EQ(warnings.text,
            "warning: section cell_id 'missing' not found in source notebook; skipping\n");
  // An edited "source" cell is written as a diff from the stored text; the cell's text is checked
  // below to stay "x = 1\n".
  const Json want_bare = {{"diff", *compute_diff("x = 1\n", "x = 2\n")},
                          {"shas", shas_json(snapshot_source, 1)}};
  // The patched source of "m" equals the markdown text, so only the fixture and the snapshot are
  // written.
  const Json want_m = {
      {"fixtures", {{"f", {{"description", ""}, {"priority", 0}, {"source", "f = 1\n"}}}}},
      {"shas", shas_json(snapshot_source, 2)}};
  // The patched-source cells of "rec" came back as shown: its diff stays as stored.
  const Json want_rec = {{"diff", "stale"},
                         {"other", 1},
                         {"shas", shas_json(snapshot_source, 3)},
                         {"test", {{"name", "later"}, {"source", "assert y\n"}}}};
  // "nothing" came back as shown and had no record, so none is made for it.
  EXPECT_EQ(records(source),
            (std::vector<std::string>{want_bare.dump(), want_m.dump(), want_rec.dump(), "-"}));
  EXPECT_EQ(source.cells[0].source, std::vector<std::string>{"x = 1\n"});
}

TEST(WriteBack, DeletedPatchedSourceRemovesEveryLine) {
  // Both cells hold empty records, and the editor has headers only, so neither section has a
  // patched-source cell.
  Notebook source = notebook_of({code("a", "one\ntwo\n", "{}"), code("b", "", "{}")});
  const Notebook editor = notebook_of({header("a"), header("b")});
  Warnings warnings;
  save_editor_notebook(source, editor, warnings.sink());
  // A missing patched-source cell counts as deleted: the diff removes both lines of "a".
  EXPECT_EQ(source.cells[0].metadata["dorv"]["diff"],
            Json("--- original\n+++ modified\n@@ -1,2 +0,0 @@\n-one\n-two\n"));
  // An empty source has no lines to delete, so no diff key is written for "b".
  EXPECT_FALSE(source.cells[1].metadata["dorv"].contains("diff"));
}

TEST(WriteBack, LaterFixtureOfTheSameNameWins) {
  Notebook source = notebook_of({code("a", "x\n", "{}")});
  // The third cell reuses the name f, and its header has no priority line.
  const Notebook editor = notebook_of({
      header("a"),
      editor_cell(CellKind::code, "fixture", "# fixture: f\n# priority: 1\nfirst\n"),
      editor_cell(CellKind::code, "fixture", "# fixture: g\nsecond\n"),
      editor_cell(CellKind::code, "fixture", "# fixture: f\nthird\n"),
      editor_cell(CellKind::code, "patched-source", "x\n"),
  });
  Warnings warnings;
  save_editor_notebook(source, editor, warnings.sink());
  // The later f replaces the first, and its priority is n = 2, since n counts the fixtures kept so
  // far, the first f included, though only two names remain.
  EXPECT_EQ(source.cells[0].metadata["dorv"]["fixtures"],
            Json::parse(R"({"f": {"description": "", "priority": 2, "source": "third\n"},
                            "g": {"description": "", "priority": 1, "source": "second\n"}})"));
}

TEST(WriteBack, RecordThatDoesNotReadStopsTheWriteBack) {
  // Cell a's record is null, b has a priority stored as a string, c's test lacks its source, and
  // d's diff is a number.
  Notebook source = notebook_of(
      {code("a", "x\n", "null"),
       code("b", "y\n", R"({"fixtures": {"f": {"description": "", "priority": "0", "source": ""}},
                             "test": {"name": "t", "source": "assert y\n"}})"),
       code("c", "z\n", R"({"test": {"name": "t"}})"), code("d", "w\n", R"({"diff": 1})")});
  // The copy shows afterwards that no record was touched, not even those that do read.
  const Notebook before = source;
  // Cell d has no section: the write-back leaves it alone.
  const Notebook editor =
      notebook_of({header("a"), editor_cell(CellKind::code, "source", "x\n"), header("b"),
                   editor_cell(CellKind::code, "patched-source", "y\n"), header("c")});
  Warnings warnings;
  try {
    save_editor_notebook(source, editor, warnings.sink());
    FAIL() << "no error";
  } catch (const Error& error) {
    // The cells are listed in notebook order with their readers' messages. As both a non-object
    // record and a part that does not read are present, the advice gives both steps.
    EXPECT_EQ(error.chain(),
              (std::vector<std::string>{
                  "Cannot edit: a dorv record that does not read counts as empty, and writing it "
                  "back would lose it:\n"
                  "  cell `a`: invalid type: null, expected struct DorvData\n"
                  "  cell `b`: fixtures.f: invalid type: string \"0\", expected i64\n"
                  "  cell `c`: test: missing field `source`\n\n"
                  "Mend the value in the cell's metadata, or replace the part that does not read "
                  "with `dorv update` (a fragment that sets it, or sets it to null). A \"dorv\" "
                  "value that is not an object cannot be changed with `dorv update`: in the "
                  "cell's metadata, remove the \"dorv\" key (or replace its value with an "
                  "object). Then run the command again."}));
  }
  EXPECT_EQ(records(source), records(before));
}

// `dorv update` mends a part of a record, never a "dorv" value that is not an object: the advice
// names the step that works for the records listed.
TEST(WriteBack, RefusalNamesTheStepThatMendsTheRecord) {
  // The advice for a part that does not read, which `dorv update` can replace.
  const std::string parts = "Mend the value in the cell's metadata, or replace the part that does "
                            "not read with `dorv update` (a fragment that sets it, or sets it to "
                            "null), then run the command again.";
  // The advice for a "dorv" value that is not an object, which `dorv update` cannot change.
  const std::string records =
      "A \"dorv\" value that is not an object cannot be changed with `dorv update`: in the "
      "cell's metadata, remove the \"dorv\" key (or replace its value with an object), then run "
      "the command again.";
  const struct {
    const char* dorv;
    std::string problem;
    std::string advice;
  } cases[] = {
      {R"({"test": {"name": "t"}})", "test: missing field `source`", parts},
      {"null", "invalid type: null, expected struct DorvData", records},
      {R"("text")", "invalid type: string \"text\", expected struct DorvData", records},
      {"[1]", "invalid type: sequence, expected struct DorvData", records},
  };
  // Each case holds exactly one record that does not read, so exactly one of the two pieces of
  // advice follows the problem line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dorv);
    const Notebook source = notebook_of({code("a", "x\n", c.dorv)});
    try {
      // `writes` accepts every index, so cell a is always checked.
      check_records_read(source, [](std::size_t) { return true; });
      FAIL() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.chain(), (std::vector<std::string>{
                                   "Cannot edit: a dorv record that does not read counts as "
                                   "empty, and writing it back would lose it:\n  cell `a`: " +
                                   c.problem + "\n\n" + c.advice}));
    }
  }
}

} // namespace
} // namespace dorv
