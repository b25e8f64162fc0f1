#pragma once
// What the local branches and HEAD point at, and which of the commits they reach are
// new since the last time everything they reached was recorded. The refs themselves
// tell, whatever command moved them (commit-tree and update-ref, filter-branch, am,
// a merge or rebase with the hooks off): a commit is found because a branch reaches
// it, never because a reflog entry's words say it was made.
//
// The walked tips (`.trelbo/.platform/walked-tips`) are the refs' commits as of the
// last walk, or hooked commit, after which every commit they reach had its line, came
// from before the setup or from a remote. The next walk starts from the refs and
// stops at those and at what the remote-tracking refs brought, so its cost is the
// number of commits made since, not the length of the history or of the log.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trelbo::services {

namespace fs = std::filesystem;

// Commits by the ref that points at them: "refs/heads/<name>" for each local branch;
// for a detached HEAD, its file below the common git directory ("HEAD" for the main
// working tree, "worktrees/<id>/HEAD" for a linked one). An attached HEAD is its
// branch.
using RefTips = std::map<std::string, std::string>;

struct Tips {
  RefTips local;
  // The key of the ref this working tree's HEAD moves when it commits.
  std::string head_key;
  // Commits that came from a remote: each remote-tracking ref as the last fetch left
  // it (a push from here since moved it over commits made here, which stay new), and
  // what the last fetch brought (FETCH_HEAD), tracked or not.
  std::vector<std::string> from_remotes;
  // The commits pushes from here last moved remote-tracking refs to that have no
  // record yet, and what was fetched since: while there are such commits, a fetched
  // value is no stop, lest it hide what the push carried (a colleague's work fetched on
  // top of it), and such a ref's part of from_remotes is its value before the push.
  // What the fetches brought is told apart after the walk (brought_over_pushes).
  std::vector<std::string> pushed_unrecorded;
  std::vector<std::string> fetched_over_pushes;
  // The last fetch brought a tag: its object may be a tag's, which only git takes to
  // the commit it names.
  bool fetched_tag = false;
};

// The tips read from the refs' files alone; nullopt where only git can tell (a
// reftable, a ref file git would have to judge).
std::optional<Tips> read_tips_from_files(const fs::path& repo_root);
// The tips from the files, else from git (one call); nullopt when neither can tell.
std::optional<Tips> read_tips(const fs::path& repo_root);

// The commits that fetches brought over pushes from here (fetched_over_pushes): those a
// fetched value reaches and no pushed one does. One git call, none where nothing was
// fetched over them.
std::set<std::string> brought_over_pushes(const fs::path& repo_root, const Tips& tips);

// The walked tips still to be trusted: those whose commit has its archive, and
// those that were a bound (before the setup, from a remote) when they were walked.
RefTips walked_tips(const fs::path& repo_root);
// Stores the tips of a walk that left nothing they reach unrecorded. Best-effort: a
// tip not stored costs the next walk time, never a record.
void store_walked_tips(const fs::path& repo_root, const RefTips& tips);

// The commit the ref of `key` (as in RefTips) was moved from by its newest step, as
// the tail of its reflog says; nullopt where it keeps none or says nothing readable.
std::optional<std::string> stepped_from(const fs::path& repo_root, const std::string& key);

// True when nothing can have arrived since the walked tips except `commit`, recorded
// already: every ref but HEAD's is as walked, and HEAD's points at `commit`, whose
// one parent is a walked tip.
bool only_this_commit_since(const Tips& tips, const RefTips& walked, const std::string& commit,
                            const std::vector<std::string>& parents);

}  // namespace trelbo::services
