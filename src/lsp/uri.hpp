#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dorv::lsp {

// The path part of `uri` as it is written there, escapes kept: after the scheme and the
// authority, before any query or fragment. Nothing when `uri` has no scheme.
std::optional<std::string_view> uri_path(std::string_view uri);

// The local file that a "file" URI names: its path with the escapes decoded. Nothing for another
// scheme, a host other than "localhost", a relative path, or escapes that name no local path
// (a malformed escape, an escaped "/", or a NUL byte, raw or escaped).
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);

} // namespace dorv::lsp
