/*
 * Drives serve_lsp end to end. Each test frames JSON-RPC bodies with the helpers below, writes
 * them into an in-memory file and serves that input. It then compares every byte written against
 * frames built from literal answers. Checks are either run at once on the serving thread, which
 * fixes where each publication falls in the output, or stored and never run, which shows that
 * shutdown and exit do not wait for them.
 */
#include "lsp/lsp_server.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"

namespace dorv::lsp {
namespace {

// The text the checker puts after "[cell index] id prefix: " for a code cell without tests or
// fixtures; the output is compared byte for byte, so the wording must match exactly.
const std::string k_missing =
    "This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided setup, or run "
    "`dorv update` to add fixtures and a test, then `dorv accept` to baseline it.";
// The upgrade notice, which is published alone and without a cell prefix.
const std::string k_upgrade =
    "Notebook is not nbformat 4.5. Run `dorv upgrade <path>` to add stable cell IDs.";

// A code cell "abc" without a record; its source "x" spans bytes 87 to 90 of line 0.
const std::string k_notebook =
    R"({"cells": [{"cell_type": "code", "id": "abc", "metadata": {}, "outputs": [], "source": "x"}], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";
// Format 4.4, so a check of it gives only the upgrade notice.
const std::string k_old_notebook =
    R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 4})";
// The current format with no cells, so a check of it gives an empty list, published as
// "diagnostics":[].
const std::string k_empty_notebook =
    R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})";

// The length is the body's size in bytes, which is what Content-Length counts, so non-ASCII bodies
// are framed correctly too.
std::string frame(std::string_view body) {
  return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

std::string frames(const std::vector<std::string>& bodies) {
  std::string out;
  for (const auto& body : bodies) {
    out += frame(body);
  }
  return out;
}

std::string notification(std::string_view method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump();
}

// Written by hand with no "params" member and a bare numeric id.
std::string request(int id, std::string_view method) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method);
}

std::string did_open(std::string_view uri, std::string_view text) {
  return notification(
      "textDocument/didOpen",
      {{"textDocument", {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", text}}}});
}

// Each text becomes one content change with no range, that is a whole new text; an empty `texts`
// sends a didChange whose list of changes is empty.
std::string did_change(std::string_view uri, const std::vector<std::string>& texts) {
  Json changes = Json::array();
  for (const auto& text : texts) {
    changes.push_back({{"text", text}});
  }
  return notification("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 2}}},
                                                 {"contentChanges", changes}});
}

// Type 2 marks each file as changed among the protocol's file change types.
std::string watched(const std::vector<std::string>& uris) {
  Json changes = Json::array();
  for (const auto& uri : uris) {
    changes.push_back({{"uri", uri}, {"type", 2}});
  }
  return notification("workspace/didChangeWatchedFiles", {{"changes", changes}});
}

// What the server answers.
const std::string k_initialized_answer =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"textDocumentSync":{"change":1,"openClose":true,"save":{"includeText":true}}},"serverInfo":{"name":"dorv","version":"0.1.5"}}})";
// The server's own request, with id 0, to watch every .ipynb file for changes (watch kind 2); the
// session test answers it with an error and serving goes on.
const std::string k_registration =
    R"({"jsonrpc":"2.0","id":0,"method":"client/registerCapability","params":{"registrations":[{"id":"dorv-ipynb-watcher","method":"workspace/didChangeWatchedFiles","registerOptions":{"watchers":[{"globPattern":"**/*.ipynb","kind":2}]}}]}})";
// An Info-level log (type 3) that follows the registration request.
const std::string k_ready =
    R"({"jsonrpc":"2.0","method":"window/logMessage","params":{"message":"dorv LSP ready","type":3}})";

// `id` goes in as raw JSON, so callers pass "null", a number or a quoted string; `message` is not
// escaped.
std::string error_answer(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id,
                     code, message);
}

// `diagnostics` goes in raw; an empty string gives an empty list, which clears what the editor
// shows for `uri`.
std::string published(std::string_view uri, std::string_view diagnostics) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{{"diagnostics":[{}],"uri":"{}"}}}})",
      diagnostics, uri);
}

// Severity 1 is Error; "[0] abc" gives cell index 0 and its id, and the range covers `"x"` with
// its quotes.
const std::string k_missing_diagnostic = fmt::format(
    R"({{"code":"missing","message":"[0] abc: {}","range":{{"end":{{"character":90,"line":0}},"start":{{"character":87,"line":0}}}},"severity":1,"source":"dorv"}})",
    k_missing);
const std::string k_upgrade_diagnostic = fmt::format(
    R"({{"code":"upgrade_required","message":"{}","range":{{"end":{{"character":0,"line":0}},"start":{{"character":0,"line":0}}}},"severity":1,"source":"dorv"}})",
    k_upgrade);

struct Served {
  std::string output;
  std::optional<int> exit_code;
};

// Runs the server over `input`, checking documents through `spawn`; gives all it wrote and how
// it ended.
Served serve_with(const std::string& input, const BlockingSpawner& spawn) {
  // Memory files give the server real descriptors to read to the end and to write into, with no
  // pipe to fill and no second thread.
  const int in = ::memfd_create("lsp-input", MFD_CLOEXEC);
  const int out = ::memfd_create("lsp-output", MFD_CLOEXEC);
  EXPECT_GE(in, 0);
  EXPECT_GE(out, 0);
  // The whole input is written first and the offset rewound, so the server reads from the first
  // byte and meets end of file after the last.
  EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(in, 0, SEEK_SET);
  rpc::MessageWriter writer(out);
  const std::optional<int> exit_code = serve_lsp(in, writer, spawn);
  ::lseek(out, 0, SEEK_SET);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out, buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(in);
  ::close(out);
  return Served{output, exit_code};
}

// Runs the server over `input` with checks done at once on the serving thread, so that each
// publication follows its event before the next message is handled; gives all it wrote.
std::string serve(const std::string& input) {
  return serve_with(input, [](Task task) { task(); }).output;
}

// After "shutdown" (id 3), every request is answered Invalid request, a second "initialize" among
// them. Nothing after "exit" is handled, so request 6 goes unanswered. The client's error reply to
// the registration, the .py document and $/setTrace give no output; the notebook's events give
// three publications. The hover before shutdown gets Method not found.
TEST(LspServer, ServesADocumentSession) {
  const std::string uri = "file:///w/a.ipynb";
  const std::string input = frames({
      request(1, "initialize"),
      notification("initialized", Json::object()),
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"no dynamic registration"}})",
      did_open(uri, k_notebook),
      did_open("file:///w/script.py", "import os\n"),
      did_change(uri, {k_old_notebook, k_notebook}),
      did_change(uri, {}),
      notification("textDocument/didSave", {{"textDocument", {{"uri", uri}}}}),
      notification("textDocument/didSave",
                   {{"textDocument", {{"uri", uri}}}, {"text", k_empty_notebook}}),
      notification("textDocument/didClose", {{"textDocument", {{"uri", uri}}}}),
      notification("$/setTrace", {{"value", "off"}}),
      request(2, "textDocument/hover"),
      request(3, "shutdown"),
      request(4, "textDocument/hover"),
      request(5, "initialize"),
      did_open(uri, k_notebook),
      notification("exit", nullptr),
      request(6, "shutdown"),
  });
  EXPECT_EQ(serve(input), frames({
                              k_initialized_answer,
                              k_registration,
                              k_ready,
                              published(uri, k_missing_diagnostic),
                              published(uri, k_upgrade_diagnostic),
                              published(uri, ""),
                              error_answer("2", -32601, "Method not found"),
                              R"({"jsonrpc":"2.0","id":3,"result":null})",
                              error_answer("4", -32600, "Invalid request"),
                              error_answer("5", -32600, "Invalid request"),
                          }));
}

// Before a successful "initialize", a request is answered Server not initialized (-32002), while
// didOpen and "initialized" are dropped without output. An "initialize" after the first is Invalid
// request, and its string id is echoed with its quotes.
TEST(LspServer, AnswersWhatComesBeforeInitialize) {
  const std::string input = frames({
      request(7, "shutdown"),
      did_open("file:///a.ipynb", k_notebook),
      notification("initialized", Json::object()),
      request(1, "initialize"),
      R"({"jsonrpc":"2.0","id":"second","method":"initialize","params":{}})",
  });
  EXPECT_EQ(serve(input), frames({
                              error_answer("7", -32002, "Server not initialized"),
                              k_initialized_answer,
                              error_answer("\"second\"", -32600, "Invalid request"),
                          }));
}

// utf-8 is announced only when "positionEncodings" is an array holding it. A bare string, a
// missing member, a capabilities array or a params array all fall back to the plain answer, and
// none of them is an error.
TEST(LspServer, AnnouncesUtf8PositionsOnlyWhenTheEditorOffersThem) {
  const std::string utf8_answer =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"positionEncoding":"utf-8","textDocumentSync":{"change":1,"openClose":true,"save":{"includeText":true}}},"serverInfo":{"name":"dorv","version":"0.1.5"}}})";
  for (const auto& [params, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"capabilities":{"general":{"positionEncodings":["utf-16","utf-8"]}}})", utf8_answer},
           {R"({"capabilities":{"general":{"positionEncodings":["utf-8"]}}})", utf8_answer},
           {R"({"capabilities":{"general":{"positionEncodings":["utf-16","utf-32"]}}})",
            k_initialized_answer},
           {R"({"capabilities":{"general":{"positionEncodings":"utf-8"}}})", k_initialized_answer},
           {R"({"capabilities":{"general":{}}})", k_initialized_answer},
           {R"({"capabilities":[]})", k_initialized_answer},
           {"[]", k_initialized_answer},
       }) {
    SCOPED_TRACE(params);
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + params + "}";
    EXPECT_EQ(serve(frame(initialize)), frame(want));
  }
}

// Each input follows a good "initialize", and its later "shutdown" is never answered, which shows
// that serving ended at the bad message. Truncated JSON, a lone 0xC3 lead byte and any header
// besides Content-Length give Parse error. A body that decodes but is no message (an array,
// jsonrpc "1.0", a fractional id) gives Invalid request. Both errors carry a null id.
TEST(LspServer, EndsAfterAnUndecodableMessage) {
  const std::string later = frame(request(2, "shutdown"));
  const std::string parse_error = error_answer("null", -32700, "Parse error");
  const std::string invalid = error_answer("null", -32600, "Invalid request");
  for (const auto& [input, want] : std::vector<std::pair<std::string, std::string>>{
           {frame("{\"jsonrpc\":") + later, frame(parse_error)},
           {frame("{\"a\":\"\xC3\"}") + later, frame(parse_error)},
           {"Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}" + later, frame(parse_error)},
           {"Content-Length: 2\r\nX-Other: 1\r\n\r\n{}" + later, frame(parse_error)},
           {frame("[]") + later, frame(invalid)},
           {frame(R"({"jsonrpc":"1.0","id":1,"method":"initialize"})") + later, frame(invalid)},
           {frame(R"({"jsonrpc":"2.0","id":1.5,"method":"initialize"})") + later, frame(invalid)},
       }) {
    SCOPED_TRACE(input);
    EXPECT_EQ(serve(frame(request(1, "initialize")) + input), frame(k_initialized_answer) + want);
  }
}

// Nothing answers the registration request, yet the ready log still follows it before the input's
// end.
TEST(LspServer, LogsReadyWhenTheInputEndsBeforeTheRegistrationIsAnswered) {
  const std::string input =
      frames({request(1, "initialize"), notification("initialized", Json::object())});
  EXPECT_EQ(serve(input), frames({k_initialized_answer, k_registration, k_ready}));
}

// Exit code 0 needs a "shutdown" first; "exit" without one gives 1, even before "initialize". When
// the input simply ends, the code is empty whether or not "shutdown" came. The request after
// "exit" is never answered.
TEST(LspServer, StopsAtExitWithTheCodeItAsksFor) {
  const std::string initialize = frame(request(1, "initialize"));
  const std::string shutdown = frame(request(2, "shutdown"));
  const std::string shut_down = frame(R"({"jsonrpc":"2.0","id":2,"result":null})");
  const std::string exit = frame(notification("exit", nullptr));
  const std::string later = frame(request(3, "shutdown"));
  struct Case {
    std::string input;
    std::string output;
    std::optional<int> exit_code;
  };
  for (const auto& [input, output, exit_code] : std::vector<Case>{
           {initialize + shutdown + exit + later, frame(k_initialized_answer) + shut_down, 0},
           {initialize + exit + later, frame(k_initialized_answer), 1},
           {exit + later, "", 1},
           {initialize + shutdown, frame(k_initialized_answer) + shut_down, std::nullopt},
           {"", "", std::nullopt},
       }) {
    SCOPED_TRACE(input);
    const Served served = serve_with(input, [](Task task) { task(); });
    EXPECT_EQ(served.output, output);
    EXPECT_EQ(served.exit_code, exit_code);
  }
}

TEST(LspServer, ExitsWhileChecksAreStillRunning) {
  // Checks that never end: five documents fill every handler place and one more waits.
  std::vector<Task> never_run;
  std::vector<std::string> messages = {request(1, "initialize")};
  for (int i = 0; i < 5; ++i) {
    messages.push_back(did_open(fmt::format("file:///w/{}.ipynb", i), k_notebook));
  }
  messages.push_back(request(2, "shutdown"));
  messages.push_back(notification("exit", nullptr));
  const Served served = serve_with(
      frames(messages), [&never_run](Task task) { never_run.push_back(std::move(task)); });
  EXPECT_EQ(served.output,
            frames({k_initialized_answer, R"({"jsonrpc":"2.0","id":2,"result":null})"}));
  EXPECT_EQ(served.exit_code, 0);
}

class LspServerFiles : public testing::Test {
protected:
  void SetUp() override {
    m_dir = temp_directory() / fmt::format("dorv-lsp-{}", ::getpid());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string write(const std::string& name, const std::string& text) {
    // Binary mode writes the bytes as given, so the invalid-UTF-8 file holds exactly one 0xFF
    // byte.
    std::ofstream(m_dir / name, std::ios::binary) << text;
    return "file://" + (m_dir / name).string();
  }

  std::filesystem::path m_dir;
};

// Only two of the ten events are published. The first is plain. The second is escaped, whose %20
// decodes to the space in "b c.ipynb"; it gives that file's upgrade notice under the URI as sent.
// A missing file, an upper-case .IPYNB extension, a .py file, invalid UTF-8, a FIFO, an untitled:
// URI and names carrying a NUL, raw or as %00, give nothing.
TEST_F(LspServerFiles, ChecksTheWatchedNotebookFilesThatCanBeRead) {
  const std::string plain = write("a.ipynb", k_notebook);
  const std::string blank = write("b c.ipynb", k_old_notebook);
  const std::string escaped = "file://" + (m_dir / "b%20c.ipynb").string();
  const std::string upper = write("d.IPYNB", k_notebook);
  const std::string script = write("e.py", k_notebook);
  const std::string not_utf8 = write("f.ipynb", "\xFF");
  ASSERT_EQ(::mkfifo((m_dir / "g.ipynb").c_str(), 0600), 0);
  const std::string fifo = "file://" + (m_dir / "g.ipynb").string();
  const std::string deleted = "file://" + (m_dir / "h.ipynb").string();
  // The system would stop reading the name at a NUL and open "notes.json".
  const std::string notes = write("notes.json", k_notebook);
  const std::string raw_nul = notes + std::string(1, '\0') + ".ipynb";
  const std::string escaped_nul = notes + "%00.ipynb";
  const std::string input = frames({
      request(1, "initialize"),
      watched({deleted, upper, plain, script, not_utf8, fifo, escaped, "untitled:x.ipynb", raw_nul,
               escaped_nul}),
  });
  EXPECT_EQ(serve(input), frames({
                              k_initialized_answer,
                              published(plain, k_missing_diagnostic),
                              published(escaped, k_upgrade_diagnostic),
                          }));
  // `blank` is reached only through `escaped`; this keeps its URI in use.
  EXPECT_FALSE(blank.empty());
}

} // namespace
} // namespace dorv::lsp
