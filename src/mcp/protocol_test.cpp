/*
 * Tests that read_incoming_line sorts each input line into a message, a skipped line or an
 * unreadable line, and that negotiate_protocol_version keeps a requested version only when it
 * sorts before the server's. Each test runs a table of input and expected pairs through one call.
 * SCOPED_TRACE names the failing input. kind_of turns the variant into one comparable string, so
 * every expected outcome can be written as text.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

namespace dorv::mcp {
namespace {

// Flattens the three alternatives into one string: "skipped", "unreadable", or describe_message's
// words for a message, such as `request "ping" (id 1)`.
std::string kind_of(std::string_view line) {
  const IncomingLine incoming = read_incoming_line(line);
  if (std::holds_alternative<SkippedLine>(incoming)) {
    return "skipped";
  }
  if (std::holds_alternative<UnreadableLine>(incoming)) {
    return "unreadable";
  }
  return describe_message(std::get<rpc::Message>(incoming));
}

// The last two cases show that the method name is looked at before the id. An array id makes a
// line of an undefined method unreadable, yet the same line under "notifications/" is only
// skipped. A `ping` without an id is unreadable rather than a notification.
TEST(ReadIncomingLine, MessagesSkippedLinesAndUnreadableLines) {
  const std::pair<const char*, const char*> cases[] = {
      // Requests of the protocol, with and without the params they take.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"(request "ping" (id 1))"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", "unreadable"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       R"(request "initialize" (id 1))"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x","capabilities":{}}})",
       "unreadable"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"t"}})",
       R"(request "tools/call" (id "a"))"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":null}})",
       R"(request "tools/call" (id 2))"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{}}})", "unreadable"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":[]}})",
       "unreadable"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"c"}})",
       R"(request "tools/list" (id 2))"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":1}})", "unreadable"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"file:///x"}})",
       R"(request "resources/read" (id 3))"},
      {R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"loud"}})",
       "unreadable"},
      // Requests of methods the server does not offer are answered; those under
      // "notifications/" are passed over.
      {R"({"jsonrpc":"2.0","id":4,"method":"tasks/get","params":5})",
       R"(request "tasks/get" (id 4))"},
      {R"({"jsonrpc":"2.0","id":4,"method":"x/y"})", R"(request "x/y" (id 4))"},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/x"})", "skipped"},
      // Notifications.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"(notification "notifications/initialized")"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
       R"(notification "notifications/cancelled")"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", "unreadable"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":0.5}})",
       R"(notification "notifications/progress")"},
      {R"({"jsonrpc":"2.0","method":"notifications/unknown"})", "skipped"},
      {R"({"jsonrpc":"2.0","method":"custom/thing","params":{}})", "skipped"},
      {R"({"method":"custom/thing"})", "skipped"},
      // A request's method without an id is no message.
      {R"({"jsonrpc":"2.0","method":"ping"})", "unreadable"},
      {R"({"jsonrpc":"2.0","method":"roots/list"})", "unreadable"},
      // Answers from the client.
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", "response (id 9)"},
      // Lines that do not read at all.
      {"", "unreadable"},
      {"   ", "unreadable"},
      {"{", "unreadable"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"custom/thing"})", "unreadable"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"notifications/x"})", "skipped"},
  };
  // All cases share one EXPECT, so the trace holds the line itself, to tell which row failed.
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(kind_of(line), want);
  }
}

// The comparison is bytewise, not by date. "2025-06-1" is a prefix of "2025-06-18", so it sorts
// first and comes back unchanged. "latest" starts with 'l', which sorts after '2', so it gets the
// server's version. The empty string sorts before everything and is returned as is. An equal
// version returns the server's own.
TEST(NegotiateProtocolVersion, EarlierVersionsComeBackUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"},
      {"2025-06-19", "2025-06-18"},
      {"2026-01-01", "2025-06-18"},
      {"latest", "2025-06-18"},
      {"", ""},
      {"2025-06-1", "2025-06-1"},
  };
  for (const auto& [requested, want] : cases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(negotiate_protocol_version(requested), want);
  }
}

} // namespace
} // namespace dorv::mcp
