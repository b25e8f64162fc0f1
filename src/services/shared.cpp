#include "services/shared.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "config/local_config.hpp"
#include "config/settings.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "protocol/http_client.hpp"
#include "services/remote_key.hpp"
#include "tools/git_ops.hpp"
#include "utils/git_settings.hpp"

namespace trelbo::services {

namespace {

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.shared");
  return log;
}

bool gitignore_has(const std::vector<std::string>& lines, std::string_view entry) {
  auto bare = [](std::string_view text) {
    std::string out = core::py_strip(text);
    if (!out.empty() && out.front() == '/') out.erase(0, 1);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  };
  const std::string wanted = bare(entry);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    std::string text = core::py_strip(line);
    return !text.empty() && text[0] != '#' && text[0] != '!' && bare(text) == wanted;
  });
}

}  // namespace

// --- Credentials and session mode -------------------------------------------------------

namespace {

// The refusal resolve_api_context answered with, for the rest of the process.
std::mutex& withheld_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& withheld_refusal() {
  static std::optional<std::string> refusal;
  return refusal;
}

}  // namespace

ApiContext resolve_api_context(const std::optional<fs::path>& repo_root) {
  config::Settings settings =
      repo_root ? config::Settings::load_for_repo(*repo_root) : config::Settings::load();
  ApiContext context{settings.api_key, settings.api_url};
  if (context.api_key) {
    if (auto refusal = protocol::api_url_refusal(context.api_url)) {
      // The key is left out rather than sent in clear text or to something that is
      // not a URL; the warning says why the program acts as if nobody were signed in.
      logger().warning_once(*refusal);
      context.api_key.reset();
      std::lock_guard<std::mutex> guard(withheld_mutex());
      withheld_refusal() = *refusal;
    }
  }
  return context;
}

std::optional<std::string> withheld_key_refusal() {
  std::lock_guard<std::mutex> guard(withheld_mutex());
  return withheld_refusal();
}

std::string no_key_message(std::string_view usual, std::string_view when_withheld) {
  return std::string(withheld_key_refusal() ? when_withheld : usual);
}

std::string refused_key_remedy() {
  std::optional<std::string> from_env = core::getenv_opt(protocol::API_KEY_ENV);
  if (from_env && !from_env->empty()) return std::string("check ") + protocol::API_KEY_ENV;
  return "run `trelbo auth login`";
}

bool is_key_refusal(int status, std::string_view code) {
  return status == 401 || status == 403 || code == protocol::CODE_KEY_REJECTED;
}

std::string describe_api_failure(const std::exception& error) {
  const auto* api = dynamic_cast<const protocol::ZivuvEzoError*>(&error);
  if (api == nullptr || !is_key_refusal(api->status(), api->code())) return error.what();
  std::string text = "trelbo refused the API key (HTTP " + std::to_string(api->status());
  // A refusal's message is the platform's own word; an error status's is our wording.
  const std::string said = api->what();
  if (api->refused() && !said.empty() && said.find("rejected the API key") == std::string::npos) text += ": " + said;
  return text + ") \u2014 " + refused_key_remedy();
}

ContextMode resolve_context_mode(const std::optional<fs::path>& start) {
  ContextMode result;
  result.mode = "local";
  result.project_id = nullptr;
  result.repo_root = core::find_repo_root(start);
  if (result.repo_root) {
    Json config = config::load_local_config(*result.repo_root);
    if (const Json* id = core::find(config, "project_id"); id && core::py_truthy(*id)) result.project_id = *id;
  }
  ApiContext context = resolve_api_context(result.repo_root);
  result.api_key = context.api_key;
  result.api_url = context.api_url;
  if (!result.api_key) return result;
  if (!result.project_id.is_null()) {
    result.mode = "connected";
  } else if (result.repo_root) {
    auto remote = tools::get_remote_url(*result.repo_root);
    if (remote && parse_remote(*remote)) result.mode = "resolvable";
  }
  return result;
}

// --- Git author, ignore entries ----------------------------------------------------------

namespace {

std::optional<Json> developer_of(const std::string& name, const std::string& email) {
  Json developer = Json::object();
  if (!name.empty()) developer["git_author_name"] = name;
  if (!email.empty()) developer["git_author_email"] = email;
  if (developer.empty()) return std::nullopt;
  return developer;
}

}  // namespace

std::optional<Json> detect_git_author(const fs::path& repo_root) {
  // The post-commit asks this of every commit: where git's files are all the
  // settings there are, they are read without starting git.
  const utils::GitSettings settings(repo_root);
  if (settings.holds_all_settings())
    return developer_of(core::py_strip(settings.value("user.name").value_or("")),
                        core::py_strip(settings.value("user.email").value_or("")));
  // Both settings from one git call: "key\nvalue\0" per entry, every scope in
  // git's order, so the last entry of a key is the value `git config --get` gives.
  core::RunResult result = core::run_git(repo_root, {"config", "-z", "--get-regexp", "^user\\.(name|email)$"});
  if (!result.ok()) return std::nullopt;
  std::string name, email;
  std::string_view rest = result.out;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    std::size_t newline = entry.find('\n');
    if (newline == std::string_view::npos) continue;  // a key without a value
    std::string_view key = entry.substr(0, newline);
    if (key == "user.name") name = core::py_strip(entry.substr(newline + 1));
    else if (key == "user.email") email = core::py_strip(entry.substr(newline + 1));
  }
  return developer_of(name, email);
}

std::vector<std::string> ensure_gitignore(const fs::path& repo_root, const std::vector<std::string>& entries) {
  // A `.gitignore` that is a link is the user's: it is written where it points, and
  // only when that stays inside the repository.
  std::optional<fs::path> confined = core::confined_join(repo_root, ".gitignore");
  if (!confined)
    throw config::LocalConfigError((repo_root / ".gitignore").string() +
                           " leads outside the repository; trelbo does not write through it. Add " +
                           core::join(entries, ", ") + " to it by hand");
  const fs::path path = *confined;
  std::string text;
  if (core::exists(path)) {
    auto current = core::read_file(path);
    if (!current) throw config::LocalConfigError("Cannot read " + path.string());
    text = std::move(*current);
  }
  std::vector<std::string> lines = core::py_splitlines(text);
  std::vector<std::string> added;
  for (const std::string& entry : entries) {
    if (core::py_strip(entry).empty() || gitignore_has(lines, entry)) continue;
    if (std::find(added.begin(), added.end(), entry) != added.end()) continue;
    added.push_back(entry);
  }
  if (added.empty()) return added;
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  for (const std::string& entry : added) text += entry + "\n";
  std::error_code ec;
  if (!core::atomic_write(path, text, {}, &ec))
    throw config::LocalConfigError("Cannot write " + path.string() + ": " + ec.message());
  return added;
}

std::vector<std::string> ensure_gitignore(const fs::path& repo_root) {
  return ensure_gitignore(repo_root,
                          std::vector<std::string>(TRELBO_GITIGNORE_ENTRIES.begin(), TRELBO_GITIGNORE_ENTRIES.end()));
}

}  // namespace trelbo::services
