#include "core/commit_parents.hpp"

#include <map>
#include <mutex>

namespace trelbo::core {
namespace {

std::mutex& parents_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, std::vector<std::string>>& known_parents() {
  static std::map<std::string, std::vector<std::string>> known;
  return known;
}

}  // namespace

void remember_parents(const std::string& commit, const std::vector<std::string>& parents) {
  std::lock_guard<std::mutex> held(parents_lock());
  known_parents()[commit] = parents;
}

std::optional<std::vector<std::string>> remembered_parents(const std::string& commit) {
  std::lock_guard<std::mutex> held(parents_lock());
  const auto found = known_parents().find(commit);
  if (found == known_parents().end()) return std::nullopt;
  return found->second;
}

}  // namespace trelbo::core
