#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace dorv {

// One step of a path into a JSON value: an object member by its key, or any array element.
struct AnyIndex {};
using JsonPathStep = std::variant<std::string, AnyIndex>;

// A value the quick reader checked but did not build: where it stands in the text, and the
// array indices along its path (one per `AnyIndex` step, outermost first).
struct LeftOutValue {
  std::vector<std::size_t> indices;
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct QuickRead {
  Json value;
  std::vector<LeftOutValue> left_out;

  QuickRead() = default;
  QuickRead(QuickRead&&) noexcept = default;
  QuickRead& operator=(QuickRead&&) noexcept = default;
  // A value read in part is destroyed while the failure that stopped the reading unwinds, often
  // an allocation failure: it is taken apart by `discard_json`, which allocates nothing then.
  ~QuickRead() { discard_json(value); }
};

// Reads `text` as `parse_json` does and builds the same value, only faster; values at
// `leave_out` are checked for every error `parse_json` reports but not built. Gives nothing
// where `parse_json` would fail, and where a rule it keeps is not worth repeating here
// (repeated keys, deep nesting, floats out of range): the caller then asks `parse_json`.
std::optional<QuickRead> read_json_quick(std::string_view text,
                                         const std::vector<JsonPathStep>& leave_out = {});

// `parse_json` by the quick reader where it can.
Json parse_json_quick(std::string_view text);

} // namespace dorv
