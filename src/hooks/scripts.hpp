#pragma once
// The texts setup writes into a repository for its git hooks: the attestation check
// the pre-commit hook runs, the upload the post-commit hook runs, and the example
// attestation.
//
// The texts are built from the same constants the program validates with (the
// staged-diff options, the attestation vocabulary, the file locations), so a script
// or an example written by this version never disagrees with this version's
// checks.
#include <filesystem>
#include <optional>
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
// The staged-diff hash the pre-commit check let a commit in with, and the commit
// attempt it was let in on, for the post-commit side to tell a stage changed after
// the check (a later hook line that re-stages) from a commit that never went
// through it.
inline constexpr std::string_view ATTESTATION_CHECKED_FILE = ".trelbo/.attestation-checked";
// What the last refusal that named a staged-diff hash saw: the hash, the tree of the
// index it hashed, that index, and where git read its settings from, so `trelbo
// attest` given that hash can say what differs when it is not that of what is staged.
inline constexpr std::string_view ATTESTATION_REFUSED_FILE = ".trelbo/.attestation-refused";
// A pending attestation the last commit did not match: "<commit> <staged-diff hash>",
// so that the next refusal can say whose leftover it is.
inline constexpr std::string_view ATTESTATION_LEFTOVER_FILE = ".trelbo/.attestation-leftover";

// Where setup records, below the repository root, the absolute path of the trelbo
// program that wired the repository: the scripts run that one, and the one on PATH
// only when it is gone. Under `.trelbo/`, so never committed: the path is this
// machine's.
inline constexpr std::string_view HOOK_PROGRAM_FILE = ".trelbo/.platform/hook-program";
// The same record in the repository's common git directory, which every working tree
// of it reaches (`git rev-parse --git-common-dir`) whatever it has checked out: a
// linked working tree, a branch from before setup or a sparse checkout has no
// `.trelbo/` of its own.
inline constexpr std::string_view HOOK_PROGRAM_GIT_FILE = "trelbo-hook-program";

// The line of HOOK_PROGRAM_GIT_FILE after the program that says when trelbo was first
// set up here: "installed_at <ISO 8601 time>". Every later write keeps it, whatever
// program it records, so the setup's moment outlives the data folder.
inline constexpr std::string_view SETUP_STAMP_PREFIX = "installed_at ";

// Records the running trelbo program's path in HOOK_PROGRAM_FILE and in the common
// git directory's HOOK_PROGRAM_GIT_FILE, the latter followed by the setup's stamp
// line: the one it holds already, else the local configuration's `installed_at`,
// else the time an older record was written, else now (unchanged files keep their
// bytes). Does nothing when this process is not the trelbo program. Throws
// InstallError when a file cannot be written.
void record_hook_program(const std::filesystem::path& repo_root);
// The setup's stamp a record of HOOK_PROGRAM_GIT_FILE holds, in seconds since the
// epoch; nullopt when it holds none that reads (a record written before it kept one).
std::optional<double> recorded_setup_time(const std::filesystem::path& record);
// Takes the common git directory's record out again (setup remove); never throws.
void forget_hook_program(const std::filesystem::path& repo_root);

// The trelbo the hooks of repo_root run: the program recorded in HOOK_PROGRAM_FILE
// (the main working tree's, see paths.hpp), else the one recorded in the common git
// directory, when it is an executable file; else the first `trelbo` on `path_env`
// (the process's PATH when absent); nullopt when there is none.
std::optional<std::filesystem::path> hook_program(const std::filesystem::path& repo_root,
                                                  const std::optional<std::string>& path_env = std::nullopt);

// The second line of both scripts: what tells a script setup wrote from one a
// repository brought along.
inline constexpr std::string_view SCRIPT_MARKER = "# trelbo-managed-script";

// A word for a POSIX shell, single-quoted unless it is plainly safe.
std::string shell_word(std::string_view word);

// The shell lines (POSIX sh) that set the variable `name` to the trelbo the hooks
// run, found as hook_program finds it, or to the empty text when there is none. The
// working tree's record is read with builtins only; git is asked for the common
// directory only when that record is missing.
std::string find_hook_program_lines(std::string_view name);

// What a hook block runs in place of its script when the working tree does not hold
// it (a branch from before setup, a sparse checkout, a linked working tree whose
// copy is not committed yet): the same check or record, run through the trelbo the
// hooks recorded. The lines leave the script's exit status in `status_name`; empty
// text for a command that is not one of the two hook commands above.
std::string missing_script_lines(std::string_view command, std::string_view status_name);

// The pre-commit attestation check (bash). It hands the check to one
// `trelbo attest check` call (see services/commit_gate.hpp) and passes on its
// refusal (exit 1); without a trelbo, or when that call could not check, it lets the
// commit in.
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
