// For two texts (the input cut at its first byte 0xFF) the computed diff applies to the old text
// giving the new one, parses and renders back to itself, and reconstructs the old text from the
// new one. Carriage returns before line feeds are left out of the last check: undoing a diff
// drops them by design.

#include "fuzz_support.hpp"
#include "notebook/diff_utils.hpp"
#include "notebook/unified_diff.hpp"

using namespace dorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size));
  const std::string_view old_text = fuzz::part(parts, 0);
  const std::string_view new_text = fuzz::part(parts, 1);
  const std::optional<std::string> diff = compute_diff(old_text, new_text);
  DORV_FUZZ_CHECK(diff.has_value() == (old_text != new_text));
  if (!diff) {
    return 0;
  }
  try {
    DORV_FUZZ_CHECK(render_unified_diff(parse_unified_diff(*diff)) == *diff, *diff);
    DORV_FUZZ_CHECK(apply_diff(old_text, *diff) == new_text, *diff);
  } catch (const Error& error) {
    fuzz::property_failed("the computed diff parses and applies", fuzz::describe(error) + *diff);
  }
  if (old_text.find('\r') != std::string_view::npos ||
      new_text.find('\r') != std::string_view::npos) {
    return 0;
  }
  try {
    DORV_FUZZ_CHECK(reconstruct_original(new_text, *diff) == old_text, *diff);
  } catch (const Error& error) {
    fuzz::property_failed("the computed diff reconstructs the old text",
                          fuzz::describe(error) + *diff);
  }
  return 0;
}
