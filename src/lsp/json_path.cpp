/*
 * Finds the bytes of the value that a path of names and indices reaches in leniently parsed JSON.
 * The text overload parses first and passes the tree to the tree overload. The tree overload walks
 * the path one segment at a time through step_into and gives nothing at the first segment that
 * cannot be taken.
 */
#include "lsp/json_path.hpp"

#include <algorithm>

namespace dorv::lsp {
namespace {

const LenientValue* step_into(const LenientValue& value, const PathSegment& step) {
  if (const auto* name = std::get_if<std::string>(&step)) {
    if (value.kind != LenientKind::object) {
      return nullptr;
    }
    // The projection compares each member's decoded name, and find returns the first match in text
    // order, so a later repeated name is never reached.
    const auto member = std::ranges::find(value.members, *name, &LenientMember::name);
    return member == value.members.end() ? nullptr : &member->value;
  }
  const std::size_t index = std::get<std::size_t>(step);
  if (value.kind != LenientKind::array || index >= value.elements.size()) {
    return nullptr;
  }
  return &value.elements[index];
}

} // namespace

std::optional<ByteRange> locate_json_path(const LenientValue& root,
                                          std::span<const PathSegment> path) {
  const LenientValue* value = &root;
  for (const PathSegment& step : path) {
    value = step_into(*value, step);
    if (value == nullptr) {
      return std::nullopt;
    }
  }
  return ByteRange{value->start, value->end};
}

std::optional<ByteRange> locate_json_path(std::string_view text,
                                          std::span<const PathSegment> path) {
  const std::optional<LenientValue> root = parse_lenient_json(text);
  if (!root) {
    return std::nullopt;
  }
  return locate_json_path(*root, path);
}

} // namespace dorv::lsp
