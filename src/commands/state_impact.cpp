#include "commands/state_impact.hpp"

#include <CLI/CLI.hpp>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/claude_code.hpp"
#include "cli.hpp"
#include "commands/change_paths.hpp"
#include "commands/cockpit_contract.hpp"
#include "commands/display_helpers.hpp"
#include "commands/monitor.hpp"
#include "commands/state_views.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/repo_root.hpp"
#include "core/staged_pairs.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "hooks/scripts.hpp"
#include "mcp_server/cache.hpp"
#include "paths.hpp"
#include "services/watch_data.hpp"

namespace trelbo::commands {

namespace fs = std::filesystem;
namespace wd = services::watch_data;
using core::Json;

// --- Latest plan ----------------------------------------------------------------------

namespace {

// The modification time of a plan, 0 when its status cannot be read.
double safe_mtime(const fs::path& path) { return core::mtime_seconds(path).value_or(0.0); }

void append_plans(std::vector<fs::path>& candidates, const fs::path& dir) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) return;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (core::ends_with(it->path().filename().string(), ".md")) candidates.push_back(it->path());
  }
}

}  // namespace

std::string resolve_latest_plan(const std::optional<fs::path>& repo_root) {
  std::vector<fs::path> candidates;
  if (repo_root && !repo_root->empty()) {
    append_plans(candidates, *repo_root / ".claude" / "plans");
    // Claude Code names the project folder with the same key folding as its
    // transcripts' folders, so roots with dots, underscores or spaces are found.
    append_plans(candidates, agents::ClaudeCodeAdapter::projects_dir() /
                                 agents::ClaudeCodeAdapter::project_key(repo_root->string()) / "plans");
  }
  const fs::path global_plans = core::home_dir() / ".claude" / "plans";
  if (candidates.empty()) append_plans(candidates, global_plans);
  if (candidates.empty()) {
    const std::string local = repo_root && !repo_root->empty() ? (*repo_root / ".claude" / "plans").string() : "(no repo)";
    throw cli::UsageError("No plan files found. Checked:\n  " + local + "\n  " + global_plans.string());
  }
  const fs::path* best = &candidates.front();
  double best_time = safe_mtime(*best);
  for (const fs::path& candidate : candidates) {
    const double time = safe_mtime(candidate);
    if (time > best_time) {
      best = &candidate;
      best_time = time;
    }
  }
  return best->string();
}

// --- state impact ---------------------------------------------------------------------

namespace {

struct ImpactOptions {
  std::string plan_file;
  bool plan = false;
  bool staged = false;
  bool live = false;
  bool seed_diff = false;
  bool brief = false;
  bool verbose = false;
  int debounce = 500;
  bool as_json = false;
};

std::vector<std::string> keys_of(const StatusMap& statuses) {
  std::vector<std::string> keys;
  for (const PathStatus& entry : statuses) keys.push_back(entry.path);
  return keys;
}

void impact_json(const fs::path& root, bool staged) {
  // git lists the changed files while the cache's indexes are read.
  std::future<std::vector<std::string>> listing = std::async(std::launch::async, [root, staged] {
    return staged ? keys_of(get_staged_files_with_status(root)) : get_uncommitted_files(root);
  });
  wd::prepare_impact_cache(root);
  const std::vector<std::string> files = listing.get();
  wd::Impact impact = wd::impact_for_files(root, files);
  if (files.empty() && !impact.has_map) {
    // Nothing changed: say whether a map is cached all the same.
    try {
      const Json map = mcp_server::load_cache(root).map;
      impact.has_map = map.is_object() && !map.empty();
    } catch (const std::exception&) {
    }
  }
  emit(ImpactData::from_map(impact.to_json()));
  // Without a map the plain view has nothing to measure the change against and fails.
  if (!impact.has_map) throw cli::Exit{1};
}

// The analysis with each folder suggestion merged into the touched elements.
wd::PlanImpact analysis_with_suggestions(const std::vector<std::string>& paths, const LoadedCache& cache,
                                         std::set<std::string>& remaining) {
  wd::PlanImpact impact = wd::analyze_plan_impact(paths, cache.file_to_elements, cache.file_to_rules);
  wd::Suggestions suggestions = wd::suggest_elements_for_unmapped(impact.unmapped, cache.file_to_elements);
  for (const auto& [element, suggested] : suggestions.suggested) {
    impact.touched[element].insert(suggested.begin(), suggested.end());
  }
  remaining = std::move(suggestions.remaining);
  return impact;
}

std::optional<Json> relevant_facts(const std::string& source, const wd::PlanImpact& impact,
                                   const LoadedCache& cache) {
  std::vector<std::string> dot_paths;
  for (const auto& [element, paths] : impact.touched) dot_paths.push_back(element);
  return wd::filter_facts_by_tokens(wd::tokenize(source), dot_paths,
                                    cache.state_data ? *cache.state_data : Json::object());
}

// Whether any touched element has facts to pick from; without, the source of the
// change (a diff git has to produce) need not be read.
bool any_facts(const wd::PlanImpact& impact, const LoadedCache& cache) {
  if (!cache.state_data || !cache.state_data->is_object()) return false;
  for (const auto& [element, paths] : impact.touched) {
    const Json* entry = wd::resolve_dot_path(*cache.state_data, element);
    const Json* facts = entry && entry->is_object() ? core::find(*entry, "facts") : nullptr;
    if (facts && facts->is_array() && !facts->empty()) return true;
  }
  return false;
}

void plan_impact(const std::string& plan_file, LoadedCache& cache, bool brief) {
  const std::string plan_name = fs::path(plan_file).filename().string();
  const std::optional<std::string> text = core::read_file(plan_file);
  if (!text || !core::is_valid_utf8(*text)) throw cli::Failure("cannot read the plan " + plan_file + " as UTF-8 text");
  const std::vector<std::string> paths = wd::extract_file_paths_from_plan(*text);
  display::Console& console = display::make_console();
  const std::string plan_line = "  [dim]plan: " + core::escape_markup(plan_name) + "[/dim]";
  if (paths.empty()) {
    display::command_header("state impact", console);
    console.print(plan_line);
    console.print();
    console.print("  [dim]No file paths found in plan.[/dim]");
    return;
  }
  index_rules_for(cache, paths);
  std::set<std::string> remaining;
  const wd::PlanImpact impact = analysis_with_suggestions(paths, cache, remaining);
  if (impact.touched.empty() && !remaining.empty()) {
    console.print();
    display::command_header("state impact", console);
    console.print(plan_line);
    console.print();
    console.print("  [yellow]\u26a0[/yellow] No extracted paths match this project's map");
    console.print("  [dim]This plan may be for a different project.[/dim]");
    console.print();
    return;
  }
  ImpactView view;
  view.header = "trelbo state impact";
  view.verbose = !brief;
  if (!brief) view.relevant_facts = relevant_facts(*text, impact, cache);
  view.footer_suffix = "plan: " + plan_name;
  render_impact(console, impact.touched, impact.triggered_rules, remaining, cache.state_data, cache.has_rules, view);
}

const std::string TOO_LARGE_WAYS_OUT = "  [dim]Commit it in smaller parts, or with " +
                                       std::string(hooks::SKIP_ATTESTATION_ENV) +
                                       "=1 without an attestation.[/dim]";

void print_too_large(display::Console& console) {
  console.print("  [yellow]\u26a0[/yellow] The staged diff is " +
                std::to_string(core::MAX_HASHED_DIFF_BYTES / (1024 * 1024)) +
                " MiB or more, too large to hash: trelbo attest cannot name it.");
  console.print(TOO_LARGE_WAYS_OUT);
}

// An empty staged listing means nothing is staged only when git says so: a diff
// too large to hash, or git failing or running out of time, is named as such.
void print_no_staged_files(display::Console& console, const core::StagedDiffReading& staged) {
  using Outcome = core::StagedDiffReading::Outcome;
  switch (staged.outcome) {
    case Outcome::nothing_staged:
      console.print("  [dim]No staged changes.[/dim]");
      return;
    case Outcome::too_large:
      print_too_large(console);
      return;
    case Outcome::hashed:
      console.print("  [yellow]\u26a0[/yellow] git could not list the staged files in time.");
      console.print("  [dim]Stage fewer files at a time, or see them with git diff --cached --name-status.[/dim]");
      return;
    case Outcome::git_failed:
      break;
  }
  const std::string why =
      staged.git_error.empty() ? std::string() : ": " + core::escape_markup(core::strip_control(staged.git_error));
  console.print("  [yellow]\u26a0[/yellow] git could not read the staged diff" + why);
  console.print("  [dim]Check the repository with git status, then run this again.[/dim]");
}

// The stage as git's raw listing names it, with the size class of the staged
// patch as trelbo attest would read it, so the view says when attest cannot name
// the diff. The bound on the patch's size from the blobs' sizes spares git writing
// the whole patch, which takes it longer than listing the staged files.
using StagedPairs = std::optional<std::vector<core::StagedPair>>;

// Started before the top of the work tree is known (git names the pairs from the
// top wherever it runs), beside the question whether the repository's settings let
// the same listing stand for `git diff --name-status`. The pairs are told as soon
// as git has listed them, so the view is worked out while their size is bounded.
struct StagedReading {
  std::future<StagedPairs> pairs;
  std::future<core::StagedDiffReading> size_class;
  std::future<bool> settings_match;
};

StagedReading start_reading_stage(const fs::path& cwd) {
  StagedReading reading;
  auto listed = std::make_shared<std::promise<StagedPairs>>();
  reading.pairs = listed->get_future();
  reading.size_class = std::async(std::launch::async, [cwd, listed] {
    const StagedPairs pairs = core::read_staged_pairs(cwd);
    listed->set_value(pairs);
    return core::classify_staged_diff(cwd, pairs);
  });
  reading.settings_match = std::async(std::launch::async, [cwd] { return core::name_status_settings_match(cwd); });
  return reading;
}

// The staged files with their status, as get_staged_files_with_status lists them:
// from the raw listing already read when the settings allow, else from git again.
StatusMap staged_statuses(const fs::path& root, StagedReading& reading) {
  const StagedPairs pairs = reading.pairs.get();
  const bool settings_match = reading.settings_match.get();
  if (pairs && settings_match && !core::has_submodule(*pairs)) return status_map_of_pairs(*pairs);
  return get_staged_files_with_status(root);
}

void change_impact(const fs::path& root, LoadedCache& cache, std::optional<StagedReading> staged_reading,
                   bool brief) {
  const bool staged = staged_reading.has_value();
  const StatusMap statuses = staged ? staged_statuses(root, *staged_reading) : get_uncommitted_files_with_status(root);
  display::Console& console = display::make_console();
  if (statuses.empty()) {
    display::command_header("state impact", console);
    if (staged) {
      print_no_staged_files(console, staged_reading->size_class.get());
    } else {
      console.print("  [dim]No uncommitted changes.[/dim]");
    }
    return;
  }
  const std::vector<std::string> files = keys_of(statuses);
  index_rules_for(cache, files);
  std::set<std::string> remaining;
  const wd::PlanImpact impact = analysis_with_suggestions(files, cache, remaining);
  ImpactView view;
  view.header = staged ? "trelbo state impact \u2014 touchpoints of staged changes"
                       : "trelbo state impact \u2014 touchpoints of uncommitted changes";
  view.verbose = !brief;
  if (!brief && any_facts(impact, cache)) {
    const std::optional<std::string> diff = staged ? get_staged_diff(root) : get_uncommitted_diff(root);
    if (diff) view.relevant_facts = relevant_facts(*diff, impact, cache);
  }
  view.file_statuses.emplace();
  for (const PathStatus& entry : statuses) view.file_statuses->emplace_back(entry.path, entry.status);
  const bool too_large =
      staged && staged_reading->size_class.get().outcome == core::StagedDiffReading::Outcome::too_large;
  view.attest_hint = !too_large;
  render_impact(console, impact.touched, impact.triggered_rules, remaining, cache.state_data, cache.has_rules, view);
  if (too_large) print_too_large(console);
}

void impact(ImpactOptions options) {
  if (options.brief && options.verbose) throw cli::UsageError("Cannot use --brief with --verbose.");
  if (options.staged && (!options.plan_file.empty() || options.plan || options.live)) {
    throw cli::UsageError("Cannot combine --staged with --file, --plan, or --live.");
  }
  std::optional<StagedReading> staged_reading;
  std::error_code no_directory;
  const fs::path here = fs::current_path(no_directory);
  if (options.staged && !options.as_json && !no_directory) staged_reading = start_reading_stage(here);
  const fs::path root = core::get_repo_root();
  if (options.as_json) {
    if (!options.plan_file.empty() || options.plan || options.live) {
      throw cli::UsageError("--json emits working-tree impact; not combinable with --file/--plan/--live.");
    }
    impact_json(root, options.staged);
    return;
  }
  if (options.plan) {
    if (!options.plan_file.empty()) throw cli::UsageError("Cannot use --plan with --file.");
    options.plan_file = resolve_latest_plan(root);
  }
  if (options.staged && !staged_reading) staged_reading = start_reading_stage(root);
  // The live watcher meets files as they change, so it needs the rules of every
  // mapped path; the other views index the rules of their own files only.
  // A large map's indexes take about as long to free as to build, and the run
  // ends once the view is shown: they are left for the process's exit to reclaim.
  LoadedCache& cache = *new LoadedCache(
      load_map_or_exit(paths::platform_dir(root), {.rules_index = options.live && options.plan_file.empty()}));
  if (!options.plan_file.empty()) {
    if (options.live) throw cli::UsageError("Cannot use --live with --file.");
    plan_impact(options.plan_file, cache, options.brief);
    return;
  }
  if (options.live) {
    run_live_watcher({.repo_root = root,
                      .cache = cache,
                      .seed_diff = options.seed_diff,
                      .debounce = std::chrono::milliseconds(options.debounce),
                      .verbose = options.verbose});
    return;
  }
  change_impact(root, cache, std::move(staged_reading), options.brief);
}

constexpr const char* IMPACT_HELP =
    "Show how changes affect project architecture.\n"
    "\n"
    "Modes:\n"
    "  trelbo state impact                  Uncommitted changes (default)\n"
    "  trelbo state impact --staged         Staged changes only\n"
    "  trelbo state impact --file plan.md   Analyze a specific plan file\n"
    "  trelbo state impact --plan           Analyze latest ~/.claude/plans/ file\n"
    "  trelbo state impact --live           Live file watcher\n"
    "  trelbo state impact --live --diff    Live watcher, seeded with uncommitted\n"
    "  trelbo state impact --live -v        Live watcher with element facts\n"
    "\n"
    "Maps changed files to architecture elements and rules using the\n"
    "trelbomap cache. Requires 'trelbo sync' to have been run.";

}  // namespace

void register_state_impact(CLI::App& state_group) {
  auto options = std::make_shared<ImpactOptions>();
  CLI::App* command = state_group.add_subcommand("impact", IMPACT_HELP);
  command->add_option("-f,--file", options->plan_file, "Analyze a plan/spec file instead of uncommitted changes.")
      ->check(CLI::ExistingPath);
  command->add_flag("--plan", options->plan, "Analyze the latest plan from ~/.claude/plans/.");
  command->add_flag("--staged", options->staged,
                    "Analyze only staged changes (git diff --staged) instead of the full working tree.");
  command->add_flag("--live", options->live, "Live file watcher mode (updates as files change).");
  command->add_flag("--diff", options->seed_diff, "Pre-load uncommitted changes (use with --live).");
  command->add_flag("--brief", options->brief, "Hide element facts (show only element names).");
  command->add_flag("-v,--verbose", options->verbose, "Show relevant facts per element (also works with --live).");
  // A zero or negative interval would make the live loop spin or fail: the
  // parser takes 10 ms to an hour.
  CLI::Option* debounce = command->add_option("--debounce", options->debounce,
                                              "Debounce interval in milliseconds for --live mode.")
                              ->check(cli::integer())
                              ->check(cli::int_range(10, 3600000));
  cli::hide(*debounce);
  command->add_flag("--json", options->as_json, "Emit the versioned working-tree impact contract (for tooling).");
  command->callback([options] { impact(*options); });
}

}  // namespace trelbo::commands
