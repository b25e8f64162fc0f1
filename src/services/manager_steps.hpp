#pragma once
// trelbo's check and capture as steps of a hook manager's own configuration, where
// the manager keeps them whatever it does to git's hook files: a command of
// lefthook's configuration (lefthook.yml and the names lefthook reads), a `repo:
// local` hook of the pre-commit framework's `.pre-commit-config.yaml`. A manager's
// install, re-sync or reinstall rewrites the hook files and reads these again.
//
// The step is one marked block of lines (the markers of the git hook blocks, as YAML
// comments) added to the file as the user wrote it, last in its hook's list so the
// manager runs it after the steps that re-stage files: every other byte stays, and
// removal takes out exactly the block. An edit is written only when the file, read
// again as YAML, holds the user's configuration unchanged plus trelbo's step; a
// layout the edit cannot place the step in (a hook written in flow style, say) is
// left as it is and the answer says what to add by hand.
//
// Nothing here prints.
#include <filesystem>
#include <string>
#include <string_view>

namespace trelbo::services {

namespace fs = std::filesystem;

enum class ManagerKind { lefthook, pre_commit_framework };

struct StepEdit {
  bool placed = false;   // the file runs trelbo's step at that stage now
  bool changed = false;  // the file was written (or created)
  std::string message;   // for the user: what was done, or what to add by hand
};

// Puts the step running `command` (one line) at `stage` ("pre-commit" or
// "post-commit") into `file`, creating the file when it is missing; a step the file
// already runs (trelbo's block, or a line of the user's running the same script)
// is left, or rewritten in place when its command changed. `stage_word` is the
// pre-commit framework's name of the stage for the installed version ("commit" for
// pre-commit before 3.2). Throws InstallError when the file cannot be read or written.
StepEdit install_manager_step(const fs::path& file, ManagerKind kind, std::string_view stage,
                              std::string_view command, std::string_view stage_word = "");

// Takes trelbo's steps out of a manager's configuration file, leaving the rest as it
// was (a file trelbo created and holding nothing else is deleted). True when the file
// held one. Throws InstallError when a block has no closing line or the file cannot
// be written.
bool remove_manager_steps(const fs::path& file);

}  // namespace trelbo::services
