#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorv {

// Patches `source` with the unified diff `diff`. Fails with "failed to parse diff: {}" or
// "failed to apply diff: {}" (one message, no chain).
std::string apply_diff(std::string_view source, std::string_view diff);

// The unified diff from `old_text` to `new_text` ("--- original", "+++ modified", context 3),
// or none when they are equal.
std::optional<std::string> compute_diff(std::string_view old_text, std::string_view new_text);

// The text `diff` was made from, given the text it produced.
std::string reconstruct_original(std::string_view patched, std::string_view diff);

} // namespace dorv
