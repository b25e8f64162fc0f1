#pragma once
// Where every file of the system lives inside a repository.
//
// Every location is derived from the repository root alone and lies under the
// repository's `.trelbo/` directory (which git ignores), except the legacy files of
// older layouts that sit directly in the root. The files and directories named need
// not exist, and nothing is created.
//
// What belongs to the whole repository (`.platform/` with the local configuration,
// the attestation log and the caches, and the archived records under
// `attestations/`) is the main working tree's in every working tree of it: from a
// linked working tree (`git worktree add`) those locations lie in the main one's
// `.trelbo/` (see core::main_working_tree), so its commits are logged where every
// sync reads and its hooks find the trelbo setup recorded. The pending attestation,
// the change specs and ledgers stay with each working tree, as its staged changes do.
//
// A cloned repository can commit `.trelbo` (or a folder below it) as a symbolic link
// to anywhere, and every read and write of the data tree would then go there. So
// each location under `.trelbo/` is handed out only when every folder on its way
// below the root that exists is a real folder, not a link: otherwise the call throws
// UnsafePathError and nothing reaches the disk through the link. This is the one
// place that check lives; the folders are looked at (never followed) on every call.
//
// Layout:
//   .trelbo/                              repo_dir, legacy_dir (see below)
//     .commit-attestation.yaml            commit_attestation
//     .hydrate-attempts.yaml              hydrate_attempts_yaml
//     example-attestation.yaml            example_attestation
//     attestations/<sha>.yaml             attestations_dir, archived_attestation
//     attestations/<sha>.ledger.jsonl     archived_ledger
//     changes/<slug>/                     changes_dir, change_dir
//     docs/<name>.md                      canonical_docs_dir, canonical_doc
//     guidance/{system,project}/<slug>.md guidance_dir
//     ledger/<slug>.jsonl                 ledger_dir, ledger_jsonl
//     ledger/.active-<key>                ledger_pointer
//     skills/<slug>.md                    skills_dir
//     specs/<domain>/spec.md              specs_dir, spec_md
//     state/attention.jsonl               attention_jsonl
//     .platform/                          platform_dir
//       config.yaml                       config_yaml (the local configuration)
//       log.jsonl                         log_jsonl (the attestation log)
//       memories.json                     memories_file
//       logs/sync.log                     logs_dir, sync_log
//       trelbostate.yaml ...              state_yaml, map_yaml, rules_yaml, diagram_yaml
//       architecture.txt ...              resolve(root, name)
//   .trelbolog                            legacy_log (the attestation log of old releases)
//
// A name that comes from outside (a change slug, a spec domain, a doc name, a commit
// name, a pointer key, a cache file name) is checked against its pattern before any
// path is built from it; a name that fails throws UnsafeNameError, so a hostile
// value never reaches a path join.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace trelbo::paths {

namespace fs = std::filesystem;

// A name refused as a path component. The message names what kind of name it was
// and quotes the value.
struct UnsafeNameError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A folder of the data tree is a symbolic link (or not what the repository holds
// there). The message names the folder and what to do.
struct UnsafePathError : std::runtime_error {
  UnsafePathError(fs::path link, const std::string& what) : std::runtime_error(what), link(std::move(link)) {}
  fs::path link;  // the link in the way
};

// --- Directories ----------------------------------------------------------------

// The repository's `.trelbo/` directory.
fs::path repo_dir(const fs::path& repo_root);
// The platform directory `.trelbo/.platform/` (the main working tree's): the cached
// declarative documents, architecture.txt, system-context.md, system-mappings.yaml,
// the local configuration, the attestation log and the memories cache.
fs::path platform_dir(const fs::path& repo_root);
// The per-commit archives (`<sha>.yaml` and `<sha>.ledger.jsonl`), the main working
// tree's.
fs::path attestations_dir(const fs::path& repo_root);
// The change specs, one directory per change slug.
fs::path changes_dir(const fs::path& repo_root);
// The cached domain specs, one directory per domain holding spec.md.
fs::path specs_dir(const fs::path& repo_root);
// The cached canonical docs, flat: one `<name>.md` each.
fs::path canonical_docs_dir(const fs::path& repo_root);
// The repository's skills cache: one `<slug>.md` per skill.
fs::path skills_dir(const fs::path& repo_root);
// The root of the custom docs, with the scope directories "system" and "project".
fs::path guidance_dir(const fs::path& repo_root);
// The live ledgers (`<slug>.jsonl`) and the session pointers (`.active-<key>`).
fs::path ledger_dir(const fs::path& repo_root);
// The directory of the sync debug log.
fs::path logs_dir(const fs::path& repo_root);

// The place of the layouts before `.trelbo/` became a directory tree: a regular file
// here is an old single-file configuration (moved by migrate_trelbo_file_to_dir of
// the shared helpers); a directory here may hold an old `config.yaml` or
// `config.json` directly inside it. It is the same path as repo_dir, handed out
// without the link check (its callers look at what is there, links included).
fs::path legacy_dir(const fs::path& repo_root);

// --- Files ----------------------------------------------------------------------

// The local configuration `.trelbo/.platform/config.yaml`.
fs::path config_yaml(const fs::path& repo_root);
// The attestation log `.trelbo/.platform/log.jsonl`.
fs::path log_jsonl(const fs::path& repo_root);
// The attestation log of old releases, `.trelbolog` in the repository root.
fs::path legacy_log(const fs::path& repo_root);
// The pending attestation `.trelbo/.commit-attestation.yaml`.
fs::path commit_attestation(const fs::path& repo_root);
// The example attestation `example-attestation.yaml` that setup and every full sync
// write.
fs::path example_attestation(const fs::path& repo_root);
// The example of old releases, `.trelbo/example-attestation.md`, which setup removes.
fs::path legacy_example_attestation(const fs::path& repo_root);
// The hydrate-attempt marker (a YAML map from hydrate key to UTC stamp).
fs::path hydrate_attempts_yaml(const fs::path& repo_root);
// The JSON memories cache.
fs::path memories_file(const fs::path& repo_root);
// The attention file `.trelbo/state/attention.jsonl`.
fs::path attention_jsonl(const fs::path& repo_root);
// The sync debug log `.trelbo/.platform/logs/sync.log`.
fs::path sync_log(const fs::path& repo_root);
// A file of the data tree named by its path below the repository root, such as
// ".trelbo/.attestation-refused" (the notes the commit check and the post-commit
// side leave each other), checked as every location above is. The path must be
// relative and lie under `.trelbo/`; otherwise UnsafeNameError.
fs::path data_file(const fs::path& repo_root, std::string_view relative);

// The cached declarative documents: exactly the files the cache writer writes for
// the artifacts "trelbostate", "trelbomap", "trelborules" and "trelbodiagram".
fs::path state_yaml(const fs::path& repo_root);
fs::path map_yaml(const fs::path& repo_root);
fs::path rules_yaml(const fs::path& repo_root);
fs::path diagram_yaml(const fs::path& repo_root);

// A platform cache document by file name ("trelbostate.yaml", "architecture.txt",
// "skills.json" ...). The name must be one plain file name: no separator, not "."
// or "..", no NUL; otherwise UnsafeNameError.
fs::path resolve(const fs::path& repo_root, std::string_view file_name);

// The links that stand in the way of the folders and files of the data tree with
// a fixed name (every location above), in the order of the layout, each named
// once: the places every read and write there is refused. Empty when none is.
std::vector<fs::path> data_tree_links(const fs::path& repo_root);

// --- Files named after an outside value (validated) ------------------------------

// A change's live ledger `ledger/<slug>.jsonl`. The slug must match the shared
// change-slug pattern in full.
fs::path ledger_jsonl(const fs::path& repo_root, std::string_view slug);
// A session pointer `ledger/.active-<key>`. The key is a folded pointer key: 1 to 128
// letters, digits, "-" or "_" (Unicode letters and digits included).
fs::path ledger_pointer(const fs::path& repo_root, std::string_view key);
// A change's spec folder `changes/<slug>`; the slug is checked like ledger_jsonl's.
fs::path change_dir(const fs::path& repo_root, std::string_view slug);
// A cached spec `specs/<domain>/spec.md`; the domain must match the change-slug pattern.
fs::path spec_md(const fs::path& repo_root, std::string_view domain);
// A cached canonical doc `docs/<name>.md`; the name must match the change-slug pattern.
fs::path canonical_doc(const fs::path& repo_root, std::string_view name);
// A commit's archive `attestations/<commit>.yaml` and archived ledger
// `attestations/<commit>.ledger.jsonl`. The commit is a full hash (40 or 64 lowercase
// hex digits) or one of the words "unknown" and "HEAD" that callers file records
// under when no hash is known.
fs::path archived_attestation(const fs::path& repo_root, std::string_view commit);
fs::path archived_ledger(const fs::path& repo_root, std::string_view commit);

// The checks the validated operations apply, for callers that test a name before
// they decide anything.
bool is_pointer_key(std::string_view key);
bool is_archive_commit_name(std::string_view commit);
bool is_plain_file_name(std::string_view name);

}  // namespace trelbo::paths
