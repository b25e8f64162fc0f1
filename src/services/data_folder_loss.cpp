#include "services/data_folder_loss.hpp"

#include <chrono>
#include <cmath>
#include <optional>

#include "config/local_config.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "hooks/install_error.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {
namespace {

constexpr std::string_view kFolder = ".trelbo";
// The walk after a loss runs inside a hook: it waits only briefly for the log's lock.
constexpr double kWalkLockSeconds = 2.0;

std::optional<fs::path> git_directory_record(const fs::path& repo_root) {
  std::optional<fs::path> common;
  if (std::optional<core::GitDirs> dirs = core::read_git_dirs(repo_root)) common = dirs->common_dir;
  else common = core::asked_common_dir(repo_root);
  if (!common) return std::nullopt;
  return *common / std::string(hooks::HOOK_PROGRAM_GIT_FILE);
}

// The newest stash entry whose untracked files (its third parent, which
// `stash --all` and `stash -u` write) hold the folder; empty when none does.
std::string stash_holding_folder(const fs::path& repo_root) {
  const core::RunResult listing = core::run_git(repo_root, {"stash", "list", "--format=%gd%x00%P"});
  if (!listing.ok()) return {};
  std::vector<std::string> entries;
  std::string questions;
  for (const std::string& line : core::py_splitlines(listing.out)) {
    const std::vector<std::string> fields = core::py_split(line, std::string_view("\0", 1), 1);
    if (fields.size() != 2) continue;
    const std::vector<std::string> parents = core::py_split(fields[1], " ");
    if (parents.size() < 3) continue;
    entries.push_back(fields[0]);
    questions += parents[2] + ":" + std::string(kFolder) + "\n";
  }
  if (entries.empty()) return {};
  const core::RunResult answers =
      core::run_git(repo_root, {"cat-file", "--batch-check=%(objecttype)"}, std::chrono::seconds(10), questions);
  if (!answers.ok()) return {};
  const std::vector<std::string> kinds = core::py_splitlines(answers.out);
  for (std::size_t i = 0; i < entries.size() && i < kinds.size(); ++i)
    if (kinds[i] == "tree") return entries[i];
  return {};
}

// The walk skips commits older than the setup it reads from the local configuration:
// one written since the loss (by hand, as doctor's fix says, or by a command that
// does not look for the loss) would date the setup to its own writing and the walk
// would skip every commit the log lost, so it gets the stamp the git directory kept.
// In whole seconds: a commit made in the setup's own second is one of its own.
void stamp_setup_time(const fs::path& repo_root, double setup_time) {
  core::Json config = config::load_local_config(repo_root);
  if (!config.is_object()) config = core::Json::object();
  if (core::find(config, "installed_at") != nullptr) return;
  config["installed_at"] = core::isoformat_utc(core::from_unix_seconds(std::trunc(setup_time)));
  config::save_local_config(repo_root, config);
}

}  // namespace

DataFolderLoss find_data_folder_loss(const fs::path& repo_root) {
  DataFolderLoss loss;
  try {
    const fs::path record = paths::platform_dir(repo_root) / fs::path(hooks::HOOK_PROGRAM_FILE).filename();
    if (core::exists(record)) return loss;
  } catch (const paths::UnsafePathError&) {
    return loss;  // a linked folder is refused where it is used
  }
  const std::optional<fs::path> set_up = git_directory_record(repo_root);
  if (!set_up || !core::is_file(*set_up)) return loss;
  loss.stash = stash_holding_folder(core::main_working_tree(repo_root));
  loss.state = loss.stash.empty() ? DataFolderLoss::State::gone : DataFolderLoss::State::stashed;
  return loss;
}

std::vector<std::string> data_folder_loss_notes(const DataFolderLoss& loss) {
  switch (loss.state) {
    case DataFolderLoss::State::intact:
      return {};
    case DataFolderLoss::State::stashed:
      return {"trelbo's folder .trelbo/ is in " + loss.stash +
                  " (git stash --all), with the commit log not yet uploaded, the archived attestations, any pending "
                  "attestation and the local configuration.",
              "trelbo writes nothing there until it is back: git stash pop would fail on every file written again "
              "meanwhile. Run git stash pop first."};
    case DataFolderLoss::State::gone:
      break;
  }
  return {"trelbo's folder .trelbo/ is gone (git clean -x, or removed), and with it the commit log not yet "
          "uploaded, the archived attestations, any pending attestation and the local configuration.",
          "The commits made since the setup are recorded again, unattested where their attestation went with it; "
          "trelbo setup configures the repository again."};
}

void restore_after_data_folder_loss(const fs::path& repo_root) {
  try {
    const std::optional<fs::path> set_up = git_directory_record(repo_root);
    // The stamp the record keeps; a record from before it kept one has only its time.
    std::optional<double> setup_time = set_up ? hooks::recorded_setup_time(*set_up) : std::nullopt;
    if (!setup_time && set_up) setup_time = core::mtime_seconds(*set_up);
    hooks::record_hook_program(repo_root);
    if (!setup_time) return;
    stamp_setup_time(repo_root, *setup_time);
    // Once, now, rather than at the next session start: the log went with the folder,
    // whatever wrote a configuration there since.
    catch_up_commits(repo_root, CATCH_UP_LIMIT, kWalkLockSeconds);
  } catch (const std::exception&) {
    // Told again at the next event: nothing is lost by trying once more.
  }
}

}  // namespace trelbo::services
