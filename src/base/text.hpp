#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

bool is_valid_utf8(std::string_view bytes);

// Appends `code_point` (at most U+10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
int hex_digit_value(char c);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without Unicode White_Space characters at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` split at every `separator`, each piece trimmed; empty pieces stay.
std::vector<std::string> split_trimmed(std::string_view text, char separator);

// `text` split after each "\n", the newline kept with its piece; a last piece without a
// newline stands on its own; the empty text gives no piece.
std::vector<std::string> split_lines_after_newline(std::string_view text);

// True when `a` and `b` are equal but for the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The pieces joined with no separator.
std::string join_pieces(const std::vector<std::string>& pieces);

// `text` as one word of a POSIX shell command line: unchanged when it is made only of ASCII
// letters, digits and `@%+=:,./_-`, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view text);

// The path `path` as one word of a shell command line, as `shell_word` gives it; a relative path
// that begins with "-" gets "./" in front, so that no command takes it for an option.
std::string shell_path_word(std::string_view path);

} // namespace dorv
