/*
 * Reads and writes the user's personal tree: rules in one YAML file, memories, skills and docs as
 * Markdown files with front matter, and a small meta file. Paths are built on user_dir, which
 * first tries to bring an older tree to its current place. The listings walk a sorted directory,
 * check names, split off the front matter and build JSON rows, passing over a malformed file with
 * a warning so that the rest still load. Saves are strict instead: they check the key and the
 * stored item's name, then throw rather than replace something unasked. Rule changes rewrite the
 * whole file under a lock, while a new memory or skill relies on an exclusive write.
 */
#include "config/personal_layer.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "config/legacy_move.hpp"
#include "config/memory_records.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/item_slug.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::config {

namespace {

// Owner-only access: files can be read and written, directories also entered, by the user alone.
constexpr unsigned kFileMode = 0600;
constexpr unsigned kDirMode = 0700;

// Section of each rule type when a rule is added (RULE_SECTION_ORDER gives the rule
// type of each section when rules are listed: the inverse, plus the two older
// section names).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypeSections = {{
    {"principle", "principles"},
    {"process", "process"},
    {"adr", "adrs"},
    {"check", "checks"},
    {"constraint", "constraints"},
}};

core::Logger logger() { return core::get_logger("personal_layer"); }

// Only warns; the caller decides what stands in for the file, such as a skipped row or an empty
// mapping.
void report_malformed(const fs::path& file, std::string_view problem) {
  logger().warning("trelbo: skipping malformed personal file " + file.string() + " (" + std::string(problem) + ")");
}

// A missing member counts as false, so callers can pass the result of a lookup without a null
// test.
bool truthy(const Json* value) { return value && core::py_truthy(*value); }

// Accepts 1 to 40 bytes. Dots and slashes never pass, so an accepted key can become a file or
// directory name without leaving its parent directory or meeting `.archive`. "my_key" is fine as a
// memory key but not as a skill slug, which is checked with `underscore` false.
bool matches_charset(std::string_view text, bool underscore) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (underscore && c == '_');
  });
}

// Keys are not sorted, so front matter appears in the order its fields were set and a rewritten
// rules file keeps its order.
std::string dump_yaml(const Json& value) {
  core::YamlDumpOptions options;
  options.sort_keys = false;
  options.allow_unicode = true;
  return core::yaml_dump(value, options);
}

// The text of a personal file with universal newlines, or nullopt when it cannot be
// read (passed over quietly, like a file that vanished) or is not UTF-8 (reported).
std::optional<std::string> read_personal_text(const fs::path& file) {
  auto bytes = core::read_file(file);
  if (!bytes) return std::nullopt;
  if (!core::is_valid_utf8(*bytes)) {
    report_malformed(file, "not valid UTF-8");
    return std::nullopt;
  }
  return core::universal_newlines(*bytes);
}

// The front matter of a personal file, or nullopt (reported) when it is malformed.
std::optional<FrontMatter> read_front_matter(const fs::path& file, const std::string& text) {
  FrontMatter split = split_front_matter(text);
  if (split.problem) {
    report_malformed(file, *split.problem);
    return std::nullopt;
  }
  return split;
}

void make_private_dirs(const fs::path& dir) {
  std::error_code error;
  if (!core::make_dirs(dir, kDirMode, &error)) throw std::system_error(error, "cannot create " + dir.string());
}

// Replaces whatever file is there. The parents are made first with the private mode, which is why
// atomic_write is told not to make them.
void write_private(const fs::path& file, std::string_view bytes) {
  make_private_dirs(file.parent_path());
  std::error_code error;
  if (!core::atomic_write(file, bytes, {.mode = kFileMode, .make_parents = false}, &error)) {
    // A failure that sets no error code is reported as an I/O error, so the exception never
    // carries a "success" code.
    throw std::system_error(error ? error : std::make_error_code(std::errc::io_error), "cannot write " + file.string());
  }
}

// Writes a new file and fails, without touching it, when one is already there: the
// bytes go to a private temporary first, which is then linked to the final name (a
// link never replaces an existing file).
bool write_private_exclusive(const fs::path& file, std::string_view bytes) {
  make_private_dirs(file.parent_path());
  // The process id separates processes and the counter separates calls within one, so no two
  // writers share a temporary. For `a.md` in process 4321 the first name is
  // `.a.md.4321-0.new.tmp`; it does not end in `.md`, so a leftover is never listed as a memory.
  static std::atomic<unsigned> counter{0};
  fs::path temporary = file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter++) + ".new.tmp");
  std::error_code error;
  if (!core::atomic_write(temporary, bytes, {.mode = kFileMode, .make_parents = false}, &error)) {
    throw std::system_error(error ? error : std::make_error_code(std::errc::io_error), "cannot write " + file.string());
  }
  fs::create_hard_link(temporary, file, error);
  std::error_code ignored;
  if (error) {
    // The link failed either because the name is taken or for another reason; only the first is an
    // ordinary "already exists" answer. A symbolic link counts as taken wherever it points.
    bool exists = core::exists(file) || core::is_symlink(file);
    if (exists) {
      fs::remove(temporary, ignored);
      return false;
    }
    // No hard links on this file system: fall back to a rename after a last check.
    fs::rename(temporary, file, error);
    if (error) {
      fs::remove(temporary, ignored);
      throw std::system_error(error, "cannot write " + file.string());
    }
    return true;
  }
  // The content now has two names; removing the temporary one leaves the file under its final
  // name.
  fs::remove(temporary, ignored);
  return true;
}

// Directory iteration has no defined order, so entries are sorted by file name to give listings a
// stable one. A missing directory gives an empty list, and an error midway ends the walk with the
// entries found so far.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  if (!core::is_dir(dir)) return entries;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return entries;
}

// The rules file as YAML: nullopt when missing or unreadable; throws YamlError for
// bad YAML.
std::optional<Json> load_rules_document() {
  fs::path file = rules_file();
  if (!core::exists(file)) return std::nullopt;
  auto text = read_personal_text(file);
  if (!text) return std::nullopt;
  return core::yaml_load(*text);
}

// For listings, where a bad rules file may count as having no rules. add_personal_rule must not
// use this: it writes the document back, and starting from an empty one would wipe the rules that
// could not be parsed.
Json load_rules_or_empty() {
  try {
    auto document = load_rules_document();
    if (!document || document->is_null()) return Json::object();
    if (!document->is_object()) {
      report_malformed(rules_file(), "not a mapping");
      return Json::object();
    }
    return *document;
  } catch (const std::exception& error) {
    report_malformed(rules_file(), error.what());
    return Json::object();
  }
}

std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Has to run before the key becomes part of a path.
void check_memory_key(std::string_view key) {
  if (!is_valid_memory_key(key))
    throw PersonalLayerError("invalid memory key " + single_quoted(key) +
                             ": use lowercase letters, digits, hyphen or underscore (1-40 chars)");
}

Json text_list(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

}  // namespace

// --- Where things are ---------------------------------------------------------------

fs::path user_dir() {
  fs::path config_dir = get_config_dir();
  try {
    // Runs whenever a path is asked for, since the helpers below all come through here; without a
    // legacy tree it does nothing.
    move_legacy_tree(config_dir);
    return current_tree(config_dir);
  } catch (const std::exception& error) {
    logger().warning(std::string("trelbo: personal-tree resolution failed (") + error.what() + "); using legacy path");
    // When the move fails, the legacy tree is still a usable place, so reads and writes go on
    // there instead of failing.
    return legacy_tree(config_dir);
  }
}

fs::path rules_file() { return user_dir() / "rules.yaml"; }
fs::path memory_dir() { return user_dir() / "memory"; }
// Lies inside the memory directory, but the listing of active memories takes only regular files
// and does not descend, so archived ones do not show up in it.
fs::path memory_archive_dir() { return memory_dir() / ".archive"; }
fs::path skills_dir() { return user_dir() / "skills"; }
fs::path docs_dir() { return user_dir() / "docs"; }
fs::path meta_file() { return user_dir() / ".meta.yaml"; }

bool is_valid_memory_key(std::string_view key) { return matches_charset(key, true); }
bool is_valid_skill_slug(std::string_view slug) { return matches_charset(slug, false); }

// --- Front matter ----------------------------------------------------------------------

FrontMatter split_front_matter(std::string_view text) {
  FrontMatter result;
  result.body = std::string(text);
  // Trailing white space is allowed, leading is not: "--- " is a marker, " ---" is not.
  auto is_marker = [](std::string_view line) { return core::py_rstrip(line) == "---"; };
  auto first_end = text.find('\n');
  // Without an opening marker the text has no front matter, and the whole of it stays the body,
  // unstripped.
  if (first_end == std::string_view::npos || !is_marker(text.substr(0, first_end))) return result;

  std::size_t position = first_end + 1;
  while (position <= text.size()) {
    auto end = text.find('\n', position);
    std::string_view line = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
    if (is_marker(line)) {
      // The YAML lies between the two markers. In "---\na: 1\n---\nHi" first_end is 3 and position
      // is 9 at the closing marker, so 5 characters from offset 4 are taken, "a: 1\n", and the
      // rest is "Hi".
      std::string_view yaml = text.substr(first_end + 1, position - first_end - 1);
      std::string_view rest = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      try {
        Json value = core::yaml_load(yaml);
        if (value.is_object()) {
          // An empty value that is not a mapping, such as the null of a block with nothing in it,
          // is accepted and leaves the metadata as it was. A value with content, such as a list of
          // words, is a problem.
          result.metadata = std::move(value);
        } else if (truthy(&value)) {
          result.problem = "front matter is not a mapping";
          return result;
        }
      } catch (const std::exception& error) {
        result.problem = std::string("front matter is not valid YAML: ") + error.what();
        return result;
      }
      result.present = true;
      // Blank lines around the text are dropped here, so the empty line the save functions put
      // after the closing marker does not come back as content.
      result.body = core::py_strip(rest);
      return result;
    }
    // No closing marker was found: this is no error, and the whole text is returned as the body,
    // opening marker included.
    if (end == std::string_view::npos) break;
    position = end + 1;
  }
  return result;
}

// --- Rules -----------------------------------------------------------------------------

Json load_personal_rules() {
  Json document = load_rules_or_empty();
  Json sections = Json::object();
  for (const auto& [name, section] : document.items()) {
    // Sections that are not mappings are dropped without a warning, so callers can go through the
    // entries or count them without checking the type.
    if (section.is_object()) sections[name] = section;
  }
  return sections;
}

// Flattens the sections into one row per rule, in the order of the file.
Json personal_rules_as_list() {
  Json rows = Json::array();
  const Json rules = load_personal_rules();
  for (const auto& [section, entries] : rules.items()) {
    // A section that RULE_SECTION_ORDER does not know passes its own name on as the rule type.
    std::string rule_type = section;
    for (const auto& [name, type] : RULE_SECTION_ORDER)
      if (name == section) rule_type = std::string(type);
    for (const auto& [slug, raw] : entries.items()) {
      // An entry that is not a mapping still gives a row: the slug as its name, an empty
      // description, status "active" and nulls for the optional fields.
      const Json entry = raw.is_object() ? raw : Json::object();
      auto value_or_null = [&](std::string_view key) {
        const Json* value = core::find(entry, key);
        return value ? *value : Json(nullptr);
      };
      const Json* title = core::find(entry, "title");
      const Json* description = core::find(entry, "description");
      const Json* status = core::find(entry, "status");
      Json row = Json::object();
      row["slug"] = slug;
      row["ruleType"] = rule_type;
      // For these three fields an empty value gets the default just as a missing one does; the
      // optional fields below pass on what is stored and use null only when the key is absent.
      row["name"] = truthy(title) ? *title : Json(slug);
      row["description"] = truthy(description) ? *description : Json("");
      row["status"] = truthy(status) ? *status : Json("active");
      row["rationale"] = value_or_null("rationale");
      row["source"] = "personal";
      row["commandPattern"] = value_or_null("command_pattern");
      row["enforcement"] = value_or_null("enforcement");
      row["appliesAt"] = value_or_null("applies_at");
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

namespace {

// The front matter of a personal file, empty when it has none or cannot be read.
Json front_matter_of(const fs::path& file) {
  if (!core::is_file(file)) return Json::object();
  const std::optional<std::string> text = read_personal_text(file);
  if (!text) return Json::object();
  const auto split = read_front_matter(file, *text);
  return split && split->metadata.is_object() ? split->metadata : Json::object();
}

// A key names one item: writing `new_name` under a key another name holds would
// lose that item, so it is refused whether or not --force is given (--force only
// replaces an item of the same name). `held` is the stored item's name, or its key
// when it has none.
void refuse_other_name(std::string_view what, const std::string& key, const std::string& held,
                       std::string_view new_name, std::string_view remedy) {
  // Letter case alone makes no other name.
  if (core::py_lower(core::py_strip(held)) == core::py_lower(core::py_strip(new_name))) return;
  // The message quotes both names and ends with the caller's remedy, since the option that gives
  // an item another key differs by kind.
  throw PersonalLayerError(std::string(what) + " '" + key + "' is named " + core::py_repr(held) + "; " +
                           core::py_repr(std::string(new_name)) + " would take the same key, and --force replaces " +
                           "only an item of the same name: " + std::string(remedy));
}

// The stored name of an item: the text under `field` of its metadata, else its key.
std::string held_name(const Json& metadata, std::string_view field, const std::string& key) {
  const Json& name = core::member(metadata, field);
  return name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>() : key;
}

// How a refusal names the entry it would replace: its slug, and its title when the
// title says more than the slug does.
std::string named_entry(const std::string& slug, const Json& entry) {
  const Json& title = core::member(entry, "title");
  if (!title.is_string() || title.get<std::string>().empty()) return "'" + slug + "'";
  return "'" + slug + "' (" + title.get<std::string>() + ")";
}

}  // namespace

std::string slugify_rule_name(std::string_view name) { return core::item_slug(name, {.kind = "rule"}); }

// Reads the whole rules document, changes one entry and writes it all back, so the other sections
// and rules survive. Returns the slug under which the rule was stored.
std::string add_personal_rule(const PersonalRule& rule) {
  std::string_view section_name;
  for (const auto& [type, section] : kTypeSections)
    if (type == rule.rule_type) section_name = section;
  // No row of the table matched, so the type is unknown; the error lists the accepted ones.
  if (section_name.empty()) {
    std::vector<std::string> types(PERSONAL_RULE_TYPES.begin(), PERSONAL_RULE_TYPES.end());
    throw PersonalLayerError("unknown rule type " + core::py_repr(rule.rule_type) + ": one of " +
                             core::join(types, ", "));
  }
  std::string slug = slugify_rule_name(rule.name);
  fs::path file = rules_file();
  auto invalid = [](const std::string& cause) {
    return PersonalLayerError("personal rules.yaml is not valid YAML — fix it before adding rules: " + cause);
  };

  make_private_dirs(file.parent_path());
  // Two adds at once must not lose one of the rules to the other's rewrite.
  utils::SidecarLock lock(file);
  // The lock object lives until the function returns, so the read, the checks and the write below
  // are one unit. Reading the file before this point could bring back a state another process has
  // since replaced.
  if (!lock.acquired())
    throw PersonalLayerError("personal rules.yaml is being written by another trelbo process — try again");

  Json document = Json::object();
  if (core::exists(file)) {
    auto bytes = core::read_file(file);
    // An existing file that cannot be read must stop the add: going on with an empty document
    // would replace all stored rules with the new one.
    if (!bytes) throw PersonalLayerError("cannot read " + file.string());
    if (!core::is_valid_utf8(*bytes)) throw invalid("the file is not UTF-8");
    try {
      document = core::yaml_load(*bytes);
    } catch (const core::YamlError& error) {
      throw invalid(error.what());
    }
    if (document.is_null()) document = Json::object();
    if (!document.is_object()) throw invalid("the document is not a mapping");
  }
  std::string key(section_name);
  // A section key with nothing under it loads as null and is treated like a missing section.
  if (!document.contains(key) || document[key].is_null()) document[key] = Json::object();
  // A reference into `document`: what is set through it is part of the document that is dumped at
  // the end.
  Json& section = document[key];
  if (!section.is_object()) throw invalid("section '" + key + "' is not a mapping");
  // Comes before the --force test on purpose: a different title under the same slug is refused
  // even with --force, while the same title gets through to the next check and needs --force
  // there.
  if (section.contains(slug))
    refuse_other_name("the " + rule.rule_type + " rule", slug, held_name(section[slug], "title", slug), rule.name,
                      "give this rule another name");
  if (section.contains(slug) && !rule.force)
    throw PersonalLayerError("a " + rule.rule_type + " rule " + named_entry(slug, section[slug]) +
                             " already exists — use --force to overwrite");

  // An overwrite builds the entry anew instead of merging: a rationale stored earlier is gone
  // unless the new rule brings one.
  Json entry = Json::object();
  entry["title"] = rule.name;
  entry["description"] = rule.description;
  entry["status"] = rule.status;
  if (rule.rationale) entry["rationale"] = *rule.rationale;
  if (rule.command_pattern) entry["command_pattern"] = *rule.command_pattern;
  if (rule.enforcement) entry["enforcement"] = *rule.enforcement;
  // An empty list is left out, so personal_rules_as_list gives null for it.
  if (!rule.applies_at.empty()) entry["applies_at"] = text_list(rule.applies_at);
  section[slug] = std::move(entry);
  write_private(file, dump_yaml(document));
  return slug;
}

// --- Memories --------------------------------------------------------------------------

Json load_personal_memories(bool archived) {
  Json rows = Json::array();
  for (const auto& entry : sorted_entries(archived ? memory_archive_dir() : memory_dir())) {
    std::error_code error;
    // Passes over the `.archive` directory, among others.
    if (!entry.is_regular_file(error)) continue;
    fs::path path = entry.path();
    if (path.extension() != ".md") continue;
    std::string key = path.stem().string();
    // A file whose stem is no valid key is skipped without a warning, as no command could address
    // it by that key.
    if (!is_valid_memory_key(key)) continue;
    auto text = read_personal_text(path);
    if (!text) continue;
    auto split = read_front_matter(path, *text);
    if (!split) continue;
    Json row = Json::object();
    row["contextType"] = "memory:" + key;
    row["content"] = split->body;
    row["metadata"] = split->metadata;
    row["scope"] = "personal";
    row["status"] = archived ? "archived" : "active";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Checks the category, the key, the archive and the stored name in turn; nothing is written until
// all of them have passed.
std::string save_personal_memory(const PersonalMemory& memory) {
  const auto& categories = config::VALID_MEMORY_CATEGORIES;
  if (std::find(categories.begin(), categories.end(), memory.category) == categories.end()) {
    std::vector<std::string> names(categories.begin(), categories.end());
    throw PersonalLayerError("invalid category '" + memory.category + "': one of " + core::join(names, ", "));
  }
  // An empty key counts as none given. A key from the caller is not slugified, only checked, so
  // "My Key" is refused rather than turned into another key.
  std::string key = memory.key && !memory.key->empty() ? *memory.key
                                                    : config::derive_memory_key(memory.name);
  check_memory_key(key);
  // Refused even with `overwrite`: an active and an archived memory under one key would block each
  // other, because set_personal_memory_archived will not move onto an existing file.
  if (core::exists(memory_archive_dir() / (key + ".md")))
    throw PersonalLayerError("memory '" + key + "' is archived — restore it before saving");

  Json front = Json::object();
  front["name"] = memory.name;
  front["category"] = memory.category;
  front["source_agent"] = memory.source_agent;
  front["source_tool"] = memory.source_tool;
  front["updated_at"] = core::isoformat_utc(core::now());
  if (memory.description && !memory.description->empty()) front["description"] = *memory.description;
  if (!memory.tags.empty()) front["tags"] = text_list(memory.tags);
  // The closing marker must stand on a line of its own, which relies on the dumped YAML ending in
  // a newline.
  std::string text = "---\n" + dump_yaml(front) + "---\n\n" + memory.content;
  if (!core::ends_with(text, "\n")) text += "\n";

  fs::path file = memory_dir() / (key + ".md");
  if (core::exists(file))
    refuse_other_name("the memory", key, held_name(front_matter_of(file), "name", key), memory.name,
                      "give this memory another --key");
  // No separate test for an existing file is needed without `overwrite`: the exclusive write
  // itself fails when the name is taken, even by a process that got there a moment ago.
  if (memory.overwrite) {
    write_private(file, text);
  } else if (!write_private_exclusive(file, text)) {
    throw PersonalLayerError("a memory '" + key + "' already exists — use --force to overwrite");
  }
  return key;
}

// Archives or restores by renaming within the tree, so the content, including `updated_at`, stays
// as it was.
void set_personal_memory_archived(std::string_view key, bool archived) {
  check_memory_key(key);
  std::string name = std::string(key) + ".md";
  fs::path active = memory_dir() / name;
  fs::path stored = memory_archive_dir() / name;
  const fs::path& source = archived ? active : stored;
  const fs::path& destination = archived ? stored : active;
  if (!core::is_file(source))
    throw PersonalLayerError(std::string(archived ? "active" : "archived") + " memory '" + std::string(key) +
                             "' does not exist");
  // A rename would silently replace a file at the destination, so a taken name has to be refused
  // first.
  if (core::exists(destination) || core::is_symlink(destination))
    throw PersonalLayerError("memory '" + std::string(key) + "' already exists at the destination");
  // The archive directory may not exist until the first memory is put there.
  make_private_dirs(destination.parent_path());
  std::error_code error;
  fs::rename(source, destination, error);
  if (error) throw std::system_error(error, "cannot move " + source.string());
}

// --- Skills ----------------------------------------------------------------------------

Json personal_skill_front_matter(std::string_view slug) {
  // An invalid slug gets the same empty answer as a missing skill and never reaches the path.
  if (!is_valid_skill_slug(slug)) return Json::object();
  return front_matter_of(skills_dir() / std::string(slug) / "SKILL.md");
}

// A skill is a directory with a valid slug as its name and a `SKILL.md` inside; anything else
// there is passed over quietly.
Json load_personal_skills() {
  Json rows = Json::array();
  for (const auto& entry : sorted_entries(skills_dir())) {
    std::error_code error;
    if (!entry.is_directory(error)) continue;
    std::string slug = entry.path().filename().string();
    if (!is_valid_skill_slug(slug)) continue;
    fs::path file = entry.path() / "SKILL.md";
    if (!core::is_file(file)) continue;
    auto text = read_personal_text(file);
    if (!text) continue;
    auto split = read_front_matter(file, *text);
    if (!split) continue;
    const Json& front = split->metadata;
    // Takes the first key that is present and not null. With `type: tool` and no `category`, the
    // category becomes "tool"; with neither it is "skill".
    auto set_value = [&](std::initializer_list<std::string_view> keys, Json fallback) {
      for (auto key : keys) {
        const Json* value = core::find(front, key);
        if (value && !value->is_null()) return *value;
      }
      return fallback;
    };
    Json metadata = Json::object();
    metadata["name"] = set_value({"name"}, slug);
    metadata["description"] = set_value({"description"}, "");
    metadata["category"] = set_value({"category", "type"}, "skill");
    // Copies the remaining front matter but not over the values chosen above: a `name` that is
    // null in the file stays replaced by the slug.
    for (const auto& [key, value] : front.items())
      if (!metadata.contains(key)) metadata[key] = value;

    Json row = Json::object();
    row["contextType"] = "skill:" + slug;
    // The front matter is the skill's metadata, never part of its text.
    row["content"] = split->body;
    row["source"] = "personal";
    row["metadata"] = metadata;
    row["name"] = metadata["name"];
    row["description"] = metadata["description"];
    row["category"] = metadata["category"];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string slugify_skill_name(std::string_view name) {
  return core::item_slug(name, {.kind = "skill", .max_length = 40});
}

std::string save_personal_skill(const PersonalSkill& skill) {
  // An empty slug counts as none given; one from the caller is checked as it stands, not
  // slugified.
  std::string slug = skill.slug && !skill.slug->empty() ? *skill.slug : slugify_skill_name(skill.name);
  if (!is_valid_skill_slug(slug))
    throw PersonalLayerError("invalid skill slug " + single_quoted(slug) +
                             ": use lowercase letters, digits or hyphen (1-40 chars)");
  fs::path file = skills_dir() / slug / "SKILL.md";
  if (core::exists(file))
    refuse_other_name("the skill", slug, held_name(personal_skill_front_matter(slug), "name", slug), skill.name,
                      "give this skill another --slug");
  std::string exists_message = "a skill '" + slug + "' already exists — use --force to overwrite";
  // Answers the plain case before any text is built. A skill that appears after this test is still
  // caught by the exclusive write below.
  if (!skill.force && (core::exists(file) || core::is_symlink(file))) throw PersonalLayerError(exists_message);

  std::string text;
  // Content that already opens with a marker is taken as a complete file and gets at most a final
  // newline; the name and description given with the skill are then not written into it.
  if (core::starts_with(core::py_lstrip(skill.content), "---")) {
    text = skill.content;
    if (!core::ends_with(text, "\n")) text += "\n";
  } else {
    Json front = Json::object();
    front["name"] = skill.name;
    front["description"] = skill.description.value_or("");
    front["source"] = "trelbo-personal";
    // Strips the whole text and adds one newline, so the file ends in exactly one; with empty
    // content it ends right after the closing marker.
    text = core::py_strip("---\n" + dump_yaml(front) + "---\n\n" + skill.content) + "\n";
  }
  if (skill.force) {
    write_private(file, text);
  } else if (!write_private_exclusive(file, text)) {
    throw PersonalLayerError(exists_message);
  }
  return slug;
}

// --- Docs, counts, meta -------------------------------------------------------------------

Json load_personal_docs() {
  Json rows = Json::array();
  for (const auto& entry : sorted_entries(docs_dir())) {
    std::error_code error;
    if (!entry.is_regular_file(error)) continue;
    fs::path path = entry.path();
    if (path.extension() != ".md") continue;
    std::string slug = path.stem().string();
    // Doc names follow the skill rule, which has no underscore: `my-doc.md` is listed, `my_doc.md`
    // is not.
    if (!is_valid_skill_slug(slug)) continue;
    auto text = read_personal_text(path);
    if (!text) continue;
    auto split = read_front_matter(path, *text);
    if (!split) continue;
    const Json& front = split->metadata;
    Json metadata = Json::object();
    // The default applies only when the key is absent; a null in the file is passed on, unlike in
    // load_personal_skills.
    metadata["name"] = front.contains("name") ? front["name"] : Json(slug);
    metadata["description"] = front.contains("description") ? front["description"] : Json("");
    Json row = Json::object();
    row["contextType"] = "doc:" + slug;
    row["content"] = split->body;
    row["source"] = "personal";
    row["metadata"] = std::move(metadata);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json personal_counts() {
  long long rules = 0;
  const Json sections = load_personal_rules();
  // The size is the number of rules because load_personal_rules lets only mappings through.
  for (const auto& [name, section] : sections.items()) rules += static_cast<long long>(section.size());
  Json counts = Json::object();
  counts["rules"] = rules;
  // Counted through the loaders, so the numbers match the listings: a file they skip as malformed
  // is not counted, and is reported here too.
  counts["memories"] = load_personal_memories().size();
  counts["skills"] = load_personal_skills().size();
  return counts;
}

// Starts from the defaults and lays the stored values over them, so both keys are present even
// when the file is missing, empty or malformed.
Json read_meta() {
  Json meta = Json::object();
  meta["mode"] = "local";
  meta["imported_at"] = nullptr;
  fs::path file = meta_file();
  if (!core::exists(file)) return meta;
  auto text = read_personal_text(file);
  if (!text) return meta;
  try {
    Json stored = core::yaml_load(*text);
    if (!stored.is_object()) {
      // An empty file is not worth a warning; any other document that is not a mapping is.
      if (!stored.is_null()) report_malformed(file, "not a mapping");
      return meta;
    }
    // Keys other than the two defaults are passed on as well.
    for (const auto& [key, value] : stored.items()) meta[key] = value;
  } catch (const std::exception& error) {
    report_malformed(file, error.what());
  }
  return meta;
}

// Writes the file anew with just these two keys; others that read_meta found in it are not carried
// over.
void write_meta(std::string_view mode, const Json& imported_at) {
  Json meta = Json::object();
  meta["mode"] = std::string(mode);
  meta["imported_at"] = imported_at;
  write_private(meta_file(), dump_yaml(meta));
}

}  // namespace trelbo::config
