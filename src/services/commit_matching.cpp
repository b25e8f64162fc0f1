#include "services/commit_matching.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "config/local_config.hpp"
#include "core/attestation_fields.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "services/branch_tips.hpp"
#include "utils/sidecar_lock.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {

namespace {

// Archived records are small; the match reads none larger.
constexpr std::uint64_t kMaxArchiveBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxTodoBytes = 4 * 1024 * 1024;
// A replay whose origin git's files do not name is looked for among the commits of
// the log's newest lines: a replay follows its origin closely.
constexpr std::size_t kLoggedCandidates = 50;
constexpr std::uint64_t kLogTailBytes = 256 * 1024;
const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.services.commit_matching");
  return instance;
}

std::string current_trace() { return utils::failure_trace(std::current_exception()); }

using utils::kind_and_message;

bool attested_line(const std::optional<Json>& line) {
  if (!line) return false;
  const Json* event = core::find(*line, "event");
  return event == nullptr || (*event != EVENT_UNATTESTED && *event != EVENT_SKIPPED);
}

bool attested(const fs::path& repo_root, const std::string& commit) {
  return attested_line(logged_entry(paths::log_jsonl(repo_root), commit));
}

// The first document of an archived record, when it is a map.
std::optional<Json> archived_record(const fs::path& repo_root, const std::string& commit) {
  try {
    std::optional<std::string> text = core::read_file(paths::archived_attestation(repo_root, commit), kMaxArchiveBytes);
    if (!text) return std::nullopt;
    std::vector<Json> documents = core::yaml_load_all(*text);
    if (documents.empty() || !documents.front().is_object()) return std::nullopt;
    return documents.front();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- What git says it is writing -----------------------------------------------------------

// A rebase's step, or a pull's that rebases: "pull -q --rebase (pick)" (the pull's own
// options stand in its action), where a pull that merges writes "pull".
bool rebase_action(std::string_view action) {
  return core::starts_with(action, "rebase") ||
         (core::starts_with(action, "pull") && core::ends_with(action, ")") &&
          action.find(" (") != std::string_view::npos);
}

// Reflog actions by which git writes a commit again from one that existed already.
bool rewrite_action(std::string_view action) {
  return action == "commit (amend)" || action == "commit (cherry-pick)" || core::starts_with(action, "cherry-pick") ||
         action == "am" || rebase_action(action);
}

// A copy (cherry-pick, am) leaves its origin in place: when its change differs, it is
// new work, not a rewrite of the origin.
bool copy_action(std::string_view action) {
  return action == "commit (cherry-pick)" || core::starts_with(action, "cherry-pick") || action == "am";
}

bool fold_command(std::string_view word) { return word == "fixup" || word == "f" || word == "squash" || word == "s"; }
bool pick_command(std::string_view word) {
  return word == "pick" || word == "p" || word == "reword" || word == "r" || word == "edit" || word == "e";
}

std::vector<std::vector<std::string>> todo_lines(const fs::path& file) {
  std::vector<std::vector<std::string>> lines;
  std::optional<std::string> text = core::read_file(file, kMaxTodoBytes);
  if (!text) return lines;
  for (const std::string& line : core::py_split(*text, "\n")) {
    const std::string stripped = core::py_strip(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    lines.push_back(core::py_split(stripped, " "));
  }
  return lines;
}

// The first command a rebase has still to run.
std::string next_rebase_command(const fs::path& git_dir) {
  const std::vector<std::vector<std::string>> todo = todo_lines(git_dir / "rebase-merge" / "git-rebase-todo");
  return todo.empty() ? std::string() : todo.front().front();
}

// Full names of revisions, in one git call; empty when any does not name a commit.
std::vector<std::string> full_names(const fs::path& repo_root, const std::vector<std::string>& revisions) {
  if (revisions.empty()) return {};
  std::vector<std::string> args{"rev-parse"};
  for (const std::string& revision : revisions) args.push_back(revision + "^{commit}");
  const core::RunResult named = core::run_git(repo_root, args);
  if (!named.ok()) return {};
  std::vector<std::string> names;
  for (const std::string& line : core::py_split(core::py_strip(named.out), "\n"))
    if (is_valid_commit_hash(core::py_strip(line))) names.push_back(core::py_strip(line));
  return names.size() == revisions.size() ? names : std::vector<std::string>{};
}

// The commits the rebase's done list says make the commit being written: its last
// pick and the fixups and squashes folded into it since, oldest first.
std::vector<std::string> rebase_done_origins(const fs::path& repo_root, const fs::path& git_dir) {
  const std::vector<std::vector<std::string>> done = todo_lines(git_dir / "rebase-merge" / "done");
  std::vector<std::string> revisions;
  for (auto line = done.rbegin(); line != done.rend(); ++line) {
    if (line->size() < 2) return {};
    const std::string& word = line->front();
    // `fixup -C <commit>` names its commit after the flag.
    const std::string& named = (*line)[1].front() == '-' && line->size() > 2 ? (*line)[2] : (*line)[1];
    if (fold_command(word)) {
      revisions.insert(revisions.begin(), named);
      continue;
    }
    if (!pick_command(word)) return {};
    revisions.insert(revisions.begin(), named);
    break;
  }
  return full_names(repo_root, revisions);
}

// The merge the rebase's done list says it is making again (`merge -C <commit> ...`,
// as `--rebase-merges` writes it), full name.
std::optional<std::string> rebase_done_merge(const fs::path& repo_root, const fs::path& git_dir) {
  const std::vector<std::vector<std::string>> done = todo_lines(git_dir / "rebase-merge" / "done");
  if (done.empty() || done.back().size() < 3 || done.back()[0] != "merge") return std::nullopt;
  const std::vector<std::string>& line = done.back();
  if (line[1] != "-C" && line[1] != "-c") return std::nullopt;
  const std::vector<std::string> named = full_names(repo_root, {line[2]});
  return named.empty() ? std::nullopt : std::optional(named.front());
}

std::optional<std::string> named_in(const fs::path& file) {
  std::optional<std::string> text = core::read_file(file, 4096);
  if (!text) return std::nullopt;
  const std::string name = core::py_strip(*text);
  return is_valid_commit_hash(name) ? std::optional(name) : std::nullopt;
}

// --- Identity of a change -------------------------------------------------------------------

// True when applying each origin's patch in turn to the fold's parent gives the fold's
// tree: its change is exactly theirs together. Worked in an index of its own.
bool folds_exactly(const fs::path& repo_root, const std::string& commit, const std::vector<std::string>& origins) {
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return false;
  std::random_device random;
  const fs::path index = *git_dir / ("trelbo-fold-" + std::to_string(random()) + ".index");
  core::RunOptions options;
  options.cwd = repo_root;
  options.env["GIT_INDEX_FILE"] = index.string();
  options.timeout = std::chrono::seconds(GIT_TIMEOUT_SECONDS);
  auto git = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "git");
    options.input = std::move(input);
    return core::run(args, options);
  };
  bool same = git({"read-tree", commit + "^"}).ok();
  for (std::size_t i = 0; same && i < origins.size(); ++i) {
    const core::RunResult patch =
        core::run_git(repo_root, {"diff-tree", "-p", "--binary", "--full-index", "--root", "--no-commit-id",
                                  "--no-ext-diff", "--no-textconv", "--no-color", origins[i]});
    if (!patch.ok()) same = false;
    else if (!patch.out.empty()) same = git({"apply", "--cached", "-"}, patch.out).ok();
  }
  const core::RunResult tree = same ? git({"write-tree"}) : core::RunResult{};
  std::error_code ignored;
  fs::remove(index, ignored);
  fs::remove(fs::path(index.string() + ".lock"), ignored);
  return same && tree.ok() && core::py_strip(tree.out) == git_rev_parse({commit + "^{tree}"}, repo_root);
}

// The commits the log's newest lines name, newest first.
std::vector<std::string> recently_logged(const fs::path& repo_root, const std::string& except) {
  const fs::path log_path = paths::log_jsonl(repo_root);
  // A log that is no regular file (a FIFO would never answer) holds no candidates.
  if (!core::is_file(log_path) || core::is_symlink(log_path)) return {};
  const std::uint64_t size = core::file_size(log_path).value_or(0);
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return {};
  const std::uint64_t from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail(size - from, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string_view> lines = split_log_lines(tail);
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());  // cut part-way
  std::vector<std::string> names;
  std::set<std::string> seen{except};
  for (auto line = lines.rbegin(); line != lines.rend() && names.size() < kLoggedCandidates; ++line) {
    std::optional<Json> entry = read_logged_line(*line);
    const Json* commit = entry ? core::find(*entry, "commit") : nullptr;
    if (commit == nullptr || !commit->is_string()) continue;
    const std::string name = commit->get<std::string>();
    if (is_valid_commit_hash(name) && seen.insert(name).second) names.push_back(name);
  }
  return names;
}

std::optional<std::string> patch_id_of(const std::vector<std::pair<std::string, std::string>>& ids,
                                       const std::string& commit) {
  for (const auto& [name, id] : ids)
    if (name == commit) return id;
  return std::nullopt;
}

// What the matches of one walk share, read once: the patch ids asked so far and the
// commits of the log's newest lines. Without it each match asks git on its own.
struct MatchMemo {
  std::optional<std::vector<std::string>> logged;
  std::map<std::string, std::optional<std::string>> ids;  // nullopt: the commit has no patch
  // Commits whose ids the first ask of git takes along: the others a walk found.
  std::vector<std::string> along;
  // Commits whose facts a walk's listing read already.
  const std::vector<CommitFacts>* listed = nullptr;
  // How many of what the walk found carry each authorship (author and author date): a
  // logged commit of one that another find carries was written again on its own, and
  // no fold took it.
  std::map<std::string, int> found_authorships;
};

std::string authorship(const CommitFacts& facts) {
  return facts.date + '\n' + facts.author_name + '\n' + facts.author_email;
}

// The facts of the logged commits, in their order, asking git only for those `listed`
// lacks: a listing of the newest commits holds those of the newest lines, most days.
std::vector<CommitFacts> facts_of_logged(const fs::path& repo_root, const std::vector<std::string>& logged,
                                         const std::vector<CommitFacts>* listed) {
  std::map<std::string, const CommitFacts*> known;
  if (listed)
    for (const CommitFacts& each : *listed) known.emplace(each.commit, &each);
  std::vector<std::string> missing;
  for (const std::string& commit : logged)
    if (!known.count(commit)) missing.push_back(commit);
  const std::vector<CommitFacts> asked = read_commits_facts(repo_root, missing);
  for (const CommitFacts& each : asked) known.emplace(each.commit, &each);
  std::vector<CommitFacts> facts;
  for (const std::string& commit : logged)
    if (const auto found = known.find(commit); found != known.end()) facts.push_back(*found->second);
  return facts;
}

// Patch ids of `commits`, asking git (in one call) only for those the memo lacks.
std::vector<std::pair<std::string, std::string>> ids_for(const fs::path& repo_root,
                                                          const std::vector<std::string>& commits, MatchMemo* memo) {
  if (memo == nullptr) return patch_ids(repo_root, commits);
  std::vector<std::string> missing;
  for (const std::string& commit : commits)
    if (!memo->ids.count(commit)) missing.push_back(commit);
  if (!missing.empty()) {
    for (const std::string& commit : memo->along)
      if (!memo->ids.count(commit) && std::find(missing.begin(), missing.end(), commit) == missing.end())
        missing.push_back(commit);
    memo->along.clear();
    const auto asked = patch_ids(repo_root, missing);
    for (const std::string& commit : missing) memo->ids[commit] = patch_id_of(asked, commit);
  }
  std::vector<std::pair<std::string, std::string>> ids;
  for (const std::string& commit : commits)
    if (const std::optional<std::string>& id = memo->ids[commit]) ids.emplace_back(commit, *id);
  return ids;
}

std::vector<std::string> logged_candidates(const fs::path& repo_root, const std::string& commit, MatchMemo* memo) {
  if (memo == nullptr) return recently_logged(repo_root, commit);
  if (!memo->logged) memo->logged = recently_logged(repo_root, {});
  std::vector<std::string> candidates = *memo->logged;
  std::erase(candidates, commit);
  return candidates;
}

// The logged commit whose change is `commit`'s, the newest attested one first.
std::optional<std::string> logged_same_change(const fs::path& repo_root, const std::string& commit,
                                              MatchMemo* memo) {
  std::vector<std::string> candidates = logged_candidates(repo_root, commit, memo);
  if (candidates.empty()) return std::nullopt;
  candidates.push_back(commit);
  const auto ids = ids_for(repo_root, candidates, memo);
  const std::optional<std::string> own = patch_id_of(ids, commit);
  if (!own) return std::nullopt;
  candidates.pop_back();
  std::optional<std::string> unattested;
  for (const std::string& candidate : candidates) {
    if (patch_id_of(ids, candidate) != own) continue;
    if (attested(repo_root, candidate)) return candidate;
    if (!unattested) unattested = candidate;
  }
  return unattested;
}

Json named_origins(const std::vector<std::string>& origins) {
  return origins.size() == 1 ? Json(origins.front()) : Json(origins);
}

// Files a replay: attested with the attestation it carries on, else as an unattested
// (or waived) record; either names what it replaces.
BackfillResult file_replay(const fs::path& repo_root, const std::string& commit, const Replay& replay,
                           CaptureOptions capture) {
  capture.rewritten_from = named_origins(replay.origins);
  if (replay.attestation && capture.event != EVENT_SKIPPED) {
    Json record = *replay.attestation;
    record["rewritten_from"] = *capture.rewritten_from;
    LogAttestationOptions options;
    options.commit_override = commit;
    options.repo_root = repo_root;
    options.archive_ledger = false;  // the change's ledger went with the first commit
    options.branch = capture.branch;
    options.batch = capture.batch;
    const fs::path log_path = capture.batch ? capture.batch->log_path() : paths::log_jsonl(repo_root);
    const fs::path archives = capture.batch ? capture.batch->attestations_dir() : paths::attestations_dir(repo_root);
    if (log_attestation(log_path, archives, record, options) == LogOutcome::already_recorded)
      return backfill_result(commit, false, std::string(REASON_ALREADY_RECORDED));
    BackfillResult result = backfill_result(commit, true);
    result.attested = true;
    return result;
  }
  return capture_commit(repo_root, commit, capture);
}

// The replay a commit of this reflog action is, from the origins git named (none:
// looked for in the log); nullopt when it is new work.
std::optional<Replay> matched_replay(const fs::path& repo_root, const std::string& commit,
                                     std::vector<std::string> origins, MatchMemo* memo);

std::optional<Replay> replay_of(const fs::path& repo_root, const std::string& commit, std::string_view action,
                                std::vector<std::string> origins, MatchMemo* memo = nullptr) {
  std::optional<Replay> replay = matched_replay(repo_root, commit, std::move(origins), memo);
  if (replay && copy_action(action) && !replay->same_change) return std::nullopt;
  return replay;
}

// A commit whose archive was written and whose line was not (its hook was killed
// between the two) gets its line from the archive: attested when the archive holds
// the commit's attestation.
BackfillResult restore_line(const fs::path& repo_root, const std::string& commit) {
  std::optional<Json> record = archived_record(repo_root, commit);
  if (!record) return backfill_result(commit, false, "archive unreadable");
  const std::string hash = core::pending_diff_hash(*record);
  const bool is_attestation = !hash.empty() && core::commit_diff_hash(repo_root, commit) == hash;
  LogAttestationOptions options;
  options.commit_override = commit;
  options.repo_root = repo_root;
  options.archive_ledger = false;
  options.replace_existing = true;
  if (!is_attestation) options.event = std::string(EVENT_UNATTESTED);
  log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), *record, options);
  BackfillResult result = backfill_result(commit, true);
  result.attested = is_attestation;
  return result;
}

// The branches' and HEADs' commits as revisions for the walk, each commit once.
std::vector<std::string> tip_commits(const RefTips& tips) {
  std::set<std::string> commits;
  for (const auto& [name, commit] : tips) commits.insert(commit);
  return {commits.begin(), commits.end()};
}

// The walk's stops: the walked tips and what came from the remotes.
std::vector<std::string> walk_stops(const Tips& tips, const RefTips& walked) {
  std::vector<std::string> stops = tip_commits(walked);
  stops.insert(stops.end(), tips.from_remotes.begin(), tips.from_remotes.end());
  return stops;
}

// Commits by a commit they link to (its parents, or its children).
using Links = std::map<std::string, std::vector<std::string>>;

Links parents_of(const std::vector<CommitFacts>& commits) {
  Links parents;
  for (const CommitFacts& each : commits) parents.emplace(each.commit, each.parents);
  return parents;
}

// `from` and every commit of `parents` it reaches, through those not in `through`.
std::set<std::string> reached_within(const Links& parents, const std::vector<std::string>& from,
                                     const std::set<std::string>& through = {}) {
  std::set<std::string> reached;
  std::vector<std::string> stack = from;
  while (!stack.empty()) {
    const std::string commit = std::move(stack.back());
    stack.pop_back();
    if (through.count(commit) || !reached.insert(commit).second) continue;
    if (const auto known = parents.find(commit); known != parents.end())
      stack.insert(stack.end(), known->second.begin(), known->second.end());
  }
  return reached;
}

// Which of the log's newest commits the local branches and HEADs no longer reach,
// asked of git once for all of them, and only when a match needs it: what the tips
// reach among the commits whose parents a walk read (its finds, or the listing it was
// told from) is reached without asking. Those also tell, without git, a find's near
// ancestors and descendants, which it cannot have been written again from.
class Reach {
 public:
  Reach(const fs::path& repo_root, const Tips& tips, const std::vector<CommitFacts>& known)
      : repo_root_(repo_root), tips_(tips.local), parents_(parents_of(known)),
        known_(reached_within(parents_, tip_commits(tips.local))) {}
  bool replaced(const std::string& commit, const std::vector<CommitFacts>& logged) {
    if (known_.count(commit)) return false;
    if (!unreached_) {
      std::string asked;
      for (const CommitFacts& each : logged) asked += each.commit + "\n";
      for (const auto& [name, tip] : tips_) asked += "^" + tip + "\n";
      unreached_.emplace();
      for (const std::string& line :
           core::py_split(git_output({"rev-list", "--ignore-missing", "--stdin"}, repo_root_, asked), "\n"))
        unreached_->insert(core::py_strip(line));
    }
    return unreached_->count(commit) > 0;
  }
  // The ancestors and descendants of `found` among the commits whose parents are
  // known, the nearest first, as many as a replay's candidates can be.
  std::set<std::string> near_kin(const CommitFacts& found) const {
    std::set<std::string> kin = nearest(found.parents, parents_);
    const auto children = children_.find(found.commit);
    if (children != children_.end()) kin.merge(nearest(children->second, children_));
    return kin;
  }

 private:
  static constexpr std::size_t kNearKin = 4 * kLoggedCandidates;
  static std::set<std::string> nearest(const std::vector<std::string>& from, const Links& links) {
    std::set<std::string> reached;
    std::deque<std::string> next(from.begin(), from.end());
    while (!next.empty() && reached.size() < kNearKin) {
      std::string commit = std::move(next.front());
      next.pop_front();
      if (!reached.insert(commit).second) continue;
      if (const auto known = links.find(commit); known != links.end())
        next.insert(next.end(), known->second.begin(), known->second.end());
    }
    return reached;
  }
  static Links children_of(const Links& parents) {
    Links children;
    for (const auto& [commit, its] : parents)
      for (const std::string& parent : its) children[parent].push_back(commit);
    return children;
  }

  fs::path repo_root_;
  RefTips tips_;
  Links parents_;
  Links children_ = children_of(parents_);
  std::set<std::string> known_;
  std::optional<std::set<std::string>> unreached_;
};

// A merge made again from `origin` carries its record on when its change against its
// first parent is the origin's and the origin was attested.
Replay merge_replay(const fs::path& repo_root, const std::string& merge, const std::string& origin) {
  Replay replay;
  replay.origins = {origin};
  const auto ids = patch_ids(repo_root, {merge, origin}, true);
  const std::optional<std::string> own = patch_id_of(ids, merge);
  replay.same_change = own && own == patch_id_of(ids, origin);
  if (replay.same_change && attested(repo_root, origin)) replay.attestation = archived_record(repo_root, origin);
  return replay;
}

// The facts of the commits of the log's newest lines, newest first, read once a walk.
const std::vector<CommitFacts>& logged_facts(const fs::path& repo_root, MatchMemo& memo,
                                             std::optional<std::vector<CommitFacts>>& facts) {
  if (!facts) {
    if (!memo.logged) memo.logged = recently_logged(repo_root, {});
    facts = facts_of_logged(repo_root, *memo.logged, memo.listed);
  }
  return *facts;
}

// The logged commits a found one may have been written again from, by what git keeps
// through every rewrite (amend, rebase, filter-branch, a pick, am): its authorship
// (author and author date), else its message. A commit is never written again from
// its own ancestor or descendant, and one of another authorship only from one no
// branch reaches any more: none of those is a candidate, so that new work made without
// the hooks, in the same second or with the same message as the commits around it,
// has none.
struct Candidates {
  std::vector<const CommitFacts*> alike;         // the same authorship
  std::vector<const CommitFacts*> same_message;  // another authorship, the same message, replaced
  bool empty() const { return alike.empty() && same_message.empty(); }
};

Candidates candidates_of(const CommitFacts& found, const std::vector<CommitFacts>& logged, Reach& reach) {
  Candidates candidates;
  const bool merge = found.parents.size() > 1;
  std::optional<std::set<std::string>> kin;
  const auto related = [&](const std::string& commit) {
    if (!kin) kin = reach.near_kin(found);
    return kin->count(commit) > 0;
  };
  for (const CommitFacts& each : logged) {
    if (each.commit == found.commit || (each.parents.size() > 1) != merge) continue;
    const bool alike =
        each.date == found.date && each.author_name == found.author_name && each.author_email == found.author_email;
    if (!alike && each.message != found.message) continue;
    if (related(each.commit)) continue;
    if (alike) candidates.alike.push_back(&each);
    else if (!merge && reach.replaced(each.commit, logged)) candidates.same_message.push_back(&each);
  }
  return candidates;
}

// The commits whose patch ids matching `found` needs: its own and its candidates'.
std::vector<std::string> ids_needed(const CommitFacts& found, const Candidates& candidates) {
  std::vector<std::string> asked;
  if (found.parents.size() > 1 || candidates.empty()) return asked;
  asked.push_back(found.commit);
  for (const auto* group : {&candidates.alike, &candidates.same_message})
    for (const CommitFacts* logged : *group) asked.push_back(logged->commit);
  return asked;
}

// The one commit of `alike` no branch reaches any more that was committed before
// `found`'s second; nullptr when there is none or more than one.
template <typename Replaced>
const CommitFacts* sole_earlier_replaced(const std::vector<const CommitFacts*>& alike, const CommitFacts& found,
                                         Replaced& replaced) {
  const CommitFacts* sole = nullptr;
  for (const CommitFacts* logged : alike) {
    if (std::floor(logged->time) >= std::floor(found.time) || !replaced(logged->commit)) continue;
    if (sole != nullptr) return nullptr;
    sole = logged;
  }
  return sole;
}

// Whether a find other than `found` carries `logged`'s authorship.
bool written_again_apart(const CommitFacts& logged, const CommitFacts& found, const MatchMemo& memo) {
  const std::string own = authorship(logged);
  const auto carried = memo.found_authorships.find(own);
  return carried != memo.found_authorships.end() && carried->second > (authorship(found) == own ? 1 : 0);
}

// The most commits a fold made without the hooks is looked for in, after its first.
constexpr std::size_t kMostFolded = 8;

// What `found`, written again from `first`, replaces: `first` and, where it is a fold
// (a fixup or squash with the hooks off), the replaced logged commits that followed
// `first` one on another, as many of them as make found's tree when their changes are
// applied in turn after first's. One written again on its own ends the run.
template <typename Replaced>
std::vector<std::string> replaced_by(const fs::path& repo_root, const CommitFacts& found, const CommitFacts& first,
                                     const std::vector<CommitFacts>& logged, const MatchMemo& memo,
                                     Replaced& replaced) {
  std::vector<std::string> origins{first.commit};
  for (bool more = true; more && origins.size() <= kMostFolded;) {
    more = false;
    for (const CommitFacts& each : logged)
      if (each.parents.size() == 1 && each.parents.front() == origins.back() &&
          !written_again_apart(each, found, memo) && replaced(each.commit)) {
        origins.push_back(each.commit);
        more = true;
        break;
      }
  }
  for (; origins.size() > 1; origins.pop_back())
    if (folds_exactly(repo_root, found.commit, origins)) break;
  return origins;
}

// The logged commit a found one was written again from: of its candidates of the same
// authorship, the one with the same change (patch id), else one no branch reaches any
// more with the same message (its content changed), else the one such commit made in
// an earlier second (both changed), with the commits folded into it, if any; else a merge no branch reaches with the same
// message or parents. Failing those, a replaced one of another
// authorship with the same message and change (a rewrite that reset its authorship or
// date). nullopt when it replays none; git is asked for patch ids only where there
// are candidates, and for theirs alone.
std::optional<Replay> replayed_origin(const fs::path& repo_root, const CommitFacts& found, MatchMemo& memo,
                                      std::optional<std::vector<CommitFacts>>& facts, Reach& reach) {
  const Candidates candidates = candidates_of(found, logged_facts(repo_root, memo, facts), reach);
  const auto replaced = [&](const std::string& commit) { return reach.replaced(commit, *facts); };
  if (found.parents.size() > 1) {
    for (const CommitFacts* logged : candidates.alike)
      if ((logged->message == found.message || logged->parents == found.parents) && replaced(logged->commit))
        return merge_replay(repo_root, found.commit, logged->commit);
    return std::nullopt;
  }
  if (candidates.empty()) return std::nullopt;
  const auto ids = ids_for(repo_root, ids_needed(found, candidates), &memo);
  const std::optional<std::string> own = patch_id_of(ids, found.commit);
  const auto same_change = [&](const CommitFacts* logged) { return own && patch_id_of(ids, logged->commit) == own; };
  for (const CommitFacts* logged : candidates.alike)
    if (same_change(logged)) return matched_replay(repo_root, found.commit, {logged->commit}, &memo);
  for (const CommitFacts* logged : candidates.alike)
    if (logged->message == found.message && replaced(logged->commit))
      return matched_replay(repo_root, found.commit, replaced_by(repo_root, found, *logged, *facts, memo, replaced), &memo);
  // Committed in a later second than a replaced commit whose authorship and author
  // date it carries, it was written again from that one (an amend of both message and
  // content): a commit made afresh takes its author date when it is committed. In the
  // same second, or with more than one such commit, it may be new work.
  if (const CommitFacts* origin = sole_earlier_replaced(candidates.alike, found, replaced))
    return matched_replay(repo_root, found.commit, replaced_by(repo_root, found, *origin, *facts, memo, replaced), &memo);
  for (const CommitFacts* logged : candidates.same_message)
    if (same_change(logged)) return matched_replay(repo_root, found.commit, {logged->commit}, &memo);
  return std::nullopt;
}

// The patch ids every find's match will ask, asked of git together by the first match
// that asks: each find's candidates among the logged commits and the finds before it,
// whose lines the batch will hold.
void plan_patch_ids(const fs::path& repo_root, const std::vector<const CommitFacts*>& found, MatchMemo& memo,
                    std::optional<std::vector<CommitFacts>>& facts, Reach& reach) {
  std::vector<CommitFacts> logged = logged_facts(repo_root, memo, facts);
  std::set<std::string> along;
  for (const CommitFacts* each : found) {
    for (const std::string& commit : ids_needed(*each, candidates_of(*each, logged, reach)))
      if (along.insert(commit).second) memo.along.push_back(commit);
    logged.insert(logged.begin(), *each);
  }
}

// Whether a commit has its archive, asked once a commit: the archives' folder keeps
// every commit ever recorded, too many to list at each commit.
class ArchiveLookup {
 public:
  explicit ArchiveLookup(const fs::path& repo_root) : dir_(paths::attestations_dir(repo_root)) {}
  bool has(const std::string& commit) {
    auto [known, added] = archived_.try_emplace(commit, false);
    if (added) known->second = core::exists(dir_ / (commit + ".yaml"));
    return known->second;
  }

 private:
  fs::path dir_;
  std::map<std::string, bool> archived_;
};

// Records one commit a walk found: its line back from its archive, a replay of the
// logged commit it was written again from, or a record of its own attributed to its
// author.
BackfillResult record_found(const fs::path& repo_root, const CommitFacts& found, const std::optional<Replay>& replay,
                            ArchiveLookup& archived, LogBatch& batch) {
  if (archived.has(found.commit)) return restore_line(repo_root, found.commit);
  CaptureOptions capture;
  capture.source = "reflog";
  capture.consume_pending = false;
  capture.attribute_ambient = false;
  capture.branch = found.branch;
  capture.batch = &batch;
  capture.facts = found;
  return replay ? file_replay(repo_root, found.commit, *replay, capture)
                : capture_commit(repo_root, found.commit, capture);
}

// Appends the batch's lines; when that fails, the commits it held are not recorded
// and their results say why.
void write_batch(LogBatch& batch, std::vector<BackfillResult>& results) {
  const std::set<std::string> held(batch.commits().begin(), batch.commits().end());
  try {
    batch.write();
  } catch (const std::exception& error) {
    logger().warning_once(error.what());
    for (BackfillResult& result : results)
      if (held.count(result.commit)) result = backfill_result(result.commit, false, kind_and_message(error));
  }
}

// Each commit's branch: the local branch whose tip the walk reached it by.
void name_branches(std::vector<CommitFacts>& found, const Tips& tips) {
  for (CommitFacts& each : found) {
    each.branch.reset();
    for (const auto& [name, commit] : tips.local)
      if (commit == each.reached_by && core::starts_with(name, "refs/heads/")) {
        each.branch = name.substr(std::string_view("refs/heads/").size());
        break;
      }
  }
}

// How many commits below the setup's date a walk reads, for those made since that git
// dated before it.
constexpr std::size_t kBelowTheSetupDate = 64;

// The walk stops at the setup's date, but a commit made since can be dated before it
// (am or rebase with --committer-date-is-author-date, a date set by hand): what the
// walk's commits and the tips build on there, that no stop reaches, is read too, at
// most kBelowTheSetupDate of the newest, oldest first. Which of them were made since
// their parents tell (unrecorded); none is read where nothing lies there unaccounted.
std::vector<CommitFacts> below_the_setup_date(const fs::path& repo_root, const std::vector<CommitFacts>& found,
                                              const std::vector<std::string>& from_tips,
                                              const std::vector<std::string>& stops) {
  std::set<std::string> known(stops.begin(), stops.end());
  for (const CommitFacts& each : found) known.insert(each.commit);
  std::set<std::string> below;
  for (const CommitFacts& each : found)
    for (const std::string& parent : each.parents)
      if (!known.count(parent)) below.insert(parent);
  for (const std::string& tip : from_tips)
    if (!known.count(tip)) below.insert(tip);
  if (below.empty()) return {};
  std::vector<CommitFacts> older =
      read_new_commits_facts(repo_root, {below.begin(), below.end()}, stops, 0, kBelowTheSetupDate);
  std::erase_if(older, [&](const CommitFacts& each) { return known.count(each.commit) > 0; });
  return older;
}

// The commits the refs reach that no walk has yet, each with the branch it was
// reached by.
std::vector<CommitFacts> walk_new(const fs::path& repo_root, const Tips& tips, const RefTips& walked, double since) {
  const std::vector<std::string> stops = walk_stops(tips, walked);
  const std::vector<std::string> from_tips = tip_commits(tips.local);
  std::vector<CommitFacts> found = read_new_commits_facts(repo_root, from_tips, stops, static_cast<long long>(since));
  std::vector<CommitFacts> below = below_the_setup_date(repo_root, found, from_tips, stops);
  found.insert(found.begin(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  name_branches(found, tips);
  return found;
}

// How many of the newest commits a post-commit lists to tell the few commits made
// without the hooks it records itself from more: room for those few, HEAD's own and
// the commits of the same second around them, and for the commits of the log's newest
// lines their matches look among, whose facts and reach it then tells without git.
constexpr std::size_t kInLineListing = kLoggedCandidates + 2 * (HOOKLESS_IN_LINE_LIMIT + 1);

// `commits` oldest first by commit time, each after its parents among them, as git's
// walk gives them (`--date-order --reverse`): a copy dated later than what it copies
// comes after it. Ties keep git's order, reversed.
std::vector<CommitFacts> parents_first(std::vector<CommitFacts> commits) {
  std::reverse(commits.begin(), commits.end());
  std::set<std::string> left;
  for (const CommitFacts& each : commits) left.insert(each.commit);
  std::vector<CommitFacts> ordered;
  std::vector<bool> placed(commits.size(), false);
  const auto ready = [&](const CommitFacts& each) {
    return std::none_of(each.parents.begin(), each.parents.end(),
                        [&](const std::string& parent) { return left.count(parent) > 0; });
  };
  while (ordered.size() < commits.size()) {
    std::size_t next = commits.size();
    for (std::size_t i = 0; i < commits.size(); ++i)
      if (!placed[i] && ready(commits[i]) && (next == commits.size() || commits[i].time < commits[next].time)) next = i;
    if (next == commits.size()) break;  // a cycle git never writes
    placed[next] = true;
    left.erase(commits[next].commit);
    ordered.push_back(std::move(commits[next]));
  }
  return ordered;
}

// Whether a commit without a record of its own builds on one with a record.
bool builds_on_archived(const fs::path& repo_root, const CommitFacts& commit) {
  if (core::exists(paths::archived_attestation(repo_root, commit.commit))) return false;
  return std::any_of(commit.parents.begin(), commit.parents.end(), [&](const std::string& parent) {
    return core::exists(paths::archived_attestation(repo_root, parent));
  });
}

// The walk told from git's newest commits alone, which the refs and the walk's stops
// reach: git's own walk to the stops reads every commit between, however many, where
// this reads a fixed number. Among the listed commits, those the stops reach, or
// older than `since`, and what they reach are not new; the rest the tips reach are.
// That is the walk's answer when nothing new can lie below the listing: every listed
// new commit has its parents listed and is newer than the listing's last (git dates a
// commit no earlier than its parents where the clocks agree, so none of the commits
// below it, which a stop may reach, is its child). nullopt where it cannot tell.
std::optional<std::vector<CommitFacts>> walk_new_listed(const fs::path& repo_root, const Tips& tips,
                                                        const RefTips& walked, double since,
                                                        const std::vector<CommitFacts>& listing, bool whole) {
  // A fetched tag's commit the listing cannot tell from a new one.
  if (tips.fetched_tag) return std::nullopt;
  const std::vector<std::string> from_tips = tip_commits(tips.local);
  const std::vector<std::string> stops = walk_stops(tips, walked);
  const Links parents = parents_of(listing);
  std::vector<std::string> bounds(stops.begin(), stops.end());
  const std::set<std::string> by_stops = reached_within(parents, stops);
  const std::set<std::string> by_tips = reached_within(parents, from_tips, by_stops);
  for (const CommitFacts& each : listing) {
    if (each.time >= since) continue;
    // Dated before the setup and built on a recorded commit, it was made since: the
    // walk, which reads below the setup's date, tells what else it builds on.
    if (by_tips.count(each.commit) && builds_on_archived(repo_root, each)) return std::nullopt;
    bounds.push_back(each.commit);
  }
  const std::set<std::string> old = reached_within(parents, bounds);
  const std::set<std::string> reached = reached_within(parents, from_tips, old);
  const double last = listing.empty() ? 0 : listing.back().time;
  std::vector<CommitFacts> found;
  for (const CommitFacts& each : listing) {
    if (!reached.count(each.commit)) continue;
    if (!whole && each.time <= last) return std::nullopt;
    for (const std::string& parent : each.parents)
      if (!whole && !parents.count(parent) && !old.count(parent)) return std::nullopt;
    found.push_back(each);
  }
  // A tip below the listing may be new itself.
  for (const std::string& tip : from_tips)
    if (!whole && !parents.count(tip) && !old.count(tip)) return std::nullopt;
  return parents_first(std::move(found));
}

struct ListedWalk {
  std::vector<CommitFacts> listing;
  std::optional<std::vector<CommitFacts>> found;
};

// The walk as a post-commit makes it: one listing of a fixed number of the newest
// commits, told as walk_new_listed does.
ListedWalk walk_new_in_line(const fs::path& repo_root, const Tips& tips, const RefTips& walked, double since) {
  std::vector<std::string> starts = tip_commits(tips.local);
  for (const std::string& stop : walk_stops(tips, walked))
    if (std::find(starts.begin(), starts.end(), stop) == starts.end()) starts.push_back(stop);
  ListedWalk walk;
  walk.listing = read_newest_commits_facts(repo_root, starts, kInLineListing);
  // git that lists nothing for the refs tells nothing.
  if (walk.listing.empty()) return walk;
  walk.found = walk_new_listed(repo_root, tips, walked, since, walk.listing, walk.listing.size() < kInLineListing);
  if (walk.found) name_branches(*walk.found, tips);
  return walk;
}

// What the refs tell before HEAD's record is written, and the walk when it cannot
// wait for HEAD's parents.
HooklessLookahead::Told told_ahead(const fs::path& repo_root) {
  HooklessLookahead::Told told;
  const std::optional<SetupFloor> floor =
      config::local_config_exists(repo_root) ? setup_floor(repo_root) : std::nullopt;
  if (!floor) return told;
  told.tips = read_tips(repo_root);
  if (!told.tips) return told;
  told.walked = walked_tips(repo_root);
  bool others_as_walked = true;
  for (const auto& [name, commit] : told.tips->local) {
    const auto before = told.walked.find(name);
    if (name != told.tips->head_key && (before == told.walked.end() || before->second != commit)) others_as_walked = false;
  }
  // Only HEAD's ref moved: whether over anything but HEAD's commit its parents tell,
  // and git is not asked, unless its reflog says it stepped from elsewhere than its
  // walked tip; then the walk runs here, beside HEAD's record, as for other refs.
  if (others_as_walked) {
    told.head_step_only = true;
    const auto walked_head = told.walked.find(told.tips->head_key);
    const std::optional<std::string> from = stepped_from(repo_root, told.tips->head_key);
    if (!from || (walked_head != told.walked.end() && *from == walked_head->second)) return told;
  }
  ListedWalk walk = walk_new_in_line(repo_root, *told.tips, told.walked, std::floor(floor->at));
  told.from_listing = true;
  told.listing = std::move(walk.listing);
  told.found = std::move(walk.found);
  // Their matches read the logged commits' facts: here too, when there is more than
  // the commit just made and few enough to be recorded in line. HEAD's own line may
  // not be written yet, and needs not be: nothing made before it was written again
  // from it.
  const auto head = told.tips->local.find(told.tips->head_key);
  const bool more = told.found && std::any_of(told.found->begin(), told.found->end(), [&](const CommitFacts& each) {
    return head == told.tips->local.end() || each.commit != head->second;
  });
  if (more && told.found->size() <= HOOKLESS_IN_LINE_LIMIT + 1) {
    told.logged = recently_logged(repo_root, {});
    told.logged_facts = facts_of_logged(repo_root, *told.logged, &told.listing);
  }
  return told;
}

}  // namespace

HooklessLookahead::HooklessLookahead(const fs::path& repo_root) {
  auto look = [repo_root] {
    try {
      return told_ahead(repo_root);
    } catch (...) {
      return Told{};  // the record reads and asks for itself what is not here
    }
  };
  try {
    told_ = std::async(std::launch::async, look);
  } catch (const std::system_error&) {
    // No thread to be had: the record does it all itself, as without a lookahead.
  }
}

HooklessLookahead::Told HooklessLookahead::take() {
  try {
    if (told_.valid()) return told_.get();
  } catch (...) {
  }
  return Told{};
}

bool replaced_later_in_rebase(const fs::path& repo_root) {
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  return git_dir && fold_command(next_rebase_command(*git_dir));
}

std::vector<std::string> rewrite_origins(const fs::path& repo_root, const HeadStep& step) {
  if (step.action == "commit (amend)") return step.previous ? std::vector{*step.previous} : std::vector<std::string>{};
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return {};
  if (rebase_action(step.action)) {
    std::vector<std::string> done = rebase_done_origins(repo_root, *git_dir);
    if (!done.empty()) return done;
    if (std::optional<std::string> stopped = named_in(*git_dir / "REBASE_HEAD")) return {*stopped};
  }
  // A pick names what it picks while it commits.
  if (copy_action(step.action))
    if (std::optional<std::string> picked = named_in(*git_dir / "CHERRY_PICK_HEAD")) return {*picked};
  return {};
}

std::vector<std::pair<std::string, std::string>> patch_ids(const fs::path& repo_root,
                                                            const std::vector<std::string>& commits,
                                                            bool merges_against_first_parent) {
  std::vector<std::pair<std::string, std::string>> ids;
  if (commits.empty()) return ids;
  std::vector<std::string> args{"-c", "log.showRoot=true", "log", "--no-walk=unsorted", "--ignore-missing",
                                "--format=commit %H"};
  if (merges_against_first_parent) args.insert(args.end(), {"-m", "--first-parent"});
  const std::vector<std::string>& diff = core::diff_hash_options();
  args.insert(args.end(), diff.begin(), diff.end());
  args.insert(args.end(), commits.begin(), commits.end());
  args.emplace_back("--");
  const core::RunResult patches = core::run_git(repo_root, args);
  if (!patches.ok() || patches.out.empty()) return ids;
  const core::RunResult named = core::run_git(repo_root, {"patch-id", "--stable"},
                                              std::chrono::seconds(GIT_TIMEOUT_SECONDS), patches.out);
  if (!named.ok()) return ids;
  for (const std::string& line : core::py_split(named.out, "\n")) {
    std::vector<std::string> words = core::py_split(core::py_strip(line), " ");
    if (words.size() == 2 && is_valid_commit_hash(words[1])) ids.emplace_back(words[1], words[0]);
  }
  return ids;
}

std::optional<Replay> match_replay(const fs::path& repo_root, const std::string& commit,
                                   std::vector<std::string> origins) {
  return matched_replay(repo_root, commit, std::move(origins), nullptr);
}

namespace {

std::optional<Replay> matched_replay(const fs::path& repo_root, const std::string& commit,
                                     std::vector<std::string> origins, MatchMemo* memo) {
  Replay replay;
  if (origins.empty()) {
    std::optional<std::string> found = logged_same_change(repo_root, commit, memo);
    if (!found) return std::nullopt;
    replay.origins = {*found};
    replay.same_change = true;
  } else if (origins.size() == 1) {
    const auto ids = ids_for(repo_root, {commit, origins.front()}, memo);
    const std::optional<std::string> own = patch_id_of(ids, commit);
    replay.same_change = own && own == patch_id_of(ids, origins.front());
    replay.origins = std::move(origins);
  } else {
    replay.same_change = folds_exactly(repo_root, commit, origins);
    replay.origins = std::move(origins);
  }
  const bool all_attested = std::all_of(replay.origins.begin(), replay.origins.end(),
                                        [&](const std::string& origin) { return attested(repo_root, origin); });
  if (replay.same_change && all_attested) replay.attestation = archived_record(repo_root, replay.origins.front());
  return replay;
}

}  // namespace

BackfillResult record_rewritten_commit(const fs::path& repo_root, const HeadStep& step, std::string_view event,
                                       bool consume_pending) {
  try {
    if (!rewrite_action(step.action)) return backfill_result(step.commit, false, "not a rewrite");
    std::optional<Replay> replay;
    if (step.parents.size() < 2) {
      replay = replay_of(repo_root, step.commit, step.action, rewrite_origins(repo_root, step));
    } else if (step.action == "commit (amend)") {
      if (step.previous) replay = merge_replay(repo_root, step.commit, *step.previous);
    } else if (rebase_action(step.action)) {
      // While the rebase runs, its done list names the merge it makes again.
      const std::optional<fs::path> git_dir = git_dir_of(repo_root);
      if (const std::optional<std::string> origin = git_dir ? rebase_done_merge(repo_root, *git_dir) : std::nullopt)
        replay = merge_replay(repo_root, step.commit, *origin);
    }
    if (!replay) return backfill_result(step.commit, false, "not a rewrite");
    CaptureOptions capture;
    capture.source = "post_commit";
    capture.event = std::string(event);
    capture.consume_pending = consume_pending;
    return file_replay(repo_root, step.commit, *replay, capture);
  } catch (const std::exception& error) {
    logger().debug("rewritten commit not matched (best-effort)\n" + current_trace());
    return backfill_result(step.commit, false, kind_and_message(error));
  }
}

namespace {

// No limit on the commits recorded in line.
constexpr std::size_t kAllInLine = static_cast<std::size_t>(-1);

// The commits a walk found that have no line yet and were made since the setup, oldest
// first. Of the setup's own second, where the configuration does not name the commits
// that existed then, and of any second before it (a commit made since can be dated
// earlier), one counts only when it builds on a recorded commit or on one counted so:
// a commit is made after its parents.
std::vector<const CommitFacts*> unrecorded(const fs::path& repo_root, const std::vector<CommitFacts>& found,
                                           const SetupFloor& floor) {
  std::set<std::string> names;
  for (const CommitFacts& each : found) names.insert(each.commit);
  const std::set<std::string> logged = logged_among(paths::log_jsonl(repo_root), names);
  std::set<std::string> after_recorded(logged.begin(), logged.end());
  std::vector<const CommitFacts*> left;
  for (const CommitFacts& each : found) {
    const std::optional<bool> made_since = floor.made_since(each.commit, each.time);
    const auto builds_on_recorded = [&] {
      return std::any_of(each.parents.begin(), each.parents.end(), [&](const std::string& parent) {
        return after_recorded.count(parent) > 0 || core::exists(paths::archived_attestation(repo_root, parent));
      });
    };
    const bool by_parents = !made_since || each.time < std::floor(floor.at);
    if (!made_since.value_or(false) && !(by_parents && builds_on_recorded())) continue;
    if (by_parents) after_recorded.insert(each.commit);
    if (!logged.count(each.commit)) left.push_back(&each);
  }
  return left;
}

// The record of the commits made without the hooks; with more than `in_line_limit` to
// record, none, and `left` is set. `head` is the commit the caller just recorded, with
// its parents, when it knows them.
std::vector<BackfillResult> record_hookless(const fs::path& repo_root, bool file_pending, bool rewrites_only,
                                            HooklessLookahead* lookahead, std::size_t in_line_limit, bool& left,
                                            const HeadStep* head = nullptr) {
  std::vector<BackfillResult> results;
  try {
    // Only where trelbo is set up, and never below its setup.
    if (!config::local_config_exists(repo_root)) return results;
    const std::optional<SetupFloor> floor = setup_floor(repo_root);
    if (!floor) return results;
    const double since = std::floor(floor->at);
    if (file_pending && core::exists(paths::commit_attestation(repo_root))) process_pending_attestation(repo_root);

    HooklessLookahead::Told told = lookahead ? lookahead->take() : HooklessLookahead::Told{};
    if (!told.tips) {
      told.tips = read_tips(repo_root);
      if (!told.tips) return results;
      told.walked = walked_tips(repo_root);
    }
    const Tips& tips = *told.tips;
    if (told.head_step_only && head &&
        only_this_commit_since(tips, told.walked, head->commit, head->parents) &&
        core::exists(paths::archived_attestation(repo_root, head->commit))) {
      store_walked_tips(repo_root, tips.local);
      return results;
    }
    const bool in_line = in_line_limit != kAllInLine;
    // A listing tells only the few a post-commit records; any other record walks.
    if (told.from_listing && !in_line) {
      told.from_listing = false;
      told.found.reset();
    }
    if (!told.found && !told.from_listing) {
      if (tips.local == told.walked) return results;  // nothing moved since the last walk
      if (in_line) {
        ListedWalk walk = walk_new_in_line(repo_root, tips, told.walked, since);
        told.listing = std::move(walk.listing);
        told.found = std::move(walk.found);
      } else {
        told.found = walk_new(repo_root, tips, told.walked, since);
      }
    }
    if (!told.found) {  // the listing could not tell: more than a few, it may be
      left = true;
      return results;
    }
    if (!tips.fetched_over_pushes.empty()) {
      const std::set<std::string> brought = brought_over_pushes(repo_root, tips);
      std::erase_if(*told.found, [&](const CommitFacts& each) { return brought.count(each.commit) > 0; });
    }
    const std::vector<const CommitFacts*> found = unrecorded(repo_root, *told.found, *floor);
    if (found.size() > in_line_limit) {
      left = true;
      return results;
    }
    bool all_recorded = !rewrites_only;
    if (!found.empty()) {
      const fs::path log_path = paths::log_jsonl(repo_root);
      // One hold of the log's lock for every record, and one append of their lines.
      utils::SidecarLock lock(log_path);
      LogBatch batch(log_path, paths::attestations_dir(repo_root));
      ArchiveLookup archived(repo_root);
      MatchMemo memo;
      std::optional<std::vector<CommitFacts>> logged;
      if (!told.listing.empty()) memo.listed = &told.listing;
      if (told.logged && told.logged_facts) {
        memo.logged = std::move(told.logged);
        logged = std::move(told.logged_facts);
      }
      Reach reach(repo_root, tips, told.listing.empty() ? *told.found : told.listing);
      plan_patch_ids(repo_root, found, memo, logged, reach);
      for (const CommitFacts* each : found) ++memo.found_authorships[authorship(*each)];
      for (const CommitFacts* each : found) {
        // One commit that cannot be filed stops neither the others nor the batch's lines.
        try {
          const std::optional<Replay> replay =
              archived.has(each->commit) ? std::nullopt : replayed_origin(repo_root, *each, memo, logged, reach);
          if (rewrites_only && !replay) continue;
          results.push_back(record_found(repo_root, *each, replay, archived, batch));
          // Its line waits in the batch: a later one of these may replay it all the same.
          if (results.back().written) {
            if (!memo.logged) memo.logged = recently_logged(repo_root, {});
            memo.logged->insert(memo.logged->begin(), each->commit);
            if (logged) logged->insert(logged->begin(), *each);
          }
        } catch (const std::exception& error) {
          logger().debug("a commit a branch reaches was not recorded (best-effort)\n" + current_trace());
          results.push_back(backfill_result(each->commit, false, kind_and_message(error)));
        }
      }
      write_batch(batch, results);
    }
    for (const BackfillResult& result : results)
      if (!result.written && result.reason != REASON_ALREADY_RECORDED) all_recorded = false;
    if (all_recorded) store_walked_tips(repo_root, tips.local);
  } catch (const std::exception&) {
    logger().debug("hookless commits not recorded (best-effort)\n" + current_trace());
  }
  return results;
}

}  // namespace

std::vector<BackfillResult> record_hookless_commits(const fs::path& repo_root, bool file_pending, bool rewrites_only,
                                                    HooklessLookahead* lookahead) {
  bool left = false;
  return record_hookless(repo_root, file_pending, rewrites_only, lookahead, kAllInLine, left);
}

bool record_few_hookless_commits(const fs::path& repo_root, HooklessLookahead& lookahead, const HeadStep* head) {
  bool left = false;
  record_hookless(repo_root, false, false, &lookahead, HOOKLESS_IN_LINE_LIMIT, left, head);
  return !left;
}

}  // namespace trelbo::services
