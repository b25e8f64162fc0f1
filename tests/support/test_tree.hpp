#pragma once
// Removing a test's folder once the test is done with it.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "support/detached_runs.hpp"

namespace trelbo::support {

// A run of the program may leave a detached child behind (the catch-up a session
// start begins, the upload after a commit) that still writes under the folder: it is
// waited for first, so the removal meets no writer of ours and the next test does not
// share the machine with this one's leftovers. Removal is still tried again for a
// while, for a writer that is no run of the program (a hook manager's own child).
inline void remove_test_tree(const std::filesystem::path& tree) {
  EXPECT_TRUE(detached_runs_end(tree));
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(tree, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace trelbo::support
