#pragma once
// Whether git, in one working tree, runs trelbo's pre-commit check and post-commit
// capture, and through what: a plain hook file holding trelbo's block, lefthook's
// runner and a lefthook configuration that names trelbo's command, the pre-commit
// framework's runner and a `.pre-commit-config.yaml` hook (or the `.legacy` hook its
// migration mode runs), or husky's stubs and the `.husky/<hook>` script they run.
//
// The answer is what git would do at the next commit in that working tree, read
// from the files that decide it, so a checkout of a branch whose hook files or
// manager configuration lack trelbo's step (hooks tracked in the tree) answers
// "not run" there and nowhere else. It costs a handful of small file reads; git is
// started only where a configuration file may move the hooks folder (see
// hooks_dir_git_runs). Callers that ask at every hook event compare the status of
// hook_wiring_files first and ask again only when one changed.
//
// The hook managers' off-switches (HUSKY=0 ...) are not part of the files' answer:
// exported_off_switch says which one this process's environment holds.
//
// Nothing here prints or writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::services {

namespace fs = std::filesystem;

// What git's hook for one stage is: what runs trelbo's step, or what git runs in its
// place.
enum class HookCarrier {
  none,                  // git runs no hook for this stage here
  hook_file,             // a hook file git runs itself
  lefthook,              // lefthook's runner: its configuration decides
  pre_commit_framework,  // the pre-commit framework's runner: its configuration decides
  husky,                 // husky's stub: the `.husky/<hook>` script decides
};
// "none", "hook file", "lefthook", "pre-commit", "husky".
std::string_view carrier_name(HookCarrier carrier);

struct StageWiring {
  bool runs = false;  // git runs trelbo's step at this stage
  HookCarrier carrier = HookCarrier::none;
  // The hook git runs for this stage (empty when it runs none).
  fs::path hook;
  // Where trelbo's step is, or is to be, for that carrier: the hook file, the
  // `.husky/<hook>` script, the manager's configuration file (the one that holds the
  // step, else the one the manager reads first). Empty for none.
  fs::path step_file;
};

struct HookWiring {
  fs::path hooks_dir;   // the folder git runs hooks from in this working tree
  StageWiring check;    // pre-commit
  StageWiring capture;  // post-commit
};

// The names of trelbo's step in a hook manager's configuration: the lefthook command
// and the pre-commit framework hook id of the check, and of the capture.
inline constexpr std::string_view MANAGER_CHECK_NAME = "trelbo-attestation";
inline constexpr std::string_view MANAGER_CAPTURE_NAME = "trelbo-capture";

HookWiring hook_wiring(const fs::path& work_tree);

// The files whose change may change hook_wiring's answer: the hook files of both
// stages (and the `.legacy` and `.old` copies managers keep), husky's scripts, the
// lefthook and pre-commit framework configurations, and the git configuration files
// that may move the hooks folder. Missing files are listed too: their appearing
// counts.
std::vector<fs::path> hook_wiring_files(const fs::path& work_tree);

// An off-switch of the carrier of either stage that this process's environment
// exports ("`HUSKY=0`, which switches husky's hooks off,"): every commit made with
// it skips trelbo's step. nullopt when there is none.
std::optional<std::string> exported_off_switch(const HookWiring& wiring);
// The same for a working tree, cheap where no off-switch is exported (the
// environment is read before any file); with the variable's name.
struct ExportedOffSwitch {
  std::string name;    // HUSKY
  std::string reason;  // "`HUSKY=0`, which switches husky's hooks off,"
};
std::optional<ExportedOffSwitch> exported_off_switch(const fs::path& work_tree);

// --- What the carriers' files hold (also for the doctor's rows) ------------------------

// The names of lefthook's configuration files in a working tree: those it may read
// as the main one, in the order it looks for them (it reads the first it finds),
// then those of the local one it merges over that.
const std::vector<std::string_view>& lefthook_config_names();
// The main configuration file lefthook reads in the working tree, when there is one.
std::optional<fs::path> lefthook_main_config(const fs::path& work_tree);
// A hook file that is lefthook's runner.
bool is_lefthook_runner(const fs::path& hook);
// A hook file that is the pre-commit framework's runner.
bool is_pre_commit_runner(const fs::path& hook);
// Whether lefthook, as the working tree configures it (its main file with the local
// one merged over it), runs `script` (a file name under `scripts/`) at every commit's
// `stage`: a step whose `run` names it, which no `skip`, `only`, `exclude_tags` or
// file filter leaves out. The file that holds the step, when it runs; nullopt also
// when a file lefthook reads cannot be read here (TOML).
std::optional<fs::path> lefthook_step_file(const fs::path& work_tree, std::string_view stage, std::string_view script);
// Whether the working tree's `.pre-commit-config.yaml` has a hook that runs `script`
// at `stage`.
bool pre_commit_config_runs(const fs::path& work_tree, std::string_view stage, std::string_view script);
// Whether a hook file holds trelbo's block for `stage` with its command.
bool holds_trelbo_block(const fs::path& hook, std::string_view stage);

}  // namespace trelbo::services
