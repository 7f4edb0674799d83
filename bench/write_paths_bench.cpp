// The cost of writing a file in place, behind a copy of its old text, beside replacing it by a
// new file renamed over it: the same text written alternately over a file of one name (renamed)
// and over a file of two names (written in place), medians of each, and their ratio.
// Usage: write_paths_bench [FOLDER]   (default: the temporary directory)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"

namespace {

namespace fs = std::filesystem;

double ms_to_replace(const fs::path& path, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  dorv::replace_file(path, text);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const fs::path folder = fs::path(argc > 1 ? argv[1] : dorv::temp_directory().string()) /
                          ("dorv-write-paths-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path single = folder / "single.ipynb";
  const fs::path linked = folder / "linked.ipynb";
  constexpr int k_repeats = 9;
  std::printf("  MiB  rename ms  in place ms   ratio\n");
  for (const std::size_t mib : {1, 5, 15, 50}) {
    std::string text(mib << 20, 'x');
    dorv::replace_file(single, text);
    dorv::replace_file(linked, text);
    fs::create_hard_link(linked, folder / "linked-second-name.ipynb");
    std::vector<double> renamed;
    std::vector<double> in_place;
    for (int i = 0; i < k_repeats; ++i) {
      // Each round changes the text, as a command does, and alternates which side goes first.
      text[static_cast<std::size_t>(i)] = 'y';
      if (i % 2 == 0) {
        renamed.push_back(ms_to_replace(single, text));
        in_place.push_back(ms_to_replace(linked, text));
      } else {
        in_place.push_back(ms_to_replace(linked, text));
        renamed.push_back(ms_to_replace(single, text));
      }
    }
    const double r = median(renamed);
    const double p = median(in_place);
    std::printf("%5zu %10.1f %12.1f %7.2f\n", mib, r, p, p / r);
    fs::remove(folder / "linked-second-name.ipynb");
  }
  fs::remove_all(folder);
  return 0;
}
