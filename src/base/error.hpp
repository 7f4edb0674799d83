#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/memory_reserve.hpp"

namespace dorv {

// The program's one error type: a chain of messages, outermost first (context lines, then the
// underlying message, then its causes), and a stack trace when the environment asks for one.
class Error : public std::exception {
public:
  explicit Error(std::string message);
  Error(std::string message, std::vector<std::string> causes);

  // Puts `line` in front of the chain: the step that failed, named on the way out.
  void add_context(std::string line);

  const std::vector<std::string>& chain() const { return m_chain; }
  const std::string& message() const { return m_chain.front(); }
  const std::optional<std::string>& backtrace() const { return m_backtrace; }
  const char* what() const noexcept override { return m_chain.front().c_str(); }

  // The levels of the chain joined by `separator`, as tools that answer in one line show it.
  std::string joined(std::string_view separator) const;

private:
  std::vector<std::string> m_chain;
  std::optional<std::string> m_backtrace;
};

[[noreturn]] void fail(std::string message);

template <typename... Args>
[[noreturn]] void failf(fmt::format_string<Args...> format, Args&&... args) {
  fail(fmt::format(format, std::forward<Args>(args)...));
}

// Turns any exception in flight into an `Error` (library exceptions keep their text).
Error current_exception_as_error();

// Runs `step`; when it fails, the error leaves with `context` as its new outermost line. A step
// does not begin once memory has run out (see `check_memory_reserve`).
template <typename F>
auto with_context(std::string context, F&& step) -> std::invoke_result_t<F> {
  try {
    check_memory_reserve();
    return std::forward<F>(step)();
  } catch (...) {
    Error error = current_exception_as_error();
    error.add_context(std::move(context));
    throw error;
  }
}

// A broken internal invariant: writes the stop notice on standard error and exits with 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Names the calling thread in stop notices.
void set_thread_name(std::string name);

#define DORV_ASSERT(condition)                                                                     \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      ::dorv::panic("assertion failed: " #condition);                                             \
    }                                                                                              \
  } while (false)

} // namespace dorv
