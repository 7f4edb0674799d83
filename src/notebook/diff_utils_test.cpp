/*
 * Tests the diff helpers through their public functions. It checks compute_diff's exact output
 * text, and it checks round trips in which applying a computed diff gives the new text and
 * reconstructing gives back the old text. It also covers where hunks land when the text sits away
 * from the place their header names, and the single-message failures for parse and apply errors.
 * failure_of checks that each caught Error has a chain of exactly one entry, so every failure case
 * also confirms that the library's message was folded into one.
 */
#include "notebook/diff_utils.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// The message `step` fails with, or "" when it succeeds.
template <typename F>
std::string failure_of(F&& step) {
  // Any exception that is not an Error escapes and fails the test.
  try {
    step();
  } catch (const Error& error) {
    // A chain longer than one would mean the summary and the library's message were kept as
    // separate links; joining them with " | " shows every link when that happens.
    EXPECT_EQ(error.chain().size(), 1U) << error.joined(" | ");
    return error.message();
  }
  // An empty string marks success; no expected failure in these tests is empty.
  return "";
}

std::string numbered_lines(int count) {
  std::string text;
  for (int n = 1; n <= count; ++n) {
    text += "line " + std::to_string(n) + "\n";
  }
  return text;
}

// `text` with line `number` (1-based) replaced by `replacement`.
std::string with_line(std::string text, int number, const std::string& replacement) {
  // The first occurrence of "line N\n" is replaced, and the line must be present, since
  // std::string::replace throws std::out_of_range when find returns npos. An empty replacement
  // deletes the line, and a replacement of several lines inserts lines.
  const std::string old = "line " + std::to_string(number) + "\n";
  return text.replace(text.find(old), old.size(), replacement);
}

// Equal texts, both empty ones included, give no diff at all rather than a header with no hunks.
TEST(ComputeDiff, EqualTextsGiveNone) {
  EXPECT_EQ(compute_diff("", ""), std::nullopt);
  EXPECT_EQ(compute_diff("a\nb", "a\nb"), std::nullopt);
}

TEST(ComputeDiff, WritesTheExpectedText) {
  const std::string ten = numbered_lines(10);
  const std::string fourteen = numbered_lines(14);
  const struct {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::string want;
  } cases[] = {
      {"from empty", "", "x\n", "--- original\n+++ modified\n@@ -0,0 +1 @@\n+x\n"},
      {"to empty", "x\ny\n", "", "--- original\n+++ modified\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"context of three", ten, with_line(ten, 5, "five\n"),
       "--- original\n+++ modified\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n"
       "+five\n line 6\n line 7\n line 8\n"},
      {"insertion names the line before", ten, with_line(ten, 6, "new\nline 6\n"),
       "--- original\n+++ modified\n@@ -3,6 +3,7 @@\n line 3\n line 4\n line 5\n+new\n line 6\n"
       " line 7\n line 8\n"},
      {"removals before additions", "a\nb\nc\n", "x\ny\nc\n",
       "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n-a\n-b\n+x\n+y\n c\n"},
      {"blank context is an empty line", "a\n\nb\n", "a\n\nc\n",
       "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n"},
      {"neither side ends with a line feed", "a\nb", "a\nc",
       "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"only the line feed differs", "a\nb\n", "a\nb",
       "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n"
       "\\ No newline at end of file\n"},
      {"unchanged last line without line feed", "a\nb", "c\nb",
       "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-a\n+c\n b\n"
       "\\ No newline at end of file\n"},
      {"changes 5 apart share a hunk", fourteen,
       with_line(with_line(fourteen, 2, "two\n"), 8, "eight\n"),
       "--- original\n+++ modified\n@@ -1,11 +1,11 @@\n line 1\n-line 2\n+two\n line 3\n"
       " line 4\n line 5\n line 6\n line 7\n-line 8\n+eight\n line 9\n line 10\n line 11\n"},
      {"changes 6 apart do not", fourteen, with_line(with_line(fourteen, 2, "two\n"), 9, "nine\n"),
       "--- original\n+++ modified\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+two\n line 3\n"
       " line 4\n line 5\n@@ -6,7 +6,7 @@\n line 6\n line 7\n line 8\n-line 9\n+nine\n"
       " line 10\n line 11\n line 12\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // compute_diff returns an optional, so these comparisons also check that a diff is present.
    EXPECT_EQ(compute_diff(c.old_text, c.new_text), c.want);
  }
}

// Pairs include texts with no final line feed, runs of blank lines, and content that looks like
// diff syntax ("--- ", "++", "@", a backslash line, even the no-newline marker itself). They also
// include a repetitive text in which the matching has several candidate places.
TEST(DiffUtils, RoundTrips) {
  const std::string twenty = numbered_lines(20);
  const std::pair<std::string, std::string> cases[] = {
      {"", "x\n"},
      {"x\n", ""},
      {"", "x"},
      {"a\nb", "a\nc"},
      {"a\nb\n", "a\nb"},
      {"a\nb", "a\nb\n"},
      {"a\n", "b"},
      {"a\nc\n", "b"},
      {"x = db()", "x = fixture"},
      {"a\n\n\nb\n\nc\n", "a\n\n\nB\n\nc\n\n"},
      {"def f():\n    \"\"\"Doc\n    ---\n    \"\"\"\n", "def f():\n    \"\"\"Doc\n    \"\"\"\n"},
      {"--- heading\n++ plus\n", "++ added\n--- heading\n"},
      {"@decorator\n\\ backslash\n", "@other\n\\ No newline at end of file\n"},
      {twenty, with_line(with_line(twenty, 3, ""), 17, "x\ny\nz\n")},
      {twenty, numbered_lines(7)},
      {"a\na\na\nb\na\na\n", "a\nb\na\na\nb\na\n"},
  };
  for (const auto& [old_text, new_text] : cases) {
    SCOPED_TRACE(old_text + "|->|" + new_text);
    const std::optional<std::string> diff = compute_diff(old_text, new_text);
    // Every pair differs, so a missing diff stops the case before the diff is dereferenced.
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(apply_diff(old_text, *diff), new_text);
    EXPECT_EQ(reconstruct_original(new_text, *diff), old_text);
  }
}

// The computed diff keeps each "\r" in its body lines, so applying it to the CRLF text works.
// Building the reversed diff drops the carriage returns, so the reversed hunk no longer matches
// the CRLF text and the last step fails.
TEST(DiffUtils, CarriageReturnsApplyButDoNotReconstruct) {
  const std::string old_text = "a\r\nb\r\nc\r\n";
  const std::string new_text = "a\r\nB\r\nc\r\n";
  const std::string diff = compute_diff(old_text, new_text).value();
  EXPECT_EQ(diff, "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n");
  EXPECT_EQ(apply_diff(old_text, diff), new_text);
  EXPECT_EQ(failure_of([&] { reconstruct_original(new_text, diff); }),
            "failed to apply reversed diff: error applying hunk #1");
}

TEST(ApplyDiff, PlacesHunks) {
  const struct {
    const char* name;
    std::string source;
    std::string diff;
    std::string want;
  } cases[] = {
      {"two lines lower than its header says", "p\nq\na\nb\nc\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "p\nq\na\nB\nc\n"},
      {"one line higher than its header says", "a\nb\nc\nd\n", "@@ -3,2 +3,2 @@\n b\n-c\n+C\n",
       "a\nb\nC\nd\n"},
      {"the earlier of two places at the same distance", "x\nq\nx\n", "@@ -2 +2 @@\n-x\n+y\n",
       "y\nq\nx\n"},
      {"a header past the end of the text", "a\nb\n", "@@ -9,2 +9,2 @@\n a\n-b\n+c\n", "a\nc\n"},
      {"an insertion where its header says", "a\nb\nc\n", "@@ -2,0 +3 @@\n+x\n", "a\nb\nx\nc\n"},
      {"no hunks", "a\n", "--- original\n+++ modified\n", "a\n"},
      {"lines before the header are skipped", "a\n",
       "diff --git a/f b/f\nindex 1..2\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n", "b\n"},
      {"the names in either order", "a\n", "+++ b\n--- a\n@@ -1 +1 @@\n-a\n+b\n", "b\n"},
      {"a section heading", "a\n", "@@ -1 +1 @@ def f():\n-a\n+b\n", "b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other cases show that a pure insertion goes after the line its header names, that a diff
    // with no hunks leaves the text unchanged, that git preamble lines are skipped, that the two
    // names may come in either order, and that a section heading after the header is ignored.
    EXPECT_EQ(apply_diff(c.source, c.diff), c.want);
  }
}

// Hunks are numbered from 1. The second case shows that hunk #2 cannot match the "b" that hunk #1
// wrote. The third shows that "-a" stands for "a" followed by a line feed.
TEST(ApplyDiff, FailsWithOneMessage) {
  const struct {
    const char* name;
    std::string source;
    std::string diff;
    std::string want;
  } cases[] = {
      {"lines that occur nowhere", "a\nb\n", "@@ -1 +1 @@\n-x\n+y\n",
       "failed to apply diff: error applying hunk #1"},
      {"lines an earlier hunk changed", "a\nx\n", "@@ -1 +1 @@\n-a\n+b\n@@ -2 +2 @@\n-b\n+c\n",
       "failed to apply diff: error applying hunk #2"},
      {"a line feed the text lacks", "a", "@@ -1 +1 @@\n-a\n+b\n",
       "failed to apply diff: error applying hunk #1"},
      {"a tab at the start of a body line", "a\n", "@@ -1 +1 @@\n\ta\n",
       "failed to parse diff: error parsing patch: unexpected line in hunk body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message is the summary plus the library's message, in one string.
    EXPECT_EQ(failure_of([&] { apply_diff(c.source, c.diff); }), c.want);
  }
}

// The source is always "a\n", and it never matters, because every case fails while parsing, before
// anything is applied.
TEST(ApplyDiff, ReportsEveryParseFailure) {
  const std::pair<std::string, std::string> cases[] = {
      {"--- a\n--- b\n", "multiple '---' lines"},
      {"+++ a\n--- b\n+++ c\n", "multiple '+++' lines"},
      {"--- \n", "unable to parse filename"},
      {"--- \"a\" b\n", "unable to parse filename"},
      {"--- \"abc\n", "filename unterminated"},
      {"--- \"a\\qb\"\n", "invalid escaped character"},
      {"--- \"ab\\", "expected escaped character"},
      {"--- \"a\tb\"\n", "invalid unescaped character"},
      {"--- a\n+++ b\nindex 1..2\n", "unable to parse hunk header"},
      {"@@ -1 1 @@\n", "unable to parse hunk header"},
      {"@@ -1 +1 @@x\n", "unable to parse hunk header"},
      {"@@ -1 +1\n", "hunk header unterminated"},
      {"@@ -1 +1 x\n", "hunk header unterminated"},
      {"@@ -x +1 @@\n", "can't parse range"},
      {"@@ -1, +1 @@\n", "can't parse range"},
      {"@@ -1 +99999999999999999999999 @@\n", "can't parse range"},
      {"@@ -1 +1 @@\n\\ No newline at end of file\n",
       "unexpected 'No newline at end of file' line"},
      {"@@ -1 +1 @@\n-a\n\\ No newline at end of file\n\\ No newline at end of file\n",
       "missing newline"},
      {"@@ -2 +0,0 @@\n-a\n\\ No newline at end of file\n-b\n", "expected no more deleted lines"},
      {"@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n+c\n",
       "expected no more inserted lines"},
      {"@@ -0,0 +2 @@\n+a\n\\ No newline at end of file\n+b\n", "expected no more inserted lines"},
      {"@@ -2 +2 @@\n a\n\\ No newline at end of file\n+b\n", "expected end of hunk"},
      {"@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n-c\n",
       "expected no more deleted lines"},
      {"@@ -1 +1 @@\n a\n\\ No newline at end of file\n\\ No newline at end of file\n",
       "expected end of hunk"},
      {"@@ -1 +1 @@\n!a\n", "unexpected line in hunk body"},
      {"@@ -1 +1 @@\n-a\n", "Hunk header does not match hunk"},
      {"@@ -1,2 +1,2 @@\n a\n-b\n+c\n\n", "Hunk header does not match hunk"},
      {"@@ -2 +2 @@\n-b\n+B\n@@ -1 +1 @@\n-a\n+A\n", "Hunks not in order or overlap"},
      {"@@ -1,2 +1,2 @@\n a\n-b\n+B\n@@ -2 +2 @@\n-b\n+c\n", "Hunks not in order or overlap"},
  };
  // Some of the less obvious reasons: "@@ -1 +1 @@" followed only by "-a" promises one inserted
  // line and gets none, and in "@@ -1,2 +1,2 @@" the empty line at the end counts as a third
  // context line, so the header does not match the hunk.
  for (const auto& [diff, reason] : cases) {
    SCOPED_TRACE(diff);
    EXPECT_EQ(failure_of([&] { apply_diff("a\n", diff); }),
              "failed to parse diff: error parsing patch: " + reason);
  }
}

// Diffs written by hand rather than by compute_diff: no file header, only the new name, additions
// before removals, a section heading, quoted or empty quoted names, and a removed line whose text
// is "---", which must not be taken for a file header once its sign is flipped.
TEST(ReconstructOriginal, UndoesDiffsNotMadeHere) {
  const struct {
    const char* name;
    std::string patched;
    std::string diff;
    std::string want;
  } cases[] = {
      {"no file header", "y\n", "@@ -1 +1 @@\n-x\n+y\n", "x\n"},
      {"only the new name", "y\n", "+++ b\n@@ -1 +1 @@\n-x\n+y\n", "x\n"},
      {"additions before removals", "a\nY\nc\n", "@@ -1,3 +1,3 @@\n a\n+Y\n-y\n c\n", "a\ny\nc\n"},
      {"a section heading", "B\n", "--- a\n+++ b\n@@ -1 +1 @@ f():\n-b\n+B\n", "b\n"},
      {"quoted names", "B\n", "--- \"a\\tb\"\n+++ \"c\\\\d\"\n@@ -1 +1 @@\n-b\n+B\n", "b\n"},
      {"empty quoted names", "B\n", "--- \"\"\n+++ \"\"\n@@ -1 +1 @@\n-b\n+B\n", "b\n"},
      {"an empty quoted old name", "B\n", "--- \"\"\n+++ b\n@@ -1 +1 @@\n-b\n+B\n", "b\n"},
      {"removed line whose text is two dashes", "x\n", "--- a\n+++ b\n@@ -1 +1 @@\n----\n+x\n",
       "---\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In every case the patched text holds the diff's new lines, so the reversed diff fits it.
    EXPECT_EQ(reconstruct_original(c.patched, c.diff), c.want);
  }
}

// A parse error is reported under its own summary. When the patched text lacks the diff's new
// lines ("y"), the reversed hunk fails in the last step.
TEST(ReconstructOriginal, FailsWithOneMessage) {
  EXPECT_EQ(failure_of([] { reconstruct_original("a\n", "@@ -1 +1 @@\n?\n"); }),
            "failed to parse diff for reconstruction: error parsing patch: unexpected line in "
            "hunk body");
  EXPECT_EQ(failure_of([] { reconstruct_original("a\n", "@@ -1 +1 @@\n-x\n+y\n"); }),
            "failed to apply reversed diff: error applying hunk #1");
}

} // namespace
} // namespace dorv
