#include "lsp/lsp_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "dorv_version.hpp"
#include "lsp/document_checks.hpp"
#include "lsp/notebook_check.hpp"
#include "lsp/protocol.hpp"
#include "lsp/uri.hpp"
#include "rpc/content_length.hpp"
#include "rpc/messages.hpp"

namespace dorv::lsp {
namespace {

// Decoded messages wait here until a handler takes them.
constexpr std::size_t k_queue_capacity = 100;
constexpr std::size_t k_max_handlers = 4;
constexpr std::size_t k_read_size = 64 * 1024;

constexpr int k_server_not_initialized = -32002;
constexpr int k_invalid_request = -32600;
constexpr int k_parse_error = -32700;

constexpr std::string_view k_notebook_suffix = ".ipynb";
constexpr std::string_view k_ready_message = "dorv LSP ready";

// Where blocking work hands its result back to the serving thread, which it wakes through a
// pipe. Shared with the work, so it outlives the server when serving ends before a check does.
class Mailbox {
public:
  Mailbox() {
    if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      fail(os_error_text(errno));
    }
  }
  ~Mailbox() {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  int wake_fd() const { return m_fds[0]; }

  void post(std::uint64_t token, CheckResult result) {
    {
      std::scoped_lock lock(m_mutex);
      m_results.emplace_back(token, std::move(result));
    }
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(m_fds[1], &byte, 1);
  }

  std::deque<std::pair<std::uint64_t, CheckResult>> take() {
    char bytes[256];
    while (::read(m_fds[0], bytes, sizeof bytes) > 0) {
    }
    std::scoped_lock lock(m_mutex);
    return std::exchange(m_results, {});
  }

private:
  int m_fds[2] = {-1, -1};
  std::mutex m_mutex;
  std::deque<std::pair<std::uint64_t, CheckResult>> m_results;
};

// One item off the input: a message, a body that cannot be decoded, or the end of input.
struct Incoming {
  enum class Kind { message, undecodable, end };
  Kind kind = Kind::end;
  rpc::Message message;
  int error_code = 0;
};

bool parses_as_json(std::string_view text) {
  try {
    Json value = parse_json(text);
    discard_json(value);
    return true;
  } catch (const Error&) {
    return false;
  }
}

Incoming decode_body(std::string_view body) {
  auto read = rpc::read_message(body);
  if (read) {
    return Incoming{Incoming::Kind::message, std::move(*read), 0};
  }
  // JSON of the wrong shape is an invalid request; anything else does not parse.
  return Incoming{
      Incoming::Kind::undecodable, {}, parses_as_json(body) ? k_invalid_request : k_parse_error};
}

const char* error_text(int code) {
  switch (code) {
  case k_server_not_initialized:
    return "Server not initialized";
  case k_invalid_request:
    return "Invalid request";
  case k_parse_error:
    return "Parse error";
  default:
    return "Method not found";
  }
}

OrderedJson notification_message(std::string_view method, const Json& params) {
  OrderedJson message = OrderedJson::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = OrderedJson(params);
  return message;
}

OrderedJson request_message(std::int64_t id, std::string_view method, const Json& params) {
  OrderedJson message = OrderedJson::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = OrderedJson(params);
  return message;
}

// The file a watched-file event names, as UTF-8 text, read under a shared lock as every notebook
// read is (so never half-written by a dorv command). Only regular files are read, so a name that
// leads to a pipe or a device cannot hold a thread.
std::optional<std::string> read_watched_file(const std::filesystem::path& path) {
  try {
    const FileLock held(path, LockMode::shared);
    if (!held.opened()) {
      return std::nullopt;
    }
    return read_text_file(held);
  } catch (const Error&) {
    return std::nullopt;
  }
}

class Server {
public:
  Server(int input_fd, rpc::MessageWriter& writer, const BlockingSpawner& spawn_blocking)
      : m_input_fd(input_fd), m_writer(writer), m_spawn_blocking(spawn_blocking) {}

  std::optional<int> run();

private:
  enum class State { uninitialized, initialized, shut_down, exited };

  // Held by a handler while it is in progress, and by every continuation it is waiting on.
  class SlotToken {
  public:
    explicit SlotToken(std::size_t& count) : m_count(count) { ++m_count; }
    ~SlotToken() { --m_count; }
    SlotToken(const SlotToken&) = delete;
    SlotToken& operator=(const SlotToken&) = delete;

  private:
    std::size_t& m_count;
  };
  using Slot = std::shared_ptr<SlotToken>;

  bool wants_input() const { return !m_input_ended && m_queue.size() < k_queue_capacity; }
  bool exit_queued() const;
  void decode_input();
  void read_input();
  void wait_for_events();
  bool dispatch_next();
  void dispatch(Incoming item);
  void handle_request(const rpc::Message& message);
  void handle_notification(rpc::Message& message, const Slot& slot);
  void route_response(const rpc::Message& message);
  void end_of_input();

  void send(const OrderedJson& message);
  // Messages of the server's own: only while the editor may be sent them.
  bool send_own(const OrderedJson& message);
  void respond_error(const Json& id, int code) {
    send(rpc::error_message(id, code, error_text(code)));
  }

  void registered_watcher(Slot slot);
  void publish_diagnostics(DocumentText document, std::uint64_t arrival, Slot slot);
  void check_watched_files(std::shared_ptr<const std::vector<std::string>> uris,
                           std::uint64_t arrival, std::size_t index, Slot slot);
  void start_check(std::move_only_function<CheckResult()> work,
                   std::move_only_function<void(CheckResult)> then);
  void publish(std::string_view uri, const CheckResult& result);

  int m_input_fd;
  rpc::MessageWriter& m_writer;
  const BlockingSpawner& m_spawn_blocking;
  std::shared_ptr<DiffCheckCache> m_cache = std::make_shared<DiffCheckCache>();
  std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();

  rpc::ContentLengthDecoder m_decoder;
  // The body being decoded; kept between messages so that its room is reused.
  std::string m_body;
  std::deque<Incoming> m_queue;
  // The decoder gave its last item: the end of input or an undecodable message.
  bool m_input_ended = false;
  // That last item was handled: serving ends once the handlers in progress are done.
  bool m_serving_ends = false;
  State m_state = State::uninitialized;
  // Set by "exit": serving ends there, and the process with this code.
  std::optional<int> m_exit_code;
  // Agreed in "initialize"; the protocol's default until then.
  PositionEncoding m_encoding = PositionEncoding::utf16;

  // Declared before everything that holds a slot, so that it outlives them.
  std::size_t m_in_progress = 0;
  std::uint64_t m_next_token = 0;
  std::map<std::uint64_t, std::move_only_function<void(CheckResult)>> m_checks;
  // Numbers the notifications in the order they arrive, so that the newest text of a document
  // is known.
  std::uint64_t m_arrivals = 0;
  DocumentChecks m_document_checks{[this](CheckWork work,
                                          std::shared_ptr<const std::atomic<bool>> superseded,
                                          std::move_only_function<void(CheckResult)> finished) {
    start_check([work = std::move(work), superseded]() mutable { return work(*superseded); },
                std::move(finished));
  }};
  std::int64_t m_next_request_id = 0;
  std::map<std::int64_t, std::function<void()>> m_client_requests;
};

std::optional<int> Server::run() {
  while (true) {
    for (auto& [token, result] : m_mailbox->take()) {
      const auto waiting = m_checks.find(token);
      if (waiting != m_checks.end()) {
        auto then = std::move(waiting->second);
        m_checks.erase(waiting);
        then(std::move(result));
      }
    }
    decode_input();
    if (dispatch_next()) {
      if (m_exit_code) {
        return m_exit_code;
      }
      continue;
    }
    if (m_serving_ends && m_in_progress == 0) {
      return std::nullopt;
    }
    wait_for_events();
  }
}

void Server::decode_input() {
  while (wants_input()) {
    switch (m_decoder.next(m_body)) {
    case rpc::ContentLengthDecoder::Status::body:
      m_queue.push_back(decode_body(m_body));
      break;
    case rpc::ContentLengthDecoder::Status::need_more:
      return;
    case rpc::ContentLengthDecoder::Status::header_error:
      m_queue.push_back(Incoming{Incoming::Kind::undecodable, {}, k_parse_error});
      m_input_ended = true;
      return;
    case rpc::ContentLengthDecoder::Status::end:
      m_queue.push_back(Incoming{Incoming::Kind::end, {}, 0});
      m_input_ended = true;
      return;
    }
  }
}

void Server::read_input() {
  char buffer[k_read_size];
  const ssize_t got = ::read(m_input_fd, buffer, sizeof buffer);
  if (got > 0) {
    m_decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    // A read error ends the input like its end.
    m_decoder.finish();
  }
}

void Server::wait_for_events() {
  pollfd fds[2] = {{m_mailbox->wake_fd(), POLLIN, 0}, {m_input_fd, POLLIN, 0}};
  const nfds_t count = wants_input() ? 2 : 1;
  if (::poll(fds, count, -1) < 0) {
    if (errno == EINTR) {
      return;
    }
    panic("waiting for the editor: " + os_error_text(errno));
  }
  if (count == 2 && fds[1].revents != 0) {
    if ((fds[1].revents & POLLNVAL) != 0) {
      m_decoder.finish();
    } else {
      read_input();
    }
  }
}

// Handles the next queued item that can be handled now; gives whether there was one. A message
// for a handler waits while all handler places are taken, but responses of the editor behind it
// are delivered meanwhile, since handlers in progress may be waiting for them.
bool Server::dispatch_next() {
  if (m_queue.empty() || m_serving_ends) {
    return false;
  }
  // Once "exit" is queued, what stands before it need not wait for a place: serving ends at
  // "exit" whatever is still in progress.
  if (m_in_progress < k_max_handlers || exit_queued()) {
    Incoming item = std::move(m_queue.front());
    m_queue.pop_front();
    dispatch(std::move(item));
    return true;
  }
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->kind == Incoming::Kind::message && it->message.kind == rpc::MessageKind::response) {
      const rpc::Message response = std::move(it->message);
      m_queue.erase(it);
      route_response(response);
      return true;
    }
  }
  return false;
}

bool Server::exit_queued() const {
  return std::ranges::any_of(m_queue, [](const Incoming& item) {
    return item.kind == Incoming::Kind::message &&
           item.message.kind == rpc::MessageKind::notification && item.message.method == "exit";
  });
}

void Server::dispatch(Incoming item) {
  switch (item.kind) {
  case Incoming::Kind::end:
    end_of_input();
    return;
  case Incoming::Kind::undecodable:
    respond_error(nullptr, item.error_code);
    end_of_input();
    return;
  case Incoming::Kind::message:
    break;
  }
  rpc::Message& message = item.message;
  switch (message.kind) {
  case rpc::MessageKind::response:
    route_response(message);
    return;
  case rpc::MessageKind::request:
    handle_request(message);
    return;
  case rpc::MessageKind::notification:
    handle_notification(message, std::make_shared<SlotToken>(m_in_progress));
    return;
  }
}

void Server::end_of_input() {
  m_serving_ends = true;
  // No response can come any more: every request of the server's own ends without one.
  for (auto& [id, then] : std::exchange(m_client_requests, {})) {
    then();
  }
}

void Server::handle_request(const rpc::Message& message) {
  const Json& id = message.id;
  switch (m_state) {
  case State::uninitialized:
    if (message.method == "initialize") {
      m_encoding = read_position_encoding(message.params);
      send(rpc::result_message(id, OrderedJson(initialize_result(k_version, m_encoding))));
      m_state = State::initialized;
    } else {
      respond_error(id, k_server_not_initialized);
    }
    return;
  case State::initialized:
    if (message.method == "initialize") {
      respond_error(id, k_invalid_request);
    } else if (message.method == "shutdown") {
      send(rpc::result_message(id, OrderedJson(nullptr)));
      m_state = State::shut_down;
    } else {
      respond_error(id, rpc::k_method_not_found);
    }
    return;
  case State::shut_down:
  case State::exited:
    respond_error(id, k_invalid_request);
    return;
  }
}

void Server::handle_notification(rpc::Message& message, const Slot& slot) {
  const std::string& method = message.method;
  if (method == "exit") {
    m_exit_code = m_state == State::shut_down ? 0 : 1;
    m_state = State::exited;
    return;
  }
  if (m_state != State::initialized) {
    return;
  }
  if (method == "initialized") {
    registered_watcher(slot);
    return;
  }
  const std::uint64_t arrival = ++m_arrivals;
  std::optional<DocumentText> document;
  if (method == "textDocument/didOpen") {
    document = read_did_open(message.params);
  } else if (method == "textDocument/didChange") {
    document = read_did_change(message.params);
  } else if (method == "textDocument/didSave") {
    document = read_did_save(message.params);
  } else if (method == "workspace/didChangeWatchedFiles") {
    if (auto uris = read_watched_file_uris(message.params)) {
      m_document_checks.begin_late_texts(arrival);
      check_watched_files(std::make_shared<const std::vector<std::string>>(std::move(*uris)),
                          arrival, 0, slot);
    }
    return;
  }
  if (document) {
    publish_diagnostics(std::move(*document), arrival, slot);
  }
}

void Server::route_response(const rpc::Message& message) {
  const std::optional<std::int64_t> id = json_as_i64(message.id);
  if (!id) {
    return;
  }
  const auto waiting = m_client_requests.find(*id);
  if (waiting == m_client_requests.end()) {
    return;
  }
  auto then = std::move(waiting->second);
  m_client_requests.erase(waiting);
  then();
}

void Server::send(const OrderedJson& message) {
  // An editor that stopped reading loses the message; serving goes on until its input ends.
  [[maybe_unused]] const auto written = m_writer.write(rpc::content_length_frame(message));
}

bool Server::send_own(const OrderedJson& message) {
  if (m_state != State::initialized && m_state != State::shut_down) {
    return false;
  }
  return m_writer.write(rpc::content_length_frame(message)).has_value();
}

// Asks the editor to report changes of notebook files, then logs that the server is ready,
// whatever the editor answered.
void Server::registered_watcher(Slot slot) {
  const std::int64_t id = m_next_request_id++;
  // The handler stays in progress until the editor answers.
  auto then = [this, slot] {
    send_own(notification_message("window/logMessage", log_message_params(k_ready_message)));
  };
  if (!send_own(
          request_message(id, "client/registerCapability", notebook_watcher_registration()))) {
    then();
    return;
  }
  m_client_requests.emplace(id, std::move(then));
}

void Server::publish_diagnostics(DocumentText document, std::uint64_t arrival, Slot slot) {
  const std::string uri = document.uri;
  m_document_checks.submit(
      uri, arrival,
      [text = std::move(document.text), cache = m_cache,
       encoding = m_encoding](const std::atomic<bool>& superseded) mutable {
        return analyze_document_blocking(std::move(text), cache, encoding, &superseded);
      },
      // The handler stays in progress until its text is checked or superseded.
      [this, uri, slot](std::optional<CheckResult> result) {
        if (result) {
          publish(uri, *result);
        }
      });
}

// Reads and checks the notebook files of a watched-files event one after the other, from
// `index` on. Entries that name no local notebook file, or a file that cannot be read, are
// skipped, and so are those of documents whose newer text was handed in meanwhile.
void Server::check_watched_files(std::shared_ptr<const std::vector<std::string>> uris,
                                 std::uint64_t arrival, std::size_t index, Slot slot) {
  for (; index < uris->size(); ++index) {
    const std::string& uri = (*uris)[index];
    const std::optional<std::string_view> path = uri_path(uri);
    if (!path || !path->ends_with(k_notebook_suffix)) {
      continue;
    }
    std::optional<std::filesystem::path> file = file_uri_path(uri);
    if (!file) {
      continue;
    }
    const bool taken = m_document_checks.submit(
        uri, arrival,
        [file = std::move(*file), cache = m_cache,
         encoding = m_encoding](const std::atomic<bool>& superseded) -> CheckResult {
          if (superseded.load()) {
            return std::nullopt;
          }
          std::optional<std::string> text = read_watched_file(file);
          if (!text) {
            return std::nullopt;
          }
          return analyze_document_blocking(std::move(*text), cache, encoding, &superseded);
        },
        [this, uris, arrival, index, slot](std::optional<CheckResult> result) {
          if (result) {
            publish((*uris)[index], *result);
          }
          check_watched_files(uris, arrival, index + 1, slot);
        });
    if (taken) {
      return;
    }
  }
  m_document_checks.end_late_texts(arrival);
}

void Server::start_check(std::move_only_function<CheckResult()> work,
                         std::move_only_function<void(CheckResult)> then) {
  const std::uint64_t token = m_next_token++;
  m_checks.emplace(token, std::move(then));
  m_spawn_blocking([mailbox = m_mailbox, token, work = std::move(work)]() mutable {
    CheckResult result;
    try {
      result = work();
    } catch (...) {
      // A check that fails publishes nothing.
      result = std::nullopt;
    }
    mailbox->post(token, std::move(result));
  });
}

void Server::publish(std::string_view uri, const CheckResult& result) {
  if (result) {
    send_own(notification_message("textDocument/publishDiagnostics",
                                  publish_diagnostics_params(uri, *result)));
  }
}

} // namespace

std::optional<int> serve_lsp(int input_fd, rpc::MessageWriter& writer,
                             const BlockingSpawner& spawn_blocking) {
  return Server(input_fd, writer, spawn_blocking).run();
}

std::optional<int> run_lsp_server(Runtime& runtime, int input_fd, int output_fd) {
  rpc::MessageWriter writer(output_fd);
  return serve_lsp(input_fd, writer,
                   [&runtime](Task task) { runtime.spawn_blocking(std::move(task)); });
}

} // namespace dorv::lsp
