#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace dorv {

// One subtest as the Python side reports it.
struct SubtestResult {
  std::string name;
  bool passed = false;
  std::optional<std::string> error;
  std::optional<std::string> traceback;
};

// Where and why a test run broke down.
struct TestRunError {
  // The role of the failing generated cell ("fixture", "cell_source", "test", "results", …),
  // "executor" or "unknown".
  std::string phase;
  std::optional<std::string> source_cell_id;
  std::optional<std::string> fixture_name;
  std::string detail;
  std::optional<std::string> traceback; // lines joined with "\n", escape sequences removed
};

enum class TestStatus { completed, error };

// The outcome of one cell's test run: the subtests it produced, or the error that ended it.
struct TestResult {
  std::string cell_id;
  std::string test_name;
  std::variant<std::vector<SubtestResult>, TestRunError> outcome;

  TestStatus status() const {
    return std::holds_alternative<TestRunError>(outcome) ? TestStatus::error
                                                         : TestStatus::completed;
  }
  // The subtests of a completed run; null for an error result.
  const std::vector<SubtestResult>* subtests() const {
    return std::get_if<std::vector<SubtestResult>>(&outcome);
  }
  // The error of a run in error; null for a completed one.
  const TestRunError* error() const { return std::get_if<TestRunError>(&outcome); }
};

// Records written in their declared key order: "status" first in a `TestResult`; absent
// optional texts as null, except `fixture_name`, which is left out when absent.
OrderedJson to_json(const SubtestResult& subtest);
OrderedJson to_json(const TestRunError& error);
OrderedJson to_json(const TestResult& result);

// Reads `text` as a JSON array of subtests, each an object with "name" and "passed" (and
// optional "error" and "traceback", string or null; other keys ignored) or an array of those
// four values in order. Fails with the JSON reader's message, which ends with
// " at line L column C": "missing field `name`", "duplicate field `passed`",
// "invalid length 3, expected struct SubtestResult with 4 elements", "invalid type: …".
std::vector<SubtestResult> read_subtest_results(std::string_view text);

// `text` without terminal escape sequences (CSI, OSC, character set selection) and without
// control characters other than tab and line feed. Applying it twice changes nothing.
std::string strip_ansi(std::string_view text);

} // namespace dorv
