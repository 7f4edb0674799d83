#include "mcp/server.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "dorv_version.hpp"
#include "mcp/protocol.hpp"
#include "mcp/repair.hpp"
#include "mcp/tool_params.hpp"
#include "mcp/tools.hpp"
#include "rpc/line_framing.hpp"
#include "rpc/messages.hpp"
#include "rpc/writer.hpp"

namespace dorv::mcp {
namespace {

constexpr std::string_view k_repair_dorv_description =
    "Inspect a notebook and return the first cell needing repair, with full context and exact CLI "
    "commands to fix it. Call repeatedly in a loop until all cells are valid. Use the optional "
    "cell_id to target a specific cell. Use detail_level to pass {\"<diagnostic_type>\": "
    "\"brief\"} for types you have already seen to reduce context. Run `dorv docs filters` for "
    "filter syntax used in the update/accept/test commands this tool emits.";
constexpr std::string_view k_generate_diff_description =
    "Compute a unified diff between a notebook cell's current source and a patched version you "
    "provide. Use this instead of writing diffs by hand — produce the intended patched source, "
    "call this tool, then pass the returned diff string to `dorv update`. Run `dorv docs filters` "
    "for filter syntax used in update/accept/test commands.";
constexpr std::string_view k_execute_cell_description =
    "Execute a notebook cell inside its dorv fixture environment and return the stdout. Each cell "
    "runs with its fixtures providing controlled, lightweight mock data instead of real external "
    "resources, so execution is fast, safe to repeat, and free of side effects on real systems. "
    "All preceding cells are also executed with their fixtures, establishing the correct "
    "variable state before the target cell runs. Use this whenever you want to observe what a "
    "cell actually produces — to verify behaviour, inspect intermediate values, or confirm that a "
    "change has the expected effect — without having to write or modify a test first.";

// An answer to a request: its `result`, or its `error`.
struct RpcError {
  int code;
  std::string message;
};
using Answer = std::variant<OrderedJson, RpcError>;
using AnswerSink = std::move_only_function<void(Answer)>;

// The published description of a tool and how a call of it runs.
struct Route {
  std::string name;
  std::string description;
  Json input_schema;
  std::function<void(const Json* arguments, Runtime& runtime, CallCancellation cancellation,
                     AnswerSink sink)>
      call;
};

using Router = std::map<std::string, Route>;

Answer answer_of(ToolOutcome outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) {
    OrderedJson item = OrderedJson::object();
    item["type"] = "text";
    item["text"] = std::move(*text);
    OrderedJson result = OrderedJson::object();
    result["content"] = OrderedJson::array({std::move(item)});
    result["isError"] = false;
    return result;
  }
  if (auto* error = std::get_if<Error>(&outcome)) {
    return RpcError{rpc::k_internal_error, error->joined(": ")};
  }
  return RpcError{rpc::k_internal_error,
                  fmt::format("task panicked: {}", std::get<TaskFailure>(outcome).describe())};
}

template <typename Params>
Route make_route(std::string_view name, std::string_view description, const Json& schema,
                 std::expected<Params, ParamsError> (*parse)(const Json*),
                 void (*run)(Params, Runtime&, CallCancellation, ToolReply)) {
  return Route{std::string(name), std::string(description), schema,
               [parse, run](const Json* arguments, Runtime& runtime, CallCancellation cancellation,
                            AnswerSink sink) {
                 auto params = parse(arguments);
                 if (!params) {
                   sink(RpcError{rpc::k_invalid_params, std::move(params.error().message)});
                   return;
                 }
                 run(std::move(*params), runtime, std::move(cancellation),
                     [sink = std::move(sink)](ToolOutcome outcome) mutable {
                       sink(answer_of(std::move(outcome)));
                     });
               }};
}

// `generate_diff` does its whole work on the worker that took the call.
void run_generate_diff(GenerateDiffParams params, Runtime&, CallCancellation, ToolReply reply) {
  ToolOutcome outcome = [&]() -> ToolOutcome {
    try {
      return generate_diff_tool(params);
    } catch (...) {
      return current_exception_as_error();
    }
  }();
  reply(std::move(outcome));
}

Router tool_router() {
  Router router;
  for (Route route : {
           make_route<RepairDorvParams>("repair_dorv", k_repair_dorv_description,
                                        repair_dorv_params_schema(), parse_repair_dorv_params,
                                        repair_dorv_tool),
           make_route<GenerateDiffParams>("generate_diff", k_generate_diff_description,
                                          generate_diff_params_schema(), parse_generate_diff_params,
                                          run_generate_diff),
           make_route<ExecuteCellParams>("execute_cell", k_execute_cell_description,
                                         execute_cell_params_schema(), parse_execute_cell_params,
                                         execute_cell_tool),
       }) {
    std::string name = route.name;
    router.emplace(std::move(name), std::move(route));
  }
  return router;
}

OrderedJson initialize_result(std::string protocol_version) {
  OrderedJson capabilities = OrderedJson::object();
  capabilities["tools"] = OrderedJson::object();
  OrderedJson server_info = OrderedJson::object();
  server_info["name"] = "dorv";
  server_info["version"] = k_version;
  OrderedJson result = OrderedJson::object();
  result["protocolVersion"] = std::move(protocol_version);
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server_info);
  return result;
}

OrderedJson tools_list_result(const Router& router) {
  OrderedJson tools = OrderedJson::array();
  for (const auto& [name, route] : router) {
    OrderedJson tool = OrderedJson::object();
    tool["name"] = route.name;
    tool["description"] = route.description;
    tool["inputSchema"] = OrderedJson(route.input_schema);
    tools.push_back(std::move(tool));
  }
  OrderedJson result = OrderedJson::object();
  result["tools"] = std::move(tools);
  return result;
}

// A result holding one member, an empty list.
OrderedJson empty_list_result(std::string_view member) {
  OrderedJson result = OrderedJson::object();
  result[std::string(member)] = OrderedJson::array();
  return result;
}

std::string answer_line(const Json& id, const Answer& answer) {
  if (const auto* result = std::get_if<OrderedJson>(&answer)) {
    return rpc::line_frame(rpc::result_message(id, *result));
  }
  const auto& error = std::get<RpcError>(answer);
  return rpc::line_frame(rpc::error_message(id, error.code, error.message));
}

// The tool calls still being worked out, each with what cancels its runs, by request id. A call
// is in here from the moment its request is read, so a cancel that follows at once is not lost.
class CallsInFlight {
public:
  CallCancellation open(const Json& id) {
    auto cancellation = std::make_shared<Cancellation>();
    std::scoped_lock lock(m_mutex);
    m_calls.emplace(id.dump(), cancellation);
    return cancellation;
  }

  // The call is answered: a cancel naming its id from now on concerns nothing.
  void close(const Json& id, const CallCancellation& call) {
    std::scoped_lock lock(m_mutex);
    const auto [first, last] = m_calls.equal_range(id.dump());
    for (auto it = first; it != last; ++it) {
      if (it->second == call) {
        m_calls.erase(it);
        return;
      }
    }
  }

  // Ends the runs of the calls with `id` (a client that reuses an id gives up every call with it).
  void cancel(const Json& id) {
    std::scoped_lock lock(m_mutex);
    const auto [first, last] = m_calls.equal_range(id.dump());
    for (auto it = first; it != last; ++it) {
      it->second->cancel();
    }
  }

  void cancel_all() {
    std::scoped_lock lock(m_mutex);
    for (auto& [id, call] : m_calls) {
      call->cancel();
    }
  }

private:
  std::mutex m_mutex;
  std::multimap<std::string, CallCancellation> m_calls;
};

// What the tasks of one connection share. Tasks may outlive the serving loop, so they hold it
// by shared ownership.
struct Connection {
  Router router;
  rpc::MessageWriter writer;
  Runtime& runtime;
  CallsInFlight calls;

  Connection(int output_fd, Runtime& runtime_)
      : router(tool_router()), writer(output_fd), runtime(runtime_) {}

  // An answer that cannot be written is dropped: the output is gone.
  void send(const Json& id, const Answer& answer) { (void)writer.write(answer_line(id, answer)); }
};

void call_tool(const std::shared_ptr<Connection>& connection, const rpc::Message& request,
               CallCancellation cancellation) {
  AnswerSink answer = [connection, id = request.id, cancellation](Answer outcome) {
    connection->calls.close(id, cancellation);
    connection->send(id, outcome);
  };
  const Json& params = request.params;
  const std::string& name = params.at("name").get_ref<const std::string&>();
  const auto route = connection->router.find(name);
  const auto task = params.find("task");
  if (task != params.end() && !task->is_null()) {
    answer(route != connection->router.end()
               ? RpcError{rpc::k_invalid_params, "Tool does not support task-based invocation"}
               : RpcError{rpc::k_internal_error, "Task processing not implemented"});
    return;
  }
  if (route == connection->router.end()) {
    answer(RpcError{rpc::k_invalid_params, "tool not found"});
    return;
  }
  const auto arguments = params.find("arguments");
  const Json* argument_object = arguments == params.end() ? nullptr : &*arguments;
  route->second.call(argument_object, connection->runtime, std::move(cancellation),
                     std::move(answer));
}

// `cancellation` is given for a `tools/call` request.
void handle_request(const std::shared_ptr<Connection>& connection, const rpc::Message& request,
                    CallCancellation cancellation) {
  const std::string& method = request.method;
  if (method == "tools/call") {
    call_tool(connection, request, std::move(cancellation));
    return;
  }
  Answer answer = RpcError{rpc::k_method_not_found, method};
  if (method == "ping") {
    answer = OrderedJson::object();
  } else if (method == "initialize") {
    answer = initialize_result(std::string(k_protocol_version));
  } else if (method == "tools/list") {
    answer = tools_list_result(connection->router);
  } else if (method == "prompts/list") {
    answer = empty_list_result("prompts");
  } else if (method == "resources/list") {
    answer = empty_list_result("resources");
  } else if (method == "resources/templates/list") {
    answer = empty_list_result("resourceTemplates");
  } else if (method == "completion/complete") {
    OrderedJson result = OrderedJson::object();
    result["completion"] = empty_list_result("values");
    answer = std::move(result);
  }
  connection->send(request.id, answer);
}

// The messages of the input, passing over lines that name methods the protocol does not define.
// None at the end of input and at a line that is no message.
class MessageReader {
public:
  explicit MessageReader(int fd) : m_lines(fd) {}

  std::optional<rpc::Message> next() {
    while (const auto line = m_lines.next_line()) {
      IncomingLine incoming = read_incoming_line(*line);
      if (auto* message = std::get_if<rpc::Message>(&incoming)) {
        return std::move(*message);
      }
      if (std::holds_alternative<UnreadableLine>(incoming)) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

private:
  rpc::LineReader m_lines;
};

bool is_request(const rpc::Message& message, std::string_view method) {
  return message.kind == rpc::MessageKind::request && message.method == method;
}

void send_during_handshake(Connection& connection, const Json& id, const Answer& answer,
                           std::string_view when) {
  const auto written = connection.writer.write(answer_line(id, answer));
  if (!written) {
    failf("Send message error {}, when {}", written.error(), when);
  }
}

void handshake(Connection& connection, MessageReader& reader) {
  const auto first = reader.next();
  if (!first) {
    fail("connection closed: initialized request");
  }
  if (!is_request(*first, "initialize")) {
    failf("expect initialized request, but received: {}", describe_message(*first));
  }
  const std::string requested = first->params.at("protocolVersion").get<std::string>();
  send_during_handshake(connection, first->id,
                        initialize_result(negotiate_protocol_version(requested)),
                        "sending initialize response");
  while (true) {
    const auto message = reader.next();
    if (!message) {
      fail("connection closed: initialize notification");
    }
    if (message->kind == rpc::MessageKind::notification &&
        message->method == "notifications/initialized") {
      return;
    }
    if (is_request(*message, "ping") || is_request(*message, "logging/setLevel")) {
      send_during_handshake(connection, message->id, OrderedJson::object(),
                            "sending pre-init response");
      continue;
    }
    failf("expect initialized notification, but received: {}", describe_message(*message));
  }
}

} // namespace

void run_mcp_server(Runtime& runtime, int input_fd, int output_fd) {
  // The router and its schemas are made before any input is read.
  auto connection = std::make_shared<Connection>(output_fd, runtime);
  MessageReader reader(input_fd);
  try {
    handshake(*connection, reader);
  } catch (...) {
    connection->writer.close();
    throw;
  }
  while (const auto message = reader.next()) {
    // Of the notifications only a cancel changes anything here, and the server sends no requests
    // whose answers it would wait for.
    if (message->kind == rpc::MessageKind::request) {
      CallCancellation cancellation;
      if (message->method == "tools/call") {
        cancellation = connection->calls.open(message->id);
      }
      runtime.spawn([connection, request = *message, cancellation = std::move(cancellation)] {
        handle_request(connection, request, cancellation);
      });
    } else if (message->kind == rpc::MessageKind::notification &&
               message->method == "notifications/cancelled") {
      // The client no longer waits for that call: the Python it runs is ended at once rather
      // than left to burn a processor. The call is still answered, with how the run ended.
      connection->calls.cancel(message->params.at("requestId"));
    }
  }
  // No answer can be read any more: whatever is still being worked out is not answered, and the
  // Python runs still going are ended, so that the server can exit now rather than wait for runs
  // that may never end.
  connection->calls.cancel_all();
  connection->writer.close();
}

} // namespace dorv::mcp
