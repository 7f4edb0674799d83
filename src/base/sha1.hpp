#pragma once

#include <string>
#include <string_view>

namespace dorv {

// The SHA-1 digest of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

} // namespace dorv
