#pragma once
// HEAD's commit, its tree and its parents, as `git rev-parse HEAD HEAD^{tree} HEAD^@`
// names them. The post-commit side needs them for the commit git just made, whose
// ref and object are plain files a moment old: reading them costs far less than
// starting git. Where the files cannot say it as git would (a reftable, a packed
// object, replaced or grafted commits, a shallow history, git's variables pointing
// elsewhere), git is asked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trelbo::services {

struct HeadNames {
  std::string commit;
  std::string tree;
  std::vector<std::string> parents;
  bool operator==(const HeadNames&) const = default;
};

// The names read from the files alone; nullopt where only git can tell, or HEAD names
// no commit (an unborn branch).
std::optional<HeadNames> head_names_from_files(const std::filesystem::path& repo_root);
// The same from the files, else from one git call; nullopt when neither names a commit.
std::optional<HeadNames> head_names(const std::filesystem::path& repo_root);

}  // namespace trelbo::services
