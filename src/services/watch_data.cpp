#include "services/watch_data.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/diff_hash.hpp"
#include "core/fnmatch.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "mcp_server/cache.hpp"
#include "paths.hpp"
#include "services/constraint_checker.hpp"
#include "services/map_index.hpp"

namespace trelbo::services::watch_data {

namespace fs = std::filesystem;

namespace {

bool is_nonempty_text(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

template <class Item>
bool holds(const std::vector<Item>& items, const Item& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// --- Path keys ------------------------------------------------------------------------

PathKeys::PathKeys(const PathKeys& other) {
  reserve(other.size());
  for (std::size_t at = 0; at < other.size(); ++at) add(other[at]);
}

PathKeys& PathKeys::operator=(const PathKeys& other) {
  if (this != &other) {
    PathKeys copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PathKeys::reserve(std::size_t keys, std::size_t key_bytes) {
  bytes_.reserve(key_bytes);
  starts_.reserve(keys + 1);
  hashes_.reserve(keys);
  // At most half the slots in use keeps the probes short.
  if (slots_.size() < 2 * keys) grow_table(std::bit_ceil(2 * keys));
}

std::size_t PathKeys::slot_of(std::string_view key, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0 || (hashes_[held - 1] == hash && (*this)[held - 1] == key)) return slot;
  }
}

void PathKeys::grow_table(std::size_t slots) {
  slots_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t at = 0; at < hashes_.size(); ++at) {
    std::size_t slot = hashes_[at] & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(at + 1);
  }
}

std::size_t PathKeys::add(std::string_view key) {
  if (2 * (size() + 1) > slots_.size()) grow_table(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const std::size_t slot = slot_of(key, hash);
  if (slots_[slot] != 0) return slots_[slot] - 1;
  const std::size_t position = size();
  bytes_.append(key);
  starts_.push_back(bytes_.size());
  hashes_.push_back(hash);
  slots_[slot] = static_cast<std::uint32_t>(position + 1);
  if (!endings_ || endings_->ready) endings_ = std::make_unique<Endings>();  // sorted without this key
  return position;
}

std::optional<std::size_t> PathKeys::find(std::string_view key) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t held = slots_[slot_of(key, std::hash<std::string_view>{}(key))];
  if (held == 0) return std::nullopt;
  return held - 1;
}

namespace {

// The order of texts read backwards, byte by byte. Eight bytes are compared at
// once: loaded little-endian, the byte nearest the text's end is the word's most
// significant, so the words compare as the bytes read backwards do.
bool ends_before(std::string_view a, std::string_view b) {
  static_assert(std::endian::native == std::endian::little);
  std::size_t i = a.size();
  std::size_t j = b.size();
  while (i >= 8 && j >= 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i - 8, 8);
    std::memcpy(&y, b.data() + j - 8, 8);
    if (x != y) return x < y;
    i -= 8;
    j -= 8;
  }
  for (; i > 0 && j > 0; --i, --j) {
    const auto x = static_cast<unsigned char>(a[i - 1]);
    const auto y = static_cast<unsigned char>(b[j - 1]);
    if (x != y) return x < y;
  }
  return i == 0 && j > 0;
}

// The key read backwards and cut to the ending's length, against the ending read
// backwards: below, equal (the key ends with it) or above, in the order above.
int compare_ending(std::string_view key, std::string_view ending) {
  const std::size_t common = std::min(key.size(), ending.size());
  for (std::size_t i = 1; i <= common; ++i) {
    const auto a = static_cast<unsigned char>(key[key.size() - i]);
    const auto b = static_cast<unsigned char>(ending[ending.size() - i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return key.size() < ending.size() ? -1 : 0;
}

}  // namespace

const std::vector<std::uint32_t>& PathKeys::by_ending() const {
  static const std::vector<std::uint32_t> none;
  if (!endings_) return none;  // moved from
  std::call_once(endings_->sorted, [this] {
    std::vector<std::pair<std::string_view, std::uint32_t>> keys;
    keys.reserve(size());
    for (std::size_t at = 0; at < size(); ++at) keys.emplace_back((*this)[at], static_cast<std::uint32_t>(at));
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return ends_before(a.first, b.first); });
    std::vector<std::uint32_t>& positions = endings_->positions;
    positions.reserve(keys.size());
    for (const auto& [key, at] : keys) positions.push_back(at);
    endings_->ready = true;
  });
  return endings_->positions;
}

bool PathKeys::adopt_ending_order(std::vector<std::uint32_t> order) {
  if (!endings_ || order.size() != size()) return false;
  if (endings_->ready) return endings_->positions == order;
  // The keys differ from each other, so a strictly rising order holds each once.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= size()) return false;
    if (i > 0 && !ends_before((*this)[order[i - 1]], (*this)[order[i]])) return false;
  }
  bool adopted = false;
  std::call_once(endings_->sorted, [&] {
    endings_->positions = std::move(order);
    endings_->ready = true;
    adopted = true;
  });
  return adopted;
}

std::vector<std::size_t> PathKeys::ending_with(std::string_view path) const {
  const std::string ending = "/" + std::string(path);
  const std::vector<std::uint32_t>& sorted = by_ending();
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), ending, [this](std::uint32_t at, const std::string& text) {
    return compare_ending((*this)[at], text) < 0;
  });
  const auto last = std::upper_bound(first, sorted.end(), ending, [this](const std::string& text, std::uint32_t at) {
    return compare_ending((*this)[at], text) > 0;
  });
  std::vector<std::size_t> positions(first, last);
  std::sort(positions.begin(), positions.end());
  return positions;
}

std::vector<std::size_t> PathKeys::directories_holding(std::string_view path) const {
  // A key equal to a prefix of path that ends with "/" is a directory key.
  std::vector<std::size_t> positions;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (const std::optional<std::size_t> found = find(path.substr(0, slash + 1))) positions.push_back(*found);
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

// --- Map file index -------------------------------------------------------------------

FileToElements::FileToElements(const FileToElements& other) {
  reserve(other.size());
  for (std::size_t position = 0; position < other.size(); ++position) {
    for (const std::string& element : other.elements_at(position)) append(other.keys()[position], element);
  }
}

FileToElements& FileToElements::operator=(const FileToElements& other) {
  if (this != &other) {
    FileToElements copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::uint32_t FileToElements::name_id(std::string_view dot_path) {
  // A map names an element's files one after another: most appends repeat the
  // element before.
  if (last_id_ < names_.size() && names_[last_id_] == dot_path) return last_id_;
  if (auto found = ids_.find(dot_path); found != ids_.end()) return last_id_ = found->second;
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(dot_path);
  ids_.emplace(names_.back(), id);
  return last_id_ = id;
}

void FileToElements::append(std::string_view path, std::string_view dot_path) {
  const std::uint32_t id = name_id(dot_path);
  const std::size_t position = keys_.add(path);
  if (position == first_.size()) {
    first_.push_back(id);
    more_.push_back(0);
    return;
  }
  if (more_[position] == 0) {
    extra_.emplace_back();
    more_[position] = static_cast<std::uint32_t>(extra_.size());
  }
  extra_[more_[position] - 1].push_back(id);
}

std::optional<ElementList> FileToElements::find(std::string_view path) const {
  const std::optional<std::size_t> position = keys_.find(path);
  if (!position) return std::nullopt;
  return elements_at(*position);
}

Json FileToElements::to_json() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < size(); ++i) out[std::string(keys_[i])] = elements_at(i).to_vector();
  return out;
}

std::optional<Json> load_yaml_safe(const fs::path& path) {
  const std::optional<std::string> text = core::read_file(path);
  if (!text) return std::nullopt;
  return yaml_mapping_of(*text);
}

std::optional<Json> yaml_mapping_of(std::string_view text) {
  try {
    Json document = core::yaml_load(text);
    if (document.is_null()) return Json::object();
    if (document.is_object()) return document;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

FileToElements build_file_to_elements(const Json& map_data) {
  FileToElements index;
  if (!map_data.is_object()) return index;
  for (const auto& [element, entries] : map_data.items()) {
    if (element == "metadata" || element.find(".relationships.") != std::string::npos) continue;
    if (!entries.is_array()) continue;
    for (const Json& entry : entries) {
      const Json* path = entry.is_object() ? core::find(entry, "file") : entry.is_string() ? &entry : nullptr;
      if (path && is_nonempty_text(*path)) index.append(path->get_ref<const std::string&>(), element);
    }
  }
  return index;
}

namespace {

// The values of the keys at positions, each once, in order.
template <class Item, class Lists>
void collect_new(std::vector<Item>& out, const std::vector<std::size_t>& positions, const Lists& lists_at) {
  for (std::size_t position : positions) {
    for (const Item& item : lists_at(position)) {
      if (!holds(out, item)) out.push_back(item);
    }
  }
}

}  // namespace

std::vector<std::string> lookup_elements(std::string_view filepath, const FileToElements& file_to_elements,
                                         PathForm form) {
  const auto lists_at = [&](std::size_t position) { return file_to_elements.elements_at(position); };
  if (const std::optional<ElementList> exact = file_to_elements.find(filepath)) return exact->to_vector();
  std::vector<std::string> result;
  if (form == PathForm::as_typed) {
    collect_new(result, file_to_elements.keys().ending_with(filepath), lists_at);
    if (!result.empty()) return result;
  }
  collect_new(result, file_to_elements.keys().directories_holding(filepath), lists_at);
  return result;
}

const Json* resolve_dot_path(const Json& data, std::string_view path) {
  const Json* current = &data;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (!current->is_object()) return nullptr;
    current = core::find(*current, segment);
    if (!current) return nullptr;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return current->is_null() ? nullptr : current;
}

// --- Rules file index -----------------------------------------------------------------

Json RuleInfo::to_json() const { return Json::object({{"slug", slug}, {"type", type}, {"label", label}}); }

void FileToRules::append(std::string_view path, RuleInfo rule) {
  const std::size_t position = keys_.add(path);
  if (position == rules_.size()) rules_.emplace_back();
  rules_[position].push_back(std::move(rule));
}

const std::vector<RuleInfo>* FileToRules::find(std::string_view path) const {
  const std::optional<std::size_t> position = keys_.find(path);
  return position ? &rules_[*position] : nullptr;
}

Json FileToRules::to_json() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < size(); ++i) {
    Json list = Json::array();
    for (const RuleInfo& rule : rules_[i]) list.push_back(rule.to_json());
    out[std::string(keys_[i])] = std::move(list);
  }
  return out;
}

namespace {

constexpr std::size_t MAX_LABEL_CHARS = 80;

// The text a label shows for a field: a text as it is, another truthy value in its
// text form; nullopt for what Python would find false.
std::optional<std::string> label_text(const Json* value) {
  if (!value || !core::py_truthy(*value)) return std::nullopt;
  return value->is_string() ? value->get<std::string>() : core::py_str(*value);
}

std::string rule_label(const std::string& slug, const Json& rule) {
  std::string label = label_text(core::find(rule, "description"))
                          .value_or(label_text(core::find(rule, "title")).value_or(slug));
  if (core::py_len(label) > MAX_LABEL_CHARS) label = core::py_prefix(label, MAX_LABEL_CHARS - 3) + "...";
  return label;
}

// What a rule's applicable_files entry reaches: a wildcard match or a plain
// substring of a mapped path.
class FilePattern {
 public:
  explicit FilePattern(const std::string& text) : text_(text), wildcard_(text) {}
  bool reaches(std::string_view path) const {
    return path.find(text_) != std::string::npos || wildcard_.matches(path);
  }

 private:
  std::string text_;
  core::FnmatchPattern wildcard_;
};

// Which of the candidate paths (positions in the file-to-elements index) a rule
// reaches, by candidate. by_element: element to the candidates holding its paths.
std::vector<bool> reached_candidates(const Json& rule, const FileToElements& files,
                                     const std::vector<std::size_t>& candidates,
                                     const std::unordered_map<std::string, std::vector<std::size_t>>& by_element) {
  std::vector<bool> reached(candidates.size(), false);
  if (const Json* scope = core::find(rule, "scope"); scope && scope->is_array()) {
    for (const Json& element : *scope) {
      if (!element.is_string()) continue;
      auto found = by_element.find(element.get_ref<const std::string&>());
      if (found == by_element.end()) continue;
      for (std::size_t candidate : found->second) reached[candidate] = true;
    }
  }
  if (const Json* patterns = core::find(rule, "applicable_files"); patterns && patterns->is_array()) {
    for (const Json& entry : *patterns) {
      if (!is_nonempty_text(entry)) continue;
      const FilePattern pattern(entry.get_ref<const std::string&>());
      for (std::size_t candidate = 0; candidate < candidates.size(); ++candidate) {
        if (!reached[candidate] && pattern.reaches(files.keys()[candidates[candidate]])) reached[candidate] = true;
      }
    }
  }
  return reached;
}

// The file-to-rules index over the candidate positions (ascending).
FileToRules rules_over(const Json& rules_data, const FileToElements& file_to_elements,
                       const std::vector<std::size_t>& candidates) {
  // Element to its candidates, each candidate once.
  std::unordered_map<std::string, std::vector<std::size_t>> by_element;
  for (std::size_t candidate = 0; candidate < candidates.size(); ++candidate) {
    for (const std::string& element : file_to_elements.elements_at(candidates[candidate])) {
      std::vector<std::size_t>& held = by_element[element];
      if (held.empty() || held.back() != candidate) held.push_back(candidate);
    }
  }

  // Rules per candidate in rule order; the index then takes the paths in the
  // order of the file-to-elements index.
  std::vector<std::vector<RuleInfo>> rules_of(candidates.size());
  if (rules_data.is_object()) {
    for (const auto& [section, type] : RULE_SECTIONS) {
      const Json* rules = core::find(rules_data, section);
      if (!rules || !rules->is_object()) continue;
      for (const auto& [slug, rule] : rules->items()) {
        if (!rule.is_object()) continue;
        const RuleInfo info{slug, std::string(type), rule_label(slug, rule)};
        const std::vector<bool> reached = reached_candidates(rule, file_to_elements, candidates, by_element);
        for (std::size_t candidate = 0; candidate < candidates.size(); ++candidate) {
          if (reached[candidate]) rules_of[candidate].push_back(info);
        }
      }
    }
  }
  FileToRules index;
  for (std::size_t candidate = 0; candidate < candidates.size(); ++candidate) {
    for (RuleInfo& rule : rules_of[candidate]) index.append(file_to_elements.keys()[candidates[candidate]], std::move(rule));
  }
  return index;
}

}  // namespace

FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements) {
  std::vector<std::size_t> every(file_to_elements.size());
  std::iota(every.begin(), every.end(), std::size_t{0});
  return rules_over(rules_data, file_to_elements, every);
}

FileToRules build_file_to_rules_for(const Json& rules_data, const FileToElements& file_to_elements,
                                    const std::vector<std::string>& paths) {
  std::vector<std::size_t> read;
  for (const std::string& path : paths) {
    if (const std::optional<std::size_t> exact = file_to_elements.keys().find(path)) read.push_back(*exact);
    const std::vector<std::size_t> ending = file_to_elements.keys().ending_with(path);
    read.insert(read.end(), ending.begin(), ending.end());
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  return rules_over(rules_data, file_to_elements, read);
}

std::vector<RuleInfo> lookup_rules(std::string_view filepath, const FileToRules& file_to_rules) {
  if (const auto* exact = file_to_rules.find(filepath); exact && !exact->empty()) return *exact;
  std::vector<RuleInfo> result;
  std::unordered_set<std::string> seen_slugs;
  for (std::size_t position : file_to_rules.keys().ending_with(filepath)) {
    for (const RuleInfo& rule : file_to_rules.rules_at(position)) {
      if (seen_slugs.insert(rule.slug).second) result.push_back(rule);
    }
  }
  return result;
}

// --- Element naming and tree ----------------------------------------------------------

std::string get_element_display_name(std::string_view dot_path) {
  const std::size_t dot = dot_path.rfind('.');
  std::string slug(dot == std::string_view::npos ? dot_path : dot_path.substr(dot + 1));
  std::replace(slug.begin(), slug.end(), '-', ' ');
  std::replace(slug.begin(), slug.end(), '_', ' ');
  return core::py_title(slug);
}

std::optional<std::string> get_element_parent(std::string_view dot_path, const Json& state_data) {
  if (!state_data.is_object() || state_data.empty()) return std::nullopt;
  const std::size_t last_dot = dot_path.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  // The walk over every segment is resolve_dot_path's, save that a null entry is
  // as good as a missing one here.
  const Json* entry = resolve_dot_path(state_data, dot_path);
  if (!entry || !entry->is_object()) return std::nullopt;
  const Json* parent = core::find(*entry, "parent");
  if (!parent || !is_nonempty_text(*parent) || parent->get_ref<const std::string&>() == "null") return std::nullopt;
  return std::string(dot_path.substr(0, last_dot)) + "." + parent->get<std::string>();
}

namespace {

// Drops the parent link of every element whose chain of links comes back to
// itself, so that each loop's members become roots.
void break_parent_loops(std::map<std::string, std::string>& parent_of) {
  std::set<std::string> settled;  // elements whose chain has been walked
  std::vector<std::string> loop_members;
  for (const auto& [start, unused] : parent_of) {
    std::vector<std::string> chain;
    std::set<std::string> on_chain;
    std::string node = start;
    while (!settled.count(node) && !on_chain.count(node)) {
      auto link = parent_of.find(node);
      if (link == parent_of.end()) break;
      chain.push_back(node);
      on_chain.insert(node);
      node = link->second;
    }
    // Back on this chain: node is the first member of its loop.
    if (on_chain.count(node)) loop_members.insert(loop_members.end(), std::find(chain.begin(), chain.end(), node), chain.end());
    settled.insert(chain.begin(), chain.end());
  }
  for (const std::string& member : loop_members) parent_of.erase(member);
}

}  // namespace

std::vector<TreeEntry> build_element_tree(const std::vector<std::string>& dot_paths, const Json& state_data) {
  std::vector<TreeEntry> tree;
  if (dot_paths.empty()) return tree;
  const std::set<std::string> given(dot_paths.begin(), dot_paths.end());
  std::map<std::string, std::string> parent_of;
  for (const std::string& dot_path : dot_paths) {
    std::optional<std::string> parent = get_element_parent(dot_path, state_data);
    if (parent && given.count(*parent)) parent_of[dot_path] = *parent;
  }
  break_parent_loops(parent_of);

  std::vector<std::string> roots;
  std::map<std::string, std::vector<std::string>> children;
  for (const std::string& dot_path : dot_paths) {
    auto link = parent_of.find(dot_path);
    (link == parent_of.end() ? roots : children[link->second]).push_back(dot_path);
  }
  std::sort(roots.begin(), roots.end());
  for (auto& [parent, list] : children) std::sort(list.begin(), list.end());

  // Depth first, pre-order, without recursion: a long parent chain must not
  // exhaust the stack.
  std::vector<TreeEntry> pending;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) pending.push_back({*it, 0});
  while (!pending.empty()) {
    TreeEntry entry = std::move(pending.back());
    pending.pop_back();
    if (auto found = children.find(entry.dot_path); found != children.end()) {
      for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        pending.push_back({*it, entry.depth + 1});
      }
    }
    tree.push_back(std::move(entry));
  }
  return tree;
}

// --- State elements and fact filtering ------------------------------------------------

namespace {

constexpr std::string_view STEM_SUFFIXES[] = {
    "ation", "ment", "ness", "ible", "able", "tion", "sion", "ence", "ance", "ious", "eous", "ling", "ful", "ing", "ity",
    "ous",   "ive",  "ism",  "ist",  "ise",  "ize",  "ant",  "ent",  "ory",  "ary",  "ly",   "ed",   "er",  "es",  "al"};

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "the",    "and",    "for",    "this",   "that",   "with",  "from",   "into",   "have",   "has",    "are",
      "was",    "were",   "been",   "will",   "can",    "should", "would", "not",    "but",    "also",   "use",
      "used",   "using",  "all",    "each",   "when",   "which", "where",  "what",   "how",    "who",    "other",
      "than",   "then",   "only",   "just",   "more",   "most",  "some",   "any",    "every",  "such",   "both",
      "same",   "does",   "did",    "may",    "might",  "must",  "need",   "take",   "make",   "like",   "over",
      "well",   "still",  "back",   "add",    "get",    "set",   "new",    "val",    "key",    "type",   "list",
      "dict",   "str",    "int",    "def",    "cls",    "self",  "null",   "true",   "false",  "none",   "return",
      "import", "class",  "file",   "path",   "data",   "item",  "value",  "name",   "test",   "base",   "util",
      "main",   "func",   "init",   "run",    "log",    "err",   "res",    "req",    "ctx",    "obj",    "var",
      "config", "output", "input",  "result", "update", "create", "delete", "handle", "build", "load",   "save",
      "read",   "write",  "send",   "fetch"};
  return words;
}

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Unicode lower-casing; only a few non-ASCII characters (U+0130, U+212A) lower to
// ASCII letters, so ASCII text skips the full mapping.
std::string lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return core::py_lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_stop_word(std::string_view word) { return stop_words().count(word) > 0; }

std::string stem(std::string_view word) {
  for (std::string_view suffix : STEM_SUFFIXES) {
    if (word.size() >= suffix.size() + MIN_STEM_LEN && core::ends_with(word, suffix)) {
      return std::string(word.substr(0, word.size() - suffix.size()));
    }
  }
  return std::string(word);
}

std::set<std::string> tokenize(std::string_view text) {
  std::set<std::string> tokens;
  const std::string lowered = lower(text);
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_word_byte(lowered[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < lowered.size() && is_word_byte(lowered[i])) ++i;
    const std::string_view word(lowered.data() + start, i - start);
    if (word.size() >= 3 && !is_stop_word(word)) tokens.insert(stem(word));
  }
  return tokens;
}

namespace {

std::size_t shared_count(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t count = 0;
  for (const std::string& token : a) count += b.count(token);
  return count;
}

}  // namespace

Json filter_facts_by_tokens(const std::set<std::string>& source_tokens, const std::vector<std::string>& dot_paths,
                            const Json& state_data) {
  Json selection = Json::object();
  if (source_tokens.empty() || dot_paths.empty() || !state_data.is_object() || state_data.empty()) return selection;
  for (const std::string& dot_path : dot_paths) {
    const Json* entry = resolve_dot_path(state_data, dot_path);
    if (!entry || !entry->is_object()) continue;
    const Json* facts = core::find(*entry, "facts");
    if (!facts || !facts->is_array()) continue;
    Json relevant = Json::array();
    for (const Json& fact : *facts) {
      if (!fact.is_string()) continue;
      if (shared_count(tokenize(fact.get_ref<const std::string&>()), source_tokens) >= MIN_FACT_OVERLAP) {
        relevant.push_back(fact);
      }
    }
    if (!relevant.empty() && !selection.contains(dot_path)) selection[dot_path] = std::move(relevant);
  }
  return selection;
}

namespace {

Json element_record(const Json& entry) {
  const Json* description = core::find(entry, "description");
  Json facts = Json::array();
  if (const Json* stored = core::find(entry, "facts"); stored && stored->is_array()) {
    for (const Json& fact : *stored) {
      if (fact.is_string()) facts.push_back(fact);
    }
  }
  return Json::object({{"description", description && description->is_string() ? *description : Json("")},
                       {"facts", std::move(facts)}});
}

void collect_entries(Json& out, const Json& section, const std::string& prefix) {
  if (!section.is_object()) return;
  for (const auto& [slug, entry] : section.items()) {
    if (entry.is_object()) out[prefix + slug] = element_record(entry);
  }
}

}  // namespace

Json collect_state_elements(const Json& state_data) {
  Json out = Json::object();
  if (!state_data.is_object()) return out;
  for (std::string_view category : SIMILARITY_CATEGORIES) {
    if (const Json* section = core::find(state_data, category)) collect_entries(out, *section, std::string(category) + ".");
  }
  if (const Json* data_model = core::find(state_data, "data_model"); data_model && data_model->is_object()) {
    if (const Json* entities = core::find(*data_model, "entities")) collect_entries(out, *entities, "data_model.entities.");
  }
  return out;
}

// --- Plan path extraction -------------------------------------------------------------

namespace {

core::RegexLimits plan_limits() {
  core::RegexLimits limits;
  // Long runs of path characters make the pattern backtrack; a plan that costs
  // more than this keeps the paths found so far.
  limits.total_step_limit = core::SEARCH_STEP_BUDGET;
  return limits;
}

const core::Regex& plan_path_pattern() {
  static const core::Regex pattern = [] {
    std::string alternatives;
    for (std::string_view extension : FILE_EXTENSIONS) {
      if (!alternatives.empty()) alternatives += "|";
      alternatives += core::regex_escape(extension);
    }
    return core::Regex(R"((?:[\w./-]+/[\w./-]+|[\w.-]+)(?:)" + alternatives + R"()\b)", {}, plan_limits());
  }();
  return pattern;
}

const std::vector<core::Regex>& url_patterns() {
  static const std::vector<core::Regex> patterns = {core::Regex(R"(https?://\S+)"), core::Regex(R"(ftp://\S+)"),
                                                    core::Regex(R"(file://\S+)")};
  return patterns;
}

// The path without a leading "/", "./", "../" (or any run of dots before a "/"):
// a path written from the root or from the current folder names the same file,
// while a hidden directory such as .github keeps its dot.
std::string_view without_relative_prefix(std::string_view path) {
  for (;;) {
    std::size_t dots = 0;
    while (dots < path.size() && path[dots] == '.') ++dots;
    if (dots < path.size() && path[dots] == '/') {
      path.remove_prefix(dots + 1);
      continue;
    }
    return path;
  }
}

// A match made only of dots and slashes before its extension (..py, ./.sh) names
// no file.
bool names_a_file(std::string_view path) {
  const std::size_t start = path.find_first_not_of("./");
  if (start == std::string_view::npos) return false;
  return path.find_first_of("./", start) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> extract_file_paths_from_plan(std::string_view content) {
  if (content.empty()) return {};
  std::string cleaned(content);
  for (const core::Regex& url : url_patterns()) cleaned = url.replace_all(cleaned, "");
  std::set<std::string> candidates;
  for (const core::RegexMatch& match : plan_path_pattern().find_all(cleaned)) {
    const std::string_view found = match.group();
    if (!names_a_file(found)) continue;
    const std::string_view path = without_relative_prefix(found);
    if (!path.empty()) candidates.emplace(path);
  }
  return deduplicate_paths(candidates);
}

std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths) {
  // A path is dropped when another one ends with "/" and it: when that other one
  // is dropped in turn, a longer one ends with it too, so every tail of every path
  // counts.
  std::unordered_set<std::string_view> tails;
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      tails.insert(std::string_view(path).substr(slash + 1));
    }
  }
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (!tails.count(path)) kept.push_back(path);
  }
  return kept;  // in the set's order: sorted by code point
}

// --- Plan and staged-change impact ----------------------------------------------------

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths, const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules) {
  PlanImpact impact;
  for (const std::string& path : file_paths) {
    const std::vector<std::string> elements = lookup_elements(path, file_to_elements);
    if (elements.empty()) impact.unmapped.insert(path);
    for (const std::string& element : elements) impact.touched[element].insert(path);
    for (RuleInfo& rule : lookup_rules(path, file_to_rules)) {
      const std::string slug = rule.slug;
      impact.triggered_rules[slug] = std::move(rule);
    }
  }
  return impact;
}

namespace {

std::string_view directory_of(std::string_view path) { return path.substr(0, path.rfind('/')); }

}  // namespace

Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements) {
  Suggestions out;
  if (unmapped.empty() || file_to_elements.empty()) {
    out.remaining = unmapped;
    return out;
  }
  // Only the directories of the unmapped paths are counted: a change names a few
  // directories, the map may name tens of thousands.
  std::unordered_map<std::string, Ordered<std::size_t>, core::TextHash, std::equal_to<>> counts_by_directory;
  // A key whose directory is of none of their lengths is passed over unhashed.
  std::vector<bool> directory_lengths;
  for (const std::string& path : unmapped) {
    if (path.find('/') == std::string::npos) continue;
    const std::string_view directory = directory_of(path);
    counts_by_directory.try_emplace(std::string(directory));
    if (directory.size() >= directory_lengths.size()) directory_lengths.resize(directory.size() + 1);
    directory_lengths[directory.size()] = true;
  }
  for (std::size_t position = 0; position < file_to_elements.size(); ++position) {
    const std::string_view path = file_to_elements.keys()[position];
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash >= directory_lengths.size() || !directory_lengths[slash]) continue;
    auto counted = counts_by_directory.find(path.substr(0, slash));
    if (counted == counts_by_directory.end()) continue;
    for (const std::string& element : file_to_elements.elements_at(position)) ++counted->second[element];
  }
  for (const std::string& path : unmapped) {
    std::vector<std::string> matched;
    if (path.find('/') != std::string::npos) {
      auto found = counts_by_directory.find(directory_of(path));
      if (found != counts_by_directory.end() && !found->second.empty()) {
        const Ordered<std::size_t>& counts = found->second;
        if (counts.size() <= MAX_DIR_ELEMENTS) {
          for (const auto& [element, count] : counts) matched.push_back(element);
        } else {
          auto dominant = counts.begin();
          for (auto it = counts.begin(); it != counts.end(); ++it) {
            if (it->second > dominant->second) dominant = it;
          }
          matched.push_back(dominant->first);
        }
      }
    }
    if (matched.empty()) out.remaining.insert(path);
    for (const std::string& element : matched) out.suggested[element].push_back(path);
  }
  // The paths come in sorted order, so every list is sorted already.
  return out;
}

Json Impact::to_json() const {
  Json elements = Json::object();
  for (const auto& [element, paths] : affected_elements) elements[element] = Json(paths);
  Json rules = Json::object();
  for (const auto& [slug, rule] : applicable_rules) rules[slug] = rule.to_json();
  return Json::object({{"affected_elements", std::move(elements)},
                       {"applicable_rules", std::move(rules)},
                       {"unmapped_files", unmapped_files},
                       {"has_map", has_map}});
}

namespace {

// The indexes of one repository's cached map and rules, with what the two files
// looked like when they were read.
struct CacheIndexes {
  std::optional<core::FileStamp> map_stamp;
  std::optional<core::FileStamp> rules_stamp;
  // Both stamps settled before the files were read, so they vouch for the bytes:
  // unsettled, a write within the same clock tick could leave a stamp unchanged.
  bool settled = false;
  bool has_map = false;
  FileToElements file_to_elements;
  // Matched against the files of each question only, not against every mapped path.
  Json rules;
};

bool settled(const std::optional<core::FileStamp>& stamp, core::TimePoint now) {
  return !stamp || map_index::stamp_is_settled(*stamp, now);
}

std::shared_ptr<const CacheIndexes> build_cache_indexes(const fs::path& repo_root,
                                                        const std::optional<core::FileStamp>& map_stamp,
                                                        const std::optional<core::FileStamp>& rules_stamp,
                                                        bool stamps_settled) {
  auto indexes = std::make_shared<CacheIndexes>();
  indexes->map_stamp = map_stamp;
  indexes->rules_stamp = rules_stamp;
  indexes->settled = stamps_settled;
  // The map as the cache reader reads it, through the file index kept beside it
  // while the map is unchanged.
  const fs::path map_path = paths::map_yaml(repo_root);
  std::optional<map_index::IndexedMap> indexed = map_index::read_index_if_unchanged(map_path);
  if (!indexed) {
    const std::optional<map_index::MapText> text = map_index::read_map(map_path, mcp_server::MAX_DOCUMENT_BYTES);
    if (!text) return indexes;
    indexed = map_index::read_index_for(map_path, *text);
    if (!indexed) {
      const Json map = mcp_server::document_of(text->text);
      if (!map.is_object() || map.empty()) return indexes;
      indexes->file_to_elements = build_file_to_elements(map);
      map_index::write_index(map_path, text->text, map, indexes->file_to_elements, text->settled_stamp);
    }
  }
  if (indexed) {
    if (!indexed->has_entries) return indexes;
    indexes->file_to_elements = std::move(indexed->files);
  }
  const Json rules = mcp_server::load_cache_document(paths::rules_yaml(repo_root));
  if (rules.is_object() && !rules.empty()) indexes->rules = rules;
  indexes->has_map = true;
  return indexes;
}

// The indexes of the cache as it is now: those built at the last call while the
// map and rules files are unchanged (the live watch and the MCP server ask again and
// again), else freshly built. A file replaced between the stamp and the read is
// caught at the next call, whose stamp differs.
constexpr std::size_t MAX_KEPT_CACHES = 8;

std::shared_ptr<const CacheIndexes> cache_indexes(const fs::path& repo_root) {
  static std::mutex guard;
  // Never destroyed: freeing a large map's indexes at exit takes about as long as
  // building them, and the process's end reclaims them anyway.
  static auto& built = *new std::map<std::string, std::shared_ptr<const CacheIndexes>>;
  const std::string key = repo_root.string();
  const core::TimePoint now = core::now();
  const std::optional<core::FileStamp> map_stamp = core::file_stamp(paths::map_yaml(repo_root));
  const std::optional<core::FileStamp> rules_stamp = core::file_stamp(paths::rules_yaml(repo_root));
  {
    std::lock_guard<std::mutex> lock(guard);
    auto found = built.find(key);
    if (found != built.end() && found->second->settled && found->second->map_stamp == map_stamp &&
        found->second->rules_stamp == rules_stamp) {
      return found->second;
    }
  }
  std::shared_ptr<const CacheIndexes> fresh = build_cache_indexes(
      repo_root, map_stamp, rules_stamp, settled(map_stamp, now) && settled(rules_stamp, now));
  std::lock_guard<std::mutex> lock(guard);
  if (built.size() >= MAX_KEPT_CACHES && !built.count(key)) built.clear();
  built[key] = fresh;
  return fresh;
}

}  // namespace

Impact impact_for_files(const fs::path& repo_root, const std::vector<std::string>& files) {
  Impact impact;
  if (files.empty()) return impact;
  try {
    const std::shared_ptr<const CacheIndexes> indexes = cache_indexes(repo_root);
    if (!indexes->has_map) return impact;
    const FileToRules file_to_rules = build_file_to_rules_for(indexes->rules, indexes->file_to_elements, files);
    PlanImpact analysis = analyze_plan_impact(files, indexes->file_to_elements, file_to_rules);
    impact.affected_elements = std::move(analysis.touched);
    impact.applicable_rules = std::move(analysis.triggered_rules);
    impact.unmapped_files.assign(analysis.unmapped.begin(), analysis.unmapped.end());
    impact.has_map = true;
  } catch (const std::exception&) {
    return Impact{};
  }
  return impact;
}

void prepare_impact_cache(const fs::path& repo_root) {
  try {
    cache_indexes(repo_root);
  } catch (const std::exception&) {
  }
}

Json StagedImpact::to_json() const {
  Json out = impact.to_json();
  out["staged_files"] = staged_files;
  out["staged_diff_hash"] = staged_diff_hash ? Json(*staged_diff_hash) : Json();
  return out;
}

StagedImpact derive_staged_impact(const fs::path& repo_root) {
  StagedImpact staged;
  // NUL-separated and unquoted, so names with spaces, line feeds or non-ASCII
  // letters come through as they are and are looked up as the map writes them.
  const core::RunResult names = core::run_git(repo_root, STAGED_NAMES_GIT_ARGS);
  if (names.started && !names.timed_out) {
    for (std::string& name : split_nul_list(names.out)) staged.staged_files.push_back(core::decode_utf8_replace(name));
  }
  // The same hash the attestation check binds a commit with.
  staged.staged_diff_hash = core::get_staged_diff_hash(repo_root);
  staged.impact = impact_for_files(repo_root, staged.staged_files);
  return staged;
}

}  // namespace trelbo::services::watch_data
