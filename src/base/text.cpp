/*
 * Byte-level UTF-8 and text helpers built around one test, utf8_sequence_length, of what a
 * well-formed sequence is: it rejects overlong forms, surrogates and values above U+10FFFF.
 * Validation, lossy repair, decoding and trimming all rely on that one test. decode_at turns a
 * sequence into a code point, or turns a malformed byte into U+FFFD and a one-byte step, and the
 * trimmer walks code points from both ends with it. The remaining functions split, join, compare
 * and quote text and share no state.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dorv {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    return 1;
  }
  // The bounds check makes a sequence that is cut off by the end of the text give 0, instead of
  // reading past the end.
  const auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because their two-byte forms could only encode values below 0x80,
  // which one byte already holds.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return continuation(i + 1) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) {
      return 0;
    }
    const unsigned char b1 = byte(i + 1);
    // E0 followed by a byte below A0 would be an overlong form of a value below U+0800. ED
    // followed by a byte above 9F would encode a surrogate, so ED A0 80 gives 0.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
      return 0;
    }
    const unsigned char b1 = byte(i + 1);
    // F0 followed by a byte below 90 is overlong, below U+10000. F4 followed by a byte above 8F
    // goes beyond U+10FFFF: F4 90 80 80 would be U+110000.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
      return 0;
    }
    return 4;
  }
  // Lone continuation bytes (0x80 to 0xBF) and the lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF fall
  // through every range to here.
  return 0;
}

// Decodes the code point at `i` of valid UTF-8, advancing `i`.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
  };
  const std::size_t length = utf8_sequence_length(s, i);
  char32_t cp = 0;
  switch (length) {
  case 1:
    cp = b(i);
    break;
  case 2:
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    break;
  case 3:
    cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    break;
  case 4:
    cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
    break;
  // A malformed byte becomes U+FFFD and moves `i` on by exactly one byte, so a caller scanning
  // forward always makes progress.
  default:
    cp = 0xFFFD;
    i += 1;
    return cp;
  }
  i += length;
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

} // namespace

// The width is chosen by magnitude: one byte below 0x80, two below 0x800, three below 0x10000,
// else four. Example: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Skip eight ASCII bytes at a time; notebooks are mostly ASCII.
    while (i + 8 <= bytes.size()) {
      // memcpy reads the eight bytes with no alignment or aliasing concerns. The mask tests the
      // high bit of every byte, so any non-ASCII byte stops the fast path, and the byte loop below
      // meets it.
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    if (i >= bytes.size()) {
      break;
    }
    // Skip ASCII quickly; notebooks are mostly ASCII.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    // Only at a non-ASCII lead is a whole sequence checked and skipped; the word-at-a-time scan
    // then resumes.
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Valid input fills the reservation exactly. Each replacement adds three bytes in place of the
  // one or more bytes it stands for.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a would-be sequence, as decoders do.
      ++i;
      // Continuation bytes that do not themselves start a valid sequence are swallowed into the
      // same U+FFFD. Example: E2 82 41 gives one U+FFFD, then 'A'.
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
             utf8_sequence_length(bytes, i) == 0) {
        ++i;
      }
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    // A malformed byte decodes to U+FFFD, which is not white space, so the leading scan stops
    // there.
    if (!is_white_space(decode_at(text, next))) {
      break;
    }
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t begin = end - 1;
    // Walks back over continuation bytes to a lead byte, and never goes below start.
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t probe = begin;
    // probe != end catches a last code point whose decoded length does not reach end exactly, such
    // as trailing malformed bytes. Trimming then stops instead of cutting into them.
    if (!is_white_space(decode_at(text, probe)) || probe != end) {
      break;
    }
    end = begin;
  }
  return text.substr(start, end - start);
}

// Each separator ends one piece and starts the next, so n separators give n+1 pieces. Example: "a,
// ,b" split at ',' gives "a", "", "b". The empty text gives one empty piece.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    const std::string_view piece =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    pieces.emplace_back(trim_unicode_whitespace(piece));
    if (at == std::string_view::npos) {
      break;
    }
    start = at + 1;
  }
  return pieces;
}

std::vector<std::string> split_lines_after_newline(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t at = text.find('\n', start);
    // Example: "a\nb" gives "a\n" and "b"; "a\n" gives only "a\n", because the loop stops at the
    // text's size.
    const std::size_t end = at == std::string_view::npos ? text.size() : at + 1;
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Only A to Z fold. Every other byte, including each byte of a multi-byte sequence, must match
    // exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  // Summing the sizes first lets a single reservation hold the whole result.
  std::size_t size = 0;
  for (const auto& piece : pieces) {
    size += piece.size();
  }
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces) {
    out += piece;
  }
  return out;
}

std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // The empty text skips this branch and becomes '', so it still stands as one word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    // Inside single quotes only the quote itself is special. Each quote therefore closes the
    // string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  word += "'";
  return word;
}

std::string shell_path_word(std::string_view path) {
  // Example: -rf becomes ./-rf, which is made only of plain characters and stays unquoted.
  if (!path.empty() && path.front() == '-') {
    return shell_word("./" + std::string(path));
  }
  return shell_word(path);
}

} // namespace dorv
