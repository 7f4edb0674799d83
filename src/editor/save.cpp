/*
 * Writes an edited editor notebook back into the records of its source notebook.
 * save_editor_notebook groups the editor cells into sections by their role markers, stops with
 * fail when a record it would rewrite does not read, takes one SHA snapshot of the source cells,
 * then for each section finds the source cell by id and rewrites only the record parts whose cells
 * differ from what shown_parts says the builder showed. check_source_unchanged is a separate check
 * of the SHAs the editor notebook recorded against the current source. Warnings go through a
 * WarningSink; conflicts and unreadable records end in fail.
 */
#include "editor/save.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "editor/editor_notebook.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"
#include "notebook/shas.hpp"

namespace dorv {
namespace {

// The placeholder receives every conflict message found, joined with a line break and two spaces
// of indent.
constexpr const char* k_conflict =
    "Cannot apply: source notebook has changed since `edit` was run:\n  {}\n\nUse `dorv edit "
    "--continue --force` to discard source changes and apply anyway.";
constexpr const char* k_deleted = "cell '{}' was deleted from the source notebook";
constexpr const char* k_inserted = "cell '{}' was inserted into the source notebook";
constexpr const char* k_reordered = "cell ordering changed in the source notebook";
constexpr const char* k_changed = "cell '{}' source changed since `edit` was run";

// Warning texts carry their own trailing line break, since warn_on_stderr writes lines exactly as
// given.
constexpr const char* k_multiple_tests =
    "warning: section '{}' has multiple test cells; only the last one will be used\n";
constexpr const char* k_non_code =
    "warning: non-code cell '{}' inside section '{}' will be ignored\n";
constexpr const char* k_not_found =
    "warning: section cell_id '{}' not found in source notebook; skipping\n";

// The first placeholder takes the listed cell problems, the second one of the three mend texts
// chosen in check_records_read.
constexpr const char* k_unreadable =
    "Cannot edit: a dorv record that does not read counts as empty, and writing it back would "
    "lose it:\n  {}\n\n{}";
// What mends the records listed: `dorv update` changes the parts of a record that is an object,
// but refuses to touch a "dorv" value that is not one.
constexpr const char* k_mend_parts =
    "Mend the value in the cell's metadata, or replace the part that does not read with `dorv "
    "update` (a fragment that sets it, or sets it to null), then run the command again.";
constexpr const char* k_mend_records =
    "A \"dorv\" value that is not an object cannot be changed with `dorv update`: in the cell's "
    "metadata, remove the \"dorv\" key (or replace its value with an object), then run the "
    "command again.";
constexpr const char* k_mend_both =
    "Mend the value in the cell's metadata, or replace the part that does not read with `dorv "
    "update` (a fragment that sets it, or sets it to null). A \"dorv\" value that is not an "
    "object cannot be changed with `dorv update`: in the cell's metadata, remove the \"dorv\" "
    "key (or replace its value with an object). Then run the command again.";
constexpr const char* k_unreadable_line = "cell `{}`: {}";

// Header lines a fixture cell may begin with, the line that names a test, and the line that keeps
// a test cell from running under Run all.
constexpr std::string_view k_fixture_prefix = "# fixture:";
constexpr std::string_view k_description_prefix = "# description:";
constexpr std::string_view k_priority_prefix = "# priority:";
constexpr std::string_view k_test_prefix = "# test:";
constexpr std::string_view k_skip_line = "%%dorv_skip";
constexpr const char* k_unnamed_test = "<unnamed>";

// The string at "dorv" -> "editor" -> `key` of `metadata`.
const Json* editor_member(const Json& metadata, const char* key) {
  // Null when the metadata, its "dorv" value or its "editor" value is not an object, or when the
  // key is absent; the value found may be of any type.
  if (!metadata.is_object()) {
    return nullptr;
  }
  const auto dorv = metadata.find("dorv");
  if (dorv == metadata.end() || !dorv->is_object()) {
    return nullptr;
  }
  const auto editor = dorv->find("editor");
  if (editor == dorv->end() || !editor->is_object()) {
    return nullptr;
  }
  const auto value = editor->find(key);
  return value == editor->end() ? nullptr : &*value;
}

std::optional<std::string> editor_string(const Cell& cell, const char* key) {
  const Json* value = editor_member(cell.metadata, key);
  // A member of any other type counts as absent, so a numeric role reads as no role.
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// The SHAs the editor notebook recorded of its source; none when the record does not read.
std::optional<std::vector<ShaEntry>> recorded_shas(const Notebook& editor) {
  // One entry that read_sha_entry rejects by throwing Error voids the whole list, which makes
  // check_source_unchanged skip its check instead of checking part of it.
  const Json* value = editor_member(editor.metadata, "source_shas");
  if (value == nullptr || !value->is_array()) {
    return std::nullopt;
  }
  std::vector<ShaEntry> entries;
  try {
    for (const Json& entry : *value) {
      entries.push_back(read_sha_entry(entry));
    }
  } catch (const Error&) {
    return std::nullopt;
  }
  return entries;
}

// `text` without Unicode white space at its start.
std::string_view trim_start(std::string_view text) {
  // Trimming both ends locates the first non-white character; slicing `text` from that offset
  // keeps everything after it, trailing white space included.
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return {};
  }
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// A signed 64-bit decimal: an optional sign and one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_priority(std::string_view text) {
  // Examples: "+42" gives 42, "-7" gives -7, while "-", "4 2" and "1e3" give none; a value beyond
  // the signed 64-bit range makes from_chars fail, which also gives none.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a "-" but no "+".
  const std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

void add_fixture(EditorSection& section, const Cell& cell) {
  // `n` counts only the fixtures kept so far, so a blank fixture cell does not shift the default
  // names and priorities of later cells; every cell still goes into fixture_cells, so the
  // comparison with the shown texts sees all of them.
  ParsedFixture fixture = parse_fixture_cell(cell, section.cell_id, section.fixtures.size());
  section.fixture_cells.push_back(
      {cell.joined_source(), editor_string(cell, "fixture_name"), fixture});
  if (!is_blank(fixture.source)) {
    section.fixtures.push_back(std::move(fixture));
  }
}

void close_section(std::vector<EditorSection>& sections, std::optional<EditorSection>& open) {
  if (open) {
    // A section with no source or patched-source cell gets an empty patched source while
    // patched_source_from_cell stays false, which apply_section treats as a changed source.
    if (!open->patched_source) {
      open->patched_source = std::string();
    }
    sections.push_back(std::move(*open));
    open.reset();
  }
}

bool same_fixture_texts(const EditorSection& section,
                        const std::vector<ShownParts::FixtureCell>& shown) {
  // True only when the counts match and each cell's text equals the shown text at the same
  // position, so a reordered, added or removed cell counts as a change.
  return std::ranges::equal(section.fixture_cells, shown, [](const auto& cell, const auto& want) {
    return cell.text == want.text;
  });
}

// Whether `text` is the header lines `header`, alone or followed by a line break and a source.
bool begins_with_header(std::string_view text, std::string_view header) {
  // Example: with the header "# fixture: a", both "# fixture: a" and "# fixture: a\nx" match, but
  // "# fixture: ab" does not.
  return text.starts_with(header) && (text.size() == header.size() || text[header.size()] == '\n');
}

// Of the stored fixtures whose shown cell `matches`, the one `cell` stands for. Names and
// descriptions that hold line breaks can make the cells of two fixtures look alike, so the
// fixture the cell was written for goes first, then the first in the section's order.
template <typename Matches>
const ShownParts::FixtureCell* shown_fixture_of(const FixtureCellRead& cell,
                                                const std::vector<ShownParts::FixtureCell>& shown,
                                                const Json& stored, Matches matches) {
  const ShownParts::FixtureCell* found = nullptr;
  for (const ShownParts::FixtureCell& want : shown) {
    // Placeholder cells, which have no name, and fixtures no longer in the stored part never
    // match.
    if (!want.name || !stored.contains(*want.name) || !matches(want)) {
      continue;
    }
    if (want.name == cell.fixture_name) {
      return &want;
    }
    if (found == nullptr) {
      found = &want;
    }
  }
  return found;
}

// The fixtures part the section's fixture cells give. A cell that comes back as the builder
// showed a stored fixture gives that fixture as stored. A cell that still begins with the
// header lines the builder wrote for a stored fixture keeps its name, description and priority:
// read again, a description holding a line break, or a source whose first line looks like a
// header line, would change them. Any other cell gives what it reads as. A cell whose source is
// blank gives nothing, and a later fixture of a name replaces an earlier one.
Json fixtures_from_cells(const EditorSection& section,
                         const std::vector<ShownParts::FixtureCell>& shown, const Json* stored) {
  Json fixtures = Json::object();
  const Json none = Json::object();
  // With no stored part, `kept` is empty, so shown_fixture_of finds nothing and every cell gives
  // what it reads as.
  const Json& kept = stored != nullptr ? *stored : none;
  for (const FixtureCellRead& cell : section.fixture_cells) {
    // A cell whose text equals a shown cell copies that fixture's stored JSON untouched.
    if (const auto* same = shown_fixture_of(
            cell, shown, kept, [&](const auto& want) { return want.text == cell.text; })) {
      fixtures[*same->name] = kept.at(*same->name);
      continue;
    }
    const auto* headed = shown_fixture_of(cell, shown, kept, [&](const auto& want) {
      return begins_with_header(cell.text, want.header);
    });
    std::string name = cell.parsed.name;
    Fixture fixture{cell.parsed.description, cell.parsed.priority, cell.parsed.source};
    if (headed != nullptr) {
      // The source begins after the header and its line break: with the 12-character header "#
      // fixture: a", the text "# fixture: a\nx = 1" gives "x = 1"; a cell holding only the header
      // gives an empty source and is dropped below.
      const std::size_t body = std::min(headed->header.size() + 1, cell.text.size());
      name = *headed->name;
      // Description and priority come from the stored fixture, not from the cell's header lines.
      fixture = read_fixture(kept.at(name));
      fixture.source = cell.text.substr(body);
    }
    if (!is_blank(fixture.source)) {
      // A later cell with the same name overwrites the earlier entry.
      fixtures[name] = fixture_to_json(fixture);
    }
  }
  return fixtures;
}

void apply_section(Notebook& source, const EditorSection& section,
                   const std::vector<ShaEntry>& snapshot, const WarningSink& warn) {
  std::size_t index = 0;
  // Only the first source cell with the section's id is written, the same cell check_records_read
  // examines in save_editor_notebook.
  while (index < source.cells.size() && source.cells[index].id != section.cell_id) {
    ++index;
  }
  if (index == source.cells.size()) {
    warn(fmt::format(fmt::runtime(k_not_found), section.cell_id));
    return;
  }
  Cell& cell = source.cells[index];
  // Read before any metadata change; every diff is computed from this unpatched text.
  const std::string unpatched = cell.joined_source();
  const std::optional<DorvData> record = read_dorv_data(cell.metadata);
  const bool had_record = record.has_value();
  // What the builder showed for the record: a cell without one gets only its source cell.
  ShownParts shown;
  if (record) {
    shown = shown_parts(cell, *record);
  } else {
    // Without a record the builder showed the cell's own source, so an unchanged source cell
    // yields no diff.
    shown.patched_source = unpatched;
  }
  remove_editor_marker(cell);

  // A part whose cells come back exactly as they were shown stays as stored: nobody touched it,
  // and reading it back from its cells could change how it is written.
  if (!same_fixture_texts(section, shown.fixtures)) {
    // A fixtures part that is not an object is treated as absent, so every cell gives what it
    // reads as.
    const Json* stored = find_record_part(cell.metadata, "fixtures");
    Json fixtures = fixtures_from_cells(
        section, shown.fixtures, stored != nullptr && stored->is_object() ? stored : nullptr);
    // When no fixture is left the part is removed rather than stored as an empty object.
    if (fixtures.empty()) {
      set_fixtures(cell.metadata, std::nullopt);
    } else {
      set_dorv_field(cell.metadata, "fixtures", std::move(fixtures));
    }
  }
  // Example: a record whose diff showed "y = 3\n" keeps its stored diff when the cell comes back
  // unchanged; an edit to "y = 4\n" stores a new diff from the unpatched source. A section without
  // a source cell compares as changed and is diffed against the empty text.
  if (!section.patched_source_from_cell || section.patched_source != shown.patched_source) {
    set_diff(cell.metadata, compute_diff(unpatched, section.patched_source.value_or("")));
  }
  // With a record, a missing test cell compares unequal to the shown text; without one, the test
  // counts as untouched only when no test cell came back.
  const bool test_as_shown =
      record ? section.test_cell_text == shown.test : !section.test_cell_text.has_value();
  if (!test_as_shown) {
    std::optional<TestMeta> test;
    // A missing or blank test source removes the test; a missing name becomes "<unnamed>".
    if (section.test_source && !is_blank(*section.test_source)) {
      test = TestMeta{section.test_name.value_or(k_unnamed_test), *section.test_source};
    }
    set_test(cell.metadata, test);
  }
  if (had_record) {
    dorv_object_mut(cell.metadata);
  }
  // SHAs are stored only when the result reads as a record, and cover source cells 0 through this
  // one from the snapshot: for the cell at index 2, the first three entries.
  if (read_dorv_data(cell.metadata)) {
    set_shas(cell.metadata,
             std::vector<ShaEntry>(snapshot.begin(),
                                   snapshot.begin() + static_cast<std::ptrdiff_t>(index + 1)));
  }
}

} // namespace

void warn_on_stderr(const std::string& line) {
  // Writes the bytes as given, adding no line break, and flushes so each warning appears before
  // the next step runs.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> editor_role(const Cell& cell) { return editor_string(cell, "role"); }

std::optional<std::string> editor_cell_id(const Cell& cell) {
  return editor_string(cell, "cell_id");
}

void check_source_unchanged(const Notebook& source, const Notebook& editor) {
  // Missing or unreadable recorded SHAs skip the check. Deleted and inserted ids are reported
  // first; only when there are none is the order compared, and only when that matches are the SHAs
  // compared, so an earlier kind of conflict hides the later ones.
  const std::optional<std::vector<ShaEntry>> recorded = recorded_shas(editor);
  if (!recorded) {
    return;
  }
  std::unordered_set<std::string> current_ids;
  for (const Cell& cell : source.cells) {
    current_ids.insert(cell.id);
  }
  std::unordered_set<std::string> recorded_ids;
  for (const ShaEntry& entry : *recorded) {
    recorded_ids.insert(entry.cell_id);
  }

  std::vector<std::string> messages;
  for (const ShaEntry& entry : *recorded) {
    if (!current_ids.contains(entry.cell_id)) {
      messages.push_back(fmt::format(fmt::runtime(k_deleted), entry.cell_id));
    }
  }
  for (const Cell& cell : source.cells) {
    if (!recorded_ids.contains(cell.id)) {
      messages.push_back(fmt::format(fmt::runtime(k_inserted), cell.id));
    }
  }
  if (messages.empty()) {
    // Only ids present on both sides take part, so both orders list the same ids.
    std::vector<std::string> recorded_order;
    for (const ShaEntry& entry : *recorded) {
      if (current_ids.contains(entry.cell_id)) {
        recorded_order.push_back(entry.cell_id);
      }
    }
    std::vector<std::string> current_order;
    for (const Cell& cell : source.cells) {
      if (recorded_ids.contains(cell.id)) {
        current_order.push_back(cell.id);
      }
    }
    if (recorded_order != current_order) {
      messages.emplace_back(k_reordered);
    }
  }
  if (messages.empty()) {
    for (const ShaEntry& entry : *recorded) {
      const auto cell = std::find_if(source.cells.begin(), source.cells.end(),
                                     [&](const Cell& c) { return c.id == entry.cell_id; });
      // When ids repeat, the first source cell with the id is the one compared.
      if (cell != source.cells.end() && cell_sha(*cell) != entry.sha) {
        messages.push_back(fmt::format(fmt::runtime(k_changed), entry.cell_id));
      }
    }
  }
  if (!messages.empty()) {
    fail(fmt::format(fmt::runtime(k_conflict), fmt::join(messages, "\n  ")));
  }
}

// Reads leading header lines until a line that is none of the three; a repeated header line
// overwrites the earlier value, and a priority line that does not parse resets the priority to the
// default. Defaults are the name "fixture_<cell_id>_<n>", such as "fixture_rec_0", an empty
// description and priority `n`. Example: "# fixture: c\n# description: cee\n# priority: -1\nc = 1"
// gives c, cee, -1 and the source "c = 1".
ParsedFixture parse_fixture_cell(const Cell& cell, std::string_view cell_id, std::size_t n) {
  const std::string text = cell.joined_source();
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> priority;
  std::size_t body = 0;
  while (body < text.size()) {
    const std::size_t newline = text.find('\n', body);
    std::string_view line = std::string_view(text).substr(
        body, newline == std::string::npos ? std::string::npos : newline - body);
    // A trailing carriage return is dropped only from lines ending in a line break, so headers
    // written with CRLF still read.
    if (newline != std::string::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with(k_fixture_prefix)) {
      name = std::string(trim_unicode_whitespace(line.substr(k_fixture_prefix.size())));
    } else if (line.starts_with(k_description_prefix)) {
      description = std::string(trim_unicode_whitespace(line.substr(k_description_prefix.size())));
    } else if (line.starts_with(k_priority_prefix)) {
      priority = parse_priority(trim_unicode_whitespace(line.substr(k_priority_prefix.size())));
    } else {
      break;
    }
    // The source is whatever follows the last header line's break; a text of header lines only
    // gives an empty source.
    body = newline == std::string::npos ? text.size() : newline + 1;
  }
  ParsedFixture fixture;
  fixture.name = name ? *name : fmt::format("fixture_{}_{}", cell_id, n);
  fixture.description = description.value_or("");
  fixture.priority = priority.value_or(static_cast<std::int64_t>(n));
  fixture.source = text.substr(body);
  return fixture;
}

// Drops a leading skip line, alone or followed by a line break, then reads an optional "# test:"
// line as the name and keeps the rest as the source. Example: "%%dorv_skip\n# test: checks\nassert
// y == 3\n" gives the name "checks" and the source "assert y == 3\n"; without the name line, the
// name is "<unnamed>" and all of the rest is source.
void parse_test_cell(EditorSection& section, const Cell& cell) {
  const std::string text = cell.joined_source();
  std::string_view rest = text;
  if (rest == k_skip_line) {
    rest = {};
  } else if (rest.starts_with(k_skip_line) && rest.substr(k_skip_line.size()).starts_with('\n')) {
    rest.remove_prefix(k_skip_line.size() + 1);
  }
  if (rest.starts_with(k_test_prefix)) {
    const std::string_view remaining = trim_start(rest.substr(k_test_prefix.size()));
    section.test_name =
        std::string(trim_unicode_whitespace(remaining.substr(0, remaining.find('\n'))));
    const std::size_t newline = rest.find('\n');
    section.test_source =
        newline == std::string_view::npos ? std::string() : std::string(rest.substr(newline + 1));
  } else {
    section.test_name = k_unnamed_test;
    section.test_source = std::string(rest);
  }
  // The whole text, skip line included, is kept for apply_section to compare with the shown test.
  section.test_cell_text = text;
}

// Cells before the first section header, and setup and guide cells, are skipped. A header closes
// the open section and opens one for its marker's cell_id, or for the header's own id when the
// marker has none.
std::vector<EditorSection> gather_sections(const Notebook& editor, const WarningSink& warn) {
  std::vector<EditorSection> sections;
  std::optional<EditorSection> open;
  for (const Cell& cell : editor.cells) {
    const std::optional<std::string> role = editor_role(cell);
    if (role == "section-header") {
      close_section(sections, open);
      open.emplace();
      open->cell_id = editor_cell_id(cell).value_or(cell.id);
      continue;
    }
    if (!open || role == "setup" || role == "guide") {
      continue;
    }
    if (role == "source" || role == "patched-source") {
      open->patched_source = cell.joined_source();
      open->patched_source_from_cell = true;
    } else if (role == "fixture") {
      add_fixture(*open, cell);
    } else if (role == "test") {
      // The later test cell replaces the earlier one after the warning, so the last test cell
      // wins.
      if (open->test_source) {
        warn(fmt::format(fmt::runtime(k_multiple_tests), open->cell_id));
      }
      parse_test_cell(*open, cell);
    } else if (!cell.is_code()) {
      warn(fmt::format(fmt::runtime(k_non_code), cell.id, open->cell_id));
    } else if (!open->patched_source) {
      add_fixture(*open, cell);
    } else if (!open->test_source) {
      parse_test_cell(*open, cell);
    }
  }
  close_section(sections, open);
  return sections;
}

// Fails once, listing every problem. A problem in a cell whose "dorv" value is an object counts as
// a bad part, any other as a bad record, and the mix of the two picks the mend text.
void check_records_read(const Notebook& source, const std::function<bool(std::size_t)>& writes) {
  std::vector<std::string> problems;
  bool bad_parts = false;
  bool bad_records = false;
  for (std::size_t index = 0; index < source.cells.size(); ++index) {
    if (!writes(index)) {
      continue;
    }
    const Cell& cell = source.cells[index];
    if (const auto problem = record_read_problem(cell.metadata)) {
      problems.push_back(fmt::format(fmt::runtime(k_unreadable_line), cell.id, *problem));
      const auto record = cell.metadata.find("dorv");
      const bool object = record != cell.metadata.end() && record->is_object();
      bad_parts = bad_parts || object;
      bad_records = bad_records || !object;
    }
  }
  if (!problems.empty()) {
    const char* mend = bad_records ? (bad_parts ? k_mend_both : k_mend_records) : k_mend_parts;
    fail(fmt::format(fmt::runtime(k_unreadable), fmt::join(problems, "\n  "), mend));
  }
}

void save_editor_notebook(Notebook& source, const Notebook& editor, const WarningSink& warn) {
  const std::vector<EditorSection> sections = gather_sections(editor, warn);
  std::unordered_set<std::string> written;
  for (const EditorSection& section : sections) {
    written.insert(section.cell_id);
  }
  // Only the first cell of an id takes a section's record.
  std::unordered_set<std::string> seen;
  // The predicate runs once per index in order, so `seen` marks the first cell of each id; later
  // cells with a repeated id are not checked, and apply_section never writes them.
  check_records_read(source, [&](std::size_t index) {
    const std::string& id = source.cells[index].id;
    return seen.insert(id).second && written.contains(id);
  });
  // Taken once before any record changes, so every stored snapshot describes the cells as they
  // were read.
  const std::vector<ShaEntry> snapshot = collect_cell_shas(source.cells);
  // Sections are applied in editor order; a second section with the same id rewrites the same
  // first cell again.
  for (const EditorSection& section : sections) {
    with_context(fmt::format("writing the record of cell '{}'", section.cell_id),
                 [&] { apply_section(source, section, snapshot, warn); });
  }
}

} // namespace dorv
