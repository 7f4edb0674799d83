#include "lsp/document_checks.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dorv::lsp {
namespace {

// The text whose check gave `result`.
std::string text_of(const CheckResult& result) {
  return result && result->size() == 1 ? result->front().code : "?";
}

// Checks that run only when the test lets them finish, in the order the test chooses; each
// check's result names its text, and every `CheckDone` is written to a log.
class Harness {
public:
  struct Started {
    CheckWork work;
    std::shared_ptr<const std::atomic<bool>> superseded;
    std::move_only_function<void(CheckResult)> finished;
  };

  DocumentChecks checks{[this](CheckWork work, std::shared_ptr<const std::atomic<bool>> superseded,
                               std::move_only_function<void(CheckResult)> finished) {
    started.push_back(Started{std::move(work), std::move(superseded), std::move(finished)});
  }};
  std::deque<Started> started;
  std::vector<std::string> log;

  void submit(const std::string& uri, std::uint64_t arrival, const std::string& text) {
    if (!submit_text(uri, arrival, text)) {
      log.push_back("refuse " + uri + " " + text);
    }
  }

  bool submit_text(const std::string& uri, std::uint64_t arrival, const std::string& text) {
    return checks.submit(
        uri, arrival,
        [text](const std::atomic<bool>&) -> CheckResult {
          return std::vector<Diagnostic>{Diagnostic{{}, DiagnosticSeverity::error, text, "", ""}};
        },
        [this, uri, text](std::optional<CheckResult> result) {
          log.push_back(result.has_value() ? "publish " + uri + " " + text_of(*result)
                                           : "drop " + uri + " " + text);
        });
  }

  // Runs the check started `index`-th among those still unfinished and hands back its result.
  void finish(std::size_t index = 0) {
    Started check = std::move(started[index]);
    started.erase(started.begin() + static_cast<std::ptrdiff_t>(index));
    check.finished(check.work(*check.superseded));
  }
};

TEST(DocumentChecks, TheNewestTextOfADocumentWins) {
  Harness h;
  h.submit("a", 1, "a1");
  ASSERT_EQ(h.started.size(), 1u);
  // Texts that arrive while a1 runs: a2 waits, then a3 takes its place.
  h.submit("a", 2, "a2");
  EXPECT_TRUE(h.started[0].superseded->load());
  h.submit("a", 3, "a3");
  // Another document is checked beside it.
  h.submit("b", 4, "b1");
  EXPECT_EQ(h.checks.busy_documents(), 2u);
  ASSERT_EQ(h.started.size(), 2u);
  EXPECT_FALSE(h.started[1].superseded->load());
  h.finish(1);
  // a1 ends after newer texts came: its result is dropped, and a3 starts.
  h.finish(0);
  ASSERT_EQ(h.started.size(), 1u);
  h.finish(0);
  EXPECT_EQ(h.log,
            (std::vector<std::string>{"drop a a2", "publish b b1", "drop a a1", "publish a a3"}));
  EXPECT_EQ(h.checks.busy_documents(), 0u);
}

TEST(DocumentChecks, ATextThatArrivedBeforeOneAlreadyCheckedIsRefused) {
  Harness h;
  // Message 5 names two files; the second is handed in only after message 6, a change of the
  // same document, was checked and published.
  h.checks.begin_late_texts(5);
  h.submit("a", 6, "change");
  h.finish();
  h.submit("a", 5, "file on disk");
  h.submit("a", 7, "later change");
  h.finish();
  h.checks.end_late_texts(5);
  EXPECT_TRUE(h.started.empty());
  EXPECT_EQ(h.log, (std::vector<std::string>{"publish a change", "refuse a file on disk",
                                             "publish a later change"}));
  EXPECT_EQ(h.checks.documents(), 0u);
}

TEST(DocumentChecks, ForgetsADocumentOnceNoCheckOfItRuns) {
  Harness h;
  for (int i = 0; i < 1000; ++i) {
    h.submit("doc" + std::to_string(i), 1 + i, "t");
    h.finish();
  }
  EXPECT_EQ(h.checks.documents(), 0u);
  // Remembered while a check runs or waits.
  h.submit("a", 2001, "a1");
  h.submit("a", 2002, "a2");
  EXPECT_EQ(h.checks.documents(), 1u);
  h.finish();
  EXPECT_EQ(h.checks.documents(), 1u);
  h.finish();
  EXPECT_EQ(h.checks.documents(), 0u);
  EXPECT_EQ(h.log.back(), "publish a a2");
}

TEST(DocumentChecks, RemembersADocumentWhileALateTextCouldBeOlder) {
  Harness h;
  h.checks.begin_late_texts(3);
  h.checks.begin_late_texts(5);
  h.submit("x", 4, "x4");
  h.submit("y", 6, "y6");
  // As old as the oldest late message: no late text can be refused for it.
  h.submit("z", 3, "z3");
  h.finish();
  h.finish();
  h.finish();
  EXPECT_EQ(h.checks.documents(), 2u);
  h.checks.end_late_texts(3);
  EXPECT_EQ(h.checks.documents(), 1u);
  h.submit("y", 5, "y5");
  h.checks.end_late_texts(5);
  EXPECT_EQ(h.checks.documents(), 0u);
  EXPECT_EQ(h.log, (std::vector<std::string>{"publish x x4", "publish y y6", "publish z z3",
                                             "refuse y y5"}));
}

TEST(DocumentChecks, ADoneThatHandsInTheNextTextSeesAConsistentState) {
  Harness h;
  h.submit("a", 1, "a1");
  // When a2 is superseded, its done hands in a text of its own at once, as the entries of a
  // watched-files event go on; it arrived with a2's message, so it is older than a3.
  h.checks.submit(
      "a", 2, [](const std::atomic<bool>&) -> CheckResult { return std::nullopt; },
      [&h](std::optional<CheckResult> result) {
        h.log.push_back(result ? "publish a2" : "drop a2");
        h.submit("a", 2, "a2 again");
      });
  h.submit("a", 3, "a3");
  h.finish();
  h.finish();
  EXPECT_TRUE(h.started.empty());
  EXPECT_EQ(h.log, (std::vector<std::string>{"drop a2", "refuse a a2 again", "drop a a1",
                                             "publish a a3"}));
}

} // namespace
} // namespace dorv::lsp
