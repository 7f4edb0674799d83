#pragma once

#include <string>

namespace dorv {

// A random UUID version 4, 36 characters, lower-case, hyphenated 8-4-4-4-12.
std::string generate_uuid_v4();

} // namespace dorv
