#pragma once
// The user's personal context layered under the repository's: for rules, memories,
// skills and docs, an item of the repository shadows a personal item of the same
// identity, and every item without such a collision survives.
//
// Every merge takes the personal side first and the repository side second, reads no
// file and changes neither input. Results are deterministic: repository items first,
// then the surviving personal ones, each in input order; sectioned rules list the
// repository's sections first, then the personal-only ones. Callers truncate what
// they show (the rule context is cut at 9000 characters), so the order decides what
// an agent sees.
//
// Only a shadowed personal skill is reported, as a warning on the logging facility;
// shadowed memories, docs and rule rows are dropped silently.
#include <functional>
#include <string>

#include "core/json.hpp"

namespace trelbo::services::context_merge {

using core::Json;

// The identity of an item; empty text means the item is unkeyed and always kept.
using KeyFn = std::function<std::string(const Json& item)>;
// Told about each personal item a repository item shadows.
using ShadowFn = std::function<void(const std::string& key, const Json& item)>;

// The engine under the list merges: every repository item (blank keys and repeated
// keys included), then each personal item whose key is blank or absent from the
// repository, in order. Personal items are never compared with one another. `key_fn`
// is called once per item, repository items first. Both lists must be arrays whose
// items are maps or null; anything else throws std::invalid_argument naming the kind
// found. Errors from `key_fn` and `on_shadow` propagate.
Json merge_by_key(const Json& personal, const Json& repo, const KeyFn& key_fn,
                  const ShadowFn& on_shadow = {});

// Memory rows, keyed by the memory key (contextType "memory:<key>", else `key`).
// A null row throws.
Json merge_memories(const Json& personal, const Json& repo);

// Skill records, keyed by the safe skill slug; a record whose slug cannot be had
// (unsafe, malformed, null) is unkeyed and kept. Each shadowed personal skill logs
// "personal skill '<slug>' (source=<personal source>) is shadowed by a repo skill of
// the same slug (source=<repo source>) — the repo version wins" at warning level,
// the repository source being the last repository skill of that slug's `source`,
// else its metadata `scope`, else "project". Never fails on a malformed skill.
Json merge_skills(const Json& personal, const Json& repo);

// Doc records, keyed by what follows "doc:" in contextType (case-sensitive); other
// docs are unkeyed. A null doc, or a contextType that is not text, throws.
Json merge_docs(const Json& personal, const Json& repo);

// Flat rule rows, keyed by ruleType, a tab and name in their plain text form ("None"
// when missing or null), so every row is keyed. A null row throws.
Json merge_rules_list(const Json& personal, const Json& repo);

// Sectioned rules documents (section name to a map of entry slug to entry). A section
// that is a map on both sides is the personal entries with the repository's applied
// over them (a replaced entry keeps the personal position, new ones follow in
// repository order); when either side is not a map, the repository value is taken
// whole when set, else the personal one. Missing, null, empty or false values count
// as an empty map. Sections: the repository's in order, then those only the personal
// document has. Both arguments must be maps (std::invalid_argument otherwise).
Json merge_rule_sections(const Json& personal, const Json& repo);

}  // namespace trelbo::services::context_merge
