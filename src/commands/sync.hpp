#pragma once
// `trelbo sync`: the entry of commit recording, upload, change-spec delta upload and
// context refresh.
//
//   trelbo sync                          full sync of the repository (or, in a folder
//                                        without a project, say what stays local and
//                                        seed the agents' instruction files there)
//   trelbo sync --hook                   the post-commit hook's full road, inside the
//                                        network time budget, never touching tracked files
//   trelbo sync --record-commit REASON   the post-commit hook for an unattested commit:
//                                        record HEAD offline, nothing else
//   trelbo sync --session-start          an agent's session start: hook-row housekeeping,
//                                        a detached catch-up walk, the offline summary
//                                        as the agent's payload (the only output)
//   trelbo sync --catch-up               (hidden) the detached walk itself
//
// Hook roads print only what the agent or git expects and end with status 0; the
// full road ends with status 1 only for a linked repository without an API key and
// for a failed upload.

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace trelbo::commands {

namespace fs = std::filesystem;

// The parsed options of `trelbo sync`.
struct SyncOptions {
  bool session_start = false;
  bool catch_up_only = false;
  // Started detached by a post-commit that found too many commits made without the
  // hooks to record in line: records them (first, with after_commit).
  bool record_hookless = false;
  std::optional<std::string> record_commit_reason;  // "unattested" or "skipped"
  std::optional<long long> team_id;
  bool hook_mode = false;
  // With hook_mode: the post-commit already recorded the commit and started this run
  // detached for the network part; the commit its attestation went to and the
  // change slugs that attestation names.
  bool after_commit = false;
  std::optional<std::string> attested_commit;
  std::vector<std::string> change_specs;
  std::optional<std::string> target_dir;
  std::vector<std::string> agents;  // --agent values in the order given
};

// Attaches the `sync` command to the root.
void register_sync(CLI::App& root);

// The command: the run, inside the hook network budget when hook_mode is set.
// Ends the process with status 1 by throwing cli::Exit{1}.
void sync(const SyncOptions& options);

// True when `content` is an unedited scaffold for a delta file with this stem: the
// stem's own template (a technical one, the generic delta one, or the capability
// one formatted with the stem), or the capability template formatted with the stem
// under any stem (older scaffolds wrote it under technical names too). White space
// around the text and CR LF line ends do not count.
bool is_stub_delta(std::string_view domain_stem, std::string_view content);

// Sends the edited delta files of the named changes to the platform, one call per
// delta, with the change's companion documents and the current branch, and reports
// each change. Slugs must be change slugs; only regular files inside the repository
// are read. Prints; raises nothing of its own.
void upload_pending_deltas(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                           const core::Json& project_id, const std::vector<std::string>& change_spec_slugs);

// Moves the local change folders whose feature the platform lists as archived and
// never as active into `.trelbo/changes/.archived/`. Prints one line per move or
// refusal.
void cleanup_archived_locals(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                             const core::Json& project_id);
// The same in two halves, so the query can be in flight while other requests are:
// start sends the query (only when local change folders exist), finish reads its
// answer and moves what it names.
struct ArchivedCleanup {
  fs::path changes;
  std::vector<std::string> local;
  std::future<core::Json> rows;  // not valid when no query was needed
};
ArchivedCleanup start_archived_cleanup(const std::string& api_key, const std::string& api_url,
                                      const fs::path& repo_root, const core::Json& project_id);
void finish_archived_cleanup(const fs::path& repo_root, ArchivedCleanup& cleanup);

// Moves one change folder into the archive folder beside it, replacing an earlier
// archived copy only once the move succeeded. The archive folder must be a real
// folder inside the repository; nothing outside it is removed.
void archive_locally(const fs::path& repo_root, const fs::path& feature_dir);

// Seeds the folder's agents (named, registered and detected) without the platform,
// refusing the user configuration directory. Prints.
void seed_local(const fs::path& target_dir, const std::vector<std::string>& explicit_agents);

}  // namespace trelbo::commands
