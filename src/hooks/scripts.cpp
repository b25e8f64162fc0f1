#include "hooks/scripts.hpp"

#include <filesystem>
#include <vector>

#include "core/text.hpp"
#include "paths.hpp"
#include "services/shared.hpp"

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

// The size from which `trelbo attest` gives up hashing a staged diff (it reads at
// most this much of git's output), and so the check does too.
constexpr std::size_t kMaxHashedDiffBytes = 64 * 1024 * 1024;

}  // namespace

std::string attestation_pre_commit_script() {
  std::string options;
  for (const std::string& option : services::diff_hash_options()) options += "  " + shell_word(option) + "\n";
  const std::string attestation = relative(paths::commit_attestation);

  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += std::string(SCRIPT_MARKER) + ": trelbo attestation check\n";
  s += R"SH(# Written by `trelbo setup`, which rewrites it: edits here do not last.
#
# The git pre-commit hook runs this. A commit goes in when the pending
# attestation ()SH" + attestation + R"SH(, written by `trelbo attest`) is bound
# to exactly the changes being committed: its staged_diff_hash must be the
# SHA-256 of the staged diff. When the check cannot run here (no trelbo, no
# git, no SHA-256 tool) the commit goes in unchecked.
#
# To commit without an attestation:  )SH" + std::string(SKIP_ATTESTATION_ENV) + R"SH(=1 git commit ...
# The commit is then recorded as one whose attestation was skipped.

set -u

note() { printf 'trelbo: %s\n' "$*" >&2; }

command -v git >/dev/null 2>&1 || exit 0
if ! command -v trelbo >/dev/null 2>&1; then
  note "trelbo is not installed; the attestation check is skipped."
  exit 0
fi

root=$(git rev-parse --show-toplevel 2>/dev/null) || exit 0
git_dir=$(git rev-parse --absolute-git-dir 2>/dev/null) || exit 0
cd "$root" || exit 0
attestation=)SH" + shell_word(attestation) + R"SH(
skipped=)SH" + shell_word(ATTESTATION_SKIPPED_FILE) + R"SH(
rm -f "$skipped"

# A merge, a cherry-pick and a revert bring no new work of their own.
for state in MERGE_HEAD CHERRY_PICK_HEAD REVERT_HEAD; do
  if [ -e "$git_dir/$state" ]; then exit 0; fi
done

if [ "${)SH" + std::string(SKIP_ATTESTATION_ENV) + R"SH(:-}" = "1" ]; then
  mkdir -p "$(dirname "$skipped")" 2>/dev/null && : > "$skipped" 2>/dev/null
  note "attestation skipped ()SH" + std::string(SKIP_ATTESTATION_ENV) + R"SH(=1)."
  exit 0
fi

# Exactly the diff `trelbo attest` hashes.
diff_options=(
)SH" + options + R"SH()

patch=$(mktemp "${TMPDIR:-/tmp}/trelbo-diff.XXXXXX") || exit 0
trap 'rm -f "$patch"' EXIT
if ! git diff --cached "${diff_options[@]}" > "$patch" 2>/dev/null; then
  note "could not read the staged diff; the attestation check is skipped."
  exit 0
fi
# Nothing staged: nothing to attest.
[ -s "$patch" ] || exit 0
if [ "$(wc -c < "$patch" | tr -d ' ')" -ge )SH" + std::to_string(kMaxHashedDiffBytes) + R"SH( ]; then
  note "the staged diff is too large to attest; the attestation check is skipped."
  exit 0
fi

sha256() {
  if command -v sha256sum >/dev/null 2>&1; then sha256sum | cut -d' ' -f1
  elif command -v shasum >/dev/null 2>&1; then shasum -a 256 | cut -d' ' -f1
  elif command -v openssl >/dev/null 2>&1; then openssl dgst -sha256 | sed 's/^.*= *//'
  else return 1
  fi
}
# Line ends are hashed as LF, so a CRLF checkout hashes like any other.
staged=$(LC_ALL=C awk '{ sub(/\r$/, ""); print }' "$patch" | sha256) || staged=""
if [ -z "$staged" ]; then
  note "no SHA-256 tool (sha256sum, shasum or openssl) found; the attestation check is skipped."
  exit 0
fi

refuse() {
  note "$1"
  note "Describe the staged change, then commit again:"
  note "  trelbo attest --staged-diff-hash $staged --model <model-id> --summary \"<one-line impact>\""
  note "  (trelbo attest --example shows every field; )SH" + std::string(SKIP_ATTESTATION_ENV) + R"SH(=1 commits without one)"
  exit 1
}

if [ ! -f "$attestation" ]; then
  refuse "commit refused: no attestation for it ($attestation)."
fi
recorded=$(sed -n 's/^staged_diff_hash:[[:space:]]*//p' "$attestation" | head -n 1 | tr -d "\"' \r\t")
if [ -z "$recorded" ]; then
  refuse "commit refused: $attestation names no staged_diff_hash."
fi
if [ "$recorded" != "$staged" ]; then
  refuse "commit refused: the attestation was written for other changes than the staged ones (it names ${recorded:0:16}..., the staged diff is ${staged:0:16}...)."
fi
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
# The git post-commit hook runs this after every commit. With a pending
# attestation the commit is recorded with it and what is unsent is uploaded
# (`trelbo sync --hook`, within a short network time budget); without one the
# commit is only recorded, offline. Nothing here can fail or undo a commit.

command -v trelbo >/dev/null 2>&1 || exit 0
root=$(git rev-parse --show-toplevel 2>/dev/null) || exit 0
cd "$root" || exit 0
skipped=)SH" + shell_word(ATTESTATION_SKIPPED_FILE) + R"SH(

if [ -f )SH" + shell_word(attestation) + R"SH( ]; then
  trelbo sync --hook || true
elif [ -f "$skipped" ]; then
  rm -f "$skipped"
  trelbo sync --record-commit skipped || true
else
  trelbo sync --record-commit unattested || true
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
# Where the request came from. type: )SH" + joined(services::VALID_PROVENANCE_TYPES, ", ") + R"SH(
provenance:
  type: spec
  ref: add-rate-limits
# What kind of change this is: )SH" + joined(services::VALID_TASK_TYPES, ", ") + R"SH(
task_type: feature
# The rules you checked the change against.
rules:
  checked: true
  applicable:
    - no-direct-db-access
# Architecture changes, by primitive: )SH" + joined(services::V2_PRIMITIVES, ", ") + R"SH(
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
