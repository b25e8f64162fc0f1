/*
 * Layers personal context items under repository ones. The list merges differ only in the key
 * function they hand to merge_by_key, which collects the repository's keys and then appends the
 * personal items that do not collide. Skills add a callback that logs each shadowed item.
 * Sectioned rules take a separate path, because they are maps merged section by section and entry
 * by entry.
 */
#include "services/context_merge.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "services/context_store.hpp"
#include "services/memory_domain.hpp"

namespace trelbo::services::context_merge {

namespace {

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.services.context_merge");
  return instance;
}

// Null items pass this check, so each key function decides for itself whether a null is unkeyed or
// an error.
void check_list(const Json& list, std::string_view side) {
  if (!list.is_array()) {
    throw std::invalid_argument(std::string(side) + " items: expected a list, got " +
                                std::string(core::py_type_name(list)));
  }
  for (const Json& item : list) {
    if (!item.is_object() && !item.is_null()) {
      throw std::invalid_argument(std::string(side) + " item: expected a mapping or None, got " +
                                  std::string(core::py_type_name(item)));
    }
  }
}

// Any exception becomes an empty key, which merge_by_key treats as unkeyed, so one malformed skill
// is kept instead of stopping the merge.
std::string skill_slug(const Json& skill) {
  try {
    return hooks::extract_slug(skill);
  } catch (...) {
    return {};
  }
}

// Where a repository skill came from, for the shadow warning.
std::string repo_source(const Json& skill) {
  const Json* source = core::find(skill, "source");
  if (source && core::py_truthy(*source)) return core::py_str(*source);
  const Json* metadata = core::find(skill, "metadata");
  if (metadata && metadata->is_object()) {
    const Json* scope = core::find(*metadata, "scope");
    if (scope && core::py_truthy(*scope)) return core::py_str(*scope);
  }
  return "project";
}

std::string doc_slug(const Json& doc) {
  if (!doc.is_object()) throw std::invalid_argument("a doc record must be a mapping, got " + std::string(core::py_type_name(doc)));
  const Json* type = core::find(doc, "contextType");
  if (!type) return {};
  if (!type->is_string()) {
    throw std::invalid_argument("a doc's contextType must be text, got " + std::string(core::py_type_name(*type)));
  }
  const std::string& text = type->get_ref<const std::string&>();
  // "doc:setup" gives "setup", while "Doc:setup" and a bare "doc:" both give empty text and leave
  // the doc unkeyed.
  return core::starts_with(text, "doc:") ? text.substr(4) : std::string();
}

// A row with ruleType "style" and no name gets the key "style", tab, "None", so two such rows on
// opposite sides collide and the personal one is dropped.
std::string rule_key(const Json& row) {
  if (!row.is_object()) throw std::invalid_argument("a rule row must be a mapping, got " + std::string(core::py_type_name(row)));
  auto part = [&](std::string_view key) {
    const Json* value = core::find(row, key);
    return value ? core::py_str(*value) : std::string("None");
  };
  return part("ruleType") + "\t" + part("name");
}

}  // namespace

Json merge_by_key(const Json& personal, const Json& repo, const KeyFn& key_fn, const ShadowFn& on_shadow) {
  check_list(personal, "personal");
  check_list(repo, "repo");
  std::unordered_set<std::string> repo_keys;
  for (const Json& item : repo) {
    std::string key = key_fn(item);
    if (!key.empty()) repo_keys.insert(std::move(key));
  }
  // Starting from a full copy keeps the repository's unkeyed and repeated items, which a merge
  // through the key set would lose.
  Json merged = repo;
  for (const Json& item : personal) {
    std::string key = key_fn(item);
    if (!key.empty() && repo_keys.count(key)) {
      if (on_shadow) on_shadow(key, item);
      continue;
    }
    merged.push_back(item);
  }
  return merged;
}

Json merge_memories(const Json& personal, const Json& repo) {
  return merge_by_key(personal, repo, [](const Json& row) { return memory_key(row); });
}

Json merge_skills(const Json& personal, const Json& repo) {
  // The index below is built before merge_by_key runs its own check, so a repository value that is
  // not a list has to be refused here first.
  check_list(repo, "repo");
  std::unordered_map<std::string, const Json*> repo_by_slug;
  for (const Json& skill : repo) {
    std::string slug = skill_slug(skill);
    // Assignment lets a later skill replace an earlier one of the same slug. The pointers refer
    // into `repo`, which stays unchanged for the whole call.
    if (!slug.empty()) repo_by_slug[slug] = &skill;
  }
  auto on_shadow = [&](const std::string& slug, const Json& skill) {
    const Json* source = core::find(skill, "source");
    std::string personal_source = source ? core::py_str(*source) : "personal";
    auto found = repo_by_slug.find(slug);
    std::string winner = found == repo_by_slug.end() ? "project" : repo_source(*found->second);
    logger().warning("personal skill '" + slug + "' (source=" + personal_source +
                     ") is shadowed by a repo skill of the same slug (source=" + winner +
                     ") — the repo version wins");
  };
  return merge_by_key(personal, repo, skill_slug, on_shadow);
}

Json merge_docs(const Json& personal, const Json& repo) {
  return merge_by_key(personal, repo, doc_slug);
}

Json merge_rules_list(const Json& personal, const Json& repo) {
  return merge_by_key(personal, repo, rule_key);
}

Json merge_rule_sections(const Json& personal, const Json& repo) {
  if (!personal.is_object() || !repo.is_object()) {
    throw std::invalid_argument("rule sections: expected two mappings, got " +
                                std::string(core::py_type_name(personal)) + " and " + std::string(core::py_type_name(repo)));
  }
  auto value_of = [](const Json& document, const std::string& section) {
    const Json* value = core::find(document, section);
    return value && core::py_truthy(*value) ? *value : Json::object();
  };
  auto merge_section = [&](const std::string& section) {
    Json mine = value_of(personal, section);
    Json theirs = value_of(repo, section);
    // With personal {"a": 1} and repository "text" the result is "text". With personal "text" and
    // no repository value, `theirs` is an empty map, so the personal text is kept.
    if (!mine.is_object() || !theirs.is_object()) return core::py_truthy(theirs) ? theirs : mine;
    // Linear in the rules: an ordered object's own lookup walks its members.
    core::JsonObjectBuilder merged;
    merged.reserve(mine.size() + theirs.size());
    // Personal {a: 1, b: 2} under repository {b: 3, c: 4} gives {a: 1, b: 3, c: 4}; swapping the
    // two loops would let personal entries win.
    for (const auto& [slug, entry] : mine.items()) merged.set(slug, entry);
    for (const auto& [slug, entry] : theirs.items()) merged.set(slug, entry);
    return merged.take();
  };
  Json sections = Json::object();
  for (const auto& [section, value] : repo.items()) sections[section] = merge_section(section);
  for (const auto& [section, value] : personal.items()) {
    // Sections present on both sides were already merged in the first loop, so only personal-only
    // ones are added here, after the repository's.
    if (!repo.contains(section)) sections[section] = merge_section(section);
  }
  return sections;
}

}  // namespace trelbo::services::context_merge
