#pragma once
// Digests. Record hashes, the staged-diff binding and content checks use SHA-256.
#include <string>
#include <string_view>

namespace trelbo::core {

// Lowercase hex SHA-256 of bytes (hashlib.sha256(bytes).hexdigest()).
std::string sha256_hex(std::string_view bytes);

}  // namespace trelbo::core
