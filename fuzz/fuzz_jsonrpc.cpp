// JSON-RPC messages and file URIs, as the two servers read them.
// Input: a message text, a byte 0xFF, a URI.
// - A text that reads as a message, written again in compact form, reads as the same message;
//   the answer to it goes out as one line and, framed for a Content-Length peer, reads back.
// - A file URI names an absolute path without a NUL byte, and that path, written as a file URI
//   with every byte but letters, digits, "/", "-", ".", "_" and "~" escaped, names it again.

#include "fuzz_support.hpp"
#include "lsp/uri.hpp"
#include "rpc/content_length.hpp"
#include "rpc/line_framing.hpp"
#include "rpc/messages.hpp"

using namespace dorv;

namespace {

OrderedJson message_json(const rpc::Message& message) {
  OrderedJson json = OrderedJson::object();
  json["jsonrpc"] = "2.0";
  if (message.kind != rpc::MessageKind::notification) {
    json["id"] = OrderedJson(message.id);
  }
  if (message.kind == rpc::MessageKind::response) {
    json["result"] = nullptr;
  } else {
    json["method"] = message.method;
    if (!message.params.is_null()) {
      json["params"] = OrderedJson(message.params);
    }
  }
  return json;
}

void check_message(std::string_view text) {
  const auto message = rpc::read_message(text);
  if (!message) {
    return;
  }
  DORV_FUZZ_CHECK(message->id.is_null() == (message->kind == rpc::MessageKind::notification));
  const std::string written = rpc::write_compact(message_json(*message));
  const auto again = rpc::read_message(written);
  DORV_FUZZ_CHECK(again.has_value(), written);
  DORV_FUZZ_CHECK(again->kind == message->kind && again->id == message->id &&
                      again->method == message->method && again->params == message->params,
                  written);

  const OrderedJson answer = rpc::result_message(message->id, OrderedJson(message->params));
  const std::string line = rpc::line_frame(answer);
  DORV_FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  rpc::ContentLengthDecoder decoder;
  decoder.feed(rpc::content_length_frame(answer));
  decoder.finish();
  std::string body;
  DORV_FUZZ_CHECK(decoder.next(body) == rpc::ContentLengthDecoder::Status::body);
  DORV_FUZZ_CHECK(body + "\n" == line, body);
}

std::string file_uri(const std::string& path) {
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri.push_back(c);
    } else {
      constexpr char k_hex[] = "0123456789ABCDEF";
      uri += '%';
      uri += k_hex[byte >> 4];
      uri += k_hex[byte & 15];
    }
  }
  return uri;
}

void check_uri(std::string_view uri) {
  if (const auto path = lsp::uri_path(uri); path && !path->empty()) {
    DORV_FUZZ_CHECK(path->data() >= uri.data() &&
                    path->data() + path->size() <= uri.data() + uri.size());
  }
  const auto path = lsp::file_uri_path(uri);
  if (!path) {
    return;
  }
  const std::string& native = path->native();
  DORV_FUZZ_CHECK(path->is_absolute(), native);
  DORV_FUZZ_CHECK(native.find('\0') == std::string::npos, std::string(uri));
  const std::string again = file_uri(native);
  DORV_FUZZ_CHECK(lsp::file_uri_path(again) == *path, again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size));
  check_message(fuzz::part(parts, 0));
  check_uri(fuzz::part(parts, 1));
  return 0;
}
