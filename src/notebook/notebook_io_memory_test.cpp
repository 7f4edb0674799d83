#include <cstdlib>
#include <new>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/memory_testing.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {
namespace {

// A notebook of many cells, each with a record, snapshots and an output.
std::string large_notebook_text() {
  Notebook notebook;
  for (int i = 0; i < 1500; ++i) {
    Cell cell;
    cell.id = fmt::format("cell-{}", i);
    cell.source = {fmt::format("x{} = {}\n", i, i), "print(x)\n"};
    cell.metadata["dorv"] = Json::parse(
        R"({"test": {"name": "t", "source": "pass"}, "fixtures": {"f": {"source": "a = 1"}},
            "shas": [{"cell_id": "a", "sha": "1"}, {"cell_id": "b", "sha": "2"}]})");
    cell.outputs.push_back(
        Json::parse(R"({"output_type": "stream", "name": "stdout", "text": "a\nb\n"})"));
    cell.execution_count = i;
    notebook.cells.push_back(std::move(cell));
  }
  return write_notebook_json(notebook);
}

// Memory runs out at many points of reading a notebook, in a process of its own where
// allocations fail: each time the reading fails with an exception the caller catches, and what was
// read so far goes without an abort; a notebook read whole goes too.
TEST(NotebookReading, FailsForWantOfMemoryWithoutAbort) {
  if (k_address_sanitizer) {
    GTEST_SKIP() << "the address sanitizer maps more than a memory limit allows";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string text = large_notebook_text();
        use_up_memory();
        int failures = 0;
        for (std::size_t megabytes = 1; megabytes <= 12; ++megabytes) {
          free_memory(megabytes);
          try {
            const ReadNotebook read = read_notebook_json(text);
          } catch (const std::bad_alloc&) {
            ++failures;
          }
        }
        std::_Exit(failures > 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace dorv
