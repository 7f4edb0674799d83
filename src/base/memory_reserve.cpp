#include "base/memory_reserve.hpp"

#include <atomic>
#include <new>
#include <sys/mman.h>

namespace dorv {
namespace {

struct Reserve {
  std::atomic<void*> address{nullptr};
  std::size_t bytes = 0; // 0 until installed
};

// One per process, like the allocator it stands behind.
Reserve& reserve() {
  static Reserve instance;
  return instance;
}

void* map_reserve(std::size_t bytes) {
  void* const address =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return address == MAP_FAILED ? nullptr : address;
}

// Called by operator new when an allocation fails; operator new tries again when it returns.
void give_up_reserve() {
  void* const address = reserve().address.exchange(nullptr);
  if (address == nullptr) {
    throw std::bad_alloc();
  }
  ::munmap(address, reserve().bytes);
}

} // namespace

void install_memory_reserve(std::size_t bytes) {
  reserve().bytes = bytes;
  reserve().address.store(map_reserve(bytes));
  std::set_new_handler(give_up_reserve);
}

void check_memory_reserve() {
  Reserve& held = reserve();
  if (held.bytes == 0 || held.address.load(std::memory_order_relaxed) != nullptr) {
    return;
  }
  // Work goes on only while the whole reserve can be held again.
  void* const address = map_reserve(held.bytes);
  if (address == nullptr) {
    throw std::bad_alloc();
  }
  void* expected = nullptr;
  if (!held.address.compare_exchange_strong(expected, address)) {
    ::munmap(address, held.bytes); // another thread put one back first
  }
}

} // namespace dorv
