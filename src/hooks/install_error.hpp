#pragma once
// The error of every writer of the files that make git and the coding agents run
// trelbo: the hook scripts and the program record here in hooks/, the git hook blocks
// and agent rows of services/hook_installer.hpp.
#include <stdexcept>

namespace trelbo::hooks {

// A file trelbo must not or cannot rewrite: it does not parse, has a shape trelbo
// does not know, lies outside the repository, or cannot be written. The message
// names the file and what to do about it.
struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace trelbo::hooks
