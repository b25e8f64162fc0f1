#include "services/shared.hpp"

#include "core/hash.hpp"
#include "services/remote_key.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define TRELBO_ISATTY _isatty
#define TRELBO_FILENO _fileno
#define TRELBO_GETPID _getpid
#else
#include <unistd.h>
#define TRELBO_ISATTY isatty
#define TRELBO_FILENO fileno
#define TRELBO_GETPID getpid
#endif

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/command_errors.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "tools/git_ops.hpp"

namespace trelbo::services {

namespace {

constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxHookPayloadBytes = 16 * 1024 * 1024;
// core::run keeps at most this much of a child's output; a patch that reaches it was
// cut, and a hash over a cut patch would bind to the wrong change.
constexpr std::size_t kMaxPatchBytes = MAX_HASHED_DIFF_BYTES;
constexpr std::size_t kLongSummary = 200;

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.shared");
  return log;
}

void warn_once(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> guard(mutex);
  if (seen.insert(message).second) logger().warning(message);
}

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// --- Local configuration files --------------------------------------------------------

enum class ConfigRead { missing, ok, broken };

struct LoadedConfig {
  ConfigRead state = ConfigRead::missing;
  Json data = Json::object();
};

LoadedConfig read_config_file(const fs::path& path) {
  LoadedConfig loaded;
  if (!core::exists(path)) return loaded;
  loaded.state = ConfigRead::broken;
  auto text = core::read_file(path, kMaxConfigBytes);
  if (!text) return loaded;
  Json data;
  try {
    data = path.extension() == ".json" ? core::loads(*text) : core::yaml_load(*text);
  } catch (const std::exception&) {
    return loaded;
  }
  if (data.is_null()) data = Json::object();
  if (!data.is_object()) return loaded;
  loaded.state = ConfigRead::ok;
  loaded.data = std::move(data);
  return loaded;
}

std::vector<fs::path> legacy_config_files(const fs::path& root) {
  const fs::path legacy = paths::legacy_dir(root);
  return {legacy / "config.yaml", legacy / "config.json"};
}

std::string dump_config(const Json& config) {
  core::YamlDumpOptions options;
  options.sort_keys = false;
  return core::yaml_dump(config, options);
}

// --- Remotes --------------------------------------------------------------------------

// --- Provenance -----------------------------------------------------------------------

std::optional<std::string> slug_of_ref(const std::string& ref) {
  std::string text = core::py_strip(ref);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (is_change_slug(text)) return text;
  // A path through the changes directory: ".trelbo/changes/<slug>/proposal.md".
  std::vector<std::string> parts = core::py_split(core::replace_all(text, "\\", "/"), "/");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "changes" && is_change_slug(parts[i + 1])) return parts[i + 1];
  return std::nullopt;
}

void collect_from_provenance(const Json& provenance, std::vector<std::string>& slugs) {
  if (!provenance.is_object()) return;
  const Json* type = core::find(provenance, "type");
  if (!type || !type->is_string() || type->get<std::string>() != "spec") return;
  auto take = [&](const Json& value) {
    if (!value.is_string()) return;
    if (auto slug = slug_of_ref(value.get<std::string>());
        slug && std::find(slugs.begin(), slugs.end(), *slug) == slugs.end())
      slugs.push_back(*slug);
  };
  for (const char* key : {"ref", "refs"}) {
    const Json* value = core::find(provenance, key);
    if (!value) continue;
    if (value->is_array())
      for (const Json& item : *value) take(item);
    else
      take(*value);
  }
}

std::optional<std::string> hash_git_patch(const fs::path& repo_root, const std::vector<std::string>& args) {
  core::RunResult result = core::run_git(repo_root, args);
  if (!result.ok() || result.out.size() >= kMaxPatchBytes || is_blank(result.out)) return std::nullopt;
  return diff_hash_of_patch(result.out);
}

const core::Regex& full_hex_hash_re() {
  static const core::Regex re(R"(^[0-9a-f]{64}\Z)");
  return re;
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

// --- Repository root ------------------------------------------------------------------

std::optional<fs::path> find_repo_root(const std::optional<fs::path>& start) {
  std::error_code ec;
  fs::path cwd = start ? *start : fs::current_path(ec);
  if (ec || cwd.empty()) return std::nullopt;
  core::RunResult result = core::run_git(cwd, {"rev-parse", "--show-toplevel"});
  if (!result.ok()) return std::nullopt;
  std::string top = core::py_strip(result.out);
  if (top.empty()) return std::nullopt;
  return fs::path(top).lexically_normal();
}

fs::path get_repo_root(const std::optional<fs::path>& start) {
  if (auto root = find_repo_root(start)) return *root;
  throw core::UsageError(
      "Not inside a git repository. Run this command from your repository (or run git init).");
}

// --- Local configuration --------------------------------------------------------------

Json load_local_config(const fs::path& root) {
  std::vector<fs::path> candidates{paths::config_yaml(root)};
  for (const fs::path& legacy : legacy_config_files(root)) candidates.push_back(legacy);
  for (const fs::path& path : candidates) {
    LoadedConfig loaded = read_config_file(path);
    if (loaded.state == ConfigRead::missing) continue;
    if (loaded.state == ConfigRead::broken)
      warn_once("Ignoring unreadable local configuration " + path.string() +
                " (not a YAML mapping); it is kept as config.yaml.bak on the next save");
    return loaded.data;
  }
  return Json::object();
}

void save_local_config(const fs::path& root, const Json& config) {
  if (!config.is_object()) throw std::invalid_argument("save_local_config needs a mapping");
  const fs::path path = paths::config_yaml(root);
  if (read_config_file(path).state == ConfigRead::broken) {
    // A file we could not read may still hold the user's project link; keep it aside
    // rather than write over it.
    std::error_code ec;
    fs::rename(path, fs::path(path.string() + ".bak"), ec);
    if (ec) throw LocalConfigError("Cannot keep " + path.string() + " aside: " + ec.message());
  }
  std::error_code ec;
  if (!core::atomic_write(path, dump_config(config), {}, &ec))
    throw LocalConfigError("Cannot write " + path.string() + ": " + ec.message());
}

bool local_config_exists(const fs::path& root) {
  if (core::is_file(paths::config_yaml(root))) return true;
  for (const fs::path& legacy : legacy_config_files(root))
    if (core::is_file(legacy)) return true;
  return false;
}

bool migrate_trelbo_file_to_dir(const fs::path& repo_root) {
  const fs::path legacy = paths::legacy_dir(repo_root);
  if (core::is_symlink(legacy) || !core::is_file(legacy)) return false;
  auto content = core::read_file(legacy, kMaxConfigBytes);
  if (!content) throw LocalConfigError("Cannot read the legacy configuration " + legacy.string());

  const fs::path parked = repo_root / (".trelbo.migrating-" + std::to_string(TRELBO_GETPID()));
  std::error_code ec;
  fs::rename(legacy, parked, ec);
  if (ec) throw LocalConfigError("Cannot move " + legacy.string() + ": " + ec.message());
  const fs::path target = paths::config_yaml(repo_root);
  std::error_code write_error;
  if (!core::atomic_write(target, *content, {}, &write_error)) {
    std::error_code ignored;
    fs::remove_all(paths::repo_dir(repo_root), ignored);
    fs::rename(parked, legacy, ignored);
    throw LocalConfigError("Cannot write " + target.string() + ": " + write_error.message());
  }
  core::remove_file(parked);
  return true;
}

std::vector<fs::path> cleanup_legacy_repo_residue(const fs::path& repo_root) {
  std::vector<fs::path> touched;
  try {
    if (!core::exists(paths::config_yaml(repo_root)) && core::is_dir(paths::legacy_dir(repo_root))) {
      for (const fs::path& legacy : legacy_config_files(repo_root)) {
        if (core::is_symlink(legacy)) continue;
        LoadedConfig loaded = read_config_file(legacy);
        if (loaded.state != ConfigRead::ok) continue;
        save_local_config(repo_root, loaded.data);
        touched.push_back(paths::config_yaml(repo_root));
        if (core::remove_file(legacy)) touched.push_back(legacy);
        break;
      }
    }
    const fs::path obsolete = paths::legacy_example_attestation(repo_root);
    if ((core::is_file(obsolete) || core::is_symlink(obsolete)) && core::remove_file(obsolete))
      touched.push_back(obsolete);
  } catch (const std::exception& error) {
    logger().debug(std::string("Legacy layout cleanup failed: ") + error.what());
  }
  return touched;
}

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
      warn_once(*refusal);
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
  result.repo_root = find_repo_root(start);
  if (result.repo_root) {
    Json config = load_local_config(*result.repo_root);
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

// --- Change slugs -------------------------------------------------------------------------

const core::Regex& change_spec_slug_re() {
  static const core::Regex re{std::string(CHANGE_SPEC_SLUG_PATTERN)};
  return re;
}

bool is_change_slug(std::string_view text) { return change_spec_slug_re().fullmatch(text).has_value(); }

std::vector<std::string> extract_change_spec_slugs(const Json& attestation) {
  std::vector<std::string> slugs;
  const Json* provenance = core::find(attestation, "provenance");
  if (!provenance) return slugs;
  if (provenance->is_array())
    for (const Json& item : *provenance) collect_from_provenance(item, slugs);
  else
    collect_from_provenance(*provenance, slugs);
  return slugs;
}

// --- Attestation vocabulary ------------------------------------------------------------------

FieldReport validate_attestation_fields(const Json& record) {
  FieldReport report;
  if (!record.is_object()) {
    report.errors.push_back("attestation must be a mapping");
    return report;
  }
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = core::find(record, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  auto in = [](const auto& vocabulary, std::string_view word) {
    return std::find(vocabulary.begin(), vocabulary.end(), word) != vocabulary.end();
  };
  auto listed = [](const auto& vocabulary) {
    std::vector<std::string> words(vocabulary.begin(), vocabulary.end());
    return core::join(words, ", ");
  };

  auto hash = text_of("staged_diff_hash");
  if (!hash || !full_hex_hash_re().fullmatch(*hash))
    report.errors.push_back("staged_diff_hash must be the 64-character lowercase hex SHA-256 of the staged diff");

  auto model = text_of("agent_model");
  if (!model || core::py_strip(*model).empty()) report.errors.push_back("agent_model is required");

  auto summary = text_of("summary");
  if (!summary || core::py_strip(*summary).empty()) {
    report.errors.push_back("summary is required");
  } else {
    if (core::py_splitlines(core::py_strip(*summary)).size() > 1)
      report.warnings.push_back("summary spans several lines; keep it to one line of impact");
    else if (core::py_len(*summary) > kLongSummary)
      report.warnings.push_back("summary is longer than " + std::to_string(kLongSummary) +
                                " characters; keep it to one line of impact");
  }

  if (const Json* timestamp = core::find(record, "timestamp")) {
    if (!timestamp->is_string() || !core::parse_iso8601(timestamp->get<std::string>()))
      report.errors.push_back("timestamp must be an ISO 8601 date and time");
  }

  if (const Json* task_type = core::find(record, "task_type")) {
    if (!task_type->is_string() || !in(VALID_TASK_TYPES, task_type->get<std::string>()))
      report.errors.push_back("task_type must be one of " + listed(VALID_TASK_TYPES));
  }

  if (const Json* provenance = core::find(record, "provenance")) {
    const Json* type = provenance->is_object() ? core::find(*provenance, "type") : nullptr;
    if (!type || !type->is_string() || !in(VALID_PROVENANCE_TYPES, type->get<std::string>()))
      report.errors.push_back("provenance.type must be one of " + listed(VALID_PROVENANCE_TYPES));
  }

  if (const Json* changes = core::find(record, "changes")) {
    if (!changes->is_object()) {
      report.errors.push_back("changes must be a mapping of architecture primitives");
    } else {
      for (const auto& [name, value] : changes->items())
        if (!in(V2_PRIMITIVES, name))
          report.errors.push_back("changes holds an unknown primitive '" + name + "'; use one of " +
                                  listed(V2_PRIMITIVES));
    }
  }

  if (!core::find(record, "rules"))
    report.warnings.push_back("no rules recorded; pass --rules to say which rules you checked");
  return report;
}

std::string strip_yaml_delimiters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    std::size_t keep = line.size();
    while (keep > 0 && (line[keep - 1] == ' ' || line[keep - 1] == '\t' || line[keep - 1] == '\r')) --keep;
    if (line.substr(0, keep) != "---") out.append(text.substr(start, next - start));
    start = next;
  }
  return out;
}

// --- Staged-diff hash ------------------------------------------------------------------------

const std::vector<std::string>& diff_hash_options() {
  static const std::vector<std::string> options = {
      "-p",
      "-M",
      "--full-index",
      "--no-ext-diff",
      "--no-textconv",
      "--no-color",
      "--diff-algorithm=myers",
      "--indent-heuristic",
      "--unified=3",
      "--inter-hunk-context=0",
      "--src-prefix=a/",
      "--dst-prefix=b/",
      "--no-relative",
      "--ignore-submodules=none",
      "--submodule=short",
      "-O/dev/null",
  };
  return options;
}

std::vector<std::string> staged_diff_command() {
  std::vector<std::string> argv{"diff", "--cached"};
  const auto& options = diff_hash_options();
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::string diff_hash_of_patch(std::string_view patch) {
  return core::sha256_hex(core::replace_all(patch, "\r\n", "\n"));
}

std::optional<std::string> get_staged_diff_hash(const std::optional<fs::path>& repo_root) {
  std::optional<fs::path> root = repo_root ? repo_root : find_repo_root();
  if (!root) return std::nullopt;
  return hash_git_patch(*root, staged_diff_command());
}

StagedDiffReading read_staged_diff(const fs::path& repo_root) {
  StagedDiffReading reading;
  core::RunResult result = core::run_git(repo_root, staged_diff_command(), std::chrono::milliseconds(0));
  if (!result.ok()) {
    reading.git_error = core::py_strip(result.started ? result.err : result.error);
    return reading;
  }
  if (result.out.size() >= MAX_HASHED_DIFF_BYTES) {
    reading.outcome = StagedDiffReading::Outcome::too_large;
  } else if (is_blank(result.out)) {
    reading.outcome = StagedDiffReading::Outcome::nothing_staged;
  } else {
    reading.outcome = StagedDiffReading::Outcome::hashed;
    reading.hash = diff_hash_of_patch(result.out);
  }
  return reading;
}

std::optional<std::string> commit_diff_hash(const fs::path& repo_root, std::string_view commit) {
  std::string name = core::py_strip(commit);
  // A revision, never an option.
  if (name.empty() || name[0] == '-') return std::nullopt;
  std::vector<std::string> argv{"diff-tree", "--no-commit-id", "--root"};
  const auto& options = diff_hash_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(name);
  return hash_git_patch(repo_root, argv);
}

std::optional<NamedPatchHash> head_diff_hash(const fs::path& repo_root) {
  std::vector<std::string> argv{"diff-tree", "--root"};
  const auto& options = diff_hash_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("HEAD");
  core::RunResult result = core::run_git(repo_root, argv);
  if (!result.ok()) return std::nullopt;
  const std::size_t newline = result.out.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string commit = result.out.substr(0, newline);
  std::string_view patch = std::string_view(result.out).substr(newline + 1);
  const bool full_name = (commit.size() == 40 || commit.size() == 64) &&
                         commit.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!full_name || patch.size() >= kMaxPatchBytes || is_blank(patch)) return std::nullopt;
  return NamedPatchHash{std::move(commit), diff_hash_of_patch(patch)};
}

// --- Hook payload, git author, ignore entries ----------------------------------------------

Json read_hook_payload(std::istream& input, std::string_view must_contain) {
  std::string text;
  char buffer[64 * 1024];
  while (input.read(buffer, sizeof buffer) || input.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(input.gcount()));
    if (text.size() > kMaxHookPayloadBytes) return nullptr;
  }
  if (is_blank(text)) return nullptr;
  if (!must_contain.empty() && text.find(must_contain) == std::string::npos) return nullptr;
  auto parsed = core::try_loads(text);
  if (!parsed || !parsed->is_object()) return nullptr;
  return *parsed;
}

Json read_hook_payload(std::string_view must_contain) {
  // A person at a terminal sends no payload; waiting for one would hang the command.
  if (TRELBO_ISATTY(TRELBO_FILENO(stdin))) return nullptr;
  return read_hook_payload(std::cin, must_contain);
}

std::optional<Json> detect_git_author(const fs::path& repo_root) {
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
  Json developer = Json::object();
  if (!name.empty()) developer["git_author_name"] = name;
  if (!email.empty()) developer["git_author_email"] = email;
  if (developer.empty()) return std::nullopt;
  return developer;
}

std::vector<std::string> ensure_gitignore(const fs::path& repo_root, const std::vector<std::string>& entries) {
  // A `.gitignore` that is a link is the user's: it is written where it points, and
  // only when that stays inside the repository.
  std::optional<fs::path> confined = core::confined_join(repo_root, ".gitignore");
  if (!confined)
    throw LocalConfigError((repo_root / ".gitignore").string() +
                           " leads outside the repository; trelbo does not write through it. Add " +
                           core::join(entries, ", ") + " to it by hand");
  const fs::path path = *confined;
  std::string text;
  if (core::exists(path)) {
    auto current = core::read_file(path);
    if (!current) throw LocalConfigError("Cannot read " + path.string());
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
    throw LocalConfigError("Cannot write " + path.string() + ": " + ec.message());
  return added;
}

std::vector<std::string> ensure_gitignore(const fs::path& repo_root) {
  return ensure_gitignore(repo_root,
                          std::vector<std::string>(TRELBO_GITIGNORE_ENTRIES.begin(), TRELBO_GITIGNORE_ENTRIES.end()));
}

}  // namespace trelbo::services
