#include "services/shell_call_commits.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>

#include "agents/session_finder.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "hooks/scripts.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A note bigger than this was not written by note_call_start.
constexpr std::uint64_t MAX_NOTE_BYTES = 1 << 20;
// How far back HEAD's history is looked at, beyond the call's own entries, to tell
// that a commit is still in it.
constexpr std::size_t HISTORY_SLACK = 64;

fs::path note_path(const fs::path& git_dir, const std::string& session_id) {
  return git_dir / ("trelbo-shell-call-" + session_id + ".json");
}

bool usable_session(const std::string& session_id) {
  return !session_id.empty() && agents::is_safe_session_id(session_id);
}

std::uint64_t reflog_size(const fs::path& git_dir) { return core::file_size(git_dir / "logs" / "HEAD").value_or(0); }

// Whether the run changes what the index holds: the subcommands that always do,
// and those that do with one of their options (`restore --staged`, `apply --index`,
// `cherry-pick -n`, `merge --squash` ...), spelled out or bundled.
bool stages_index(const utils::GitInvocation& git) {
  static constexpr std::array<std::string_view, 7> ALWAYS = {"add",         "stage",     "rm",   "mv",
                                                             "update-index", "read-tree", "reset"};
  struct WithOption {
    std::string_view subcommand;
    std::string_view longs[3];
    char letter;  // a short form, or 0
  };
  static constexpr std::array<WithOption, 7> WITH = {{{"restore", {"--staged"}, 'S'},
                                                      {"apply", {"--cached", "--index"}, 0},
                                                      {"cherry-pick", {"--no-commit"}, 'n'},
                                                      {"revert", {"--no-commit"}, 'n'},
                                                      {"merge", {"--squash", "--no-commit"}, 0},
                                                      {"checkout", {"--"}, 0},
                                                      {"stash", {"pop", "apply"}, 0}}};
  if (std::find(ALWAYS.begin(), ALWAYS.end(), git.subcommand) != ALWAYS.end()) return true;
  for (const WithOption& with : WITH) {
    if (with.subcommand != git.subcommand) continue;
    for (const std::string& arg : git.arguments) {
      for (std::string_view name : with.longs)
        if (!name.empty() && arg == name) return true;
      if (with.letter && arg.size() > 1 && arg[0] == '-' && arg[1] != '-' &&
          arg.find(with.letter) != std::string::npos)
        return true;
    }
  }
  return false;
}

// A git run as the person reads it: its subcommand and first few arguments.
std::string shown_run(const utils::GitInvocation& git) {
  constexpr std::size_t kShownArguments = 4;
  std::vector<std::string> words = {"git", git.subcommand};
  for (std::size_t i = 0; i < git.arguments.size() && i < kShownArguments; ++i)
    words.push_back(core::strip_control(git.arguments[i]));
  if (git.arguments.size() > kShownArguments) words.push_back("...");
  return "`" + core::join(words, " ") + "`";
}

// The new commit of each reflog entry git commit wrote, in the order written.
std::vector<std::string> committed_entries(std::string_view text) {
  std::vector<std::string> commits;
  for (std::string_view line : core::py_splitlines(text)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !core::starts_with(line.substr(tab + 1), "commit")) continue;
    const std::vector<std::string> fields = core::py_split(line.substr(0, tab), " ", 2);
    if (fields.size() == 3 && is_valid_commit_hash(fields[1])) commits.push_back(fields[1]);
  }
  return commits;
}

// The reflog's text after `offset`, or nullopt when the file is now shorter (it was
// expired or rewritten) or cannot be read.
std::optional<std::string> reflog_after(const fs::path& git_dir, std::uint64_t offset) {
  const fs::path reflog = git_dir / "logs" / "HEAD";
  const std::optional<std::uint64_t> size = core::file_size(reflog);
  if (!size || *size < offset) return std::nullopt;
  std::ifstream in(reflog, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(*size - offset, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::vector<CommitRun> commit_runs(std::string_view command, const utils::GitSettings* settings) {
  std::vector<CommitRun> runs;
  std::string staging;  // the last staging command since the previous commit
  for (const utils::GitInvocation& git : utils::git_invocations(command, settings)) {
    if (stages_index(git)) staging = shown_run(git);
    // A subcommand the line computes (`git $C`) may be a commit: it is weighed as one.
    if (!utils::makes_commit(git) && !git.unsure) continue;
    const std::optional<std::string> own = utils::commit_own_staging(git);
    runs.push_back({utils::environment_value(git, hooks::SKIP_ATTESTATION_ENV) == "1", own ? *own : staging});
    staging.clear();
  }
  return runs;
}

void note_call_start(const fs::path& git_dir, const std::string& session_id, std::string_view command) {
  if (!usable_session(session_id)) return;
  try {
    const Json note = {{"command", std::string(command)}, {"reflog_bytes", reflog_size(git_dir)}};
    core::atomic_write(note_path(git_dir, session_id), core::dumps_compact(note));
  } catch (const std::exception&) {
    // Without the note the capture falls back to HEAD alone.
  }
}

void forget_call_start(const fs::path& git_dir, const std::string& session_id) {
  if (!usable_session(session_id)) return;
  core::remove_file(note_path(git_dir, session_id));
}

std::optional<std::vector<std::string>> commits_since_call_start(const fs::path& repo_root, const fs::path& git_dir,
                                                                 const std::string& session_id,
                                                                 std::string_view command) {
  if (!usable_session(session_id)) return std::nullopt;
  const fs::path path = note_path(git_dir, session_id);
  const std::optional<std::string> text = core::read_file(path, MAX_NOTE_BYTES);
  if (!text) return std::nullopt;
  core::remove_file(path);
  const std::optional<Json> note = core::try_loads(*text);
  if (!note || !note->is_object() || note->value("command", Json()) != Json(std::string(command))) return std::nullopt;
  const Json offset = note->value("reflog_bytes", Json());
  if (!offset.is_number_unsigned()) return std::nullopt;
  const std::optional<std::string> appended = reflog_after(git_dir, offset.get<std::uint64_t>());
  if (!appended) return std::nullopt;

  std::vector<std::string> entries = committed_entries(*appended);
  if (entries.empty()) return entries;
  // An amended or rebased-away commit is no longer in the history: it is not recorded.
  const std::string history = git_output(
      {"rev-list", "-n" + std::to_string(entries.size() + HISTORY_SLACK), "HEAD", "--"}, repo_root);
  std::set<std::string, std::less<>> reachable;
  for (std::string_view line : core::py_splitlines(history)) reachable.emplace(core::py_strip(line));
  std::vector<std::string> commits;
  for (std::string& sha : entries)
    if (reachable.contains(sha) && std::find(commits.begin(), commits.end(), sha) == commits.end())
      commits.push_back(std::move(sha));
  return commits;
}

}  // namespace trelbo::services
