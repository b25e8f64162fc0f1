#include "support/test_environment.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include "core/env.hpp"
#include "core/text.hpp"

extern char** environ;

namespace trelbo::support {
namespace {

std::filesystem::path scratch_home;

void remove_scratch_home() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_home, ignored);
}

// Whether this process is a run of the same program as its parent: a test that
// starts the suite again for one of its own cases.
bool started_by_the_suite() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  const auto parent = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", error);
  return !error && parent == self;
}

}  // namespace

bool kept_from_caller(const std::string& name) {
  return name == "PATH" || name == "TMPDIR" || core::starts_with(name, "GTEST_");
}

void enter_test_environment() {
  if (started_by_the_suite()) return;
  std::map<std::string, std::string> kept;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string name = text.substr(0, equals);
    if (kept_from_caller(name)) kept[name] = text.substr(equals + 1);
  }
  ::clearenv();
  for (const auto& [name, value] : kept) core::setenv_value(name.c_str(), value);
  if (!kept.count("PATH")) core::setenv_value("PATH", "/usr/local/bin:/usr/bin:/bin");
  core::setenv_value("LANG", "C.UTF-8");
  // The machine's own git configuration (/etc/gitconfig) is no more the tests' than
  // the caller's variables are.
  core::setenv_value("GIT_CONFIG_NOSYSTEM", "1");

  std::string pattern = (std::filesystem::temp_directory_path() / "trelbo-tests-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(("no folder for the tests' HOME at " + pattern).c_str());
    std::exit(1);
  }
  scratch_home = pattern;
  std::filesystem::create_directories(scratch_home / "home");
  core::setenv_value("HOME", (scratch_home / "home").string());
  std::atexit(remove_scratch_home);
}

}  // namespace trelbo::support
