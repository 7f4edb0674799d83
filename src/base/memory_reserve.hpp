#pragma once

#include <cstddef>

namespace dorv {

// Address space held back so that running out of memory ends a command with its error report.
//
// Destroying a JSON value allocates (its library takes nested values apart on a heap stack
// rather than by recursion), and destructors cannot fail: an allocation failure thrown inside
// one ends the process at once, whether it runs while an exception unwinds or in the middle of
// ordinary work. So a failed allocation does not throw where it happens. It gives up the reserve
// and is tried again, which succeeds on the memory just released; the failure is thrown at the
// next `check_memory_reserve`, from ordinary code, and the values destroyed on the way out find
// the memory they need. Only when the reserve is already gone does an allocation throw itself.

// Maps a reserve of `bytes` (mapped but never touched: it costs address space only) and makes
// allocation failures give it up. Call once, at start-up, before other threads exist.
void install_memory_reserve(std::size_t bytes);

// Throws std::bad_alloc when an allocation has failed and the reserve cannot be mapped again;
// otherwise, with the reserve in place, does nothing. Steps and readers call it as they go; it
// must not be called from a destructor. Does nothing when no reserve was installed.
void check_memory_reserve();

} // namespace dorv
