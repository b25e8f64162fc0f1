/*
 * Brings a repository's local cache in line with the platform and, when asked, passes the result
 * on to the agents working there. A refresh checks which stored ETags still have intact files
 * behind them, fetches the project context, runs the other fetches in parallel, prunes what is no
 * longer served, writes the caches and then handles skills, memories and briefings. ETags and
 * cache files depend on each other: an ETag is sent only if the files it vouches for can still be
 * read. Required steps throw and end the refresh with the name of the stage reached, while
 * optional fetches are logged and listed as failed. Files are written whole through one atomic
 * helper, and platform skills come from an external installer run in a private directory, with a
 * small record that controls retries.
 */
#include "services/sync_refresh.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <future>
#include <map>
#include <system_error>
#include <utility>

#include "config/local_config.hpp"
#include "core/change_slug.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "core/markup.hpp"
#include "hooks/agent_briefing.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/context_store.hpp"
#include "services/rules_index.hpp"
#include "services/workspace_seeding.hpp"
#include "utils/gate_record.hpp"
#include "utils/sidecar_lock.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {
namespace {

// The logger is built on first use. Initialization of a function-local static is thread-safe,
// which matters because `nf` logs from the parallel fetch tasks.
const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.sync_core");
  return log;
}

// A null result stands for an absent key, so callers test the pointer before they look at the
// value.
const Json* member(const Json& object, std::string_view key) { return core::find(object, key); }

// An absent key counts the same as a present value that is false by Python's rules, so callers
// need one test for both.
bool truthy(const Json* value) { return value != nullptr && core::py_truthy(*value); }

// An answer of a shape the refresh cannot use (Python would have failed on it with
// a TypeError, and earlier releases reported that name).
struct ShapeError : std::runtime_error, utils::KindNamed {
  using std::runtime_error::runtime_error;
  std::string kind_name() const override { return "TypeError"; }
};

// A caller may hold an error code that reports no error although the step did not succeed. The
// generic I/O error then takes its place, so the exception does not carry a success code.
[[noreturn]] void throw_fs(const std::string& what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec ? ec : std::make_error_code(std::errc::io_error));
}

// Replaces a file atomically (a temporary file in its directory and one rename), so
// a hook reading it meanwhile sees the old or the new text, never a torn one. A file
// that already holds the text is left alone: every sync would otherwise touch it
// and wake whatever watches `.trelbo/`.
void replace_file(const fs::path& path, std::string_view text, bool make_parents = true) {
  core::WriteOptions options;
  options.make_parents = make_parents;
  std::error_code ec;
  // Text that was already there is not a failure; just the `failed` outcome throws, with the error
  // code the writer filled in.
  if (core::write_if_changed(path, text, options, &ec) == core::WriteOutcome::failed)
    throw_fs("cannot write", path, ec);
}

void make_dir_or_throw(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // What counts is whether the directory is there afterwards, not what the creation call reported,
  // so a directory that existed before passes.
  if (!core::is_dir(dir)) throw_fs("cannot create directory", dir, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // `symlink_status` looks at the entry itself, so a link whose target is gone still counts as
  // existing. A path that cannot be examined counts as absent.
  fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// Errors are dropped here. A caller that needs the path gone finds out at its next step, such as
// the rename or directory creation that follows.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Gives the whole text or throws: a filesystem error when the file cannot be read, a ShapeError
// when its bytes are not UTF-8. The ShapeError names the file without its directory.
std::string read_text_or_throw(const fs::path& path) {
  std::optional<std::string> text = core::read_file(path);
  if (!text) throw_fs("cannot read", path, std::make_error_code(std::errc::io_error));
  if (!core::is_valid_utf8(*text)) throw ShapeError("not UTF-8 text: " + path.filename().string());
  return *text;
}

// --- The specs index ------------------------------------------------------------------
//
// What the last full specs answer put in the cache, kept beside the other cache files
// so that its ETag is sent only while every one of those files is still there.

fs::path specs_index_path(const fs::path& repo_root) { return paths::resolve(repo_root, "specs-index.json"); }

Json read_specs_index(const fs::path& repo_root) {
  // The second argument is 4 * 1048576 = 4194304 bytes. A missing file, text that does not parse
  // and a value that is not an object all end as null, which `specs_copy_intact` takes as "no
  // usable copy".
  std::optional<std::string> text = core::read_file(specs_index_path(repo_root), 4u << 20);
  if (!text) return nullptr;
  std::optional<Json> index = core::try_loads(*text);
  if (!index || !index->is_object()) return nullptr;
  return *index;
}

bool readable_text_file(const fs::path& path) {
  // A link is refused even when it leads to good text. An empty file fails below as well, so a
  // truncated copy costs its ETag and is fetched again.
  if (core::is_symlink(path) || !core::is_file(path)) return false;
  std::optional<std::string> text = core::read_file(path);
  return text && !text->empty() && core::is_valid_utf8(*text);
}

// Tells whether a 304 for this ETag could be answered from disk. The index must carry the same
// ETag, since otherwise its lists describe another answer, and each file it lists must be
// readable. A section that is absent from the index asks for nothing.
bool specs_copy_intact(const fs::path& repo_root, const std::string& etag) {
  Json index = read_specs_index(repo_root);
  if (!index.is_object() || core::get_string(index, "etag") != etag) return false;
  // Building a path from a damaged index entry may throw. That is treated as a broken copy, so the
  // cost is a full fetch and not a failed refresh.
  try {
    const Json* specs = member(index, "specs");
    const Json* docs = member(index, "canonical_docs");
    if ((specs != nullptr && !specs->is_array()) || (docs != nullptr && !docs->is_array())) return false;
    if (specs != nullptr) {
      for (const Json& domain : *specs) {
        if (!domain.is_string() || !readable_text_file(paths::spec_md(repo_root, domain.get<std::string>())))
          return false;
      }
    }
    if (docs != nullptr) {
      for (const Json& name : *docs) {
        if (!name.is_string() || !readable_text_file(paths::canonical_doc(repo_root, name.get<std::string>())))
          return false;
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void write_specs_index(const fs::path& repo_root, const std::string& etag,
                       const std::optional<std::vector<std::string>>& specs,
                       const std::optional<std::vector<std::string>>& docs) {
  // The earlier index is read before it is overwritten, because a list the new answer did not
  // carry is taken over from it. With new specs and no docs list, for example, `specs` is replaced
  // and `canonical_docs` stays as it was.
  Json previous = read_specs_index(repo_root);
  Json index = Json::object();
  index["etag"] = etag;
  auto list_of = [&](const std::optional<std::vector<std::string>>& now, std::string_view key) {
    // An empty vector is still a value and clears the list; just nullopt falls through to the
    // earlier one.
    if (now) return Json(*now);
    if (const Json* kept = member(previous, key); kept != nullptr && kept->is_array()) return *kept;
    return Json::array();
  };
  index["specs"] = list_of(specs, "specs");
  index["canonical_docs"] = list_of(docs, "canonical_docs");
  // Parent directories are not created here, so the cache directory has to exist already. The
  // refresh calls this after the cache writer has run.
  replace_file(specs_index_path(repo_root), core::dumps_default(index) + "\n", false);
}

// The document has to parse to a mapping, not merely exist. Any failure on the way means false,
// which makes `usable_etags` withhold the ETag so that the platform sends the document in full.
bool declarative_copy_intact(const fs::path& repo_root, std::string_view artifact) {
  try {
    fs::path file = paths::resolve(repo_root, std::string(artifact) + ".yaml");
    if (!core::is_file(file)) return false;
    std::optional<std::string> text = core::read_file(file);
    if (!text || !core::is_valid_utf8(*text)) return false;
    return core::yaml_load(*text).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

// --- Row validation -------------------------------------------------------------------

struct RowSet {
  Json data = Json::object();  // key -> content, in answer order
  // The same keys as in `data`, in the form the prune functions take. A name missing here is
  // treated as no longer served.
  std::set<std::string> keys;
};

RowSet accept_rows(const Json& rows, std::string_view key_field, std::string_view malformed_message,
                   std::string_view unsafe_message) {
  // Keys become file and directory names, so a row gets in only with a key that passes the slug
  // check. Bad rows are skipped one by one and the rest of the answer is still used.
  RowSet set;
  for (const Json& row : rows) {
    if (!row.is_object()) {
      logger().warning(std::string(malformed_message));
      continue;
    }
    const Json* key = member(row, key_field);
    if (key == nullptr || !key->is_string() || !core::is_change_slug(key->get_ref<const std::string&>())) {
      // Builds the text for the warning: `None` for a missing key, the quoted string for a
      // rejected one, and JSON for a key of another type, so 5 is shown as 5.
      std::string shown = key == nullptr ? "None"
                          : key->is_string() ? core::py_repr(key->get<std::string>())
                                             : core::dumps_default(*key);
      // The message arrives as a parameter, so its format is checked at run time. It needs one
      // `{}` for the rejected key.
      logger().warning(fmt::format(fmt::runtime(std::string(unsafe_message)), shown));
      continue;
    }
    const Json* content = member(row, "content");
    // A row without text is skipped with no warning and stays out of `keys` too. If other rows
    // were accepted, the cached copy of this one is therefore pruned.
    if (content == nullptr || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
    // When two rows share a key, the later content replaces the earlier one.
    set.data[key->get<std::string>()] = *content;
    set.keys.insert(key->get<std::string>());
  }
  return set;
}

// --- Guardrails ------------------------------------------------------------------------

Json text_or(const Json& rule, std::string_view key, Json fallback) {
  // The fallback applies to an absent key alone. A key that is present with a null value keeps its
  // null.
  const Json* value = member(rule, key);
  return value == nullptr ? fallback : *value;
}

// The `constraints` section a guardrails answer gives: one entry per constraint or
// guardrail rule, keyed by its name. Rules without a name would all collide on one
// key, so each is skipped with a warning.
Json guardrails_section(const Json& rules) {
  Json section = Json::object();
  for (const Json& rule : rules) {
    // A rule that is not a mapping makes the whole answer unusable and throws, unlike the odd
    // types and missing names below, which cost just their own rule.
    if (!rule.is_object()) throw ShapeError("a guardrail rule is not a mapping");
    const Json* type = member(rule, "ruleType");
    if (type == nullptr || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    // Rules of other kinds may be part of the answer; they do not belong in this section and pass
    // without a warning.
    if (kind != "constraint" && kind != "guardrail") continue;
    const Json* name = member(rule, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      logger().warning("Skipping guardrail without a name during sync");
      continue;
    }
    Json entry = Json::object();
    entry["description"] = text_or(rule, "description", "");
    entry["status"] = text_or(rule, "status", "active");
    // `checkCondition` wins when it holds something. With an empty `checkCondition` and an
    // `invariantCondition` of "x > 0" the entry gets "x > 0"; with neither key it gets "{}".
    const Json* check = member(rule, "checkCondition");
    if (truthy(check)) entry["condition"] = *check;
    else entry["condition"] = text_or(rule, "invariantCondition", "{}");
    entry["inherited"] = text_or(rule, "inheritedFromSystem", false);
    // Names are the keys, so a second rule with the same name replaces the first.
    section[name->get<std::string>()] = std::move(entry);
  }
  return section;
}

// The rules document as a mapping: empty when it is missing, empty or not YAML (it
// is then rewritten whole); one that holds something else is refused.
Json load_rules_document(const fs::path& rules_path) {
  Json existing = Json::object();
  if (!entry_exists(rules_path)) return existing;
  // A link with a missing target gets this far, because `entry_exists` does not follow links, and
  // then fails to read. That ends in an exception and not in an empty document.
  std::string text = read_text_or_throw(rules_path);
  try {
    Json loaded = core::yaml_load(text);
    // An empty file loads as a false value. It leaves the empty mapping in place and so passes the
    // check below.
    if (truthy(&loaded)) existing = std::move(loaded);
  } catch (const core::YamlError&) {
    logger().debug("Corrupt trelborules.yaml, overwriting");
    existing = Json::object();
  }
  // Valid YAML of another shape, such as a top-level list, throws here so that the callers do not
  // overwrite it.
  if (!existing.is_object()) throw ShapeError("trelborules.yaml does not hold a mapping");
  return existing;
}

// The rules cache is a gate file: the record of what trelbo wrote learns it first.
void replace_rules_file(const fs::path& rules_path, const std::string& text) {
  utils::gate_record::note_write(rules_path, text);
  replace_file(rules_path, text, false);
}

void write_rules_document(const fs::path& rules_path, const Json& document) {
  // Sorting is off so that a rewrite keeps the order of the document's sections. An empty mapping
  // is written as an empty file, the same form `merge_guardrails` uses when it creates the file.
  core::YamlDumpOptions dump;
  dump.sort_keys = false;
  replace_rules_file(rules_path, document.empty() ? std::string() : core::yaml_dump(document, dump));
}

// Keeps the rules document's `constraints` section equal to what the platform serves:
// after a successful guardrails fetch the section is replaced whole, so a constraint
// removed on the platform stops being counted and enforced here.
void merge_guardrails(const fs::path& cache_dir, const Json& guardrails_data) {
  const fs::path rules_path = cache_dir / "trelborules.yaml";
  // A null or empty answer passes this test and counts as "no rules", which removes the section
  // below. Anything else that is not a mapping throws before the file is touched.
  if (!guardrails_data.is_object() && truthy(&guardrails_data))
    throw ShapeError("the guardrails answer is not a mapping");
  const Json* rules = member(guardrails_data, "rules");
  Json section = Json::object();
  if (truthy(rules)) {
    if (!rules->is_array()) throw ShapeError("the guardrails `rules` entry is not a list");
    section = guardrails_section(*rules);
  }
  // With nothing to store and no document yet, an empty file is created, so the path exists for
  // the steps that follow.
  if (section.empty() && !entry_exists(rules_path)) {
    replace_rules_file(rules_path, "");
    return;
  }
  Json existing = load_rules_document(rules_path);
  if (section.empty()) {
    // The document already has no constraints, so it is not dumped again; a rewrite could change
    // its formatting for no gain.
    if (!existing.contains("constraints")) return;
    existing.erase("constraints");
  } else {
    existing["constraints"] = std::move(section);
  }
  write_rules_document(rules_path, existing);
}

// The `constraints` section of the cached rules document; null when there is none
// or the document cannot be read.
Json cached_constraints(const fs::path& cache_dir) {
  // Errors are swallowed because this is just an attempt to save what was there. An unreadable
  // document has no constraints to carry over, and the refresh should go on.
  try {
    const Json document = load_rules_document(cache_dir / "trelborules.yaml");
    const Json* section = member(document, "constraints");
    if (section != nullptr && section->is_object() && !section->empty()) return *section;
  } catch (const std::exception&) {
  }
  return nullptr;
}

// Puts the cached constraints back into a rules document the refresh rewrote while
// the guardrails could not be fetched: the platform's rules document does not carry
// them, and constraints that were not fetched are no reason to stop enforcing them.
void keep_cached_constraints(const fs::path& cache_dir, const Json& constraints) {
  // Null means there is nothing to restore: either the guardrails were fetched, or no constraints
  // were cached before.
  if (constraints.is_null()) return;
  const fs::path rules_path = cache_dir / "trelborules.yaml";
  Json document = load_rules_document(rules_path);
  // If the document still has its own section, that one stands. The saved copy fills a gap and
  // does not compete with it.
  if (document.contains("constraints")) return;
  document["constraints"] = constraints;
  write_rules_document(rules_path, document);
}

// --- Skills cache, custom docs, memories ------------------------------------------------

// The skill records of an answer, and whether the answer lists the project's skills
// authoritatively (a list, or a mapping with a `skills` list).
std::pair<std::vector<Json>, bool> skill_records(const std::optional<Json>& skills_data) {
  std::vector<Json> list;
  if (!skills_data) return {list, false};
  const Json* source = nullptr;
  // A list gives its items and true, and so does {"skills": [...]}. With {"skills": []} the list
  // is empty but still authoritative, which lets the cache be emptied. A mapping without that list
  // gives false, and the cache is left alone.
  if (skills_data->is_array()) source = &*skills_data;
  else if (skills_data->is_object()) source = member(*skills_data, "skills");
  if (source == nullptr || !source->is_array()) return {list, false};
  for (const Json& record : *source) list.push_back(record);
  return {list, true};
}

void write_skills_cache(const fs::path& repo_root, const fs::path& cache_dir, const std::vector<Json>& skills,
                        bool authoritative) {
  // Without an authoritative list, a missing skill says nothing about the platform, and the stale
  // sweep below would delete good files.
  if (!authoritative) return;
  const fs::path dir = paths::skills_dir(repo_root);
  // There is nothing to write and nothing to sweep, so the directory is not created for an empty
  // list.
  if (skills.empty() && !core::is_dir(dir)) return;
  make_dir_or_throw(dir);
  std::set<std::string> cached_slugs;
  for (const Json& skill : skills) {
    std::string slug;
    try {
      slug = hooks::extract_slug(skill);
    } catch (const hooks::UnsafeSlugError& error) {
      logger().warning(fmt::format("Skipping skill with unsafe slug during sync cache: {}", error.what()));
      continue;
    }
    // The slug is noted before the size check. A skill that has grown past the limit is therefore
    // not written, but its earlier cached file is not swept away either.
    cached_slugs.insert(slug);
    std::string content = hooks::build_skill_file(skill, "skill_md");
    // A file of exactly 100000 is still written; 100001 is skipped.
    if (core::py_len(content) > 100000) continue;
    replace_file(dir / (slug + ".md"), content, false);
  }
  // Stale files are gathered first and removed after the loop, because it is unspecified whether a
  // directory iterator sees changes made while it runs.
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".md" || path.stem().string().empty()) continue;
    std::error_code ec;
    // A directory whose name ends in `.md` is left in place; regular files and links are
    // candidates for removal.
    if (!entry.is_regular_file(ec) && !entry.is_symlink(ec)) continue;
    if (cached_slugs.count(path.stem().string()) == 0) stale.push_back(path);
  }
  for (const fs::path& path : stale) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw_fs("cannot remove", path, ec);
  }
  // The single-file form of the cache goes last, once the separate files are in place. If a step
  // above throws, it stays.
  const fs::path legacy = cache_dir / "skills.json";
  if (entry_exists(legacy)) {
    std::error_code ec;
    fs::remove(legacy, ec);
    if (ec) throw_fs("cannot remove", legacy, ec);
  }
}

// Makes one scope directory of the custom docs hold exactly `docs`: each file is
// replaced atomically and only then are the others removed, so a served doc is never
// missing while an agent reads the directory.
void replace_scope_dir(const fs::path& scope_dir, const std::vector<std::pair<std::string, std::string>>& docs) {
  // A link in place of the scope directory is removed itself, without touching its target.
  // Otherwise the writes below would land wherever it points.
  if (core::is_symlink(scope_dir)) {
    std::error_code ec;
    fs::remove(scope_dir, ec);
  } else if (entry_exists(scope_dir) && !core::is_dir(scope_dir)) {
    remove_tree_quietly(scope_dir);
  }
  make_dir_or_throw(scope_dir);
  // Holds full file names with `.md`, since it is compared with directory entries below. A file
  // with the right stem but another extension is therefore removed too.
  std::set<std::string> kept;
  for (const auto& [slug, content] : docs) {
    replace_file(scope_dir / (slug + ".md"), content, false);
    kept.insert(slug + ".md");
  }
  std::vector<fs::path> others;
  for (const fs::directory_entry& entry : fs::directory_iterator(scope_dir)) {
    if (kept.count(entry.path().filename().string()) == 0) others.push_back(entry.path());
  }
  // Whatever was not just written goes, subdirectories included.
  for (const fs::path& other : others) remove_tree_quietly(other);
}

void write_custom_docs(const fs::path& repo_root, const Json& custom_docs) {
  if (!custom_docs.is_object()) throw ShapeError("the custom docs answer is not a mapping");
  const fs::path root = paths::guidance_dir(repo_root);
  // The scopes are handled one after the other, so a throw for `project` leaves the work already
  // done for `system` in place.
  for (std::string_view scope : {"system", "project"}) {
    const fs::path scope_dir = root / std::string(scope);
    const Json* docs = member(custom_docs, scope);
    // An absent, null or empty scope means the platform serves nothing there, and its directory is
    // removed. Compare the `valid.empty()` case below, where docs were served but none could be
    // used.
    if (!truthy(docs)) {
      if (entry_exists(scope_dir)) remove_tree_quietly(scope_dir);
      continue;
    }
    if (!docs->is_array()) throw ShapeError("custom docs of a scope are not a list");
    std::vector<std::pair<std::string, std::string>> valid;
    for (const Json& doc : *docs) {
      if (!doc.is_object()) continue;
      const Json* content = member(doc, "content");
      if (content == nullptr || !content->is_string()) continue;
      const Json* slug = member(doc, "slug");
      try {
        // The slug becomes the file name, so it must pass validation before it joins the list. A
        // missing slug is handed over as null and goes through the same check.
        valid.emplace_back(hooks::validate_slug(slug == nullptr ? Json(nullptr) : *slug, "custom doc"),
                           content->get<std::string>());
      } catch (const hooks::UnsafeSlugError& error) {
        logger().warning(fmt::format("Skipping custom doc with unsafe slug: {}", error.what()));
      }
    }
    // Docs were served but not one was usable. That does not show that the scope was emptied, so
    // the existing directory is kept.
    if (valid.empty()) continue;
    replace_scope_dir(scope_dir, valid);
  }
}

void write_memories(const fs::path& repo_root, const Json& answer) {
  // Three shapes are understood: a bare list, {"memories": [...]} and {"data": [...]}. `data` is
  // consulted just when `memories` is absent; a `memories` entry that is null or not a list ends
  // without a write.
  const Json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    list = member(answer, "memories");
    if (list == nullptr) list = member(answer, "data");
  }
  // Only an answer that lists the memories replaces the file, an empty list
  // included: what the platform no longer serves must stop reaching agents.
  if (list == nullptr || !list->is_array()) return;
  replace_file(paths::memories_file(repo_root), core::dumps_indented(*list, 2), false);
}

// --- Adapters -------------------------------------------------------------------------

std::vector<agents::AdapterPtr> distribution_adapters(const fs::path& repo_root) {
  // The detected agent is a fallback. It is used below when the configuration yields no adapter,
  // so configured agents are not joined by it.
  agents::AdapterPtr active;
  try {
    active = agents::detect_active_agent();
  } catch (const std::exception&) {
    logger().debug("Active adapter detection failed (non-fatal)");
  }
  std::vector<agents::AdapterPtr> adapters;
  // A bad entry stops the loop, but adapters found before it stay. With ["claude-code", 5] the
  // adapter for the first name, if there is one, is still returned.
  try {
    Json config = config::load_local_config(repo_root);
    const Json* names = member(config, "agents");
    if (names != nullptr && !names->is_null()) {
      if (!names->is_array()) throw ShapeError("agents is not a list");
      for (const Json& name : *names) {
        if (!name.is_string()) throw ShapeError("an agent name is not text");
        // A name without an adapter gives a null pointer and is left out, so it neither fails the
        // lookup nor adds an empty entry.
        if (agents::AdapterPtr adapter = agents::get_adapter_by_name(name.get<std::string>()))
          adapters.push_back(std::move(adapter));
      }
    }
  } catch (const std::exception&) {
    logger().debug("Config-based adapter lookup failed (non-fatal)");
  }
  if (adapters.empty() && active) adapters.push_back(active);
  return adapters;
}

std::vector<std::string> briefing_agents(const fs::path& repo_root) {
  // Names come from the first source that has some: the configuration, then detection in the
  // repository, then the single default. Unlike in `distribution_adapters`, errors are not caught
  // here, so an unreadable configuration or a name that is not text ends the refresh.
  Json config = config::load_local_config(repo_root);
  const Json* configured = member(config, "agents");
  std::vector<std::string> names;
  // An `agents` entry that is not a list of names is no configuration.
  if (truthy(configured) && configured->is_array()) {
    for (const Json& name : *configured) {
      if (!name.is_string()) throw ShapeError("an agent name is not text");
      names.push_back(name.get<std::string>());
    }
    return names;
  }
  names = hooks::detect_agents(repo_root);
  if (!names.empty()) return names;
  return {"claude-code"};
}

// --- The write stage ---------------------------------------------------------------------

// The declarative documents the platform answered with an error status (a 404 is
// a document it does not have, not a failure), each with its status.
std::vector<std::string> failed_documents(const Json& statuses) {
  // For statuses 200, 304, 404 and 503 the result has one entry, the last, written as its name
  // followed by "(HTTP 503)". Statuses that are not integers are passed over.
  std::vector<std::string> failed;
  for (const auto& [name, status] : core::map_or_empty(statuses).items()) {
    if (!status.is_number_integer()) continue;
    const long long code = status.get<long long>();
    if (code != 200 && code != 304 && code != 404) failed.push_back(name + " (HTTP " + std::to_string(code) + ")");
  }
  return failed;
}

// Gathers the answers of one refresh before the cache is written. The large documents are moved
// out into the cache writer's options, so they must not be read from here after that point.
struct Fetched {
  Json context;
  Json system_ctx;
  Json declarative;
  Json decl_statuses;
  // Starts with the declarative ETags and later gains the one for specs, so the cache writer
  // receives them together.
  Json new_etags;
  Json specs_response;  // null when the specs task yielded nothing
  // Empty when the answer carried no text ETag; then neither the specs ETag nor the index is
  // recorded.
  std::string specs_etag;
  // For these three, nullopt means the fetch failed, while a JSON null inside means the platform
  // answered with null. The write stage treats the two differently.
  std::optional<Json> guardrails_data;
  std::optional<Json> skills_data;
  std::optional<Json> custom_docs;
};

// Warnings from the cache writer carry console markup, which is turned into plain text for the
// log.
void warn_sink(std::string_view markup) { logger().warning(core::markup_to_plain(markup)); }

}  // namespace

// --- Kind names and non-fatal fetches ------------------------------------------------------

std::string short_exc(const std::exception& error) {
  // Platform errors carry their own kind name, so they are asked first; other exceptions go
  // through the general helper.
  if (auto* api = dynamic_cast<const protocol::ZivuvEzoError*>(&error)) return std::string(api->kind_name());
  return utils::error_kind_name(error);
}

// An exception pointer does not show its type, so it is rethrown to reach the overload above. A
// null pointer or something not derived from `std::exception` gives the generic name.
std::string short_exc(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return short_exc(e);
  } catch (...) {
  }
  return "Exception";
}

std::optional<Json> nf(std::string_view label, const std::function<Json()>& fn) {
  try {
    // A value means the fetch answered, even if that value is JSON null. Callers rely on this to
    // tell "nothing there" from "failed".
    return fn();
  } catch (const std::exception& error) {
    logger().debug(fmt::format("{} fetch failed (non-fatal): {}", label, utils::error_message(error)));
    return std::nullopt;
  }
}

Json usable_etags(const fs::path& repo_root, const Json& stored_etags) {
  // Filters the stored ETags down to those whose local copy is still whole. Sending one for a
  // damaged copy could bring a 304 and leave nothing usable on disk; leaving it out costs a full
  // download.
  Json usable = Json::object();
  if (!stored_etags.is_object()) return usable;
  for (const auto& [name, etag] : stored_etags.items()) {
    if (!etag.is_string() || etag.get_ref<const std::string&>().empty()) continue;
    // An ETag whose name is neither `specs` nor one of the declarative artifacts keeps this false
    // and is dropped, since there is no check for its copy.
    bool intact = false;
    if (name == "specs") {
      intact = specs_copy_intact(repo_root, etag.get<std::string>());
    } else if (std::find(context_store::DECLARATIVE_ARTIFACTS.begin(), context_store::DECLARATIVE_ARTIFACTS.end(),
                         name) != context_store::DECLARATIVE_ARTIFACTS.end()) {
      intact = declarative_copy_intact(repo_root, name);
    }
    if (intact) usable[name] = etag;
  }
  return usable;
}

// --- Pruning ---------------------------------------------------------------------------

void prune_spec_dirs(const fs::path& repo_root, const std::set<std::string>& server_domains) {
  // The caller must not pass an empty set, because no directory would match it and the whole cache
  // of specs would go. The refresh calls this after at least one row was accepted.
  const fs::path dir = paths::specs_dir(repo_root);
  if (!core::is_dir(dir)) return;
  std::vector<fs::path> doomed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;  // follows links: a linked directory counts
    if (server_domains.count(entry.path().filename().string()) > 0) continue;
    doomed.push_back(entry.path());
  }
  // remove_all takes a link away without following it.
  for (const fs::path& path : doomed) remove_tree_quietly(path);
}

void prune_canonical_docs_dir(const fs::path& repo_root, const std::set<std::string>& server_names) {
  // Like the spec directories, this needs a non-empty set of names from the caller. Files without
  // the `.md` extension are not its concern and stay.
  const fs::path dir = paths::canonical_docs_dir(repo_root);
  if (!core::is_dir(dir)) return;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  for (const fs::path& path : entries) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const std::string name = path.filename().string();
    // The extension is split off at the last dot: "api.v2.md" gives "api.v2", and "notes.txt" is
    // skipped. A file named just ".md" has its dot at position 0 and is skipped too.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot) != ".md") continue;
    if (server_names.count(name.substr(0, dot)) > 0) continue;
    fs::remove(path, ec);
    // A file that vanished in the meantime is already in the wanted state. Other errors throw, so
    // a doc that is no longer served does not stay behind unnoticed.
    if (ec && ec != std::errc::no_such_file_or_directory) throw_fs("cannot remove", path, ec);
  }
}

// --- Platform skills package -----------------------------------------------------------------

namespace {

// Copies a skill folder the installer wrote, without links: downloaded content must
// not be able to point a later write outside the repository.
void copy_tree_without_links(const fs::path& from, const fs::path& to) {
  make_dir_or_throw(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    std::error_code ec;
    // This test has to come first, because `is_directory` and `is_regular_file` follow links and
    // would let the target's content be copied.
    if (entry.is_symlink(ec)) continue;
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory(ec)) {
      copy_tree_without_links(entry.path(), target);
    } else if (entry.is_regular_file(ec)) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) throw_fs("cannot copy", entry.path(), ec);
    }
  }
}

// Moves what the installer put into its private directory into the repository: each
// vouched `trelbo-<slug>` folder replaces the repository's folder of that name, and
// its entry joins the repository's lock manifest.
void adopt_installed_skills(const fs::path& work_dir, const fs::path& repo_root) {
  std::vector<std::pair<std::string, fs::path>> installed = hooks::npx_skill_dirs(work_dir);
  if (installed.empty()) return;
  // Reads the installer's own manifest. Without a `skills` mapping in it there is nothing to vouch
  // for the folders, so none is adopted.
  std::optional<std::string> lock_text = core::read_file(work_dir / "skills-lock.json", 16u << 20);
  std::optional<Json> lock = lock_text ? core::try_loads(*lock_text) : std::nullopt;
  const Json* entries = lock ? member(*lock, "skills") : nullptr;
  if (entries == nullptr || !entries->is_object()) return;

  const fs::path skills_root = repo_root / ".agents" / "skills";
  // Both levels are checked, since a link at either one would carry the copies below to another
  // place.
  if (core::is_symlink(repo_root / ".agents") || core::is_symlink(skills_root))
    throw ShapeError(".agents/skills leads outside the repository");
  make_dir_or_throw(skills_root);

  std::optional<std::string> repo_lock_text = core::read_file(repo_root / "skills-lock.json", 16u << 20);
  std::optional<Json> repo_lock = repo_lock_text ? core::try_loads(*repo_lock_text) : std::nullopt;
  if (!repo_lock || !repo_lock->is_object()) {
    // The repository has no usable manifest, so the installer's is taken for its other fields. Its
    // skills are cleared and added back one by one as each folder is adopted.
    repo_lock = *lock;
    (*repo_lock)["skills"] = Json::object();
  }
  if (!member(*repo_lock, "skills") || !(*repo_lock)["skills"].is_object()) (*repo_lock)["skills"] = Json::object();

  for (const auto& [slug, source] : installed) {
    const std::string folder = "trelbo-" + slug;
    if (!hooks::is_safe_slug(slug)) continue;
    // The copy is built beside the target, so the final rename stays within one directory and
    // agents do not see a half-copied skill under the real name.
    const fs::path staged = skills_root / ("." + folder + ".incoming");
    const fs::path target = skills_root / folder;
    // An interrupted earlier run may have left this folder behind; copying over it would mix old
    // files into the new skill.
    remove_tree_quietly(staged);
    copy_tree_without_links(source, staged);
    const fs::path retired = skills_root / ("." + folder + ".retired");
    remove_tree_quietly(retired);
    std::error_code ec;
    if (entry_exists(target)) {
      // The old folder is moved aside because a directory that is not empty cannot be replaced by
      // a rename. It is deleted after the new one is in place.
      fs::rename(target, retired, ec);
      if (ec) {
        // The old folder was not moved, so it stays in use and just the prepared copy has to be
        // cleared away.
        remove_tree_quietly(staged);
        throw_fs("cannot replace", target, ec);
      }
    }
    fs::rename(staged, target, ec);
    if (ec) throw_fs("cannot install", target, ec);
    remove_tree_quietly(retired);
    (*repo_lock)["skills"][folder] = entries->at(folder);
  }
  // The manifest is written after the loop, so it does not list a folder that has not been moved
  // into place yet. If a rename throws, the earlier manifest stays.
  replace_file(repo_root / "skills-lock.json", core::dumps_indented(*repo_lock, 2) + "\n", false);
}

// The argument vector to start: the installer's, by the absolute path found for npx.
std::vector<std::string> install_argv(const fs::path& npx) {
  std::vector<std::string> argv;
#ifdef _WIN32
  std::string ext = core::py_lower(npx.extension().string());
  // Batch files are run by the command interpreter, so it goes in front of the path; an executable
  // is started directly.
  if (ext == ".cmd" || ext == ".bat") {
    argv = {"cmd.exe", "/d", "/s", "/c"};
  }
#endif
  argv.push_back(npx.string());
  // Starts at 1 because the first word of the command is replaced by the resolved path pushed
  // above.
  for (std::size_t i = 1; i < SKILLS_INSTALL_CMD.size(); ++i) argv.emplace_back(SKILLS_INSTALL_CMD[i]);
  return argv;
}

}  // namespace

namespace {

struct InstallAttempt {
  bool ok = false;
  std::string failure;  // when it ran and failed, for a person
};

std::string seconds_text(std::chrono::milliseconds span) {
  // Whole seconds are cut off, not rounded: 90500 ms reads "90 s". Below one second that would
  // give 0, so 400 ms reads "400 ms".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  return seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(span.count()) + " ms";
}

// The installer to run, by the absolute path found for npx; nullopt when the install
// is switched off, runs inside a hook (which never waits for a download) or npx is
// not there.
std::optional<fs::path> installer_path() {
  // Any value that is not empty switches the install off, "0" and "false" included.
  if (std::optional<std::string> skip = core::getenv_opt("TRELBO_SKIP_PLATFORM_SKILLS"); skip && !skip->empty()) {
    logger().debug("TRELBO_SKIP_PLATFORM_SKILLS set \u2014 skipping npx install");
    return std::nullopt;
  }
  if (protocol::NetworkBudget::remaining()) {
    logger().debug("Platform-skill install skipped inside a hook run");
    return std::nullopt;
  }
  std::optional<fs::path> npx = core::which("npx");
  if (!npx) {
    logger().debug("npx not found \u2014 skipping platform-skill install");
    return std::nullopt;
  }
  std::error_code ec;
  // The installer runs with another working directory, where a relative path would no longer lead
  // to npx. If it cannot be made absolute, the path is used as found.
  fs::path absolute = fs::absolute(*npx, ec);
  return ec ? *npx : absolute;
}

InstallAttempt attempt_install(const fs::path& repo_root, const fs::path& absolute,
                               const SkillsInstallOptions& options) {
  InstallAttempt attempt;
  // The installer works in this directory and not in the repository. Its output is adopted just
  // after a clean exit, so a timeout or an error leaves the repository's skills as they were.
  const fs::path work_dir = core::make_temp_dir("trelbo-skills-");
  if (work_dir.empty()) {
    logger().debug("Platform-skill install failed to start\nOSError: no private directory for the installer");
    attempt.failure = "could not be started (no private directory for it)";
    return attempt;
  }
  // Removes the directory on each way out from here, early returns included. It is declared after
  // the empty check, so its path is a real one.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { remove_tree_quietly(dir); }
  } cleanup{work_dir};

  core::RunOptions run;
  run.cwd = work_dir;
  run.timeout = options.timeout;
  // A session of its own separates the installer and its child processes from the terminal session
  // of the caller.
  run.new_session = true;
  run.max_output_bytes = 1u << 20;
  core::RunResult result = core::run(install_argv(absolute), run);
  // The order of the checks matters: without a start there is no timeout to look at, and after a
  // timeout the exit code does not say how the installer fared.
  if (!result.started) {
    logger().debug("Platform-skill install failed to start\nOSError: " + result.error);
    attempt.failure = "could not be started";
    return attempt;
  }
  if (result.timed_out) {
    logger().debug("Platform-skill install timed out; process group killed");
    attempt.failure = "timed out after " + seconds_text(options.timeout);
    return attempt;
  }
  if (result.exit_code != 0) {
    logger().debug(fmt::format("Platform-skill install exited {}", result.exit_code));
    attempt.failure = fmt::format("exited {}", result.exit_code);
    return attempt;
  }
  try {
    // Adoption can throw for a link, a failed copy or a missing manifest entry. The person sees
    // one short reason, while the details go to the debug log.
    adopt_installed_skills(work_dir, repo_root);
  } catch (const std::exception&) {
    logger().debug("Platform-skill install failed\n" + utils::failure_trace(std::current_exception()));
    attempt.failure = "installed nothing usable";
    return attempt;
  }
  if (core::is_dir(repo_root / "agent" / "skills"))
    logger().debug("npx skills wrote a stray `agent/` dir (upstream issue); gitignored, not removed");
  attempt.ok = true;
  return attempt;
}

// --- The install record ---------------------------------------------------------------
//
// {"installed": <skill set hash of the last successful install>,
//  "failed_at": <UTC stamp of the last failed attempt>, "failed": <its skill set hash>}

fs::path install_record_path(const fs::path& repo_root) { return paths::resolve(repo_root, "skills-install.json"); }

Json read_install_record(const fs::path& repo_root) {
  // An unreadable or damaged record becomes an empty object, which reads as "no install known and
  // no recent failure".
  std::optional<std::string> text = core::read_file(install_record_path(repo_root), 1u << 16);
  std::optional<Json> record = text ? core::try_loads(*text) : std::nullopt;
  return record && record->is_object() ? *record : Json::object();
}

// A failed write is logged and nothing more; the install itself has already ended by then, and the
// next refresh decides from the record it finds.
void write_install_record(const fs::path& repo_root, const Json& record) {
  try {
    replace_file(install_record_path(repo_root), core::dumps_default(record) + "\n", false);
  } catch (const std::exception& error) {
    logger().debug(fmt::format("Platform-skill install record not written (best-effort): {}", error.what()));
  }
}

std::optional<core::TimePoint> recent_failure(const Json& record) {
  const std::string stamp = core::get_string(record, "failed_at");
  std::optional<core::TimePoint> at = core::parse_iso8601(stamp);
  if (!at) return std::nullopt;
  const core::TimePoint now = core::now();
  // A stamp in the future (a clock set back) does not hold the install off.
  if (*at > now || now - *at >= SKILLS_RETRY_AFTER) return std::nullopt;
  return at;
}

}  // namespace

bool install_platform_skills(const fs::path& repo_root, const SkillsInstallOptions& options) {
  std::optional<fs::path> npx = installer_path();
  // Without an installer the `&&` stops here, so nothing is run and the result is false, the same
  // as for a failed attempt.
  return npx && attempt_install(repo_root, *npx, options).ok;
}

void ensure_platform_skills(const fs::path& repo_root, const SkillsInstallOptions& options) {
  // Looks just at whether any platform skill is installed. It does not compare sets or respect an
  // earlier failure; `refresh_platform_skills` does both.
  if (hooks::installed_platform_slugs(repo_root).empty()) install_platform_skills(repo_root, options);
}

std::optional<std::string> platform_skill_set_hash(const std::optional<Json>& skills_answer) {
  auto [records, authoritative] = skill_records(skills_answer);
  // Without a real list there is no skill set to name. An authoritative list with no platform
  // skills does get a hash, that of an empty array, so the two cases stay apart.
  if (!authoritative) return std::nullopt;
  // A sorted map makes the hash independent of the order in the answer: records A, B and B, A give
  // the same value. Two records with the same `contextType` leave just the later content.
  std::map<std::string, std::string> platform;
  for (const Json& record : records) {
    if (!record.is_object() || core::get_string(record, "source") != "platform") continue;
    const Json* kind = member(record, "contextType");
    const Json* content = member(record, "content");
    // Values are kept as JSON text, so the string "null" appears with its quotes and does not mix
    // with a real null. A missing field counts as null.
    platform[kind != nullptr ? core::dumps_default(*kind) : "null"] =
        content != nullptr ? core::dumps_default(*content) : "null";
  }
  Json canonical = Json::array();
  // `Json::array` forces a two-item array; a bare braced pair of strings could be taken for an
  // object instead.
  for (const auto& [kind, content] : platform) canonical.push_back(Json::array({kind, content}));
  return core::sha256_hex(core::dumps_default(canonical));
}

SkillsInstallReport refresh_platform_skills(const fs::path& repo_root, const std::optional<std::string>& skill_set,
                                            const SkillsInstallOptions& options) {
  SkillsInstallReport report;
  try {
    const std::optional<fs::path> npx = installer_path();
    // With no installer available the report goes back as it was created, and the record is
    // neither read nor changed.
    if (!npx) return report;
    Json record = read_install_record(repo_root);
    const bool present = !hooks::installed_platform_slugs(repo_root).empty();
    const std::string installed = core::get_string(record, "installed");
    if (present) {
      // An install from before the record existed (or by hand) counts as current.
      if (installed.empty() && skill_set) {
        // From now on there is a hash to compare with, so a later change of the platform's set can
        // lead to a new install.
        record["installed"] = *skill_set;
        write_install_record(repo_root, record);
      }
      // No install is needed when there is no answer to compare with, when the record held no
      // hash, or when both hashes match. If "aa" is recorded and the platform now serves "bb",
      // control goes on to the install.
      if (!skill_set || installed.empty() || installed == *skill_set) {
        report.outcome = SkillsInstallOutcome::unchanged;
        return report;
      }
    }
    const bool retry_now = !core::getenv_or(SKILLS_RETRY_ENV).empty();
    // A recent failure stops the attempt and is reported with its time. Setting the retry variable
    // to any non-empty value overrides the wait.
    if (std::optional<core::TimePoint> failed_at = recent_failure(record); failed_at && !retry_now) {
      report.outcome = SkillsInstallOutcome::backing_off;
      report.failed_at = core::format_utc(*failed_at);
      return report;
    }
    InstallAttempt attempt = attempt_install(repo_root, *npx, options);
    if (attempt.ok) {
      // What the install brought is the platform's skill set as this refresh saw it;
      // without an answer the next refresh that has one records it.
      record = Json::object();
      // The success path starts from an empty record, so the stamps of an earlier failure are gone
      // and cannot hold off a later install.
      if (skill_set) record["installed"] = *skill_set;
      report.outcome = SkillsInstallOutcome::installed;
    } else {
      // `installed` is kept from the last success, so the next refresh still knows which set the
      // folders on disk belong to.
      record["failed_at"] = core::format_utc(core::now());
      record["failed"] = skill_set.value_or("");
      report.outcome = SkillsInstallOutcome::failed;
      report.failure = attempt.failure;
    }
    write_install_record(repo_root, record);
  } catch (const std::exception& error) {
    logger().debug(fmt::format("Platform-skill install check failed (best-effort): {}", error.what()));
  }
  return report;
}

// --- Skill distribution -------------------------------------------------------------------

void distribute_skills(const fs::path& repo_root, const std::vector<Json>& skills_list,
                       const std::vector<agents::AdapterPtr>& adapters) {
  // A skill with an unusable slug gives nullopt instead of an exception, so one bad record does
  // not stop the distribution.
  auto slug_or_none = [](const Json& skill) -> std::optional<std::string> {
    try {
      return hooks::extract_slug(skill);
    } catch (const hooks::UnsafeSlugError&) {
      return std::nullopt;
    }
  };

  // Reads the folders the installer left in the repository, so an install has to be finished
  // before this runs.
  const std::vector<Json> npx_platform_skills = hooks::read_platform_skills_from_npx(repo_root);
  const bool npx_present = !npx_platform_skills.empty();

  std::vector<Json> platform_skills;
  std::vector<Json> custom_skills;
  for (const Json& skill : skills_list) {
    // The list comes straight from the answer, so its items are still unchecked here.
    if (!skill.is_object()) throw ShapeError("a skill record is not a mapping");
    const Json* source = member(skill, "source");
    if (source != nullptr && source->is_string() && source->get_ref<const std::string&>() == "platform")
      platform_skills.push_back(skill);
    else custom_skills.push_back(skill);
  }
  std::set<std::string> custom_slugs;
  for (const Json& skill : custom_skills) {
    if (std::optional<std::string> slug = slug_or_none(skill); slug && !slug->empty()) custom_slugs.insert(*slug);
  }
  std::vector<Json> bridged_platform;
  // Installed skills are preferred over the platform records of the answer, and a custom skill
  // beats a platform skill with the same slug. With custom "lint" and platform "lint" and "test",
  // just "test" is bridged.
  for (const Json& skill : npx_present ? npx_platform_skills : platform_skills) {
    std::optional<std::string> slug = slug_or_none(skill);
    // A platform skill without a usable slug cannot clash with a custom one, so it stays in the
    // list and the writers deal with it.
    if (!slug || custom_slugs.count(*slug) == 0) bridged_platform.push_back(skill);
  }

  std::vector<Json> custom_then_bridged = custom_skills;
  custom_then_bridged.insert(custom_then_bridged.end(), bridged_platform.begin(), bridged_platform.end());

  for (const agents::AdapterPtr& adapter : adapters) {
    if (!adapter) continue;
    const bool covered = adapter->npx_covers_skills(repo_root);
    try {
      // An agent that already reads the installed folders gets the custom skills alone, because
      // the full list would give it the platform skills twice. A failing adapter is logged and the
      // next one still gets its turn.
      adapter->write_skills(repo_root, covered ? custom_skills : custom_then_bridged);
    } catch (const std::exception&) {
      logger().debug(fmt::format("Skill distribution skipped for {}", adapter->name()));
    }
  }
  try {
    hooks::write_cursor_skills(repo_root, custom_then_bridged);
    hooks::write_windsurf_skills(repo_root, custom_then_bridged);
  } catch (const std::exception&) {
    logger().debug("Cursor/Windsurf skill distribution skipped (best-effort)");
  }
}

// --- Sync debug log --------------------------------------------------------------------------

bool trelbo_debug_enabled() {
  // Case and surrounding spaces do not matter, so " TRUE " switches it on. Any value outside the
  // four words leaves it off.
  std::string value = core::py_lower(core::py_strip(core::getenv_or("TRELBO_DEBUG")));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

namespace {

// Credentials never reach the debug log: the secrets given, the values of
// credential headers ("Authorization: ...", "x-api-key=...") and bearer tokens.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // Very short secrets are not replaced, as three characters or fewer would match ordinary text
    // all over the report.
    if (secret.size() >= 4) text = core::replace_all(text, secret, "[redacted]");
  }
  // Groups 1 to 3 are the header name, the separator and an optional scheme; the value follows
  // outside any group. "Authorization: Bearer abc123" keeps the three groups and becomes
  // "Authorization: Bearer [redacted]".
  static const core::Regex HEADER_VALUE(
      R"((?i)\b(authorization|proxy-authorization|x-api-key|api[_-]?key)(["']?\s*[:=]\s*["']?)((?:bearer|basic|token)\s+)?[^\s"',;}]+)");
  // The empty third group gives this pattern the same group numbers as the one above, so one loop
  // can rebuild both.
  static const core::Regex BEARER(R"((?i)\b(bearer)(\s+)()[A-Za-z0-9._~+/=-]+)");
  for (const core::Regex* pattern : {&HEADER_VALUE, &BEARER}) {
    std::string out;
    std::size_t last = 0;
    for (const core::RegexMatch& match : pattern->find_all(text)) {
      // Copies the text between the last match and this one; the groups are then put back and the
      // value is not. The second pattern runs on the result of the first.
      out.append(text, last, match.begin() - last);
      out.append(match.group(1));
      out.append(match.group(2));
      out.append(match.group(3));
      out.append("[redacted]");
      last = match.end();
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// The failure's report: "<kind>: <message>" for it and each failure nested in it,
// the innermost first, joined as chained exceptions are.
std::string failure_report(const std::exception_ptr& failure) {
  std::vector<std::string> chain;
  std::exception_ptr current = failure;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      chain.push_back(short_exc(error) + ": " + utils::error_message(error));
      // An exception thrown with `std::throw_with_nested` also derives from `nested_exception`,
      // and the cross-cast finds that part. Without one, or with nothing nested in it, the pointer
      // is null and the loop ends.
      auto* nested = dynamic_cast<const std::nested_exception*>(&error);
      current = nested != nullptr ? nested->nested_ptr() : nullptr;
    } catch (...) {
      chain.push_back("unknown failure");
      current = nullptr;
    }
  }
  std::string report;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!report.empty()) report += "\n\nThe above exception was the direct cause of the following exception:\n\n";
    report += *it;
  }
  return report;
}

#ifdef _WIN32
std::string platform_line_ends(std::string text) { return core::replace_all(text, "\n", "\r\n"); }
#else
std::string platform_line_ends(std::string text) { return text; }
#endif

}  // namespace

std::optional<fs::path> write_sync_debug_log(const fs::path& repo_root, std::string_view stage,
                                             const std::exception_ptr& exc, const std::vector<std::string>& secrets) {
  // This runs while another failure is being handled, so its own failures end as nullopt and do
  // not hide the first one.
  try {
    const fs::path log_path = paths::sync_log(repo_root);
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    if (!core::is_dir(log_path.parent_path())) return std::nullopt;
    std::string entry = fmt::format("\n--- {} stage={} ---\n", core::format_utc(core::now()), stage);
    // Redaction comes before the text reaches the file, so the secrets passed in are replaced even
    // on their way to an owner-only log.
    entry += redact(failure_report(exc), secrets);
    entry += '\n';
    // Owner-only: the reports hold paths and redacted request details.
    const bool appended = utils::locked(log_path, [&](bool) {
      // Trimming and appending happen under one lock, so that two processes do not cut and write
      // at the same time. An oversized log keeps its last SYNC_LOG_KEEP_BYTES bytes; that constant
      // must not exceed SYNC_LOG_MAX_BYTES, or the subtraction below would wrap around. The cut is
      // by bytes and may fall inside a line.
      if (std::optional<std::uintmax_t> size = core::file_size(log_path); size && *size > SYNC_LOG_MAX_BYTES) {
        std::optional<std::string> old = core::read_file(log_path);
        if (!old) return false;
        core::WriteOptions options;
        // The trimmed log is a new file, so the owner-only mode has to be given again.
        options.mode = 0600;
        options.make_parents = false;
        if (!core::atomic_write(log_path, std::string_view(*old).substr(old->size() - SYNC_LOG_KEEP_BYTES), options))
          return false;
      }
      return core::append_line(log_path, platform_line_ends(std::move(entry)), 0600, nullptr, nullptr, false);
    });
    if (!appended) return std::nullopt;
    return log_path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- The refresh ---------------------------------------------------------------------------

RefreshResult refresh_context_store_detailed(const std::string& api_key, const std::string& api_url,
                                             const fs::path& repo_root, const Json& project_id,
                                             const RefreshOptions& options) {
  RefreshResult result;
  // The values refused are those Python counts as false: null, an empty string, 0 and false.
  // Nothing has been fetched or written yet, and the result names the stage without an error.
  if (project_id.is_null() || (project_id.is_string() && project_id.get_ref<const std::string&>().empty()) ||
      (project_id.is_number() && project_id.get<double>() == 0.0) ||
      (project_id.is_boolean() && !project_id.get<bool>())) {
    result.stage = "missing_project_id";
    return result;
  }
  const protocol::PlatformId pid(project_id);
  // Updated before each step, so the handler at the end can report where a failure happened.
  std::string stage = "read_etags";
  try {
    Json stored_etags = Json::object();
    // A broken configuration is no reason to stop here: without ETags the platform is simply asked
    // for the full documents.
    try {
      Json config = config::load_local_config(repo_root);
      const Json* cache = member(config, "cache");
      const Json* etags = cache != nullptr ? member(*cache, "etags") : nullptr;
      if (etags != nullptr && etags->is_object()) stored_etags = usable_etags(repo_root, *etags);
    } catch (const std::exception&) {
      stored_etags = Json::object();
    }

    stage = "fetch_context";
    Fetched got;
    // This one runs alone and first, because its `systems` entry is an input of the system context
    // fetch. Its failure ends the refresh before any thread is started.
    got.context = protocol::fetch_context(pid, api_key, api_url);
    if (!got.context.is_object()) throw ShapeError("the project context is not a mapping");
    Json systems = nullptr;
    if (const Json* value = member(got.context, "systems"); truthy(value)) systems = *value;

    std::optional<std::string> specs_etag_sent;
    if (const Json* value = member(stored_etags, "specs"); value != nullptr && value->is_string())
      specs_etag_sent = value->get<std::string>();

    // Seven fetches in flight at once; every one has finished before any is read.
    std::future<Json> system_task, memories_task;
    std::future<protocol::DeclarativeStateDetailed> declarative_task;
    std::future<std::optional<Json>> specs_task, guardrails_task, skills_task, docs_task;
    std::exception_ptr submit_failure;
    // `std::async` throws when no thread can be started. Tasks already running still refer to
    // local variables of this function, so the error is kept until they have finished.
    try {
      system_task = std::async(std::launch::async,
                               [&] { return protocol::fetch_system_context(pid, api_key, api_url, systems); });
      declarative_task = std::async(std::launch::async, [&] {
        return protocol::fetch_declarative_state_detailed(pid, api_key, api_url, stored_etags);
      });
      specs_task = std::async(std::launch::async, [&] {
        return nf("Specs", [&]() -> Json {
          std::optional<protocol::SpecsBatch> batch = protocol::fetch_all_specs(api_key, api_url, pid, specs_etag_sent);
          // No batch becomes JSON null inside a filled optional, which is different from the
          // nullopt `nf` gives for a failure. It is therefore not listed as a failed fetch.
          if (!batch) return nullptr;
          return Json::array({batch->response, batch->etag});
        });
      });
      guardrails_task = std::async(std::launch::async, [&] {
        return nf("Guardrails", [&] { return protocol::fetch_guardrails(pid, api_key, api_url); });
      });
      skills_task = std::async(std::launch::async,
                               [&] { return nf("Skills", [&] { return protocol::fetch_skills(pid, api_key, api_url); }); });
      docs_task = std::async(std::launch::async, [&] {
        return nf("Custom docs", [&] { return protocol::fetch_custom_docs(pid, api_key, api_url); });
      });
      memories_task = std::async(std::launch::async, [&] { return protocol::fetch_memories(pid, api_key, api_url); });
    } catch (const std::exception&) {
      submit_failure = std::current_exception();
    }
    // `wait` does not throw the task's error, so a failed fetch cannot cut this short. A task that
    // was not started has an invalid future and is skipped.
    for (auto* task : {&specs_task, &guardrails_task, &skills_task, &docs_task})
      if (task->valid()) task->wait();
    if (system_task.valid()) system_task.wait();
    if (declarative_task.valid()) declarative_task.wait();
    if (memories_task.valid()) memories_task.wait();
    if (submit_failure) std::rethrow_exception(submit_failure);

    stage = "fetch_system_context";
    // `get` rethrows what the task threw. The system context and the declarative state are
    // required, so their errors end the refresh; the four wrapped in `nf` give nullopt instead.
    got.system_ctx = system_task.get();

    stage = "fetch_declarative_state";
    protocol::DeclarativeStateDetailed declarative = declarative_task.get();
    if (!declarative.etags.is_object()) throw ShapeError("the declarative ETags are not a mapping");
    got.declarative = std::move(declarative.documents);
    got.decl_statuses = declarative.statuses;
    got.new_etags = declarative.etags;

    std::optional<Json> specs = specs_task.get();
    // Null means there was no new specs answer. `specs_response` then stays null and both the
    // pruning and the specs index are skipped.
    if (specs && truthy(&*specs)) {
      if (!specs->is_array() || specs->size() != 2) throw ShapeError("the specs answer is not a pair");
      got.specs_response = std::move((*specs)[0]);
      if ((*specs)[1].is_string()) got.specs_etag = (*specs)[1].get<std::string>();
    }
    got.guardrails_data = guardrails_task.get();
    got.skills_data = skills_task.get();
    got.custom_docs = docs_task.get();
    result.failed_fetches = failed_documents(got.decl_statuses);
    // Tests for a value, not for content, so a specs fetch that brought nothing new still counts
    // as having come.
    const std::pair<bool, const char*> fetched[] = {{specs.has_value(), "specs"},
                                                    {got.guardrails_data.has_value(), "guardrails"},
                                                    {got.skills_data.has_value(), "skills"},
                                                    {got.custom_docs.has_value(), "custom docs"}};
    for (const auto& [came, name] : fetched)
      if (!came) result.failed_fetches.emplace_back(name);

    // Spec rows and canonical doc rows; what the platform stopped serving is pruned
    // before anything is written, since the cache writer never removes.
    if (!got.specs_response.is_null() && !got.specs_response.is_object())
      throw ShapeError("the specs answer is not a mapping");
    // Null stands for "this list was not in the answer", which the writer and the index must be
    // able to tell from a list that is empty.
    Json specs_data = nullptr;
    Json docs_data = nullptr;
    // Becomes true once the answer has held at least one of the two lists; an answer with neither
    // must not have its ETag remembered.
    bool record_specs_etag = false;
    if (const Json* rows = member(got.specs_response, "specs"); rows != nullptr && rows->is_array()) {
      RowSet accepted = accept_rows(*rows, "domain", "Skipping malformed spec row during sync",
                                    "Skipping spec with unsafe domain during sync: {}");
      specs_data = std::move(accepted.data);
      record_specs_etag = true;
      // If no row was accepted, the old directories stay: an empty list, or one full of bad rows,
      // is not taken as an order to delete every spec.
      if (!accepted.keys.empty()) prune_spec_dirs(repo_root, accepted.keys);
    }
    if (const Json* rows = member(got.specs_response, "canonical_docs"); rows != nullptr && rows->is_array()) {
      RowSet accepted = accept_rows(*rows, "name", "Skipping malformed canonical doc row during sync",
                                    "Skipping canonical doc with unsafe name during sync: {}");
      docs_data = std::move(accepted.data);
      record_specs_etag = true;
      if (!accepted.keys.empty()) prune_canonical_docs_dir(repo_root, accepted.keys);
    }
    if (record_specs_etag && !got.specs_etag.empty()) got.new_etags["specs"] = got.specs_etag;

    stage = "write_local_caches";
    const fs::path cache_dir = paths::platform_dir(repo_root);
    // Must be read before the cache writer runs, since that may rewrite the rules document and
    // drop the section. When the guardrails did arrive, the saved copy is not needed.
    const Json constraints_before = got.guardrails_data ? Json(nullptr) : cached_constraints(cache_dir);
    // The answers are moved, not copied, into the writer: a copy would hold each
    // of them twice.
    const bool specs_sent = !specs_data.is_null();
    const bool docs_sent = !docs_data.is_null();
    context_store::CacheWriteOptions write;
    write.system_context = std::move(got.system_ctx);
    write.declarative_state = std::move(got.declarative);
    write.specs = std::move(specs_data);
    write.canonical_docs = std::move(docs_data);
    write.etags = got.new_etags;
    write.fetch_statuses = got.decl_statuses;
    write.warn = warn_sink;
    context_store::CacheWriteResult written =
        context_store::write_cache_files(repo_root, std::optional<Json>(std::move(got.context)), write);
    // The index is written after the files and lists the names the writer reports as kept, so a
    // later check compares against what is really on disk.
    if (record_specs_etag && !got.specs_etag.empty()) {
      std::optional<std::vector<std::string>> specs_kept, docs_kept;
      if (specs_sent) specs_kept = written.specs;
      if (docs_sent) docs_kept = written.canonical_docs;
      write_specs_index(repo_root, got.specs_etag, specs_kept, docs_kept);
    }

    make_dir_or_throw(cache_dir);
    // Fresh guardrails replace the section, even with nothing; after a failed fetch the saved
    // constraints are put back. Both come before the rules index is rebuilt, as it is derived from
    // this file.
    if (got.guardrails_data) merge_guardrails(cache_dir, *got.guardrails_data);
    else keep_cached_constraints(cache_dir, constraints_before);
    // The hooks' derived view of the rules just written, so the first shell call
    // after a sync need not read the YAML.
    rules_index::rebuild(cache_dir / "trelborules.yaml");

    auto [skills_list, skills_authoritative] = skill_records(got.skills_data);
    // From here on, a failure to write skills, custom docs or memories is logged and the refresh
    // continues.
    try {
      write_skills_cache(repo_root, cache_dir, skills_list, skills_authoritative);
    } catch (const std::exception& error) {
      logger().debug(fmt::format("Skills cache failed (non-fatal): {}", utils::error_message(error)));
    }
    if (got.custom_docs) {
      try {
        write_custom_docs(repo_root, *got.custom_docs);
      } catch (const std::exception& error) {
        logger().debug(fmt::format("Custom docs write failed (non-fatal): {}", utils::error_message(error)));
      }
    }
    std::vector<agents::AdapterPtr> adapters = distribution_adapters(repo_root);
    try {
      // The memories task is not wrapped in `nf`, so its fetch error surfaces at this `get`. A
      // failed fetch and a failed write both put "memories" on the list of failed fetches.
      write_memories(repo_root, memories_task.get());
    } catch (const std::exception& error) {
      logger().debug(fmt::format("Memory fetch/cache failed (non-fatal): {}", utils::error_message(error)));
      result.failed_fetches.emplace_back("memories");
    }

    // Without this option the refresh stops at the caches and leaves the agents' own files and the
    // installed skills alone.
    if (options.mutate_workspace) {
      // The install goes first, because `distribute_skills` looks at the installed folders to
      // decide which platform skills to pass on.
      result.skills = refresh_platform_skills(repo_root, platform_skill_set_hash(got.skills_data));
      if (got.skills_data) distribute_skills(repo_root, skills_list, adapters);
      const std::string project_text = pid.text();
      for (const std::string& agent : briefing_agents(repo_root)) {
        try {
          // An agent name that has no mapping is used as it is.
          std::string key = resolve_file_map_agent(agent).value_or(agent);
          hooks::write_agent_briefing(repo_root, key, project_text,
                                      skills_list.empty() ? std::vector<Json>{} : skills_list);
        } catch (const std::exception& error) {
          logger().debug(fmt::format("Agent file write failed for {}: {}", agent, utils::error_message(error)));
        }
      }
    }
    // Reached when no required step has thrown; after a failed refresh the recorded attempts stay.
    context_store::clear_all_hydrate_attempts(repo_root);
    result.ok = true;
    return result;
  } catch (const std::exception& error) {
    // Whatever was gathered before the throw, such as the list of failed fetches, remains in the
    // result beside the stage and the error kind.
    result.ok = false;
    result.stage = stage;
    result.error = short_exc(error);
    // A status of 0 is not an HTTP status, so it is left out of the result.
    if (auto* api = dynamic_cast<const protocol::ZivuvEzoError*>(&error); api != nullptr && api->status() != 0)
      result.status = api->status();
    // `current_exception` has to be taken inside this handler. The API key is handed over as a
    // secret so that it is replaced in the report.
    if (trelbo_debug_enabled())
      result.log_path = write_sync_debug_log(repo_root, stage, std::current_exception(), {api_key});
    return result;
  }
}

bool refresh_context_store(const std::string& api_key, const std::string& api_url, const fs::path& repo_root,
                           const Json& project_id, const RefreshOptions& options) {
  return refresh_context_store_detailed(api_key, api_url, repo_root, project_id, options).ok;
}

}  // namespace trelbo::services
