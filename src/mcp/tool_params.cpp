/*
 * Checks and reads the arguments of three tool calls, and builds each tool's published input
 * schema, from one table of fields per tool. read_fields walks the argument object once, checks
 * each value whose key names a field against that field's kind, keeps the non-null ones, and only
 * then looks for required fields that are absent. The small readers then copy values out of that
 * map with no checks of their own, so they count on read_fields having passed. Each schema is made
 * from the same table on first use and kept for the life of the process.
 */
#include "mcp/tool_params.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

namespace dorv::mcp {
namespace {

// A path is a text that names a file: the system reads it only up to a NUL, so one holding a
// NUL would name another file, and is refused.
enum class FieldKind { text, path, optional_text, text_map };

// One argument of a tool: `name` is both the key looked up in the call and the property name in
// the schema, while `description` appears only in the schema.
struct Field {
  std::string_view name;
  FieldKind kind;
  std::string_view description;
};

constexpr std::string_view k_path_description = "Path to the .ipynb notebook file.";

// Table order sets the order of the schema's `required` list and, of two absent required fields,
// which one is reported: with neither path nor cell given, `notebook_path` is named.
constexpr Field k_repair_dorv_fields[] = {
    {"notebook_path", FieldKind::path, k_path_description},
    {"cell_id", FieldKind::optional_text,
     "Optional cell ID to target. If omitted, the first cell needing repair is used."},
    {"detail_level", FieldKind::text_map,
     "Per-diagnostic-type verbosity. Keys are diagnostic type names\n(missing, needs_review, "
     "ancestor_modified, diff_conflict, invalid_field).\nValues are \"brief\" or \"detailed\". "
     "Omitted keys default to \"detailed\"."},
};

constexpr Field k_execute_cell_fields[] = {
    {"notebook_path", FieldKind::path, k_path_description},
    {"cell_id", FieldKind::text,
     "ID of the cell to execute. All preceding cells (with their fixtures and\ndiffs applied) are "
     "executed first to establish the correct state."},
};

constexpr Field k_generate_diff_fields[] = {
    {"notebook_path", FieldKind::path, k_path_description},
    {"cell_id", FieldKind::text, "Cell ID to diff against."},
    {"patched_source", FieldKind::text,
     "The full intended cell source after patching. The tool computes a\nunified diff between the "
     "current cell source and this string."},
};

constexpr std::string_view k_schema_dialect = "https://json-schema.org/draft/2020-12/schema";

// Every reading error carries this same prefix, whatever went wrong.
std::unexpected<ParamsError> params_error(std::string_view reader_text) {
  return std::unexpected(
      ParamsError{fmt::format("failed to deserialize parameters: {}", reader_text)});
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(found), expected);
}

// The checked values of the fields that `arguments` gives, by field name; null values of
// optional fields are left out.
using FieldValues = std::map<std::string, Json, std::less<>>;

std::expected<FieldValues, ParamsError> read_fields(const Json* arguments,
                                                    std::span<const Field> fields) {
  // Static so the reference taken below stays valid after this line; absent or null `arguments`
  // read as an empty object, and so fail only on the first required field.
  static const Json k_empty = Json::object();
  const Json& object = arguments == nullptr || arguments->is_null() ? k_empty : *arguments;
  // A value of any other kind, such as an array, is refused as a whole before any field is looked
  // at.
  if (!object.is_object()) {
    return params_error(invalid_type(object, "a map"));
  }
  FieldValues values;
  // Members in key order, as the reader walks them; the first bad value is the one reported.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Field* field = nullptr;
    for (const Field& candidate : fields) {
      if (candidate.name == it.key()) {
        field = &candidate;
      }
    }
    // Keys that name no field of this tool are passed over rather than refused.
    if (field == nullptr) {
      continue;
    }
    const Json& value = it.value();
    switch (field->kind) {
    case FieldKind::text:
    case FieldKind::path:
      // Required texts refuse null as well, so `"cell_id":null` fails here with "invalid type:
      // null" and not as a missing field.
      if (!value.is_string()) {
        return params_error(invalid_type(value, "a string"));
      }
      // Only a path is searched for a NUL; `cell_id` and `patched_source` may hold one.
      if (field->kind == FieldKind::path &&
          value.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return params_error(
            fmt::format("`{}` holds a NUL character, which a file path cannot hold", field->name));
      }
      break;
    case FieldKind::optional_text:
      if (!value.is_null() && !value.is_string()) {
        return params_error(invalid_type(value, "a string"));
      }
      break;
    case FieldKind::text_map:
      // JSON object keys are always texts, so only the values need checking; `{"missing":1}` fails
      // on the integer.
      if (!value.is_null() && !value.is_object()) {
        return params_error(invalid_type(value, "a map"));
      }
      if (value.is_object()) {
        for (const auto& entry : value) {
          if (!entry.is_string()) {
            return params_error(invalid_type(entry, "a string"));
          }
        }
      }
      break;
    }
    // Nulls are not kept, so the optional readers below see a null field the same as an absent
    // one.
    if (!value.is_null()) {
      values.emplace(it.key(), value);
    }
  }
  // This runs after every value has been checked, so a wrong value is reported before a missing
  // field, even when the missing one comes first in the table.
  for (const Field& field : fields) {
    const bool required = field.kind == FieldKind::text || field.kind == FieldKind::path;
    if (required && !values.contains(field.name)) {
      return params_error(fmt::format("missing field `{}`", field.name));
    }
  }
  return values;
}

// Only for required fields: read_fields has already made sure the name is present and holds a
// string, so the result of find is used unchecked.
std::string text_of(const FieldValues& values, std::string_view name) {
  return values.find(name)->second.get<std::string>();
}

std::optional<std::string> optional_text_of(const FieldValues& values, std::string_view name) {
  const auto it = values.find(name);
  if (it == values.end()) {
    return std::nullopt;
  }
  return it->second.get<std::string>();
}

// The entries were checked to be strings when read, so each get here succeeds.
std::optional<std::map<std::string, std::string>> text_map_of(const FieldValues& values,
                                                              std::string_view name) {
  const auto it = values.find(name);
  if (it == values.end()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> map;
  for (auto entry = it->second.begin(); entry != it->second.end(); ++entry) {
    map.emplace(entry.key(), entry.value().get<std::string>());
  }
  return map;
}

// Text and path fields become required strings in table order; an optional text also allows null,
// and a text map is an object or null whose values must be strings, matching the checks in
// read_fields.
Json schema_of(std::string_view title, std::span<const Field> fields) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Field& field : fields) {
    Json property = Json::object();
    property["description"] = std::string(field.description);
    switch (field.kind) {
    case FieldKind::text:
    case FieldKind::path:
      property["type"] = "string";
      required.push_back(std::string(field.name));
      break;
    case FieldKind::optional_text:
      property["type"] = Json::array({"string", "null"});
      break;
    case FieldKind::text_map:
      property["type"] = Json::array({"object", "null"});
      property["additionalProperties"] = Json::object({{"type", "string"}});
      break;
    }
    properties[std::string(field.name)] = std::move(property);
  }
  Json schema = Json::object();
  schema["$schema"] = std::string(k_schema_dialect);
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["title"] = std::string(title);
  schema["type"] = "object";
  return schema;
}

} // namespace

// An error from read_fields is passed on unchanged; otherwise each field is copied into the
// record, required ones with text_of.
std::expected<RepairDorvParams, ParamsError> parse_repair_dorv_params(const Json* arguments) {
  const auto values = read_fields(arguments, k_repair_dorv_fields);
  if (!values) {
    return std::unexpected(values.error());
  }
  return RepairDorvParams{text_of(*values, "notebook_path"), optional_text_of(*values, "cell_id"),
                          text_map_of(*values, "detail_level")};
}

std::expected<ExecuteCellParams, ParamsError> parse_execute_cell_params(const Json* arguments) {
  const auto values = read_fields(arguments, k_execute_cell_fields);
  if (!values) {
    return std::unexpected(values.error());
  }
  return ExecuteCellParams{text_of(*values, "notebook_path"), text_of(*values, "cell_id")};
}

std::expected<GenerateDiffParams, ParamsError> parse_generate_diff_params(const Json* arguments) {
  const auto values = read_fields(arguments, k_generate_diff_fields);
  if (!values) {
    return std::unexpected(values.error());
  }
  return GenerateDiffParams{text_of(*values, "notebook_path"), text_of(*values, "cell_id"),
                            text_of(*values, "patched_source")};
}

// A function-local static is built on the first call, once even if several threads make that call
// together, and the same object is returned afterwards.
const Json& repair_dorv_params_schema() {
  static const Json schema = schema_of("RepairDorvParams", k_repair_dorv_fields);
  return schema;
}

const Json& execute_cell_params_schema() {
  static const Json schema = schema_of("ExecuteCellParams", k_execute_cell_fields);
  return schema;
}

const Json& generate_diff_params_schema() {
  static const Json schema = schema_of("GenerateDiffParams", k_generate_diff_fields);
  return schema;
}

} // namespace dorv::mcp
