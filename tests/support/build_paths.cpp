#include "support/build_paths.hpp"

namespace trelbo::testing {
const char* trelbo_binary() { return TRELBO_BINARY_PATH; }
const char* source_dir() { return TRELBO_SOURCE_PATH; }
}  // namespace trelbo::testing
