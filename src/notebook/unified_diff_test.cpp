#include "notebook/unified_diff.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(UnifiedDiff, ParseThenRenderGivesTheNormalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"no diff here\n", ""},
      {"junk\n+++ b\n--- \"a\\tb\"\n@@ -1,1 +1 @@ def f():\n-x\n+y\n",
       "--- \"a\\tb\"\n+++ b\n@@ -1 +1 @@ def f():\n-x\n+y\n"},
      {"--- \"q\\\"b\\\\c\\0d\\re\\nf\"\n", "--- \"q\\\"b\\\\c\\0d\\re\\nf\"\n"},
      {"--- C:\\dir\\f.py\n+++ a b.py\n", "--- \"C:\\\\dir\\\\f.py\"\n+++ a b.py\n"},
      // An empty name keeps its quotation marks: a bare "--- " line would not parse.
      {"--- \"\"\n+++ \"\"\n@@ -1 +1 @@\n-a\n+b\n", "--- \"\"\n+++ \"\"\n@@ -1 +1 @@\n-a\n+b\n"},
      {"@@ -1,3 +1,3 @@\n a\n \n-b\n+c\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n"},
      {"@@ -1 +1 @@ \n-a\n+b", "@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n"},
      {"@@ -3,0 +4,2 @@\n+x\n+y\n@@ -10 +12 @@\n-p\n\\ No newline at end of file\n+q\n",
       "@@ -3,0 +4,2 @@\n+x\n+y\n@@ -10 +12 @@\n-p\n\\ No newline at end of file\n+q\n"},
      // Only an unchanged line without line feed ends the hunk; after a removed or added one,
      // lines of the other kinds may follow.
      {"@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n c\n",
       "@@ -1,2 +1,2 @@\n-a\n\\ No newline at end of file\n+b\n c\n"},
      {"@@ -1,2 +1,2 @@\n+b\n\\ No newline at end of file\n-a\n c\n",
       "@@ -1,2 +1,2 @@\n+b\n\\ No newline at end of file\n-a\n c\n"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(render_unified_diff(parse_unified_diff(text)), want);
    // The rendered text reads back as the same diff.
    EXPECT_EQ(render_unified_diff(parse_unified_diff(want)), want);
  }
}

TEST(UnifiedDiff, ParsedLinesKeepTheirLineFeeds) {
  const UnifiedDiff diff =
      parse_unified_diff("@@ -1,3 +1,2 @@\n a\r\n\n-b\n\\ No newline at end of file\n");
  ASSERT_EQ(diff.hunks.size(), 1U);
  const std::vector<DiffLine>& lines = diff.hunks[0].lines;
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].text, "a\r\n");
  EXPECT_EQ(lines[1].text, "\n");
  EXPECT_EQ(lines[2].text, "b");
  EXPECT_EQ(lines[2].kind, DiffLineKind::removed);
}

TEST(UnifiedDiff, ChangesSlideTogether) {
  // A shortest diff could also add "c" after "a" and "a", "b" after "b"; one block reads better.
  EXPECT_EQ(render_unified_diff(create_unified_diff("a\nb\n", "a\nc\nb\na\nb\n")),
            "--- original\n+++ modified\n@@ -1,2 +1,5 @@\n a\n+c\n+b\n+a\n b\n");
  // With nothing to join, a block sits as low as the equal lines let it.
  EXPECT_EQ(render_unified_diff(
                create_unified_diff("}\n\nint f() {\n}\n", "}\n\nint g() {\n}\n\nint f() {\n}\n")),
            "--- original\n+++ modified\n@@ -1,4 +1,7 @@\n }\n\n+int g() {\n+}\n+\n int f() {\n"
            " }\n");
}

std::size_t longest_common_subsequence(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> table(a.size() + 1,
                                              std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      table[i][j] =
          a[i] == b[j] ? table[i + 1][j + 1] + 1 : std::max(table[i + 1][j], table[i][j + 1]);
    }
  }
  return table[0][0];
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = std::min(text.find('\n', begin), text.size() - 1) + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

// Random texts over a few short lines: every created diff applies, changes as few lines as
// possible, and keeps its hunks apart and in order.
TEST(UnifiedDiff, CreatedDiffsAreShortestAndApply) {
  std::mt19937 random(20240611);
  const char* const pieces[] = {"a\n", "b\n", "c\n", "\n", "a"};
  const auto random_text = [&] {
    std::string text;
    const int lines = static_cast<int>(random() % 30);
    for (int k = 0; k < lines; ++k) {
      text += pieces[random() % 4];
    }
    if (random() % 4 == 0) {
      text += pieces[4];
    }
    return text;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string old_text = random_text();
    const std::string new_text = random_text();
    SCOPED_TRACE(old_text + "|->|" + new_text);
    const UnifiedDiff diff = create_unified_diff(old_text, new_text);
    std::size_t changed = 0;
    for (const Hunk& hunk : diff.hunks) {
      for (const DiffLine& line : hunk.lines) {
        changed += line.kind != DiffLineKind::unchanged ? 1 : 0;
      }
    }
    const std::vector<std::string> old_lines = lines_of(old_text);
    const std::vector<std::string> new_lines = lines_of(new_text);
    EXPECT_EQ(changed, old_lines.size() + new_lines.size() -
                           2 * longest_common_subsequence(old_lines, new_lines));
    const std::string rendered = render_unified_diff(diff);
    EXPECT_EQ(apply_unified_diff(parse_unified_diff(rendered), old_text), new_text);
  }
}

} // namespace
} // namespace dorv
