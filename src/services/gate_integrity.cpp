#include "services/gate_integrity.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/commit_parents.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/branch_tips.hpp"
#include "services/commit_matching.hpp"
#include "services/health_checks.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_wiring.hpp"
#include "services/sync_core.hpp"
#include "utils/gate_record.hpp"

namespace trelbo::services::gate_integrity {
namespace {

namespace fs = std::filesystem;
namespace record = utils::gate_record;
using core::Json;

// Commits named at most, of one move: enough to show what happened.
constexpr int MAX_UNSEEN_NAMED = 20;
constexpr std::size_t SHORT_SHA = 12;

Json stamp_json(const fs::path& path) {
  const std::optional<core::FileStamp> stamp = core::path_stamp(path);
  if (!stamp) return nullptr;
  return Json::array({stamp->size, stamp->device, stamp->inode, stamp->modified_ns, stamp->changed_ns});
}

// Stamps of `paths`, keyed by path.
Json stamps_of(const std::vector<fs::path>& paths) {
  Json stamps = Json::object();
  for (const fs::path& path : paths) stamps[path.lexically_normal().string()] = stamp_json(path);
  return stamps;
}

// True when every path a section's stamps name still has its stamp.
bool stamps_hold(const Json& section) {
  const Json* stamps = core::find(section, "stamps");
  if (!stamps || !stamps->is_object() || stamps->empty()) return false;
  for (const auto& [path, stamp] : stamps->items())
    if (stamp_json(path) != stamp) return false;
  return true;
}

std::string shown(const fs::path& file, const fs::path& root) {
  const fs::path relative = file.lexically_relative(root);
  if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  return core::home_relative(file);
}

struct Places {
  fs::path git_dir;
  fs::path common_dir;
};

std::optional<Places> places_of(const fs::path& root) {
  const std::optional<core::GitDirs> dirs = core::read_git_dirs(root);
  if (!dirs) return std::nullopt;
  return Places{dirs->git_dir.lexically_normal(), dirs->common_dir.lexically_normal()};
}

// Setup installed git hooks here (and no removal took them out since).
bool hooks_expected(const Places& places) {
  return core::is_file(places.common_dir / std::string(hooks::HOOK_PROGRAM_GIT_FILE));
}

// --- Gate files -------------------------------------------------------------------------

bool holds_block(const fs::path& hook) {
  const std::optional<std::string> text = core::read_file(hook, 1 << 20);
  return text && (text->find(TRELBO_MARKER) != std::string::npos ||
                  text->find(TRELBO_POST_COMMIT_MARKER) != std::string::npos);
}

// The gate files as they are found now: those trelbo writes (a missing one among
// them is kept as missing), the other hook scripts, and the hooks holding trelbo's
// blocks.
std::vector<fs::path> written_gate_files(const fs::path& root, const Places& places) {
  std::vector<fs::path> files = {paths::config_yaml(root), paths::rules_yaml(root),
                                 paths::platform_dir(root) / fs::path(hooks::HOOK_PROGRAM_FILE).filename(),
                                 places.common_dir / std::string(hooks::HOOK_PROGRAM_GIT_FILE),
                                 root / "scripts" / std::string(hooks::PRE_COMMIT_SCRIPT),
                                 root / "scripts" / std::string(hooks::POST_COMMIT_SCRIPT)};
  for (const fs::path& script : core::files_with_suffix(root / "scripts", ".sh"))
    if (core::starts_with(script.filename().string(), "trelbo-") &&
        std::find(files.begin(), files.end(), script) == files.end())
      files.push_back(script);
  for (const fs::path& hook : trelbo_hook_places(root))
    if (holds_block(hook)) files.push_back(hook);
  return files;
}

// --- Wiring ---------------------------------------------------------------------------------

// The files whose change can change whether git runs trelbo's check here: those
// that decide the hooks' wiring, the hooks folder itself and the scripts the hooks run.
std::vector<fs::path> wiring_inputs(const fs::path& root) {
  std::vector<fs::path> inputs = hook_wiring_files(root);
  inputs.push_back(hooks_dir_git_runs(root));
  inputs.push_back(root / "scripts" / std::string(hooks::PRE_COMMIT_SCRIPT));
  inputs.push_back(root / "scripts" / std::string(hooks::POST_COMMIT_SCRIPT));
  std::sort(inputs.begin(), inputs.end());
  inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  return inputs;
}

// What brings a stage's step back: husky's install where its hooks folder is missing
// here, setup at a terminal (which asks first) for a hooks folder outside the
// repository, else setup's hooks.
std::string wiring_remedy(const fs::path& root, const Places& places, const fs::path& hooks_dir) {
  if (!core::is_dir(hooks_dir) && hook_scripts_dir(hooks_dir) != hooks_dir) return husky_install_fix(root);
  if (!core::is_within(hooks_dir, root) && !core::is_within(hooks_dir, places.common_dir)) return "trelbo setup";
  // A hook that is a link to a file outside the repository is one setup edits only
  // on the person's word, as a hooks folder outside it.
  InstallHooksOptions both;
  both.pre_commit_command = both.post_commit_command = "trelbo";
  if (!hooks_outside(root, both).empty()) return "trelbo setup";
  return std::string(RESTORE_COMMAND);
}

std::string stage_gap(std::string_view stage, const StageWiring& wiring) {
  if (wiring.carrier == HookCarrier::none) return "git runs no " + std::string(stage) + " hook here";
  return "the " + std::string(stage) + " hook git runs (" + std::string(carrier_name(wiring.carrier)) +
         ") has no trelbo step";
}

// Why git does not run trelbo's check and capture here; nullopt while it does.
std::optional<Finding> wiring_gap(const fs::path& root, const Places& places) {
  try {
    const HookWiring wiring = hook_wiring(root);
    std::vector<std::string> gaps;
    fs::path where;
    for (const auto& [stage, found] : {std::pair<std::string_view, const StageWiring*>{"pre-commit", &wiring.check},
                                       {"post-commit", &wiring.capture}}) {
      if (found->runs) continue;
      gaps.push_back(stage_gap(stage, *found));
      if (where.empty()) where = found->step_file.empty() ? (found->hook.empty() ? wiring.hooks_dir : found->hook)
                                                          : found->step_file;
    }
    if (gaps.empty()) return std::nullopt;
    return Finding{Finding::Kind::check_not_run, shown(where, root), core::join(gaps, "; "),
                   wiring_remedy(root, places, wiring.hooks_dir)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json finding_json(const std::optional<Finding>& finding) {
  if (!finding) return nullptr;
  return Json{{"what", finding->what}, {"detail", finding->detail}, {"remedy", finding->remedy}};
}

std::optional<Finding> finding_of(const Json& stored) {
  if (!stored.is_object()) return std::nullopt;
  return Finding{Finding::Kind::check_not_run, core::get_string(stored, "what"), core::get_string(stored, "detail"),
                 core::get_string(stored, "remedy")};
}

// The wiring's answer, asked again only when one of its inputs moved.
// What the record keeps for this working tree alone: its wiring, its tips, the
// commits waiting to be named to its agent.
Json& tree_section(Json& content, const Places& places) {
  Json& trees = content["trees"];
  if (!trees.is_object()) trees = Json::object();
  Json& mine = trees[places.git_dir.string()];
  if (!mine.is_object()) mine = Json::object();
  return mine;
}

// The variables that put other configuration files in place of the user's or the
// system's: setting one moves the hooks folder as an edit of those files does.
Json config_environment() {
  Json named = Json::object();
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"})
    if (const std::optional<std::string> value = core::getenv_opt(name)) named[name] = *value;
  return named;
}

std::optional<Finding> wiring_now(const fs::path& root, const Places& places, Json& content, bool& touched) {
  Json& wiring = tree_section(content, places)["wiring"];
  const Json environment = config_environment();
  const auto kept_environment = [&] {
    const Json* kept = core::find(wiring, "environment");
    return kept ? *kept == environment : environment.empty();
  };
  if (wiring.is_object() && stamps_hold(wiring) && kept_environment()) return finding_of(wiring["gap"]);
  const std::optional<Finding> gap = wiring_gap(root, places);
  wiring = Json{{"stamps", stamps_of(wiring_inputs(root))}, {"gap", finding_json(gap)}};
  if (!environment.empty()) wiring["environment"] = environment;
  touched = true;
  return gap;
}

// --- Tips ---------------------------------------------------------------------------------

// The files git rewrites when HEAD or a local branch moves: HEAD, packed-refs, and
// the folders of the loose branch refs (a ref is replaced by a rename into its folder).
std::vector<fs::path> tip_inputs(const Places& places) {
  std::vector<fs::path> inputs = {places.git_dir / "HEAD", places.common_dir / "packed-refs"};
  const fs::path heads = places.common_dir / "refs" / "heads";
  inputs.push_back(heads);
  std::error_code error;
  for (fs::recursive_directory_iterator it(heads, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error)) inputs.push_back(it->path());
  return inputs;
}

// HEAD's commit and every local branch's, by name ("HEAD", "refs/heads/main"), read
// as the walk of the commits made without the hooks reads them.
std::map<std::string, std::string> read_tips(const fs::path& root) {
  std::map<std::string, std::string> tips;
  const std::optional<Tips> read = services::read_tips(root);
  if (!read) return tips;
  for (const auto& [name, sha] : read->local)
    if (core::starts_with(name, "refs/heads/")) tips[name] = sha;
  if (const auto head = read->local.find(read->head_key); head != read->local.end()) tips["HEAD"] = head->second;
  return tips;
}

// Whether a check saw the commit: the pre-commit check attested it or let it in on
// the person's waiver, as its line in the log says.
bool checked_in_log(const Json& line) {
  const Json* event = core::find(line, "event");
  return !(event && event->is_string() && *event == EVENT_UNATTESTED);
}

// The commits a logged commit was written again from (a rebase, a cherry-pick).
std::vector<std::string> origins_of(const Json& line) {
  const Json* from = core::find(line, "rewritten_from");
  std::vector<std::string> origins;
  if (from && from->is_string()) origins.push_back(from->get<std::string>());
  if (from && from->is_array())
    for (const Json& origin : *from)
      if (origin.is_string()) origins.push_back(origin.get<std::string>());
  return origins;
}

// Whether a check saw the commit: the pre-commit check attested it or let it in on
// the person's waiver, as its line in the log says; or git wrote again, with the
// same change, commits a check saw (git's rebase and cherry-pick run no pre-commit
// hook, and a waived change keeps no attestation to carry on).
bool seen_by_a_check(const fs::path& root, const std::string& commit) {
  const fs::path log = paths::log_jsonl(root);
  const std::optional<Json> line = logged_entry(log, commit);
  if (!line) return false;
  if (checked_in_log(*line)) return true;
  const std::vector<std::string> origins = origins_of(*line);
  if (origins.empty() || !std::all_of(origins.begin(), origins.end(), [&](const std::string& origin) {
        const std::optional<Json> earlier = logged_entry(log, origin);
        return earlier && checked_in_log(*earlier);
      }))
    return false;
  const std::optional<Replay> replay = match_replay(root, commit, origins);
  return replay && replay->same_change;
}

// The commits FETCH_HEAD names: each line starts with one.
std::vector<std::string> fetched_commits(const Places& places) {
  std::vector<std::string> fetched;
  for (const fs::path& dir : {places.git_dir, places.common_dir}) {
    const std::string text = core::read_file(dir / "FETCH_HEAD", 1 << 20).value_or("");
    for (const std::string& line : core::py_splitlines(text)) {
      const std::string sha = line.substr(0, line.find('\t'));
      if (is_valid_commit_hash(sha)) fetched.push_back(sha);
    }
    if (dir == places.common_dir || !fetched.empty()) break;
  }
  return fetched;
}

// A merge with nothing of its own (git's own clean merge of its parents) is one the
// check would have let in as it is: its parents are judged on their own.
bool merged_as_git_would(const fs::path& root, const std::string& commit, const std::vector<std::string>& parents) {
  return parents.size() > 1 && merge_label(root, commit, parents) == MERGE_LABEL_NOTHING_OWN;
}

// The one commit the tips moved to, when its parents (as git named them earlier in
// this run) are all kept tips and the last fetch did not bring it: the walk would
// list that commit alone. A commit just made is on no remote yet.
std::optional<std::string> made_on_kept_tips(const std::vector<std::string>& args, const std::set<std::string>& known,
                                             const std::vector<std::string>& fetched) {
  const std::set<std::string> moved(args.begin() + 3, args.end());
  if (moved.size() != 1) return std::nullopt;
  const std::string& made = *moved.begin();
  const std::optional<std::vector<std::string>> parents = core::remembered_parents(made);
  if (!parents || parents->empty() || std::find(fetched.begin(), fetched.end(), made) != fetched.end())
    return std::nullopt;
  for (const std::string& parent : *parents)
    if (!known.count(parent)) return std::nullopt;
  return made;
}

// The commits the new tips reach that neither the kept tips nor a remote did, and
// no check saw; newest first.
std::vector<std::string> unseen_commits(const fs::path& root, const Places& places,
                                        const std::map<std::string, std::string>& kept,
                                        const std::map<std::string, std::string>& now) {
  std::set<std::string> known;
  for (const auto& [name, sha] : kept) known.insert(sha);
  std::vector<std::string> args = {"rev-list", "--parents", "--max-count=" + std::to_string(MAX_UNSEEN_NAMED)};
  bool moved = false;
  for (const auto& [name, sha] : now)
    if (!known.count(sha)) {
      args.push_back(sha);
      moved = true;
    }
  if (!moved) return {};
  const std::vector<std::string> fetched = fetched_commits(places);
  if (std::optional<std::string> made = made_on_kept_tips(args, known, fetched)) {
    if (seen_by_a_check(root, *made) || merged_as_git_would(root, *made, *core::remembered_parents(*made))) return {};
    return {*made};
  }
  args.push_back("--not");
  for (const std::string& sha : known) args.push_back(sha);
  // What the last fetch brought, a URL's included: commits of another repository.
  for (const std::string& sha : fetched) args.push_back(sha);
  args.push_back("--remotes");
  const core::RunResult listed = core::run_git(root, args);
  std::vector<std::string> unseen;
  if (!listed.ok()) return unseen;
  for (const std::string& line : core::py_splitlines(listed.out)) {
    std::vector<std::string> words = core::py_split_ws(line);
    if (words.empty() || !is_valid_commit_hash(words.front())) continue;
    const std::string commit = words.front();
    const std::vector<std::string> parents(words.begin() + 1, words.end());
    if (seen_by_a_check(root, commit) || merged_as_git_would(root, commit, parents)) continue;
    unseen.push_back(commit);
  }
  return unseen;
}

std::map<std::string, std::string> tips_of(const Json& section) {
  std::map<std::string, std::string> tips;
  const Json* refs = core::find(section, "refs");
  if (!refs || !refs->is_object()) return tips;
  for (const auto& [name, sha] : refs->items())
    if (sha.is_string()) tips[name] = sha.get<std::string>();
  return tips;
}

// The ref a commit is the tip of, for the message; HEAD's branch first.
std::string where_is(const std::string& commit, const std::map<std::string, std::string>& tips) {
  for (const auto& [name, sha] : tips)
    if (sha == commit && name != "HEAD") return core::starts_with(name, "refs/heads/") ? name.substr(11) : name;
  return tips.count("HEAD") && tips.at("HEAD") == commit ? "HEAD" : "";
}

// New commits no check saw since the last look are added to those waiting for the
// agent, and answered.
std::set<std::string> follow_tips(const fs::path& root, const Places& places, Json& content, bool& touched) {
  std::set<std::string> added;
  Json& tree = tree_section(content, places);
  Json& section = tree["tips"];
  if (section.is_object() && stamps_hold(section)) return added;
  const std::vector<fs::path> inputs = tip_inputs(places);
  const std::map<std::string, std::string> now = read_tips(root);
  if (section.is_object() && core::find(section, "refs")) {
    Json& pending = tree["pending"];
    if (!pending.is_array()) pending = Json::array();
    for (const std::string& commit : unseen_commits(root, places, tips_of(section), now)) {
      const Json item = Json{{"commit", commit}, {"ref", where_is(commit, now)}};
      if (std::find(pending.begin(), pending.end(), item) == pending.end()) pending.push_back(item);
      added.insert(commit);
    }
  }
  Json refs = Json::object();
  for (const auto& [name, sha] : now) refs[name] = sha;
  section = Json{{"stamps", stamps_of(inputs)}, {"refs", std::move(refs)}};
  touched = true;
  return added;
}

// --- The check ------------------------------------------------------------------------------

std::vector<Finding> findings_in(const fs::path& root, const Places& places, Json& content,
                                 const std::vector<record::ChangedFile>& files, const std::optional<Finding>& gap,
                                 const std::set<std::string>& fresh) {
  std::vector<Finding> found;
  for (const record::ChangedFile& file : files)
    found.push_back({file.missing ? Finding::Kind::file_removed : Finding::Kind::file_changed, shown(file.path, root),
                     "", std::string(RESTORE_COMMAND)});
  if (gap) found.push_back(*gap);
  if (const Json* pending = core::find(tree_section(content, places), "pending"); pending && pending->is_array())
    for (const Json& item : *pending)
      found.push_back({Finding::Kind::unseen_commit, core::get_string(item, "commit"), core::get_string(item, "ref"),
                       "git show --stat " + core::get_string(item, "commit").substr(0, SHORT_SHA),
                       fresh.count(core::get_string(item, "commit")) > 0});
  return found;
}

// One pass over the record: what it finds, and whether the record moved.
std::vector<Finding> pass(const fs::path& root, const Places& places, Json& content, bool& touched) {
  const std::vector<record::ChangedFile> files = record::changed_files(content, touched);
  std::optional<Finding> gap;
  std::set<std::string> fresh;
  // Without trelbo's git hooks no check sees any commit: there is nothing to compare.
  if (hooks_expected(places)) {
    gap = wiring_now(root, places, content, touched);
    fresh = follow_tips(root, places, content, touched);
  }
  return findings_in(root, places, content, files, gap, fresh);
}

bool set_up_here(const fs::path& root) { return core::is_file(paths::config_yaml(root)); }

// The gate as it is now becomes what later checks compare with. The files are the
// repository's; the wiring and tips are this working tree's, and waiting commits of
// this tree are dropped.
void baseline(Json& content, const fs::path& root, const Places& places, bool files) {
  if (files) record::accept_files(content, written_gate_files(root, places));
  tree_section(content, places) = Json::object();
  bool ignored = false;
  if (hooks_expected(places)) {
    wiring_now(root, places, content, ignored);
    follow_tips(root, places, content, ignored);
  }
  tree_section(content, places)["pending"] = Json::array();
}

bool knows_tree(const Json& content, const Places& places) {
  const Json* trees = core::find(content, "trees");
  return trees && trees->is_object() && trees->contains(places.git_dir.string());
}

std::vector<Finding> run(const fs::path& root, bool may_write) {
  const std::optional<Places> places = places_of(root);
  if (!places) return {};
  std::string read_text;
  Json content = record::load(record::record_in(places->common_dir), &read_text);
  // Set up here: its configuration is there, or the record keeps files trelbo wrote
  // (a removed configuration is one of the changes to find).
  if (!(content.contains("files") && !content["files"].empty()) && !set_up_here(root)) return {};
  if (!may_write) {
    if (!knows_tree(content, *places)) return {};
    bool ignored = false;
    return pass(root, *places, content, ignored);
  }
  if (!knows_tree(content, *places)) {
    // A working tree first seen (a new linked one, a setup older than the record):
    // its wiring and tips as they are; the repository's files too when nothing
    // recorded them.
    std::vector<Finding> found;
    record::update(root, [&](Json& fresh) {
      if (!knows_tree(fresh, *places)) baseline(fresh, root, *places, !fresh.contains("files"));
      bool ignored = false;
      found = pass(root, *places, fresh, ignored);
      return true;
    });
    return found;
  }
  bool touched = false;
  std::vector<Finding> found = pass(root, *places, content, touched);
  if (touched) {
    // The record as read is parsed again only here: most calls find nothing moved.
    const Json read = record::parse(read_text);
    record::update(root, [&](Json& fresh) {
      if (fresh == read) {
        fresh = std::move(content);
        return true;
      }
      // A writer noted a file since the record was read: again, on what it holds now.
      bool again = false;
      found = pass(root, *places, fresh, again);
      return again;
    });
  }
  return found;
}

}  // namespace

std::vector<Finding> check(const fs::path& repo_root) {
  try {
    return run(repo_root, true);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Finding> inspect(const fs::path& repo_root) {
  try {
    return run(repo_root, false);
  } catch (const std::exception&) {
    return {};
  }
}

void told_agent(const fs::path& repo_root, const std::vector<Finding>& found) {
  std::set<std::string> told;
  for (const Finding& finding : found)
    if (finding.kind == Finding::Kind::unseen_commit) told.insert(finding.what);
  const std::optional<Places> places = places_of(repo_root);
  if (told.empty() || !places) return;
  try {
    record::update(repo_root, [&](Json& content) {
      Json& pending = tree_section(content, *places)["pending"];
      if (!pending.is_array()) return false;
      Json left = Json::array();
      for (const Json& item : pending)
        if (!told.count(core::get_string(item, "commit"))) left.push_back(item);
      pending = std::move(left);
      return true;
    });
  } catch (const std::exception&) {
  }
}

void accept_as_is(const fs::path& repo_root) {
  try {
    const std::optional<Places> places = places_of(repo_root);
    if (!places) return;
    record::update(repo_root, [&](Json& content) {
      baseline(content, repo_root, *places, true);
      return true;
    });
  } catch (const std::exception&) {
  }
}

std::string describe(const Finding& finding) {
  switch (finding.kind) {
    case Finding::Kind::file_changed:
      return finding.what + " was changed by something other than trelbo";
    case Finding::Kind::file_removed:
      return finding.what + " was removed by something other than trelbo";
    case Finding::Kind::check_not_run:
      return "git no longer runs trelbo's check in this working tree (" + finding.what + ": " + finding.detail + ")";
    case Finding::Kind::unseen_commit:
      return (finding.detail.empty() ? std::string("a branch") : finding.detail) + " reached commit " +
             finding.what.substr(0, SHORT_SHA) + ", which no trelbo check saw";
  }
  return finding.what;
}

std::string remedies(const std::vector<Finding>& found) {
  std::vector<std::string> commands;
  for (const Finding& finding : found)
    if (std::find(commands.begin(), commands.end(), finding.remedy) == commands.end())
      commands.push_back(finding.remedy);
  return core::join(commands, "; ");
}

std::vector<std::string> person_lines(const std::vector<Finding>& found) {
  std::vector<std::string> lines;
  for (const Finding& finding : for_a_person(found)) lines.push_back(describe(finding) + " \u2014 run " + finding.remedy);
  return lines;
}

std::vector<Finding> for_a_person(const std::vector<Finding>& found) {
  std::vector<Finding> told;
  for (const Finding& finding : found)
    if (finding.kind != Finding::Kind::unseen_commit || finding.fresh) told.push_back(finding);
  return told;
}

std::string agent_reason(const std::vector<Finding>& found, bool refused) {
  std::vector<std::string> lines;
  for (const Finding& finding : found) lines.push_back(describe(finding));
  std::string text = "trelbo's commit gate is not as trelbo set it up: " + core::join(lines, "; ") + ".";
  bool restorable = false;
  for (const Finding& finding : found) restorable |= finding.kind != Finding::Kind::unseen_commit;
  const std::string fix = restorable ? " The person restores it with `" + remedies(found) + "`." :
                                       " The person can look at it with `" + remedies(found) + "`.";
  if (!refused) return text + fix + " Confirm with the person before going on.";
  return text + fix + (restorable ? " Calls are refused until then: ask the person to run it." :
                                    " This call is refused: tell the person what was found.");
}

}  // namespace trelbo::services::gate_integrity
