#pragma once
// The gate files, and whether an agent's tool call changes one.
//
// The commit checks rest on files in the repository: trelbo's rules cache
// `.trelbo/.platform/trelborules.yaml` (a rule marked deprecated there stops being
// enforced), the local configuration `.trelbo/.platform/config.yaml` (which can
// switch enforcement off), the hook program `.trelbo/.platform/hook-program` (what
// the git hooks run) and the hook scripts `scripts/trelbo-*.sh` (in the repository's
// root folder: `docs/scripts` holds none); and git's own
// machinery that runs them: the hooks git runs (`.git/hooks`, `.husky/`, the folder
// core.hooksPath names) and the repository's git configuration (`.git/config`,
// `config.worktree`). One agent write to any of them turns a check off with no
// question asked, so the enforcement hook asks the person first. trelbo's own
// writes are no agent tool call and are never weighed here.
//
// A path counts by its last components, resolved against the directory the call
// runs in: the gate files of a repository next to this one are gate files too.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/shell_words.hpp"

namespace trelbo::utils {
class GitSettings;
}

namespace trelbo::services::gate_files {

// The gate file `path` names (relative paths taken from `cwd`), as the repository
// spells it (".trelbo/.platform/config.yaml", "scripts/trelbo-attestation-check.sh");
// nothing for any other file. A link is followed as far as it exists.
std::optional<std::string> gate_file_named(const std::filesystem::path& path, const std::filesystem::path& cwd,
                                           const utils::GitSettings* settings = nullptr);

// A gate file a shell line may change.
struct GateChange {
  std::string file;  // as the repository spells it (".git/hooks/pre-commit")
  // The path as the line writes it, when the reader could not resolve it and `file`
  // is a gate file it may be (`"$(x)/pre-commit"`); empty when the line names `file`.
  std::string unresolved;
};

// The first gate file a shell line may change, run from `cwd`: a redirection into
// it; any program not known only to read that names it (or names a gate folder)
// as an argument or an option's value (`truncate`, `touch`, `chmod`, `sponge`,
// `ed`, `tee`, `sed -i` ...); the destination of `cp`, `ln`, `install` or `dd of=`,
// either side of `mv`; `find` deleting what it finds or handing it to such a
// program; and removing or moving a folder that holds one. Reading, printing and
// copying out (`cat`, `grep`, `diff`, `wc`, `sha256sum`, `bash -n`, `cp GATE
// copy`) change nothing, nor git, whose own checkout and restore are left to it.
// A `cd` earlier in the line moves where later relative paths start. The commands
// inside `sh -c`, `eval`, `xargs`, `find -exec` and the other runners the shell
// reader follows count as the line's own. The code of other languages (`python3
// -c "open(...)"`) is not read. A path held in an expansion the reader cannot compute
// is weighed by what the line spells out of it, each unknown part standing for any
// text: a write to it is a change to the first gate file of this repository it may
// be (`> "$d/config"` may be `.git/config`; `> "$TMPDIR/out.txt"` is none). Where
// only a program's word may be a path (`rm`, a program not known to write its
// operands), one wholly unknown, or read from a folder the line does not spell
// out, names none. `settings` names where git runs the hooks from, when
// core.hooksPath moves them.
std::optional<GateChange> gate_file_in_shell_line(std::string_view line, const std::filesystem::path& cwd,
                                                   const utils::GitSettings* settings = nullptr);

// The same, handing every command its reading of the line visits to `also` as well,
// and the limit that reading stopped at (core::visit_run_commands's answer) to
// *stopped: a caller with another reader of the line, from the same start, has the
// line read once.
std::optional<GateChange> gate_file_in_shell_line(std::string_view line, const std::filesystem::path& cwd,
                                                 const utils::GitSettings* settings,
                                                 const std::function<void(const core::RunCommand&)>& also,
                                                 std::optional<std::string>* stopped);

// The first gate file an agent's file tool call writes: Claude Code's Write, Edit,
// MultiEdit and NotebookEdit, Devin's write, edit and notebook_edit, Gemini CLI's
// write_file and replace (the path in "file_path" or "notebook_path"), and Codex
// CLI's apply_patch (every file its patch adds, updates, deletes or moves to).
std::optional<std::string> gate_file_in_tool_call(std::string_view tool_name, const core::Json& tool_input,
                                                  const std::filesystem::path& cwd,
                                                  const utils::GitSettings* settings = nullptr);

}  // namespace trelbo::services::gate_files
