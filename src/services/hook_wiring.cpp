#include "services/hook_wiring.hpp"

#include <algorithm>
#include <system_error>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "hooks/scripts.hpp"
#include "services/hook_installer.hpp"
#include "utils/git_invocation.hpp"

namespace trelbo::services {

namespace {

using core::Json;

// Hook files and manager configurations are small; a larger one is not read.
constexpr std::uint64_t kMaxRead = 1024 * 1024;

std::optional<std::string> read_regular(const fs::path& path) {
  // Only a regular file is read: opening a FIFO would wait for a writer forever.
  if (!core::is_file(path)) return std::nullopt;
  return core::read_file(path, kMaxRead);
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

bool executable(const fs::path& path) {
  std::error_code error;
  const fs::perms perms = fs::status(path, error).permissions();
  return !error && (perms & fs::perms::owner_exec) != fs::perms::none;
}

std::string_view script_of(std::string_view stage) {
  return stage == "pre-commit" ? hooks::PRE_COMMIT_SCRIPT : hooks::POST_COMMIT_SCRIPT;
}

bool mentions(const Json& node, std::string_view text) {
  if (node.is_string()) return node.get_ref<const std::string&>().find(text) != std::string::npos;
  if (node.is_object() || node.is_array()) {
    for (const Json& child : node)
      if (mentions(child, text)) return true;
  }
  return false;
}

std::optional<Json> yaml_of(const fs::path& path) {
  std::optional<std::string> text = read_regular(path);
  if (!text) return std::nullopt;
  try {
    return core::yaml_load(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// husky's stubs folder (core.hooksPath `.husky/_`): each stub runs `.husky/<hook>`.
bool husky_stubs(const fs::path& dir) { return dir.filename() == "_" && dir.parent_path().filename() == ".husky"; }

// The start-up file husky's stubs source before they read HUSKY (nvm's setup lives
// there); empty without a home.
fs::path husky_init_file() {
  if (auto xdg = core::getenv_opt("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "husky" / "init.sh";
  if (auto home = core::getenv_opt("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "husky" / "init.sh";
  return {};
}

// A start-up file that sets HUSKY may switch every hook off (`export HUSKY=0`); it is a
// shell script trelbo does not run, so one that names the variable counts as doing so.
bool husky_switched_off_at_start_up() {
  const fs::path init = husky_init_file();
  if (init.empty()) return false;
  std::optional<std::string> text = read_regular(init);
  return text && text->find("HUSKY") != std::string::npos;
}

// Whether a pre-commit framework hook runs at `stage`: its own `stages`, else the
// configuration's `default_stages`, else every stage that needs no naming (the
// post-commit stage is run only for hooks that name it).
bool runs_at(const Json& hook, const Json& config, std::string_view stage) {
  const Json* stages = core::find(hook, "stages");
  if (stages == nullptr || !stages->is_array()) stages = core::find(config, "default_stages");
  if (stages == nullptr || !stages->is_array()) return stage == "pre-commit";
  for (const Json& each : *stages) {
    if (!each.is_string()) continue;
    const std::string& name = each.get_ref<const std::string&>();
    if (name == stage || (stage == "pre-commit" && name == "commit")) return true;
  }
  return false;
}

StageWiring stage_wiring(const fs::path& work_tree, const fs::path& dir, std::string_view stage) {
  StageWiring wiring;
  const std::string name(stage);
  const fs::path hook = dir / name;
  if (husky_stubs(dir)) {
    wiring.carrier = HookCarrier::husky;
    wiring.step_file = dir.parent_path() / name;
    if (!core::is_file(hook) || !core::is_file(dir / "h")) {
      wiring.carrier = HookCarrier::none;
      return wiring;
    }
    wiring.hook = hook;
    wiring.runs = holds_trelbo_block(wiring.step_file, stage) && !husky_switched_off_at_start_up();
    return wiring;
  }
  if (!core::is_file(hook) || !executable(hook)) return wiring;
  wiring.hook = hook;
  if (is_lefthook_runner(hook)) {
    wiring.carrier = HookCarrier::lefthook;
    const std::optional<fs::path> file = lefthook_step_file(work_tree, stage, script_of(stage));
    wiring.runs = file.has_value();
    wiring.step_file = file ? *file : work_tree / std::string(lefthook_config_names().front());
    for (std::string_view config : lefthook_config_names())
      if (!file && core::is_file(work_tree / std::string(config))) {
        wiring.step_file = work_tree / std::string(config);
        break;
      }
    return wiring;
  }
  if (is_pre_commit_runner(hook)) {
    wiring.carrier = HookCarrier::pre_commit_framework;
    // Its migration mode runs the hook it replaced first.
    const fs::path legacy = dir / (name + ".legacy");
    if (holds_trelbo_block(legacy, stage) && executable(legacy)) {
      wiring.runs = true;
      wiring.step_file = legacy;
      return wiring;
    }
    wiring.step_file = work_tree / ".pre-commit-config.yaml";
    wiring.runs = pre_commit_config_runs(work_tree, stage, script_of(stage));
    return wiring;
  }
  wiring.carrier = HookCarrier::hook_file;
  wiring.step_file = hook;
  wiring.runs = holds_trelbo_block(hook, stage);
  return wiring;
}

}  // namespace

std::string_view carrier_name(HookCarrier carrier) {
  switch (carrier) {
    case HookCarrier::none: return "none";
    case HookCarrier::hook_file: return "hook file";
    case HookCarrier::lefthook: return "lefthook";
    case HookCarrier::pre_commit_framework: return "pre-commit";
    case HookCarrier::husky: return "husky";
  }
  return "none";
}

namespace {

// lefthook looks for `lefthook`, `.lefthook` and `.config/lefthook`, as YAML, JSON,
// then TOML, and reads the first it finds; its local file, by the same names with
// `-local`, is merged over that one.
std::vector<std::string> lefthook_names(std::string_view suffix) {
  std::vector<std::string> names;
  for (std::string_view extension : {".yml", ".yaml", ".json", ".toml"})
    for (std::string_view stem : {"lefthook", ".lefthook", ".config/lefthook"})
      names.push_back(std::string(stem) + std::string(suffix) + std::string(extension));
  return names;
}

const std::vector<std::string>& main_names() {
  static const std::vector<std::string> names = lefthook_names("");
  return names;
}

const std::vector<std::string>& local_names() {
  static const std::vector<std::string> names = lefthook_names("-local");
  return names;
}

std::optional<fs::path> first_present(const fs::path& work_tree, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (core::is_file(work_tree / name)) return work_tree / name;
  return std::nullopt;
}

// A setting that is set: lefthook skips a step whose `skip` or `only` is anything
// but false or empty.
bool set(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return !value->empty();
}

bool names_any(const Json* list, const std::vector<std::string>& words) {
  if (list == nullptr) return false;
  if (list->is_string()) {
    for (const std::string& word : core::py_split_ws(list->get_ref<const std::string&>()))
      if (std::find(words.begin(), words.end(), word) != words.end()) return true;
    return false;
  }
  if (!list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const Json& each) {
    return each.is_string() && std::find(words.begin(), words.end(), each.get_ref<const std::string&>()) != words.end();
  });
}

// lefthook's merge of the local file over the main one: mappings key by key, jobs
// by their name, anything else replaced.
void merge_over(Json& base, const Json& over);

void merge_jobs(Json& base, const Json& over) {
  for (const Json& job : over) {
    const Json* name = job.is_object() ? core::find(job, "name") : nullptr;
    auto same = std::find_if(base.begin(), base.end(), [&](const Json& each) {
      const Json* other = each.is_object() ? core::find(each, "name") : nullptr;
      return name != nullptr && other != nullptr && *name == *other;
    });
    if (same != base.end()) merge_over(*same, job);
    else base.push_back(job);
  }
}

void merge_over(Json& base, const Json& over) {
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (auto it = over.begin(); it != over.end(); ++it) {
    Json* mine = base.contains(it.key()) ? &base[it.key()] : nullptr;
    if (mine == nullptr) base[it.key()] = it.value();
    else if (it.key() == "jobs" && mine->is_array() && it.value().is_array()) merge_jobs(*mine, it.value());
    else merge_over(*mine, it.value());
  }
}

// Whether lefthook runs a step of this hook that runs `script` at every commit: one
// whose `run` names it, that nothing skips (its own or the hook's `skip` and
// `only`, the hook's `exclude_tags` naming it or a tag of it) and that no file
// filter (`glob`, `files`, `file_types`, `exclude`) may leave out. Groups of jobs
// are looked into.
bool hook_runs(const Json& hook, std::string_view script);

bool step_runs(const Json& step, const std::string& name, const Json& hook, std::string_view script) {
  if (!step.is_object()) return false;
  if (const Json* group = core::find(step, "group"); group != nullptr && group->is_object())
    if (!set(core::find(step, "skip")) && !set(core::find(step, "only")) && hook_runs(*group, script)) return true;
  const Json* run = core::find(step, "run");
  if (run == nullptr || !mentions(*run, script)) return false;
  for (std::string_view key : {"skip", "only", "glob", "files", "file_types", "exclude"})
    if (set(core::find(step, key))) return false;
  std::vector<std::string> words{name};
  if (const Json* tags = core::find(step, "tags")) {
    if (tags->is_string()) for (const std::string& tag : core::py_split_ws(tags->get_ref<const std::string&>())) words.push_back(tag);
    else if (tags->is_array())
      for (const Json& tag : *tags)
        if (tag.is_string()) words.push_back(tag.get<std::string>());
  }
  return !names_any(core::find(hook, "exclude_tags"), words);
}

bool hook_runs(const Json& hook, std::string_view script) {
  if (!hook.is_object() || set(core::find(hook, "skip")) || set(core::find(hook, "only"))) return false;
  if (const Json* commands = core::find(hook, "commands"); commands != nullptr && commands->is_object())
    for (auto it = commands->begin(); it != commands->end(); ++it)
      if (step_runs(it.value(), it.key(), hook, script)) return true;
  if (const Json* jobs = core::find(hook, "jobs"); jobs != nullptr && jobs->is_array())
    for (const Json& job : *jobs) {
      const Json* name = job.is_object() ? core::find(job, "name") : nullptr;
      if (step_runs(job, name != nullptr && name->is_string() ? name->get<std::string>() : "", hook, script)) return true;
    }
  return false;
}

}  // namespace

const std::vector<std::string_view>& lefthook_config_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const std::vector<std::string>* each : {&main_names(), &local_names()})
      for (const std::string& name : *each) all.push_back(name);
    return all;
  }();
  return names;
}

std::optional<fs::path> lefthook_main_config(const fs::path& work_tree) { return first_present(work_tree, main_names()); }

bool is_lefthook_runner(const fs::path& hook) {
  std::optional<std::string> text = read_regular(hook);
  return text && text->find("call_lefthook") != std::string::npos;
}

bool is_pre_commit_runner(const fs::path& hook) {
  std::optional<std::string> text = read_regular(hook);
  return text && text->find("File generated by pre-commit") != std::string::npos;
}

std::optional<fs::path> lefthook_step_file(const fs::path& work_tree, std::string_view stage, std::string_view script) {
  // Only the files lefthook reads count, merged as it merges them; one trelbo cannot
  // read (TOML, a syntax error) answers that the step does not run.
  Json merged = Json::object();
  std::optional<fs::path> holder;
  for (const std::optional<fs::path>& file :
       {first_present(work_tree, main_names()), first_present(work_tree, local_names())}) {
    if (!file) continue;
    std::optional<Json> config = file->extension() == ".toml" ? std::nullopt : yaml_of(*file);
    if (!config || !(config->is_object() || config->is_null())) return std::nullopt;
    const Json* section = config->is_object() ? core::find(*config, stage) : nullptr;
    if (section == nullptr) continue;
    if (mentions(*section, script)) holder = holder.value_or(*file);
    Json over = Json::object();
    over[std::string(stage)] = *section;
    merge_over(merged, over);
  }
  const Json* hook = core::find(merged, stage);
  if (!holder || hook == nullptr || !hook_runs(*hook, script)) return std::nullopt;
  return holder;
}

bool pre_commit_config_runs(const fs::path& work_tree, std::string_view stage, std::string_view script) {
  std::optional<Json> config = yaml_of(work_tree / ".pre-commit-config.yaml");
  if (!config || !config->is_object()) return false;
  const Json* repos = core::find(*config, "repos");
  if (repos == nullptr || !repos->is_array()) return false;
  for (const Json& repo : *repos) {
    const Json* hooks = repo.is_object() ? core::find(repo, "hooks") : nullptr;
    if (hooks == nullptr || !hooks->is_array()) continue;
    for (const Json& hook : *hooks) {
      if (!hook.is_object()) continue;
      const Json* entry = core::find(hook, "entry");
      if (entry != nullptr && mentions(*entry, script) && runs_at(hook, *config, stage)) return true;
    }
  }
  return false;
}

bool holds_trelbo_block(const fs::path& hook, std::string_view stage) {
  // Hooks are shell scripts, not necessarily UTF-8: the tests look at the bytes.
  std::optional<std::string> text = read_regular(hook);
  if (!text) return false;
  if (stage == "pre-commit")
    return contains_any(*text, {TRELBO_MARKER, "trelbo-precommit"}) &&
           contains_any(*text, {"trelbo-attestation-check", "trelbo check"});
  return contains_any(*text, {TRELBO_POST_COMMIT_MARKER}) && contains_any(*text, {"trelbo-post-commit-upload"});
}

HookWiring hook_wiring(const fs::path& work_tree) {
  HookWiring wiring;
  wiring.hooks_dir = hooks_dir_git_runs(work_tree);
  wiring.check = stage_wiring(work_tree, wiring.hooks_dir, "pre-commit");
  wiring.capture = stage_wiring(work_tree, wiring.hooks_dir, "post-commit");
  return wiring;
}

namespace {

// An include's path as git takes it: `~/` from the home folder, a relative one from
// the folder of the file that includes it.
fs::path include_target(const std::string& value, const fs::path& including) {
  if (core::starts_with(value, "~/")) return fs::path(core::getenv_or("HOME")) / value.substr(2);
  const fs::path path(value);
  return path.is_absolute() ? path : (including.parent_path() / path).lexically_normal();
}

// The configuration files git reads in this working tree, and those its include
// and includeIf sections name.
std::vector<fs::path> config_files_git_reads(const fs::path& work_tree) {
  std::vector<fs::path> files;
  const core::RunResult listed = core::run_git(work_tree, {"config", "--list", "--show-origin"});
  if (!listed.ok()) return files;
  for (const std::string& line : core::py_splitlines(listed.out)) {
    const std::size_t tab = line.find('\t');
    if (!core::starts_with(line, "file:") || tab == std::string::npos) continue;
    fs::path origin(line.substr(5, tab - 5));
    if (origin.is_relative()) origin = work_tree / origin;
    const std::string entry = line.substr(tab + 1);
    const std::size_t equals = entry.find('=');
    const std::string key = core::py_lower(entry.substr(0, equals));
    if (equals != std::string::npos && core::starts_with(key, "include") && core::ends_with(key, ".path"))
      files.push_back(include_target(entry.substr(equals + 1), origin));
    files.push_back(origin.lexically_normal());
  }
  return files;
}

}  // namespace

std::vector<fs::path> hook_wiring_files(const fs::path& work_tree) {
  const fs::path dir = hooks_dir_git_runs(work_tree);
  std::vector<fs::path> files;
  for (std::string_view stage : {"pre-commit", "post-commit"}) {
    for (std::string_view aside : {"", ".legacy", ".old"}) files.push_back(dir / (std::string(stage) + std::string(aside)));
    files.push_back(work_tree / ".husky" / std::string(stage));
  }
  if (husky_stubs(dir)) {
    files.push_back(dir / "h");
    if (fs::path init = husky_init_file(); !init.empty()) files.push_back(init);
  }
  for (std::string_view name : lefthook_config_names()) files.push_back(work_tree / std::string(name));
  files.push_back(work_tree / ".pre-commit-config.yaml");
  // Where the hooks folder itself is decided.
  if (std::optional<core::GitDirs> dirs = core::read_git_dirs(work_tree)) {
    for (const fs::path& file : {dirs->common_dir / "config", dirs->common_dir / "config.worktree",
                                 dirs->git_dir / "config.worktree"})
      files.push_back(file);
  }
  files.emplace_back("/etc/gitconfig");
  // Files the environment names in place of the user's or the system's.
  for (const char* name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG"})
    if (auto named = core::getenv_opt(name); named && !named->empty()) files.emplace_back(*named);
  // Where a configuration may move the hooks folder, git says which files it read
  // and which it was told to include (one that does not exist yet among them).
  if (!plain_hooks_dir(work_tree))
    for (fs::path& file : config_files_git_reads(work_tree)) files.push_back(std::move(file));
  if (auto xdg = core::getenv_opt("XDG_CONFIG_HOME"); xdg && !xdg->empty())
    files.push_back(fs::path(*xdg) / "git" / "config");
  if (auto home = core::getenv_opt("HOME"); home && !home->empty()) {
    files.push_back(fs::path(*home) / ".config" / "git" / "config");
    files.push_back(fs::path(*home) / ".gitconfig");
  }
  return files;
}

namespace {

std::optional<ExportedOffSwitch> off_switch_for(const HookWiring* wiring) {
  // Each switch reaches the steps of its own manager only.
  struct Reach {
    std::string_view prefix;
    HookCarrier carrier;
  };
  static constexpr Reach reaches[] = {
      {"HUSKY", HookCarrier::husky}, {"LEFTHOOK", HookCarrier::lefthook}, {"SKIP", HookCarrier::pre_commit_framework}};
  for (std::string_view name : utils::manager_off_switch_names()) {
    const std::optional<std::string> value = core::getenv_opt(std::string(name).c_str());
    if (!value) continue;
    const std::optional<std::string> off = utils::manager_off_switch(name, *value);
    if (!off) continue;
    if (wiring == nullptr) return ExportedOffSwitch{std::string(name), *off};
    for (const Reach& reach : reaches)
      if (core::starts_with(name, reach.prefix) &&
          (wiring->check.carrier == reach.carrier || wiring->capture.carrier == reach.carrier))
        return ExportedOffSwitch{std::string(name), *off};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> exported_off_switch(const HookWiring& wiring) {
  const std::optional<ExportedOffSwitch> off = off_switch_for(&wiring);
  return off ? std::optional<std::string>(off->reason) : std::nullopt;
}

std::optional<ExportedOffSwitch> exported_off_switch(const fs::path& work_tree) {
  if (!off_switch_for(nullptr)) return std::nullopt;
  const HookWiring wiring = hook_wiring(work_tree);
  return off_switch_for(&wiring);
}

}  // namespace trelbo::services
