// The Content-Length reader gives the same bodies and the same ending whether the bytes arrive
// at once or in pieces, and the bodies it gives, framed again, read back as themselves. The
// input's first byte chooses the piece sizes (1 to 16 bytes, or 1 to 4096 for the rest).

#include "fuzz_support.hpp"
#include "rpc/content_length.hpp"

using namespace dorv;
using rpc::ContentLengthDecoder;

namespace {

struct Outcome {
  std::vector<std::string> bodies;
  ContentLengthDecoder::Status last = ContentLengthDecoder::Status::end;
};

// Takes every body ready now; gives false once the reader has stopped for good.
bool drain(ContentLengthDecoder& decoder, Outcome& outcome) {
  while (true) {
    std::string body;
    const auto status = decoder.next(body);
    if (status == ContentLengthDecoder::Status::body) {
      outcome.bodies.push_back(std::move(body));
      continue;
    }
    outcome.last = status;
    return status == ContentLengthDecoder::Status::need_more;
  }
}

Outcome decode_whole(std::string_view bytes) {
  ContentLengthDecoder decoder;
  decoder.feed(bytes);
  decoder.finish();
  Outcome outcome;
  drain(decoder, outcome);
  return outcome;
}

Outcome decode_in_pieces(std::string_view bytes, std::size_t largest_piece, std::uint8_t seed) {
  ContentLengthDecoder decoder;
  Outcome outcome;
  std::uint32_t state = seed | 1u;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = 1 + (state >> 8) % largest_piece;
    decoder.feed(bytes.substr(pos, piece));
    pos += std::min(piece, bytes.size() - pos);
    if (!drain(decoder, outcome)) {
      break;
    }
  }
  decoder.finish();
  drain(decoder, outcome);
  return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t control = data[0];
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  const Outcome whole = decode_whole(bytes);
  DORV_FUZZ_CHECK(whole.last != ContentLengthDecoder::Status::need_more);
  const Outcome pieces = decode_in_pieces(bytes, (control & 1) ? 16 : 4096, control);
  DORV_FUZZ_CHECK(pieces.bodies == whole.bodies);
  DORV_FUZZ_CHECK(pieces.last == whole.last);

  std::string framed;
  for (const auto& body : whole.bodies) {
    framed += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  const Outcome again = decode_whole(framed);
  DORV_FUZZ_CHECK(again.bodies == whole.bodies);
  DORV_FUZZ_CHECK(again.last == ContentLengthDecoder::Status::end);
  return 0;
}
