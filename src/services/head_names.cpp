#include "services/head_names.hpp"

#include <string_view>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/loose_object.hpp"
#include "core/text.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxRefFileBytes = 4096;
constexpr std::uint64_t kMaxPackedRefsBytes = 64 * 1024 * 1024;
// git follows a symbolic ref through at most five others.
constexpr int kMaxSymbolicSteps = 5;
// A commit's header lines (tree, parents) come first; this much holds those of a
// merge of hundreds of parents.
constexpr std::size_t kCommitHeaderBytes = 64 * 1024;

// Variables under which git reads HEAD, its object or its parents from elsewhere than
// the repository's own files.
constexpr std::string_view kElsewhere[] = {"GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_REPLACE_REF_BASE",
                                           "GIT_GRAFT_FILE", "GIT_SHALLOW_FILE", "GIT_NAMESPACE"};

// Files whose presence changes what git calls a commit's parents or object, or how
// it stores refs: replaced objects, grafts, a shallow history, a reftable.
bool git_must_judge(const fs::path& common, const std::optional<std::string>& packed) {
  for (std::string_view name : kElsewhere)
    if (core::getenv_opt(std::string(name).c_str())) return true;
  if (core::exists(common / "reftable") || core::exists(common / "shallow") || core::exists(common / "info" / "grafts") ||
      core::exists(common / "refs" / "replace"))
    return true;
  return packed && packed->find(" refs/replace/") != std::string::npos;
}

// HEAD's commit: the detached HEAD's, or that of the ref it leads to through
// symbolic refs. nullopt for an unborn branch and for what git would have to judge
// (a ref kept per working tree, a name git would not write).
std::optional<std::string> head_commit(const fs::path& git_dir, const fs::path& common,
                                       const std::optional<std::string>& packed) {
  fs::path file = git_dir / "HEAD";
  for (int step = 0; step <= kMaxSymbolicSteps; ++step) {
    const std::optional<std::string> text = core::read_file(file, kMaxRefFileBytes);
    if (!text) return std::nullopt;
    const std::string value = core::py_strip(*text);
    if (is_valid_commit_hash(value)) return value;
    if (!core::starts_with(value, "ref: ")) return std::nullopt;
    const std::string name = value.substr(5);
    // Refs below these are the working tree's own: not in the common folder.
    if (!core::starts_with(name, "refs/") || core::starts_with(name, "refs/bisect/") ||
        core::starts_with(name, "refs/worktree/") || core::starts_with(name, "refs/rewritten/") ||
        !plain_branch_name(name))
      return std::nullopt;
    file = common / name;
    if (core::exists(file)) continue;
    const std::optional<std::string_view> packed_commit = packed ? packed_ref_object(*packed, name) : std::nullopt;
    if (!packed_commit || !is_valid_commit_hash(*packed_commit)) return std::nullopt;
    return std::string(*packed_commit);
  }
  return std::nullopt;
}

// "tree <name>\n", then "parent <name>\n" for each parent, then the author line.
std::optional<HeadNames> commit_header(const std::string& commit, const std::string& text) {
  HeadNames names{commit, {}, {}};
  std::size_t at = 0;
  auto line_named = [&](std::string_view key) -> std::optional<std::string> {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos || text.compare(at, key.size(), key) != 0) return std::nullopt;
    std::string value = text.substr(at + key.size(), end - at - key.size());
    if (value.size() != commit.size() || !is_valid_commit_hash(value)) return std::nullopt;
    at = end + 1;
    return value;
  };
  std::optional<std::string> tree = line_named("tree ");
  if (!tree) return std::nullopt;
  names.tree = *tree;
  while (std::optional<std::string> parent = line_named("parent ")) names.parents.push_back(*parent);
  // The author line proves the parents seen are all of them.
  if (text.compare(at, 7, "author ") != 0) return std::nullopt;
  return names;
}

}  // namespace

std::optional<HeadNames> head_names_from_files(const fs::path& repo_root) {
  const std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return std::nullopt;
  const fs::path common = common_dir_of(*git_dir);
  const std::optional<std::string> packed = core::read_file(common / "packed-refs", kMaxPackedRefsBytes);
  if (!packed && core::exists(common / "packed-refs")) return std::nullopt;
  if (git_must_judge(common, packed)) return std::nullopt;
  const std::optional<std::string> commit = head_commit(*git_dir, common, packed);
  if (!commit) return std::nullopt;
  const std::optional<core::LooseObject> object = core::read_loose_object(common / "objects", *commit, kCommitHeaderBytes);
  if (!object || object->type != "commit") return std::nullopt;
  return commit_header(*commit, object->start);
}

std::optional<HeadNames> head_names(const fs::path& repo_root) {
  if (std::optional<HeadNames> names = head_names_from_files(repo_root)) return names;
  const std::vector<std::string> lines =
      core::py_split(git_output({"rev-parse", "HEAD", "HEAD^{tree}", "HEAD^@"}, repo_root), "\n");
  if (lines.size() < 2 || !is_valid_commit_hash(lines[0]) || !is_valid_commit_hash(lines[1])) return std::nullopt;
  return HeadNames{lines[0], lines[1], std::vector<std::string>(lines.begin() + 2, lines.end())};
}

}  // namespace trelbo::services
