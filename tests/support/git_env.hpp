#pragma once
// Git as the tests run it: a private HOME, no system configuration, no repository
// found above `ceiling`, and one fixed author and committer.
#include <filesystem>

#include "core/env.hpp"

namespace trelbo::support {

inline void use_private_git(const std::filesystem::path& home, const std::filesystem::path& ceiling) {
  core::setenv_value("HOME", home.string());
  core::setenv_value("GIT_CONFIG_NOSYSTEM", "1");
  core::setenv_value("GIT_CEILING_DIRECTORIES", ceiling.string());
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) core::setenv_value(name, "Test Author");
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) core::setenv_value(name, "author@example.com");
}

}  // namespace trelbo::support
