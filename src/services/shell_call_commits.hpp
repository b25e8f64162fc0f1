#pragma once
// The commits one agent shell call made, for agents whose shell runs git with its
// hooks switched off (Gemini CLI), so that no post-commit hook records them.
//
// The row run before the call notes where HEAD's reflog ended (its size in bytes)
// and which line it was for; the row run after it reads the entries git appended
// since. Every entry written by `git commit` (plain, initial, amend, merge) whose
// commit is still in HEAD's history is one the call made, however the line made it
// (`a && b`, an alias, `xargs git`, quiet or not), and nothing made before the call
// is taken for it. The note lives in the working tree's own git directory, beside the
// reflog it measures, one file per agent session.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/git_invocation.hpp"

namespace trelbo::services {

// The `git commit` runs of a shell line as the shared shell reader sees them
// (through the shells and runners that run them, aliases resolved; dry
// runs commit nothing and are left out; a subcommand that is an expansion, `git $C`,
// counts as one), each with whether the line hands it the
// attestation waiver (TRELBO_SKIP_ATTESTATION=1 assigned to it or exported before
// it; the text inside a message is no waiver).
// Each also says what stages its change within the line, when something does: a
// staging git command earlier in the line since the commit before it (`git add`,
// `rm`, `mv`, `reset`, `restore --staged` ...), or the commit's own `-a`, `-i`,
// `-o`, `-p` or paths. A check made before the call sees the index without that.
struct CommitRun {
  bool waived = false;
  std::string staged_by;  // those words, as the line wrote them; empty when none
};
// `settings` (when given) resolves the aliases of the repository's and the user's
// configuration.
std::vector<CommitRun> commit_runs(std::string_view command, const utils::GitSettings* settings = nullptr);

// Notes the start of a shell call: HEAD's reflog size in `git_dir` and the line.
// Nothing is noted for a session id that is not safe as a file name. Never throws.
void note_call_start(const std::filesystem::path& git_dir, const std::string& session_id, std::string_view command);

// Forgets the session's note (the call was refused and will not run). Never throws.
void forget_call_start(const std::filesystem::path& git_dir, const std::string& session_id);

// The commits the call running `command` made, oldest first, from the session's note
// (which is used up); nullopt when there is no note for this line, or the reflog
// cannot tell (missing, or rewritten since the note). Failures of git propagate.
std::optional<std::vector<std::string>> commits_since_call_start(const std::filesystem::path& repo_root,
                                                                 const std::filesystem::path& git_dir,
                                                                 const std::string& session_id,
                                                                 std::string_view command);

}  // namespace trelbo::services
