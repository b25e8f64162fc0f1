/*
 * Keeps a repository's local copy of platform data: it writes the cache files, reads them back and
 * fetches single documents or batches on demand. The hydrates run inside guarded_hydrate, which
 * stamps a failed attempt in a marker file so that the same key is not tried again within
 * HYDRATE_ATTEMPT_TTL_SECONDS unless forced. What they fetch goes through write_cache_files, which
 * stores the files first and updates the "cache" block of the local config last. Readers turn
 * missing or malformed files into null or empty answers, while failed cache writes throw. The
 * architecture summary and the staleness check work only on the JSON they are given.
 */
#include "services/context_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "config/local_config.hpp"
#include "core/change_slug.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/shared.hpp"
#include "utils/gate_record.hpp"

namespace trelbo::services::context_store {

namespace {

// The marker is a handful of lines; anything far larger is not ours.
constexpr std::uint64_t MARKER_READ_CAP = 1 << 20;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// This list decides which names may become a file: write_declarative builds "<name>.yaml" from the
// name, and the hydrate turns down an unlisted one before any request.
bool is_declarative_artifact(std::string_view name) {
  return std::find(DECLARATIVE_ARTIFACTS.begin(), DECLARATIVE_ARTIFACTS.end(), name) !=
         DECLARATIVE_ARTIFACTS.end();
}

[[noreturn]] void throw_fs(const std::string& what, const fs::path& path, std::error_code ec) {
  // A failure that came without a code is reported as io_error, so the exception does not carry a
  // "success" code.
  if (!ec) ec = std::make_error_code(std::errc::io_error);
  throw fs::filesystem_error(what, path, ec);
}

void make_dirs_or_throw(const fs::path& dir) {
  if (!core::make_dirs(dir)) {
    std::error_code ec;
    // core::make_dirs reports only that it failed; this second try is there to obtain the error
    // code for the exception.
    fs::create_directories(dir, ec);
    throw_fs("cannot create cache directory", dir, ec);
  }
}

// Writes through a temporary file and a rename, only when the bytes differ. True
// when the file was rewritten.
bool store(const fs::path& path, std::string_view bytes, CacheWriteResult& result) {
  std::error_code ec;
  // Parents are not created here, so the caller must have made the directory first. Identical
  // bytes return false and leave the path out of `written`.
  auto outcome = core::write_if_changed(path, bytes, {.make_parents = false}, &ec);
  if (outcome == core::WriteOutcome::failed) throw_fs("cannot write cache file", path, ec);
  if (outcome == core::WriteOutcome::written) {
    result.written.push_back(path);
    return true;
  }
  return false;
}

// Hands each warning to the caller's sink, if there is one, and also records it in the result. It
// holds references to both, so it must not outlive the options and result of the write it serves.
class Warnings {
 public:
  Warnings(const WarningSink& sink, CacheWriteResult& result) : sink_(sink), result_(result) {}
  void operator()(std::string markup) {
    // The sink has to run before the move below, which leaves `markup` without its text.
    if (sink_) sink_(markup);
    result_.warnings.push_back(std::move(markup));
  }

 private:
  const WarningSink& sink_;
  CacheWriteResult& result_;
};

// An outside value inside a markup line: shown as written, never read as tags.
std::string shown(std::string_view text) { return core::escape_markup(text); }

// --- system-context renderings ---------------------------------------------------------

// The value at key as text, or `fallback` when the key is missing.
std::string field_or(const Json& entry, std::string_view key, std::string_view fallback) {
  // A key that is present but null does not count as missing: its own text form is used, not the
  // fallback.
  const Json* value = core::find(entry, key);
  return value ? core::py_str(*value) : std::string(fallback);
}

const Json& list_or_empty(const Json& entry, std::string_view key) {
  // The function returns a reference, so the empty list must be static to outlive the call.
  static const Json empty = Json::array();
  const Json* value = core::find(entry, key);
  return value && value->is_array() ? *value : empty;
}

// Builds one block per system, skipping entries that are not maps. A system named "Billing" with
// member projects "a" and "b" gives the heading "# System: Billing", a blank line, "Member
// projects: a, b" and another blank line.
std::string render_system_context(const Json& systems) {
  std::string text;
  for (const Json& system : systems) {
    if (!system.is_object()) continue;
    text += "# System: " + field_or(system, "name", "Unknown") + "\n\n";
    const Json* members = core::find(system, "member_projects");
    if (members && core::py_truthy(*members)) {
      std::vector<std::string> names;
      if (members->is_array()) {
        for (const Json& member : *members) names.push_back(core::py_str(member));
      } else {
        // A single value that is not a list is shown as the only member.
        names.push_back(core::py_str(*members));
      }
      text += "Member projects: " + core::join(names, ", ") + "\n\n";
    }
    const Json* context = core::find(system, "context");
    // Trailing whitespace is removed before the two newlines are added, so the gap to the next
    // system does not depend on how the context text ended.
    if (context && core::py_truthy(*context)) text += core::py_rstrip(core::py_str(*context)) + "\n\n";
  }
  return text;
}

// Renders the systems that have mappings as YAML-style lines. Systems without any add nothing, so
// an empty result tells write_cache_files that there is no mappings file to write.
std::string render_system_mappings(const Json& systems) {
  std::vector<std::string> lines;
  for (const Json& system : systems) {
    if (!system.is_object()) continue;
    const Json& mappings = list_or_empty(system, "mappings");
    if (mappings.empty()) continue;
    lines.push_back("system: " + field_or(system, "name", "Unknown"));
    lines.push_back("system_id: " + field_or(system, "id", ""));
    lines.push_back("mappings:");
    for (const Json& mapping : mappings) {
      if (!mapping.is_object()) continue;
      auto either = [&](std::string_view first, std::string_view second) {
        // The name field wins whenever its key is present, even with a null value; the id field is
        // used only when the name key is absent.
        if (core::find(mapping, first)) return field_or(mapping, first, "");
        return field_or(mapping, second, "");
      };
      lines.push_back("  - elementA: " + either("elementAName", "elementAId"));
      lines.push_back("    elementB: " + either("elementBName", "elementBId"));
      for (std::string_view key : {"relationship", "protocol", "integrationDetail"}) {
        const Json* value = core::find(mapping, key);
        if (value && core::py_truthy(*value)) lines.push_back("    " + std::string(key) + ": " + core::py_str(*value));
      }
    }
    lines.emplace_back();
  }
  if (lines.empty()) return {};
  return core::join(lines, "\n") + "\n";
}

// --- the cache block ---------------------------------------------------------------------

// The old map under `key` of the block, updated by `given` (new keys after the old
// ones); names in `refused` keep their old value.
Json merged_map(const Json& block, std::string_view key, const Json& given,
                const std::vector<std::string>& refused) {
  const Json* old = core::find(block, key);
  Json map = old && old->is_object() ? *old : Json::object();
  if (given.is_object()) {
    for (const auto& [name, value] : given.items()) {
      // With old {a: 1, b: 2}, given {b: 3, c: 4} and c refused, the result is {a: 1, b: 3}. A
      // refused document was not stored, so taking its new etag would describe text that is not on
      // disk.
      if (contains(refused, name)) continue;
      map[name] = value;
    }
  }
  return map;
}

// Updates the "cache" block in one of two ways. A full write rebuilds it with a new last_synced,
// keeping only the keys handled here. A partial write starts from the old block and leaves
// last_synced alone, so fetching one document does not make the whole cache look fresh.
void update_cache_block(const fs::path& repo_root, bool full, const CacheWriteOptions& options,
                        const std::vector<std::string>& refused) {
  Json config = config::load_local_config(repo_root);
  const Json* old = core::find(config, "cache");
  Json old_block = old && old->is_object() ? *old : Json::object();
  Json etags = merged_map(old_block, "etags", options.etags, refused);
  // No refused names are passed here, so a refused document still gets its fetch status recorded.
  Json statuses = merged_map(old_block, "fetch_status", options.fetch_statuses, {});

  Json block = Json::object();
  if (full) {
    block["last_synced"] = core::format_utc(core::now());
    const Json* hours = core::find(old_block, "stale_after_hours");
    // The configured threshold has to be carried over by hand because the block is rebuilt; 24
    // hours applies when none was set.
    block["stale_after_hours"] = hours ? *hours : Json(24);
    if (!etags.empty()) block["etags"] = etags;
    if (!statuses.empty()) block["fetch_status"] = statuses;
  } else {
    block = old_block;
    if (!etags.empty()) block["etags"] = etags;
    if (!statuses.empty()) block["fetch_status"] = statuses;
    // When neither etags nor statuses changed anything, the config file is not saved at all.
    if (block == old_block) return;
  }
  config["cache"] = std::move(block);
  config::save_local_config(repo_root, config);
}

// --- declarative documents ----------------------------------------------------------------

void write_declarative(const fs::path& platform, const Json& documents, Warnings& warn,
                       CacheWriteResult& result, std::vector<std::string>& refused) {
  const std::string advice = "  If this persists, re-run [bold]trelbo sync[/bold] or contact " +
                             std::string(SUPPORT_EMAIL) + ".";
  for (const auto& [name, text] : documents.items()) {
    // Null or empty text is passed over without a warning and without being counted as refused.
    if (!core::py_truthy(text)) continue;
    if (!is_declarative_artifact(name)) {
      // The name is outside text here, hence the escaping. Past this check it is one of the listed
      // names, so the later messages print it directly.
      warn("Skipping declarative document with unsafe name: " + shown(core::py_repr(name)));
      refused.push_back(name);
      continue;
    }
    const fs::path file = platform / (name + ".yaml");
    // Finishes each rejection of a listed document: it tells the user whether an older file
    // remains, adds the advice and puts the name in `refused`, so that update_cache_block keeps
    // the old etag beside the old file.
    auto previous = [&] {
      if (core::exists(file)) warn("  Previous " + name + ".yaml preserved — your cache is still usable");
      warn(advice);
      refused.push_back(name);
    };
    if (!text.is_string()) {
      warn("Skipping " + name + ".yaml: server returned invalid YAML");
      previous();
      continue;
    }
    const std::string& yaml = text.get_ref<const std::string&>();
    Json parsed;
    try {
      // Parsing serves only as a check. The text is stored exactly as received, not dumped again
      // from the parsed value.
      parsed = core::yaml_load(yaml);
    } catch (const core::YamlError&) {
      warn("Skipping " + name + ".yaml: server returned invalid YAML");
      previous();
      continue;
    }
    if (!parsed.is_object()) {
      warn("Skipping " + name + ".yaml: expected a YAML mapping, got " + std::string(core::py_type_name(parsed)));
      previous();
      continue;
    }
    // The rules cache is a gate file: the record of what trelbo wrote learns it first.
    if (name == "trelborules") utils::gate_record::note_write(file, yaml);
    store(file, yaml, result);
    // The name is listed even when store() found identical bytes, because
    // hydrate_declarative_document reads this list to decide whether the fetch succeeded.
    result.documents.push_back(name);
  }
}

// --- specs and docs ---------------------------------------------------------------------------

void write_specs(const fs::path& dir, const Json& specs, Warnings& warn, CacheWriteResult& result) {
  make_dirs_or_throw(dir);
  for (const auto& [domain, content] : specs.items()) {
    // The domain becomes a folder name, so it must pass the slug check before any path is built
    // from it.
    if (!core::is_change_slug(domain)) {
      warn("Skipping spec with unsafe domain: " + shown(core::py_repr(domain)));
      continue;
    }
    // Content that is not text is skipped silently and does not appear in `result.specs`.
    if (!content.is_string()) continue;
    // A link planted in the specs folder must not carry the write elsewhere.
    if (!core::confined_join(dir, domain)) {
      warn("Skipping spec " + shown(core::py_repr(domain)) + ": its folder leads outside the specs cache");
      continue;
    }
    const fs::path folder = dir / domain;
    std::error_code ec;
    fs::create_directory(folder, ec);
    // An error matters only when no folder is there afterwards; one that already exists is fine to
    // write into.
    if (ec && !core::is_dir(folder)) throw_fs("cannot create spec directory", folder, ec);
    store(folder / "spec.md", content.get_ref<const std::string&>(), result);
    result.specs.push_back(domain);
  }
}

// Docs are flat files named "<name>.md" directly in the folder, unlike specs, which each get a
// folder holding spec.md. Refused names only warn; there is no etag to hold back as with
// declarative documents.
void write_docs(const fs::path& dir, const Json& docs, Warnings& warn, CacheWriteResult& result) {
  make_dirs_or_throw(dir);
  for (const auto& [name, content] : docs.items()) {
    if (!core::is_change_slug(name)) {
      warn("Skipping canonical doc with unsafe name: " + shown(core::py_repr(name)));
      continue;
    }
    if (!content.is_string()) continue;
    store(dir / (name + ".md"), content.get_ref<const std::string&>(), result);
    result.canonical_docs.push_back(name);
  }
}

// --- readers ------------------------------------------------------------------------------------

// The parsed mapping of a cache file; nullopt when missing; null when unreadable,
// not YAML or not a mapping.
std::optional<Json> read_yaml_mapping(const fs::path& path) {
  if (!core::exists(path)) return std::nullopt;
  auto text = core::read_file(path);
  if (!text) return Json(nullptr);
  try {
    Json parsed = core::yaml_load(*text);
    return parsed.is_object() ? parsed : Json(nullptr);
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

std::optional<std::string> mtime_stamp(const fs::path& path) {
  auto seconds = core::mtime_seconds(path);
  if (!seconds) return std::nullopt;
  // The fraction is dropped before formatting, so a time ending in 12.9 seconds is stamped as 12.
  std::string stamp = core::format_utc(core::from_unix_seconds(std::floor(*seconds)));
  if (stamp.empty()) return std::nullopt;
  return stamp;
}

// Text and stamp come as a pair or not at all: a file that cannot be read, is not valid UTF-8 or
// has no usable modification time yields the same empty document as a missing one.
CachedDocument read_document(const fs::path& path) {
  if (!core::exists(path)) return {};
  auto text = core::read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return {};
  auto stamp = mtime_stamp(path);
  if (!stamp) return {};
  return {std::move(*text), std::move(*stamp)};
}

// --- hydrate helpers ------------------------------------------------------------------------------

// The signed-in key and URL and the linked project, or nullopt.
struct Linked {
  std::string api_key;
  std::string api_url;
  protocol::PlatformId project_id;
};

// Both a key and a linked project are needed before a hydrate can make a request. The key is
// checked first, so without one the local config is not loaded here.
std::optional<Linked> linked_project(const fs::path& repo_root) {
  ApiContext api = resolve_api_context(repo_root);
  if (!api.api_key || api.api_key->empty()) return std::nullopt;
  Json config = config::load_local_config(repo_root);
  const Json* project = core::find(config, "project_id");
  if (!project || !core::py_truthy(*project)) return std::nullopt;
  protocol::PlatformId id(*project);
  if (id.empty()) return std::nullopt;
  return Linked{*api.api_key, api.api_url, std::move(id)};
}

// The usable rows of one list of the batch: map rows whose key field is a change
// slug and whose content is non-empty text; a later row for the same key wins.
Json usable_rows(const Json& batch, std::string_view list, std::string_view key_field) {
  Json accepted = Json::object();
  const Json* rows = core::find(batch, list);
  if (!rows || !rows->is_array()) return accepted;
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    const Json* key = core::find(row, key_field);
    const Json* content = core::find(row, "content");
    // This is the same slug test that write_specs and write_docs apply, so rows accepted here are
    // not refused there for their name.
    if (!key || !key->is_string() || !core::is_change_slug(key->get_ref<const std::string&>())) continue;
    if (!content || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
    accepted[key->get<std::string>()] = *content;
  }
  return accepted;
}

enum class BatchKind { specs, canonical_docs };

// Fetches the whole batch and caches all usable rows of one kind, even when a single target was
// asked for; the target affects only the guard key and the returned answer.
bool hydrate_batch(const fs::path& repo_root, BatchKind kind, const std::optional<std::string>& target,
                   const HydrateOptions& options) {
  const bool specs = kind == BatchKind::specs;
  const bool targeted = target && !target->empty();
  // Target "billing" gives "specs:billing", while no target or an empty one gives "specs:*". A
  // failure for one domain therefore does not suppress attempts for another.
  std::string key = std::string(specs ? "specs:" : "canonical_docs:") + (targeted ? *target : "*");
  return guarded_hydrate(repo_root, key, options.force, [&]() -> bool {
    auto batch = fetch_specs_batch(repo_root);
    if (!batch) return false;
    Json accepted = specs ? usable_rows(*batch, "specs", "domain")
                          : usable_rows(*batch, "canonical_docs", "name");
    // Returning false here makes guarded_hydrate stamp the attempt, so an answer without usable
    // rows is not requested again at once.
    if (accepted.empty()) return false;
    CacheWriteOptions write;
    (specs ? write.specs : write.canonical_docs) = std::move(accepted);
    write.warn = options.warn;
    // Passing no context makes this a partial write, which leaves the architecture file and
    // last_synced as they are.
    CacheWriteResult result = write_cache_files(repo_root, std::nullopt, write);
    const auto& cached = specs ? result.specs : result.canonical_docs;
    // A targeted hydrate fails when its own name is absent, although other rows of the batch may
    // have been cached by then.
    return targeted ? contains(cached, *target) : !cached.empty();
  });
}

}  // namespace

// --- the writer ---------------------------------------------------------------------------------------

CacheWriteResult write_cache_files(const fs::path& repo_root, const std::optional<Json>& context,
                                   const CacheWriteOptions& options) {
  CacheWriteResult result;
  Warnings warn(options.warn, result);
  const fs::path platform = paths::platform_dir(repo_root);
  // store() does not create parents, so the platform folder must exist before the first file is
  // written.
  make_dirs_or_throw(platform);

  if (context) {
    const Json* architecture = core::find(*context, "architecture");
    store(platform / "architecture.txt",
          format_architecture_txt(architecture ? *architecture : Json::array()), result);
  }

  const Json* systems = core::find(options.system_context, "systems");
  if (systems && systems->is_array() && !systems->empty()) {
    store(platform / "system-context.md", render_system_context(*systems), result);
    std::string mappings = render_system_mappings(*systems);
    if (!mappings.empty()) store(platform / "system-mappings.yaml", mappings, result);
  }

  std::vector<std::string> refused;
  if (options.declarative_state.is_object() && !options.declarative_state.empty()) {
    write_declarative(platform, options.declarative_state, warn, result, refused);
  }
  if (options.specs.is_object() && !options.specs.empty()) {
    write_specs(paths::specs_dir(repo_root), options.specs, warn, result);
  }
  if (options.canonical_docs.is_object() && !options.canonical_docs.empty()) {
    write_docs(paths::canonical_docs_dir(repo_root), options.canonical_docs, warn, result);
  }

  // This must stay last. If a file write above throws, the config keeps its old etags and
  // last_synced instead of describing files that were never stored.
  update_cache_block(repo_root, context.has_value(), options, refused);
  return result;
}

// --- the hydrate guard -------------------------------------------------------------------------------

Json read_hydrate_attempts(const fs::path& repo_root) {
  const fs::path file = paths::hydrate_attempts_yaml(repo_root);
  if (!core::exists(file)) return Json::object();
  auto text = core::read_file(file, MARKER_READ_CAP);
  if (!text) return Json::object();
  try {
    Json parsed = core::yaml_load(*text);
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

void write_hydrate_attempts(const fs::path& repo_root, const Json& attempts) {
  const fs::path file = paths::hydrate_attempts_yaml(repo_root);
  make_dirs_or_throw(file.parent_path());
  std::error_code ec;
  // The map replaces the previous marker as a whole, so callers must pass the other keys along
  // too; mark and clear do so by reading first. A failed write throws.
  if (core::write_if_changed(file, core::yaml_dump(attempts), {.make_parents = false}, &ec) ==
      core::WriteOutcome::failed) {
    throw_fs("cannot write the hydrate-attempt marker", file, ec);
  }
}

void mark_hydrate_attempt(const fs::path& repo_root, const std::string& key) {
  Json attempts = read_hydrate_attempts(repo_root);
  attempts[key] = core::format_utc(core::now());
  write_hydrate_attempts(repo_root, attempts);
}

void clear_hydrate_attempt(const fs::path& repo_root, const std::string& key) {
  Json attempts = read_hydrate_attempts(repo_root);
  // Returning early means that a success with no earlier failure writes nothing and does not
  // create a marker file.
  if (!attempts.contains(key)) return;
  attempts.erase(key);
  write_hydrate_attempts(repo_root, attempts);
}

void clear_all_hydrate_attempts(const fs::path& repo_root) {
  const fs::path file = paths::hydrate_attempts_yaml(repo_root);
  // The symlink test is there so that a link whose target is gone is removed too.
  if (core::exists(file) || core::is_symlink(file)) core::remove_file(file);
}

bool recently_attempted(const fs::path& repo_root, const std::string& key) {
  Json attempts = read_hydrate_attempts(repo_root);
  const Json* stamp = core::find(attempts, key);
  if (!stamp || !stamp->is_string()) return false;
  // The "Z" suffix is rewritten as a numeric UTC offset before parsing. A stamp that cannot be
  // parsed counts as no attempt.
  auto at = core::parse_iso8601(core::replace_all(stamp->get_ref<const std::string&>(), "Z", "+00:00"));
  if (!at) return false;
  const double age = std::chrono::duration<double>(core::now() - *at).count();
  // A stamp five seconds in the future gives an age of -5 and does not suppress, so a clock that
  // was set back cannot block hydrates for long. An age equal to the limit no longer suppresses
  // either.
  return age >= 0.0 && age < HYDRATE_ATTEMPT_TTL_SECONDS;
}

// Runs `attempt` unless the same key failed recently. False can mean either "suppressed" or "tried
// and failed"; a caller that needs the difference must check recently_attempted beforehand. If
// `attempt` throws, the exception passes through and the marker is left unchanged.
bool guarded_hydrate(const fs::path& repo_root, const std::string& key, bool force,
                     const std::function<bool()>& attempt) {
  if (!force && recently_attempted(repo_root, key)) return false;
  const bool ok = attempt();
  if (ok) {
    clear_hydrate_attempt(repo_root, key);
  } else {
    mark_hydrate_attempt(repo_root, key);
  }
  return ok;
}

// --- hydrates ---------------------------------------------------------------------------------------------

std::optional<Json> fetch_specs_batch(const fs::path& repo_root) {
  // Without a key and a linked project no request is made. That case, an exception and an empty or
  // non-map answer all look the same to the caller.
  auto linked = linked_project(repo_root);
  if (!linked) return std::nullopt;
  try {
    auto batch = protocol::fetch_all_specs(linked->api_key, linked->api_url, linked->project_id);
    if (!batch || !batch->response.is_object() || batch->response.empty()) return std::nullopt;
    return std::move(batch->response);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Stamped beside a hydrate's own key when its last attempt could not reach the
// platform, so a view answering inside the suppression window still says why.
std::string unreachable_key(const std::string& key) { return key + ":unreachable"; }

bool unreachable_failure(const std::exception& error) {
  // The caller catches std::exception, so the concrete type has to be recovered here. Only network
  // and timeout errors count; other API errors are reported as missing.
  const auto* api = dynamic_cast<const protocol::ZivuvEzoError*>(&error);
  return api != nullptr && (api->kind() == protocol::ApiErrorKind::network ||
                            api->kind() == protocol::ApiErrorKind::timeout);
}

}  // namespace

HydrateOutcome hydrate_declarative_document(const fs::path& repo_root, const std::string& artifact,
                                            const HydrateOptions& options) {
  const std::string key = "declarative:" + artifact;
  HydrateOutcome outcome = HydrateOutcome::missing;
  // This must be worked out before guarded_hydrate runs, since that call sets or clears the very
  // stamp being tested.
  const bool attempted = !(!options.force && recently_attempted(repo_root, key));
  // The returned bool is not used: the lambda records its finer result in `outcome`, which starts
  // as missing and changes only when the platform was unreachable or the document was accepted.
  guarded_hydrate(repo_root, key, options.force, [&]() -> bool {
    if (!is_declarative_artifact(artifact)) return false;
    auto linked = linked_project(repo_root);
    if (!linked) return false;
    protocol::DeclarativeState state;
    try {
      state = protocol::fetch_declarative_state(linked->project_id, linked->api_key, linked->api_url,
                                                {artifact});
    } catch (const std::exception& error) {
      if (unreachable_failure(error)) outcome = HydrateOutcome::unreachable;
      return false;
    }
    const Json* document = core::find(state.documents, artifact);
    if (!document || document->is_null()) return false;
    // Only the requested document is handed on, whatever else the answer held.
    CacheWriteOptions write;
    write.declarative_state = Json::object({{artifact, *document}});
    write.etags = Json::object();
    // The etag is added only when the answer holds a validator for this document; otherwise the
    // one already in the config stays.
    if (const Json* etag = core::find(state.validators, artifact)) write.etags[artifact] = *etag;
    write.warn = options.warn;
    CacheWriteResult result = write_cache_files(repo_root, std::nullopt, write);
    // A document that write_declarative refused, for example for invalid YAML, is not in the list,
    // so the outcome stays missing and the attempt is stamped as failed.
    if (contains(result.documents, artifact)) outcome = HydrateOutcome::fetched;
    return outcome == HydrateOutcome::fetched;
  });
  if (!attempted) {
    // Nothing was tried this time, so the companion stamp supplies the reason the last attempt
    // failed.
    return recently_attempted(repo_root, unreachable_key(key)) ? HydrateOutcome::unreachable : HydrateOutcome::missing;
  }
  // An attempt that ran sets or clears the companion stamp, so it describes the latest try and not
  // an older one. It is set after the main key's stamp and so does not expire before it.
  if (outcome == HydrateOutcome::unreachable) mark_hydrate_attempt(repo_root, unreachable_key(key));
  else clear_hydrate_attempt(repo_root, unreachable_key(key));
  return outcome;
}

bool hydrate_declarative_cache(const fs::path& repo_root, const std::string& artifact,
                               const HydrateOptions& options) {
  // Missing and unreachable both become false here; call hydrate_declarative_document to tell them
  // apart.
  return hydrate_declarative_document(repo_root, artifact, options) == HydrateOutcome::fetched;
}

bool hydrate_specs_cache(const fs::path& repo_root, const std::optional<std::string>& domain,
                         const HydrateOptions& options) {
  return hydrate_batch(repo_root, BatchKind::specs, domain, options);
}

bool hydrate_canonical_docs_cache(const fs::path& repo_root, const std::optional<std::string>& name,
                                  const HydrateOptions& options) {
  return hydrate_batch(repo_root, BatchKind::canonical_docs, name, options);
}

// --- readers ----------------------------------------------------------------------------------------------

StateCategory read_state_category(const fs::path& repo_root, std::string_view category) {
  // The flag in the answer says only whether the state file exists. A file that is present but
  // lacks the category gives null with true, and no file gives null with false.
  auto document = read_yaml_mapping(paths::state_yaml(repo_root));
  if (!document) return {nullptr, false};
  const Json* value = core::find(*document, category);
  return {value ? *value : Json(nullptr), true};
}

Json read_diagram(const fs::path& repo_root) {
  // Unlike read_state_category, this gives the same null for a missing file and a malformed one.
  return read_yaml_mapping(paths::diagram_yaml(repo_root)).value_or(Json(nullptr));
}

CachedDocument read_cached_spec(const fs::path& repo_root, std::string_view domain) {
  // The name becomes part of a path, so it is checked before the path is built; a bad one reads as
  // an empty document.
  if (!core::is_change_slug(domain)) return {};
  return read_document(paths::spec_md(repo_root, domain));
}

CachedDocument read_cached_canonical_doc(const fs::path& repo_root, std::string_view name) {
  if (!core::is_change_slug(name)) return {};
  return read_document(paths::canonical_doc(repo_root, name));
}

Json list_cached_specs(const fs::path& repo_root) {
  const fs::path dir = paths::specs_dir(repo_root);
  Json entries = Json::array();
  if (!core::is_dir(dir)) return entries;
  std::vector<std::pair<std::string, Json>> found;
  // This form of the iterator throws if the folder cannot be opened. Entries that are not folders,
  // and folders without a spec.md, are skipped.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!core::is_dir(entry.path())) continue;
    const fs::path spec = entry.path() / "spec.md";
    if (!core::exists(spec)) continue;
    auto stamp = mtime_stamp(spec);
    // A spec whose time cannot be read is still listed, with a null updated_at.
    found.emplace_back(entry.path().filename().string(), stamp ? Json(*stamp) : Json(nullptr));
  }
  // Directory iteration has no defined order, so sorting by folder name keeps the listing stable
  // between calls.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [domain, stamp] : found) {
    entries.push_back(Json::object({{"domain", domain}, {"updated_at", std::move(stamp)}}));
  }
  return entries;
}

// --- the architecture summary -------------------------------------------------------------------------------

std::string format_architecture_rich(const Json& architecture) {
  // `section` returns references, so its fallback must outlive the lambda call.
  static const Json none = Json::array();
  // Collects pointers instead of copies, dropping entries that are not maps. They point into
  // `architecture` and are valid only while it is.
  auto maps_of = [](const Json& list) {
    std::vector<const Json*> out;
    if (list.is_array()) {
      for (const Json& entry : list) {
        if (entry.is_object()) out.push_back(&entry);
      }
    }
    return out;
  };
  auto section = [&](std::string_view key) -> const Json& {
    if (!architecture.is_object()) return none;
    const Json* list = core::find(architecture, key);
    return list ? *list : none;
  };
  // A bare list is taken as the elements alone; `section` then yields the empty list for
  // connections and decisions.
  auto elements = maps_of(architecture.is_array() ? architecture : section("elements"));
  auto connections = maps_of(section("connections"));
  auto decisions = maps_of(section("decisions"));

  // Treats null, empty and other falsy values as absent, so optional parts of a line vanish
  // together with their punctuation.
  auto set_text = [](const Json& entry, std::string_view key) -> std::optional<std::string> {
    const Json* value = core::find(entry, key);
    if (!value || !core::py_truthy(*value)) return std::nullopt;
    return core::py_str(*value);
  };

  std::vector<std::string> lines = {"Architecture Overview", ""};
  if (!elements.empty()) {
    lines.emplace_back("[bold]Elements:[/bold]");
    for (const Json* element : elements) {
      std::string line = "  ";
      // The backslash keeps the bracket from being read as a markup tag, so type "service" is
      // shown as "[service]" in dim style.
      if (auto type = set_text(*element, "type")) line += "[dim]\\[" + *type + "][/dim] ";
      line += field_or(*element, "name", "unnamed");
      if (auto description = set_text(*element, "description")) line += " — " + *description;
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }
  if (!connections.empty()) {
    lines.emplace_back("[bold]Connections:[/bold]");
    for (const Json* connection : connections) {
      std::string line = "  " + field_or(*connection, "source", "?") + " -> " +
                         field_or(*connection, "target", "?");
      auto label = set_text(*connection, "label");
      // The description is used only when there is no label. Source "api", target "db" and label
      // "reads" give "  api -> db (reads)".
      if (!label) label = set_text(*connection, "description");
      if (label) line += " (" + *label + ")";
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }
  if (!decisions.empty()) {
    lines.emplace_back("[bold]Decisions:[/bold]");
    for (const Json* decision : decisions) {
      auto title = set_text(*decision, "title");
      // A missing or empty title falls back to the name, and a missing name to "unnamed".
      std::string line = "  - " + (title ? *title : field_or(*decision, "name", "unnamed"));
      if (auto status = set_text(*decision, "status")) line += " [" + *status + "]";
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }
  if (elements.empty() && connections.empty() && decisions.empty()) {
    // The notice appears only when none of the three lists held a map, which includes input of the
    // wrong type.
    lines.emplace_back("No architecture data available.");
    lines.emplace_back();
  }
  // The last entry pushed is an empty line, so the joined text ends with a newline.
  return core::join(lines, "\n");
}

// --- staleness ------------------------------------------------------------------------------------------------

std::optional<bool> is_cache_stale(const Json& config) {
  // There are three answers: nullopt when no sync is recorded, true when the record is too old or
  // cannot be understood, and false when it is recent enough.
  const Json* cache = core::find(config, "cache");
  if (!cache || !core::py_truthy(*cache)) return std::nullopt;
  if (!cache->is_object()) return true;
  const Json* last_synced = core::find(*cache, "last_synced");
  if (!last_synced || !core::py_truthy(*last_synced)) return std::nullopt;
  if (!last_synced->is_string()) return true;

  // This is the same default that update_cache_block writes on a full sync, so a block without the
  // key behaves like a new one.
  double threshold = 24.0;
  if (const Json* hours = core::find(*cache, "stale_after_hours")) {
    if (hours->is_boolean()) {
      // A boolean is read as a number of hours, true as 1 and false as 0. It is tested on its own
      // because is_number() does not cover booleans.
      threshold = hours->get<bool>() ? 1.0 : 0.0;
    } else if (hours->is_number()) {
      threshold = hours->get<double>();
    } else {
      return true;
    }
  }
  std::string text = core::replace_all(last_synced->get_ref<const std::string&>(), "Z", "+00:00");
  auto fields = core::parse_iso8601_fields(text);
  // A time without an offset cannot be placed exactly, so the cache is called stale instead of
  // assuming a zone.
  if (!fields || !fields->utc_offset) return true;
  auto at = core::parse_iso8601(text);
  if (!at) return true;
  const double age_hours = std::chrono::duration<double>(core::now() - *at).count() / 3600.0;
  // With a threshold of 24, a sync 30 hours ago is stale and one exactly 24 hours ago is not. A
  // last_synced in the future gives a negative age, which a threshold of zero or more counts as
  // fresh.
  return age_hours > threshold;
}

}  // namespace trelbo::services::context_store
