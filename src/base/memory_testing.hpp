#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace dorv {

// Whether this build runs under the address sanitizer, which maps far more address space than
// any limit `use_up_memory` sets.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool k_address_sanitizer = true;
#else
inline constexpr bool k_address_sanitizer = false;
#endif

// The blocks `use_up_memory` holds, the large ones first.
inline std::vector<void*>& memory_held() {
  static std::vector<void*> held;
  return held;
}

// Limits this process's address space to what it has now and a little more, and takes all of
// that, so that every allocation after the call fails. For tests of what must go on without
// memory; they run it in a process of their own (a death test's child), which it leaves unable to
// allocate. Ends that process with exit code 3 when it cannot set the limit.
inline void use_up_memory() {
  std::vector<void*>& held = memory_held();
  held.reserve(std::size_t{1} << 20);
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  rlimit limit{};
  if (pages == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) {
    std::_Exit(3);
  }
  limit.rlim_cur = pages * page + (std::size_t{16} << 20);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
  }
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    std::_Exit(3);
  }
  for (std::size_t size = std::size_t{1} << 20; size >= 8; size /= 2) {
    while (held.size() < held.capacity()) {
      void* const block = std::malloc(size);
      if (block == nullptr) {
        break;
      }
      held.push_back(block);
    }
  }
}

// Gives back `megabytes` of what `use_up_memory` took, as room for the step a test runs next.
inline void free_memory(std::size_t megabytes) {
  std::vector<void*>& held = memory_held();
  for (std::size_t i = 0; i < megabytes && i < held.size(); ++i) {
    std::free(held[i]);
    held[i] = nullptr;
  }
}

} // namespace dorv
