/*
 * Reads the cache directory and condenses it into the short text a session starts with.
 * read_rules_cache_state combines the stored status of the last rules fetch with the rule count
 * into a RulesCacheState, whose methods turn that pair into wording. generate_session_summary adds
 * the element and spec counts, judges the age of the cached documents and mentions pending
 * attestations. Missing or malformed YAML lowers a count or changes a line rather than stopping
 * the summary, and nothing is fetched here.
 */
#include "services/sync_state.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "config/personal_layer.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "services/rules_index.hpp"
#include "services/shared.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {
namespace {

const Json* member(const Json& object, std::string_view key) { return core::find(object, key); }

// The YAML document of a file, or nullopt when it cannot be read, is not UTF-8 or
// does not parse.
std::optional<Json> load_yaml_file(const fs::path& path) {
  std::optional<std::string> text = core::read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  try {
    return core::yaml_load(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The cache block of the local configuration in the platform directory, or null.
Json cache_block(const fs::path& cache_dir) {
  // Callers look up keys in the result without testing it first, so a null block has to behave
  // like one with no entries.
  std::optional<Json> config = load_yaml_file(cache_dir / "config.yaml");
  if (!config || !config->is_object()) return nullptr;
  const Json* cache = member(*config, "cache");
  if (cache == nullptr || !cache->is_object()) return nullptr;
  return *cache;
}

bool exists_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // A missing file or parent is an ordinary no. Other errors, such as denied access, are thrown,
  // so that a file that cannot be examined is not reported as one that was never cached.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("cannot examine", path, ec);
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

long long element_count(const fs::path& state_file) {
  if (!core::exists(state_file)) return 0;
  std::optional<Json> document = load_yaml_file(state_file);
  if (!document) return 0;
  if (document->is_null()) return 0;
  if (!document->is_object()) return 0;
  const Json* architecture = member(*document, "architecture");
  if (architecture == nullptr || !architecture->is_object()) return 0;
  const Json* elements = member(*architecture, "elements");
  // Without an elements key the architecture's own children are counted. If elements is present
  // but not a mapping, the answer is 0 with no such fallback.
  const Json& map = elements != nullptr ? *elements : *architecture;
  if (!map.is_object()) return 0;
  long long count = 0;
  for (const auto& [key, value] : map.items()) {
    // Only entries that are mappings count: {api: {...}, db: {...}, note: "x"} gives 2.
    if (value.is_object()) ++count;
  }
  return count;
}

bool has_spec_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A leading dot does not start a suffix, so a file named just ".md" is not a spec. The
  // comparison below is case-sensitive, and only the last dot matters: "a.b.yaml" counts, "a.MD"
  // does not.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string suffix = name.substr(dot);
  return suffix == ".md" || suffix == ".yaml" || suffix == ".yml";
}

// The spec files directly in `<cache_dir>/specs`, plus, for a platform directory of
// the usual layout, the domains of the repository's spec cache (one directory per
// domain holding spec.md), where the refresh keeps them.
long long spec_count(const fs::path& cache_dir) {
  long long count = 0;
  std::error_code ec;
  const fs::path flat = cache_dir / "specs";
  if (core::is_dir(flat)) {
    for (fs::directory_iterator it(flat, ec), end; !ec && it != end; it.increment(ec)) {
      // Each entry has its own error code, so one that cannot be examined is passed over without
      // ending the loop, which stops on ec.
      std::error_code entry_ec;
      if (fs::is_regular_file(it->path(), entry_ec) && has_spec_suffix(it->path())) ++count;
    }
  }
  // The repository root is derived from the last two names of the path, so a directory laid out
  // otherwise gets the flat count alone.
  if (cache_dir.filename() == ".platform" && cache_dir.parent_path().filename() == ".trelbo") {
    const fs::path repo_root = cache_dir.parent_path().parent_path();
    const fs::path specs = paths::specs_dir(repo_root);
    // The comparison keeps one directory from being counted twice. With a.md and b.yaml in the
    // flat directory and auth/spec.md in the other, the total is 3.
    if (specs != flat && core::is_dir(specs)) {
      ec.clear();
      for (fs::directory_iterator it(specs, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (fs::is_directory(it->path(), entry_ec) && fs::is_regular_file(it->path() / "spec.md", entry_ec)) ++count;
      }
    }
  }
  return count;
}

std::string id_text(const Json& project_id) {
  // Text is returned as it is, because dumping it as JSON would put quotes around it; a numeric 42
  // prints as 42.
  if (project_id.is_string()) return project_id.get<std::string>();
  return core::dumps_default(project_id);
}

}  // namespace

// --- Rules-cache state --------------------------------------------------------------

bool RulesCacheState::fetch_failed() const {
  // 304 means the cached copy is still current, so it is as good as 200. With no recorded status
  // there is no known failure, and the answer is false.
  return last_fetch_status_.has_value() && *last_fetch_status_ != 200 && *last_fetch_status_ != 304;
}

bool RulesCacheState::trustworthy() const { return count_.has_value() && !unreadable_ && !fetch_failed(); }

std::string RulesCacheState::fetch_failure() const {
  if (!fetch_failed()) return {};
  const int status = static_cast<int>(*last_fetch_status_);
  if (is_key_refusal(status)) return "trelbo refused the API key; " + refused_key_remedy();
  return "trelbo answered HTTP " + std::to_string(status);
}

std::string RulesCacheState::describe() const {
  // The order matters: an unreadable cache is reported before any fetch failure, and a failed
  // fetch with no count before plain absence. A count of 12 with status 304 gives "12"; with a
  // failed status it gives "12 (stale ...)", since the old rules are still there.
  if (unreadable_) return "unreadable \u2014 run 'trelbo sync' to repair the cache";
  if (!count_ && fetch_failed()) return "unavailable \u2014 last sync: " + fetch_failure();
  if (!count_) return "not cached \u2014 run 'trelbo sync'";
  if (fetch_failed()) return std::to_string(*count_) + " (stale \u2014 last sync: " + fetch_failure() + ")";
  return std::to_string(*count_);
}

RulesCacheState read_rules_cache_state(const fs::path& cache_dir) {
  // The status is read before the rules file is looked for, so that a missing file can still be
  // explained by the fetch that failed.
  std::optional<long long> status;
  Json cache = cache_block(cache_dir);
  if (const Json* statuses = member(cache, "fetch_status"); statuses != nullptr && statuses->is_object()) {
    if (const Json* rules = member(*statuses, "trelborules"); rules != nullptr && rules->is_number_integer())
      status = rules->get<long long>();
  }
  const fs::path rules_file = cache_dir / "trelborules.yaml";
  if (!exists_or_throw(rules_file)) return RulesCacheState(std::nullopt, status, false);
  // The count is kept in the enforcement index: a session start need not parse the cache.
  const rules_index::RuleCount counted = rules_index::rule_count(rules_file);
  if (counted.unreadable) return RulesCacheState(std::nullopt, status, true);
  return RulesCacheState(counted.count, status, false);
}

// --- Session-start summary --------------------------------------------------------------

std::string generate_session_summary(const fs::path& cache_dir, const Json& project_id,
                                     const std::optional<std::string>& agent_name) {
  std::vector<std::string> lines{"trelbo session context loaded"};
  const bool has_project = core::py_truthy(project_id);
  if (has_project) lines.push_back("  project: " + id_text(project_id));
  if (agent_name && !agent_name->empty()) lines.push_back("  agent: " + *agent_name);

  const fs::path state_file = cache_dir / "trelbostate.yaml";
  const fs::path rules_file = cache_dir / "trelborules.yaml";
  lines.push_back(fmt::format("  elements: {}", element_count(state_file)));

  std::optional<RulesCacheState> rules;
  try {
    rules = read_rules_cache_state(cache_dir);
  } catch (const std::exception&) {
    // A rules file that cannot be examined is shown as unreadable, and the rest of the summary is
    // still built.
    rules = RulesCacheState(std::nullopt, std::nullopt, true);
  }
  // A repository with no project has no rules cache to fill: the rules handed over are
  // the personal ones.
  const bool personal_only = !has_project && !rules->count() && !rules->unreadable() && !rules->fetch_failed();
  if (personal_only) lines.push_back(fmt::format("  rules: {} personal", config::personal_rules_as_list().size()));
  else lines.push_back("  rules: " + rules->describe());
  lines.push_back(fmt::format("  specs: {}", spec_count(cache_dir)));

  const double now = core::unix_seconds(core::now());
  std::optional<double> last_synced;
  const Json cache = cache_block(cache_dir);
  if (const Json* stamp = member(cache, "last_synced"); stamp != nullptr && stamp->is_string()) {
    // A stamp that does not parse is ignored, which leaves the files' modification times to
    // decide.
    if (std::optional<core::TimePoint> at = core::parse_iso8601(stamp->get<std::string>()))
      last_synced = core::unix_seconds(*at);
  }
  bool stale = false;
  bool any_document = false;
  for (const fs::path& document : {state_file, rules_file}) {
    if (!core::exists(document)) continue;
    any_document = true;
    std::optional<double> modified = core::mtime_seconds(document);
    if (!modified) continue;
    // The later of the file's own time and the last sync counts, so a document that a recent sync
    // left unwritten is not called stale. With a threshold T, a file changed 10T ago and a sync
    // T/2 ago give an age of T/2.
    double newest = last_synced ? std::max(*modified, *last_synced) : *modified;
    if (now - newest > STALE_THRESHOLD_SECONDS) {
      stale = true;
      // One stale document settles the line for both.
      break;
    }
  }
  // Staleness outranks a failed or unreadable rules cache, which in turn outranks "fresh", so
  // "fresh" appears only when neither problem was found.
  if (stale) lines.push_back("  cache: stale \u2014 run 'trelbo sync' to refresh");
  else if (rules->fetch_failed() || rules->unreadable())
    lines.push_back("  cache: incomplete \u2014 run 'trelbo sync' to refresh");
  else if (any_document) lines.push_back("  cache: fresh");
  else if (has_project) lines.push_back("  cache: empty \u2014 run 'trelbo sync' to populate");
  else lines.push_back("  cache: empty \u2014 sign in with 'trelbo auth login' and link a project to fill it");

  AttestationLog log = read_attestation_log(cache_dir / "log.jsonl");
  if (!log.pending.empty()) {
    // The advice differs because a sync without a project id skips the upload, so telling the user
    // to run one would not clear the entries.
    if (has_project)
      lines.push_back(fmt::format("  {} attestation(s) pending upload \u2014 run 'trelbo sync'", log.size()));
    else
      lines.push_back(fmt::format("  {} attestation(s) recorded locally, waiting for a project", log.size()));
  }
  return core::join(lines, "\n");
}

}  // namespace trelbo::services
