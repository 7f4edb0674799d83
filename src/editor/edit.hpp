#pragma once

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "editor/save.hpp"

namespace dorv {

// The editor notebook beside `source`: its directory joined with "{stem}.dorv.ipynb". Fails with
// "source path has no file stem" when `source` names no file (the root, ".", "..").
std::filesystem::path editor_path(const std::filesystem::path& source);

// Each flow works on the source notebook that `source` holds. The caller keeps that lock until it
// has printed the line given back, so two flows, or one and a command writing the source, take
// their turns from the first look at the editor notebook to the end: only one of two `edit` runs
// creates the editor notebook, and none sees one that `--continue` is about to remove.

// Creates the editor notebook of `source`; refuses while one exists. Gives the line to print.
std::string edit_create(const FileLock& source);

// Throws away the editor notebook of `source`, when there is one, and creates it anew. Gives the
// line to print.
std::string edit_clean(const FileLock& source);

enum class ConflictCheck { run, skip };

// Writes the editor notebook back into `source` and then deletes it. With
// `ConflictCheck::skip` the source's records are discarded first instead of refusing a source
// that changed since the editor notebook was built. Gives the line to print.
std::string edit_continue(FileLock& source, ConflictCheck check, const WarningSink& warn);

} // namespace dorv
