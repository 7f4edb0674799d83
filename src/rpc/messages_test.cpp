/*
 * Tests `read_message` by reducing each outcome, message or failure, to one line of text and
 * comparing it with the expected line. The writers are tested on their exact compact output, which
 * also fixes member order and string escaping.
 */
#include "rpc/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dorv::rpc {
namespace {

// A read message or failure in one line, for comparing whole outcomes.
std::string outcome_text(std::string_view line) {
  const auto message = read_message(line);
  if (!message) {
    // A failure shows its method, or "-" when there is none, and `has_id`.
    return fmt::format("failure method={} has_id={}", message.error().method.value_or("-"),
                       message.error().has_id);
  }
  // Indexed by the enum's value, so this relies on `MessageKind` declaring request, notification
  // and response in that order.
  const char* kinds[] = {"request", "notification", "response"};
  // A response shows an empty method and params=null, because `read_message` leaves those fields
  // at their defaults.
  return fmt::format("{} id={} method={} params={}", kinds[static_cast<int>(message->kind)],
                     write_compact(OrderedJson(message->id)), message->method,
                     write_compact(OrderedJson(message->params)));
}

TEST(ReadMessage, KindsAndFailures) {
  // Trailing text after a valid object fails the parse itself, so that case reports no method even
  // though "method" was "x". A wrong or missing "jsonrpc", or an id of 1.5 or null, fails after
  // parsing and still reports the method and has_id=true.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request id=1 method=ping params=null"},
      {R"({"jsonrpc":"2.0","id":"a","method":"m","params":{"x":[1]}})",
       R"(request id="a" method=m params={"x":[1]})"},
      {R"({"jsonrpc":"2.0","method":"n","params":[]})", "notification id=null method=n params=[]"},
      {R"({"jsonrpc":"2.0","id":-4,"result":{}})", "response id=-4 method= params=null"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":1,"message":"x"}})",
       "response id=2 method= params=null"},
      {"", "failure method=- has_id=false"},
      {"[]", "failure method=- has_id=false"},
      {R"({"jsonrpc":"2.0","id":1})", "failure method=- has_id=true"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "failure method=ping has_id=true"},
      {R"({"id":1,"method":"ping"})", "failure method=ping has_id=true"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "failure method=ping has_id=true"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "failure method=ping has_id=true"},
      {R"({"jsonrpc":"2.0","method":7})", "failure method=- has_id=false"},
      {R"({"jsonrpc":"2.0","method":"x"} junk)", "failure method=- has_id=false"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(outcome_text(line), want);
  }
}

TEST(WriteMessages, CompactEnvelopesInDeclaredOrder) {
  // The members appear as jsonrpc, id, result because that is the order the builder sets them in.
  EXPECT_EQ(write_compact(result_message(Json(3), OrderedJson::object())),
            R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(write_compact(error_message(Json("q"), k_method_not_found, "prompts/get")),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"prompts/get"}})");
}

TEST(WriteMessages, StringsEscapeOnlyQuotesBackslashesAndControls) {
  OrderedJson value = OrderedJson::object();
  value["t"] = "a\"b\\c\n\t\x01\x7f é — /";
  value["n"] = OrderedJson::array({1, -2, 1.5, true, nullptr});
  EXPECT_EQ(write_compact(value),
            "{\"t\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f é — /\",\"n\":[1,-2,1.5,true,null]}");
}

} // namespace
} // namespace dorv::rpc
