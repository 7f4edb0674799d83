#include "mcp/server.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unique_fd.hpp"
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

// The tool calls still being worked out, each with what cancels its runs, by the text of the
// request id. A call is in here from the moment its request is read, so a cancel that follows at
// once is not lost.
class CallsInFlight {
public:
  CallCancellation open(const std::string& key) {
    auto cancellation = std::make_shared<Cancellation>();
    std::scoped_lock lock(m_mutex);
    m_calls.emplace(key, cancellation);
    return cancellation;
  }

  // The call is answered: a cancel naming its id from now on concerns nothing.
  void close(const std::string& key, const CallCancellation& call) noexcept {
    std::scoped_lock lock(m_mutex);
    const auto [first, last] = m_calls.equal_range(key);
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

// An event descriptor, readable once something is written to it: the reading loop waits on it
// beside the input, so that a task can end serving at once.
UniqueFd make_event() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    Error error(os_error_text(errno));
    error.add_context("creating the server's wake-up event");
    throw error;
  }
  return UniqueFd(fd);
}

// What the tasks of one connection share. Tasks may outlive the serving loop, so they hold it
// by shared ownership.
struct Connection {
  Router router;
  rpc::MessageWriter writer;
  Runtime& runtime;
  CallsInFlight calls;
  // Readable once serving must end because an answer could not be sent.
  UniqueFd ending = make_event();

  Connection(int output_fd, Runtime& runtime_)
      : router(tool_router()), writer(output_fd), runtime(runtime_) {}

  // No answer can be written from now on: the input has ended, and what is still being worked out
  // is not answered.
  void close_output() {
    m_output_closed.store(true);
    writer.close();
  }

  // Writes one answer. One that cannot be written while the output is open ends serving: the
  // client would wait for it forever.
  void send_answer(std::string_view line) noexcept {
    std::optional<std::string> failure;
    try {
      const auto written = writer.write(line);
      if (written || m_output_closed.load()) {
        return;
      }
      failure = fmt::format("Send message error {}, when sending response", written.error());
    } catch (...) {
      // No memory to tell why: `fail` says that much.
    }
    fail(std::move(failure));
  }

  bool failed() const { return m_failed.load(); }

  // Throws the failure that ended serving, if one did.
  void throw_failure() {
    if (!m_failed.load()) {
      return;
    }
    std::scoped_lock lock(m_failure_mutex);
    if (m_failure) {
      throw Error(*m_failure);
    }
    throw std::bad_alloc();
  }

private:
  // Ends serving with `why` (none: memory ran out while it was put into words); the first failure
  // is the one reported. Wakes the reading loop.
  void fail(std::optional<std::string> why) noexcept {
    {
      std::scoped_lock lock(m_failure_mutex);
      if (m_failed.exchange(true)) {
        return;
      }
      m_failure = std::move(why);
    }
    const std::uint64_t one = 1;
    (void)!::write(ending.get(), &one, sizeof one);
  }

  std::atomic<bool> m_output_closed{false};
  std::mutex m_failure_mutex;
  std::atomic<bool> m_failed{false};
  std::optional<std::string> m_failure;
};

// The answer to one request, sent once, by whichever of the request's tasks gets there first:
// its result, or the failure that stopped its work. An answer that cannot be built for want of
// memory is replaced by an error answer made ready when the request was read.
class Reply {
public:
  Reply(std::shared_ptr<Connection> connection, const rpc::Message& request)
      : m_connection(std::move(connection)), m_id(request.id), m_key(request.id.dump()),
        m_out_of_memory_line(
            answer_line(m_id, RpcError{rpc::k_internal_error, "memory allocation failed"})) {
    if (request.method == "tools/call") {
      m_cancellation = m_connection->calls.open(m_key);
    }
  }

  Connection& connection() const { return *m_connection; }
  // What cancels the runs of a `tools/call`; empty for other requests.
  const CallCancellation& cancellation() const { return m_cancellation; }

  void send(const Answer& answer) noexcept { send_once(&answer); }

  // Answers with the failure in flight (error -32603, its chain joined by ": "), under `context`
  // when one is given.
  void send_failure(std::string_view context = {}) noexcept {
    std::optional<Answer> answer;
    try {
      Error error = current_exception_as_error();
      if (!context.empty()) {
        error.add_context(std::string(context));
      }
      answer.emplace(RpcError{rpc::k_internal_error, error.joined(": ")});
    } catch (...) {
      // Too little memory for the text: the answer made ready says so.
    }
    send_once(answer ? &*answer : nullptr);
  }

private:
  // `answer` null: the answer that memory ran out.
  void send_once(const Answer* answer) noexcept {
    if (m_answered.exchange(true)) {
      return;
    }
    if (m_cancellation) {
      m_connection->calls.close(m_key, m_cancellation);
    }
    std::string line;
    if (answer != nullptr) {
      try {
        line = answer_line(m_id, *answer);
      } catch (...) {
        line.clear();
      }
    }
    m_connection->send_answer(line.empty() ? m_out_of_memory_line : line);
  }

  std::shared_ptr<Connection> m_connection;
  Json m_id;
  // The id's text, as cancels name the call.
  std::string m_key;
  std::string m_out_of_memory_line;
  CallCancellation m_cancellation;
  std::atomic<bool> m_answered{false};
};

void call_tool(const std::shared_ptr<Reply>& reply, const rpc::Message& request) {
  Connection& connection = reply->connection();
  AnswerSink answer = [reply](Answer outcome) { reply->send(outcome); };
  const Json& params = request.params;
  const std::string& name = params.at("name").get_ref<const std::string&>();
  const auto route = connection.router.find(name);
  const auto task = params.find("task");
  if (task != params.end() && !task->is_null()) {
    answer(route != connection.router.end()
               ? RpcError{rpc::k_invalid_params, "Tool does not support task-based invocation"}
               : RpcError{rpc::k_internal_error, "Task processing not implemented"});
    return;
  }
  if (route == connection.router.end()) {
    answer(RpcError{rpc::k_invalid_params, "tool not found"});
    return;
  }
  const auto arguments = params.find("arguments");
  const Json* argument_object = arguments == params.end() ? nullptr : &*arguments;
  route->second.call(argument_object, connection.runtime, reply->cancellation(), std::move(answer));
}

Answer method_answer(const Connection& connection, const std::string& method) {
  if (method == "ping") {
    return OrderedJson::object();
  }
  if (method == "initialize") {
    return initialize_result(std::string(k_protocol_version));
  }
  if (method == "tools/list") {
    return tools_list_result(connection.router);
  }
  if (method == "prompts/list") {
    return empty_list_result("prompts");
  }
  if (method == "resources/list") {
    return empty_list_result("resources");
  }
  if (method == "resources/templates/list") {
    return empty_list_result("resourceTemplates");
  }
  if (method == "completion/complete") {
    OrderedJson result = OrderedJson::object();
    result["completion"] = empty_list_result("values");
    return result;
  }
  return RpcError{rpc::k_method_not_found, method};
}

// Works out the answer to `request` on the worker that took it. Whatever stops that work (no
// thread for a tool's run, no memory) is the answer.
void handle_request(const std::shared_ptr<Reply>& reply, const rpc::Message& request) {
  try {
    if (request.method == "tools/call") {
      call_tool(reply, request);
    } else {
      reply->send(method_answer(reply->connection(), request.method));
    }
  } catch (...) {
    reply->send_failure();
  }
}

// Hands `request` to a task of its own; when no worker can take it, it is answered from here.
void start_request(const std::shared_ptr<Connection>& connection, rpc::Message request) {
  auto reply = std::make_shared<Reply>(connection, request);
  try {
    connection->runtime.spawn(
        [reply, request = std::move(request)] { handle_request(reply, request); });
  } catch (...) {
    reply->send_failure("handing the request to a worker");
  }
}

// The messages of the input, passing over lines that name methods the protocol does not define.
// None at the end of input and at a line that is no message.
class MessageReader {
public:
  // Also none once `stop_fd` is readable.
  MessageReader(int fd, int stop_fd) : m_lines(fd, stop_fd) {}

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
  MessageReader reader(input_fd, connection->ending.get());
  // No answer can be read any more, or none can be written: whatever is still being worked out
  // is not answered, and the Python runs still going are ended, so that the server can exit now
  // rather than wait for runs that may never end.
  const auto end_serving = [&] {
    connection->calls.cancel_all();
    connection->close_output();
  };
  try {
    handshake(*connection, reader);
    while (!connection->failed()) {
      auto message = reader.next();
      if (!message) {
        break;
      }
      // Of the notifications only a cancel changes anything here, and the server sends no
      // requests whose answers it would wait for.
      if (message->kind == rpc::MessageKind::request) {
        start_request(connection, std::move(*message));
      } else if (message->kind == rpc::MessageKind::notification &&
                 message->method == "notifications/cancelled") {
        // The client no longer waits for that call: the Python it runs is ended at once rather
        // than left to burn a processor. The call is still answered, with how the run ended.
        connection->calls.cancel(message->params.at("requestId"));
      }
    }
  } catch (...) {
    // A message that could not be read or taken in for want of memory: nothing tells whether it
    // asked for an answer, so serving ends with the failure.
    end_serving();
    throw;
  }
  end_serving();
  connection->throw_failure();
}

} // namespace dorv::mcp
