/*
 * Builds errors as a chain of messages, outermost context first, with an optional backtrace taken
 * when each error is made. It turns whatever exception is in flight into such an error. It also
 * reports a panic on standard error, naming the calling thread, then ends the process with status
 * 101.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <mutex>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace dorv {
namespace {

// Errors carry a trace when DORV_LIB_BACKTRACE asks for one; when it is unset, DORV_BACKTRACE
// decides. Any value but "0" switches capture on. Read once per process.
bool backtrace_wanted() {
  static const bool wanted = [] {
    const char* specific = std::getenv("DORV_LIB_BACKTRACE");
    const char* general = std::getenv("DORV_BACKTRACE");
    const char* value = specific != nullptr ? specific : general;
    // An empty value switches capture on too, since only the exact text "0" is refused.
    return value != nullptr && std::strcmp(value, "0") != 0;
  }();
  return wanted;
}

std::optional<std::string> capture_backtrace() {
  if (!backtrace_wanted()) {
    return std::nullopt;
  }
  // At most 64 frames are kept, so deeper callers are left out of the trace.
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  // backtrace_symbols returns one allocated block, hence the single free; when it returns null,
  // each frame prints as "?".
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += fmt::format("{:>4}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return text;
}

thread_local std::string t_thread_name;

} // namespace

Error::Error(std::string message) : m_chain{std::move(message)}, m_backtrace(capture_backtrace()) {}

Error::Error(std::string message, std::vector<std::string> causes)
    : m_chain{std::move(message)}, m_backtrace(capture_backtrace()) {
  for (auto& cause : causes) {
    m_chain.push_back(std::move(cause));
  }
}

// Context goes in front, so joined gives the outermost explanation first and the original message
// last.
void Error::add_context(std::string line) { m_chain.insert(m_chain.begin(), std::move(line)); }

std::string Error::joined(std::string_view separator) const {
  std::string text;
  for (std::size_t i = 0; i < m_chain.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += m_chain[i];
  }
  return text;
}

void fail(std::string message) { throw Error(std::move(message)); }

// Must be called inside a catch block: the bare rethrow needs an exception in flight, or
// std::terminate is called.
Error current_exception_as_error() {
  try {
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return Error("memory allocation failed");
  } catch (const nlohmann::json::exception& error) {
    return Error(error.what());
  } catch (const std::exception& error) {
    return Error(error.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }

void panic(std::string_view message, std::source_location where) {
  static std::mutex mutex;
  // A second panicking thread waits here and never writes, because the first ends the process
  // while still holding the lock.
  std::scoped_lock lock(mutex);
  const std::string name = t_thread_name.empty() ? "<unnamed>" : t_thread_name;
  const std::string notice =
      fmt::format("\nthread '{}' ({}) panicked at {}:{}:{}:\n{}\nnote: run with "
                  "`DORV_BACKTRACE=1` environment variable to display a backtrace\n",
                  name, static_cast<long>(::syscall(SYS_gettid)), where.file_name(), where.line(),
                  where.column(), message);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  // _Exit skips the flushing that exit would do, so both streams are flushed first to keep earlier
  // output.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

} // namespace dorv
