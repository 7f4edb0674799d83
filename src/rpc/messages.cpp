/*
 * Reads a peer's text as one JSON-RPC 2.0 message and builds the result and error envelopes sent
 * back. `read_message` parses with `parse_message_json`, then checks the object's members in a
 * fixed order. Before any of those checks can refuse, it fills a `ReadFailure` with what it could
 * already see: a string `method` and whether `id` exists. So every refusal after a successful
 * parse still carries that information. The builders use `OrderedJson`, so members come out in the
 * order they are set, and `write_compact` turns them into one line.
 */
#include "rpc/messages.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "rpc/message_json.hpp"

namespace dorv::rpc {
namespace {

// Only integers count among numbers, so an id of 1.5 or null is refused; any string is accepted.
bool is_id(const Json& value) { return value.is_string() || value.is_number_integer(); }

} // namespace

std::expected<Message, ReadFailure> read_message(std::string_view text) {
  Json root;
  try {
    root = parse_message_json(text);
  } catch (const Error&) {
    // A text that does not parse gives an empty failure: no method and `has_id` false.
    return std::unexpected(ReadFailure{});
  }
  if (!root.is_object()) {
    return std::unexpected(ReadFailure{});
  }
  const auto method = root.find("method");
  const auto id = root.find("id");
  // Filled before the version and id checks, so a message with "jsonrpc": "1.0" still reports its
  // method and that it had an id.
  ReadFailure failure;
  failure.has_id = id != root.end();
  if (method != root.end() && method->is_string()) {
    failure.method = method->get<std::string>();
  }
  const auto version = root.find("jsonrpc");
  if (version == root.end() || !version->is_string() || version->get<std::string>() != "2.0") {
    return std::unexpected(std::move(failure));
  }
  // This holds for every kind, so a response whose id is null is refused as well.
  if (id != root.end() && !is_id(*id)) {
    return std::unexpected(std::move(failure));
  }

  Message message;
  if (method == root.end()) {
    // A response needs an id and at least one of `result` and `error`; having both is accepted.
    // Their values are not kept, only the kind and the id.
    if (id == root.end() || (!root.contains("result") && !root.contains("error"))) {
      return std::unexpected(std::move(failure));
    }
    message.kind = MessageKind::response;
    message.id = *id;
    return message;
  }
  // `method` is present but not a string, for example 7.
  if (!failure.method) {
    return std::unexpected(std::move(failure));
  }
  message.kind = id == root.end() ? MessageKind::notification : MessageKind::request;
  if (id != root.end()) {
    message.id = *id;
  }
  message.method = std::move(*failure.method);
  if (const auto params = root.find("params"); params != root.end()) {
    // Moving is possible because `root` is local and not used after this.
    message.params = std::move(*params);
  }
  return message;
}

OrderedJson result_message(const Json& id, OrderedJson result) {
  OrderedJson message = OrderedJson::object();
  message["jsonrpc"] = "2.0";
  message["id"] = OrderedJson(id);
  message["result"] = std::move(result);
  return message;
}

OrderedJson error_message(const Json& id, int code, std::string_view text) {
  OrderedJson error = OrderedJson::object();
  error["code"] = code;
  error["message"] = std::string(text);
  OrderedJson message = OrderedJson::object();
  message["jsonrpc"] = "2.0";
  message["id"] = OrderedJson(id);
  message["error"] = std::move(error);
  return message;
}

std::string write_compact(const OrderedJson& value) { return write_json(value, -1); }

} // namespace dorv::rpc
