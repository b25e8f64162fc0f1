#pragma once
// trelbo's own gate files, and whether an agent's tool call changes one.
//
// The commit checks read four kinds of file in the repository: the rules cache
// `.trelbo/.platform/trelborules.yaml` (a rule marked deprecated there stops being
// enforced), the local configuration `.trelbo/.platform/config.yaml` (which can
// switch enforcement off), the hook program `.trelbo/.platform/hook-program` (what
// the git hooks run) and the hook scripts `scripts/trelbo-*.sh` (in the repository's root
// folder: `docs/scripts` holds none). One agent write to
// any of them turns a check off with no question asked, so the enforcement hook
// asks the person first. trelbo's own writes are no agent tool call and are never
// weighed here.
//
// A path counts by its last components, resolved against the directory the call
// runs in: the gate files of a repository next to this one are gate files too.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::services::gate_files {

// The gate file `path` names (relative paths taken from `cwd`), as the repository
// spells it (".trelbo/.platform/config.yaml", "scripts/trelbo-attestation-check.sh");
// nothing for any other file. A link is followed as far as it exists.
std::optional<std::string> gate_file_named(const std::filesystem::path& path, const std::filesystem::path& cwd);

// The first gate file a shell line writes, removes or replaces, run from `cwd`: a
// redirection into it, `rm`, `mv` (either side), `cp` onto it, `tee` or `sed -i`
// naming it, or removing or moving a folder that holds one. A `cd` earlier in the
// line moves where later relative paths start. The commands inside `sh -c`, `eval`,
// `xargs`, `find -exec` and the other runners the shell reader follows count as the
// line's own. Programs of other languages (`python3 -c`, `perl -i`) are not read.
std::optional<std::string> gate_file_in_shell_line(std::string_view line, const std::filesystem::path& cwd);

// The first gate file an agent's file tool call writes: Claude Code's Write, Edit,
// MultiEdit and NotebookEdit, Devin's write, edit and notebook_edit, Gemini CLI's
// write_file and replace (the path in "file_path" or "notebook_path"), and Codex
// CLI's apply_patch (every file its patch adds, updates, deletes or moves to).
std::optional<std::string> gate_file_in_tool_call(std::string_view tool_name, const core::Json& tool_input,
                                                  const std::filesystem::path& cwd);

}  // namespace trelbo::services::gate_files
