#include "hooks/scripts.hpp"

#include <filesystem>
#include <vector>

#include "build_info.hpp"
#include "core/attestation_fields.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hooks/install_error.hpp"
#include "paths.hpp"

namespace trelbo::hooks {

namespace {

namespace fs = std::filesystem;

// A word for bash, single-quoted unless it is plainly safe.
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

// Both scripts start by finding the trelbo to run: the one that set the repository
// up (its path recorded where HOOK_PROGRAM_FILE says), else the one on PATH. An
// agent's shell may rebuild PATH from a login profile that lacks trelbo's folder,
// and the gate must not depend on it. No subprocess: `read` and `[` are builtins.
std::string find_trelbo(std::string_view when_missing) {
  return R"SH(trelbo=
if [ -r )SH" + shell_word(HOOK_PROGRAM_FILE) + R"SH( ]; then IFS= read -r trelbo < )SH" +
         shell_word(HOOK_PROGRAM_FILE) + R"SH( || :; fi
if [ -z "$trelbo" ] || [ ! -x "$trelbo" ]; then
  if ! command -v trelbo >/dev/null 2>&1; then
)SH" + std::string(when_missing) +
         R"SH(  fi
  trelbo=trelbo
fi
)SH";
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
  s += find_trelbo(R"SH(    printf 'trelbo: %s\n' "trelbo is not installed; the attestation check is skipped." >&2
    exit 0
)SH");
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
  const std::string attestation = relative(paths::commit_attestation);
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
  s += find_trelbo("    exit 0\n");
  s += R"SH(skipped=)SH" + shell_word(ATTESTATION_SKIPPED_FILE) + R"SH(

if [ -f )SH" + shell_word(attestation) + R"SH( ]; then
  "$trelbo" sync --hook || true
elif [ -f "$skipped" ]; then
  "$trelbo" sync --record-commit skipped || true
else
  "$trelbo" sync --record-commit unattested || true
fi
exit 0
)SH";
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

void record_hook_program(const fs::path& repo_root) {
  const fs::path program = running_program();
  if (program.empty()) return;
  // Through the data folder's own guard: never written through a linked `.trelbo`.
  const fs::path record = paths::platform_dir(repo_root) / fs::path(HOOK_PROGRAM_FILE).filename();
  std::error_code error;
  if (core::write_if_changed(record, program.string() + "\n", {}, &error) == core::WriteOutcome::failed)
    throw InstallError("Could not write " + record.string() + ": " + error.message());
}

std::optional<fs::path> hook_program(const fs::path& repo_root, const std::optional<std::string>& path_env) {
  std::optional<std::string> recorded = core::read_file(repo_root / std::string(HOOK_PROGRAM_FILE), 64 * 1024);
  if (recorded) {
    // The script reads the first line, as `read -r` does.
    const std::string program = recorded->substr(0, recorded->find('\n'));
    if (fs::path(program).is_absolute())
      if (std::optional<fs::path> found = core::which(program)) return found;
  }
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
