#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace dorv::rpc {

// Parses a message body as `parse_json` does, with the same value and the same failure for
// every text, but decodes long string values (a notebook's whole text in an editor's change,
// say) in one tight pass of its own instead of the general reader's character by character.
Json parse_message_json(std::string_view text);

// The value of the JSON string literal `literal` (quotation marks included) when the JSON
// reader takes it: only the escapes JSON defines, surrogate escapes in pairs, no control
// character, well-formed UTF-8. Nothing for any other text.
std::optional<std::string> decode_string_literal(std::string_view literal);

} // namespace dorv::rpc
