/*
 * Reads notebook JSON text into a Notebook, checking its shape against the nbformat 4 schema, and
 * writes a Notebook back in a fixed one-space-indented layout. Reading runs read_notebook_json,
 * which parses the text and decides the version, then calls read_v4, read_cell, read_outputs and
 * read_output in turn. Shape problems travel as ShapeError and end as one "JSON parsing error"
 * failure; the exception is an unreadable output, which is dropped with a warning. Writing lays
 * out the root in write_notebook_text and each cell with append_cell, using ObjectWriter to put
 * keys in the order given, which is sorted. It may swap in pending snapshot lists or send the text
 * to a sink in pieces. The load functions accept only 4.5 notebooks with unique cell ids, and
 * every load and save step runs under a context message.
 */
#include "notebook/notebook_io.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json_fast.hpp"
#include "base/memory_reserve.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "notebook/cell_ids.hpp"
#include "notebook/metadata.hpp"

namespace dorv {
namespace {

// A structural problem inside the notebook JSON, in the reader's wording.
struct ShapeError {
  // Carries the reader's wording up to read_outputs, read_v4 or read_notebook_json, which catch
  // it. It is a type of its own, not an Error, so those catches see only shape problems.
  std::string message;
};

[[noreturn]] void shape_error(std::string message) { throw ShapeError{std::move(message)}; }

[[noreturn]] void invalid_type(const Json& value, std::string_view expected) {
  // The message joins what json_unexpected says of the value met with the expected kind.
  shape_error(fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected));
}

// Any integer, however large: execution counts are kept as they were written.
bool is_integer(const Json& value) {
  // Accepts integers the JSON type holds as numbers, and also values for which big_integer_literal
  // gives a literal, so a count beyond 64 bits is not refused.
  return value.is_number_integer() || !big_integer_literal(value).empty();
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // Gives null rather than throwing when the key is absent. The overload below returns a mutable
  // pointer so callers can move the value out.
  return it == object.end() ? nullptr : &*it;
}

Json* member(Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& required(const Json& object, std::string_view key) {
  // A missing key gives the "missing field" message; a key that is present with null is returned
  // as it is.
  const Json* value = member(object, key);
  if (value == nullptr) {
    shape_error(fmt::format("missing field `{}`", key));
  }
  return *value;
}

std::string take_string(Json& value) {
  if (!value.is_string()) {
    invalid_type(value, "a string");
  }
  // Moves the string out, so the source JSON is left holding a moved-from string.
  return std::move(value.get_ref<std::string&>());
}

// A multiline string: one string, or an array of strings joined without separator.
std::string take_multiline(Json& value) {
  // A single string is moved out whole. An array is joined piece by piece, so ["a\n", "b"] becomes
  // "a\nb" and [] becomes an empty string. Any piece that is not a string stops the join with
  // "expected a string".
  if (value.is_string()) {
    return std::move(value.get_ref<std::string&>());
  }
  if (!value.is_array()) {
    invalid_type(value, "string or array of strings");
  }
  std::string joined;
  for (auto& piece : value) {
    if (!piece.is_string()) {
      invalid_type(piece, "a string");
    }
    joined += piece.get_ref<const std::string&>();
  }
  return joined;
}

[[maybe_unused]] bool is_json_mime(std::string_view mime) {
  return mime == "application/json" ||
         (mime.starts_with("application/") && mime.ends_with("+json"));
}

// Text-like values are stored joined and written as lines, the way Jupyter writes them.
bool is_line_split_mime(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/javascript" || mime == "image/svg+xml";
}

void read_mime_bundle(Json& bundle) {
  if (!bundle.is_object()) {
    invalid_type(bundle, "a map");
  }
  for (auto it = bundle.begin(); it != bundle.end(); ++it) {
    // Only line-split types holding a string or an array are joined. Values of other types, and
    // line-split values of other kinds, are left untouched.
    if (is_line_split_mime(it.key()) && (it->is_string() || it->is_array())) {
      *it = take_multiline(*it);
    }
  }
}

void read_object_member(Json& output, Json& target, std::string_view key, bool needed) {
  // Moves a map member into the result. When the member is absent, an optional one becomes an
  // empty map, so the result always has the key, and a needed one fails as missing.
  Json* value = member(output, key);
  if (value == nullptr) {
    if (needed) {
      shape_error(fmt::format("missing field `{}`", key));
    }
    target[std::string(key)] = Json::object();
    return;
  }
  if (!value->is_object()) {
    invalid_type(*value, "a map");
  }
  target[std::string(key)] = std::move(*value);
}

// One output by the nbformat 4.5 output schema; the result holds only the schema's keys.
Json read_output(Json output) {
  // What is left of `output` once its parts are taken, and a result read in part.
  const ReleaseAtScopeEnd release_output(output);
  // `output` is taken by value, so moving its parts out leaves the caller's JSON whole, and
  // read_outputs can still print it when reading fails.
  if (!output.is_object()) {
    invalid_type(output, "internally tagged enum Output");
  }
  const Json& type_value = required(output, "output_type");
  if (!type_value.is_string()) {
    invalid_type(type_value, "a string");
  }
  const std::string type = type_value.get<std::string>();
  // Only schema keys are copied into result, so any other key of the output is dropped.
  Json result = Json::object();
  const ReleaseAtScopeEnd release_result(result, ReleaseWhen::on_unwind);
  result["output_type"] = type;
  if (type == "stream") {
    // required returns a const reference, but `output` is this function's own non-const object, so
    // casting away const to move members out is allowed.
    Json& name = const_cast<Json&>(required(output, "name"));
    result["name"] = take_string(name);
    Json& text = const_cast<Json&>(required(output, "text"));
    result["text"] = take_multiline(text);
  } else if (type == "display_data" || type == "execute_result") {
    Json& data = const_cast<Json&>(required(output, "data"));
    read_mime_bundle(data);
    result["data"] = std::move(data);
    read_object_member(output, result, "metadata", false);
    if (type == "execute_result") {
      // An execute_result must have execution_count, though it may be null. A big integer is
      // copied as written.
      const Json& count = required(output, "execution_count");
      if (!count.is_null() && !is_integer(count)) {
        invalid_type(count, "an integer or null");
      }
      result["execution_count"] = count;
    }
  } else if (type == "error") {
    Json& ename = const_cast<Json&>(required(output, "ename"));
    result["ename"] = take_string(ename);
    Json& evalue = const_cast<Json&>(required(output, "evalue"));
    result["evalue"] = take_string(evalue);
    Json& traceback = const_cast<Json&>(required(output, "traceback"));
    if (!traceback.is_array()) {
      invalid_type(traceback, "a sequence");
    }
    // Every traceback line must be a string; the array is then moved in whole.
    for (const auto& line : traceback) {
      if (!line.is_string()) {
        invalid_type(line, "a string");
      }
    }
    result["traceback"] = std::move(traceback);
  } else {
    // Any other output_type, even a valid string, is refused here, and read_outputs then drops
    // just this output.
    shape_error(fmt::format("unknown variant `{}`, expected one of `stream`, `display_data`, "
                            "`execute_result`, `error`",
                            type));
  }
  return result;
}

void warn_unreadable_output(std::size_t index, const std::string& message, const Json& output) {
  const std::string text = fmt::format(
      "Warning: Failed to deserialize output at index {} of cell: {}\nOutput JSON: {}\n", index,
      message, write_json(output, 2));
  // The warning goes straight to stderr, with the output JSON indented by two spaces.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::vector<Json> read_outputs(Json* outputs) {
  std::vector<Json> result;
  const ReleaseAtScopeEnd release_result(result, ReleaseWhen::on_unwind);
  // A code cell without an outputs key reads as having none.
  if (outputs == nullptr) {
    return result;
  }
  if (!outputs->is_array()) {
    invalid_type(*outputs, "a sequence");
  }
  result.reserve(outputs->size());
  // i counts positions in the file, so after an output is dropped, a warning for a later one still
  // names its original index.
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    Json& output = (*outputs)[i];
    try {
      // read_output receives a copy of `output`, which keeps the original whole for the warning. A
      // ShapeError drops only this output; any other exception passes on.
      result.push_back(read_output(output));
    } catch (const ShapeError& error) {
      warn_unreadable_output(i, error.message, output);
    }
  }
  return result;
}

void expect_kind(const Json& value, bool ok, std::string_view expected) {
  if (!ok) {
    invalid_type(value, expected);
  }
}

// The standard cell-metadata fields have fixed types; every other key is free.
void check_cell_metadata(const Json& metadata) {
  // Only the standard keys are checked, and only their types. Nothing is moved or changed, and the
  // first wrong value fails the whole cell.
  if (!metadata.is_object()) {
    invalid_type(metadata, "a map");
  }
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = *it;
    if (key == "collapsed" || key == "deletable" || key == "editable") {
      expect_kind(value, value.is_boolean(), "a boolean");
    } else if (key == "scrolled") {
      // scrolled may also be the string "auto".
      expect_kind(value, value.is_boolean() || value == "auto", "a boolean or \"auto\"");
    } else if (key == "format" || key == "name") {
      expect_kind(value, value.is_string(), "a string");
    } else if (key == "tags") {
      expect_kind(value, value.is_array(), "a sequence");
      for (const auto& tag : value) {
        expect_kind(tag, tag.is_string(), "a string");
      }
    } else if (key == "jupyter") {
      expect_kind(value, value.is_object(), "a map");
      // Inside jupyter, only the two hidden flags are checked, and only when present.
      for (const char* flag : {"source_hidden", "outputs_hidden"}) {
        if (const Json* hidden = member(value, flag)) {
          expect_kind(*hidden, hidden->is_boolean(), "a boolean");
        }
      }
    } else if (key == "execution") {
      // execution must be a map; its contents are not checked.
      expect_kind(value, value.is_object(), "a map");
    }
  }
}

void check_notebook_metadata(const Json& metadata) {
  // kernelspec needs string name and display_name, language_info needs a string name, and authors
  // needs an array. Any other key is free.
  if (!metadata.is_object()) {
    invalid_type(metadata, "a map");
  }
  if (const Json* kernelspec = member(metadata, "kernelspec")) {
    expect_kind(*kernelspec, kernelspec->is_object(), "struct KernelSpec");
    for (const char* key : {"name", "display_name"}) {
      const Json& value = required(*kernelspec, key);
      expect_kind(value, value.is_string(), "a string");
    }
  }
  if (const Json* language_info = member(metadata, "language_info")) {
    expect_kind(*language_info, language_info->is_object(), "struct LanguageInfo");
    const Json& name = required(*language_info, "name");
    expect_kind(name, name.is_string(), "a string");
  }
  if (const Json* authors = member(metadata, "authors")) {
    expect_kind(*authors, authors->is_array(), "a sequence");
  }
}

// Reads one cell by moving strings and maps out of `value`, so the cell JSON is spent afterwards.
// Every shape problem is a ShapeError, which read_v4 prefixes with the cell index.
Cell read_cell(Json& value, bool ids_required) {
  if (!value.is_object()) {
    invalid_type(value, "internally tagged enum Cell");
  }
  const Json& type_value = required(value, "cell_type");
  if (!type_value.is_string()) {
    invalid_type(type_value, "a string");
  }
  const std::string type = type_value.get<std::string>();
  Cell cell;
  if (type == "code") {
    cell.kind = CellKind::code;
  } else if (type == "markdown") {
    cell.kind = CellKind::markdown;
  } else if (type == "raw") {
    cell.kind = CellKind::raw;
  } else {
    shape_error(
        fmt::format("unknown variant `{}`, expected one of `code`, `markdown`, `raw`", type));
  }
  // A given id must pass is_valid_cell_id. A missing one is generated only when ids are required,
  // that is for 4.5 notebooks, and otherwise stays the Cell's default.
  if (Json* id = member(value, "id")) {
    cell.id = take_string(*id);
    if (!is_valid_cell_id(cell.id)) {
      shape_error("Invalid cell ID");
    }
  } else if (ids_required) {
    cell.id = generate_cell_id();
  }
  if (Json* metadata = member(value, "metadata")) {
    check_cell_metadata(*metadata);
    cell.metadata = std::move(*metadata);
  }
  // source is required for every kind of cell. A single string becomes one piece; an array keeps
  // its pieces as they were split.
  Json& source = const_cast<Json&>(required(value, "source"));
  if (source.is_string()) {
    cell.source.push_back(std::move(source.get_ref<std::string&>()));
  } else if (source.is_array()) {
    cell.source.reserve(source.size());
    for (auto& piece : source) {
      cell.source.push_back(take_string(piece));
    }
  } else {
    invalid_type(source, "string or array of strings");
  }
  // Only code cells read outputs and execution_count, and a missing execution_count leaves the
  // Cell's default. Attachments of code cells are not read.
  if (cell.kind == CellKind::code) {
    cell.outputs = read_outputs(member(value, "outputs"));
    if (const Json* count = member(value, "execution_count")) {
      if (!count->is_null() && !is_integer(*count)) {
        invalid_type(*count, "an integer or null");
      }
      cell.execution_count = *count;
    }
  } else if (Json* attachments = member(value, "attachments")) {
    // Markdown and raw cells may both carry attachments; they are kept, never dropped.
    if (!attachments->is_null()) {
      if (!attachments->is_object()) {
        invalid_type(*attachments, "a map");
      }
      for (auto it = attachments->begin(); it != attachments->end(); ++it) {
        read_mime_bundle(*it);
      }
      cell.attachments = std::move(*attachments);
    }
  }
  return cell;
}

Notebook read_v4(Json& root, int minor) {
  Notebook notebook;
  notebook.nbformat = 4;
  notebook.nbformat_minor = minor;
  if (Json* metadata = member(root, "metadata")) {
    check_notebook_metadata(*metadata);
    notebook.metadata = std::move(*metadata);
  }
  // cells is required and must be an array, while metadata is optional.
  Json& cells = const_cast<Json&>(required(root, "cells"));
  if (!cells.is_array()) {
    invalid_type(cells, "a sequence");
  }
  notebook.cells.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    try {
      // Ids are generated only when minor is 5, so a 4.0 to 4.4 cell without an id keeps none. A
      // failing cell stops the whole read, with the cell's index put before the message, e.g.
      // "Failed to deserialize cell at index 3: ...".
      notebook.cells.push_back(read_cell(cells[i], minor == 5));
    } catch (const ShapeError& error) {
      shape_error(fmt::format("Failed to deserialize cell at index {}: {}", i, error.message));
    }
  }
  return notebook;
}

// A top-level version number as read: its integer value, or 0 when it is missing or not an
// integer. Kept as JSON so that a message shows any integer exactly as it was written.
Json version_number(const Json& root, std::string_view key) {
  // A non-object root also gives 0, so text such as [] fails as "Unsupported notebook version:
  // 0.0" before any shape check runs.
  if (!root.is_object()) {
    return 0;
  }
  const Json* value = member(root, key);
  if (value == nullptr || !is_integer(*value)) {
    return 0;
  }
  return *value;
}

// Output data and attachments, with text-like values as lists of lines.
void append_mime_bundle(std::string& out, const Json& bundle, int level) {
  // level counts spaces: the closing brace stands at `level` and each key at level + 1, one space
  // per depth. An empty bundle is written {} on one line.
  if (bundle.empty()) {
    out += "{}";
    return;
  }
  out += "{";
  bool first = true;
  for (auto it = bundle.begin(); it != bundle.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(static_cast<std::size_t>(level + 1), ' ');
    append_json_string(out, it.key());
    out += ": ";
    // Only string values of line-split types are split into a list of lines; arrays and other
    // values are written as stored.
    if (it->is_string() && is_line_split_mime(it.key())) {
      append_json(out, Json(split_lines_after_newline(it->get_ref<const std::string&>())), 1,
                  level + 1);
    } else {
      append_json(out, *it, 1, level + 1);
    }
  }
  out += "\n";
  out.append(static_cast<std::size_t>(level), ' ');
  out += "}";
}

void append_output(std::string& out, const Json& output, int level) {
  out += "{";
  bool first = true;
  // Only a stream output's text is split into lines, and data maps go through append_mime_bundle.
  // Every other member, metadata included, is written as stored, in the JSON type's key order.
  const bool stream = output.value("output_type", "") == "stream";
  for (auto it = output.begin(); it != output.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(static_cast<std::size_t>(level + 1), ' ');
    append_json_string(out, it.key());
    out += ": ";
    if (stream && it.key() == "text" && it->is_string()) {
      append_json(out, Json(split_lines_after_newline(it->get_ref<const std::string&>())), 1,
                  level + 1);
    } else if (it.key() == "data" && it->is_object()) {
      append_mime_bundle(out, *it, level + 1);
    } else {
      append_json(out, *it, 1, level + 1);
    }
  }
  out += "\n";
  out.append(static_cast<std::size_t>(level), ' ');
  out += "}";
}

// Writes `key: value` members in the order given, at `level`.
class ObjectWriter {
public:
  // The constructor opens the brace. Each key() writes the separator, indent, quoted name and ":
  // ", then returns the buffer so the caller appends that key's value before calling key() again.
  // close() must come last, once, and gives {} when no key was written.
  ObjectWriter(std::string& out, int level) : m_out(out), m_level(level) { m_out += "{"; }
  std::string& key(std::string_view name) {
    m_out += m_first ? "\n" : ",\n";
    m_first = false;
    m_out.append(static_cast<std::size_t>(m_level + 1), ' ');
    append_json_string(m_out, name);
    m_out += ": ";
    return m_out;
  }
  void close() {
    if (m_first) {
      m_out += "}";
      return;
    }
    m_out += "\n";
    m_out.append(static_cast<std::size_t>(m_level), ' ');
    m_out += "}";
  }

private:
  // Borrowed, not owned: the writer must not outlive the string it appends to.
  std::string& m_out;
  int m_level;
  // Tells key() whether a comma must come before the next member, and tells close() whether the
  // object stayed empty.
  bool m_first = true;
};

void append_source(std::string& out, const std::vector<std::string>& source, int level) {
  if (source.empty()) {
    // An empty source is written [] on one line.
    out += "[]";
    return;
  }
  out += "[";
  bool first = true;
  for (const auto& piece : source) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(static_cast<std::size_t>(level + 1), ' ');
    append_json_string(out, piece);
  }
  out += "\n";
  out.append(static_cast<std::size_t>(level), ' ');
  out += "]";
}

// Cells stand two levels deep: in the notebook object's cell list.
constexpr int k_cell_level = 2;

void append_snapshot_list(std::string& out, std::span<const ShaEntry> shas, int level) {
  // Each entry is written as an object with cell_id before sha, at fixed indents one and two
  // spaces past `level`.
  if (shas.empty()) {
    out += "[]";
    return;
  }
  const std::string entry_indent(static_cast<std::size_t>(level + 1), ' ');
  const std::string member_indent(static_cast<std::size_t>(level + 2), ' ');
  out += "[";
  bool first = true;
  for (const ShaEntry& entry : shas) {
    out += first ? "\n" : ",\n";
    first = false;
    out += entry_indent;
    out += "{\n";
    out += member_indent;
    out += "\"cell_id\": ";
    append_json_string(out, entry.cell_id);
    out += ",\n";
    out += member_indent;
    out += "\"sha\": ";
    append_json_string(out, entry.sha);
    out += "\n";
    out += entry_indent;
    out += "}";
  }
  out += "\n";
  out.append(static_cast<std::size_t>(level), ' ');
  out += "]";
}

// Cell metadata whose "dorv" object gets `shas` as its snapshot list, in the list's key place.
void append_metadata_with_snapshot(std::string& out, const Json& metadata, int level,
                                   std::span<const ShaEntry> shas) {
  // The metadata must be an object holding a "dorv" object, or the asserts stop. Every other
  // metadata key is written as stored.
  DORV_ASSERT(metadata.is_object());
  const auto dorv = metadata.find("dorv");
  DORV_ASSERT(dorv != metadata.end() && dorv->is_object());
  ObjectWriter writer(out, level);
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    std::string& o = writer.key(it.key());
    if (it != dorv) {
      append_json(o, *it, 1, level + 1);
      continue;
    }
    ObjectWriter record(o, level + 1);
    bool written = false;
    for (auto member = it->begin(); member != it->end(); ++member) {
      // The new list goes where "shas" sorts among the record's keys, before the first key not
      // less than "shas". With keys diff and test it lands between them. A stored shas member is
      // skipped, so the list appears once.
      if (!written && member.key() >= "shas") {
        append_snapshot_list(record.key("shas"), shas, level + 2);
        written = true;
      }
      if (member.key() != "shas") {
        append_json(record.key(member.key()), *member, 1, level + 2);
      }
    }
    // No key sorted at or after "shas", so the list goes last.
    if (!written) {
      append_snapshot_list(record.key("shas"), shas, level + 2);
    }
    record.close();
  }
  writer.close();
}

// `pending_shas`, when not empty, replace the cell's own snapshot list.
void append_cell(std::string& out, const Cell& cell, int level,
                 std::span<const ShaEntry> pending_shas = {}) {
  // Keys are written in sorted order: attachments, cell_type, execution_count, id, metadata,
  // outputs, source.
  ObjectWriter writer(out, level);
  const int inner = level + 1;
  // Attachments are written only for markdown and raw cells that have them. Each bundle that is a
  // map goes through append_mime_bundle, so its text values are split into lines.
  if (cell.kind != CellKind::code && cell.attachments) {
    std::string& o = writer.key("attachments");
    if (cell.attachments->empty()) {
      o += "{}";
    } else {
      ObjectWriter attachments(o, inner);
      for (auto it = cell.attachments->begin(); it != cell.attachments->end(); ++it) {
        std::string& a = attachments.key(it.key());
        if (it->is_object()) {
          append_mime_bundle(a, *it, inner + 1);
        } else {
          append_json(a, *it, 1, inner + 1);
        }
      }
      attachments.close();
    }
  }
  const char* type = cell.kind == CellKind::code       ? "code"
                     : cell.kind == CellKind::markdown ? "markdown"
                                                       : "raw";
  append_json_string(writer.key("cell_type"), type);
  if (cell.kind == CellKind::code) {
    // execution_count is written for code cells only, as stored, null included.
    append_json(writer.key("execution_count"), cell.execution_count, 1, inner);
  }
  append_json_string(writer.key("id"), cell.id);
  if (pending_shas.empty()) {
    append_json(writer.key("metadata"), cell.metadata, 1, inner);
  } else {
    append_metadata_with_snapshot(writer.key("metadata"), cell.metadata, inner, pending_shas);
  }
  if (cell.kind == CellKind::code) {
    std::string& o = writer.key("outputs");
    // Each output stands on its own line at inner + 1 spaces, with the closing bracket at inner.
    if (cell.outputs.empty()) {
      o += "[]";
    } else {
      o += "[";
      bool first = true;
      for (const auto& output : cell.outputs) {
        o += first ? "\n" : ",\n";
        first = false;
        o.append(static_cast<std::size_t>(inner + 1), ' ');
        append_output(o, output, inner + 1);
      }
      o += "\n";
      o.append(static_cast<std::size_t>(inner), ' ');
      o += "]";
    }
  }
  append_source(writer.key("source"), cell.source, inner);
  writer.close();
}

// Puts back the snapshot lists that were left out of cells that are not code cells.
void restore_left_out(Notebook& notebook, std::string_view text,
                      const std::vector<LeftOutValue>& left_out) {
  // Each left-out value names one cell by a single index and spans begin to end of the original
  // text. Only non-code cells get their list parsed back in, so code cells' lists stay out of the
  // cell.
  for (const LeftOutValue& value : left_out) {
    DORV_ASSERT(value.indices.size() == 1 && value.indices[0] < notebook.cells.size());
    Cell& cell = notebook.cells[value.indices[0]];
    if (!cell.is_code()) {
      cell.metadata["dorv"]["shas"] =
          parse_json_quick(text.substr(value.begin, value.end - value.begin));
    }
  }
}

// Pieces of about this size go to the sink while the text is written.
constexpr std::size_t k_stream_piece = std::size_t{1} << 18;

// The notebook layout around cells that `write_cell` appends; with a `sink`, the text goes to
// it in pieces as it is written and `out` ends empty.
void write_notebook_text(const Json& metadata, std::size_t cell_count,
                         const std::function<void(std::string&, std::size_t)>& write_cell,
                         std::string& out, const std::function<void(std::string_view)>* sink) {
  // `cells` and the other key() results are `out` itself. The writers keep their state in fields,
  // not in the text, so clearing `out` after a flush loses nothing they need. The keys are cells,
  // metadata, nbformat and nbformat_minor, and the version is always written as 4.5.
  ObjectWriter root(out, 0);
  std::string& cells = root.key("cells");
  if (cell_count == 0) {
    cells += "[]";
  } else {
    cells += "[";
    for (std::size_t index = 0; index < cell_count; ++index) {
      cells += index == 0 ? "\n" : ",\n";
      cells += "  ";
      write_cell(cells, index);
      check_memory_reserve();
      // With a sink, the text is flushed once it reaches k_stream_piece, 262144 bytes, so the
      // buffer holds at most that plus one cell. Without a sink, everything stays in `out`.
      if (sink != nullptr && out.size() >= k_stream_piece) {
        (*sink)(out);
        out.clear();
      }
    }
    // The closing bracket stands one space in, level with the root's keys.
    cells += "\n ]";
  }
  append_json(root.key("metadata"), metadata, 1, 1);
  root.key("nbformat") += "4";
  root.key("nbformat_minor") += "5";
  root.close();
  // The text ends with a newline. With a sink, the rest is flushed and `out` is cleared.
  out += "\n";
  if (sink != nullptr) {
    (*sink)(out);
    out.clear();
  }
}

// Writes the notebook with `pending` snapshots, whole into `out` or in pieces to `sink`.
void write_notebook(const Notebook& notebook, const PendingSnapshots* pending, std::string& out,
                    const std::function<void(std::string_view)>* sink) {
  // Only 4.5 notebooks are written, since the layout always declares 4.5.
  if (notebook.nbformat != 4 || notebook.nbformat_minor != 5) {
    failf("Unsupported notebook version: {}.{}", notebook.nbformat, notebook.nbformat_minor);
  }
  write_notebook_text(
      notebook.metadata, notebook.cells.size(),
      [&](std::string& cells, std::size_t index) {
        std::span<const ShaEntry> shas;
        // Cells past the end of pending->lengths get no pending list and keep their stored
        // metadata.
        if (pending != nullptr && index < pending->lengths.size()) {
          shas = pending->entries.first(pending->lengths[index]);
        }
        append_cell(cells, notebook.cells[index], k_cell_level, shas);
      },
      out, sink);
}

Notebook require_current(ReadNotebook read, std::string_view shown) {
  if (read.version != NotebookVersion::current) {
    // Reading an older version succeeds here, but work needs 4.5. The message names the file
    // twice: in the text and in the upgrade command.
    failf("notebook \"{0}\" is not nbformat 4.5.\nRun `dorv upgrade {0}` to add stable cell IDs.",
          shown);
  }
  return std::move(read.notebook);
}

// A notebook whose cells share an id is refused as a reading failure; `upgrade` mends it.
Notebook require_unique_ids(Notebook notebook, std::string_view shown) {
  // The check runs under the same "parsing notebook" context as the read, so a shared id is
  // reported like any other reading failure.
  with_context(fmt::format("parsing notebook {}", shown),
               [&] { require_unique_cell_ids(notebook.cells, shown); });
  return notebook;
}

} // namespace

std::string Cell::joined_source() const { return join_pieces(source); }

Cell::~Cell() {
  discard_json(metadata);
  discard_json(outputs);
  if (attachments) {
    discard_json(*attachments);
  }
}

Notebook::~Notebook() { discard_json(metadata); }

ReadNotebook read_notebook_json(std::string_view text, StoredSnapshots snapshots) {
  // k_snapshot_lists names each cell's metadata.dorv.shas list, which the quick reader may leave
  // out as text spans. With StoredSnapshots::read, the empty k_everything path list is passed
  // instead.
  static const std::vector<JsonPathStep> k_snapshot_lists = {"cells", AnyIndex{}, "metadata",
                                                             "dorv", "shas"};
  static const std::vector<JsonPathStep> k_everything;
  Json root;
  const ReleaseAtScopeEnd release_root(root);
  std::vector<LeftOutValue> left_out;
  try {
    std::optional<QuickRead> quick =
        read_json_quick(text, snapshots == StoredSnapshots::read ? k_everything : k_snapshot_lists);
    // When read_json_quick gives nothing, the text is parsed in full with parse_json and nothing
    // is left out. Errors from either parser keep their message behind a "JSON parsing error: "
    // prefix.
    if (quick) {
      root = std::move(quick->value);
      left_out = std::move(quick->left_out);
    } else {
      root = parse_json(text);
    }
  } catch (const Error& error) {
    throw Error("JSON parsing error: " + error.message(), {error.message()});
  }
  const Json major = version_number(root, "nbformat");
  const Json minor = version_number(root, "nbformat_minor");
  ReadNotebook read;
  // The version is decided before the root's shape is checked. Major 3 is v3 whatever its minor,
  // 4.0 to 4.4 is early 4 and 4.5 is current, so nbformat 4 without nbformat_minor counts as 4.0.
  // Anything else fails, with the numbers written as they were read.
  if (major == 3) {
    read.version = NotebookVersion::version3;
  } else if (major == 4 && minor >= 0 && minor <= 4) {
    read.version = NotebookVersion::early4;
  } else if (major == 4 && minor == 5) {
    read.version = NotebookVersion::current;
  } else {
    failf("Unsupported notebook version: {}.{}", write_json(major, -1), write_json(minor, -1));
  }
  try {
    if (!root.is_object()) {
      invalid_type(root, "struct Notebook");
    }
    if (read.version != NotebookVersion::current && !left_out.empty()) {
      // Only a notebook to work on is read without its lists; any other is read whole.
      root = parse_json_quick(text);
      left_out.clear();
    }
    if (read.version == NotebookVersion::version3) {
      // A v3 notebook is only checked for a worksheets array, a missing one counting as empty, and
      // is kept as raw JSON in read.v3.
      const Json& worksheets = root.contains("worksheets") ? root["worksheets"] : Json::array();
      if (!worksheets.is_array()) {
        invalid_type(worksheets, "a sequence");
      }
      read.v3 = std::move(root);
    } else {
      // minor is known here to be an integer from 0 to 5, so get<int> cannot overflow.
      // restore_left_out must come after read_v4, because it indexes the cells just read.
      read.notebook = read_v4(root, minor.get<int>());
      restore_left_out(read.notebook, text, left_out);
    }
  } catch (const ShapeError& error) {
    // Shape problems become one failure whose message starts "JSON parsing error: ".
    fail("JSON parsing error: " + error.message);
  }
  return read;
}

std::string write_notebook_json(const Notebook& notebook, const PendingSnapshots* pending) {
  std::string out;
  write_notebook(notebook, pending, out, nullptr);
  return out;
}

void stream_notebook_json(const Notebook& notebook, const PendingSnapshots* pending,
                          const std::function<void(std::string_view)>& sink) {
  std::string out;
  // A flush happens only once the buffer reaches k_stream_piece. Reserving twice that lets the
  // cell that crosses the mark be written without growing the buffer, unless that cell is itself
  // larger than a piece.
  out.reserve(k_stream_piece * 2);
  write_notebook(notebook, pending, out, &sink);
}

std::string cell_json_text(const Cell& cell) {
  std::string out;
  // Uses the level a cell has inside a notebook, so the text matches that cell's entry in the
  // cells list, minus the leading indent and any pending snapshots.
  append_cell(out, cell, k_cell_level);
  return out;
}

// write_cell writes each cell's text itself, given the buffer and the cell index; size_hint only
// sets the reservation.
std::string write_notebook_json(const Json& metadata, std::size_t cell_count,
                                const std::function<void(std::string&, std::size_t)>& write_cell,
                                std::size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  write_notebook_text(metadata, cell_count, write_cell, out, nullptr);
  return out;
}

namespace {

// The notebook in the text that `read_text` gives, the file named `shown` in messages.
template <typename ReadText>
Notebook load_notebook_text(const std::string& shown, StoredSnapshots snapshots,
                            const ReadText& read_text) {
  // Reading and parsing carry separate context messages, so a failure says which step went wrong.
  // The version is checked before the ids.
  const std::string text = with_context(fmt::format("reading notebook {}", shown), read_text);
  ReadNotebook read = with_context(fmt::format("parsing notebook {}", shown),
                                   [&] { return read_notebook_json(text, snapshots); });
  return require_unique_ids(require_current(std::move(read), shown), shown);
}

// Writes the notebook's text with `write_text`, the file named `shown` in messages.
template <typename WriteText>
void save_notebook_text(const Notebook& notebook, const std::string& shown,
                        const PendingSnapshots* pending, const WriteText& write_text) {
  // The whole text is built before write_text runs, so a failure while serializing leaves the file
  // untouched.
  const std::string text = with_context(fmt::format("serializing notebook {}", shown),
                                        [&] { return write_notebook_json(notebook, pending); });
  with_context(fmt::format("writing notebook {}", shown), [&] { write_text(text); });
}

} // namespace

Notebook load_notebook(const std::filesystem::path& path, StoredSnapshots snapshots) {
  return load_notebook_text(path_hint(path), snapshots, [&] { return read_notebook_file(path); });
}

Notebook load_notebook(const FileLock& held, StoredSnapshots snapshots) {
  return load_notebook_text(path_hint(held.path()), snapshots,
                            [&] { return read_text_file(held); });
}

Notebook parse_notebook_text(std::string_view text, std::string_view path_hint,
                             StoredSnapshots snapshots) {
  ReadNotebook read = with_context(fmt::format("parsing notebook {}", path_hint),
                                   [&] { return read_notebook_json(text, snapshots); });
  return require_unique_ids(require_current(std::move(read), path_hint), path_hint);
}

void save_notebook(const Notebook& notebook, const std::filesystem::path& path,
                   const PendingSnapshots* pending) {
  save_notebook_text(notebook, path_hint(path), pending,
                     [&](const std::string& text) { replace_file(path, text); });
}

void save_notebook(const Notebook& notebook, FileLock& held, const PendingSnapshots* pending) {
  save_notebook_text(notebook, path_hint(held.path()), pending,
                     [&](const std::string& text) { replace_file(held, text); });
}

// A version 4 UUID is 36 hex digits and hyphens, so it passes is_valid_cell_id.
std::string generate_cell_id() { return generate_uuid_v4(); }

bool is_valid_cell_id(std::string_view id) {
  // An id needs 1 to 64 characters, each an ASCII letter, digit, '-' or '_'. So "a b" fails on the
  // space, and a 65-character id fails on length.
  if (id.empty() || id.size() > 64) {
    return false;
  }
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> source_pieces(std::string_view text) {
  // Splits text into source pieces the same way line-split output values are split when written.
  return split_lines_after_newline(text);
}

} // namespace dorv
