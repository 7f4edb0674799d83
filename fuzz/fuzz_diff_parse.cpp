// Every text that parses as a diff renders to a text that parses to the same diff, and that
// rendering is stable. The diff is also applied to a text (the input's second part, after a byte
// 0xFF): that either fails with an error or gives a text.

#include "fuzz_support.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/unified_diff.hpp"

using namespace dorv;

namespace {

bool same_lines(const std::vector<DiffLine>& a, const std::vector<DiffLine>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].text != b[i].text) {
      return false;
    }
  }
  return true;
}

bool same_diff(const UnifiedDiff& a, const UnifiedDiff& b) {
  if (a.original != b.original || a.modified != b.modified || a.hunks.size() != b.hunks.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.hunks.size(); ++i) {
    const Hunk& x = a.hunks[i];
    const Hunk& y = b.hunks[i];
    if (x.old_range.start != y.old_range.start || x.old_range.count != y.old_range.count ||
        x.new_range.start != y.new_range.start || x.new_range.count != y.new_range.count ||
        x.heading != y.heading || !same_lines(x.lines, y.lines)) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size));
  UnifiedDiff diff;
  try {
    diff = parse_unified_diff(fuzz::part(parts, 0));
  } catch (const Error&) {
    return 0;
  }
  const std::string rendered = render_unified_diff(diff);
  try {
    const UnifiedDiff again = parse_unified_diff(rendered);
    DORV_FUZZ_CHECK(same_diff(diff, again), rendered);
    DORV_FUZZ_CHECK(render_unified_diff(again) == rendered, rendered);
  } catch (const Error& error) {
    fuzz::property_failed("a rendered diff parses", fuzz::describe(error) + rendered);
  }
  try {
    (void)apply_unified_diff(diff, fuzz::part(parts, 1));
  } catch (const Error&) {
  }
  return 0;
}
