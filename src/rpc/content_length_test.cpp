#include "rpc/content_length.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dorv::rpc {
namespace {

// What the decoder makes of `input` fed in pieces of `piece` bytes: each body in angle brackets,
// then "error" or "end" (or "more" when it waits for bytes that never come).
std::string decode(std::string_view input, std::size_t piece, bool finish = true) {
  ContentLengthDecoder decoder;
  std::string out;
  std::string body;
  std::size_t fed = 0;
  while (true) {
    const auto status = decoder.next(body);
    if (status == ContentLengthDecoder::Status::body) {
      out += "<" + body + ">";
      continue;
    }
    if (status == ContentLengthDecoder::Status::header_error) {
      return out + "error";
    }
    if (status == ContentLengthDecoder::Status::end) {
      return out + "end";
    }
    if (fed < input.size()) {
      decoder.feed(input.substr(fed, piece));
      fed += std::min(piece, input.size() - fed);
    } else if (finish) {
      decoder.finish();
      finish = false;
    } else {
      return out + "more";
    }
  }
}

TEST(ContentLengthDecoder, CutsBodiesOut) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "end"},
      {"Content-Length: 2\r\n\r\n{}Content-Length: 3\r\n\r\n[1]", "<{}><[1]>end"},
      {"Content-Length:0\r\n\r\n", "<>end"},
      {"Content-Length: 4 \r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\nnull",
       "<null>end"},
      {"Content-Type: x; CHARSET=\"UTF8\"\r\nContent-Length: 1\r\n\r\n1", "<1>end"},
      // The body is counted in bytes: "é" is two.
      {"Content-Length: 4\r\n\r\n\"\xC3\xA9\"", "<\"\xC3\xA9\">end"},
      // Cut short by the end of input.
      {"Content-Length: 5\r\n\r\n{}", "end"},
      {"Content-Length: 5\r\n", "end"},
      {"Content-Length: 2\r\n\r\n{}Content-Length: 2\r\nX: 1\r\n\r\n{}", "<{}>error"},
      {"content-length: 2\r\n\r\n{}", "error"},
      {"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "error"},
      {"Content-Length: 2\r\nContent-Type: a; charset=latin1\r\n\r\n{}", "error"},
      {"Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}", "error"},
      {"Content-Length: 2\r\nContent-Type: a; charset=utf-8\r\nContent-Type: a\r\n\r\n{}", "error"},
      {"Content-Length: -2\r\n\r\n{}", "error"},
      {"Content-Length: 0x2\r\n\r\n{}", "error"},
      {"Content-Length: \r\n\r\n{}", "error"},
      {"Content-Length: 99999999999999999999999\r\n\r\n{}", "error"},
      {"Content-Length: 2\n\n{}", "error"},
      {"\r\n", "error"},
      {"{\"jsonrpc\": \"2.0\"}\r\n\r\n", "error"},
  };
  for (const auto& [input, want] : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, input.size() + 1}) {
      SCOPED_TRACE(input + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(decode(input, piece), want);
    }
  }
}

TEST(ContentLengthDecoder, WaitsForTheRestOfAMessage) {
  EXPECT_EQ(decode("Content-Length: 2\r\n\r\n{", 100, false), "more");
  EXPECT_EQ(decode("Content-Len", 100, false), "more");
  // A header line that never ends is refused before it fills memory.
  EXPECT_EQ(decode(std::string(5000, 'x'), 100, false), "error");
}

TEST(ContentLengthDecoder, AHeaderLineOfTheLongestLengthReadsInAnyPieces) {
  // Header lines of up to 4096 bytes are read; the count is padded with zeros to reach that.
  const auto header_line = [](std::size_t length) {
    const std::string name = "Content-Length: ";
    return name + std::string(length - name.size() - 1, '0') + "2";
  };
  const std::vector<std::pair<std::string, std::string>> cases{
      {header_line(4096), "<{}>end"},
      {header_line(4097), "error"},
  };
  for (const auto& [line, want] : cases) {
    const std::string input = line + "\r\n\r\n{}";
    // line.size() + 1 cuts between the "\r" and the "\n" that end the line.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, line.size(), line.size() + 1,
                                    input.size() + 1}) {
      SCOPED_TRACE(std::to_string(line.size()) + " bytes in pieces of " + std::to_string(piece));
      EXPECT_EQ(decode(input, piece), want);
    }
  }
}

TEST(ContentLengthFrame, WritesTheByteCountAndTheCompactBody) {
  OrderedJson message = OrderedJson::object();
  message["jsonrpc"] = "2.0";
  message["result"] = "é";
  EXPECT_EQ(content_length_frame(message),
            "Content-Length: 31\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":\"\xC3\xA9\"}");
}

} // namespace
} // namespace dorv::rpc
