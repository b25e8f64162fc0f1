#pragma once
// Whether the gate is still as trelbo set it up, asked at every hook trelbo runs (the
// agent's pre-tool hook, the pre-commit check, session start, the post-commit) and
// by sync and doctor. The readers of a call's words stop what they can see coming;
// this check sees what happened, whatever did it:
//   - a gate file trelbo wrote (its configuration and rules cache, its hook scripts
//     and program, its blocks in git's hooks) changed or removed by anything else
//     (see utils/gate_record.hpp);
//   - git no longer running trelbo's check here: the hooks folder moved (a hook
//     manager's install, core.hooksPath set or unset in any configuration git
//     reads), the hook rewritten without trelbo's block, a branch checked out whose
//     tracked hooks have none;
//   - a branch or HEAD of this working tree moved to a commit no check saw: not one
//     the pre-commit check attested or waived, not one a remote has, not one a kept
//     tip already reached (a commit-tree and update-ref, a commit with the hooks off).
// Each costs a few stat calls while nothing moved: files are read, hashed, and git
// asked only where a stamp changed. What was found about commits is said once to the
// agent; files and wiring are said at every call until `trelbo setup hooks` puts
// them back. Nothing here prints.
#include <filesystem>
#include <string>
#include <vector>

namespace trelbo::services::gate_integrity {

// What brings the gate back: setup rewrites trelbo's hook scripts, program and
// blocks and takes its configuration and rules cache as they now are.
inline constexpr std::string_view RESTORE_COMMAND = "trelbo setup hooks";

struct Finding {
  enum class Kind { file_changed, file_removed, check_not_run, unseen_commit };
  Kind kind = Kind::file_changed;
  std::string what;    // the file as shown (from the working tree's root), or the commit
  std::string detail;  // for check_not_run, what git runs instead; for a commit, the ref it is on
  std::string remedy;  // the command to run
  // A commit found by this check, not one waiting since an earlier one.
  bool fresh = false;
};

// What is not as trelbo left it in the working tree at repo_root. A repository trelbo
// has not set up has nothing to find; one set up by a release that kept no record is
// taken as it is, once. Commits no check saw are named until told_agent. Never throws.
std::vector<Finding> check(const std::filesystem::path& repo_root);

// check, for doctor: the same findings, with nothing written (a tree the record does
// not know yet has nothing to show).
std::vector<Finding> inspect(const std::filesystem::path& repo_root);

// The agent was told `found`: the commits among them are not named again.
void told_agent(const std::filesystem::path& repo_root, const std::vector<Finding>& found);

// Setup has written the gate: its files, git's wiring and the tips as they now are
// become what later checks compare with. Never throws.
void accept_as_is(const std::filesystem::path& repo_root);

// One line for a person ("scripts/trelbo-attestation-check.sh was changed by
// something other than trelbo"), and the remedy for all of them.
std::string describe(const Finding& finding);
std::string remedies(const std::vector<Finding>& found);
// What a person is told (the pre-commit, session start, sync, doctor): every file and
// wiring finding, and a commit only when this check found it, so that one waiting
// for the agent is not said again at each event.
std::vector<Finding> for_a_person(const std::vector<Finding>& found);
// Those, each with its remedy, one line each.
std::vector<std::string> person_lines(const std::vector<Finding>& found);

// The agent's answer text: what was found, and that the person decides (or, for an
// agent that cannot ask, that the call is refused).
std::string agent_reason(const std::vector<Finding>& found, bool refused);

}  // namespace trelbo::services::gate_integrity
