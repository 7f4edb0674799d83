/*
 * Checks locate_json_path through its text overload, turning each result into the bytes it spans
 * so that every case reads as a path and the text it should reach.
 */
#include "lsp/json_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dorv::lsp {
namespace {

// The text of the value `path` leads to, or "-" for none.
std::string located(std::string_view text, const std::vector<PathSegment>& path) {
  const auto range = locate_json_path(text, path);
  return range ? std::string(text.substr(range->start, range->end - range->start)) : "-";
}

TEST(JsonPath, FollowsNamesAndIndices) {
  const std::string text = R"({
 "cells": [
  {"source": "a"},
  {'id': 'x', source: ["b\n",
    "c"], "source": 5,},
 ],
 "nbformat": 4
})";
  using P = std::vector<PathSegment>;
  // Index 1 with "source" reaches the array because that member comes first of the two "source"
  // members. A name step on an array, an index step on an object or a number, and an index past
  // the end all give "-".
  const std::vector<std::pair<P, std::string>> cases{
      {P{}, text},
      {P{std::string("nbformat")}, "4"},
      {P{std::string("cells"), std::size_t{0}, std::string("source")}, R"("a")"},
      // The first member of a repeated name counts.
      {P{std::string("cells"), std::size_t{1}, std::string("source")}, "[\"b\\n\",\n    \"c\"]"},
      {P{std::string("cells"), std::size_t{1}, std::string("source"), std::size_t{1}}, R"("c")"},
      {P{std::string("cells"), std::size_t{2}}, "-"},
      {P{std::string("cells"), std::string("0")}, "-"},
      {P{std::size_t{0}}, "-"},
      {P{std::string("nbformat"), std::size_t{0}}, "-"},
      {P{std::string("missing")}, "-"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(located(text, path), want);
  }
}

TEST(JsonPath, NamesCompareDecoded) {
  EXPECT_EQ(located(R"({"sour\u0063e": [1]})", {std::string("source")}), "[1]");
  EXPECT_EQ(located(R"({"Source": [1]})", {std::string("source")}), "-");
}

TEST(JsonPath, TextThatDoesNotParseGivesNothing) {
  EXPECT_EQ(located(R"({"source": [1})", {std::string("source")}), "-");
  // An empty text parses to nothing, so even the empty path finds no range.
  EXPECT_EQ(located("", {}), "-");
}

} // namespace
} // namespace dorv::lsp
