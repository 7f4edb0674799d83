#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notebook/metadata.hpp"
#include "notebook/notebook_io.hpp"

namespace dorv {

// What an editor-notebook cell is for, stored at metadata "dorv" -> "editor" -> "role".
enum class EditorRole { setup, section_header, guide, source, fixture, patched_source, test };

// The role as stored: "setup", "section-header", "guide", "source", "fixture",
// "patched-source", "test".
std::string editor_role_text(EditorRole role);

// A markdown cell with a fresh id, `text` as its source and the role "guide".
Cell guide_cell(std::string_view text);

// The texts the section of a cell with a record shows for its parts, so that the write-back can
// tell which parts came back untouched.
struct ShownParts {
  struct FixtureCell {
    std::string text;
    // The header lines `text` begins with; the source, when not empty, follows a line break.
    std::string header;
    std::optional<std::string> name; // the stored fixture's name; none on the placeholder
  };
  std::vector<FixtureCell> fixtures; // in the section's order
  std::string patched_source;
  std::string test;
};
ShownParts shown_parts(const Cell& cell, const DorvData& record);

// The editor notebook of `source`: a setup cell, then one section per code cell laying out its
// record as plain cells. The notebook metadata records `source_path` and the SHA of every
// source cell, so that the write-back can tell whether the source changed in the meantime.
// Never fails: a diff that does not apply shows the unpatched source instead.
Notebook build_editor_notebook(const Notebook& source, std::string_view source_path);

} // namespace dorv
