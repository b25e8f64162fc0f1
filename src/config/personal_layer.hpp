#pragma once
// The user's personal context: rules, memories, skills and docs kept under the user
// configuration directory (`~/.trelbo/user/`), readable and writable in any folder,
// layered under a repository's own context by the views.
//
//   user/rules.yaml              sectioned like the rules cache (section -> slug -> entry)
//   user/memory/<key>.md         front matter + body; archived ones in memory/.archive/
//   user/skills/<slug>/SKILL.md  the whole file is the skill
//   user/docs/<slug>.md          front matter + body
//   user/.meta.yaml              {mode, imported_at}
//
// Every file written here is created with mode 0600 (directories 0700) through a
// temporary file renamed into place. Keys and slugs are checked against their
// patterns before any path is built from them. A personal file that cannot be decoded
// or whose front matter is not a YAML mapping is reported on the logging facility and
// skipped by the readers; no reader ever rewrites a file.
//
// The first touch of the tree in a run (user_dir, which every operation calls) moves a
// legacy tree into place (see legacy_move.hpp).
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::config {

namespace fs = std::filesystem;
using core::Json;

// A refused personal write: an invalid key, slug, category or rule type, an archived
// key, a missing source, a collision without force. The message is for the user.
struct PersonalLayerError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The rule types of the personal rules file, each with its section.
inline constexpr std::array<std::string_view, 5> PERSONAL_RULE_TYPES = {"principle", "process", "adr", "check",
                                                                       "constraint"};

// Section key of `trelborules.yaml` (and of the personal rules file) and the rule type of its rules, in the order
// every rule view walks them: a rule id found in two sections is taken from the
// earlier one. Process rules carry the type "process", which the enforcement
// hooks select by.
using RuleSection = std::pair<std::string_view, std::string_view>;
inline constexpr std::array<RuleSection, 7> RULE_SECTION_ORDER = {{
    {"principles", "principle"},
    {"process", "process"},
    {"adrs", "adr"},
    {"checks", "check"},
    {"invariants", "check"},
    {"constraints", "constraint"},
    {"guardrails", "constraint"},
}};

// --- Where things are ---------------------------------------------------------------

// The personal tree `user/` in the user configuration directory, after moving a
// legacy tree into it. Creates nothing else: writers create the directories they
// write into. When resolving or moving fails, warns "trelbo: personal-tree resolution
// failed (<cause>); using legacy path" and answers the legacy tree's path. Never throws.
fs::path user_dir();
fs::path rules_file();          // user/rules.yaml
fs::path memory_dir();          // user/memory
fs::path memory_archive_dir();  // user/memory/.archive
fs::path skills_dir();          // user/skills
fs::path docs_dir();            // user/docs
fs::path meta_file();           // user/.meta.yaml

// ^[a-z0-9_-]{1,40}$ and ^[a-z0-9-]{1,40}$ (docs share the skill pattern), as full matches.
bool is_valid_memory_key(std::string_view key);
bool is_valid_skill_slug(std::string_view slug);

// --- Front matter ----------------------------------------------------------------------

struct FrontMatter {
  Json metadata = Json::object();  // the front matter, an empty mapping when there is none
  std::string body;                // the text after it, trimmed; the whole text when there is none
  bool present = false;
  // Why the front matter could not be used (bad YAML, not a mapping); body and
  // metadata are then as for a text without front matter.
  std::optional<std::string> problem;
};
// A front matter is a first line "---" and the next line that is "---" (trailing
// blanks allowed); "---" inside a line never closes it. An empty one is an empty map.
FrontMatter split_front_matter(std::string_view text);

// --- Rules -----------------------------------------------------------------------------

// The personal rules in the sectioned shape of the rules cache: section -> slug ->
// entry, only the sections whose value is a mapping. A missing, unreadable or invalid
// file, or one that is not a mapping, gives an empty mapping. Never throws for a bad file.
Json load_personal_rules();

// The personal rules as flat rows in the platform's shape, section by section in file
// order: slug, ruleType (the section's rule type, else the section name), name (the
// entry's title, else the slug), description (""), status ("active"), rationale,
// source "personal", commandPattern, enforcement, appliesAt (null when not set).
Json personal_rules_as_list();

// The rule slug of a name: its item slug (core::item_slug), of any length.
std::string slugify_rule_name(std::string_view name);

struct PersonalRule {
  std::string rule_type;
  std::string name;
  std::string description;
  std::optional<std::string> rationale;
  std::string status = "active";
  bool force = false;
  std::optional<std::string> command_pattern;
  std::optional<std::string> enforcement;
  std::vector<std::string> applies_at;
};
// Writes the rule into the section of its type, keyed by the slug of its name, and
// answers the slug. Throws PersonalLayerError: "unknown rule type 'x': one of
// principle, process, adr, check, constraint"; "a check rule 'slug' already exists —
// use --force to overwrite"; "personal rules.yaml is not valid YAML — fix it before
// adding rules: <cause>" (also for a file or section that is not a mapping, which
// would otherwise be overwritten); and when another writer holds the file's lock.
std::string add_personal_rule(const PersonalRule& rule);

// --- Memories --------------------------------------------------------------------------

// The personal memories, in file-name order: one row per `<key>.md` whose stem is a
// valid key, from memory/ (or memory/.archive/ when `archived`): contextType
// "memory:<key>", content (the body), metadata (the front matter), scope "personal",
// status "active" or "archived".
Json load_personal_memories(bool archived = false);

struct PersonalMemory {
  std::string name;
  std::string content;
  std::string source_tool;
  std::string source_agent;
  std::string category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;
  // false: refuse to replace an existing memory, atomically ("a memory 'k' already
  // exists — use --force to overwrite"), so two writers cannot both pass a check made
  // beforehand and silently overwrite one another.
  bool overwrite = true;
};
// Writes memory/<key>.md (key: `key`, else derive_memory_key of the name) with the
// front matter name, category, source_agent, source_tool, updated_at and, when not
// empty, description and tags, then the content; answers the key. Throws
// PersonalLayerError for a category outside VALID_MEMORY_CATEGORIES ("invalid category
// 'x': one of user, feedback, project, reference"), an invalid key ("invalid memory key
// 'k': use lowercase letters, digits, hyphen or underscore (1-40 chars)") and an
// archived key ("memory 'k' is archived — restore it before saving").
std::string save_personal_memory(const PersonalMemory& memory);

// Moves memory/<key>.md into memory/.archive/ (or back) in one rename. Throws
// PersonalLayerError for an invalid key, a missing source ("active memory 'k' does not
// exist" / "archived memory 'k' does not exist") and an occupied destination ("memory
// 'k' already exists at the destination"), all before anything moves.
void set_personal_memory_archived(std::string_view key, bool archived);

// --- Skills ----------------------------------------------------------------------------

// One row per skills/<slug>/SKILL.md with a valid slug, in slug order: contextType
// "skill:<slug>", content (the whole file, front matter included, as the skill
// writers expect), source "personal", metadata (name: the front matter's, else the
// slug; description, else ""; category: the front matter's category, else its type,
// else "skill"; then the front matter's other keys), and name, description and
// category again at the top level. A file that cannot be read is passed over.
Json load_personal_skills();
// The front matter of the personal skill `slug` as its SKILL.md holds it, without the
// defaults load_personal_skills fills in: an empty map when there is none or the file
// cannot be read.
Json personal_skill_front_matter(std::string_view slug);

// A skill slug from a display name: its item slug (core::item_slug), at most 40
// characters.
std::string slugify_skill_name(std::string_view name);

struct PersonalSkill {
  std::string name;
  std::string content;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  bool force = false;
};
// Writes skills/<slug>/SKILL.md and answers the slug (`slug` when not empty, else
// slugify_skill_name of the name). Content that opens with its own front matter is
// written as it is (with a final line feed); other content gets a front matter of
// name, description and source "trelbo-personal". Throws PersonalLayerError for an
// invalid slug ("invalid skill slug 'x': use lowercase letters, digits or hyphen (1-40
// chars)") and, without `force`, for an existing skill ("a skill 'x' already exists —
// use --force to overwrite"); the no-force write is an exclusive create.
std::string save_personal_skill(const PersonalSkill& skill);

// --- Docs, counts, meta -------------------------------------------------------------------

// One row per docs/<slug>.md with a valid slug, in path order: contextType
// "doc:<slug>", content (the body), source "personal", metadata {name (the front
// matter's when the key is there, else the slug), description (likewise, else "")}.
Json load_personal_docs();

// {rules, memories, skills}: the entries of the rules file's mapping sections, the
// active memories and the skills.
Json personal_counts();

// The meta record: {mode ("local"), imported_at (null)} with the stored values on top.
// Never throws for a bad file (it is reported and the defaults are answered).
Json read_meta();
// Replaces the meta record with {mode, imported_at}.
void write_meta(std::string_view mode, const Json& imported_at = nullptr);

}  // namespace trelbo::config
