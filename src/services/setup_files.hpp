#pragma once
// The files setup writes into a repository besides the git hooks' blocks and the
// agents' rows (see hook_installer.hpp), taken out again by `setup remove`: the
// managed block of each agent's instruction file, the hook scripts under
// `scripts/`, and a `.gitignore` holding nothing but setup's own entries.
//
// Only what setup wrote and nobody changed goes. A file with lines of the user's
// keeps them byte for byte (only the block goes out of it); a file git tracks that
// would go whole (a committed script, a committed instruction file holding only the
// block) and a script that is no longer as setup writes it stay as they are, each
// with the reason, so no content anyone relies on is deleted.
//
// Nothing here prints.
#include <filesystem>
#include <vector>

namespace trelbo::services {

namespace fs = std::filesystem;

struct SetupFileOutcome {
  enum class Kind {
    removed,           // the file held only what setup wrote: it is gone
    block_removed,     // setup's block went; the user's lines stay
    kept_committed,    // it would go whole, but git tracks it
    kept_changed,      // a script of setup's that is not as setup writes it now
    kept_users_lines,  // the `.gitignore` holds lines of the user's too
  };
  fs::path file;
  Kind kind = Kind::removed;
};

// Takes out what setup wrote, as above, and answers what became of each file that
// held something of setup's (files holding nothing of it are not named). A folder
// a removed file leaves empty (`scripts/`, `.cursor/rules/`) goes too, up to the root. `with_ignore`: the `.gitignore` is
// weighed too, only once `.trelbo/` itself is gone, as the entry keeps that folder
// out of commits. A link is never written through. Throws hooks::InstallError,
// after trying every file, naming each that could not be changed.
std::vector<SetupFileOutcome> remove_setup_files(const fs::path& repo_root, bool with_ignore);

}  // namespace trelbo::services
