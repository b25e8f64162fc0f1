#pragma once
// The enforcement index: a derived file beside the rules cache holding what the
// hooks read of it (the process section, as the cache reader sees it, and the rule
// count the session-start line prints), the whole document the rules views and the
// MCP tool read, in JSON, so neither a hook nor a view parses the YAML, and the last
// text a reader made of the document (the MCP tool's listing) under its key.
//
// It is keyed to the cache's size, modification time and SHA-256. A missing, stale
// or unreadable index is not trusted: the reader falls back to the YAML (and writes
// the index again for the next call), with the same answer. It lives under
// `.trelbo/.platform/` (never committed) and is written atomically.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace trelbo::services::rules_index {

namespace fs = std::filesystem;
using core::Json;

// The rules cache as the hooks read it: the process section alone.
struct ProcessView {
  // {"process": <section>} when the cache holds one, {} for a mapping without it,
  // null for no cache or a document that is not a mapping.
  Json document;
  bool unreadable = false;  // a file is there but could not be read or parsed
  // Unreadable for its size alone: a hook never reads a cache past
  // MAX_HOOK_DOCUMENT_BYTES itself, and no index matched it.
  bool oversize = false;
  bool document_read = true;  // false: only the digest was read
  Json digest;                // what the digest function made of the document
};

// What a reader derives from the process view once per cache, kept in the index's
// header so that its common question needs neither the YAML nor the whole view.
using Digest = std::function<Json(const ProcessView&)>;

// The rules cache as the session-start line counts it.
struct RuleCount {
  std::optional<long long> count;  // rules over the rule sections; nothing when unknown
  bool unreadable = false;
};

// The whole rules cache document, as the rules views read it.
struct RulesDocument {
  Json document;            // null for no cache, or one that could not be read
  bool unreadable = false;  // a file is there but is no YAML
};

// The largest rules cache a hook reads itself. Parsing more on a shell call would
// cost the agent more than the hook's time; a larger cache is read once by the
// refresh, into the index, which the hooks then read whatever the cache's size.
inline constexpr std::uint64_t MAX_HOOK_DOCUMENT_BYTES = 10'000'000;

fs::path index_path(const fs::path& cache_dir);

// The process view of the rules cache at `rules_path`, through the index when it
// matches the cache. With a digest function the view carries its digest (`digest`
// names it in the header: a change of the function is a new name); with
// `digest_suffices`, a view taken from the index leaves the document unread.
ProcessView process_view(const fs::path& rules_path, const std::string& digest_name = {}, const Digest& digest = {},
                         bool digest_suffices = false);

// The rule count of the rules cache at `rules_path`, through the index when it
// matches the cache; a missing cache is no count and not unreadable.
RuleCount rule_count(const fs::path& rules_path);

// The whole document of the rules cache at `rules_path`, through the index when it
// matches the cache (a JSON line, not the YAML); a missing cache is a null document.
RulesDocument rules_document(const fs::path& rules_path);

// A text made from the whole document and from what else its maker reads, which
// `key` names; an empty key keeps nothing.
struct DocumentText {
  std::string text;
  bool unreadable = false;  // the document the text was made from could not be read
};
using TextMaker = std::function<std::string(const RulesDocument&)>;

// The text `make` makes of the whole document of the rules cache at `rules_path`.
// The index keeps the last one made beside the document, under its key: while the
// index matches the cache, a reader giving the same key takes the text as it was
// made, reading neither the YAML nor the document.
DocumentText document_text(const fs::path& rules_path, const std::string& key, const TextMaker& make);

// Writes the index of the cache at `rules_path` from its YAML, whatever its size
// (removes it when there is no cache). Never throws; false when the index could
// not be written.
bool rebuild(const fs::path& rules_path);

// True when the index was taken from the cache at `rules_path` as it stands.
bool index_matches(const fs::path& rules_path);

}  // namespace trelbo::services::rules_index
