#pragma once
// Which earlier commits a new one stands for, and the commits git made without the
// hooks. The post-commit, session start and sync ask here before recording a commit
// as new work, so that a commit git wrote again (amend, rebase in any backend, a
// pull that rebases, cherry-pick, am of one's own patch, a squash or fixup) keeps
// the record of the change it replays, and names what it replaced.
//
// A change's identity across rewrites is git's own: `git patch-id --stable` of the
// commit's patch, which stays the same when only line numbers or context moved. A
// fold (squash, fixup) is its commits' changes together when applying their patches
// in turn to the fold's parent gives the fold's tree.
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/reflogs.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

// True when the rebase in progress folds the commit just made into the next one (its
// next command is a fixup or squash): that commit is transient and gets no record.
bool replaced_later_in_rebase(const fs::path& repo_root);

// The commits HEAD was written again from, oldest first, as git's own files say
// while it writes it: the amended one, the one a cherry-pick or rebase is picking,
// every commit a fold gathers. Empty when the step is no rewrite or git does not say.
std::vector<std::string> rewrite_origins(const fs::path& repo_root, const HeadStep& step);

// `git patch-id --stable` of each commit's patch, in two git calls whatever their
// number; a commit without a patch (an empty commit, and a merge unless its change
// against its first parent is asked for) is left out.
std::vector<std::pair<std::string, std::string>> patch_ids(const fs::path& repo_root,
                                                            const std::vector<std::string>& commits,
                                                            bool merges_against_first_parent = false);

// What a rewritten commit keeps: the commits it replaces and, when its change is
// theirs and each of them was attested, the attestation it carries on (the first's).
struct Replay {
  std::vector<std::string> origins;
  bool same_change = false;  // its change is the origins' (together, for a fold)
  std::optional<Json> attestation;
};
// The replay of `commit` from `origins`; with no origins given, the logged commit
// whose change is the same (the newest attested one first). nullopt when there is
// nothing it replays.
std::optional<Replay> match_replay(const fs::path& repo_root, const std::string& commit,
                                   std::vector<std::string> origins);

// Files HEAD when git wrote it again (any reflog action but a plain commit or merge):
// attested with the replayed attestation, else with `event`; either way naming what
// it was rewritten from (`rewritten_from`: the commit, or the list a fold gathered).
// A waived rewrite (event skipped) carries no attestation on. written false with
// "not a rewrite" when HEAD replays nothing; the caller records it as new. Never
// throws.
BackfillResult record_rewritten_commit(const fs::path& repo_root, const HeadStep& step,
                                       std::string_view event = EVENT_UNATTESTED, bool consume_pending = false);

// The most commits made without the hooks a post-commit records itself. Each costs
// the commit a file and a record of its own, so with more the commit would wait on
// their number: a detached run records them instead.
inline constexpr std::size_t HOOKLESS_IN_LINE_LIMIT = 10;

// The facts the record of the commits made without the hooks will want, asked of git
// on a thread of its own from the moment it is made: the post-commit makes one before
// it files HEAD's record, so that the git call costs the commit nothing. HEAD's own
// commit (the one the hook is for) is left out, and nothing is asked when there are
// more than HOOKLESS_IN_LINE_LIMIT: the post-commit leaves those to a detached run.
// Leaving waits for the thread.
class HooklessLookahead {
 public:
  // What git told: the facts of the commits and steps asked of, and where the reflogs
  // could not show one live, the live commits from the history walked from `walked_from`.
  struct Told {
    std::map<std::string, CommitFacts> facts;
    std::optional<long long> walked_from;
    std::set<std::string> walked;
  };
  // The reflogs' entries from `since` on, as read once for both.
  struct Read {
    double since = 0;
    std::shared_ptr<const std::vector<ReflogEntry>> entries;
  };
  explicit HooklessLookahead(const fs::path& repo_root);
  HooklessLookahead(const HooklessLookahead&) = delete;
  HooklessLookahead& operator=(const HooklessLookahead&) = delete;
  // The reflogs as read, soon after the start; nullopt where they were not read.
  std::optional<Read> take_read();
  // Once git has told (the first call waits; later calls have nothing).
  Told take();

 private:
  std::promise<Read> read_;
  std::future<Read> read_taken_;
  std::future<Told> told_;
};

// Records the commits made here since the setup that have no line yet: those git made
// without the commit hooks (a merge that committed by itself, am, a pull's merge,
// commit-tree with update-ref, any commit with the hooks off or killed part-way), on
// any local branch. One read of the reflogs (HEAD's of every working tree, every local
// branch's) and, only when one is unrecorded, one git call for all of them; commits
// a fast-forward brought, or replaced since, stay out. A commit whose archive was
// written without its line gets the line back (attested when the archive's
// attestation is the commit's). Each is matched as a replay first. With
// file_pending, a pending attestation left over is filed first under the commit it
// was written for. With rewrites_only, only the commits git wrote again from others
// (rebase, amend, cherry-pick, am): the walk down HEAD's history that credits agent
// sessions cannot tell those from new work, so they go first. Facts a lookahead
// holds are not asked of git again. Never throws.
std::vector<BackfillResult> record_hookless_commits(const fs::path& repo_root, bool file_pending = false,
                                                    bool rewrites_only = false, HooklessLookahead* lookahead = nullptr);

// The post-commit's record of them: as record_hookless_commits, when there are at most
// HOOKLESS_IN_LINE_LIMIT to record. With more it records none of them and answers
// false, for the caller to start a detached run that records them all. Never throws.
bool record_few_hookless_commits(const fs::path& repo_root, HooklessLookahead& lookahead);

}  // namespace trelbo::services
