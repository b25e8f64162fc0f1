#pragma once
// The texts setup writes into a repository for its git hooks: the attestation check
// the pre-commit hook runs, the upload the post-commit hook runs, and the example
// attestation.
//
// The texts are built from the same constants the program validates with (the
// staged-diff options, the attestation vocabulary, the file locations), so a script
// or an example written by this version never disagrees with this version's
// checks.
#include <string>
#include <string_view>

namespace trelbo::hooks {

// File names under `scripts/`, and the commands the git hooks run them with (relative
// to the working tree's root, where git runs its hooks).
inline constexpr std::string_view PRE_COMMIT_SCRIPT = "trelbo-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_SCRIPT = "trelbo-post-commit-upload.sh";
inline constexpr std::string_view PRE_COMMIT_COMMAND = "bash scripts/trelbo-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_COMMAND = "bash scripts/trelbo-post-commit-upload.sh";

// Set to "1" for one commit to go in without an attestation; the post-commit script
// then records it as one whose attestation was skipped.
inline constexpr std::string_view SKIP_ATTESTATION_ENV = "TRELBO_SKIP_ATTESTATION";
// Where the pre-commit check leaves word of such a waiver for the post-commit script,
// below the repository root.
inline constexpr std::string_view ATTESTATION_SKIPPED_FILE = ".trelbo/.attestation-skipped";

// The second line of both scripts: what tells a script setup wrote from one a
// repository brought along.
inline constexpr std::string_view SCRIPT_MARKER = "# trelbo-managed-script";

// The pre-commit attestation check (bash). It lets a commit in when the pending
// attestation's staged_diff_hash equals the SHA-256 of the staged diff, computed
// exactly as `trelbo attest` computes it; otherwise it refuses (exit 1) and prints
// the hash and the `trelbo attest` line that would let the commit in. Without the
// means to check (no trelbo, no git, no SHA-256 tool, an unreadable or oversized
// diff) it lets the commit in. Nothing staged, a merge, a cherry-pick and a revert
// need no attestation.
std::string attestation_pre_commit_script();

// The post-commit script (bash): with a pending attestation `trelbo sync --hook`
// (record, archive, upload within the hook's network budget), otherwise
// `trelbo sync --record-commit skipped` or `unattested` (offline). Always exits 0.
std::string post_commit_upload_script();

// The example attestation (`example-attestation.yaml`): a filled-in record of the
// pending file's layout whose values pass this version's validation, with the
// allowed task types, provenance types and change primitives named in comments.
std::string example_attestation();

// True when a script's text carries SCRIPT_MARKER on its first lines.
bool is_trelbo_script(std::string_view text);

}  // namespace trelbo::hooks
