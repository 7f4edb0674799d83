#include "base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <uuid/uuid.h>

namespace dorv {
namespace {

// Random bytes drawn from the system in blocks: a test run names hundreds of thousands of
// cells, and one system call per id would cost more than everything else it does per cell.
class RandomBlock {
public:
  // Fills `out` with `count` bytes, false when the system gives none.
  bool take(unsigned char* out, std::size_t count) {
    if (m_used + count > m_bytes.size() && !refill()) {
      return false;
    }
    std::memcpy(out, m_bytes.data() + m_used, count);
    m_used += count;
    return true;
  }

private:
  bool refill() {
    std::size_t filled = 0;
    while (filled < m_bytes.size()) {
      const ssize_t got = ::getrandom(m_bytes.data() + filled, m_bytes.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    m_used = 0;
    return true;
  }

  std::array<unsigned char, 4096> m_bytes{};
  std::size_t m_used = 4096;
};

} // namespace

std::string generate_uuid_v4() {
  // Each thread draws from its own block, so ids are never shared between threads.
  thread_local RandomBlock random;
  uuid_t id;
  if (!random.take(id, sizeof id)) {
    // A system without the call: the library finds its own source.
    uuid_generate_random(id);
  }
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40); // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80); // the RFC 4122 variant
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

} // namespace dorv
