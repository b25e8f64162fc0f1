#include "hooks/scripts.hpp"

#include <filesystem>
#include <vector>

#include "build_info.hpp"
#include "config/local_config.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/attestation_fields.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "hooks/install_error.hpp"
#include "paths.hpp"
#include "utils/gate_record.hpp"

namespace trelbo::hooks {

namespace {

namespace fs = std::filesystem;

// A repository file's place below the root, for the scripts (which run there).
std::string relative(fs::path (*locate)(const fs::path&)) {
  const fs::path root("/repository");
  return locate(root).lexically_relative(root).generic_string();
}

template <class List>
std::string joined(const List& words, std::string_view separator) {
  std::vector<std::string> parts(words.begin(), words.end());
  return core::join(parts, separator);
}

// Every line of text with `indent` in front (blank lines stay blank).
std::string indented(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out += indent;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

constexpr std::string_view kNotInstalled = "trelbo is not installed; the attestation check is skipped.";

// The three ways a commit is recorded, chosen by what the pre-commit check left.
std::string post_commit_choice(std::string_view trelbo) {
  const std::string program = "\"$" + std::string(trelbo) + "\"";
  return "if [ -f " + shell_word(relative(paths::commit_attestation)) + " ]; then\n  " + program +
         " sync --hook || :\nelif [ -f " + shell_word(ATTESTATION_SKIPPED_FILE) + " ]; then\n  " + program +
         " sync --record-commit skipped || :\nelse\n  " + program +
         " sync --record-commit unattested || :\nfi\n";
}

}  // namespace

std::string shell_word(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_=./:,+@%").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// An agent's shell may rebuild PATH from a login profile that lacks trelbo's folder,
// and the gate must not depend on it: the recorded trelbo comes first.
std::string find_hook_program_lines(std::string_view name) {
  const std::string var(name);
  const std::string record = shell_word(HOOK_PROGRAM_FILE);
  return var + "=\n" +
         "if [ -r " + record + " ]; then IFS= read -r " + var + " < " + record + " || :; fi\n" +
         "if [ ! -x \"$" + var + "\" ]; then\n" +
         "  " + var + "=$(git rev-parse --git-common-dir 2>/dev/null)/" + std::string(HOOK_PROGRAM_GIT_FILE) + "\n" +
         "  if [ -r \"$" + var + "\" ]; then IFS= read -r " + var + " < \"$" + var + "\" || :; else " + var + "=; fi\n" +
         "fi\n" +
         "if [ ! -x \"$" + var + "\" ]; then\n" +
         "  " + var + "=\n" +
         "  if command -v trelbo >/dev/null 2>&1; then " + var + "=trelbo; fi\n" +
         "fi\n";
}

std::string missing_script_lines(std::string_view command, std::string_view status_name) {
  const std::string status(status_name);
  std::string body;
  if (command == PRE_COMMIT_COMMAND) {
    body = "if [ -n \"$trelbo_program\" ]; then\n"
           "  \"$trelbo_program\" attest check || " + status + "=$?\n"
           "  case \"$" + status + "\" in 0|1) ;; *)\n"
           "    printf 'trelbo: %s\\n' \"the attestation check did not run (status $" + status +
           "); the commit goes in unchecked.\" >&2\n"
           "    " + status + "=0 ;;\n"
           "  esac\n"
           "else\n"
           "  printf 'trelbo: %s\\n' " + shell_word(kNotInstalled) + " >&2\n"
           "fi\n";
  } else if (command == POST_COMMIT_COMMAND) {
    body = "if [ -n \"$trelbo_program\" ]; then\n" + indented(post_commit_choice("trelbo_program"), "  ") + "fi\n";
  } else {
    return {};
  }
  return "# This working tree does not hold the script (a branch from before setup, a sparse\n"
         "# checkout, a linked working tree): the hook runs trelbo itself.\n" +
         find_hook_program_lines("trelbo_program") + body;
}

namespace {

// The scripts' own start: the trelbo to run, or the script's end without one.
std::string find_trelbo(std::string_view when_missing) {
  return find_hook_program_lines("trelbo") + "if [ -z \"$trelbo\" ]; then\n" + std::string(when_missing) + "fi\n";
}

}  // namespace

std::string attestation_pre_commit_script() {
  const std::string attestation = relative(paths::commit_attestation);
  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += std::string(SCRIPT_MARKER) + ": trelbo attestation check\n";
  s += R"SH(# Written by `trelbo setup`, which rewrites it: edits here do not last.
#
# The git pre-commit hook runs this (in the working tree's root). A commit goes
# in when the pending attestation ()SH" + attestation + R"SH(, written by
# `trelbo attest`) is bound to exactly the changes being committed: its
# staged_diff_hash must be the SHA-256 of the staged diff. `trelbo attest check`
# computes it and says why it refuses. When the check cannot run here (no
# trelbo, no git) the commit goes in unchecked.
#
# To commit without an attestation:  )SH" + std::string(SKIP_ATTESTATION_ENV) + R"SH(=1 git commit ...
# The commit is then recorded as one whose attestation was skipped.

)SH";
  s += find_trelbo("  printf 'trelbo: %s\\n' " + shell_word(kNotInstalled) + " >&2\n  exit 0\n");
  s += R"SH(
"$trelbo" attest check
status=$?
# Only a refusal stops the commit; a trelbo that could not check lets it in.
[ "$status" -eq 0 ] && exit 0
[ "$status" -eq 1 ] && exit 1
printf 'trelbo: %s\n' "the attestation check did not run (status $status); the commit goes in unchecked." >&2
exit 0
)SH";
  return s;
}

std::string post_commit_upload_script() {
  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += std::string(SCRIPT_MARKER) + ": trelbo post-commit upload\n";
  s += R"SH(# Written by `trelbo setup`, which rewrites it: edits here do not last.
#
# The git post-commit hook runs this after every commit (in the working tree's
# root). With a pending attestation the commit is recorded with it and what is
# unsent is uploaded (`trelbo sync --hook`, within a short network time budget);
# without one the commit is only recorded, offline. Nothing here can fail or
# undo a commit.

)SH";
  s += find_trelbo("  exit 0\n");
  s += "\n" + post_commit_choice("trelbo") + "exit 0\n";
  return s;
}

std::string example_attestation() {
  const std::string attestation = relative(paths::commit_attestation);
  std::string s;
  s += "# Example attestation: the record `trelbo attest` writes to " + attestation + "\n";
  s += R"SH(# before a commit, and that the pre-commit check binds to the staged diff.
# trelbo rewrites this file on every sync; keep notes of your own elsewhere.
#
# Write the real one with `trelbo attest`, never by hand:
#   trelbo attest --staged-diff-hash <hash> --model claude-opus-4-6 \
#     --summary "Added rate limiting to auth endpoints" --task-type feature \
#     --provenance '{"type": "spec", "ref": "add-rate-limits"}' \
#     --rules '{"checked": true, "applicable": ["no-direct-db-access"]}' \
#     --arch-changes '{"architecture": {"elements": [...]}}'
# <hash> is the SHA-256 of the staged diff; a `git commit` without a matching
# attestation prints the one it expects.
#
# Never pass developer identity, an agent session id or telemetry: the commit
# capture adds them.
---
staged_diff_hash: "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
timestamp: "2025-01-15T10:30:00Z"
agent_model: claude-opus-4-6
# Optional, each left out when empty; agent and provider come from the active
# agent when omitted.
agent: claude-code
agent_provider: anthropic
# Where the request came from. type: )SH" + joined(core::VALID_PROVENANCE_TYPES, ", ") + R"SH(
provenance:
  type: spec
  ref: add-rate-limits
# What kind of change this is: )SH" + joined(core::VALID_TASK_TYPES, ", ") + R"SH(
task_type: feature
# The rules you checked the change against.
rules:
  checked: true
  applicable:
    - no-direct-db-access
# Architecture changes, by primitive: )SH" + joined(core::V2_PRIMITIVES, ", ") + R"SH(
# An element's change is added, modified or removed.
changes:
  architecture:
    elements:
      - name: RateLimiter
        change: added
        description: Token-bucket limiter in front of the auth endpoints
        fact_changes:
          add:
            - Auth endpoints reject more than 10 requests a second per client
          update: []
          remove: []
summary: Added rate limiting to auth endpoints
---
)SH";
  return s;
}

namespace {

// The common git directory's record: found from the files git keeps, else from git.
std::optional<fs::path> git_record(const fs::path& repo_root, bool may_ask_git) {
  if (std::optional<core::GitDirs> dirs = core::read_git_dirs(repo_root))
    return dirs->common_dir / std::string(HOOK_PROGRAM_GIT_FILE);
  if (!may_ask_git) return std::nullopt;
  const std::optional<fs::path> common = core::asked_common_dir(repo_root);
  if (!common) return std::nullopt;
  return *common / std::string(HOOK_PROGRAM_GIT_FILE);
}

void write_record(const fs::path& record, const std::string& text) {
  std::error_code error;
  if (core::write_if_changed(record, text, {}, &error) == core::WriteOutcome::failed)
    throw InstallError("Could not write " + record.string() + ": " + error.message());
}

// An absolute program named on the record's first line (as `read -r` takes it) that
// can run.
std::optional<fs::path> recorded_program(const fs::path& record) {
  std::optional<std::string> recorded = core::read_file(record, 64 * 1024);
  if (!recorded) return std::nullopt;
  const std::string program = recorded->substr(0, recorded->find('\n'));
  if (!fs::path(program).is_absolute()) return std::nullopt;
  return core::which(program);
}

}  // namespace

namespace {

std::optional<std::string> stamp_line_in(const fs::path& record) {
  std::optional<std::string> text = core::read_file(record, 64 * 1024);
  if (!text) return std::nullopt;
  for (const std::string& line : core::py_splitlines(*text))
    if (core::starts_with(line, SETUP_STAMP_PREFIX)) return line;
  return std::nullopt;
}

// The stamp line a write of the git directory's record carries: the first setup's.
std::string setup_stamp_line(const fs::path& record, const fs::path& repo_root) {
  if (std::optional<std::string> kept = stamp_line_in(record)) return *kept;
  std::string stamp;
  try {
    const core::Json config = config::load_local_config(repo_root);
    if (const core::Json* raw = core::find(config, "installed_at"); raw != nullptr && raw->is_string())
      stamp = raw->get<std::string>();
  } catch (const std::exception&) {
    // An unreadable configuration says nothing of when the setup ran.
  }
  if (stamp.empty()) {
    // A record from before it kept the stamp was written at the setup, or later.
    const std::optional<double> written = core::mtime_seconds(record);
    stamp = core::isoformat_utc(written ? core::from_unix_seconds(*written) : core::now());
  }
  return std::string(SETUP_STAMP_PREFIX) + stamp;
}

}  // namespace

void record_hook_program(const fs::path& repo_root) {
  const fs::path program = running_program();
  if (program.empty()) return;
  const std::string text = program.string() + "\n";
  // Through the data folder's own guard: never written through a linked `.trelbo`.
  const fs::path platform_record = paths::platform_dir(repo_root) / fs::path(HOOK_PROGRAM_FILE).filename();
  utils::gate_record::note_write(platform_record, text, repo_root);
  write_record(platform_record, text);
  if (std::optional<fs::path> record = git_record(repo_root, true)) {
    const std::string git_text = text + setup_stamp_line(*record, repo_root) + "\n";
    utils::gate_record::note_write(*record, git_text, repo_root);
    write_record(*record, git_text);
  }
}

std::optional<double> recorded_setup_time(const fs::path& record) {
  std::optional<std::string> line = stamp_line_in(record);
  if (!line) return std::nullopt;
  const std::optional<core::TimePoint> at = core::parse_iso8601(line->substr(SETUP_STAMP_PREFIX.size()));
  if (!at) return std::nullopt;
  return core::unix_seconds(*at);
}

void forget_hook_program(const fs::path& repo_root) {
  if (std::optional<fs::path> record = git_record(repo_root, true)) core::remove_file(*record);
  // Without trelbo's hooks the gate is gone on purpose: nothing of it is missed.
  utils::gate_record::forget(repo_root);
}

std::optional<fs::path> hook_program(const fs::path& repo_root, const std::optional<std::string>& path_env) {
  try {
    if (auto found = recorded_program(paths::platform_dir(repo_root) / fs::path(HOOK_PROGRAM_FILE).filename()))
      return found;
  } catch (const paths::UnsafePathError&) {
    // The hooks' lines do not read through a linked data folder either.
  }
  if (std::optional<fs::path> record = git_record(repo_root, false))
    if (auto found = recorded_program(*record)) return found;
  return core::which("trelbo", path_env);
}

bool is_trelbo_script(std::string_view text) {
  std::size_t line = 0;
  std::size_t start = 0;
  while (line < 3 && start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view body = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (core::starts_with(body, SCRIPT_MARKER)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++line;
  }
  return false;
}

}  // namespace trelbo::hooks
