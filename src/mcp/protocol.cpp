/*
 * Sorts each incoming JSON-RPC line into a message to handle, a line to pass over quietly, or an
 * unreadable one. A line that parses is checked against fixed lists of protocol method names and
 * against the params each known method takes; ParamsForm answers the per-member questions and
 * request_params_fit and notification_params_fit combine them per method. A line that fails either
 * step goes through skipped(), which decides between passing it over and reporting it. Two further
 * helpers pick the protocol version to answer with and give a short label for a message.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace dorv::mcp {
namespace {

// Only membership is ever tested on these lists, so their order has no effect.
constexpr std::array<std::string_view, 15> k_protocol_requests = {
    "ping",
    "initialize",
    "tools/call",
    "tools/list",
    "roots/list",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "logging/setLevel",
    "resources/subscribe",
    "completion/complete",
    "resources/unsubscribe",
    "sampling/createMessage",
    "resources/templates/list",
};

constexpr std::array<std::string_view, 9> k_protocol_notifications = {
    "notifications/message",
    "notifications/progress",
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
};

// Used by logging/setLevel and notifications/message; a level must match one of these spellings
// exactly, so "Info" or "warn" is refused.
constexpr std::array<std::string_view, 8> k_logging_levels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency",
};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  // Linear search; the lists are short.
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_protocol_request(std::string_view method) { return is_one_of(k_protocol_requests, method); }

bool is_protocol_notification(std::string_view method) {
  return is_one_of(k_protocol_notifications, method);
}

// Checks of the members a method's params must or may have. A member that may be left out may
// also be null.
class ParamsForm {
public:
  explicit ParamsForm(const Json& params) : m_params(params) {}

  // Params that are absent or null count as an empty object when nothing is required.
  bool object(bool required) const {
    return m_params.is_object() || (!required && m_params.is_null());
  }
  // Absent and null members both come back as nullptr, which is how every optional check below
  // treats null as left out.
  const Json* member(std::string_view name) const {
    if (!m_params.is_object()) {
      return nullptr;
    }
    const auto it = m_params.find(name);
    return it == m_params.end() || it->is_null() ? nullptr : &*it;
  }
  bool string(std::string_view name, bool required) const {
    const Json* value = member(name);
    return value == nullptr ? !required : value->is_string();
  }
  bool object_member(std::string_view name, bool required) const {
    const Json* value = member(name);
    return value == nullptr ? !required : value->is_object();
  }
  bool number(std::string_view name, bool required) const {
    const Json* value = member(name);
    return value == nullptr ? !required : is_json_number(*value);
  }
  // There is no optional form: the member must be present and non-null, and a float such as 1.5 is
  // refused while 7 or "a" pass.
  bool id(std::string_view name) const {
    const Json* value = member(name);
    return value != nullptr && (value->is_string() || value->is_number_integer());
  }
  // Unlike member(), this counts a member set to null, so "data": null still satisfies
  // notifications/message.
  bool present(std::string_view name) const {
    return m_params.is_object() && m_params.contains(name);
  }

private:
  const Json& m_params;
};

bool has_string(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string();
}

bool is_logging_level(const Json* value) {
  return value != nullptr && value->is_string() &&
         is_one_of(k_logging_levels, value->get_ref<const std::string&>());
}

// The ref must be either {"type":"ref/prompt","name":...} or {"type":"ref/resource","uri":...}; a
// prompt ref carrying only a uri fails.
bool completion_params(const ParamsForm& form) {
  const Json* ref = form.member("ref");
  const Json* argument = form.member("argument");
  if (ref == nullptr || !ref->is_object() || argument == nullptr || !argument->is_object()) {
    return false;
  }
  const auto type = ref->find("type");
  if (type == ref->end() || !type->is_string()) {
    return false;
  }
  const bool ref_ok = (*type == "ref/prompt" && has_string(*ref, "name")) ||
                      (*type == "ref/resource" && has_string(*ref, "uri"));
  return ref_ok && has_string(*argument, "name") && has_string(*argument, "value") &&
         form.object_member("context", false);
}

// Whether `params` has the form the request `method` takes. Methods without a form of their
// own here take anything.
bool request_params_fit(std::string_view method, const Json& params) {
  const ParamsForm form(params);
  if (method == "initialize") {
    // clientInfo is fetched directly because it must be an object holding string name and version,
    // which no single ParamsForm check expresses.
    const Json* client = form.member("clientInfo");
    return form.object(true) && form.string("protocolVersion", true) &&
           form.object_member("capabilities", true) && client != nullptr && client->is_object() &&
           has_string(*client, "name") && has_string(*client, "version");
  }
  if (method == "tools/call") {
    return form.object(true) && form.string("name", true) &&
           form.object_member("arguments", false) && form.object_member("task", false) &&
           form.object_member("_meta", false);
  }
  if (method == "ping") {
    return form.object(false);
  }
  if (method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
      method == "resources/templates/list") {
    return form.object(false) && form.string("cursor", false);
  }
  if (method == "prompts/get") {
    if (!form.object(true) || !form.string("name", true) ||
        !form.object_member("arguments", false)) {
      return false;
    }
    // Iterating a JSON object visits its values, so {"a":"x","b":2} fails on 2; an empty object
    // passes.
    const Json* arguments = form.member("arguments");
    return arguments == nullptr || std::all_of(arguments->begin(), arguments->end(),
                                               [](const Json& value) { return value.is_string(); });
  }
  if (method == "resources/read" || method == "resources/subscribe" ||
      method == "resources/unsubscribe") {
    return form.object(true) && form.string("uri", true);
  }
  if (method == "logging/setLevel") {
    return form.object(true) && is_logging_level(form.member("level"));
  }
  if (method == "completion/complete") {
    return form.object(true) && completion_params(form);
  }
  return true;
}

bool notification_params_fit(std::string_view method, const Json& params) {
  const ParamsForm form(params);
  if (method == "notifications/cancelled") {
    return form.object(true) && form.id("requestId") && form.string("reason", false);
  }
  if (method == "notifications/progress") {
    return form.object(true) && form.id("progressToken") && form.number("progress", true) &&
           form.number("total", false) && form.string("message", false);
  }
  if (method == "notifications/message") {
    return form.object(true) && is_logging_level(form.member("level")) && form.present("data");
  }
  if (method == "notifications/resources/updated") {
    return form.object(true) && form.string("uri", true);
  }
  // Reached by the protocol notifications that take no members of their own, such as
  // notifications/initialized; params must be absent, null or an object.
  return form.object(false);
}

// Whether a line that failed to read is passed over: it names a method the protocol does not
// define, under "notifications/", or, without an `id`, any such method.
bool skipped(const rpc::ReadFailure& failure) {
  if (!failure.method) {
    return false;
  }
  const std::string_view method = *failure.method;
  if (is_protocol_notification(method)) {
    return false;
  }
  if (method.starts_with("notifications/")) {
    return true;
  }
  // For example, {"method":"foo"} with no id is passed over, but the same with an id, or
  // {"method":"ping"} without one, is reported as unreadable.
  return !failure.has_id && !is_protocol_request(method);
}

} // namespace

IncomingLine read_incoming_line(std::string_view line) {
  auto message = rpc::read_message(line);
  if (!message) {
    return skipped(message.error()) ? IncomingLine(SkippedLine{}) : IncomingLine(UnreadableLine{});
  }
  // Built before the kind-specific checks so that a parsed line that fails them goes through the
  // same skip rule as a line that failed to parse; only requests count as having an id.
  const rpc::ReadFailure failure{message->method, message->kind == rpc::MessageKind::request};
  bool fits = true;
  switch (message->kind) {
  case rpc::MessageKind::response:
    break;
  case rpc::MessageKind::request:
    // A request that uses an undefined "notifications/" name is refused here, and skipped() then
    // passes it over rather than reporting it.
    if (message->method.starts_with("notifications/") &&
        !is_protocol_notification(message->method)) {
      fits = false;
    } else {
      fits = request_params_fit(message->method, message->params);
    }
    break;
  case rpc::MessageKind::notification:
    if (is_protocol_notification(message->method)) {
      fits = notification_params_fit(message->method, message->params);
    } else {
      // Since has_id is false for notifications, a name outside both lists ends up passed over,
      // while a request name such as "ping" sent as a notification is reported.
      fits = false; // a request's method, or one the protocol does not define
    }
    break;
  }
  if (!fits) {
    return skipped(failure) ? IncomingLine(SkippedLine{}) : IncomingLine(UnreadableLine{});
  }
  // The failure record is no longer needed here, so the parsed message is moved into the result.
  return std::move(*message);
}

std::string negotiate_protocol_version(std::string_view requested) {
  // Plain string comparison: a requested version that sorts before ours is echoed back, and one
  // equal to or after ours gets ours. For example, requested "1" against ours "2" gives "1", and
  // requested "3" gives "2".
  return requested < k_protocol_version ? std::string(requested) : std::string(k_protocol_version);
}

std::string describe_message(const rpc::Message& message) {
  switch (message.kind) {
  case rpc::MessageKind::request:
    // The method is written as a JSON string literal and the id as compact JSON, e.g. request
    // "ping" (id 3).
    return fmt::format("request {} (id {})", json_string_literal(message.method),
                       rpc::write_compact(OrderedJson(message.id)));
  case rpc::MessageKind::notification:
    return fmt::format("notification {}", json_string_literal(message.method));
  case rpc::MessageKind::response:
    return fmt::format("response (id {})", rpc::write_compact(OrderedJson(message.id)));
  }
  // Only reached if kind holds a value outside the three cases above.
  return "message";
}

} // namespace dorv::mcp
