#pragma once
// Monitor data: which architecture elements and rules a file, a plan or a change
// touches, read from the platform's cached map, rules and state documents.
//
// The map document (`trelbomap.yaml`) names the files of each element under the
// element's dot path (category path and slug joined by "."); the rules document
// (`trelborules.yaml`) reaches files by element scope and by file pattern; the
// state document (`trelbostate.yaml`) describes the elements. These functions
// index the first two by file and answer lookups from the indexes: an exact
// lookup is one hash probe, a shortened path one probe of the suffix table, a new
// file one probe per directory level. The indexes are immutable once built, so
// any number of threads may read one.
//
// Everything here is pure except impact_for_files (which reads the cache) and
// derive_staged_impact (which also runs git): nothing prints, logs or writes, and
// failures answer nothing or an empty result.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services::watch_data {

using core::Json;

// --- Insertion-ordered map ------------------------------------------------------------

// A map that keeps its keys in the order they were first inserted.
template <class Value>
class Ordered {
 public:
  // The value under key, inserted (at the end, default-constructed) when new.
  Value& operator[](const std::string& key) {
    auto [it, inserted] = index_.try_emplace(key, items_.size());
    if (inserted) items_.emplace_back(key, Value{});
    return items_[it->second].second;
  }
  const Value* find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, Value>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// --- Path keys ------------------------------------------------------------------------

// The keys of a file index (paths exactly as the map writes them, directories with
// their trailing "/"), in insertion order, with the tables that answer the three
// kinds of lookup without scanning the keys. The keys' bytes lie in one block and
// the exact table is open-addressed, so an index of 50,000 paths is a handful of
// allocations, not a few per path.
class PathKeys {
 public:
  PathKeys() = default;
  PathKeys(const PathKeys& other);
  PathKeys& operator=(const PathKeys& other);
  PathKeys(PathKeys&&) = default;
  PathKeys& operator=(PathKeys&&) = default;

  // The position of key, appended when new.
  std::size_t add(std::string_view key);
  // Room for this many keys in all, and for key_bytes of their texts.
  void reserve(std::size_t keys, std::size_t key_bytes = 0);
  std::optional<std::size_t> find(std::string_view key) const;
  // Positions of the keys that end with "/" followed by path, ascending.
  std::vector<std::size_t> ending_with(std::string_view path) const;
  // Positions of the directory keys (ending with "/") that path begins with,
  // ascending.
  std::vector<std::size_t> directories_holding(std::string_view path) const;

  // Valid until the next add.
  std::string_view operator[](std::size_t position) const {
    return std::string_view(bytes_).substr(starts_[position], starts_[position + 1] - starts_[position]);
  }
  std::size_t size() const { return hashes_.size(); }

  // The positions in the order of their keys read backwards (what ending_with
  // searches), sorted at the first call.
  const std::vector<std::uint32_t>& ending_order() const { return by_ending(); }
  // Takes an order kept from ending_order() of these same keys, sparing the sort;
  // false (and nothing taken) unless it is every position once, in that order.
  bool adopt_ending_order(std::vector<std::uint32_t> order);

 private:
  // The slot of key in the exact table: the one holding it, or the empty one
  // where it would go.
  std::size_t slot_of(std::string_view key, std::size_t hash) const;
  void grow_table(std::size_t slots);
  // The positions in the order of their keys read backwards, so that the keys
  // ending with a text stand together: one sort, done at the first ending_with
  // (many views never ask), instead of a table entry per "/" of every key.
  const std::vector<std::uint32_t>& by_ending() const;

  std::string bytes_;                         // every key, one after another
  std::vector<std::size_t> starts_{0};        // key i is bytes_[starts_[i], starts_[i + 1])
  std::vector<std::size_t> hashes_;           // by position
  std::vector<std::uint32_t> slots_;          // position + 1, or 0 for an empty slot
  struct Endings {
    std::once_flag sorted;
    std::atomic<bool> ready = false;
    std::vector<std::uint32_t> positions;
  };
  std::unique_ptr<Endings> endings_ = std::make_unique<Endings>();
};

// --- Map file index -------------------------------------------------------------------

// The dot paths of the elements of one path of a FileToElements, in map order:
// a view, valid while that index is neither changed nor destroyed.
class ElementList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    iterator() = default;
    iterator(const ElementList* list, std::size_t at) : list_(list), at_(at) {}
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const ElementList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  ElementList(const std::deque<std::string>& names, std::uint32_t first, const std::vector<std::uint32_t>* more)
      : names_(&names), first_(first), more_(more) {}
  std::size_t size() const { return more_ ? 1 + more_->size() : 1; }
  bool empty() const { return false; }
  const std::string& operator[](std::size_t at) const { return (*names_)[at == 0 ? first_ : (*more_)[at - 1]]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  std::vector<std::string> to_vector() const { return {begin(), end()}; }

 private:
  const std::deque<std::string>* names_;
  std::uint32_t first_;
  const std::vector<std::uint32_t>* more_;  // the elements after the first, or nullptr
};

// File path to the dot paths of the elements whose entries name it: keys in the
// order the map first names them, each list in map order, never empty, an element
// listed twice when it names the path twice. Each dot path is stored once, however
// many paths its element names.
class FileToElements {
 public:
  FileToElements() = default;
  FileToElements(const FileToElements& other);
  FileToElements& operator=(const FileToElements& other);
  FileToElements(FileToElements&&) = default;
  FileToElements& operator=(FileToElements&&) = default;

  void append(std::string_view path, std::string_view dot_path);
  // Room for this many paths in all, and for key_bytes of their texts.
  void reserve(std::size_t paths, std::size_t key_bytes = 0) {
    keys_.reserve(paths, key_bytes);
    first_.reserve(paths);
    more_.reserve(paths);
  }

  // The list stored for path, or nothing.
  std::optional<ElementList> find(std::string_view path) const;
  const PathKeys& keys() const { return keys_; }
  // See PathKeys::adopt_ending_order.
  bool adopt_ending_order(std::vector<std::uint32_t> order) { return keys_.adopt_ending_order(std::move(order)); }
  ElementList elements_at(std::size_t position) const {
    return {names_, first_[position], more_[position] ? &extra_[more_[position] - 1] : nullptr};
  }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.size() == 0; }
  // {path: [dot path, ...]} in index order.
  Json to_json() const;

 private:
  std::uint32_t name_id(std::string_view dot_path);

  PathKeys keys_;
  std::deque<std::string> names_;                            // each dot path once
  std::unordered_map<std::string_view, std::uint32_t> ids_;  // views into names_
  std::uint32_t last_id_ = 0;                                // the name the last append gave
  std::vector<std::uint32_t> first_;                         // by position: its first element
  std::vector<std::uint32_t> more_;                          // by position: 1 + its place in extra_, or 0
  std::vector<std::vector<std::uint32_t>> extra_;            // the elements after the first
};

// The document's top-level mapping; an empty mapping for an empty document (no
// content, only comments, a bare "---", an explicit null); nullopt when the file is
// missing or unreadable, not UTF-8, not valid YAML, holds more than one document
// or a refused tag, or holds something other than a mapping.
std::optional<Json> load_yaml_safe(const std::filesystem::path& path);
// The same for a document's text.
std::optional<Json> yaml_mapping_of(std::string_view text);

// The file-to-elements index of a map document (a mapping). `metadata`, keys
// holding ".relationships." and values that are not lists contribute nothing; an
// entry is a mapping with a `file` text or the path text itself.
FileToElements build_file_to_elements(const Json& map_data);

// How a path reached the lookup: as a person typed it (maybe a tail of the real
// path), or whole, from the repository root (git's own path, or one checked on disk).
enum class PathForm { as_typed, whole };

// The dot paths of a file: the exact key's list as stored; else, each dot path once,
// those of every key ending with "/" + filepath (only for a path as typed: a whole path never
// borrows the elements of a longer one that merely ends the same way); else those
// of every directory key the path begins with. Empty when nothing matches.
// Case-sensitive, no normalisation.
std::vector<std::string> lookup_elements(std::string_view filepath, const FileToElements& file_to_elements,
                                         PathForm form = PathForm::as_typed);

// The value at a dot path (split at every "."; empty segments count) inside nested
// mappings, or nullptr when a segment is missing, a value on the way is not a
// mapping, or the value found is null. Points into data.
const Json* resolve_dot_path(const Json& data, std::string_view path);

// --- Rules file index -----------------------------------------------------------------

// One rule as the impact views show it.
struct RuleInfo {
  std::string slug;
  std::string type;   // "principle", "adr", "check", "invariant", "constraint", "guardrail"
  std::string label;  // description, else title, else slug; at most 80 characters

  Json to_json() const;  // {"slug", "type", "label"}
  bool operator==(const RuleInfo&) const = default;
};

// The rules document sections read, in order, with the type of their rules.
inline constexpr std::pair<std::string_view, std::string_view> RULE_SECTIONS[] = {
    {"principles", "principle"}, {"adrs", "adr"},               {"checks", "check"},
    {"invariants", "invariant"}, {"constraints", "constraint"}, {"guardrails", "guardrail"},
};

// Mapped path to the rules that reach it, in section then document order, each
// rule once per path. Keys stand in the order of the file-to-elements index.
class FileToRules {
 public:
  void append(std::string_view path, RuleInfo rule);

  const std::vector<RuleInfo>* find(std::string_view path) const;
  const PathKeys& keys() const { return keys_; }
  const std::vector<RuleInfo>& rules_at(std::size_t position) const { return rules_[position]; }
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.size() == 0; }
  Json to_json() const;

 private:
  PathKeys keys_;
  std::vector<std::vector<RuleInfo>> rules_;
};

// The file-to-rules index of a rules document (a mapping) over the mapped paths. A
// rule reaches the paths of the elements its `scope` names exactly, and every
// mapped path (files and directory entries) that one of its `applicable_files`
// matches as a wildcard (core::fnmatch) or contains as plain text. Sections,
// rules, scopes and patterns of the wrong kind are skipped.
FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements);

// The same index over only the mapped paths that lookups of `paths` read (each
// path's own key and the keys ending with "/" + it), so the rules are matched
// against those alone: lookup_rules and find answer for those paths what they
// answer over the whole index.
FileToRules build_file_to_rules_for(const Json& rules_data, const FileToElements& file_to_elements,
                                    const std::vector<std::string>& paths);

// The rules of a file: the exact key's list as stored; else the rules of every key
// ending with "/" + filepath, each slug once (the first met). No directory stage.
std::vector<RuleInfo> lookup_rules(std::string_view filepath, const FileToRules& file_to_rules);

// --- Element naming and tree ----------------------------------------------------------

// The label of an element: the last segment of its dot path with "-" and "_" made
// spaces, in title case (auth_service: "Auth Service", oauth2client: "Oauth2Client").
std::string get_element_display_name(std::string_view dot_path);

// The dot path of the element's parent: its category path and the `parent` slug of
// its state entry; nullopt for a bare slug, an entry that is missing or not a
// mapping, and a `parent` that is absent, empty, not text or the text "null".
std::optional<std::string> get_element_parent(std::string_view dot_path, const Json& state_data);

struct TreeEntry {
  std::string dot_path;
  int depth = 0;
  bool operator==(const TreeEntry&) const = default;
};

// The elements as a tree, depth first: parents before their children, siblings
// sorted by dot path. Only parents among the given elements link; an element whose
// parent chain loops (its own parent included) has its link dropped, so the loop's
// members are roots and nothing given is left out. A dot path given twice appears
// twice, each time with its subtree.
std::vector<TreeEntry> build_element_tree(const std::vector<std::string>& dot_paths, const Json& state_data);

// --- State elements and fact filtering ------------------------------------------------

inline constexpr std::size_t MIN_STEM_LEN = 4;
inline constexpr std::size_t MIN_FACT_OVERLAP = 3;
inline constexpr std::string_view SIMILARITY_CATEGORIES[] = {"architecture", "services", "capabilities",
                                                              "surface_area", "data_flows"};

// The words of text for overlap tests: lower-cased, split at every run of
// characters other than a-z and 0-9, words under 3 characters and stop words
// dropped, each word stemmed.
std::set<std::string> tokenize(std::string_view text);
// The word without the first of the known suffixes whose removal leaves at least
// MIN_STEM_LEN characters; the word itself when none does.
std::string stem(std::string_view word);
// True for the words tokenize drops.
bool is_stop_word(std::string_view word);

// {dot path: [fact, ...]} for the given elements: the text facts of each element's
// state entry that share at least MIN_FACT_OVERLAP tokens with source_tokens, in
// stored order; elements without such a fact are left out.
Json filter_facts_by_tokens(const std::set<std::string>& source_tokens, const std::vector<std::string>& dot_paths,
                            const Json& state_data);

// {dot path: {"description", "facts"}} for every entry of the similarity
// categories, then of data_model.entities, in document order.
Json collect_state_elements(const Json& state_data);

// --- Plan path extraction -------------------------------------------------------------

// The file extensions a plan's paths are recognised by.
inline constexpr std::string_view FILE_EXTENSIONS[] = {
    ".py",   ".ts",  ".tsx",  ".js",   ".jsx",    ".yaml", ".yml",   ".json", ".toml", ".cfg", ".ini",
    ".sql",  ".go",  ".rs",   ".java", ".kt",     ".rb",   ".php",   ".sh",   ".bash", ".zsh", ".css",
    ".scss", ".html", ".svelte", ".vue", ".swift", ".c",    ".cpp",  ".h",    ".hpp"};

// The file paths a Markdown plan names, sorted, without repeats: web addresses are
// removed first; a path ends in one of FILE_EXTENSIONS at a word boundary; leading
// "/", "./" and "../" are stripped (a hidden directory keeps its dot); a path that
// is the "/"-tail of another one named is dropped.
std::vector<std::string> extract_file_paths_from_plan(std::string_view content);
// The paths that no other path of the set ends with "/" + it, sorted.
std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths);

// --- Plan and staged-change impact ----------------------------------------------------

inline constexpr std::size_t MAX_DIR_ELEMENTS = 5;

struct PlanImpact {
  Ordered<std::set<std::string>> touched;  // dot path -> given paths, first touched first
  Ordered<RuleInfo> triggered_rules;       // slug -> the rule met last, first met first
  std::set<std::string> unmapped;          // paths no element claims
};

// Looks every path up in both indexes (rules for mapped and unmapped paths alike).
PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths, const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules);

struct Suggestions {
  Ordered<std::vector<std::string>> suggested;  // dot path -> sorted unmapped paths
  std::set<std::string> remaining;              // unmapped paths without a suggestion
};

// Elements for unmapped paths from the mapped entries of the same directory (the
// text before the last "/"): all of that directory's elements when it has at most
// MAX_DIR_ELEMENTS, else the one counted most (the first counted on a tie).
Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements);

// What a set of changed files touches.
struct Impact {
  Ordered<std::set<std::string>> affected_elements;
  Ordered<RuleInfo> applicable_rules;
  std::vector<std::string> unmapped_files;  // sorted
  bool has_map = false;                     // the result comes from an analysis against a map

  // {"affected_elements": {dot path: [sorted paths]}, "applicable_rules": {slug:
  // rule}, "unmapped_files": [...], "has_map": bool}.
  Json to_json() const;
};

// The impact of the files against the repository's cached map and rules. Empty
// (has_map false) for no files (the cache is not read), no usable map, or any
// failure. The indexes of a cache are built once per load of its documents and
// kept while the map and rules files stay as they were.
Impact impact_for_files(const std::filesystem::path& repo_root, const std::vector<std::string>& files);
// Builds (or keeps) the indexes impact_for_files reads for the repository, so a
// caller can have them ready while it asks git which files changed. Never fails.
void prepare_impact_cache(const std::filesystem::path& repo_root);

struct StagedImpact {
  Impact impact;
  std::vector<std::string> staged_files;        // as git lists them, in git's order
  std::optional<std::string> staged_diff_hash;  // the attestation binding's hash

  // Impact::to_json() followed by "staged_files" and "staged_diff_hash" (null).
  Json to_json() const;
};

// The impact of what is staged in the repository. Git runs at most 10 seconds per
// query; outside a repository, or when git fails, nothing is staged.
StagedImpact derive_staged_impact(const std::filesystem::path& repo_root);

}  // namespace trelbo::services::watch_data
