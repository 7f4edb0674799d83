// An editor notebook that nobody edited, written back, loses nothing.
// The input is a notebook. Its editor notebook is built, written and read again as the file
// would be, passes the conflict check, and is written back into a copy of the notebook without
// a warning. Then no cell's source, outputs or other metadata changed, and every record keeps
// its fixtures, test and diff in meaning, with the exceptions the write-back has by design: a
// fixture or test whose source is blank is dropped, names and descriptions lose surrounding
// white space, a line break in them and header lines at the top of a fixture's source are read
// as header. Cells that meet those are compared only in what they keep. A stored diff that does
// not apply is kept as it is.

#include <set>

#include "base/text.hpp"
#include "editor/editor_notebook.hpp"
#include "editor/save.hpp"
#include "fuzz_support.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"

using namespace dorv;

namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// A name, description or test name that its header line gives back as it is.
bool survives_header(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c == 0x7F || static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

bool starts_with_header(std::string_view source) {
  return source.starts_with("# fixture:") || source.starts_with("# description:") ||
         source.starts_with("# priority:");
}

// The record's keys other than the three parts, the snapshot and the editor marker.
Json other_keys(const Json& metadata) {
  Json rest = metadata.contains("dorv") ? metadata.at("dorv") : Json::object();
  for (const char* key : {"fixtures", "diff", "test", "shas", "editor"}) {
    rest.erase(key);
  }
  return rest;
}

void check_fixtures(const DorvData& before, const DorvData& after, const std::string& shown) {
  FixtureMap want;
  for (const auto& [name, fixture] : before.fixtures.value_or(FixtureMap{})) {
    if (is_blank(fixture.source)) {
      continue;
    }
    if (!survives_header(name) || !survives_header(fixture.description) ||
        starts_with_header(fixture.source)) {
      return;
    }
    want.emplace_back(name, fixture);
  }
  const FixtureMap got = after.fixtures.value_or(FixtureMap{});
  DORV_FUZZ_CHECK(got.size() == want.size(), shown);
  for (std::size_t i = 0; i < got.size(); ++i) {
    DORV_FUZZ_CHECK(got[i].first == want[i].first &&
                        got[i].second.description == want[i].second.description &&
                        got[i].second.priority == want[i].second.priority &&
                        got[i].second.source == want[i].second.source,
                    shown);
  }
}

void check_test(const DorvData& before, const DorvData& after, const std::string& shown) {
  if (!before.test || is_blank(before.test->source)) {
    DORV_FUZZ_CHECK(!after.test, shown);
    return;
  }
  if (before.test->name.empty() || !survives_header(before.test->name)) {
    return;
  }
  DORV_FUZZ_CHECK(after.test && after.test->name == before.test->name &&
                      after.test->source == before.test->source,
                  shown);
}

void check_diff(const Cell& cell, const DorvData& before, const DorvData& after,
                const std::string& shown) {
  const std::string source = cell.joined_source();
  std::string patched = source;
  if (before.diff) {
    try {
      patched = apply_diff(source, *before.diff);
    } catch (const Error&) {
      DORV_FUZZ_CHECK(after.diff == before.diff, shown);
      return;
    }
  }
  try {
    DORV_FUZZ_CHECK((after.diff ? apply_diff(source, *after.diff) : source) == patched, shown);
  } catch (const Error& error) {
    fuzz::property_failed("the stored diff applies", fuzz::describe(error) + shown);
  }
}

} // namespace

DORV_FUZZ_QUIET_LIBRARY_WARNINGS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Notebook source;
  try {
    ReadNotebook read = read_notebook_json(fuzz::as_text(data, size));
    if (read.version != NotebookVersion::current) {
      return 0;
    }
    source = std::move(read.notebook);
  } catch (const Error&) {
    return 0;
  }
  std::set<std::string> ids;
  for (const auto& cell : source.cells) {
    if (!ids.insert(cell.id).second) {
      return 0;
    }
    const auto dorv = cell.metadata.find("dorv");
    if (dorv != cell.metadata.end() && !dorv->is_object()) {
      return 0;
    }
  }

  const std::string editor_text = write_notebook_json(build_editor_notebook(source, "/n.ipynb"));
  Notebook editor;
  try {
    editor = read_notebook_json(editor_text).notebook;
    check_source_unchanged(source, editor);
  } catch (const Error& error) {
    fuzz::property_failed("the editor notebook reads and passes the check",
                          fuzz::describe(error) + editor_text);
  }
  Notebook written = source;
  std::string warnings;
  try {
    save_editor_notebook(written, editor, [&](const std::string& line) { warnings += line; });
  } catch (const Error& error) {
    fuzz::property_failed("the write-back succeeds", fuzz::describe(error));
  }
  DORV_FUZZ_CHECK(warnings.empty(), warnings);
  DORV_FUZZ_CHECK(written.metadata == source.metadata);
  DORV_FUZZ_CHECK(written.cells.size() == source.cells.size());
  for (std::size_t i = 0; i < source.cells.size(); ++i) {
    const Cell& before = source.cells[i];
    const Cell& after = written.cells[i];
    const std::string shown = "cell " + std::to_string(i) + " before:\n" +
                              before.metadata.dump() + "\nafter:\n" + after.metadata.dump();
    DORV_FUZZ_CHECK(after.source == before.source && after.outputs == before.outputs &&
                        after.kind == before.kind && after.id == before.id,
                    shown);
    Json before_rest = before.metadata;
    Json after_rest = after.metadata;
    before_rest.erase("dorv");
    after_rest.erase("dorv");
    DORV_FUZZ_CHECK(before_rest == after_rest, shown);
    if (!before.is_code() || !fuzz::record_reads(before.metadata)) {
      continue;
    }
    const auto record_before = read_dorv_data(before.metadata);
    const auto record_after = read_dorv_data(after.metadata);
    if (!record_before) {
      DORV_FUZZ_CHECK(!record_after, shown);
      continue;
    }
    DORV_FUZZ_CHECK(record_after.has_value(), shown);
    DORV_FUZZ_CHECK(other_keys(before.metadata) == other_keys(after.metadata), shown);
    check_fixtures(*record_before, *record_after, shown);
    check_test(*record_before, *record_after, shown);
    check_diff(before, *record_before, *record_after, shown);
  }
  return 0;
}
