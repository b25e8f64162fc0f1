#include "services/setup_files.hpp"

#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "hooks/install_error.hpp"
#include "hooks/scripts.hpp"
#include "services/health_checks.hpp"
#include "services/shared.hpp"

namespace trelbo::services {
namespace {

using Kind = SetupFileOutcome::Kind;

// A file setup wrote something into, and what it holds without that: empty when
// the file would go whole.
struct Written {
  fs::path file;
  std::string rest;
};

// A regular file at the path, not a link: setup never writes through one, nor
// takes anything out through one.
bool plain_file(const fs::path& path) { return !core::is_symlink(path) && core::is_file(path); }

void add_instruction_files(const fs::path& repo_root, std::vector<Written>& written) {
  std::set<std::string> seen;  // AGENTS.md serves four agents
  for (const hooks::AgentFile& entry : hooks::AGENT_FILE_MAP) {
    if (!seen.insert(std::string(entry.file)).second) continue;
    const fs::path file = repo_root / fs::path(std::string(entry.file));
    if (!plain_file(file)) continue;
    if (std::optional<std::string> rest = hooks::text_without_block(file, entry.agent == "cursor"))
      written.push_back({file, std::move(*rest)});
  }
}

// The scripts go only as setup writes them now; one of its marker that differs was
// changed since, or came with another release, and is somebody's to weigh.
void add_scripts(const fs::path& repo_root, std::vector<Written>& written, std::vector<SetupFileOutcome>& outcomes) {
  const std::pair<std::string_view, std::string (*)()> scripts[] = {
      {hooks::PRE_COMMIT_SCRIPT, hooks::attestation_pre_commit_script},
      {hooks::POST_COMMIT_SCRIPT, hooks::post_commit_upload_script},
  };
  for (const auto& [name, text] : scripts) {
    const fs::path file = repo_root / "scripts" / fs::path(std::string(name));
    if (!plain_file(file)) continue;
    const std::optional<std::string> held = core::read_file(file);
    if (!held || !hooks::is_trelbo_script(*held)) continue;
    if (*held == text()) written.push_back({file, ""});
    else outcomes.push_back({file, Kind::kept_changed});
  }
}

// A `.gitignore` goes only as setup creates it, its entries alone; one with lines
// of the user's is theirs, trelbo's line in it harmless.
void add_ignore_file(const fs::path& repo_root, std::vector<Written>& written,
                     std::vector<SetupFileOutcome>& outcomes) {
  const fs::path file = repo_root / ".gitignore";
  if (!plain_file(file)) return;
  const std::optional<std::string> held = core::read_file(file);
  if (!held) return;
  std::string own;
  bool holds_entry = false;
  for (std::string_view entry : TRELBO_GITIGNORE_ENTRIES) {
    own += std::string(entry) + "\n";
    for (const std::string& line : core::py_splitlines(*held)) holds_entry = holds_entry || core::py_strip(line) == entry;
  }
  if (*held == own) written.push_back({file, ""});
  else if (holds_entry) outcomes.push_back({file, Kind::kept_users_lines});
}

unsigned mode_of(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  return error ? 0644 : static_cast<unsigned>(status.permissions()) & 07777;
}

// Takes setup's part out of one file; the failure's text, empty when it went.
std::string take_out(const Written& entry, bool tracked, std::vector<SetupFileOutcome>& outcomes) {
  std::error_code error;
  if (entry.rest.empty()) {
    // A file a commit holds is the repository's: deleting it would be a change of
    // its history to make, not setup's to undo.
    if (tracked) {
      outcomes.push_back({entry.file, Kind::kept_committed});
      return {};
    }
    if (!core::remove_file(entry.file, &error)) return "Could not remove " + entry.file.string() + ": " + error.message();
    outcomes.push_back({entry.file, Kind::removed});
    return {};
  }
  core::WriteOptions options;
  options.mode = mode_of(entry.file);
  if (!core::atomic_write(entry.file, entry.rest, options, &error))
    return "Could not write " + entry.file.string() + ": " + error.message();
  outcomes.push_back({entry.file, Kind::block_removed});
  return {};
}

// The folders setup made for a file it took out (`scripts/`, `.cursor/rules/`),
// from the file's own up to the repository's root, each while nothing else is in
// it: an empty folder holds nobody's content, and git keeps none.
void remove_emptied_folders(const fs::path& repo_root, fs::path folder) {
  std::error_code error;
  for (;; folder = folder.parent_path()) {
    const fs::path inside = folder.lexically_relative(repo_root);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return;
    if (core::is_symlink(folder) || !core::is_dir(folder) || !fs::is_empty(folder, error) || error) return;
    if (!fs::remove(folder, error)) return;
  }
}

}  // namespace

std::vector<SetupFileOutcome> remove_setup_files(const fs::path& repo_root, bool with_ignore) {
  std::vector<Written> written;
  std::vector<SetupFileOutcome> outcomes;
  add_instruction_files(repo_root, written);
  add_scripts(repo_root, written, outcomes);
  if (with_ignore) add_ignore_file(repo_root, written, outcomes);

  std::vector<fs::path> files;
  for (const Written& entry : written) files.push_back(entry.file);
  const std::set<fs::path> tracked = files.empty() ? std::set<fs::path>{} : tracked_paths(repo_root, files);
  std::vector<std::string> failures;
  for (const Written& entry : written)
    if (std::string failure = take_out(entry, tracked.count(entry.file) > 0, outcomes); !failure.empty())
      failures.push_back(std::move(failure));

  for (const SetupFileOutcome& outcome : outcomes)
    if (outcome.kind == Kind::removed) remove_emptied_folders(repo_root, outcome.file.parent_path());
  if (!failures.empty()) throw hooks::InstallError(core::join(failures, "; "));
  return outcomes;
}

}  // namespace trelbo::services
