/*
 * Answers questions about aider from its settings, its files and its commits. Whether its commits
 * run hooks is asked of the environment and then of the configuration files, each source answering
 * yes, no or nothing. The history search walks up the folders, and authorship is judged from a
 * commit's names and message alone. No state is kept between calls.
 */
#include "agents/aider.hpp"

#include <memory>

#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;

namespace {

// A yes/no setting as aider's option parser takes it; nullopt for anything else.
std::optional<bool> setting_flag(const core::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = core::py_lower(core::py_strip(value.get<std::string>()));
  if (text == "true" || text == "yes" || text == "1" || text == "on") return true;
  if (text == "false" || text == "no" || text == "0" || text == "off") return false;
  return std::nullopt;
}

// git-commit-verify as one configuration file sets it.
std::optional<bool> file_setting(const fs::path& file) {
  try {
    if (!core::is_file(file)) return std::nullopt;
    std::optional<std::string> text = core::read_file(file, 1024 * 1024);
    if (!text) return std::nullopt;
    const core::Json document = core::yaml_load(*text);
    const core::Json* value = document.is_object() ? core::find(document, AIDER_COMMIT_VERIFY_SETTING) : nullptr;
    return value ? setting_flag(*value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The first source with a clear yes or no wins. An environment value such as "maybe" is no flag,
// so the files then decide.
bool AiderAdapter::commits_run_git_hooks(const fs::path& repo_root) {
  if (std::optional<std::string> env = core::getenv_opt(std::string(AIDER_COMMIT_VERIFY_ENV).c_str()))
    if (std::optional<bool> flag = setting_flag(core::Json(*env))) return *flag;
  std::vector<fs::path> files{repo_root / std::string(AIDER_CONFIG_FILE)};
  // An empty home would make this a relative path, read from the working directory.
  if (const fs::path home = core::home_dir(); !home.empty()) files.push_back(home / std::string(AIDER_CONFIG_FILE));
  for (const fs::path& file : files)
    if (std::optional<bool> flag = file_setting(file)) return *flag;
  return false;
}

std::optional<fs::path> AiderAdapter::find_history() {
  fs::path folder = fs::canonical(fs::current_path());
  while (true) {
    fs::path candidate = folder / std::string(AIDER_HISTORY_FILE);
    if (fs::is_regular_file(candidate)) return candidate;
    // The root is its own parent, so without this stop the loop would never end. The candidate is
    // tested first, so the root folder is searched too.
    if (folder == folder.root_path() || !folder.has_parent_path() || folder.parent_path() == folder)
      return std::nullopt;
    folder = folder.parent_path();
  }
}

// Never: nothing aider sets while it runs tells it apart from a person. (aider has
// no session id either: the base answers none.)
static bool answer(hook::detect, const AiderAdapter&) { return false; }

bool AiderAdapter::made_commit(std::string_view author_name, std::string_view committer_name,
                               std::string_view message) {
  static constexpr std::string_view kNameMark = " (aider)";
  for (std::string_view name : {author_name, committer_name})
    if (core::ends_with(core::py_rstrip(name), kNameMark)) return true;
  // Kept in lower case because the start of each line is lowered before comparing:
  // "CO-AUTHORED-BY: Aider (x)" matches.
  static constexpr std::string_view kTrailer = "co-authored-by: aider (";
  for (const std::string& line : core::py_splitlines(message)) {
    const std::string stripped = core::py_strip(line);
    if (stripped.size() >= kTrailer.size() && core::py_lower(stripped.substr(0, kTrailer.size())) == kTrailer)
      return true;
  }
  return false;
}

AdapterPtr make_aider_adapter() { return std::make_shared<const AiderAdapter>(); }

// The header's extern template keeps other units from instantiating these members, so they must be
// emitted here.
template class AdapterFor<AiderAdapter>;

}  // namespace trelbo::agents
