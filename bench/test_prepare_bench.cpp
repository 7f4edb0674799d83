// Times the work of `dorv test` besides its interpreters (load the notebook, select the targets,
// prepare the replaying cells, write every test notebook, one after the other, each dropped once
// written as a run drops it) against what `dorv view --filter cell:none` does (load the
// notebook, evaluate a filter that matches nothing), alternating the two in one process.
// Usage: test_prepare_bench NOTEBOOK.ipynb [REPEATS]   (default 5)
// Prints the medians in ms and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "notebook/filter.hpp"
#include "notebook/notebook_io.hpp"
#include "test_runner/test_jobs.hpp"
#include "test_runner/test_notebook.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The view's work; gives how many cells it selected (none) so that nothing is optimised away.
std::size_t view_nothing(const char* path) {
  const dorv::Notebook notebook = dorv::load_notebook(path);
  const auto filters = dorv::parse_filters({"cell:none"});
  return dorv::matching_code_cell_indices(notebook, filters).size();
}

// The test command's work before its runs; gives the bytes of test notebooks written.
std::size_t prepare_jobs(const char* path) {
  const dorv::Notebook notebook = dorv::load_notebook(path);
  const auto targets = dorv::matching_test_cells(notebook, {});
  std::vector<std::size_t> indices;
  for (const auto& target : targets) {
    indices.push_back(target.index);
  }
  const dorv::TestNotebookWriter writer(notebook, indices);
  std::size_t bytes = 0;
  for (const auto& target : targets) {
    bytes += writer.write(target.index).size();
  }
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s NOTEBOOK.ipynb [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc == 3 ? std::atoi(argv[2]) : 5;
  std::vector<double> view_ms;
  std::vector<double> prepare_ms;
  std::size_t bytes = 0;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    bytes += view_nothing(argv[1]);
    view_ms.push_back(ms_since(start));
    start = std::chrono::steady_clock::now();
    bytes = prepare_jobs(argv[1]);
    prepare_ms.push_back(ms_since(start));
  }
  const double view = median(view_ms);
  const double prepare = median(prepare_ms);
  std::printf("view %.1f ms, test preparation %.1f ms (%.1f MiB of test notebooks), ratio %.2f\n",
              view, prepare, static_cast<double>(bytes) / (1 << 20), prepare / view);
  return 0;
}
