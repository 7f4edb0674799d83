/*
 * Splits a URI into scheme, authority and path without allocating, then, for "file" URIs, decodes
 * percent escapes into a local filesystem path. split_uri returns views into the caller's string,
 * so uri_path's result lives only as long as that string does. file_uri_path refuses any URI whose
 * decoded path could make the system open a file other than the one the URI spells.
 */
#include "lsp/uri.hpp"
#include "base/text.hpp"

#include <string>

namespace dorv::lsp {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UriParts {
  std::string_view scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
};

std::optional<UriParts> split_uri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(uri.front())) {
    return std::nullopt;
  }
  for (const char c : uri.substr(0, colon)) {
    if (!is_scheme_char(c)) {
      return std::nullopt;
    }
  }
  UriParts parts{uri.substr(0, colon), std::nullopt, {}};
  std::string_view rest = uri.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    parts.authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  parts.path = rest;
  return parts;
}

} // namespace

std::optional<std::string_view> uri_path(std::string_view uri) {
  const auto parts = split_uri(uri);
  if (!parts) {
    return std::nullopt;
  }
  return parts->path;
}

std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
  const auto parts = split_uri(uri);
  if (!parts || !equals_ignoring_ascii_case(parts->scheme, "file")) {
    return std::nullopt;
  }
  // An empty authority, or "localhost" in any case, means this machine.
  if (parts->authority && !parts->authority->empty() &&
      !equals_ignoring_ascii_case(*parts->authority, "localhost")) {
    return std::nullopt;
  }
  if (!parts->path.starts_with('/')) {
    return std::nullopt;
  }
  std::string decoded;
  const std::string_view path = parts->path;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\0') {
      return std::nullopt;
    }
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    // Two characters must follow the "%": for "/a%2" the size is 4, and at i = 2 we get 2 + 2 >=
    // 4, so it fails.
    if (i + 2 >= path.size()) {
      return std::nullopt;
    }
    const int high = hex_digit_value(path[i + 1]);
    const int low = hex_digit_value(path[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // For example, "%C3" gives 12 * 16 + 3 = 195, a single byte that is not valid UTF-8 on its
    // own.
    const char byte = static_cast<char>(high * 16 + low);
    // A "/" inside a name cannot stand in a local path, nor can a NUL anywhere: the system
    // would read the name only up to it and open another file.
    if (byte == '/' || byte == '\0') {
      return std::nullopt;
    }
    decoded.push_back(byte);
    i += 2;
  }
  return std::filesystem::path(std::move(decoded));
}

} // namespace dorv::lsp
