// An editor notebook that nobody edited, written back, loses nothing.
// The input is a notebook. Its editor notebook is built, written and read again as the file
// would be, passes the conflict check, and is written back into a copy of the notebook without
// a warning. Then no cell's source, outputs or other metadata changed, and every record keeps
// each part byte for byte: only its snapshot is new and an editor marker is gone. A notebook
// with a code cell whose record does not read is refused instead, and left as it was.

#include <set>

#include "base/text.hpp"
#include "editor/editor_notebook.hpp"
#include "editor/save.hpp"
#include "fuzz_support.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/metadata.hpp"

using namespace dorv;

namespace {

// The record without its snapshot and editor marker; null for a cell without one.
Json parts(const Json& metadata) {
  if (!metadata.contains("dorv")) {
    return nullptr;
  }
  Json record = metadata.at("dorv");
  if (record.is_object()) {
    record.erase("shas");
    record.erase("editor");
  }
  return record;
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
  bool all_read = true;
  for (const auto& cell : source.cells) {
    if (!ids.insert(cell.id).second) {
      return 0;
    }
    all_read = all_read && (!cell.is_code() || !record_read_problem(cell.metadata));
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
    DORV_FUZZ_CHECK(all_read, "a record that does not read was written back");
  } catch (const Error& error) {
    if (all_read) {
      fuzz::property_failed("the write-back succeeds", fuzz::describe(error));
    }
    DORV_FUZZ_CHECK(write_notebook_json(written) == write_notebook_json(source),
                    "a refused write-back changed the notebook");
    return 0;
  }
  DORV_FUZZ_CHECK(warnings.empty(), warnings);
  DORV_FUZZ_CHECK(written.metadata == source.metadata);
  DORV_FUZZ_CHECK(written.cells.size() == source.cells.size());
  for (std::size_t i = 0; i < source.cells.size(); ++i) {
    const Cell& before = source.cells[i];
    const Cell& after = written.cells[i];
    const std::string shown = "cell " + std::to_string(i) + " before:\n" + before.metadata.dump() +
                              "\nafter:\n" + after.metadata.dump();
    DORV_FUZZ_CHECK(after.source == before.source && after.outputs == before.outputs &&
                        after.kind == before.kind && after.id == before.id,
                    shown);
    Json before_rest = before.metadata;
    Json after_rest = after.metadata;
    before_rest.erase("dorv");
    after_rest.erase("dorv");
    DORV_FUZZ_CHECK(before_rest == after_rest, shown);
    DORV_FUZZ_CHECK(parts(before.metadata) == parts(after.metadata), shown);
    if (before.is_code() && parts(before.metadata) != nullptr) {
      DORV_FUZZ_CHECK(read_dorv_data(after.metadata)->shas.has_value(), shown);
    }
  }
  return 0;
}
