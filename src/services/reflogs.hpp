#pragma once
// The reflogs of a repository: every local branch's and HEAD's of every working tree,
// read in one pass, and what they say of a commit found in them: that a branch or HEAD
// still reaches it, shown by the steps its ref took since, so that the commits made
// without the hooks are mostly told live without walking the history.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/sync_core.hpp"

namespace trelbo::services {

// One line of a reflog: "<old> <new> <name> <<email>> <time> <zone>\t<action>: <subject>".
struct ReflogEntry {
  std::string old_commit, commit, action, subject;
  std::optional<std::string> branch;  // the branch whose reflog it is
  std::string file;                   // the reflog it is read from
  std::size_t position = 0;           // its line in that reflog
  double time = 0;
};

// Every entry from `since` (seconds since the epoch) on, oldest first: each local
// branch's reflog (first, so that of two entries for one commit the branch's comes
// first) and HEAD's of every working tree.
std::vector<ReflogEntry> reflogs_since(const fs::path& repo_root, double since);

// A rebase's step, or a pull's that rebases: "pull -q --rebase (pick)" (the pull's own
// options stand in its action), where a pull that merges writes "pull".
bool rebase_action(std::string_view action);

// The reflog says this commit was made here: a commit, am, pick, revert or rebase
// step, or a merge git made itself. A fast-forward brings commits made elsewhere.
bool made_here(const ReflogEntry& entry);

// The commits whose facts `live_in_reflogs` needs to judge `commits`: theirs and
// those of the steps their refs took after them, as far as the steps' words say the
// ref built on what it held (a commit, a pick, a merge made here, an amend) and one
// step past.
std::set<std::string> reach_witnesses(const std::vector<ReflogEntry>& entries, const std::set<std::string>& commits);

// Those of `commits` a branch or HEAD surely still reaches: followed through the
// later steps of a reflog that names them, each step's new commit the same as the
// old one, a child of it, a merge on it or an amend of another commit, to the
// reflog's last step. One they cannot show so (replaced, reset away, checked out of,
// facts missing) may be reached all the same, through another ref: git must tell.
std::set<std::string> live_in_reflogs(const std::vector<ReflogEntry>& entries, const std::set<std::string>& commits,
                                      const std::map<std::string, CommitFacts>& facts);

}  // namespace trelbo::services
