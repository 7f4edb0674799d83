#pragma once

// What every fuzz target shares: the check that ends the run when a property fails, and the
// ways its input is cut into parts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "notebook/metadata.hpp"

namespace dorv::fuzz {

// Where the failure reports go. The libraries write their own warnings (an unreadable output,
// say) on standard error; a target that would drown the log in them sends those elsewhere.
inline FILE*& report_stream() {
  static FILE* stream = stderr;
  return stream;
}

inline void quiet_library_warnings() {
  report_stream() = stderr;
  if (FILE* null = std::fopen("/dev/null", "w")) {
    stderr = null;
  }
}

// A target's start-up that sends the libraries' warnings nowhere.
#define DORV_FUZZ_QUIET_LIBRARY_WARNINGS()                                                      \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                         \
    ::dorv::fuzz::quiet_library_warnings();                                                    \
    return 0;                                                                                  \
  }

// Ends the run as a crash, so libFuzzer keeps the input that broke the property.
[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail = {}) {
  std::fprintf(report_stream(), "property failed: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) {
    std::fprintf(report_stream(), "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(report_stream());
  std::abort();
}

#define DORV_FUZZ_CHECK(condition, ...)                                                       \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      ::dorv::fuzz::property_failed(#condition __VA_OPT__(, ) __VA_ARGS__);                    \
    }                                                                                          \
  } while (false)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every byte 0xFF, a byte that UTF-8 text never holds, so seeds made of real
// texts keep their parts apart.
inline std::vector<std::string_view> split_parts(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = input.find('\xFF', start);
    if (cut == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, cut - start));
    start = cut + 1;
  }
}

// The part at `index`, or the empty text when the input has fewer parts.
inline std::string_view part(const std::vector<std::string_view>& parts, std::size_t index) {
  return index < parts.size() ? parts[index] : std::string_view{};
}

// Whether every part of the cell record in `metadata` reads: no "dorv" key, or an object none of
// whose parts has the wrong form (such a record reads as one with no parts).
inline bool record_reads(const Json& metadata) {
  const auto dorv = metadata.find("dorv");
  if (dorv == metadata.end()) {
    return true;
  }
  const auto record = read_dorv_data(metadata);
  if (!dorv->is_object() || !record) {
    return false;
  }
  const auto held = [&](const char* key) {
    const auto it = dorv->find(key);
    return it != dorv->end() && !it->is_null();
  };
  return held("fixtures") == record->fixtures.has_value() &&
         held("diff") == record->diff.has_value() && held("test") == record->test.has_value() &&
         held("shas") == record->shas.has_value();
}

// The message chain of a failure, for reports.
inline std::string describe(const Error& error) {
  std::string text;
  for (const auto& line : error.chain()) {
    text += line;
    text += '\n';
  }
  return text;
}

} // namespace dorv::fuzz
