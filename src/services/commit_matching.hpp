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

#include "services/branch_tips.hpp"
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

// What the record of the commits made without the hooks will want, read from the
// moment the post-commit starts, on a thread of its own, so that it costs the commit
// nothing: the refs' tips, read from their files, and the walked tips. When only HEAD's
// ref moved from its walked tip (as its reflog's newest step says), whether it moved
// over anything but the commit just made waits for that commit's parents, and git is
// not asked; otherwise the walk runs here, told from the newest commits alone (as a
// post-commit tells them, see record_few_hookless_commits), and the logged commits'
// facts their matches read.
// Leaving waits for the thread.
class HooklessLookahead {
 public:
  struct Told {
    std::optional<Tips> tips;
    RefTips walked;
    bool head_step_only = false;  // every ref but HEAD's is as walked
    std::optional<std::vector<CommitFacts>> found;  // the walk's commits, when it ran
    // The walk ran on the newest commits alone: `listing` holds them, and `found` is
    // nullopt where they could not tell (there may be more below them).
    bool from_listing = false;
    std::vector<CommitFacts> listing;
    // The log's newest commits and their facts, read when the walk found more than
    // the commit just made.
    std::optional<std::vector<std::string>> logged;
    std::optional<std::vector<CommitFacts>> logged_facts;
  };
  explicit HooklessLookahead(const fs::path& repo_root);
  HooklessLookahead(const HooklessLookahead&) = delete;
  HooklessLookahead& operator=(const HooklessLookahead&) = delete;
  // Once it has told (the first call waits; later calls have nothing).
  Told take();

 private:
  std::future<Told> told_;
};

// Records the commits made here since the setup that have no line yet, whatever
// made them (a merge or am that committed by itself, commit-tree with update-ref,
// filter-branch, any commit with the hooks off or killed part-way), on any local
// branch or HEAD: the commits the refs reach that the walked tips, the setup and the
// remote-tracking refs do not, in one git call, and none when the refs are as walked.
// A commit whose archive was written without its line gets the line back (attested
// when the archive's attestation is the commit's). One written again from a logged
// commit (its author and author date kept, or else its change) names that commit as
// what it replaced, and carries its attestation on when its patch id is the same.
// With file_pending, a pending attestation left over is filed first under the commit
// it was written for. With rewrites_only, only the commits written again from logged
// ones: the walk down HEAD's history that credits agent sessions cannot tell those
// from new work, so they go first. What a lookahead read is not read again. Never
// throws.
std::vector<BackfillResult> record_hookless_commits(const fs::path& repo_root, bool file_pending = false,
                                                    bool rewrites_only = false, HooklessLookahead* lookahead = nullptr);

// The post-commit's record of them: as record_hookless_commits, when there are at most
// HOOKLESS_IN_LINE_LIMIT to record. With more it records none of them and answers
// false, for the caller to start a detached run that records them all. It tells which
// from git's newest few commits alone, so that their number costs the commit nothing:
// where those cannot tell (more may lie below them), it answers false too. `head`, the
// commit just recorded with its parents where the caller knows them, lets a commit on
// the walked tips pass without asking git. Never throws.
bool record_few_hookless_commits(const fs::path& repo_root, HooklessLookahead& lookahead,
                                 const HeadStep* head = nullptr);

}  // namespace trelbo::services
