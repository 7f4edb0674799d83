#include "base/sha1.hpp"

// The digest's own functions work on a context on the stack, so hashing never allocates and
// never fails; the one-shot call sets up a digest provider on first use, which under a memory
// limit finds no memory and crashes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace dorv {

std::string sha1_hex(std::string_view bytes) {
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, bytes.data(), bytes.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1_Final(digest, &context);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out(2 * SHA_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out[2 * i] = k_hex[digest[i] >> 4];
    out[2 * i + 1] = k_hex[digest[i] & 0xF];
  }
  return out;
}

} // namespace dorv
