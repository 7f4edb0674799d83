#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace dorv::mcp {

struct RepairDorvParams {
  std::string notebook_path;
  std::optional<std::string> cell_id;
  // Diagnostic type name to "brief" or "detailed"; any other key or value is kept as it came.
  std::optional<std::map<std::string, std::string>> detail_level;
};

struct ExecuteCellParams {
  std::string notebook_path;
  std::string cell_id;
};

struct GenerateDiffParams {
  std::string notebook_path;
  std::string cell_id;
  std::string patched_source;
};

// A tool's arguments that do not read as its record:
// "failed to deserialize parameters: missing field `cell_id`" and the like.
struct ParamsError {
  std::string message;
};

// Each reads a tool call's `arguments` (none, or null, reads as an empty object). Keys that
// name no field are ignored; values are checked in key order before required fields are.
std::expected<RepairDorvParams, ParamsError> parse_repair_dorv_params(const Json* arguments);
std::expected<ExecuteCellParams, ParamsError> parse_execute_cell_params(const Json* arguments);
std::expected<GenerateDiffParams, ParamsError> parse_generate_diff_params(const Json* arguments);

// The JSON Schema (draft 2020-12) of each record, published as the tool's input schema. Made
// once per process and shared afterwards.
const Json& repair_dorv_params_schema();
const Json& execute_cell_params_schema();
const Json& generate_diff_params_schema();

} // namespace dorv::mcp
