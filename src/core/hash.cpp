#include "core/hash.hpp"

// The plain SHA-256 routines, not EVP: the first EVP digest of a process sets up
// OpenSSL's providers and reads its configuration file, about 2 ms that each git
// hook's run would pay for one hash. These routines are deprecated in OpenSSL 3 but
// kept, and compute the same digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace trelbo::core {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest, &context);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof digest * 2);
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  return out;
}

}  // namespace trelbo::core
