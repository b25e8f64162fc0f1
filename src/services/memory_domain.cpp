/*
 * Turns loosely shaped memory rows into one public form, and reads and saves a project's memories
 * through the repository cache and the platform. memory_key gives a row its identity, and the
 * public record, the key lookup and the cache update all rest on it. The small readers at the top
 * absorb the camelCase and snake_case spellings and the missing members of the different feeds.
 * Loading tries the cache before the platform. Saving validates, uploads, settles on a result
 * record and only then touches the cache, so a rejected or failed upload leaves the cache as it
 * was.
 */
#include "services/memory_domain.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "agents/registry.hpp"
#include "config/memory_records.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"

namespace trelbo::services {

namespace fs = std::filesystem;

namespace {

// Python's truth value of a JSON value.
bool truthy(const Json* value) { return value && core::py_truthy(*value); }

// An absent member and an explicit JSON null count as the same thing.
bool is_null(const Json* value) { return !value || value->is_null(); }


// Returns a reference either into the row itself or to one shared empty object, so callers can
// look members up without checking first. The result must not outlive the row, which rules out
// passing a temporary and keeping the reference.
const Json& metadata_of(const Json& row) {
  static const Json kEmpty = Json::object();
  const Json* metadata = core::find(row, "metadata");
  return metadata && metadata->is_object() ? *metadata : kEmpty;
}

// The first of `names` whose value is not null, or nullptr.
const Json* first_set(const Json& object, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const Json* value = core::find(object, name);
    if (!is_null(value)) return value;
  }
  return nullptr;
}

// The first truthy value of `names`, else the fallback.
Json first_truthy(const Json& object, std::initializer_list<std::string_view> names, Json fallback) {
  // Blank text, zero, false and empty containers are skipped like missing members, so a blank
  // first spelling still lets the second one answer.
  for (auto name : names) {
    const Json* value = core::find(object, name);
    if (truthy(value)) return *value;
  }
  return fallback;
}

// Stops at the first member that is text, even when that text is empty: {"sourceAgent": "",
// "source_agent": "x"} gives "", not "x". Numbers and other types are passed over, and nullopt
// means that no name held text.
std::optional<std::string> text_member(const Json& object, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const Json* value = core::find(object, name);
    if (value && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

std::string lower(std::string_view text) { return core::py_lower(text); }

// Gives ids one form: the text "42" becomes the number 42, an id with other characters stays text,
// and empty text or any other type becomes null.
Json id_as_integer(const Json& id) {
  if (id.is_number_integer() || id.is_number_unsigned()) return id;
  if (id.is_string()) {
    const auto& text = id.get_ref<const std::string&>();
    // At most 18 digits pass, and the largest such number, 999999999999999999, fits a long long,
    // so stoll cannot overflow here. Longer digit strings stay text.
    if (!text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(text);
    return text.empty() ? Json(nullptr) : id;
  }
  return nullptr;
}

// Replaces the row of `memory`'s key in the repository's memories cache, or appends
// it. Only an existing cache is touched: a cache made of this one memory would hide
// every other project memory from the cache-first reads until the next sync.
void write_through(const fs::path& repo_root, const Json& memory) {
  fs::path file = paths::memories_file(repo_root);
  if (!core::is_file(file)) return;
  auto bytes = core::read_file(file);
  if (!bytes) return;
  // A cache that cannot be read or parsed is left as it stands; it is not replaced with a fresh
  // document.
  auto document = core::try_loads(*bytes);
  if (!document) return;
  Json* rows = nullptr;
  if (document->is_array()) {
    rows = &*document;
  } else if (document->is_object()) {
    // The cache may be a bare array or an object holding the rows under "memories". In the object
    // form a missing or oddly typed list is replaced by an empty one, and the other members are
    // written back with it.
    if (!document->contains("memories") || !(*document)["memories"].is_array())
      (*document)["memories"] = Json::array();
    rows = &(*document)["memories"];
  } else {
    return;
  }
  std::string key = memory_key(memory);
  bool replaced = false;
  for (auto& row : *rows) {
    // The object check has to come first, because memory_key throws on anything else and one stray
    // element would then stop the update. Only the first row with the key is replaced.
    if (row.is_object() && memory_key(row) == key) {
      row = memory;
      replaced = true;
      break;
    }
  }
  if (!replaced) rows->push_back(memory);
  std::error_code error;
  // A failed write is logged and not thrown, since the cache is secondary to the memory being
  // stored.
  if (!core::atomic_write(file, core::dumps_indented(*document, 2), {.mode = 0644, .make_parents = false}, &error)) {
    core::get_logger("memory_domain").warning("could not update the memories cache (" + error.message() + ")");
  }
}

}  // namespace

// With contextType "memory:db-port" the key is "db-port", the 7 characters of the prefix being cut
// off, and the `key` member is not looked at. A context type without that prefix falls through to
// `key`.
std::string memory_key(const Json& row) {
  if (!row.is_object()) throw std::invalid_argument("a memory row must be a mapping");
  Json context_type = first_truthy(row, {"contextType", "context_type"}, "");
  if (context_type.is_string()) {
    const auto& text = context_type.get_ref<const std::string&>();
    if (core::starts_with(text, "memory:")) return text.substr(7);
  }
  const Json* key = core::find(row, "key");
  return truthy(key) ? core::py_str_json_form(*key) : std::string();
}

Json public_memory(const Json& row, const PublicMemoryOptions& options) {
  std::string key = memory_key(row);
  Json scope = first_truthy(row, {"scope", "source"}, options.default_scope);

  Json scope_id = nullptr;
  // The scope id comes from the row's own scopeId, then from the member that belongs to its scope,
  // then from the caller's default. A row with scope "team" and teamId 7 gets 7.
  if (const Json* own = core::find(row, "scopeId"); !is_null(own)) {
    scope_id = *own;
  } else {
    std::string_view by_scope = scope == "team" ? "teamId" : scope == "system" ? "systemId"
                                : scope == "project"                           ? "projectId"
                                                                               : "";
    if (const Json* derived = by_scope.empty() ? nullptr : core::find(row, by_scope); !is_null(derived)) {
      // The default id applies only when the row's scope is the default scope. Otherwise a team
      // row without a teamId would be labelled with the project's id.
      scope_id = *derived;
    } else if (scope == options.default_scope) {
      scope_id = options.default_scope_id;
    }
  }

  const Json& source = metadata_of(row);
  Json metadata = Json::object();
  metadata["name"] = first_truthy(source, {"name"}, key);
  metadata["category"] = first_truthy(source, {"category"}, "reference");
  metadata["sourceAgent"] = first_truthy(source, {"sourceAgent", "source_agent"}, "unknown");
  // Copies a field under its public name only when it holds something, so consumers see it absent
  // instead of null, "" or []. The first non-null spelling decides: an empty sourceTool is not
  // followed by a look at source_tool. False and 0 are kept.
  auto optional_field = [&](std::string_view field, std::initializer_list<std::string_view> names) {
    const Json* value = first_set(source, names);
    if (!value) return;
    bool empty = (value->is_string() && value->get_ref<const std::string&>().empty()) ||
                 (value->is_array() && value->empty());
    if (!empty) metadata[std::string(field)] = *value;
  };
  optional_field("description", {"description"});
  optional_field("tags", {"tags"});
  optional_field("sourceTool", {"sourceTool", "source_tool"});
  optional_field("actorId", {"actorId", "actor_id"});
  optional_field("actorKind", {"actorKind", "actor_kind"});

  Json status = first_truthy(row, {"status"}, nullptr);
  // An explicit status wins. Without one, only a boolean false in `enabled` means archived; a
  // missing or non-boolean value counts as active.
  if (status.is_null()) {
    const Json* enabled = core::find(row, "enabled");
    status = enabled && enabled->is_boolean() && !enabled->get<bool>() ? "archived" : "active";
  }

  Json out = Json::object();
  out["key"] = key;
  out["scope"] = scope;
  out["scopeId"] = scope_id;
  out["content"] = first_truthy(row, {"content"}, "");
  out["metadata"] = std::move(metadata);
  out["status"] = status;
  if (truthy(core::find(row, "conflict"))) out["conflict"] = true;
  return out;
}

Json compute_facets(const Json& rows) {
  // Sets remove duplicates and keep the texts sorted, so the lists come out the same whatever the
  // order of the rows.
  std::set<std::string> categories, agents, tags;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      const Json& metadata = metadata_of(row);
      if (auto category = text_member(metadata, {"category"}); category && !category->empty())
        categories.insert(*category);
      if (auto agent = text_member(metadata, {"sourceAgent", "source_agent"}); agent && !agent->empty())
        agents.insert(*agent);
      if (const Json* list = core::find(metadata, "tags"); list && list->is_array()) {
        for (const auto& tag : *list)
          if (tag.is_string() && !tag.get_ref<const std::string&>().empty()) tags.insert(tag.get<std::string>());
      }
    }
  }
  auto as_list = [](const std::set<std::string>& values) {
    Json list = Json::array();
    for (const auto& value : values) list.push_back(value);
    return list;
  };
  Json facets = Json::object();
  facets["categories"] = as_list(categories);
  facets["sourceAgents"] = as_list(agents);
  facets["tags"] = as_list(tags);
  return facets;
}

Json filter_memories(const Json& rows, const MemoryFilter& filter) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  std::optional<std::string> needle;
  // The search text is lowered once here and each field is lowered the same way below, which is
  // what makes the match ignore case.
  if (filter.search) needle = lower(*filter.search);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const Json& metadata = metadata_of(row);
    // A row without a text category yields nullopt, which differs from every wanted value, so it
    // is dropped. The source agent filter works the same way.
    if (filter.category && text_member(metadata, {"category"}) != *filter.category) continue;
    if (filter.source_agent && text_member(metadata, {"sourceAgent", "source_agent"}) != *filter.source_agent)
      continue;
    if (filter.tag) {
      const Json* tags = core::find(metadata, "tags");
      bool has = tags && tags->is_array() &&
                 std::any_of(tags->begin(), tags->end(), [&](const Json& t) { return t == *filter.tag; });
      if (!has) continue;
    }
    if (needle) {
      bool found = false;
      // Each field is searched on its own, so a match cannot run from one into the next. An empty
      // search text is found in any text field, so it drops only rows where none of the three is
      // text.
      for (const Json* field : {core::find(metadata, "name"), core::find(metadata, "description"),
                                core::find(row, "content")}) {
        if (field && field->is_string() && lower(field->get_ref<const std::string&>()).find(*needle) != std::string::npos) {
          found = true;
          break;
        }
      }
      if (!found) continue;
    }
    out.push_back(row);
  }
  return out;
}

KeyResolution resolve_key(const Json& rows, std::string_view key) {
  KeyResolution result;
  if (!rows.is_array()) {
    result.kind = "none";
    return result;
  }
  // Gathers copies of the matching rows in input order, duplicates included, so an exact result
  // can hold several rows.
  auto collect = [&](auto&& test) {
    Json picked = Json::array();
    for (const auto& row : rows)
      if (row.is_object() && test(memory_key(row))) picked.push_back(row);
    return picked;
  };
  Json exact = collect([&](const std::string& k) { return k == key; });
  if (!exact.empty()) {
    result.rows = std::move(exact);
    result.kind = "exact";
    return result;
  }
  Json picked = collect([&](const std::string& k) { return core::starts_with(k, key); });
  // Substrings are tried only when no key starts with the text. With keys "db-port", "db-host" and
  // "my-db", asking for "db" gives the first two as candidates and leaves "my-db" out, while
  // "port" finds "db-port" alone and is fuzzy.
  if (picked.empty()) picked = collect([&](const std::string& k) { return k.find(key) != std::string::npos; });
  result.kind = picked.empty() ? "none" : picked.size() == 1 ? "fuzzy" : "candidates";
  result.rows = std::move(picked);
  return result;
}

Json load_memories(const std::optional<fs::path>& repo_root, const Json& project_id,
                   const std::optional<std::string>& api_key, const std::string& api_url) {
  Json result = Json::object();
  if (repo_root) {
    // Whatever the cache reader returns ends the search, even a list without rows; the platform is
    // not asked to fill it.
    if (auto cached = config::read_memories_cache(*repo_root)) {
      result["items"] = *cached;
      result["facets"] = compute_facets(*cached);
      result["source"] = "cache";
      return result;
    }
  }
  protocol::PlatformId id(project_id);
  if (api_key && !api_key->empty() && !id.empty()) {
    Json answer = protocol::fetch_scoped_memories_with_facets("project", id, *api_key, api_url);
    const Json* memories = core::find(answer, "memories");
    Json items = memories && memories->is_array() ? *memories : Json::array();
    const Json* facets = core::find(answer, "facets");
    result["items"] = items;
    // Facets sent by the platform are passed on as they are; they are computed from the items only
    // when the answer carries no facets object.
    result["facets"] = facets && facets->is_object() ? *facets : compute_facets(items);
    result["source"] = "api";
    return result;
  }
  throw std::runtime_error("No cached memories and no API key. Sign in with `trelbo auth login`, then run `trelbo sync`.");
}

Json save_memory(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const SaveMemoryOptions& options) {
  if (std::find(config::VALID_MEMORY_CATEGORIES.begin(), config::VALID_MEMORY_CATEGORIES.end(), options.category) ==
      config::VALID_MEMORY_CATEGORIES.end()) {
    std::vector<std::string> names(config::VALID_MEMORY_CATEGORIES.begin(), config::VALID_MEMORY_CATEGORIES.end());
    throw std::invalid_argument("Invalid category '" + options.category + "'. Must be one of: " +
                                core::join(names, ", "));
  }
  if (options.scope != "project" && options.scope != "team" && options.scope != "system")
    throw std::invalid_argument("Invalid hosted memory scope '" + options.scope + "'");
  // An explicit scope id takes precedence over the project id. After the next check a null id can
  // remain only for the team scope, and it is then uploaded without an id.
  Json id = !options.scope_id.is_null() ? options.scope_id : project_id;
  if (id.is_null() && options.scope != "team") throw std::invalid_argument(options.scope + " scope requires an ID");

  // An empty key counts as none and is derived from the name. A given source agent, by contrast,
  // is used even when empty, and detection runs only when it is absent.
  std::string key =
      options.key && !options.key->empty() ? *options.key : config::derive_memory_key(options.name);
  std::string source_agent = options.source_agent ? *options.source_agent : agents::detect_source_agent_name();
  bool has_description = options.description && !options.description->empty();
  Json tags = Json::array();
  for (const auto& tag : options.tags) tags.push_back(tag);

  Json metadata = Json::object();
  metadata["name"] = options.name;
  metadata["category"] = options.category;
  // The upload spells these members in snake_case, while the record built further down uses the
  // camelCase names of the public form.
  metadata["source_agent"] = source_agent;
  metadata["source_tool"] = options.source_tool;
  if (has_description) metadata["description"] = *options.description;
  if (!tags.empty()) metadata["tags"] = tags;

  Json payload = Json::object();
  payload["key"] = key;
  payload["content"] = options.content;
  payload["metadata"] = metadata;
  payload["force"] = options.force;

  std::optional<protocol::PlatformId> scope_id;
  if (!id.is_null()) scope_id = protocol::PlatformId(id);
  Json answer = protocol::upload_scoped_memory(options.scope, scope_id, api_key, api_url, payload);

  Json result;
  // From here on `result` has an object under "memory" in both branches, which write_through
  // relies on because memory_key throws for anything else.
  if (answer.is_object() && answer.contains("memory") && answer["memory"].is_object()) {
    result = answer;
  } else {
    Json public_metadata = Json::object();
    public_metadata["name"] = options.name;
    public_metadata["category"] = options.category;
    public_metadata["sourceAgent"] = source_agent;
    public_metadata["sourceTool"] = options.source_tool;
    if (has_description) public_metadata["description"] = *options.description;
    if (!tags.empty()) public_metadata["tags"] = tags;
    Json memory = Json::object();
    memory["key"] = key;
    memory["scope"] = options.scope;
    // An id passed as the text "42" is shown as the number 42.
    memory["scopeId"] = id_as_integer(id);
    memory["content"] = options.content;
    memory["metadata"] = std::move(public_metadata);
    memory["status"] = "active";
    result = Json::object();
    result["memory"] = std::move(memory);
    result["operation"] = "updated";
  }

  // Team and system memories stay out of the repository cache, which load_memories returns as the
  // project's own rows.
  if (options.repo_root && options.scope == "project") {
    try {
      write_through(*options.repo_root, result["memory"]);
    } catch (const std::exception& error) {
      // The memory is saved on the platform; the next sync brings the cache along.
      core::get_logger("memory_domain").warning(std::string("could not update the memories cache (") + error.what() + ")");
    }
  }
  return result;
}

}  // namespace trelbo::services
