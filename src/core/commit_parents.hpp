#pragma once
// The parents of commits git named in this process. A commit's parents are part of
// its hash, so what git said of them once stays true: a later step of the same run
// that needs them does not start git again.
#include <optional>
#include <string>
#include <vector>

namespace trelbo::core {

void remember_parents(const std::string& commit, const std::vector<std::string>& parents);

// The parents git named for `commit` in this process, if it named them.
std::optional<std::vector<std::string>> remembered_parents(const std::string& commit);

}  // namespace trelbo::core
