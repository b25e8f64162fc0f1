#include "paths.hpp"

#include <algorithm>
#include <vector>
#include <system_error>

#include "core/change_slug.hpp"
#include "core/fs.hpp"
#include "core/regex.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"

namespace trelbo::paths {

namespace {

constexpr const char* kRepoDir = ".trelbo";
constexpr const char* kPlatformDir = ".platform";

[[noreturn]] void refuse(std::string_view what, std::string_view value) {
  throw UnsafeNameError("unsafe " + std::string(what) + " " + core::py_repr(value) +
                        "; refusing to build a path from it");
}

void require_slug(std::string_view what, std::string_view value) {
  if (!core::is_change_slug(value)) refuse(what, value);
}

const core::Regex& pointer_key_re() {
  // \w is Unicode-aware here, as the key folding that produces the keys is.
  static const core::Regex re(R"(^[\w-]{1,128}\Z)");
  return re;
}

const core::Regex& full_hash_re() {
  static const core::Regex re(R"(^[0-9a-f]{40}([0-9a-f]{24})?\Z)");
  return re;
}

// The root joined with parts, once every folder of them that exists is a real
// folder. A missing one ends the check: what is created below it is created as a
// real folder. Something else than a folder (an old single-file `.trelbo`) is left
// to the caller, whose reads and writes fail on it by themselves.
fs::path real_folders(const fs::path& repo_root, const std::vector<std::string_view>& parts) {
  fs::path path = repo_root;
  bool checking = true;
  for (std::string_view part : parts) {
    path /= std::string(part);
    if (!checking) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      throw UnsafePathError(path, path.string() +
                            " is a symbolic link; trelbo does not read or write its data folder through links, "
                            "which could lead outside the repository. Replace it with a real folder.");
    }
    checking = !ec && fs::is_directory(status);
  }
  return path;
}

// A file of the data tree, once it is not a symbolic link leading out of the
// repository: a cloned repository can commit the log, a ledger, a pointer or a
// cache file as a link to any file of the user's, and appends would land there and
// the gate would be steered by it. A link that stays inside the repository is the
// repository's own business. Only a link costs more than the one lstat.
fs::path inside_file(const fs::path& repo_root, fs::path path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  // What the whole repository shares lies in the main working tree's folder.
  const fs::path root = core::is_within(path, repo_root) ? repo_root : core::main_working_tree(repo_root);
  const fs::path relative = path.lexically_relative(root);
  if (!relative.empty() && core::confined_join(root, relative)) return path;
  const std::optional<fs::path> target = core::real_path(path);
  throw UnsafePathError(path, path.string() + " is a symbolic link leading outside the repository" +
                        (target ? " (to " + target->string() + ")" : std::string()) +
                        "; trelbo does not read or write its files through such links. Replace it with a real file.");
}

}  // namespace

bool is_pointer_key(std::string_view key) { return pointer_key_re().fullmatch(key).has_value(); }

bool is_archive_commit_name(std::string_view commit) {
  return commit == "unknown" || commit == "HEAD" || full_hash_re().fullmatch(commit).has_value();
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  // A drive-relative name ("C:x") would leave the directory on Windows.
  return name.find(':') == std::string_view::npos;
}

fs::path repo_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir}); }
// The repository's own records and settings are one set for all its working trees:
// a commit made in a linked one is logged where every sync reads.
fs::path platform_dir(const fs::path& repo_root) {
  return real_folders(core::main_working_tree(repo_root), {kRepoDir, kPlatformDir});
}
fs::path attestations_dir(const fs::path& repo_root) {
  return real_folders(core::main_working_tree(repo_root), {kRepoDir, "attestations"});
}
fs::path changes_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir, "changes"}); }
fs::path specs_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir, "specs"}); }
fs::path canonical_docs_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir, "docs"}); }
fs::path skills_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir, "skills"}); }
fs::path guidance_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir, "guidance"}); }
fs::path ledger_dir(const fs::path& repo_root) { return real_folders(repo_root, {kRepoDir, "ledger"}); }
fs::path logs_dir(const fs::path& repo_root) {
  return real_folders(core::main_working_tree(repo_root), {kRepoDir, kPlatformDir, "logs"});
}
fs::path legacy_dir(const fs::path& repo_root) { return repo_root / kRepoDir; }

fs::path config_yaml(const fs::path& repo_root) { return inside_file(repo_root, platform_dir(repo_root) / "config.yaml"); }
fs::path log_jsonl(const fs::path& repo_root) { return inside_file(repo_root, platform_dir(repo_root) / "log.jsonl"); }
fs::path legacy_log(const fs::path& repo_root) { return inside_file(repo_root, repo_root / ".trelbolog"); }
fs::path commit_attestation(const fs::path& repo_root) {
  return inside_file(repo_root, repo_dir(repo_root) / ".commit-attestation.yaml");
}
fs::path example_attestation(const fs::path& repo_root) {
  return inside_file(repo_root, repo_dir(repo_root) / "example-attestation.yaml");
}
fs::path legacy_example_attestation(const fs::path& repo_root) {
  return repo_dir(repo_root) / "example-attestation.md";
}
fs::path hydrate_attempts_yaml(const fs::path& repo_root) {
  return inside_file(repo_root, repo_dir(repo_root) / ".hydrate-attempts.yaml");
}
fs::path memories_file(const fs::path& repo_root) { return inside_file(repo_root, platform_dir(repo_root) / "memories.json"); }
fs::path attention_jsonl(const fs::path& repo_root) {
  return inside_file(repo_root, real_folders(repo_root, {kRepoDir, "state"}) / "attention.jsonl");
}
fs::path sync_log(const fs::path& repo_root) { return inside_file(repo_root, logs_dir(repo_root) / "sync.log"); }
fs::path data_file(const fs::path& repo_root, std::string_view relative) {
  const fs::path named = fs::path(relative).lexically_normal();
  std::vector<std::string> parts;
  for (const fs::path& part : named) parts.push_back(part.string());
  if (named.has_root_path() || parts.size() < 2 || parts.front() != kRepoDir ||
      std::find(parts.begin(), parts.end(), "..") != parts.end())
    refuse("data file path", relative);
  const std::vector<std::string_view> folders(parts.begin(), parts.end() - 1);
  return inside_file(repo_root, real_folders(repo_root, folders) / parts.back());
}

std::vector<fs::path> data_tree_links(const fs::path& repo_root) {
  using Location = fs::path (*)(const fs::path&);
  static constexpr Location kLocations[] = {
      repo_dir,    platform_dir,   attestations_dir,   changes_dir, specs_dir,      canonical_docs_dir,
      skills_dir,  guidance_dir,   ledger_dir,         logs_dir,    config_yaml,    log_jsonl,
      memories_file, attention_jsonl, sync_log, commit_attestation, hydrate_attempts_yaml};
  std::vector<fs::path> links;
  for (Location location : kLocations) {
    try {
      location(repo_root);
    } catch (const UnsafePathError& error) {
      if (std::find(links.begin(), links.end(), error.link) == links.end()) links.push_back(error.link);
    }
  }
  return links;
}

fs::path state_yaml(const fs::path& repo_root) { return resolve(repo_root, "trelbostate.yaml"); }
fs::path map_yaml(const fs::path& repo_root) { return resolve(repo_root, "trelbomap.yaml"); }
fs::path rules_yaml(const fs::path& repo_root) { return resolve(repo_root, "trelborules.yaml"); }
fs::path diagram_yaml(const fs::path& repo_root) {
  return resolve(repo_root, "trelbodiagram.yaml");
}

fs::path resolve(const fs::path& repo_root, std::string_view file_name) {
  if (!is_plain_file_name(file_name)) refuse("cache file name", file_name);
  return inside_file(repo_root, platform_dir(repo_root) / std::string(file_name));
}

fs::path ledger_jsonl(const fs::path& repo_root, std::string_view slug) {
  require_slug("change slug", slug);
  return inside_file(repo_root, ledger_dir(repo_root) / (std::string(slug) + ".jsonl"));
}

fs::path ledger_pointer(const fs::path& repo_root, std::string_view key) {
  if (!is_pointer_key(key)) refuse("session pointer key", key);
  return inside_file(repo_root, ledger_dir(repo_root) / (".active-" + std::string(key)));
}

fs::path change_dir(const fs::path& repo_root, std::string_view slug) {
  require_slug("change slug", slug);
  return real_folders(repo_root, {kRepoDir, "changes", slug});
}

fs::path spec_md(const fs::path& repo_root, std::string_view domain) {
  require_slug("spec domain", domain);
  return inside_file(repo_root, real_folders(repo_root, {kRepoDir, "specs", domain}) / "spec.md");
}

fs::path canonical_doc(const fs::path& repo_root, std::string_view name) {
  require_slug("doc name", name);
  return inside_file(repo_root, canonical_docs_dir(repo_root) / (std::string(name) + ".md"));
}

fs::path archived_attestation(const fs::path& repo_root, std::string_view commit) {
  if (!is_archive_commit_name(commit)) refuse("commit name", commit);
  return inside_file(repo_root, attestations_dir(repo_root) / (std::string(commit) + ".yaml"));
}

fs::path archived_ledger(const fs::path& repo_root, std::string_view commit) {
  if (!is_archive_commit_name(commit)) refuse("commit name", commit);
  return inside_file(repo_root, attestations_dir(repo_root) / (std::string(commit) + ".ledger.jsonl"));
}

}  // namespace trelbo::paths
