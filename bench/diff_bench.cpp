// Times compute_diff, apply_diff and reconstruct_original on a 10,000-line source with 100
// scattered changes (replaced, inserted and removed lines) and prints the figures in ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "notebook/diff_utils.hpp"

namespace {

constexpr int k_lines = 10'000;
constexpr int k_changes = 100;
constexpr int k_repetitions = 20;

// Cycles through five line shapes by n % 5, so identical lines recur often. For example, n = 13
// gives case 3, "    frame = frame.assign(value_13=total)\n", and every n ending in 2 or 7 gives a
// blank line.
std::string source_line(int n) {
  switch (n % 5) {
  case 0:
    return fmt::format("def step_{}(frame):\n", n);
  case 1:
    return fmt::format("    total = frame[\"col_{}\"].sum() * {}\n", n % 37, n % 11);
  case 2:
    return "\n"; // blank lines repeat, as in real code
  case 3:
    return fmt::format("    frame = frame.assign(value_{}=total)\n", n);
  default:
    return "    return frame\n";
  }
}

struct Texts {
  std::string old_text;
  std::string new_text;
};

Texts make_texts() {
  Texts texts;
  // spacing = 10,000 / 100 = 100, and a line changes only where n % 100 == 50, so n = 50, 150, …,
  // 9950 gives exactly k_changes changed lines.
  const int spacing = k_lines / k_changes;
  for (int n = 0; n < k_lines; ++n) {
    const std::string line = source_line(n);
    texts.old_text += line;
    if (n % spacing != spacing / 2) {
      texts.new_text += line;
      continue;
    }
    // (n / spacing) % 3 rotates the kind of change. n = 50 is replaced, n = 150 gets a line
    // inserted before it, n = 250 is removed, and the cycle repeats, giving 34 replaced, 33
    // inserted and 33 removed.
    switch ((n / spacing) % 3) {
    case 0: // replaced
      texts.new_text += fmt::format("    total = fixture_{}()\n", n);
      break;
    case 1: // inserted before
      texts.new_text += fmt::format("    print(\"checkpoint {}\")\n", n);
      texts.new_text += line;
      break;
    default: // removed
      break;
    }
  }
  return texts;
}

struct Figures {
  double min = 0;
  double median = 0;
  double mean = 0;
};

template <typename F>
Figures time_ms(F&& run) {
  std::vector<double> samples;
  for (int k = 0; k < k_repetitions; ++k) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  // Sorting puts the minimum at front(). With 20 samples, index 10 is the upper of the two middle
  // values and is reported as the median.
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double sample : samples) {
    sum += sample;
  }
  return {samples.front(), samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

void report(const char* name, const Figures& figures) {
  fmt::print("{:<22} min {:8.3f} ms   median {:8.3f} ms   mean {:8.3f} ms\n", name, figures.min,
             figures.median, figures.mean);
}

} // namespace

int main() {
  const Texts texts = make_texts();
  // .value() throws std::bad_optional_access if compute_diff returns no diff.
  const std::string diff = dorv::compute_diff(texts.old_text, texts.new_text).value();
  // The round trip is checked once before any timing, so figures are never printed for a diff that
  // fails to rebuild either text.
  if (dorv::apply_diff(texts.old_text, diff) != texts.new_text ||
      dorv::reconstruct_original(texts.new_text, diff) != texts.old_text) {
    std::fputs("round trip failed\n", stderr);
    return 1;
  }
  fmt::print("{} lines, {} changes, diff of {} bytes, {} repetitions each\n", k_lines, k_changes,
             diff.size(), k_repetitions);

  // Each timed call stores its result here, so the results are kept. The exit code depends on
  // whether the last one holds a value.
  std::optional<std::string> sink;
  report("compute_diff",
         time_ms([&] { sink = dorv::compute_diff(texts.old_text, texts.new_text); }));
  report("apply_diff", time_ms([&] { sink = dorv::apply_diff(texts.old_text, diff); }));
  report("reconstruct_original",
         time_ms([&] { sink = dorv::reconstruct_original(texts.new_text, diff); }));
  return sink.has_value() ? 0 : 1;
}
