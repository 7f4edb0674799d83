// Times the stages of reading, snapshotting and writing a large notebook.
// Usage: notebook_io_bench NOTEBOOK.ipynb
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/files.hpp"
#include "base/json.hpp"
#include "notebook/notebook_io.hpp"
#include "notebook/shas.hpp"

namespace {

// Milliseconds elapsed on the monotonic steady clock since start.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NOTEBOOK.ipynb\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  const std::string text = dorv::read_text_file(argv[1]);
  std::printf("read file            %8.1f ms\n", ms_since(start));

  start = std::chrono::steady_clock::now();
  // The parsed JSON lives on the heap so that its destruction can be timed on its own by the reset
  // below.
  auto json = std::make_unique<dorv::Json>(dorv::parse_json(text));
  std::printf("parse JSON           %8.1f ms\n", ms_since(start));
  start = std::chrono::steady_clock::now();
  json.reset();
  std::printf("free JSON            %8.1f ms\n", ms_since(start));

  start = std::chrono::steady_clock::now();
  // Held through unique_ptr so that freeing the whole notebook can be timed at the end.
  auto notebook = std::make_unique<dorv::Notebook>(dorv::parse_notebook_text(text, argv[1]));
  std::printf("read notebook        %8.1f ms\n", ms_since(start));

  start = std::chrono::steady_clock::now();
  // The hashes are computed once here and then shared by every accept_cell call below, so the
  // accept timing excludes hashing.
  const auto shas = dorv::collect_cell_shas(notebook->cells);
  std::printf("hash %5zu cells     %8.1f ms\n", shas.size(), ms_since(start));

  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < notebook->cells.size(); ++i) {
    dorv::accept_cell(*notebook, i, &shas);
  }
  std::printf("accept every cell    %8.1f ms\n", ms_since(start));

  start = std::chrono::steady_clock::now();
  // The serialised text's byte count is printed with the timing.
  const std::string written = dorv::write_notebook_json(*notebook);
  std::printf("write notebook       %8.1f ms (%zu bytes)\n", ms_since(start), written.size());

  start = std::chrono::steady_clock::now();
  // reset destroys the notebook here, so its teardown cost is measured rather than hidden in the
  // process exit.
  notebook.reset();
  std::printf("free notebook        %8.1f ms\n", ms_since(start));
  return 0;
}
