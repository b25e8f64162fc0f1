#pragma once

// Where the build put the program, and where its sources are. Kept out of the
// compile flags of every test file so their objects do not depend on the checkout.
namespace trelbo::testing {
const char* trelbo_binary();
const char* source_dir();
}  // namespace trelbo::testing

#define TRELBO_BINARY ::trelbo::testing::trelbo_binary()
#define TRELBO_SOURCE_DIR ::trelbo::testing::source_dir()
