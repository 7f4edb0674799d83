#include "notebook/diff_utils.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "notebook/unified_diff.hpp"

namespace dorv {
namespace {

constexpr std::string_view k_no_newline = "\\ No newline at end of file";

// Runs `step`; a failure leaves as the single message "`summary`: {the library's message}".
template <typename F>
auto in_one_message(std::string_view summary, F&& step) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(step)();
  } catch (const Error& error) {
    failf("{}: {}", summary, error.joined(": "));
  }
}

// `text` split at each line feed, without the line feed or a carriage return just before it;
// a line feed at the very end starts no further line.
std::vector<std::string> lines_without_endings(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (end > begin && text[end - 1] == '\r') {
      --end;
    }
    lines.emplace_back(text.substr(begin, end - begin));
    begin = next;
  }
  return lines;
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "@@ -a +b @@ heading" becomes "@@ -b +a heading @@".
std::string reversed_hunk_header(const std::string& line) {
  std::string_view inner = line;
  while (!inner.empty() && inner.front() == '@') {
    inner.remove_prefix(1);
  }
  while (!inner.empty() && inner.back() == '@') {
    inner.remove_suffix(1);
  }
  std::vector<std::string_view> pieces;
  std::size_t k = 0;
  while (k < inner.size()) {
    while (k < inner.size() && is_whitespace(inner[k])) {
      ++k;
    }
    const std::size_t begin = k;
    while (k < inner.size() && !is_whitespace(inner[k])) {
      ++k;
    }
    if (k > begin) {
      pieces.push_back(inner.substr(begin, k - begin));
    }
  }
  if (pieces.size() < 2) {
    return line;
  }
  std::string rest;
  for (std::size_t piece = 2; piece < pieces.size(); ++piece) {
    rest += ' ';
    rest += pieces[piece];
  }
  return fmt::format("@@ -{} +{}{} @@", pieces[1].substr(1), pieces[0].substr(1), rest);
}

bool starts_change(const std::string& line) {
  return !line.empty() && (line.front() == '+' || line.front() == '-');
}

// The text of the diff that undoes the rendered diff `rendered`: names swapped, ranges
// swapped, and in every run of "+" and "-" lines the signs flipped, removals written first.
// Carriage returns before line feeds are dropped on the way, so a diff of CRLF text no longer
// fits the text it was made from.
std::string reversed_diff_text(const std::string& rendered) {
  const std::vector<std::string> lines = lines_without_endings(rendered);
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::size_t next = 0;
  if (!lines.empty() && lines[0].starts_with("--- ")) {
    if (lines.size() > 1 && lines[1].starts_with("+++ ")) {
      out.push_back("--- " + lines[1].substr(4));
      out.push_back("+++ " + lines[0].substr(4));
      next = 2;
    } else {
      out.push_back("+++ " + lines[0].substr(4));
      next = 1;
    }
  } else if (!lines.empty() && lines[0].starts_with("+++ ")) {
    // A diff that names only its new text: the name becomes the old one.
    out.push_back("--- " + lines[0].substr(4));
    next = 1;
  }
  std::vector<std::string> removed;
  std::vector<std::string> added;
  while (next < lines.size()) {
    const std::string& line = lines[next];
    if (line.starts_with("@@ ")) {
      out.push_back(reversed_hunk_header(line));
      ++next;
    } else if (!starts_change(line)) {
      out.push_back(line);
      ++next;
    } else {
      removed.clear();
      added.clear();
      while (next < lines.size() && starts_change(lines[next])) {
        std::string flipped = lines[next++];
        flipped.front() = flipped.front() == '+' ? '-' : '+';
        std::vector<std::string>& side = flipped.front() == '-' ? removed : added;
        side.push_back(std::move(flipped));
        // The marker belongs to the line before it and moves with it; left in place it would
        // take the line feed off whichever line the reordering put there.
        if (next < lines.size() && lines[next] == k_no_newline) {
          side.push_back(lines[next++]);
        }
      }
      out.insert(out.end(), removed.begin(), removed.end());
      out.insert(out.end(), added.begin(), added.end());
    }
  }
  std::string text;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) {
      text += '\n';
    }
    text += out[k];
  }
  if (rendered.ends_with('\n')) {
    text += '\n';
  }
  return text;
}

} // namespace

std::string apply_diff(std::string_view source, std::string_view diff) {
  const UnifiedDiff parsed =
      in_one_message("failed to parse diff", [&] { return parse_unified_diff(diff); });
  return in_one_message("failed to apply diff", [&] { return apply_unified_diff(parsed, source); });
}

std::optional<std::string> compute_diff(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) {
    return std::nullopt;
  }
  return render_unified_diff(create_unified_diff(old_text, new_text));
}

std::string reconstruct_original(std::string_view patched, std::string_view diff) {
  const UnifiedDiff parsed = in_one_message("failed to parse diff for reconstruction",
                                            [&] { return parse_unified_diff(diff); });
  const std::string reversed_text = reversed_diff_text(render_unified_diff(parsed));
  const UnifiedDiff reversed = in_one_message("failed to parse reversed diff",
                                              [&] { return parse_unified_diff(reversed_text); });
  return in_one_message("failed to apply reversed diff",
                        [&] { return apply_unified_diff(reversed, patched); });
}

} // namespace dorv
