#include "commands/monitor.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include "cli.hpp"
#include "commands/change_paths.hpp"
#include "commands/display_helpers.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"

namespace trelbo::commands {

namespace fs = std::filesystem;
namespace wd = services::watch_data;

// --- Live state -----------------------------------------------------------------------

void MonitorState::record(const std::string& path, core::FsChange change) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(changes_.begin(), changes_.end(), [&](const auto& entry) { return entry.first == path; });
  if (found == changes_.end()) {
    changes_.emplace_back(path, change == core::FsChange::created    ? "A"
                                : change == core::FsChange::removed ? "D"
                                                                    : "M");
  } else if (change == core::FsChange::removed) {
    // A file made and removed while watching leaves no trace.
    if (found->second == "A") {
      changes_.erase(found);
    } else {
      found->second = "D";
    }
  } else if (found->second == "D") {
    found->second = "M";
  }
  dirty_ = true;
}

void MonitorState::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  changes_.clear();
  dirty_ = true;
}

bool MonitorState::dirty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_;
}

std::vector<std::pair<std::string, std::string>> MonitorState::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  dirty_ = false;
  return changes_;
}

// --- Ignored paths --------------------------------------------------------------------

IgnoreMatcher::IgnoreMatcher(fs::path repo_root) : root_(std::move(repo_root)) {}

bool IgnoreMatcher::ignored(const std::string& rel_path) {
  if (rel_path == ".git" || core::starts_with(rel_path, ".git/") || rel_path == ".trelbo" ||
      core::starts_with(rel_path, ".trelbo/")) {
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = known_.find(rel_path); found != known_.end()) return found->second;
  }
  // Exit status 0: ignored; 1: not ignored; anything else (no git): not ignored.
  const bool answer = core::run_git(root_, {"check-ignore", "-q", "--", rel_path}).exit_code == 0;
  std::lock_guard<std::mutex> lock(mutex_);
  known_[rel_path] = answer;
  return answer;
}

// --- Events and drawing -----------------------------------------------------------------

namespace {

// The path relative to the root with "/" separators, or nullopt outside it.
std::optional<std::string> relative_to(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

}  // namespace

void handle_event(const fs::path& path, core::FsChange change, const fs::path& repo_root, MonitorState& state,
                  IgnoreMatcher& ignore) {
  const std::optional<std::string> rel = relative_to(path, repo_root);
  if (!rel || ignore.ignored(*rel)) return;
  state.record(*rel, change);
}

void render_live(display::Console& console, MonitorState& state, const fs::path& repo_root, const LoadedCache& cache,
                 bool verbose) {
  const auto changes = state.take();
  std::vector<std::string> paths;
  ImpactView view;
  view.header = "state impact --live";
  view.file_statuses.emplace();
  for (const auto& [path, status] : changes) {
    paths.push_back(path);
    view.file_statuses->emplace_back(path, status);
  }
  wd::PlanImpact impact = wd::analyze_plan_impact(paths, cache.file_to_elements, cache.file_to_rules);
  wd::Suggestions suggestions = wd::suggest_elements_for_unmapped(impact.unmapped, cache.file_to_elements);
  for (const auto& [element, suggested] : suggestions.suggested) {
    impact.touched[element].insert(suggested.begin(), suggested.end());
  }
  view.verbose = verbose;
  if (verbose && !impact.touched.empty()) {
    std::vector<std::string> elements;
    for (const auto& [element, files] : impact.touched) elements.push_back(element);
    if (const std::optional<std::string> diff = get_uncommitted_diff(repo_root)) {
      view.relevant_facts = wd::filter_facts_by_tokens(wd::tokenize(*diff), elements,
                                                       cache.state_data ? *cache.state_data : core::Json::object());
    }
  }
  // The console drops control sequences, so a terminal is cleared directly.
  if (console.is_terminal()) std::cout << "\x1b[H\x1b[2J" << std::flush;
  render_impact(console, impact.touched, impact.triggered_rules, suggestions.remaining, cache.state_data,
                cache.has_rules, view);
}

// --- The loop -----------------------------------------------------------------------------

namespace {

// Stops the watcher on every way out of the watch, errors included.
class WatchGuard {
 public:
  explicit WatchGuard(core::DirectoryWatcher& watcher) : watcher_(watcher) {}
  ~WatchGuard() { watcher_.stop(); }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  core::DirectoryWatcher& watcher_;
};

[[noreturn]] void no_watcher(const std::string& why) {
  std::cerr << "Error: a file-system watcher is required for live monitoring (" << why << ").\n"
            << "On Linux, raise the inotify limits, for example:\n"
            << "    sudo sysctl fs.inotify.max_user_watches=524288 fs.inotify.max_user_instances=512\n"
            << "\n"
            << "(Running from: " << core::executable_path().string() << ")\n";
  std::cerr.flush();
  throw cli::Exit{1};
}

}  // namespace

void run_live_watcher(const LiveWatchOptions& options) {
  const fs::path& root = options.repo_root;
  std::unique_ptr<core::DirectoryWatcher> watcher = core::make_directory_watcher();
  if (!watcher) no_watcher("this platform has none built in");
  MonitorState state;
  IgnoreMatcher ignore(root);
  // Ctrl+C from here on ends the watch through the closing steps below, never by
  // ending the process with the watcher's thread running.
  core::InterruptCatcher interrupt;
  try {
    watcher->start(
        root, [&](const fs::path& path, core::FsChange change) { handle_event(path, change, root, state, ignore); },
        [&](const fs::path& dir) {
          const std::optional<std::string> rel = relative_to(dir, root);
          return rel && ignore.ignored(*rel);
        });
  } catch (const std::runtime_error& e) {
    no_watcher(e.what());
  }
  WatchGuard guard(*watcher);

  if (options.seed_diff) {
    for (const std::string& path : get_uncommitted_files(root)) {
      handle_event(root / path, core::FsChange::modified, root, state, ignore);
    }
  }
  display::Console& console = display::make_console();
  display::command_header("state impact --live", console);
  console.print("  [dim]Watching " + core::escape_markup(root.string()) + " for file changes...[/dim]");
  console.print("  [dim]" + std::to_string(options.cache.file_to_elements.size()) + " files tracked across map[/dim]");
  if (options.cache.has_rules) console.print("  [dim]Rules loaded from trelborules[/dim]");
  const bool is_tty = core::stdin_is_terminal();
  // Keys work from the moment the prompt says so.
  const core::CbreakMode cbreak;  // restored on every way out
  console.print(is_tty ? "  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]" : "  [dim]Press Ctrl+C to stop.[/dim]");
  console.print();

  while (!interrupt.wait(options.debounce)) {
    if (const std::optional<char> key = core::poll_key(); key && (*key == 'r' || *key == 'R')) state.reset();
    if (state.dirty()) render_live(console, state, root, options.cache, options.verbose);
  }
  console.print("\n  [dim]Stopped.[/dim]");
}

}  // namespace trelbo::commands
