// Times the language server's check of one notebook text, repeated in one long-lived thread as
// a server repeats it for every change: each round copies the text (the server gets a new one
// every time) and checks it with a diff cache kept between rounds.
// Usage: lsp_check_bench NOTEBOOK.ipynb [ROUNDS]   (default 30)
// Prints the thread's CPU time per check: the median of the first and of the last third of the
// rounds (a cost that grows with the session shows as a difference) and of all of them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lsp/notebook_check.hpp"

namespace {

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lsp_check_bench NOTEBOOK.ipynb [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 30;
  std::ostringstream read;
  read << std::ifstream(argv[1], std::ios::binary).rdbuf();
  const std::string text = read.str();
  std::vector<double> times;
  std::size_t published = 0;
  // The server checks on a thread of its blocking pool, which allocates from an arena of its own.
  std::thread([&] {
    auto cache = std::make_shared<dorv::lsp::DiffCheckCache>();
    for (int i = 0; i < rounds; ++i) {
      const double start = thread_cpu_ms();
      const auto diagnostics = dorv::lsp::analyze_document_blocking(text, cache);
      published += diagnostics ? diagnostics->size() + 1 : 0;
      times.push_back(thread_cpu_ms() - start);
    }
  }).join();
  const auto third = static_cast<std::ptrdiff_t>(times.size() / 3);
  const double first = median({times.begin(), times.begin() + third});
  const double last = median({times.end() - third, times.end()});
  std::printf("%zu MiB, %d checks (%zu published): CPU ms per check: first third %.1f, last third "
              "%.1f, all %.1f\n",
              text.size() >> 20, rounds, published, first, last, median(times));
  return 0;
}
