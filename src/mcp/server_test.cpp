#include "mcp/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "base/memory_testing.hpp"
#include "dorv_version.hpp"

namespace dorv::mcp {
namespace {

constexpr std::string_view k_input =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_cell","arguments":{"notebook_path":"nb.ipynb","cell_id":"c1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
    "\n";

// Reads from `fd` up to the line that begins with `last`, or to the end of the output.
std::string read_through(int fd, std::string_view last) {
  std::string text;
  std::size_t line_start = 0;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') {
      if (std::string_view(text).substr(line_start).starts_with(last)) {
        break;
      }
      line_start = text.size();
    }
  }
  return text;
}

// Serves a call of `execute_cell` in a process whose address space has no room left for the
// stack of a thread, so its run gets none, then a ping; prints on standard error what the server
// wrote up to the ping's answer, which the one worker gives after the call's. The input ends only
// then: at its end, answers still being worked out are not written.
[[noreturn]] void serve_without_room_for_a_thread() {
  Runtime runtime(1);
  int input[2];
  int output[2];
  const auto send = [&](std::string_view text) {
    if (::write(input[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::_Exit(3);
    }
  };
  if (::pipe(input) != 0 || ::pipe(output) != 0) {
    std::_Exit(3);
  }
  // The handshake is answered before the limit, so that the server's threads have everything
  // they keep for themselves and the limit meets the call alone.
  const std::size_t handshake_end = k_input.find('\n') + 1;
  send(k_input.substr(0, handshake_end));
  std::thread server([&] { run_mcp_server(runtime, input[0], output[1]); });
  std::string answers = read_through(output[0], R"({"jsonrpc":"2.0","id":0)");
  // Room for the messages, not for the 8 MB stack of another thread.
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const auto limit = static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) +
                                         (std::size_t{1} << 20));
  const rlimit address_space{limit, limit};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) {
    std::_Exit(3);
  }
  send(k_input.substr(handshake_end));
  // The call and the ping are answered by different threads, in either order; both are read and
  // shown in one order, the call's answer first.
  std::string rest = read_through(output[0], R"({"jsonrpc":"2.0","id":"p")");
  if (rest.find(R"("id":1,)") == std::string::npos) {
    rest += read_through(output[0], R"({"jsonrpc":"2.0","id":1,)");
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < rest.size();) {
    const std::size_t end = rest.find('\n', start) + 1;
    lines.push_back(rest.substr(start, end - start));
    start = end;
  }
  std::sort(lines.begin(), lines.end(), std::greater<>());
  for (const auto& line : lines) {
    answers += line;
  }
  ::close(input[1]);
  server.join();
  runtime.shutdown();
  std::fputs(answers.c_str(), stderr);
  std::_Exit(0);
}

// `text` as an extended regular expression that matches it alone.
std::string whole_text_regex(std::string_view text) {
  std::string regex = "^";
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      regex.push_back('\\');
    }
    regex.push_back(c);
  }
  return regex + "$";
}

// A tool whose run cannot have a thread is answered with why, and serving goes on.
TEST(McpServer, ARunWithoutAThreadIsAnsweredWithTheCause) {
  if (k_address_sanitizer) {
    GTEST_SKIP() << "the address sanitizer maps more than a memory limit allows";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string answers =
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":)"
      R"({"tools":{}},"serverInfo":{"name":"dorv","version":")" +
      std::string(k_version) + "\"}}}\n" +
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"starting a thread for )"
      R"line(blocking work: Resource temporarily unavailable (os error 11)"}})line"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","result":{}})"
      "\n";
  EXPECT_EXIT(serve_without_room_for_a_thread(), testing::ExitedWithCode(0),
              whole_text_regex(answers));
}

} // namespace
} // namespace dorv::mcp
