/*
 * Parses git's reflog files into time-ordered entries and works out from them which given commits
 * a ref still holds. `reflogs_since` does the reading; the other functions touch no files and work
 * on its entries. The liveness check has two passes over the same entries: `reach_witnesses` goes
 * by the words of each step to pick the commits whose facts are needed, then `live_in_reflogs`
 * replays the steps against those facts. Both regroup the entries by reflog, since a step only
 * makes sense after the one before it in the same file. Doubt resolves to "not shown live".
 */
#include "services/reflogs.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace trelbo::services {

namespace {

constexpr std::uint64_t kMaxReflogBytes = 64 * 1024 * 1024;

// Appends the entries of one reflog to `entries`. An unreadable file adds nothing, and a malformed
// line is skipped without ending the read.
void read_reflog(const fs::path& file, const std::optional<std::string>& branch, double since,
                 std::vector<ReflogEntry>& entries) {
  std::optional<std::string> text = core::read_file(file, kMaxReflogBytes);
  if (!text) return;
  std::size_t position = 0;
  for (std::string_view line : split_log_lines(*text)) {
    // Counted before any check, so skipped lines use up a number too and the order within the file
    // stays exact.
    ++position;
    const std::size_t tab = line.find('\t');
    const std::string_view head = line.substr(0, tab);
    // The time and zone are found from the end because the name before them can contain spaces: in
    // "... 1700000000 +0100" the last space precedes the zone and the one before it the time.
    const std::size_t zone = head.rfind(' ');
    const std::size_t stamp = zone == std::string_view::npos ? zone : head.rfind(' ', zone - 1);
    if (stamp == std::string_view::npos || head.size() < 83) continue;
    ReflogEntry entry;
    const std::vector<std::string> names = core::py_split(std::string(head.substr(0, head.find(' ', head.find(' ') + 1))), " ");
    if (names.size() != 2 || !is_valid_commit_hash(names[1])) continue;
    entry.old_commit = names[0];
    entry.commit = names[1];
    double seconds = 0;
    const std::string time_text(head.substr(stamp + 1, zone - stamp - 1));
    try {
      seconds = std::stod(time_text);
    } catch (const std::exception&) {
      continue;
    }
    // Older lines are dropped here, so the first entry kept may have an `old_commit` that no kept
    // entry produced.
    if (seconds < since) continue;
    entry.time = seconds;
    entry.branch = branch;
    entry.file = file.string();
    entry.position = position;
    const std::string message = tab == std::string_view::npos ? std::string() : std::string(line.substr(tab + 1));
    // Only the first ": " splits: "commit (amend): fix: typo" gives the action "commit (amend)"
    // and the subject "fix: typo". Without one, the whole message is the action and the subject
    // stays empty.
    const std::size_t colon = message.find(": ");
    entry.action = message.substr(0, colon);
    if (colon != std::string::npos) entry.subject = message.substr(colon + 2);
    entries.push_back(std::move(entry));
  }
}

// Each reflog's entries in its own order.
std::map<std::string, std::vector<const ReflogEntry*>> by_reflog(const std::vector<ReflogEntry>& entries) {
  // The pointers lead into `entries`, which must outlive the result and not grow meanwhile.
  // Sorting by position matters because the entries arrive ordered by time, and a clock set back
  // would put steps out of order.
  std::map<std::string, std::vector<const ReflogEntry*>> files;
  for (const ReflogEntry& entry : entries) files[entry.file].push_back(&entry);
  for (auto& [file, steps] : files)
    std::stable_sort(steps.begin(), steps.end(),
                     [](const ReflogEntry* a, const ReflogEntry* b) { return a->position < b->position; });
  return files;
}

// By its words, a step that builds on what the ref held (plumbing without a message
// may too); the facts then tell.
bool builds_by_words(const ReflogEntry& step) {
  return step.old_commit == step.commit || step.action.empty() || made_here(step);
}

bool is_amend(const ReflogEntry& step) { return step.action == "commit (amend)"; }

// A null result means the facts were not gathered, which `judge` treats as unknown rather than as
// an error.
const CommitFacts* facts_of(const std::map<std::string, CommitFacts>& facts, const std::string& commit) {
  const auto found = facts.find(commit);
  return found == facts.end() ? nullptr : &found->second;
}

// What one step does to the commits a ref's history held before it.
enum class Step {
  keeps,         // the same commit, a child of the old one, or a merge on it
  replaces_old,  // a commit on the old one's parents (an amend): the rest stay
  unknown,       // a reset, a checkout elsewhere, a rebase's end, a fast-forward
};

Step judge(const ReflogEntry& step, const std::map<std::string, CommitFacts>& facts) {
  // Decided before any lookup, so a step that leaves the ref in place needs no facts.
  if (step.old_commit == step.commit) return Step::keeps;
  const CommitFacts* now = facts_of(facts, step.commit);
  if (now == nullptr) return Step::unknown;
  if (std::find(now->parents.begin(), now->parents.end(), step.old_commit) != now->parents.end()) return Step::keeps;
  const CommitFacts* before = facts_of(facts, step.old_commit);
  // Parents are compared as whole lists, so amending a root commit matches as well: both lists are
  // empty.
  if (before != nullptr && before->parents == now->parents) return Step::replaces_old;
  return Step::unknown;
}

// Adds to `live` the commits asked of that one reflog's steps keep in its ref's
// history to its last step.
void follow(const std::vector<const ReflogEntry*>& steps, const std::set<std::string>& commits,
            const std::map<std::string, CommitFacts>& facts, std::set<std::string>& live) {
  std::set<std::string> held;  // in the ref's history as of the step read last
  const ReflogEntry* previous = nullptr;
  for (const ReflogEntry* step : steps) {
    // With nothing held there is nothing to lose, so steps before the first commit asked for are
    // not judged.
    if (!held.empty()) {
      // A line skipped or unreadable between the two: the steps no longer tell.
      const bool joined = previous != nullptr && step->old_commit == previous->commit;
      switch (joined ? judge(*step, facts) : Step::unknown) {
        case Step::keeps: break;
        case Step::replaces_old: held.erase(step->old_commit); break;
        case Step::unknown: held.clear(); break;
      }
    }
    // Done after the judgement, so a commit asked for is held even when the step that brought it
    // in cleared the rest. With A and C asked for, A, then its child B, then B amended to C leaves
    // A and C.
    if (commits.count(step->commit)) held.insert(step->commit);
    previous = step;
  }
  // Only what is still held after the last step counts; results of several reflogs add up, as one
  // ref is enough.
  live.insert(held.begin(), held.end());
}

}  // namespace

std::vector<ReflogEntry> reflogs_since(const fs::path& repo_root, double since) {
  std::vector<ReflogEntry> entries;
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return entries;
  // Branch logs sit in the common directory, which linked working trees share.
  const fs::path common = common_dir_of(*git_dir);
  const fs::path heads = common / "logs" / "refs" / "heads";
  // A missing or unreadable directory sets `ec` and ends its loop quietly, leaving the entries
  // found so far.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(heads, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) read_reflog(it->path(), it->path().lexically_relative(heads).generic_string(), since, entries);
  // A set, because in the main working tree both paths are the same file, and the loop below can
  // name a linked tree's log again; reading it twice would double its entries.
  std::set<fs::path> heads_of_trees{*git_dir / "logs" / "HEAD", common / "logs" / "HEAD"};
  for (fs::directory_iterator it(common / "worktrees", ec), end; !ec && it != end; it.increment(ec))
    heads_of_trees.insert(it->path() / "logs" / "HEAD");
  for (const fs::path& file : heads_of_trees) read_reflog(file, std::nullopt, since, entries);
  // Stability keeps branch entries ahead of HEAD entries with the same time, as they were read in
  // that order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ReflogEntry& a, const ReflogEntry& b) { return a.time < b.time; });
  return entries;
}

bool rebase_action(std::string_view action) {
  return core::starts_with(action, "rebase") ||
         (core::starts_with(action, "pull") && core::ends_with(action, ")") &&
          action.find(" (") != std::string_view::npos);
}

bool made_here(const ReflogEntry& entry) {
  const std::string_view action = entry.action;
  // Tested before the plain "pull" case below, which would otherwise judge a rebasing pull's steps
  // by a merge subject they lack.
  if (rebase_action(action))
    return action.find("(start)") == std::string_view::npos && action.find("(finish)") == std::string_view::npos &&
           action.find("(abort)") == std::string_view::npos;
  if (core::starts_with(action, "merge ") || core::starts_with(action, "pull"))
    return core::starts_with(entry.subject, "Merge made by");
  return core::starts_with(action, "commit") || action == "am" || core::starts_with(action, "cherry-pick") ||
         action == "revert";
}

std::set<std::string> reach_witnesses(const std::vector<ReflogEntry>& entries, const std::set<std::string>& commits) {
  std::set<std::string> witnesses;
  for (const auto& [file, steps] : by_reflog(entries)) {
    std::set<std::string> tracked;
    for (const ReflogEntry* step : steps) {
      if (!tracked.empty()) {
        // Recorded before the words are checked, so the step that breaks the chain is included.
        // With A asked for, the steps A, commit B, reset to X, commit Y give A, B and X; Y is left
        // out because tracking stopped at X.
        witnesses.insert(step->commit);
        if (!builds_by_words(*step)) tracked.clear();
        else if (is_amend(*step)) tracked.erase(step->old_commit);
      }
      if (commits.count(step->commit)) {
        tracked.insert(step->commit);
        witnesses.insert(step->commit);
      }
    }
  }
  return witnesses;
}

// Facts missing from `facts` can only shrink the result, since `judge` then answers unknown and
// the held commits are dropped.
std::set<std::string> live_in_reflogs(const std::vector<ReflogEntry>& entries, const std::set<std::string>& commits,
                                      const std::map<std::string, CommitFacts>& facts) {
  std::set<std::string> live;
  for (const auto& [file, steps] : by_reflog(entries)) follow(steps, commits, facts, live);
  return live;
}

}  // namespace trelbo::services
