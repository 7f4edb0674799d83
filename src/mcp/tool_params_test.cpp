/*
 * Checks the three argument readers and the three published schemas against tables of expected
 * text. read_outcome flattens each reading into one line, either the error message or the record's
 * fields joined by `|`, so every case is a single string comparison. The schemas are compared by
 * their dumped text, so any change to a field, its kind, its description or the table order shows
 * up as a difference.
 */
#include "mcp/tool_params.hpp"

#include <gtest/gtest.h>

namespace dorv::mcp {
namespace {

// The outcome of reading `arguments` (a JSON text, or none) for `tool`, in one line.
std::string read_outcome(std::string_view tool, const char* arguments) {
  // A null pointer here stands for arguments that are absent altogether, unlike the text "null",
  // which is parsed and passed as a JSON null; both must read as an empty object.
  const Json parsed = arguments == nullptr ? Json() : Json::parse(arguments);
  // `parsed` lives to the end of the function, so this pointer stays valid for the reader's call.
  const Json* given = arguments == nullptr ? nullptr : &parsed;
  // Any tool name other than the first two falls through to generate_diff at the end.
  if (tool == "repair_dorv") {
    const auto params = parse_repair_dorv_params(given);
    if (!params) {
      return params.error().message;
    }
    // Levels are joined in the map's key order, so `{"x":"y","missing":"brief"}` gives
    // "missing=brief;x=y;".
    std::string levels;
    for (const auto& [type, level] :
         params->detail_level.value_or(std::map<std::string, std::string>{})) {
      levels += type + "=" + level + ";";
    }
    // "(none)" marks an absent optional, while a present but empty map gives an empty text, so the
    // two stay apart.
    return params->notebook_path + "|" + params->cell_id.value_or("(none)") + "|" +
           (params->detail_level ? levels : "(none)");
  }
  if (tool == "execute_cell") {
    const auto params = parse_execute_cell_params(given);
    return params ? params->notebook_path + "|" + params->cell_id : params.error().message;
  }
  const auto params = parse_generate_diff_params(given);
  return params ? params->notebook_path + "|" + params->cell_id + "|" + params->patched_source
                : params.error().message;
}

TEST(ToolParams, ReadingArguments) {
  struct Case {
    const char* tool;
    const char* arguments;
    std::string want;
  };
  // Each case gives the tool, its arguments as JSON text or nullptr for none, and the expected
  // line. Where two values are wrong, the key that sorts first is reported: `cell_id` before
  // `patched_source`. The expected text for values holding a NUL is built with an explicit length
  // of 6, since a plain literal would end at its first NUL.
  const Case cases[] = {
      {"repair_dorv", nullptr, "failed to deserialize parameters: missing field `notebook_path`"},
      {"execute_cell", "null", "failed to deserialize parameters: missing field `notebook_path`"},
      {"generate_diff", "{}", "failed to deserialize parameters: missing field `notebook_path`"},
      {"execute_cell", R"({"notebook_path":"a"})",
       "failed to deserialize parameters: missing field `cell_id`"},
      {"generate_diff", R"({"notebook_path":"a","cell_id":"c"})",
       "failed to deserialize parameters: missing field `patched_source`"},
      {"execute_cell", R"({"notebook_path":"a","cell_id":null})",
       "failed to deserialize parameters: invalid type: null, expected a string"},
      {"repair_dorv", R"({"notebook_path":"a","detail_level":[]})",
       "failed to deserialize parameters: invalid type: sequence, expected a map"},
      {"repair_dorv", R"({"notebook_path":"a","detail_level":{"missing":1}})",
       "failed to deserialize parameters: invalid type: integer `1`, expected a string"},
      {"repair_dorv", R"({"notebook_path":true})",
       "failed to deserialize parameters: invalid type: boolean `true`, expected a string"},
      {"repair_dorv", R"({"cell_id":1.5})",
       "failed to deserialize parameters: invalid type: floating point `1.5`, expected a string"},
      {"generate_diff", R"({"patched_source":{},"cell_id":"c"})",
       "failed to deserialize parameters: invalid type: map, expected a string"},
      // A wrong value is reported before a missing field; of two, the one whose key sorts first.
      {"generate_diff", R"({"patched_source":1,"cell_id":2})",
       "failed to deserialize parameters: invalid type: integer `2`, expected a string"},
      {"execute_cell", R"({"Notebook_path":"a","cell_id":"c"})",
       "failed to deserialize parameters: missing field `notebook_path`"},
      // The system would read a path only up to its NUL, here `real.ipynb`.
      {"repair_dorv", R"({"notebook_path":"real.ipynb\u0000/../other.ipynb"})",
       "failed to deserialize parameters: `notebook_path` holds a NUL character, which a file "
       "path cannot hold"},
      {"execute_cell", R"({"cell_id":"c","notebook_path":"\u0000"})",
       "failed to deserialize parameters: `notebook_path` holds a NUL character, which a file "
       "path cannot hold"},
      {"generate_diff", R"({"notebook_path":"a.ipynb\u0000","cell_id":"c","patched_source":"x"})",
       "failed to deserialize parameters: `notebook_path` holds a NUL character, which a file "
       "path cannot hold"},
      // Other texts may hold a NUL.
      {"generate_diff", R"({"notebook_path":"a","cell_id":"c\u0000","patched_source":"\u0000"})",
       std::string("a|c\0|\0", 6)},
      // Keys that name no field are ignored.
      {"execute_cell", R"({"notebook_path":"a","cell_id":"c","detail_level":[1]})", "a|c"},
      {"generate_diff", R"({"notebook_path":"a","cell_id":"c","patched_source":""})", "a|c|"},
      {"repair_dorv", R"({"notebook_path":"a"})", "a|(none)|(none)"},
      {"repair_dorv", R"({"notebook_path":"a","cell_id":null,"detail_level":null})",
       "a|(none)|(none)"},
      {"repair_dorv",
       R"({"notebook_path":"a","cell_id":"c","detail_level":{"x":"y","missing":"brief"}})",
       "a|c|missing=brief;x=y;"},
  };
  // EXPECT_EQ does not stop the test, so one run shows every case that differs.
  for (const Case& c : cases) {
    // Labels any failure with the tool and its arguments, "(absent)" standing for nullptr.
    SCOPED_TRACE(std::string(c.tool) + " " + (c.arguments ? c.arguments : "(absent)"));
    EXPECT_EQ(read_outcome(c.tool, c.arguments), c.want);
  }
}

// The dumped text lists object keys in sorted order, while `required` keeps the order of the field
// table, as with notebook_path before cell_id.
TEST(ToolParams, PublishedSchemas) {
  // Each pointer refers to the one schema shared by the process, so this also builds each schema
  // if nothing has asked for it yet.
  const std::pair<const Json*, const char*> cases[] = {
      {&execute_cell_params_schema(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"cell_id":{"description":"ID of the cell to execute. All preceding cells (with their fixtures and\ndiffs applied) are executed first to establish the correct state.","type":"string"},"notebook_path":{"description":"Path to the .ipynb notebook file.","type":"string"}},"required":["notebook_path","cell_id"],"title":"ExecuteCellParams","type":"object"})"},
      {&generate_diff_params_schema(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"cell_id":{"description":"Cell ID to diff against.","type":"string"},"notebook_path":{"description":"Path to the .ipynb notebook file.","type":"string"},"patched_source":{"description":"The full intended cell source after patching. The tool computes a\nunified diff between the current cell source and this string.","type":"string"}},"required":["notebook_path","cell_id","patched_source"],"title":"GenerateDiffParams","type":"object"})"},
      {&repair_dorv_params_schema(),
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"cell_id":{"description":"Optional cell ID to target. If omitted, the first cell needing repair is used.","type":["string","null"]},"detail_level":{"additionalProperties":{"type":"string"},"description":"Per-diagnostic-type verbosity. Keys are diagnostic type names\n(missing, needs_review, ancestor_modified, diff_conflict, invalid_field).\nValues are \"brief\" or \"detailed\". Omitted keys default to \"detailed\".","type":["object","null"]},"notebook_path":{"description":"Path to the .ipynb notebook file.","type":"string"}},"required":["notebook_path"],"title":"RepairDorvParams","type":"object"})"},
  };
  for (const auto& [schema, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(schema->dump(), want);
  }
}

} // namespace
} // namespace dorv::mcp
