#pragma once

#include <string_view>

namespace dorv {

// Whether `id` has the 36-character lower-case hyphenated form of a random (version 4, RFC 4122
// variant) UUID. For tests of the code that generates ids.
inline bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == id.npos) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (hyphen ? id[i] != '-' : !hex) {
      return false;
    }
  }
  return true;
}

} // namespace dorv
