#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lsp/lenient_json.hpp"

namespace dorv::lsp {

// One step into a JSON text: a property name, or a 0-based index into an array.
using PathSegment = std::variant<std::string, std::size_t>;

// Byte offsets into a text: `start` inclusive, `end` exclusive.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The bytes of the value that `path` leads to from `root`. A name step takes the first member of
// that name in text order; a step that does not fit the value it meets gives nothing.
std::optional<ByteRange> locate_json_path(const LenientValue& root,
                                          std::span<const PathSegment> path);

// As above over `text` read by the lenient parser; a text that does not parse gives nothing.
std::optional<ByteRange> locate_json_path(std::string_view text, std::span<const PathSegment> path);

} // namespace dorv::lsp
