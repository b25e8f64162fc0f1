#include "services/hook_wiring.hpp"

#include <algorithm>
#include <system_error>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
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
    wiring.runs = holds_trelbo_block(wiring.step_file, stage);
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

const std::vector<std::string_view>& lefthook_config_names() {
  static const std::vector<std::string_view> names = {
      "lefthook.yml",       ".lefthook.yml",       "lefthook.yaml",       ".lefthook.yaml",
      "lefthook-local.yml", ".lefthook-local.yml", "lefthook-local.yaml", ".lefthook-local.yaml"};
  return names;
}

bool is_lefthook_runner(const fs::path& hook) {
  std::optional<std::string> text = read_regular(hook);
  return text && text->find("call_lefthook") != std::string::npos;
}

bool is_pre_commit_runner(const fs::path& hook) {
  std::optional<std::string> text = read_regular(hook);
  return text && text->find("File generated by pre-commit") != std::string::npos;
}

std::optional<fs::path> lefthook_step_file(const fs::path& work_tree, std::string_view stage, std::string_view script) {
  for (std::string_view name : lefthook_config_names()) {
    const fs::path path = work_tree / std::string(name);
    std::optional<Json> config = yaml_of(path);
    if (!config || !config->is_object()) continue;
    const Json* section = core::find(*config, stage);
    if (section != nullptr && mentions(*section, script)) return path;
  }
  return std::nullopt;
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

std::vector<fs::path> hook_wiring_files(const fs::path& work_tree) {
  const fs::path dir = hooks_dir_git_runs(work_tree);
  std::vector<fs::path> files;
  for (std::string_view stage : {"pre-commit", "post-commit"}) {
    for (std::string_view aside : {"", ".legacy", ".old"}) files.push_back(dir / (std::string(stage) + std::string(aside)));
    files.push_back(work_tree / ".husky" / std::string(stage));
  }
  if (husky_stubs(dir)) files.push_back(dir / "h");
  for (std::string_view name : lefthook_config_names()) files.push_back(work_tree / std::string(name));
  files.push_back(work_tree / ".pre-commit-config.yaml");
  // Where the hooks folder itself is decided.
  if (std::optional<core::GitDirs> dirs = core::read_git_dirs(work_tree)) {
    for (const fs::path& file : {dirs->common_dir / "config", dirs->common_dir / "config.worktree",
                                 dirs->git_dir / "config.worktree"})
      files.push_back(file);
  }
  files.emplace_back("/etc/gitconfig");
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
