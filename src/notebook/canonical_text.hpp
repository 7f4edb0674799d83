#pragma once

#include <string>

#include "base/json.hpp"

namespace dorv {

// The one text form of a JSON value that snapshots hash: compact, keys in bytewise order,
// integers as digits, floats in shortest scientific form ("1.5E0"), ASCII only.
std::string canonical_text(const Json& value);

} // namespace dorv
