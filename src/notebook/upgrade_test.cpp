/*
 * Tests the conversion of nbformat 3 and early nbformat 4 notebooks into the current format, and
 * the rules for giving cells stable ids. Helpers build minimal v3 JSON from cells and metadata,
 * run a step and keep the error chain it throws, and swap the random UUIDs that conversion gives
 * cells for numbered ids so a whole written notebook can be compared as text. Early version 4
 * notebooks are written as JSON and read back, so read_notebook_json must also class them as
 * early4. notebook_as_current is checked to send each version to its conversion and to put the
 * failing step's label first in the error chain.
 */
#include "notebook/upgrade.hpp"

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace dorv {
namespace {

// Matches the lowercase text form of a random UUID: the 4 marks the version, and the first digit
// of the fourth group must be 8, 9, a or b for the variant.
bool is_uuid_v4(const std::string& id) {
  // Compiled once, on the first call; regex_match needs the whole id to fit, so an uppercase or
  // padded id fails.
  static const std::regex pattern(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, pattern);
}

// The chain of the error `step` fails with, or nothing when it succeeds.
template <typename F> std::vector<std::string> failure_of(F&& step) {
  try {
    step();
  } catch (const Error& error) {
    // Only Error is caught; any other exception leaves the lambda and fails the test.
    return error.chain();
  }
  // An empty vector means the step returned normally.
  return {};
}

// Puts the cells in the single worksheet of an nbformat 3.0 document. The metadata defaults to an
// empty object, but tests also pass arrays and strings through here.
Json v3_notebook(Json cells, Json metadata = Json::object()) {
  return Json{{"metadata", std::move(metadata)},
              {"nbformat", 3},
              {"nbformat_minor", 0},
              {"worksheets", Json::array({Json{{"cells", std::move(cells)}}})}};
}

// The input is fixed to "x". No prompt_number is set, so a test adds one only when it needs it.
Json v3_code_cell(Json outputs) {
  return Json{{"cell_type", "code"}, {"input", "x"}, {"outputs", std::move(outputs)}};
}

// The converted notebook's text, with cell ids numbered so that it can be compared whole.
std::string text_with_numbered_ids(Notebook notebook) {
  // Each generated id must be a UUID v4 before it is replaced with c0, c1, ... in order, so the
  // expected text can hold fixed ids.
  for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
    EXPECT_TRUE(is_uuid_v4(notebook.cells[i].id)) << notebook.cells[i].id;
    notebook.cells[i].id = "c" + std::to_string(i);
  }
  return write_notebook_json(notebook);
}

TEST(ConvertV3, WholeNotebook) {
  // The cells of both worksheets are joined in order. The input covers every v3 cell type and
  // output type, sources given as lists and as strings, and cell, worksheet and notebook keys that
  // are renamed or dropped.
  const Json v3 = Json::parse(R"nb({
    "metadata": {"name": "", "signature": "sha256:ab",
                 "kernel_info": {"name": "python3"},
                 "language_info": {"name": "python", "version": "3.4.0", "codemirror_mode": 3}},
    "nbformat": 3, "nbformat_minor": 0,
    "worksheets": [
      {"metadata": {"w": 1}, "cells": [
        {"cell_type": "heading", "level": 2, "metadata": {"tags": ["t"]}, "source": ["Intro ", "part"]},
        {"cell_type": "markdown", "metadata": {}, "source": "Some *text*\nmore"},
        {"cell_type": "code", "collapsed": false, "language": "python", "metadata": {},
         "input": ["print(1)\n", "x"], "prompt_number": 3, "outputs": [
          {"output_type": "stream", "text": ["a\n", "b\n"]},
          {"output_type": "stream", "stream": "stderr", "text": "warn"},
          {"output_type": "pyout", "prompt_number": 3, "metadata": {"isolated": true},
           "text": ["1\n", "2"], "html": "<b>1</b>", "png": "iVBO", "json": ["{\"a\": ", "[1]}"],
           "application/x-thing": "raw"},
          {"output_type": "display_data", "metadata": {"png": {"width": 10}},
           "svg": "<svg/>", "latex": "$x$", "javascript": "f()", "jpeg": "/9j/", "json": "not json"},
          {"output_type": "pyerr", "ename": "ValueError", "traceback": ["line 1", "line 2"]}
        ]}
      ]},
      {"cells": [
        {"cell_type": "raw", "metadata": {"format": "text/plain"}, "source": ["raw\n", "text"]},
        {"cell_type": "code", "metadata": {}}
      ]}
    ]
  })nb");
  // Expected: the heading becomes markdown "## Intro part"; prompt_number becomes execution_count;
  // a stream without a name is stdout; a string becomes a one-item list and is not split at line
  // breaks; pyout becomes execute_result, with its keys moved under MIME types, json parsed when
  // it reads as JSON and kept as a string otherwise, and unknown keys kept; pyerr becomes error
  // with an empty evalue; a code cell with no input gets an empty source and a null count;
  // codemirror_mode, collapsed, language and worksheet metadata are dropped.
  EXPECT_EQ(text_with_numbered_ids(convert_v3_notebook(v3)), R"nb({
 "cells": [
  {
   "cell_type": "markdown",
   "id": "c0",
   "metadata": {
    "tags": [
     "t"
    ]
   },
   "source": [
    "## Intro part"
   ]
  },
  {
   "cell_type": "markdown",
   "id": "c1",
   "metadata": {},
   "source": [
    "Some *text*\nmore"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": 3,
   "id": "c2",
   "metadata": {},
   "outputs": [
    {
     "name": "stdout",
     "output_type": "stream",
     "text": [
      "a\n",
      "b\n"
     ]
    },
    {
     "name": "stderr",
     "output_type": "stream",
     "text": [
      "warn"
     ]
    },
    {
     "data": {
      "application/json": {
       "a": [
        1
       ]
      },
      "application/x-thing": "raw",
      "image/png": "iVBO",
      "text/html": [
       "<b>1</b>"
      ],
      "text/plain": [
       "1\n",
       "2"
      ]
     },
     "execution_count": 3,
     "metadata": {
      "isolated": true
     },
     "output_type": "execute_result"
    },
    {
     "data": {
      "application/javascript": [
       "f()"
      ],
      "application/json": "not json",
      "image/jpeg": "/9j/",
      "image/svg+xml": [
       "<svg/>"
      ],
      "text/latex": [
       "$x$"
      ]
     },
     "metadata": {
      "png": {
       "width": 10
      }
     },
     "output_type": "display_data"
    },
    {
     "ename": "ValueError",
     "evalue": "",
     "output_type": "error",
     "traceback": [
      "line 1",
      "line 2"
     ]
    }
   ],
   "source": [
    "print(1)\n",
    "x"
   ]
  },
  {
   "cell_type": "raw",
   "id": "c3",
   "metadata": {
    "format": "text/plain"
   },
   "source": [
    "raw\n",
    "text"
   ]
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c4",
   "metadata": {},
   "outputs": [],
   "source": []
  }
 ],
 "metadata": {
  "kernelspec": {
   "display_name": "python3",
   "language": "python",
   "name": "python3"
  },
  "language_info": {
   "name": "python",
   "version": "3.4.0"
  },
  "name": "",
  "signature": "sha256:ab"
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)nb");
}

// The source pieces are joined without trimming. Blank text gives only the hashes; otherwise the
// result is the hashes, a space and the text as it stands, so " Lead" + "ing \n" at level 1 gives
// "#  Leading \n".
TEST(ConvertV3, HeadingsBecomeMarkdown) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"level": 2, "source": "Title"})", "## Title"},
      {R"({"level": 2, "source": ["  "]})", "##"},
      {R"({"level": 3, "source": []})", "###"},
      {R"({"level": 1, "source": [" Lead", "ing \n"]})", "#  Leading \n"},
      {R"({"level": 6, "source": "x"})", "###### x"},
      // A level above 6 keeps its number of hashes; levels below 1 or missing read as 1.
      {R"({"level": 9, "source": "x"})", "######### x"},
      {R"({"level": 8, "source": " "})", "########"},
      {R"({"level": 0, "source": "x"})", "# x"},
      {R"({"level": -4, "source": "x"})", "# x"},
      {R"({"level": "2", "source": "x"})", "# x"},
      {R"({"source": "x"})", "# x"},
  };
  for (const auto& [cell, want] : cases) {
    SCOPED_TRACE(cell);
    Json heading = Json::parse(cell);
    heading["cell_type"] = "heading";
    // Each case is a one-cell notebook, so the heading is cells[0].
    const Notebook notebook = convert_v3_notebook(v3_notebook(Json::array({heading})));
    ASSERT_EQ(notebook.cells.size(), 1u);
    EXPECT_EQ(notebook.cells[0].kind, CellKind::markdown);
    EXPECT_EQ(notebook.cells[0].source, std::vector<std::string>{want});
  }
}

TEST(ConvertV3, ExecutionCounts) {
  // Cell prompt numbers become the execution count; an execute_result always has one.
  const std::tuple<const char*, Json, Json> cases[] = {
      {"absent", Json(), Json(0)},  {"zero", Json(0), Json(0)},     {"negative", Json(-3), Json(0)},
      {"text", Json("*"), Json(0)}, {"positive", Json(7), Json(7)},
  };
  for (const auto& [name, prompt_number, want_result_count] : cases) {
    SCOPED_TRACE(name);
    // In the "absent" case the pyout has no prompt_number at all.
    Json pyout = {{"output_type", "pyout"}, {"text", "1"}};
    if (!prompt_number.is_null()) {
      pyout["prompt_number"] = prompt_number;
    }
    Json cell = v3_code_cell(Json::array({pyout}));
    // The same value goes on the cell and on its pyout, so both conversions see it.
    if (!prompt_number.is_null()) {
      cell["prompt_number"] = prompt_number;
    }
    const Notebook notebook = convert_v3_notebook(v3_notebook(Json::array({cell})));
    const Cell& converted = notebook.cells.at(0);
    ASSERT_EQ(converted.outputs.size(), 1u);
    // The result's count falls back to 0 when the prompt number is absent, negative or not an
    // integer.
    EXPECT_EQ(converted.outputs[0]["execution_count"], want_result_count);
    // Only a non-negative integer becomes the cell's count: 0 stays 0, while -3, "*" and an absent
    // number give null.
    const bool count_kept = prompt_number.is_number_integer() && prompt_number.get<int>() >= 0;
    EXPECT_EQ(converted.execution_count, count_kept ? prompt_number : Json());
  }
}

// Other keys pass through. kernel_info becomes a kernelspec only when its name is a string; it
// keeps just that name, repeats it as display_name, and replaces any kernelspec already there.
// language_info keeps its string name and string version and drops other keys; without a string
// name it is dropped whole. Its name also becomes the kernelspec's language. Metadata that is not
// an object reads as empty.
TEST(ConvertV3, NotebookMetadata) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "n", "other": [1]})", R"({"name": "n", "other": [1]})"},
      {R"({"kernel_info": {"name": "python3", "x": 1}})",
       R"({"kernelspec": {"name": "python3", "display_name": "python3"}})"},
      {R"({"kernel_info": {"name": "ir"}, "language_info": {"name": "R", "version": 3}})",
       R"({"kernelspec": {"name": "ir", "display_name": "ir", "language": "R"},
           "language_info": {"name": "R"}})"},
      {R"({"language_info": {"name": "python", "version": "2.7", "mimetype": "text/x-python"}})",
       R"({"language_info": {"name": "python", "version": "2.7"}})"},
      {R"({"kernel_info": {"name": 5}, "language_info": {"version": "1"}})", R"({})"},
      {R"({"kernel_info": "python3", "language_info": "python"})", R"({})"},
      {R"({"kernel_info": {"name": "new"}, "kernelspec": {"name": "old", "display_name": "old"}})",
       R"({"kernelspec": {"name": "new", "display_name": "new"}})"},
      {R"([1, 2])", R"({})"},
      {R"("text")", R"({})"},
  };
  for (const auto& [metadata, want] : cases) {
    SCOPED_TRACE(metadata);
    const Notebook notebook =
        convert_v3_notebook(v3_notebook(Json::array(), Json::parse(metadata)));
    EXPECT_EQ(notebook.metadata, Json::parse(want));
  }
}

// A v3 document without worksheets still converts: the metadata is kept and the minor version is
// set to 5.
TEST(ConvertV3, NotebookWithoutWorksheetsHasNoCells) {
  const Notebook notebook = convert_v3_notebook(Json{{"nbformat", 3}, {"metadata", {{"a", 1}}}});
  EXPECT_TRUE(notebook.cells.empty());
  EXPECT_EQ(notebook.metadata, (Json{{"a", 1}}));
  EXPECT_EQ(notebook.nbformat_minor, 5);
}

// Cell indexes count across all worksheets: in the second case the integer is the first cell of
// the second worksheet, yet it is named "index 1". A worksheet whose cells field is not a list is
// named by its worksheet index instead.
TEST(ConvertV3, StructureThatDoesNotReadFails) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"cells": [{"cell_type": "markdown", "source": "a"}, {"cell_type": "html"}]}])",
       "JSON parsing error: Failed to deserialize cell at index 1: unknown variant `html`, "
       "expected one of `code`, `markdown`, `raw`, `heading`"},
      {R"([{"cells": [{"cell_type": "markdown", "source": "a"}]}, {"cells": [7]}])",
       "JSON parsing error: Failed to deserialize cell at index 1: invalid type: integer `7`, "
       "expected a map"},
      {R"([{"cells": [{"source": "a"}]}])",
       "JSON parsing error: Failed to deserialize cell at index 0: missing field `cell_type`"},
      {R"([{"cells": [{"cell_type": "heading", "source": 1}]}])",
       "JSON parsing error: Failed to deserialize cell at index 0: invalid type: integer `1`, "
       "expected string or array of strings"},
      {R"([{"cells": [{"cell_type": "code", "outputs": {}}]}])",
       "JSON parsing error: Failed to deserialize cell at index 0: invalid type: map, expected a "
       "sequence"},
      {R"([{"cells": {}}])",
       "JSON parsing error: Failed to deserialize worksheet at index 0: invalid type: map, "
       "expected a sequence"},
      {R"([{"cells": [{"cell_type": "markdown", "metadata": [], "source": "a"}]}])",
       "JSON parsing error: Failed to deserialize cell at index 0: invalid type: sequence, "
       "expected a map"},
  };
  for (const auto& [worksheets, want] : cases) {
    SCOPED_TRACE(worksheets);
    const Json v3 = {{"nbformat", 3}, {"worksheets", Json::parse(worksheets)}};
    // Only the first entry of the chain is compared, and each case is expected to fail.
    EXPECT_EQ(failure_of([&] { convert_v3_notebook(v3); }).front(), want);
  }
}

// Builds an nbformat 4.4 notebook with one markdown cell per entry; a null entry gives a cell with
// no id key. The JSON is dumped and read back, and the reader must report early4 for it.
Notebook early4_notebook(const std::vector<const char*>& ids) {
  Json cells = Json::array();
  for (const char* id : ids) {
    Json cell = {{"cell_type", "markdown"}, {"metadata", Json::object()}, {"source", "s"}};
    if (id != nullptr) {
      cell["id"] = id;
    }
    cells.push_back(std::move(cell));
  }
  const Json root = {
      {"cells", cells}, {"metadata", Json::object()}, {"nbformat", 4}, {"nbformat_minor", 4}};
  ReadNotebook read = read_notebook_json(root.dump());
  EXPECT_EQ(read.version, NotebookVersion::early4);
  return std::move(read.notebook);
}

// Ids that are present are kept even when they are not UUIDs. Only the missing one gets a UUID v4,
// and the minor version becomes 5.
TEST(ConvertEarly4, MissingIdsAreGeneratedOthersKept) {
  const Notebook notebook = convert_early4_notebook(early4_notebook({"kept", nullptr, "x_1"}));
  EXPECT_EQ(notebook.nbformat, 4);
  EXPECT_EQ(notebook.nbformat_minor, 5);
  ASSERT_EQ(notebook.cells.size(), 3u);
  EXPECT_EQ(notebook.cells[0].id, "kept");
  EXPECT_TRUE(is_uuid_v4(notebook.cells[1].id)) << notebook.cells[1].id;
  EXPECT_EQ(notebook.cells[2].id, "x_1");
}

TEST(ConvertEarly4, RepeatedIdFails) {
  const std::pair<std::vector<const char*>, const char*> cases[] = {
      {{"a", "b", "a"}, "Duplicate Cell ID found: a"},
      // The first cell whose id was already seen is named.
      {{"a", "b", "b", "a"}, "Duplicate Cell ID found: b"},
      {{"a", nullptr, "c", "a", "c"}, "Duplicate Cell ID found: a"},
  };
  for (const auto& [ids, want] : cases) {
    SCOPED_TRACE(want);
    const Notebook notebook = early4_notebook(ids);
    // The chain holds the message alone; convert_early4_notebook adds no step label of its own.
    EXPECT_EQ(failure_of([&] { convert_early4_notebook(notebook); }),
              std::vector<std::string>{want});
  }
}

TEST(NotebookAsCurrent, ConversionFailureNamesTheStep) {
  // The legacy label comes before the conversion error when an early4 notebook fails.
  ReadNotebook legacy{NotebookVersion::early4, early4_notebook({"a", "a"}), Json()};
  EXPECT_EQ(failure_of([&] { notebook_as_current(legacy, "legacy step", "v3 step"); }),
            (std::vector<std::string>{"legacy step", "Duplicate Cell ID found: a"}));

  // For version 3 the Notebook member is empty. Conversion works from the raw JSON in the third
  // field, and a failure there carries the v3 label.
  ReadNotebook v3{NotebookVersion::version3, Notebook{},
                  Json{{"nbformat", 3}, {"worksheets", {{{"cells", {{{"cell_type", "x"}}}}}}}}};
  EXPECT_EQ(failure_of([&] { notebook_as_current(v3, "legacy step", "v3 step"); }),
            (std::vector<std::string>{
                "v3 step", "JSON parsing error: Failed to deserialize cell at index 0: unknown "
                           "variant `x`, expected one of `code`, `markdown`, `raw`, `heading`"}));

  ReadNotebook current{NotebookVersion::current, early4_notebook({"a", "b"}), Json()};
  // Set to 5 so the notebook already looks current; the written texts must then match, because a
  // current notebook comes back unchanged.
  current.notebook.nbformat_minor = 5;
  const Notebook same = notebook_as_current(current, "legacy step", "v3 step");
  EXPECT_EQ(write_notebook_json(same), write_notebook_json(current.notebook));
}

// A _cell_guid replaces the cell's id when it is a non-empty string of at most 64 characters, in
// which letters, digits, '-' and '_' may appear but '.' may not, and no earlier cell has claimed
// it. Otherwise the cell keeps its id. from_cell_guid counts the cells whose guid was used;
// generated counts all other cells, even those whose id stayed the same.
TEST(StableIds, CellGuidRules) {
  const std::string long_guid(65, 'a');
  const std::string longest_guid(64, 'b');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Json>> cells; // id after conversion, "_cell_guid" or null
    std::vector<std::string> want_ids;
    StableIdCounts want_counts;
  };
  const Case cases[] = {
      {"no guids", {{"i0", Json()}, {"i1", Json()}, {"i2", Json()}}, {"i0", "i1", "i2"}, {0, 3}},
      {"valid guids",
       {{"i0", "g-0_A"}, {"i1", Json()}, {"i2", longest_guid}},
       {"g-0_A", "i1", longest_guid},
       {2, 1}},
      {"unusable guids",
       {{"i0", long_guid}, {"i1", "a.b"}, {"i2", 12}, {"i3", ""}, {"i4", Json::array({"x"})}},
       {"i0", "i1", "i2", "i3", "i4"},
       {0, 5}},
      {"repeated guid", {{"i0", "g"}, {"i1", "g"}}, {"g", "i1"}, {1, 1}},
      {"guid equal to an earlier kept id", {{"i0", Json()}, {"i1", "i0"}}, {"i0", "i1"}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notebook notebook;
    for (const auto& [id, guid] : c.cells) {
      Cell cell;
      cell.id = id;
      if (!guid.is_null()) {
        cell.metadata["_cell_guid"] = guid;
      }
      notebook.cells.push_back(cell);
    }
    // The ids are set on the notebook in place; the counts are returned.
    const StableIdCounts counts = assign_stable_ids(notebook);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < notebook.cells.size(); ++i) {
      ids.push_back(notebook.cells[i].id);
      // The key stays whether or not it was used.
      EXPECT_EQ(notebook.cells[i].metadata.contains("_cell_guid"), !c.cells[i].second.is_null());
    }
    EXPECT_EQ(ids, c.want_ids);
    EXPECT_EQ(counts.from_cell_guid, c.want_counts.from_cell_guid);
    EXPECT_EQ(counts.generated, c.want_counts.generated);
  }
}

// Cell 0 takes "dup" from its guid, so cell 1, whose own id is "dup", gets a fresh UUID v4. Cells
// 1 and 2 both count as generated.
TEST(StableIds, KeptIdThatMeetsATakenGuidIsReplaced) {
  Notebook notebook;
  notebook.cells.resize(3);
  notebook.cells[0].id = "first";
  notebook.cells[0].metadata["_cell_guid"] = "dup";
  notebook.cells[1].id = "dup";
  notebook.cells[2].id = "last";
  const StableIdCounts counts = assign_stable_ids(notebook);
  EXPECT_EQ(notebook.cells[0].id, "dup");
  EXPECT_TRUE(is_uuid_v4(notebook.cells[1].id)) << notebook.cells[1].id;
  EXPECT_EQ(notebook.cells[2].id, "last");
  EXPECT_EQ(counts.from_cell_guid, 1u);
  EXPECT_EQ(counts.generated, 2u);
}

} // namespace
} // namespace dorv
