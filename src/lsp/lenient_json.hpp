#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::lsp {

enum class LenientKind { object, array, string, number, boolean, null };

struct LenientMember;

// One value of a JSON text with the bytes it spans: `start` is the offset of its first byte,
// `end` the offset just past its last one (past the closing bracket or quotation mark).
struct LenientValue {
  LenientKind kind = LenientKind::null;
  std::size_t start = 0;
  std::size_t end = 0;
  // Objects: the members in text order, repeated names included.
  std::vector<LenientMember> members;
  // Arrays: the elements in order.
  std::vector<LenientValue> elements;
};

struct LenientMember {
  // The property name with its escapes decoded.
  std::string name;
  LenientValue value;
};

// Parses `text` as one JSON value, also accepting what people write by hand: // and /* */
// comments, unquoted property names, trailing commas, missing commas between elements or
// members, single-quoted strings, hexadecimal numbers and numbers with a leading "+". A byte
// order mark at the start is read past like blank space. Gives
// nothing for a syntax error, for nesting deeper than the JSON reader allows, and for a text
// that holds no value.
std::optional<LenientValue> parse_lenient_json(std::string_view text);

} // namespace dorv::lsp
