// Notebook text that reads as a current notebook is written in the file layout; reading that
// written text and writing it again gives the same text, and the cells read back equal.

#include "fuzz_support.hpp"
#include "notebook/notebook_io.hpp"

namespace {

using namespace dorv;

bool same_cells(const Notebook& a, const Notebook& b) {
  if (a.cells.size() != b.cells.size() || a.metadata != b.metadata) {
    return false;
  }
  for (std::size_t i = 0; i < a.cells.size(); ++i) {
    const Cell& x = a.cells[i];
    const Cell& y = b.cells[i];
    if (x.kind != y.kind || x.id != y.id || x.metadata != y.metadata ||
        x.joined_source() != y.joined_source() || x.outputs != y.outputs ||
        x.execution_count != y.execution_count || x.attachments != y.attachments) {
      return false;
    }
  }
  return true;
}

} // namespace

DORV_FUZZ_QUIET_LIBRARY_WARNINGS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadNotebook first;
  try {
    first = read_notebook_json(fuzz::as_text(data, size));
  } catch (const Error&) {
    return 0;
  }
  if (first.version != NotebookVersion::current) {
    return 0;
  }
  const std::string written = write_notebook_json(first.notebook);
  ReadNotebook second;
  try {
    second = read_notebook_json(written);
  } catch (const Error& error) {
    fuzz::property_failed("the written notebook reads back", fuzz::describe(error) + written);
  }
  DORV_FUZZ_CHECK(second.version == NotebookVersion::current);
  DORV_FUZZ_CHECK(same_cells(first.notebook, second.notebook), written);
  const std::string rewritten = write_notebook_json(second.notebook);
  DORV_FUZZ_CHECK(rewritten == written, "first:\n" + written + "second:\n" + rewritten);
  return 0;
}
