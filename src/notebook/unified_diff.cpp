#include "notebook/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace dorv {
namespace {

constexpr std::size_t k_context = 3;
constexpr std::string_view k_original_name = "original";
constexpr std::string_view k_modified_name = "modified";
constexpr std::string_view k_no_newline = "\\ No newline at end of file";

// `text` split after each "\n"; a last line without one is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t newline = text.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

std::string_view without_newline(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// ---------------------------------------------------------------------------------------------
// Line matching: which lines of each side belong to no longest common subsequence.

using Index = std::ptrdiff_t;

// Change marks of one side, with a zero sentinel before the first and after the last line so
// the scans below never test bounds: `at(-1)` and `at(size)` are always false.
class ChangeMarks {
public:
  explicit ChangeMarks(std::size_t lines) : m_marks(lines + 2, 0) {}
  char& at(Index line) { return m_marks[static_cast<std::size_t>(line + 1)]; }
  char at(Index line) const { return m_marks[static_cast<std::size_t>(line + 1)]; }

private:
  std::vector<char> m_marks;
};

// Myers' O(ND) difference algorithm in linear space: each step finds the middle snake of an
// optimal edit path and recurses on the two halves around it.
class Myers {
public:
  Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& a_changed,
        std::vector<char>& b_changed)
      : m_a(a), m_b(b), m_a_changed(a_changed), m_b_changed(b_changed),
        m_forward(a.size() + b.size() + 3), m_backward(a.size() + b.size() + 3),
        m_offset(static_cast<Index>(b.size()) + 1) {}

  void run() { compare(0, static_cast<Index>(m_a.size()), 0, static_cast<Index>(m_b.size())); }

private:
  Index& fd(Index diagonal) { return m_forward[static_cast<std::size_t>(diagonal + m_offset)]; }
  Index& bd(Index diagonal) { return m_backward[static_cast<std::size_t>(diagonal + m_offset)]; }
  bool same(Index x, Index y) const {
    return m_a[static_cast<std::size_t>(x)] == m_b[static_cast<std::size_t>(y)];
  }

  void compare(Index xoff, Index xlim, Index yoff, Index ylim) {
    while (xoff < xlim && yoff < ylim && same(xoff, yoff)) {
      ++xoff;
      ++yoff;
    }
    while (xoff < xlim && yoff < ylim && same(xlim - 1, ylim - 1)) {
      --xlim;
      --ylim;
    }
    if (xoff == xlim) {
      for (Index y = yoff; y < ylim; ++y) {
        m_b_changed[static_cast<std::size_t>(y)] = 1;
      }
    } else if (yoff == ylim) {
      for (Index x = xoff; x < xlim; ++x) {
        m_a_changed[static_cast<std::size_t>(x)] = 1;
      }
    } else {
      // Both ends differ, so the split point lies strictly inside and both halves shrink.
      const auto [xmid, ymid] = middle_snake(xoff, xlim, yoff, ylim);
      compare(xoff, xmid, yoff, ymid);
      compare(xmid, xlim, ymid, ylim);
    }
  }

  // A point on an optimal path from (xoff, yoff) to (xlim, ylim), found by running the
  // furthest-reaching paths from both corners until they meet. Diagonal d holds x - y.
  std::pair<Index, Index> middle_snake(Index xoff, Index xlim, Index yoff, Index ylim) {
    const Index dmin = xoff - ylim;
    const Index dmax = xlim - yoff;
    const Index fmid = xoff - yoff;
    const Index bmid = xlim - ylim;
    const bool odd = ((fmid - bmid) & 1) != 0;
    Index fmin = fmid;
    Index fmax = fmid;
    Index bmin = bmid;
    Index bmax = bmid;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    while (true) {
      // One more edit forwards; diagonals outside the box are skipped and fenced off.
      if (fmin > dmin) {
        --fmin;
        fd(fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        ++fmax;
        fd(fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (Index d = fmax; d >= fmin; d -= 2) {
        const Index lower = fd(d - 1);
        const Index upper = fd(d + 1);
        Index x = lower >= upper ? lower + 1 : upper;
        Index y = x - d;
        while (x < xlim && y < ylim && same(x, y)) {
          ++x;
          ++y;
        }
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) {
          return {x, y};
        }
      }
      // One more edit backwards.
      if (bmin > dmin) {
        --bmin;
        bd(bmin - 1) = PTRDIFF_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        ++bmax;
        bd(bmax + 1) = PTRDIFF_MAX;
      } else {
        --bmax;
      }
      for (Index d = bmax; d >= bmin; d -= 2) {
        const Index lower = bd(d - 1);
        const Index upper = bd(d + 1);
        Index x = lower < upper ? lower : upper - 1;
        Index y = x - d;
        while (x > xoff && y > yoff && same(x - 1, y - 1)) {
          --x;
          --y;
        }
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) {
          return {x, y};
        }
      }
    }
  }

  const std::vector<int>& m_a;
  const std::vector<int>& m_b;
  std::vector<char>& m_a_changed;
  std::vector<char>& m_b_changed;
  std::vector<Index> m_forward;
  std::vector<Index> m_backward;
  Index m_offset;
};

// Slides each run of changed lines of one side up and down over equal lines so that it joins
// neighbouring runs where it can, and otherwise lines up with a change of the other side (or
// sits as low as it can). The common lines stay the same, so the diff stays minimal.
void compact(const std::vector<int>& ids, ChangeMarks& changed, const ChangeMarks& other) {
  const Index end = static_cast<Index>(ids.size());
  const auto id = [&](Index line) { return ids[static_cast<std::size_t>(line)]; };
  Index i = 0; // a line of this side
  Index j = 0; // the line of the other side that lines up with `i`
  while (true) {
    while (i < end && !changed.at(i)) {
      while (other.at(j++)) {
      }
      ++i;
    }
    if (i == end) {
      return;
    }
    Index start = i;
    while (changed.at(++i)) {
    }
    while (other.at(j)) {
      ++j;
    }
    Index aligned = end; // the lowest end of the run that meets a change of the other side
    Index length = 0;
    do {
      length = i - start;
      // Upwards, while the line above equals the run's last line; absorbs runs met on the way.
      while (start > 0 && id(start - 1) == id(i - 1)) {
        changed.at(--start) = 1;
        changed.at(--i) = 0;
        while (changed.at(start - 1)) {
          --start;
        }
        while (other.at(--j)) {
        }
      }
      aligned = other.at(j - 1) ? i : end;
      // Downwards, while the line below equals the run's first line.
      while (i != end && id(start) == id(i)) {
        changed.at(start++) = 0;
        changed.at(i++) = 1;
        while (changed.at(i)) {
          ++i;
        }
        while (other.at(++j)) {
          aligned = i;
        }
      }
    } while (length != i - start);
    // Back up to the place where the run meets a change of the other side, if it passed one.
    while (aligned < i) {
      changed.at(--start) = 1;
      changed.at(--i) = 0;
      while (other.at(--j)) {
      }
    }
  }
}

struct LineChanges {
  ChangeMarks old_changed;
  ChangeMarks new_changed;
};

LineChanges match_lines(const std::vector<std::string_view>& old_lines,
                        const std::vector<std::string_view>& new_lines) {
  // Equal lines get equal ids, so the matching compares integers.
  std::unordered_map<std::string_view, int> ids;
  const auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
      out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  const std::vector<int> old_ids = intern(old_lines);
  const std::vector<int> new_ids = intern(new_lines);

  // A line that the other side lacks altogether is changed whatever the matching; leaving it
  // out keeps the matching small when the texts share little.
  std::vector<char> in_old(ids.size(), 0);
  std::vector<char> in_new(ids.size(), 0);
  for (int id : old_ids) {
    in_old[static_cast<std::size_t>(id)] = 1;
  }
  for (int id : new_ids) {
    in_new[static_cast<std::size_t>(id)] = 1;
  }
  LineChanges result{ChangeMarks(old_lines.size()), ChangeMarks(new_lines.size())};
  const auto keep = [](const std::vector<int>& side, const std::vector<char>& in_other,
                       ChangeMarks& marks, std::vector<int>& kept, std::vector<Index>& where) {
    for (std::size_t line = 0; line < side.size(); ++line) {
      if (in_other[static_cast<std::size_t>(side[line])]) {
        kept.push_back(side[line]);
        where.push_back(static_cast<Index>(line));
      } else {
        marks.at(static_cast<Index>(line)) = 1;
      }
    }
  };
  std::vector<int> old_kept;
  std::vector<int> new_kept;
  std::vector<Index> old_where;
  std::vector<Index> new_where;
  keep(old_ids, in_new, result.old_changed, old_kept, old_where);
  keep(new_ids, in_old, result.new_changed, new_kept, new_where);

  std::vector<char> old_kept_changed(old_kept.size(), 0);
  std::vector<char> new_kept_changed(new_kept.size(), 0);
  Myers(old_kept, new_kept, old_kept_changed, new_kept_changed).run();
  for (std::size_t k = 0; k < old_kept.size(); ++k) {
    if (old_kept_changed[k]) {
      result.old_changed.at(old_where[k]) = 1;
    }
  }
  for (std::size_t k = 0; k < new_kept.size(); ++k) {
    if (new_kept_changed[k]) {
      result.new_changed.at(new_where[k]) = 1;
    }
  }

  compact(old_ids, result.old_changed, result.new_changed);
  compact(new_ids, result.new_changed, result.old_changed);
  return result;
}

// One change: old lines [old_begin, old_end) replaced by new lines [new_begin, new_end).
struct Change {
  std::size_t old_begin;
  std::size_t old_end;
  std::size_t new_begin;
  std::size_t new_end;
};

std::vector<Change> changes_of(const LineChanges& marks, std::size_t old_size,
                               std::size_t new_size) {
  std::vector<Change> changes;
  std::size_t i = 0;
  std::size_t j = 0;
  const auto old_changed = [&](std::size_t line) {
    return marks.old_changed.at(static_cast<Index>(line)) != 0;
  };
  const auto new_changed = [&](std::size_t line) {
    return marks.new_changed.at(static_cast<Index>(line)) != 0;
  };
  while (i < old_size || j < new_size) {
    if (i < old_size && j < new_size && !old_changed(i) && !new_changed(j)) {
      ++i;
      ++j;
      continue;
    }
    Change change{i, i, j, j};
    while (i < old_size && old_changed(i)) {
      ++i;
    }
    while (j < new_size && new_changed(j)) {
      ++j;
    }
    change.old_end = i;
    change.new_end = j;
    changes.push_back(change);
  }
  return changes;
}

// The header number of a range that begins at 0-based line `begin` and holds `count` lines.
DiffRange header_range(std::size_t begin, std::size_t count) {
  return {count == 0 ? begin : begin + 1, count};
}

// The 0-based line where `range` begins.
std::size_t range_begin(const DiffRange& range) {
  return range.count == 0 || range.start == 0 ? range.start : range.start - 1;
}

// ---------------------------------------------------------------------------------------------
// Text form.

[[noreturn]] void parse_failure(std::string_view reason) {
  failf("error parsing patch: {}", reason);
}

// An empty name is quoted too: a bare "--- " line names nothing and does not parse.
bool needs_quotes(std::string_view name) {
  return name.empty() || name.find_first_of(std::string_view("\0\t\n\r\"\\", 6)) != std::string_view::npos;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    switch (c) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      out += c;
    }
  }
  out += '"';
  return out;
}

// A file name as written after "--- " or "+++ ": the rest of the line, or a quoted text.
std::string parse_name(std::string_view text) {
  if (text.empty()) {
    parse_failure("unable to parse filename");
  }
  if (text.front() != '"') {
    return std::string(text);
  }
  std::string name;
  std::size_t k = 1;
  while (true) {
    if (k == text.size()) {
      parse_failure("filename unterminated");
    }
    const char c = text[k++];
    if (c == '"') {
      break;
    }
    if (c == '\\') {
      if (k == text.size()) {
        parse_failure("expected escaped character");
      }
      switch (text[k++]) {
      case '0':
        name += '\0';
        break;
      case 't':
        name += '\t';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case '"':
        name += '"';
        break;
      case '\\':
        name += '\\';
        break;
      default:
        parse_failure("invalid escaped character");
      }
    } else if (c == '\0' || c == '\t' || c == '\r') {
      parse_failure("invalid unescaped character");
    } else {
      name += c;
    }
  }
  if (k != text.size()) {
    parse_failure("unable to parse filename");
  }
  return name;
}

std::string render_range(const DiffRange& range) {
  return range.count == 1 ? fmt::format("{}", range.start)
                          : fmt::format("{},{}", range.start, range.count);
}

// "start" or "start,count", decimal.
DiffRange parse_range(std::string_view text) {
  const auto number = [](std::string_view digits) {
    if (digits.empty()) {
      parse_failure("can't parse range");
    }
    std::size_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || value > (SIZE_MAX - 9) / 10) {
        parse_failure("can't parse range");
      }
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
  };
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return {number(text), 1};
  }
  return {number(text.substr(0, comma)), number(text.substr(comma + 1))};
}

// "@@ -old +new @@", possibly followed by a space and a section heading.
Hunk parse_hunk_header(std::string_view line) {
  if (!line.starts_with("@@ -")) {
    parse_failure("unable to parse hunk header");
  }
  std::string_view rest = line.substr(4);
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) {
    parse_failure("hunk header unterminated");
  }
  Hunk hunk;
  hunk.old_range = parse_range(rest.substr(0, space));
  rest = rest.substr(space + 1);
  if (!rest.starts_with('+')) {
    parse_failure("unable to parse hunk header");
  }
  rest = rest.substr(1);
  space = rest.find(' ');
  if (space == std::string_view::npos) {
    parse_failure("hunk header unterminated");
  }
  hunk.new_range = parse_range(rest.substr(0, space));
  rest = rest.substr(space + 1);
  if (!rest.starts_with("@@")) {
    parse_failure("hunk header unterminated");
  }
  rest = rest.substr(2);
  if (!rest.empty()) {
    if (rest.front() != ' ') {
      parse_failure("unable to parse hunk header");
    }
    hunk.heading = std::string(rest.substr(1));
  }
  return hunk;
}

// Reads the body lines of `hunk` from `lines[next]` up to the next line beginning with "@".
void parse_hunk_body(const std::vector<std::string_view>& lines, std::size_t& next, Hunk& hunk) {
  // Set by "\ No newline at end of file" after a line of that kind: no further removed line may
  // follow a removed line without line feed, no further added line an added one, and nothing at
  // all an unchanged one.
  bool removed_ended = false;
  bool added_ended = false;
  bool unchanged_ended = false;
  for (; next < lines.size() && !lines[next].starts_with('@'); ++next) {
    const std::string_view line = lines[next];
    if (unchanged_ended) {
      parse_failure("expected end of hunk");
    }
    if (without_newline(line) == k_no_newline) {
      if (hunk.lines.empty()) {
        parse_failure("unexpected 'No newline at end of file' line");
      }
      DiffLine& last = hunk.lines.back();
      if (!last.text.ends_with('\n')) {
        parse_failure("missing newline");
      }
      last.text.pop_back();
      switch (last.kind) {
      case DiffLineKind::unchanged:
        unchanged_ended = true;
        break;
      case DiffLineKind::removed:
        removed_ended = true;
        break;
      case DiffLineKind::added:
        added_ended = true;
        break;
      }
      continue;
    }
    DiffLineKind kind;
    std::string_view text;
    if (line == "\n") {
      kind = DiffLineKind::unchanged;
      text = line;
    } else if (line.starts_with(' ')) {
      kind = DiffLineKind::unchanged;
      text = line.substr(1);
    } else if (line.starts_with('-')) {
      if (removed_ended) {
        parse_failure("expected no more deleted lines");
      }
      kind = DiffLineKind::removed;
      text = line.substr(1);
    } else if (line.starts_with('+')) {
      if (added_ended) {
        parse_failure("expected no more inserted lines");
      }
      kind = DiffLineKind::added;
      text = line.substr(1);
    } else {
      parse_failure("unexpected line in hunk body");
    }
    hunk.lines.push_back({kind, std::string(text)});
  }
}

void check_hunk(const Hunk& hunk, const Hunk* previous) {
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  for (const DiffLine& line : hunk.lines) {
    old_count += line.kind != DiffLineKind::added ? 1 : 0;
    new_count += line.kind != DiffLineKind::removed ? 1 : 0;
  }
  if (old_count != hunk.old_range.count || new_count != hunk.new_range.count) {
    parse_failure("Hunk header does not match hunk");
  }
  if (previous == nullptr) {
    return;
  }
  const auto follows = [](const DiffRange& before, const DiffRange& after) {
    const std::size_t before_begin = range_begin(before);
    const std::size_t after_begin = range_begin(after);
    return after_begin >= before_begin && after_begin - before_begin >= before.count;
  };
  if (!follows(previous->old_range, hunk.old_range) ||
      !follows(previous->new_range, hunk.new_range)) {
    parse_failure("Hunks not in order or overlap");
  }
}

} // namespace

UnifiedDiff create_unified_diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  const std::vector<Change> changes =
      changes_of(match_lines(old_lines, new_lines), old_lines.size(), new_lines.size());

  UnifiedDiff diff{std::string(k_original_name), std::string(k_modified_name), {}};
  std::size_t first = 0;
  while (first < changes.size()) {
    // Changes fewer than twice the context apart share a hunk.
    std::size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].old_begin - changes[last].old_end < 2 * k_context) {
      ++last;
    }
    // Unchanged lines line up one to one, so the context is as long on both sides.
    const std::size_t before = std::min(k_context, changes[first].old_begin);
    const std::size_t after = std::min(k_context, old_lines.size() - changes[last].old_end);
    const std::size_t old_begin = changes[first].old_begin - before;
    const std::size_t new_begin = changes[first].new_begin - before;
    const std::size_t old_end = changes[last].old_end + after;
    const std::size_t new_end = changes[last].new_end + after;

    Hunk hunk;
    hunk.old_range = header_range(old_begin, old_end - old_begin);
    hunk.new_range = header_range(new_begin, new_end - new_begin);
    std::size_t line = old_begin;
    for (std::size_t k = first; k <= last; ++k) {
      const Change& change = changes[k];
      for (; line < change.old_begin; ++line) {
        hunk.lines.push_back({DiffLineKind::unchanged, std::string(old_lines[line])});
      }
      for (; line < change.old_end; ++line) {
        hunk.lines.push_back({DiffLineKind::removed, std::string(old_lines[line])});
      }
      for (std::size_t added = change.new_begin; added < change.new_end; ++added) {
        hunk.lines.push_back({DiffLineKind::added, std::string(new_lines[added])});
      }
    }
    for (; line < old_end; ++line) {
      hunk.lines.push_back({DiffLineKind::unchanged, std::string(old_lines[line])});
    }
    diff.hunks.push_back(std::move(hunk));
    first = last + 1;
  }
  return diff;
}

std::string render_unified_diff(const UnifiedDiff& diff) {
  std::string out;
  const auto name = [](const std::string& text) {
    return needs_quotes(text) ? quoted_name(text) : text;
  };
  if (diff.original) {
    out += fmt::format("--- {}\n", name(*diff.original));
  }
  if (diff.modified) {
    out += fmt::format("+++ {}\n", name(*diff.modified));
  }
  for (const Hunk& hunk : diff.hunks) {
    out += fmt::format("@@ -{} +{} @@", render_range(hunk.old_range), render_range(hunk.new_range));
    if (!hunk.heading.empty()) {
      out += ' ';
      out += hunk.heading;
    }
    out += '\n';
    for (const DiffLine& line : hunk.lines) {
      switch (line.kind) {
      case DiffLineKind::unchanged:
        // A blank unchanged line is written as an empty line.
        if (line.text != "\n") {
          out += ' ';
        }
        break;
      case DiffLineKind::removed:
        out += '-';
        break;
      case DiffLineKind::added:
        out += '+';
        break;
      }
      out += line.text;
      if (!line.text.ends_with('\n')) {
        out += '\n';
        out += k_no_newline;
        out += '\n';
      }
    }
  }
  return out;
}

UnifiedDiff parse_unified_diff(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t next = 0;
  while (next < lines.size() && !lines[next].starts_with("--- ") &&
         !lines[next].starts_with("+++ ") && !lines[next].starts_with("@@ ")) {
    ++next;
  }
  UnifiedDiff diff;
  for (; next < lines.size(); ++next) {
    const std::string_view line = without_newline(lines[next]);
    if (line.starts_with("--- ")) {
      if (diff.original) {
        parse_failure("multiple '---' lines");
      }
      diff.original = parse_name(line.substr(4));
    } else if (line.starts_with("+++ ")) {
      if (diff.modified) {
        parse_failure("multiple '+++' lines");
      }
      diff.modified = parse_name(line.substr(4));
    } else {
      break;
    }
  }
  while (next < lines.size()) {
    Hunk hunk = parse_hunk_header(without_newline(lines[next]));
    ++next;
    parse_hunk_body(lines, next, hunk);
    check_hunk(hunk, diff.hunks.empty() ? nullptr : &diff.hunks.back());
    diff.hunks.push_back(std::move(hunk));
  }
  return diff;
}

std::string apply_unified_diff(const UnifiedDiff& diff, std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  // Lines that an earlier hunk added; a later hunk may not be placed over them.
  std::vector<char> changed(lines.size(), 0);
  std::vector<std::string_view> expected;
  std::vector<std::string_view> replacement;
  std::vector<char> replacement_changed;
  for (std::size_t number = 0; number < diff.hunks.size(); ++number) {
    const Hunk& hunk = diff.hunks[number];
    expected.clear();
    replacement.clear();
    replacement_changed.clear();
    for (const DiffLine& line : hunk.lines) {
      if (line.kind != DiffLineKind::added) {
        expected.push_back(line.text);
      }
      if (line.kind != DiffLineKind::removed) {
        replacement.push_back(line.text);
        replacement_changed.push_back(line.kind == DiffLineKind::added ? 1 : 0);
      }
    }
    const std::size_t size = lines.size();
    const auto fits = [&](std::size_t place) {
      if (place + expected.size() > size) {
        return false;
      }
      for (std::size_t k = 0; k < expected.size(); ++k) {
        if (changed[place + k] || lines[place + k] != expected[k]) {
          return false;
        }
      }
      return true;
    };
    // From the header's line outwards, the earlier place first at each distance.
    const std::size_t start =
        std::min(hunk.new_range.start == 0 ? 0 : hunk.new_range.start - 1, size);
    std::optional<std::size_t> place;
    for (std::size_t distance = 0; !place; ++distance) {
      const bool has_earlier = distance <= start;
      const bool has_later = distance > 0 && start + distance <= size;
      if (!has_earlier && !has_later) {
        break;
      }
      if (has_earlier && fits(start - distance)) {
        place = start - distance;
      } else if (has_later && fits(start + distance)) {
        place = start + distance;
      }
    }
    if (!place) {
      failf("error applying hunk #{}", number + 1);
    }
    const auto at = static_cast<std::ptrdiff_t>(*place);
    const auto width = static_cast<std::ptrdiff_t>(expected.size());
    lines.erase(lines.begin() + at, lines.begin() + at + width);
    lines.insert(lines.begin() + at, replacement.begin(), replacement.end());
    changed.erase(changed.begin() + at, changed.begin() + at + width);
    changed.insert(changed.begin() + at, replacement_changed.begin(), replacement_changed.end());
  }
  std::string out;
  std::size_t total = 0;
  for (std::string_view line : lines) {
    total += line.size();
  }
  out.reserve(total);
  for (std::string_view line : lines) {
    out += line;
  }
  return out;
}

} // namespace dorv
