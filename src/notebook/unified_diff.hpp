#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// Unified diffs over texts split into lines after each "\n"; every line keeps its own line feed
// (the last line of a text may have none) and lines compare exactly, line endings included.

enum class DiffLineKind { unchanged, removed, added };

struct DiffLine {
  DiffLineKind kind;
  std::string text; // with its "\n", unless the text ends without one
};

// A range as a hunk header writes it: the 1-based number of the first line and the line count;
// an empty range names the line before it (0 at the start of the text).
struct DiffRange {
  std::size_t start = 0;
  std::size_t count = 0;
};

struct Hunk {
  DiffRange old_range;
  DiffRange new_range;
  std::string heading; // text after "@@ ... @@ " in a parsed header, usually empty
  std::vector<DiffLine> lines;
};

struct UnifiedDiff {
  std::optional<std::string> original; // the "--- " name
  std::optional<std::string> modified; // the "+++ " name
  std::vector<Hunk> hunks;
};

// The diff from `old_text` to `new_text`, named "original" and "modified", with 3 lines of
// context; changes fewer than 6 unchanged lines apart share a hunk. Equal texts give no hunk.
UnifiedDiff create_unified_diff(std::string_view old_text, std::string_view new_text);

// `diff` as text; always ends with a line feed unless it has neither names nor hunks.
std::string render_unified_diff(const UnifiedDiff& diff);

// Reads a diff text. Fails with "error parsing patch: {}" and the reason.
UnifiedDiff parse_unified_diff(std::string_view text);

// Patches `text` with `diff`, placing each hunk near its header's position. Fails with
// "error applying hunk #{}" naming the first hunk that fits nowhere; nothing is patched then.
std::string apply_unified_diff(const UnifiedDiff& diff, std::string_view text);

} // namespace dorv
