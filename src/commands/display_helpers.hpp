#pragma once
// What the project, spec, findings, spend, rules and state views share: how a stored
// value reads as text, the check that the repository is linked to a platform
// project, and the rule vocabulary the rule views walk (the sections of the rules
// cache document in their canonical order, each with the rule type its rules carry,
// and the statuses that retire a rule).
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/personal_layer.hpp"
#include "core/json.hpp"

namespace trelbo::commands {

using core::Json;

// True when the repository of the current directory has its data folder in a stash
// (git stash --all): an agent's hook row then writes nothing, or the pop would fail,
// and says so on standard error.
bool hook_row_held_by_stash();

// Whether a run may go on writing in the repository's data folder (`.trelbo/`). A
// folder a stash holds gets nothing written (its pop would fail): a person is told
// and the run ends with status 1, a hook is told on a warning line. A folder that
// went otherwise (git clean -x) is told of once and set up again from what the git
// directory keeps, and the commits made since the setup get their records again.
bool data_folder_usable(const std::filesystem::path& repo_root, bool from_hook);

// The check of an --agent a person types: a name the registry knows (an alias
// resolves), else a usage error naming every agent ("Unknown agent 'claud-code'.
// Valid: aider, claude-code, ..."), so a typo is never taken for another agent.
CLI::Validator known_agent();

// Runs the write of an agent's hook row. A hook never disturbs the agent, so the
// exit stays 0 whatever happens; but a record that could not be written (a
// file-system error such as a full disk, a data folder linked out of the
// repository) is said on standard error, "trelbo: <what> was not written: <cause>",
// where the person sees it. Any other failure (a payload it cannot use) is quiet.
void write_from_hook(std::string_view what, const std::function<void()>& write);

// A fetch from the platform that failed, said with its cause and what to do:
// "Could not fetch projects: Cannot reach trelbo: could not connect to 127.0.0.1:9
// (Connection refused). Check the network and that <url> is trelbo's address
// (TRELBO_API_URL, or api_url in the user configuration)." A refused key names its
// own remedy. Then the not-answering note when the platform went silent.
void say_fetch_failed(std::string_view what, const std::exception& error, const std::string& api_url);

// --- Value texts ------------------------------------------------------------------------

// A value as a message or a cell shows it: text as it is, null as `if_null`,
// anything else as Python prints it (numbers in decimal, True/False).
std::string text_or(const Json& value, std::string_view if_null = {});

// A value as Python prints it (null is "None"), escaped for console markup.
std::string escaped_text(const Json& value);

// The value when it is text, else null (a record's optional text field).
Json text_or_null(const Json& value);

// The local configuration of the repository at `root`: an empty mapping when there
// is no root, or nothing (or no mapping) is stored.
Json local_config_or_empty(const std::optional<std::filesystem::path>& root);

// The sections of a sectioned rules mapping and their rule types, in the order
// every rule view walks them (kept beside the personal rules, which share it).
using config::RULE_SECTION_ORDER;
using config::RuleSection;

// Lower-case statuses that make a rule inactive.
inline constexpr std::array<std::string_view, 3> INACTIVE_RULE_STATUSES = {"deprecated", "superseded",
                                                                          "rejected"};
// True when `status` is a text naming one of them (letter case ignored).
bool is_inactive_rule_status(const Json& status);

// The rule type of a section key, or an empty view for a key that holds no rules.
std::string_view rule_type_of_section(std::string_view section);

// The local configuration's `project_id` as stored (a number or its text), or null
// when the repository is not linked: no configuration, or a `project_id` that is
// absent, null, empty text, zero or false.
Json linked_project_id(const Json& local_config);

// The linked project id of `local_config` (as linked_project_id gives it). When the
// repository is not linked it reports that on the console (naming `feature`, e.g.
// "Specs", when given) and then, with `fatal`, ends the command with exit status 1;
// without `fatal` it answers null and the caller decides.
Json require_project(const Json& local_config, std::string_view feature = {}, bool fatal = false);

// Whether an API key is at hand for the repository at `root` (none: outside one), so
// that remedies which ask the platform can be offered.
bool signed_in(const std::optional<std::filesystem::path>& root);

// When a request of this run got no answer from the platform in time: a warning
// that says so, naming where it went, so a failure line above it reads for what it
// is. Nothing while every request was answered.
void say_if_platform_not_answering();

// --- Rule renderers ---------------------------------------------------------------------
//
// Console markup for the rule views. Every value taken from a rule is escaped, so a
// bracketed word in a title or description prints as written.

// The sentence a rules mapping without any rule renders as.
inline constexpr std::string_view NO_RULES_DEFINED = "No rules defined.";

// The rule sections of a sectioned rules mapping (section -> slug -> entry), in
// RULE_SECTION_ORDER and then any other section holding a mapping: per section a
// heading with its rule count, then one line per rule (slug, title when it differs,
// a status other than active, where a personal rule comes from) and the first line
// of its description. NO_RULES_DEFINED when no section holds a rule.
std::string format_declarative_rules(const Json& sections);

// The full body of one rule: title, id, type and status, description, rationale,
// then the enforcement, pattern, phases, file patterns, check type and check
// configuration the entry carries. An entry that is not a mapping is its description.
std::string render_rule_detail(std::string_view rule_type, std::string_view rule_id, const Json& entry);

// One rule that needs judgment rather than a deterministic check.
struct SemanticRule {
  std::string slug;
  std::string rule_type;  // "principle", "adr" or "check"
  std::string label;      // its title or the first line of its description; may be empty
};
// The principles, ADRs and checks (invariants included) of a merged sectioned rules
// mapping, in RULE_SECTION_ORDER and section order; inactive rules and a slug met
// again under the same rule type are left out.
std::vector<SemanticRule> collect_semantic_rules(const Json& sections);

}  // namespace trelbo::commands

// --- State views ------------------------------------------------------------------------
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "display/output.hpp"
#include "services/watch_data.hpp"

namespace trelbo::commands {

// Where the state views read: the repository root, its platform directory and the
// local configuration.
struct SyncedCache {
  std::filesystem::path root;
  std::filesystem::path cache_dir;
  Json config;
};
// The synced cache of the current repository. Outside a repository it is a usage
// error; a repository whose platform directory was never filled is told how to fill
// it (cache_fill_remedy) and the run ends with exit status 1.
SyncedCache require_synced_cache();

// The step that fills the project cache of the repository at `root`, as a sentence: a
// sync where a project is linked and someone is signed in; otherwise signing in with
// `trelbo auth login` and linking a project first, since a sync offline fetches
// nothing. With `markup` the commands are in bold.
std::string cache_fill_remedy(const std::filesystem::path& root, bool markup);

// The lines of a nested mapping, each key at `indent` spaces: a mapping or list
// value under its key, one level deeper ("•" bullets for list items), a scalar
// after "key: ". Keys and values are escaped for the console.
void render_dict(std::vector<std::string>& lines, const Json& mapping, int indent = 2);

// One file of the map as a line: its path, then its role and methods dimmed.
std::string format_file_entry(const Json& entry);

// The body of a category section: the metadata line, then the category. Compact
// shows one line per entry (slug, type, description); otherwise every field and,
// with a map, the files each entry owns.
std::string format_declarative_state(const Json& subset, const std::optional<Json>& map_data, bool compact);

struct ImpactView {
  std::string header;                         // the view's title
  bool verbose = false;                       // show the relevant facts
  std::optional<Json> relevant_facts;         // dot path -> [fact]
  std::string footer_suffix;                  // plan views: "plan: <name>"
  std::optional<std::vector<std::pair<std::string, std::string>>> file_statuses;  // path, M/A/D
  bool attest_hint = false;
};

// The impact view: the touched elements as a tree (each with its files and, when
// verbose, its relevant facts), the rules that apply, the files no element claims,
// and a footer.
void render_impact(display::Console& console,
                   const services::watch_data::Ordered<std::set<std::string>>& touched,
                   const services::watch_data::Ordered<services::watch_data::RuleInfo>& rules,
                   const std::set<std::string>& unmapped, const std::optional<Json>& state_data, bool has_rules,
                   const ImpactView& view);

}  // namespace trelbo::commands
