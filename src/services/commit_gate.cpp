#include "services/commit_gate.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/attestation_fields.hpp"
#include "core/diff_hash.hpp"
#include "services/data_folder_loss.hpp"
#include "core/fs.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

namespace {

namespace fs = std::filesystem;

// The pending file is small; one far larger than any record is not read.
constexpr std::uint64_t kMaxPendingBytes = 16 * 1024 * 1024;

// States in which git makes a commit of work that is not new.
constexpr std::array<std::string_view, 3> kReplayStates = {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"};

// The NUL-separated paths of a `git diff --name-only -z` run, into `into`; false when
// git fails.
bool collect_paths(const fs::path& root, std::vector<std::string> args, std::set<std::string>& into) {
  core::RunResult listing = core::run_git(root, args, std::chrono::milliseconds(0));
  if (!listing.ok()) return false;
  for (std::string_view path : core::py_split(listing.out, std::string_view("\0", 1)))
    if (!path.empty()) into.emplace(path);
  return true;
}

// The commits named by a replay state file (MERGE_HEAD holds one a line, several for
// an octopus merge).
std::vector<std::string> replayed_commits(const fs::path& state_file) {
  std::vector<std::string> commits;
  std::optional<std::string> text = core::read_file(state_file, 64 * 1024);
  if (!text) return commits;
  for (const std::string& line : core::py_split(*text, "\n")) {
    std::string name = core::py_strip(line);
    if (is_valid_commit_hash(name)) commits.push_back(std::move(name));
  }
  return commits;
}

// A merge, cherry-pick or revert in progress, as git's state files name it.
struct Replay {
  std::string_view state;            // one of kReplayStates
  std::vector<std::string> commits;  // what it replays
};

std::optional<Replay> replay_in_progress(const GitPlaces& places) {
  for (std::string_view state : kReplayStates) {
    const fs::path file = places.git_dir / std::string(state);
    if (core::exists(file)) return Replay{state, replayed_commits(file)};
  }
  return std::nullopt;
}

// The object git names on the first line of its answer, when it ends well (or, for
// merge-tree, with the status of a merge that has conflicts: it still names the
// tree). Runs as long as git takes, as the staged diff does.
std::optional<std::string> git_object(const fs::path& root, std::vector<std::string> args, std::string input = {}) {
  core::RunOptions run;
  run.cwd = root;
  run.env["GIT_TERMINAL_PROMPT"] = "0";
  // The commits made to merge from are never referenced; they need a name all the same.
  run.env["GIT_AUTHOR_NAME"] = run.env["GIT_COMMITTER_NAME"] = "trelbo";
  run.env["GIT_AUTHOR_EMAIL"] = run.env["GIT_COMMITTER_EMAIL"] = "trelbo@localhost";
  run.input = std::move(input);
  const bool merging = args.front() == "merge-tree";
  args.insert(args.begin(), "git");
  const core::RunResult git = core::run(args, run);
  if (!git.started || git.timed_out || !(git.exit_code == 0 || (merging && git.exit_code == 1))) return std::nullopt;
  std::string name = core::py_strip(git.out.substr(0, git.out.find('\n')));
  if (!is_valid_commit_hash(name)) return std::nullopt;
  return name;
}

// git's own merge of two commits, as `git merge` makes it, without touching the
// working tree or the index (git 2.38 and later).
std::optional<std::string> merged_tree(const fs::path& root, const std::string& ours, const std::string& theirs) {
  return git_object(root, {"merge-tree", "--write-tree", "--no-messages", "--allow-unrelated-histories", ours, theirs});
}

// A commit of `tree` on `base` (a root commit without one), to merge from.
std::optional<std::string> commit_on(const fs::path& root, const std::string& tree, const std::optional<std::string>& base) {
  std::vector<std::string> args = {"commit-tree", tree, "-m", "trelbo: replay"};
  if (base) args.insert(args.end(), {"-p", *base});
  return git_object(root, args);
}

// The tree git's automatic merge of the replay in progress gives: a merge's of HEAD
// and each merged commit in turn; a cherry-pick's of HEAD and the picked commit from
// that commit's parent; a revert's of HEAD and the commit's parent from the commit.
// The last two are merges of commits made on that base for the purpose.
std::optional<std::string> automatic_tree(const fs::path& root, const Replay& replay) {
  if (replay.commits.empty()) return std::nullopt;
  if (replay.state == "MERGE_HEAD") {
    std::string ours = "HEAD";
    std::optional<std::string> tree;
    for (std::size_t i = 0; i < replay.commits.size(); ++i) {
      if (i > 0) {
        // An octopus merge takes each commit onto what the ones before it made.
        std::optional<std::string> so_far =
            git_object(root, {"commit-tree", *tree, "-p", ours, "-p", replay.commits[i - 1], "-m", "trelbo: replay"});
        if (!so_far) return std::nullopt;
        ours = *so_far;
      }
      tree = merged_tree(root, ours, replay.commits[i]);
      if (!tree) return std::nullopt;
    }
    return tree;
  }
  const std::string& commit = replay.commits.front();
  const std::optional<std::string> parent = git_object(root, {"rev-parse", "--verify", "--quiet", commit + "^"});
  const bool pick = replay.state == "CHERRY_PICK_HEAD";
  const std::optional<std::string> base = pick ? parent : std::optional(commit);
  std::optional<std::string> theirs_tree = pick ? std::optional(commit + "^{tree}")
                                           : parent ? std::optional(*parent + "^{tree}")
                                                    : git_object(root, {"mktree"}, "");  // the empty tree
  if (!theirs_tree) return std::nullopt;
  const std::optional<std::string> ours = commit_on(root, "HEAD^{tree}", base);
  const std::optional<std::string> theirs = commit_on(root, *theirs_tree, base);
  if (!ours || !theirs) return std::nullopt;
  return merged_tree(root, *ours, *theirs);
}

const std::vector<std::string>& path_listing() {
  static const std::vector<std::string> args = {"diff", "--name-only", "-z", "--no-renames", "--no-ext-diff",
                                                "--ignore-submodules=none"};
  return args;
}

// The paths `git diff <args>` names.
std::optional<std::set<std::string>> changed_paths(const fs::path& root, std::initializer_list<std::string> args) {
  std::vector<std::string> listing = path_listing();
  listing.insert(listing.end(), args);
  std::set<std::string> paths;
  if (!collect_paths(root, listing, paths)) return std::nullopt;
  return paths;
}

// Where git cannot merge apart from the working tree (before 2.38), what is left to
// go on: the paths the replay changes that HEAD's side did not change since their
// common base. A path both sides changed may hold a resolution written by hand.
std::optional<std::set<std::string>> replay_only_paths(const fs::path& root, const Replay& replay) {
  std::set<std::string> paths;
  for (const std::string& commit : replay.commits) {
    std::string base = commit + "^", theirs = commit;
    if (replay.state == "MERGE_HEAD") base = core::py_strip(core::run_git(root, {"merge-base", "HEAD", commit}).out);
    else if (replay.state == "REVERT_HEAD") std::swap(base, theirs);
    if (!core::run_git(root, {"rev-parse", "--verify", "--quiet", base}).ok()) return std::nullopt;
    const std::optional<std::set<std::string>> replayed = changed_paths(root, {base, theirs});
    const std::optional<std::set<std::string>> ours = changed_paths(root, {base, "HEAD"});
    if (!replayed || !ours) return std::nullopt;
    for (const std::string& path : *replayed)
      if (!ours->count(path)) paths.insert(path);
  }
  return paths;
}

// The staged paths whose content the replay in progress does not bring, when one is
// in progress: those whose staged content is not git's automatic merge of them (a
// resolution written by hand, a change beside the replay). nullopt when none is in
// progress or git cannot say (then nothing is waived).
std::optional<std::vector<std::string>> staged_beyond_replay(const GitPlaces& places) {
  const std::optional<Replay> replay = replay_in_progress(places);
  if (!replay) return std::nullopt;
  const std::optional<std::set<std::string>> staged = changed_paths(places.root, {"--cached"});
  if (!staged) return std::nullopt;
  std::vector<std::string> beyond;
  if (const std::optional<std::string> tree = automatic_tree(places.root, *replay)) {
    const std::optional<std::set<std::string>> unlike = changed_paths(places.root, {"--cached", *tree});
    if (!unlike) return std::nullopt;
    for (const std::string& path : *staged)
      if (unlike->count(path)) beyond.push_back(path);
    return beyond;
  }
  const std::optional<std::set<std::string>> brought = replay_only_paths(places.root, *replay);
  if (!brought) return std::nullopt;
  for (const std::string& path : *staged)
    if (!brought->count(path)) beyond.push_back(path);
  return beyond;
}

}  // namespace

fs::path gate_note(const fs::path& root, std::string_view relative, std::string* why) {
  try {
    return paths::data_file(root, relative);
  } catch (const paths::UnsafePathError& error) {
    if (why) *why = error.what();
    return {};
  }
}

namespace {

// The word the check leaves for the post-commit hook (a waiver, the hash it let the
// commit in with) belongs to one commit attempt: it names the git process making
// the commit, which runs both hooks. Two attempts that stage the same (a retry with
// --no-verify after another hook refused) differ in it.
void note_for_attempt(const fs::path& file, std::string_view binding, std::string_view tree = {}) {
  core::make_dirs(file.parent_path());
  std::string note = std::string(binding) + "\n" + core::ancestor_identity("git").value_or("") + "\n";
  if (!tree.empty()) note += std::string(tree) + "\n";
  core::atomic_write(file, note);
}

// A note's lines when this commit attempt wrote it, or when it names no attempt (an
// older release's note, a system that cannot tell processes apart); nullopt for
// another attempt's or none.
std::optional<std::vector<std::string>> note_lines_of_this_attempt(const fs::path& file) {
  std::optional<std::string> text = core::read_file(file, 4096);
  if (!text) return std::nullopt;
  std::vector<std::string> lines = core::py_splitlines(*text);
  const std::string attempt = lines.size() < 2 ? "" : core::py_strip(lines[1]);
  if (!attempt.empty()) {
    const std::optional<std::string> committing = core::ancestor_identity("git");
    if (committing && *committing != attempt) return std::nullopt;
  }
  for (std::string& line : lines) line = core::py_strip(line);
  return lines;
}

// What a note says for the commit being recorded: its first line when this commit
// attempt wrote it, or when it names no attempt (an older release's note, a system
// that cannot tell processes apart); nullopt for another attempt's or none.
std::optional<std::string> note_of_this_attempt(const fs::path& file) {
  const std::optional<std::vector<std::string>> lines = note_lines_of_this_attempt(file);
  if (!lines) return std::nullopt;
  return lines->empty() ? "" : lines->front();
}

// What a waiver names of the staged changes: the staged-diff hash, kEmptyWaiver for
// an attempt that stages nothing, nothing when the diff cannot be hashed (too large,
// git failing).
constexpr std::string_view kEmptyWaiver = "empty";

std::string waiver_binding(const fs::path& root) {
  const core::StagedDiffReading staged = core::read_staged_diff(root);
  if (staged.outcome == core::StagedDiffReading::Outcome::nothing_staged) return std::string(kEmptyWaiver);
  return staged.hash.value_or("");
}

std::string first16(std::string_view text) { return core::strip_control(std::string(text.substr(0, 16))) + "..."; }

// The index git builds this commit from. `git commit -a` commits from the lock of
// the index (`index.lock`), `git commit <paths>` from a `next-index-*.lock` of its
// own: the staged hash is then that temporary index's, which no command run outside
// the commit can see, so `trelbo attest` would refuse it. Any other is an index
// someone stages in (the repository's, or one a script names in GIT_INDEX_FILE):
// `trelbo attest` run with the same GIT_INDEX_FILE sees it.
enum class CommitIndex { own, users, all_tracked, some_paths };
CommitIndex commit_index() {
  const std::optional<std::string> index = core::getenv_opt("GIT_INDEX_FILE");
  if (!index || index->empty()) return CommitIndex::own;
  const std::string name = fs::path(*index).filename().string();
  if (name == "index") return CommitIndex::own;
  if (core::starts_with(name, "next-index")) return CommitIndex::some_paths;
  return core::ends_with(name, ".lock") ? CommitIndex::all_tracked : CommitIndex::users;
}

// Paths staged against HEAD in the given index (the inherited one when empty).
std::vector<std::string> staged_paths(const fs::path& root, const fs::path& index = {}) {
  core::RunOptions run;
  run.cwd = root;
  run.timeout = std::chrono::seconds(10);
  run.env["GIT_TERMINAL_PROMPT"] = "0";
  if (!index.empty()) run.env["GIT_INDEX_FILE"] = index.string();
  core::RunResult git = core::run({"git", "diff", "--cached", "--name-only", "-z", "--no-renames"}, run);
  std::vector<std::string> paths;
  if (!git.ok()) return paths;
  for (std::string& path : core::py_split(git.out, std::string(1, '\0')))
    if (!path.empty()) paths.push_back(core::strip_control(path));
  return paths;
}

// A few paths, shell-quoted, for a command line to copy.
std::string path_words(const std::vector<std::string>& paths) {
  constexpr std::size_t kShown = 6;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) words.push_back(hooks::shell_word(paths[i]));
  std::string text = core::join(words, " ");
  if (paths.size() > kShown) text += " ...";
  return text;
}

// `git commit <paths>`: the commit holds those paths only, whatever else is staged.
std::vector<std::string> some_paths_notes(const GitPlaces& places) {
  const std::vector<std::string> committed = staged_paths(places.root);
  std::vector<std::string> others;
  for (const std::string& path : staged_paths(places.root, places.git_dir / "index"))
    if (std::find(committed.begin(), committed.end(), path) == committed.end()) others.push_back(path);
  std::vector<std::string> notes{"git is committing some paths only (git commit <paths>) from a temporary index,",
                                 "which trelbo attest cannot see."};
  if (!others.empty())
    notes.push_back("Other staged changes stay out of this commit: " + path_words(others) + ".");
  notes.push_back("To attest it, stage exactly those paths and commit them without naming paths:");
  if (!others.empty()) notes.push_back("  git restore --staged -- " + path_words(others));
  notes.push_back("  git add -- " + path_words(committed));
  notes.push_back("then run git commit again; it names the hash trelbo attest takes.");
  notes.push_back("Or commit them waived:  " + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 git commit <paths>");
  return notes;
}

// The variables that choose the files git reads its settings from: for the same
// staged tree, a hash differs by one of them or by what those files say.
constexpr std::array<std::string_view, 5> kSettingsPlaces = {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL",
                                                             "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"};

// The index a git run from the working tree's root reads: GIT_INDEX_FILE (relative to
// the root), else the git directory's own.
fs::path index_in_use(const GitPlaces& places) {
  const std::string named = core::getenv_or("GIT_INDEX_FILE");
  return named.empty() ? places.git_dir / "index" : (places.root / named).lexically_normal();
}

// The tree of the index being committed (`git write-tree`), empty when git cannot
// write it. Both verdicts note it beside the staged diff's hash, so it is asked while
// the diff is read: the two read the same index, and neither waits for the other.
using IndexTree = std::shared_future<std::string>;

IndexTree index_tree_beside_diff(const fs::path& root) {
  return std::async(std::launch::async, [root]() -> std::string {
           try {
             const core::RunResult tree = core::run_git(root, {"write-tree"});
             return tree.ok() ? core::py_strip(tree.out) : std::string();
           } catch (const std::exception&) {
             return {};  // a note without the tree says less, and nothing else changes
           }
         }).share();
}

// Word of a refusal that names a hash, for `trelbo attest` given that hash (see
// hash_mismatch_causes). Best effort: without it attest only says less. Why it
// could not be kept, when the data folder leads out of the repository.
std::string note_refusal(const GitPlaces& places, const std::string& staged_hash, const IndexTree& tree) {
  std::string note = staged_hash + "\n" + tree.get() + "\n" +
                     index_in_use(places).string() + "\n";
  for (std::string_view name : kSettingsPlaces) {
    const std::optional<std::string> value = core::getenv_opt(std::string(name).c_str());
    if (value && value->find('\n') == std::string::npos) note += std::string(name) + "=" + *value + "\n";
  }
  std::string why;
  const fs::path file = gate_note(places.root, hooks::ATTESTATION_REFUSED_FILE, &why);
  if (file.empty()) return why;
  core::make_dirs(file.parent_path());
  core::atomic_write(file, note);
  return {};
}

GateVerdict refusal(std::string reason, const std::string& staged_hash, const GitPlaces& places,
                    const IndexTree& tree) {
  GateVerdict verdict;
  verdict.refused = true;
  switch (commit_index()) {
    case CommitIndex::some_paths:
      verdict.notes = some_paths_notes(places);
      verdict.notes.insert(verdict.notes.begin(), std::move(reason));
      return verdict;
    case CommitIndex::all_tracked:
      verdict.notes = {
          std::move(reason),
          "git is committing every tracked change (git commit -a) from a temporary index, which trelbo attest",
          "cannot see.",
          "Stage them first:  git add -u",
          "then run git commit again without -a; it names the hash trelbo attest takes.",
          "  (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 commits without an attestation)",
      };
      return verdict;
    case CommitIndex::own:
    case CommitIndex::users:
      break;
  }
  const std::string unkept = note_refusal(places, staged_hash, tree);
  verdict.notes = {
      std::move(reason),
      "Describe the staged change, then commit again:",
      "  trelbo attest --staged-diff-hash " + staged_hash + " --model <model-id> --summary \"<one-line impact>\"",
      "  (trelbo attest --example shows every field; " + std::string(hooks::SKIP_ATTESTATION_ENV) +
          "=1 commits without one)",
  };
  if (!unkept.empty())
    verdict.notes.push_back("  (no note of this refusal is kept for trelbo attest: " + core::strip_control(unkept) + ")");
  if (commit_index() == CommitIndex::users)
    verdict.notes.push_back("git is committing from the index GIT_INDEX_FILE names (" +
                            core::strip_control(core::getenv_or("GIT_INDEX_FILE")) +
                            "): run trelbo attest with the same GIT_INDEX_FILE.");
  return verdict;
}

GateVerdict passed(std::string note = {}) {
  GateVerdict verdict;
  if (!note.empty()) verdict.notes.push_back(std::move(note));
  return verdict;
}

// trelbo runs but cannot judge the commit: it is refused with the reason, and the
// waiver still lets it in. Only a machine where trelbo cannot start at all lets
// commits in unchecked (the hook script's part).
GateVerdict could_not_run(const std::exception& error) {
  GateVerdict verdict;
  verdict.refused = true;
  verdict.notes = {"commit refused: the attestation check could not run (" + core::strip_control(error.what()) + ").",
                   "  (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 commits without an attestation)"};
  return verdict;
}

GateVerdict beyond_replay_refusal(const std::vector<std::string>& beyond, const std::string& staged_hash,
                                  const GitPlaces& places, const IndexTree& tree) {
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < beyond.size() && i < kShown; ++i) shown.push_back(core::strip_control(beyond[i]));
  std::string list = core::join(shown, ", ");
  if (beyond.size() > kShown) list += " and " + std::to_string(beyond.size() - kShown) + " more";
  return refusal("commit refused: what is staged in " + list +
                     " is not what the merge, cherry-pick or revert in progress brings (a conflict resolved by hand, "
                     "or a change beside it). Those changes need an attestation (of the whole staged diff).",
                 staged_hash, places, tree);
}

// The commit a pending attestation with this hash was left over from, when the
// post-commit side noted one.
std::optional<std::string> leftover_of(const fs::path& root, const std::string& recorded) {
  std::optional<std::string> text = core::read_file(gate_note(root, hooks::ATTESTATION_LEFTOVER_FILE), 4096);
  if (!text) return std::nullopt;
  std::vector<std::string> words = core::py_split(core::py_strip(*text), " ");
  if (words.size() != 2 || words[1] != recorded || !is_valid_commit_hash(words[0])) return std::nullopt;
  return words[0];
}

// The binding: the pending file's hash against the staged one.
GateVerdict judge_binding(const GitPlaces& places, const std::string& staged_hash, const IndexTree& tree) {
  const fs::path& root = places.root;
  auto refusal = [&](std::string reason, const std::string& hash) {
    return services::refusal(std::move(reason), hash, places, tree);
  };
  fs::path pending;
  try {
    pending = paths::commit_attestation(root);
  } catch (const paths::UnsafePathError& error) {
    // A link leading out of the repository is no attestation of this commit.
    return refusal("commit refused: the pending attestation cannot be used: " + core::strip_control(error.what()),
                   staged_hash);
  }
  const std::string shown = pending.lexically_relative(root).generic_string();
  if (!core::is_file(pending)) return refusal("commit refused: no attestation for it (" + shown + ").", staged_hash);
  std::optional<std::string> text = core::read_file(pending, kMaxPendingBytes);
  std::string why;
  std::optional<core::Json> record = text ? core::parse_attestation_yaml(*text, &why) : std::nullopt;
  if (!record) {
    if (why.empty()) why = "it cannot be read";
    return refusal("commit refused: " + shown + " is not an attestation trelbo can read (" +
                       core::strip_control(why) + ").",
                   staged_hash);
  }
  const std::string recorded = core::pending_diff_hash(*record);
  if (recorded.empty()) return refusal("commit refused: " + shown + " names no staged_diff_hash.", staged_hash);
  if (recorded != staged_hash) {
    GateVerdict verdict =
        refusal("commit refused: the attestation was written for other changes than the staged ones (it names " +
                    first16(recorded) + ", the staged diff is " + first16(staged_hash) + ").",
                staged_hash);
    if (std::optional<std::string> commit = leftover_of(root, recorded))
      verdict.notes.insert(verdict.notes.begin() + 1,
                           "It is left over from commit " + commit->substr(0, 12) +
                               ", which it did not match; attach it there with: trelbo attest add --commit " +
                               commit->substr(0, 12));
    return verdict;
  }
  // Word for the post-commit side of what this commit was let in with.
  // The index's tree beside it: the post-commit then knows the commit is what was
  // hashed without diffing it again.
  note_for_attempt(gate_note(root, hooks::ATTESTATION_CHECKED_FILE), staged_hash, tree.get());
  return passed();
}

// Global options of git that take the next word as their value.
bool takes_value_git(std::string_view word) {
  return word == "-c" || word == "-C" || word == "--git-dir" || word == "--work-tree" || word == "--namespace" ||
         word == "--config-env";
}

// Options of `git commit` that take the next word as their value: a long one given
// without `=`, or a cluster of short ones ending in one of them (`-am`).
bool takes_value_commit(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kLong = {
      "--message", "--file",   "--reuse-message", "--reedit-message",     "--template", "--author",
      "--date",    "--cleanup", "--fixup",        "--squash", "--trailer", "--pathspec-from-file"};
  if (core::starts_with(word, "--")) return std::find(kLong.begin(), kLong.end(), word) != kLong.end();
  if (word.size() < 2 || word[0] != '-') return false;
  const std::size_t first = word.find_first_of("mFcCt", 1);
  return first == word.size() - 1;
}

// Whether the commit being made rewrites HEAD (`git commit --amend`, which a reword
// in `rebase -i` runs too), from the committing git's own arguments: nullopt when
// they cannot be read or run no `commit` by that name (an alias).
std::optional<bool> commit_amends() {
  const std::optional<std::vector<std::string>> args = core::ancestor_arguments("git");
  if (!args) return std::nullopt;
  std::size_t at = 0;
  for (; at < args->size() && (*args)[at] != "commit"; ++at) {
    if (!core::starts_with((*args)[at], "-")) return std::nullopt;
    if (takes_value_git((*args)[at])) ++at;
  }
  if (at >= args->size()) return std::nullopt;
  bool amend = false;
  for (++at; at < args->size() && (*args)[at] != "--"; ++at) {
    const std::string& word = (*args)[at];
    // git takes any unambiguous start of a long option's name.
    if (word.size() >= 4 && core::starts_with("--amend", word)) amend = true;
    else if (word == "--no-amend") amend = false;
    else if (takes_value_commit(word)) ++at;
  }
  return amend;
}

// Whether HEAD holds a change of its own: a patch, or a merge.
bool head_has_change(const fs::path& root) {
  return core::commit_diff_hash(root, "HEAD").has_value() ||
         core::run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD^2"}).ok();
}

// Nothing is staged: an empty commit, or a rewrite of HEAD that adds nothing (whose
// record follows the commit it rewrites, attested or not).
std::string nothing_staged_note(const fs::path& root) {
  const std::string waived = " (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 records it as waived).";
  const std::optional<bool> amends = commit_amends();
  if (amends == false || !head_has_change(root))
    return "nothing is staged: an empty commit has nothing to attest and is recorded as unattested" + waived;
  if (amends == true)
    return "nothing new is staged: this commit rewrites HEAD without new changes (an amend or a reword), so its "
           "record follows the commit it rewrites.";
  return "nothing new is staged: a commit that rewrites HEAD without new changes (an amend or a reword) keeps the "
         "record of the commit it rewrites; a new commit without changes has nothing to attest and is recorded as "
         "unattested" + waived;
}

GateVerdict check(const GitPlaces& places) {
  const fs::path skipped = gate_note(places.root, hooks::ATTESTATION_SKIPPED_FILE);
  core::remove_file(skipped);
  core::remove_file(gate_note(places.root, hooks::ATTESTATION_CHECKED_FILE));
  core::remove_file(gate_note(places.root, hooks::ATTESTATION_REFUSED_FILE));
  // The waiver comes first: a waived merge, pick or revert is recorded as waived.
  if (core::getenv_or(std::string(hooks::SKIP_ATTESTATION_ENV).c_str()) == "1") {
    note_for_attempt(skipped, waiver_binding(places.root));
    return passed("attestation skipped (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1).");
  }

  const IndexTree tree = index_tree_beside_diff(places.root);
  // Exactly the diff `trelbo attest` hashes, and as long as git takes: a slow diff is
  // still checked.
  core::RunResult diff = core::run_pinned_diff(places.root, core::staged_diff_command(), std::chrono::milliseconds(0));
  if (!diff.ok()) return passed("could not read the staged diff; the attestation check is skipped.");
  if (diff.out.empty()) return passed(nothing_staged_note(places.root));
  if (diff.out.size() >= core::MAX_HASHED_DIFF_BYTES)
    return passed("the staged diff is too large to attest; the attestation check is skipped.");
  const std::string staged_hash = core::diff_hash_of_patch(diff.out);
  GateVerdict verdict = judge_binding(places, staged_hash, tree);
  if (!verdict.refused) return verdict;
  // A merge, cherry-pick or revert needs no account of what git replays by itself,
  // only of what a person wrote into it.
  std::optional<std::vector<std::string>> beyond = staged_beyond_replay(places);
  if (!beyond) return verdict;
  if (beyond->empty())
    return passed("what is staged is what the merge, cherry-pick or revert in progress brings: no attestation needed "
                  "(to attest it all the same: trelbo attest --staged-diff-hash " +
                  staged_hash + " --model <model-id> --summary \"<one-line impact>\").");
  return beyond_replay_refusal(*beyond, staged_hash, places, tree);
}

// A data folder a stash holds is left alone, waiver included, until it is popped; one
// that went otherwise is told of once, beside the verdict.
GateVerdict check_with_data_folder(const GitPlaces& places, const std::function<void()>& beside = {}) {
  const DataFolderLoss loss = find_data_folder_loss(places.root);
  // What runs beside the check reads the data folder: only once it is where it
  // belongs, neither put back below nor held by a stash.
  if (beside && loss.state == DataFolderLoss::State::intact) {
    std::future<void> running = std::async(std::launch::async, beside);
    GateVerdict verdict = check(places);
    running.get();
    return verdict;
  }
  const std::vector<std::string> told = data_folder_loss_notes(loss);
  if (loss.state == DataFolderLoss::State::stashed) {
    GateVerdict verdict;
    verdict.refused = true;
    verdict.notes = {"commit refused: trelbo cannot check it while its folder is stashed."};
    verdict.notes.insert(verdict.notes.end(), told.begin(), told.end());
    verdict.notes.push_back("Then commit again.");
    return verdict;
  }
  GateVerdict verdict = check(places);
  if (loss.state == DataFolderLoss::State::gone) {
    restore_after_data_folder_loss(places.root);
    verdict.notes.insert(verdict.notes.begin(), told.begin(), told.end());
  }
  return verdict;
}

}  // namespace

std::optional<GitPlaces> git_hook_places(const fs::path& cwd) {
  if (!core::getenv_opt("GIT_INDEX_FILE") || core::getenv_opt("GIT_WORK_TREE") || cwd.empty() || !cwd.is_absolute())
    return std::nullopt;
  const fs::path dot_git = cwd / ".git";
  if (std::optional<std::string> git_dir = core::getenv_opt("GIT_DIR"); git_dir && !git_dir->empty()) {
    // Git takes the current directory for the working tree's root then; `.git` says
    // it is one.
    if (!core::exists(dot_git)) return std::nullopt;
    return GitPlaces{cwd.lexically_normal(), (cwd / *git_dir).lexically_normal()};
  }
  if (!core::is_dir(dot_git)) return std::nullopt;
  return GitPlaces{cwd.lexically_normal(), dot_git.lexically_normal()};
}

std::optional<GitPlaces> git_places(const fs::path& cwd) {
  if (std::optional<GitPlaces> places = git_hook_places(cwd)) return places;
  // Both places from one git call.
  core::RunResult result = core::run_git(cwd, {"rev-parse", "--show-toplevel", "--absolute-git-dir"});
  if (!result.ok()) return std::nullopt;
  std::vector<std::string> lines = core::py_split(core::py_strip(result.out), "\n");
  if (lines.size() != 2 || lines[0].empty() || lines[1].empty()) return std::nullopt;
  return GitPlaces{fs::path(lines[0]).lexically_normal(), fs::path(lines[1]).lexically_normal()};
}

bool waiver_covers_head(const fs::path& root) {
  const std::optional<std::string> binding = note_of_this_attempt(gate_note(root, hooks::ATTESTATION_SKIPPED_FILE));
  if (!binding) return false;
  // An older release's waiver, or one whose diff could not be hashed, names no
  // changes: it counts for the commit that follows it, as it always did.
  if (binding->empty()) return true;
  const std::optional<std::string> head = core::commit_diff_hash(root, "HEAD");
  return *binding == kEmptyWaiver ? !head.has_value() : head == *binding;
}

std::string checked_hash_of_attempt(const fs::path& root) {
  return note_of_this_attempt(gate_note(root, hooks::ATTESTATION_CHECKED_FILE)).value_or("");
}

std::string checked_tree_of_attempt(const fs::path& root) {
  const std::optional<std::vector<std::string>> lines =
      note_lines_of_this_attempt(gate_note(root, hooks::ATTESTATION_CHECKED_FILE));
  if (!lines || lines->size() < 3 || !is_valid_commit_hash((*lines)[2])) return {};
  // Only inside the very attempt that noted it: outside a commit (a sync) HEAD may be a
  // merge that has the same tree as the commit the note was written for.
  const std::optional<std::string> committing = core::ancestor_identity("git");
  return committing && *committing == (*lines)[1] ? (*lines)[2] : std::string();
}

namespace {

struct RefusalNote {
  std::string hash;
  std::string tree;
  fs::path index;
  std::map<std::string, std::string> settings_places;
};

std::optional<RefusalNote> refusal_note(const fs::path& root) {
  const std::optional<std::string> text =
      core::read_file(gate_note(root, hooks::ATTESTATION_REFUSED_FILE), 64 * 1024);
  if (!text) return std::nullopt;
  const std::vector<std::string> lines = core::py_splitlines(*text);
  if (lines.size() < 3) return std::nullopt;
  RefusalNote note{lines[0], lines[1], fs::path(lines[2]), {}};
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::size_t equals = lines[i].find('=');
    if (equals != std::string::npos) note.settings_places[lines[i].substr(0, equals)] = lines[i].substr(equals + 1);
  }
  return note;
}

bool same_file(const fs::path& one, const fs::path& other) {
  std::error_code error;
  return one == other || fs::equivalent(one, other, error);
}

// The paths whose content differs between two trees, as a short list.
std::string paths_between(const fs::path& root, const std::string& from, const std::string& to) {
  std::set<std::string> paths;
  if (!collect_paths(root, {"diff-tree", "-r", "--name-only", "-z", "--no-renames", from, to}, paths)) return {};
  constexpr std::size_t kShown = 5;
  std::vector<std::string> shown;
  for (const std::string& path : paths) {
    if (shown.size() == kShown) break;
    shown.push_back(core::strip_control(path));
  }
  std::string list = core::join(shown, ", ");
  if (paths.size() > kShown) list += " and " + std::to_string(paths.size() - kShown) + " more";
  return list;
}

// The settings places that differ between the refusal and this run, as "NAME was X, is Y".
std::vector<std::string> moved_settings_places(const RefusalNote& note) {
  std::vector<std::string> moved;
  for (std::string_view place : kSettingsPlaces) {
    const std::string name(place);
    const auto then = note.settings_places.find(name);
    const std::optional<std::string> now = core::getenv_opt(name.c_str());
    const bool was_set = then != note.settings_places.end();
    if (was_set == now.has_value() && (!was_set || then->second == *now)) continue;
    moved.push_back(name + " was " + (was_set ? core::strip_control(then->second) : "unset") + " there, is " +
                    (now ? core::strip_control(*now) : "unset") + " here");
  }
  return moved;
}

// When this run reads another index than the refused commit did: which, and how to
// read that one.
std::optional<std::string> index_cause(const fs::path& root, const RefusalNote& note) {
  const std::optional<GitPlaces> places = git_places(root);
  if (!places || note.index.empty()) return std::nullopt;
  const fs::path reading = index_in_use(*places);
  if (same_file(reading, note.index)) return std::nullopt;
  const std::string noted = core::strip_control(note.index.string());
  const bool own = same_file(note.index, places->git_dir / "index");
  return "That hash is of the index " + noted + "; this run reads " + core::strip_control(reading.string()) +
         ": run trelbo attest " + (own ? std::string("without GIT_INDEX_FILE") : "with GIT_INDEX_FILE=" + noted) + ".";
}

// When what is staged now (or the commit) holds other files than the refused commit
// did: which.
std::optional<std::string> tree_cause(const fs::path& root, const RefusalNote& note, const std::string& commit) {
  const core::RunResult tree =
      commit.empty() ? core::run_git(root, {"write-tree"}) : core::run_git(root, {"rev-parse", commit + "^{tree}"});
  const std::string now = tree.ok() ? core::py_strip(tree.out) : std::string();
  if (now.empty() || note.tree.empty() || now == note.tree) return std::nullopt;
  const std::string paths = paths_between(root, note.tree, now);
  if (paths.empty()) return std::nullopt;
  if (!commit.empty())
    return "Commit " + commit.substr(0, 12) + " differs from what that hash was computed for in " + paths + ".";
  return "What is staged differs from what that hash was computed for in " + paths +
         ": git commit names the hash of what is staged now.";
}

}  // namespace

std::vector<std::string> hash_mismatch_causes(const fs::path& root, const std::string& given,
                                              const std::string& commit) {
  constexpr std::string_view kAttestTheNamedHash = "attest the hash git commit names when it refuses the commit.";
  const std::optional<RefusalNote> note = refusal_note(root);
  if (!note) return {"No commit refused here named that hash: " + std::string(kAttestTheNamedHash)};
  if (note->hash != given)
    return {"The last commit refused here named " + first16(note->hash) + ", not that hash: " +
            std::string(kAttestTheNamedHash)};
  if (commit.empty())
    if (std::optional<std::string> cause = index_cause(root, *note)) return {*cause};
  if (std::optional<std::string> cause = tree_cause(root, *note, commit)) return {*cause};
  const std::vector<std::string> moved = moved_settings_places(*note);
  if (!moved.empty())
    return {"The same files, but git read its settings from other files in the refused commit: " +
            core::join(moved, "; ") + "."};
  return {"The same files: git's settings or attributes for the diff changed since the refused commit (a "
          "configuration file, a .gitattributes)" +
          std::string(commit.empty() ? "" : ", or the commit has another parent than the staged changes had") + "."};
}

GateVerdict check_commit_gate(const fs::path& cwd, const std::function<void()>& beside) {
  try {
    const std::optional<GitPlaces> places = git_places(cwd);
    return places ? check_with_data_folder(*places, beside) : passed();
  } catch (const std::exception& error) {
    return could_not_run(error);
  }
}

GateVerdict check_commit_gate(const GitPlaces& places) {
  try {
    return check_with_data_folder(places);
  } catch (const std::exception& error) {
    return could_not_run(error);
  }
}

}  // namespace trelbo::services
