#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace dorv::rpc {

// Error codes of JSON-RPC 2.0 that the servers answer with.
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_internal_error = -32603;

enum class MessageKind { request, notification, response };

// One JSON-RPC 2.0 message as a peer sent it. What its `params` mean is the protocol's business.
struct Message {
  MessageKind kind = MessageKind::request;
  // Requests and responses: a string or an integer.
  Json id;
  // Requests and notifications.
  std::string method;
  // Requests and notifications: the `params` member, null when it is absent.
  Json params;
};

// Why a text is no JSON-RPC 2.0 message, with what could still be seen of it.
struct ReadFailure {
  // The `method` member, when the text is a JSON object whose `method` is a string.
  std::optional<std::string> method;
  // Whether that object has an `id` member at all.
  bool has_id = false;
};

// Reads `text` as one JSON-RPC 2.0 message: an object with "jsonrpc": "2.0" that is a request
// (a string `method` and an `id` that is a string or an integer), a notification (a string
// `method`, no `id`) or a response (no `method`, an `id`, and `result` or `error`).
std::expected<Message, ReadFailure> read_message(std::string_view text);

// {"jsonrpc":"2.0","id":…,"result":…}
OrderedJson result_message(const Json& id, OrderedJson result);
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
OrderedJson error_message(const Json& id, int code, std::string_view message);

// `value` on one line without spaces; strings escape only the quotation mark, the backslash and
// characters below U+0020, everything else is written as UTF-8.
std::string write_compact(const OrderedJson& value);

} // namespace dorv::rpc
