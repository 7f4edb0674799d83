/*
 * Brings older notebooks up to nbformat 4.5 and gives cells stable ids. An early 4.x notebook is
 * changed in the model: empty ids are filled, repeated ids are rejected and the version is raised.
 * A version 3 notebook is rebuilt as 4.5 JSON, with its worksheets flattened into one cell list
 * and each cell, output and the metadata mapped to its 4.5 shape; that JSON is written and read
 * back through the 4.5 reader, which does the final checks. notebook_as_current picks the path
 * from the read version, and assign_stable_ids works separately on a notebook model already in 4.5
 * form.
 */
#include "notebook/upgrade.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "notebook/cell_ids.hpp"

namespace dorv {
namespace {

// Levels below 1 read as 1. Above, a heading keeps its level as the number of hashes; the bound
// only keeps a corrupt level from asking for an absurd amount of memory.
constexpr std::int64_t k_max_heading_level = std::int64_t{1} << 16;

// Data keys of version 3 outputs and the MIME types they stand for.
constexpr std::pair<std::string_view, std::string_view> k_v3_mime_keys[] = {
    {"text", "text/plain"},   {"html", "text/html"},
    {"latex", "text/latex"},  {"javascript", "application/javascript"},
    {"svg", "image/svg+xml"}, {"png", "image/png"},
    {"jpeg", "image/jpeg"},   {"json", "application/json"},
};

// A structural problem of the version 3 JSON, in the notebook reader's wording.
[[noreturn]] void v3_shape_error(std::string_view what, std::size_t index,
                                 std::string_view message) {
  // `index` is 0-based; for cells it is the position in the joined cell list, not within the
  // worksheet.
  failf("JSON parsing error: Failed to deserialize {} at index {}: {}", what, index, message);
}

// Builds the "invalid type" reason shared by every shape error in this file.
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected);
}

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained on values of any type.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The pointer refers into `object` and stays valid only while `object` is alive and unchanged.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A string or a list of strings, joined; nullopt for any other value.
std::optional<std::string> joined_lines(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  // Any other type, or an array holding a non-string such as ["a", 1], gives nullopt; an empty
  // array gives "".
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::string joined;
  for (const auto& piece : value) {
    if (!piece.is_string()) {
      return std::nullopt;
    }
    joined += piece.get_ref<const std::string&>();
  }
  return joined;
}

// Keys not in the table pass through unchanged, so a key already spelled as a MIME type keeps it.
std::string_view mime_type_of(std::string_view key) {
  for (const auto& [alias, mime] : k_v3_mime_keys) {
    if (key == alias) {
      return mime;
    }
  }
  return key;
}

// JSON data was stored as JSON text; it becomes the value it spells. Text that does not parse
// is kept as it was.
Json json_data_value(const Json& value) {
  // Only a string or a list of strings is parsed; a parse exception falls through and the original
  // value is returned, still in its list form if it was one.
  if (const auto text = joined_lines(value)) {
    try {
      return parse_json(*text);
    } catch (const std::exception&) {
    }
  }
  return value;
}

// Every member but the output's own fields, under its MIME type.
Json v3_output_data(const Json& output) {
  Json data = Json::object();
  // Two keys that map to the same MIME type, such as "text" and "text/plain", share one slot;
  // whichever comes later in iteration wins.
  for (auto it = output.begin(); it != output.end(); ++it) {
    const std::string& key = it.key();
    if (key == "output_type" || key == "metadata" || key == "prompt_number") {
      continue;
    }
    const std::string mime(mime_type_of(key));
    // Only the "json" key is parsed; a literal "application/json" member is copied as it was.
    data[mime] = mime == "application/json" && key == "json" ? json_data_value(*it) : *it;
  }
  return data;
}

// Metadata that is missing or not an object becomes {} instead of failing.
Json object_or_empty(const Json* value) {
  return value != nullptr && value->is_object() ? *value : Json::object();
}

// One version 3 output in its 4.5 form. Outputs of other types are passed on as they are, for
// the notebook reader to judge.
Json v3_output(const Json& output) {
  const std::string* type = string_member(output, "output_type");
  // An output without a string output_type is returned untouched.
  if (type == nullptr) {
    return output;
  }
  Json result = Json::object();
  if (*type == "stream") {
    result["output_type"] = "stream";
    const std::string* name = string_member(output, "stream");
    result["name"] = name != nullptr ? *name : "stdout";
    const Json* text = member(output, "text");
    result["text"] = text != nullptr ? *text : Json("");
  } else if (*type == "pyout") {
    result["output_type"] = "execute_result";
    // A missing, non-integer, zero or negative prompt_number gives 0 here, whereas a code cell
    // keeps 0 and uses null only for missing or negative values.
    const auto count = json_as_i64(output.value("prompt_number", Json()));
    result["execution_count"] = count && *count > 0 ? *count : 0;
    result["data"] = v3_output_data(output);
    result["metadata"] = object_or_empty(member(output, "metadata"));
  } else if (*type == "display_data") {
    result["output_type"] = "display_data";
    result["data"] = v3_output_data(output);
    result["metadata"] = object_or_empty(member(output, "metadata"));
  } else if (*type == "pyerr") {
    result["output_type"] = "error";
    // ename and evalue are copied as whatever JSON they hold, defaulting to "".
    for (const char* key : {"ename", "evalue"}) {
      const Json* value = member(output, key);
      result[key] = value != nullptr ? *value : Json("");
    }
    const Json* traceback = member(output, "traceback");
    result["traceback"] = traceback != nullptr ? *traceback : Json::array();
  } else {
    return output;
  }
  return result;
}

// The markdown text of a heading: `level` hashes, then a space and the text when it has any.
std::string heading_markdown(const Json& cell, std::size_t index) {
  std::int64_t level = 1;
  // For example, level -3 or 0 gives "#", and level 2 with source "Intro" gives "## Intro".
  if (const auto given = json_as_i64(cell.value("level", Json()))) {
    level = std::clamp<std::int64_t>(*given, 1, k_max_heading_level);
  }
  std::string text;
  if (const Json* source = member(cell, "source")) {
    const auto joined = joined_lines(*source);
    // A source of another type fails; a missing source leaves only the hashes.
    if (!joined) {
      v3_shape_error("cell", index, invalid_type(*source, "string or array of strings"));
    }
    text = *joined;
  }
  std::string markdown(static_cast<std::size_t>(level), '#');
  // Whitespace-only text is dropped entirely, so the result is just the hashes.
  if (!trim_unicode_whitespace(text).empty()) {
    markdown += " ";
    markdown += text;
  }
  return markdown;
}

// One version 3 cell as 4.5 cell JSON, with `id`.
Json v3_cell(const Json& cell, std::size_t index, std::string id) {
  // The checks run in order: an object first, then the presence of cell_type, then its string
  // type, so each failure reports the first problem found.
  if (!cell.is_object()) {
    v3_shape_error("cell", index, invalid_type(cell, "a map"));
  }
  const Json* type_value = member(cell, "cell_type");
  if (type_value == nullptr) {
    v3_shape_error("cell", index, "missing field `cell_type`");
  }
  if (!type_value->is_string()) {
    v3_shape_error("cell", index, invalid_type(*type_value, "a string"));
  }
  const std::string& type = type_value->get_ref<const std::string&>();
  Json result = Json::object();
  result["id"] = std::move(id);
  // Metadata is copied only when present, and with any type; the 4.5 reader judges it later.
  if (const Json* metadata = member(cell, "metadata")) {
    result["metadata"] = *metadata;
  }
  if (type == "heading") {
    result["cell_type"] = "markdown";
    // The heading text becomes a one-element source array.
    result["source"] = Json::array({heading_markdown(cell, index)});
  } else if (type == "markdown" || type == "raw") {
    result["cell_type"] = type;
    const Json* source = member(cell, "source");
    result["source"] = source != nullptr ? *source : Json::array();
  } else if (type == "code") {
    result["cell_type"] = "code";
    const Json* input = member(cell, "input");
    result["source"] = input != nullptr ? *input : Json::array();
    const auto count = json_as_i64(cell.value("prompt_number", Json()));
    // For example, prompt_number 0 gives 0, while -1 or a missing value gives null.
    result["execution_count"] = count && *count >= 0 ? Json(*count) : Json();
    Json outputs = Json::array();
    // Missing outputs give an empty array; a non-array value fails.
    if (const Json* given = member(cell, "outputs")) {
      if (!given->is_array()) {
        v3_shape_error("cell", index, invalid_type(*given, "a sequence"));
      }
      for (const auto& output : *given) {
        outputs.push_back(v3_output(output));
      }
    }
    result["outputs"] = std::move(outputs);
  } else {
    v3_shape_error("cell", index,
                   fmt::format("unknown variant `{}`, expected one of `code`, `markdown`, `raw`, "
                               "`heading`",
                               type));
  }
  return result;
}

// The notebook metadata: kernel and language information in their 4.5 form, every other key
// as it was.
Json v3_metadata(const Json& v3) {
  const Json* old = member(v3, "metadata");
  // Metadata that is missing or not an object yields {}, and none of its keys are kept.
  if (old == nullptr || !old->is_object()) {
    return Json::object();
  }
  Json metadata = Json::object();
  for (auto it = old->begin(); it != old->end(); ++it) {
    // Both info keys are rebuilt below rather than copied.
    if (it.key() != "kernel_info" && it.key() != "language_info") {
      metadata[it.key()] = *it;
    }
  }
  const Json* language_info = member(*old, "language_info");
  // The language is known only when language_info.name is a string.
  const std::string* language =
      language_info != nullptr ? string_member(*language_info, "name") : nullptr;
  if (const Json* kernel_info = member(*old, "kernel_info")) {
    // A kernelspec is written only when kernel_info.name is a string; the name also serves as
    // display_name.
    if (const std::string* name = string_member(*kernel_info, "name")) {
      Json kernelspec = {{"name", *name}, {"display_name", *name}};
      if (language != nullptr) {
        kernelspec["language"] = *language;
      }
      metadata["kernelspec"] = std::move(kernelspec);
    }
  }
  if (language != nullptr) {
    // The new language_info keeps only the name and a string version; other keys of the old one
    // are dropped.
    Json info = {{"name", *language}};
    if (const std::string* version = string_member(*language_info, "version")) {
      info["version"] = *version;
    }
    metadata["language_info"] = std::move(info);
  }
  return metadata;
}

} // namespace

Notebook convert_early4_notebook(Notebook notebook) {
  for (auto& cell : notebook.cells) {
    // Ids are filled before the duplicate check, so freshly generated ids take part in it too.
    if (cell.id.empty()) {
      cell.id = generate_cell_id();
    }
  }
  if (const std::optional<std::string> repeated = first_repeated_cell_id(notebook.cells)) {
    fail(fmt::format(k_duplicate_cell_id, *repeated));
  }
  // The version is raised only after the check has passed.
  notebook.nbformat = 4;
  notebook.nbformat_minor = 5;
  return notebook;
}

Notebook convert_v3_notebook(const Json& v3) {
  Json cells = Json::array();
  const ReleaseAtScopeEnd release_cells(cells);
  // A notebook without worksheets converts to one with no cells, which is not an error.
  if (const Json* worksheets = member(v3, "worksheets")) {
    if (!worksheets->is_array()) {
      // This error carries no index, unlike the errors for single worksheets and cells.
      failf("JSON parsing error: {}", invalid_type(*worksheets, "a sequence"));
    }
    for (std::size_t w = 0; w < worksheets->size(); ++w) {
      const Json& worksheet = (*worksheets)[w];
      if (!worksheet.is_object()) {
        v3_shape_error("worksheet", w, invalid_type(worksheet, "a map"));
      }
      const Json* sheet_cells = member(worksheet, "cells");
      if (sheet_cells == nullptr) {
        // A worksheet without "cells" contributes nothing.
        continue;
      }
      if (!sheet_cells->is_array()) {
        v3_shape_error("worksheet", w, invalid_type(*sheet_cells, "a sequence"));
      }
      for (const auto& cell : *sheet_cells) {
        // With 3 cells in the first worksheet, the second worksheet's first cell gets index 3.
        cells.push_back(v3_cell(cell, cells.size(), generate_cell_id()));
      }
    }
  }
  Json converted = Json::object();
  const ReleaseAtScopeEnd release_converted(converted);
  converted["cells"] = std::move(cells);
  converted["metadata"] = v3_metadata(v3);
  converted["nbformat"] = 4;
  converted["nbformat_minor"] = 5;
  // The 4.5 reader checks every field and brings outputs into the model's form.
  return read_notebook_json(write_json(converted, -1)).notebook;
}

Notebook notebook_as_current(ReadNotebook read, const std::string& legacy_context,
                             const std::string& v3_context) {
  const ReleaseAtScopeEnd release_v3(read.v3);
  // A current notebook falls through unchanged; nbformat 3 is converted from the raw JSON in
  // `read.v3`, not from `read.notebook`.
  switch (read.version) {
  case NotebookVersion::current:
    break;
  case NotebookVersion::early4:
    return with_context(legacy_context,
                        [&] { return convert_early4_notebook(std::move(read.notebook)); });
  case NotebookVersion::version3:
    return with_context(v3_context, [&] { return convert_v3_notebook(read.v3); });
  }
  return std::move(read.notebook);
}

StableIdCounts assign_stable_ids(Notebook& notebook) {
  StableIdCounts counts;
  std::unordered_set<std::string> given;
  for (auto& cell : notebook.cells) {
    // `given` holds every id handed out so far; a repeated or invalid guid sends the cell to the
    // path below.
    const std::string* guid = string_member(cell.metadata, "_cell_guid");
    if (guid != nullptr && is_valid_cell_id(*guid) && !given.contains(*guid)) {
      cell.id = *guid;
      given.insert(cell.id);
      ++counts.from_cell_guid;
      continue;
    }
    // An id the conversion gave can meet one taken from an earlier "_cell_guid".
    while (given.contains(cell.id)) {
      cell.id = generate_cell_id();
    }
    given.insert(cell.id);
    // This counts every cell that did not take a guid, including cells whose id stayed the same.
    ++counts.generated;
  }
  return counts;
}

} // namespace dorv
