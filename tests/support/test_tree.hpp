#pragma once
// Removing a test's folder once the test is done with it.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace trelbo::support {

// A run of the program may leave a detached child behind (the catch-up a session
// start begins, the upload after a commit) that still writes under the folder for a
// moment, so one removal can meet a folder that is not empty yet. Removal is tried
// again for a while; what a straggler still writes after that is left to the
// system's cleaning of temporary files, and no test fails for it.
inline void remove_test_tree(const std::filesystem::path& tree) {
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(tree, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace trelbo::support
