#pragma once
// What became of the data folder (`.trelbo/`) of a repository whose git hooks trelbo
// set up. git ignores the folder, so `git clean -x` takes it and `git stash --all`
// puts it in a stash: the commit log not yet uploaded, the archives, the pending
// attestation and the local configuration go with it. Setup records its program
// both in the folder and in the common git directory, which neither command
// touches: the git directory's record without the folder's says the folder went.
#include <filesystem>
#include <string>
#include <vector>

namespace trelbo::services {

namespace fs = std::filesystem;

struct DataFolderLoss {
  enum class State { intact, gone, stashed };
  State state = State::intact;
  std::string stash;  // the stash entry that holds the folder ("stash@{0}"), when stashed
};

// Cheap while the folder is there (one look at its program record); asks git only
// when the record is missing. A repository trelbo never set up is intact.
DataFolderLoss find_data_folder_loss(const fs::path& repo_root);

// What the person is told of a loss, one line each: what went, and for a stashed
// folder that trelbo writes nothing until it is popped (`git stash pop` would fail
// on every file written again meanwhile). Empty for an intact folder.
std::vector<std::string> data_folder_loss_notes(const DataFolderLoss& loss);

// After a loss no stash holds: writes the folder's program record again (so the
// loss is told once), gives the local configuration the setup's stamp, taken from
// the git directory's record, when it has none (the configuration went too, or one
// was written since without it), then runs the catch-up walk, which gives the
// commits made since the setup their lines again (unattested: their attestations
// went with the folder). Never throws.
void restore_after_data_folder_loss(const fs::path& repo_root);

}  // namespace trelbo::services
