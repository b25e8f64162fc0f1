#pragma once
// The `rules` command group.
//
//   trelbo rules show [RULE_ID] [-c CATEGORY] [--scope S] [--status S] [--json]
//       the rules of the repository's cache merged with the personal ones, of the
//       personal context alone, or of a platform scope, as text or as the contract
//       record.
//   trelbo rules add -n NAME -d DESCRIPTION [...]
//       a rule written to the platform or to the personal rules file.
//   trelbo rules check
//       the deterministic constraints evaluated against the staged changes, then a
//       reminder of the rules the attestation has to speak to.
//   trelbo rules context [--phase P] [--event E] [--agent A] [--user]
//       the hook command every agent runs at session start, before shell calls and
//       at the git gates: enforcement decisions or phase context in the agent's own
//       payload shape. Offline, no git, silent on any failure, exit 0.
//
// The pieces below the commands are exposed for their tests and for the MCP tool.

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cockpit_contract.hpp"
#include "core/json.hpp"

namespace trelbo::utils {
class GitSettings;
struct LineHookSkip;
}

namespace CLI {
class App;
}  // namespace CLI

namespace trelbo::commands {

// Attaches the `rules` group to the root.
void register_rules(CLI::App& root);

// `trelbo rules context ...` with nothing but its own options, each given once with
// a value that cannot be read as an option: runs the hook without building the whole
// command tree (every agent shell call starts one) and ends the process with status 0.
// Anything else (help, an unknown or repeated option, a missing value) returns, for
// the full parser to judge exactly as before.
void run_context_fast_path(int argc, const char* const* argv);

// Plugs the MCP server's get_project_rules tool into the cached-and-personal rule view.
void register_mcp_rules_tool();

namespace rule_views {

using core::Json;

// At most this many rules that need judgment are listed one by one by `rules check`.
inline constexpr std::size_t REMINDER_LIMIT = 8;
// Cap, in characters, of the rules text injected at a phase (the omission note follows it).
inline constexpr std::size_t PHASE_CONTEXT_MAX_CHARS = 9000;
// Opens the context injected at session start (224 characters).
inline constexpr std::string_view SESSION_START_CONTEXT_INTRO =
    "trelbo is the shared memory and rules for every coding agent on this team.\n"
    "Read `trelbo memory show` before you rediscover something; save what you learn\n"
    "with `trelbo memory add`. `trelbo rules show` lists what applies here.";

// The two built-in enforcement rules (slug -> description, enforcement, command_pattern).
const Json& default_enforcement_rules();

// --- Hook views of the rules cache ----------------------------------------------------

// The rules of a rules cache document as flat records {name, rule_type, description,
// applies_at}, in RULE_SECTION_ORDER and document order; inactive rules and a slug met
// again under the same rule type are left out.
Json flatten_cached_rules(const Json& data);

// The rules that may gate a shell command: the built-in rows, then the cache's process
// rules with an enforcement and a command pattern; the cache overrides a built-in row
// key by key and retires it with an inactive status. `cache` may be null. Linear in
// the cache: each slug is looked up once in an index, not in the ordered rows.
Json effective_enforcement_rules(const Json& cache);

struct EnforcementMatch {
  std::string slug;
  Json rule;
  // What the command did, in words for the person asked, when the row's own
  // judgement found it (the no-verify row: "`-n` (--no-verify)", "an alias ...").
  std::string finding;
};

// What the walk over the rules could not do: the slugs of the rows it could not use,
// and whether it ran out of time before the last row.
struct EnforcementGaps {
  std::vector<std::string> unusable;
  bool out_of_time = false;
  // Where the no-verify row stopped reading the command (a limit of the shell reader,
  // in words); empty when it read all of it.
  std::string unread;
};

// The first rule that matches the command. The built-in rows, while they keep their
// own patterns, judge the command as the shell and git read it (`no-verify`: any git
// run that skips the hooks, however it is spelled); every other pattern is searched
// for in the command text. A row whose pattern is not usable (not text, too long, does
// not compile, too costly to run on this command) is skipped, and *unusable (when
// given) counts it. Past the deadline (500 ms from the call when none is given) the
// rows after the built-ins are left unsearched and counted in *gaps. `hook_skip`, when
// given, is what utils::line_hook_skip already answered for this command with `git`.
std::optional<EnforcementMatch> matched_enforcement_rule(
    std::string_view command, const Json& enforcement_rules, std::size_t* unusable = nullptr,
    EnforcementGaps* gaps = nullptr, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    const utils::GitSettings* git = nullptr, const utils::LineHookSkip* hook_skip = nullptr);

// What the enforcement answer may have to say about rules it could not use.
struct EnforcementHealth {
  bool cache_unreadable = false;  // a rules cache exists but could not be read
  // ... for its size alone: larger than a hook reads, with no index to answer for it.
  bool cache_oversize = false;
  // When the hook's time runs out (reading and merging count against it too).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The repository's git configuration (its aliases, its hooks folder), read only
  // when a command needs it; none when there is no repository.
  const utils::GitSettings* git = nullptr;
  // What utils::line_hook_skip answered for the command with `git`, when a reading of
  // the line shared with the gate-file check already asked it.
  const utils::LineHookSkip* hook_skip = nullptr;
};

// The agent's permission answer for a shell command, or nullopt when no rule applies
// or `harness.enforcement` of the local configuration is false. `agent` is trimmed
// and lower-cased by the caller. Enforcement that could not look at every rule is
// never silent: with no match the answer still carries the degraded note, as an ask
// when a built-in rule was lost, the command switches git's hooks off, or rules were
// left unweighed for the cache's size or the hook's time; as context otherwise.
std::optional<Json> enforcement_payload(std::string_view command, const Json& cache, const Json& local_config,
                                        std::string_view agent, const EnforcementHealth& health = {});

// What the enforcement index keeps of a rules cache for the hook's common case:
// the built-in rows as the cache leaves them, the slugs of the later rows whose
// patterns cannot be used, and for each usable later pattern a text every match of
// it contains (null when one of them has none this reading can find).
inline constexpr std::string_view ENFORCEMENT_DIGEST_NAME = "enforcement-literals-1";
Json enforcement_digest(const Json& cache);

// enforcement_payload's answer from a digest alone, when the digest can give it: the
// command matches a built-in row, or holds none of the later rows' required texts.
// Nothing when only the full walk can tell.
std::optional<std::optional<Json>> digest_enforcement_payload(std::string_view command, const Json& digest,
                                                              std::string_view agent,
                                                              const EnforcementHealth& health = {});

// The decision ("ask" or "deny") in the agent's shape: Cursor's permission answer;
// Devin's {"decision": "block", "reason"} for both (its hooks cannot ask); a deny for
// an ask to Codex CLI (which honours nothing else); the PreToolUse decision for every
// other agent.
Json render_enforcement_decision(std::string_view decision, std::string_view reason, std::string_view agent);

// The rules text of a phase: the phase heading (or, at session start, the
// introduction), then one entry per rule until the cap is reached.
std::string render_phase_context(const Json& rules_for_phase, bool session_start = false);

struct ContextOptions {
  std::optional<std::string> phase;
  std::string event = "SessionStart";
  std::string agent = "claude-code";
  bool user_level = false;
};
// The body of `rules context`, reading the hook payload from `in` and writing the one
// payload line (or nothing) to `out`. Never throws for an ordinary failure.
void context(const ContextOptions& options, std::istream& in, std::ostream& out);

// --- Rule sections and public rule records ------------------------------------------

// The public record of one raw rule row of any origin. Throws ValidationError (or
// std::invalid_argument for a row that is not a mapping).
RuleItem public_rule(const Json& raw, std::string_view default_scope, const Json& default_scope_id);

// The records of a sectioned rules document, in section walk order. A section or an
// entry that cannot become a record is skipped, and a line saying why is added to
// *problems when given.
std::vector<RuleItem> flatten_rule_sections(const Json& data, std::string_view default_scope,
                                            const Json& default_scope_id,
                                            std::vector<std::string>* problems = nullptr);

// The records grouped back into a sectioned mapping (the text views' shape).
Json rules_sections(const std::vector<RuleItem>& items);

// True when a personal rule row has this rule type and slug.
bool personal_rule_exists(const Json& personal_rows, std::string_view rule_type, std::string_view slug);

// --- The merged cached-and-personal view -----------------------------------------------

// The repository's cached rules (for a linked project) merged over the personal rules,
// each entry tagged with where it came from, with what is known about the cache.
struct CachedRules {
  Json sections = Json::object();
  Json local_config = Json::object();
  bool linked = false;
  bool cache_missing = false;     // linked, and no rules document is cached
  bool cache_unreadable = false;  // linked, and the rules document cannot be read
  bool fetch_failed = false;      // the last fetch of the rules document failed
  std::string fetch_failure;      // what the platform answered it (RulesCacheState::fetch_failure)
};
// Reads only local files; prints nothing.
CachedRules gather_cached_rules();

// --- Constraint evaluation ---------------------------------------------------------------

// The constraint records handed to the evaluator, one per entry of `guardrails`.
std::vector<Json> constraint_records(const Json& guardrails);

// Why a call that changes a gate file is asked about (or, `refused`, refused:
// the text then asks for no confirmation). `unresolved` is the path as the line
// writes it, when trelbo could not resolve it and the gate file is one it may be.
std::string gate_file_reason(const std::string& gate_file, bool refused, const std::string& unresolved = {});

// What Gemini CLI's check answers where Claude Code's no-verify row would ask (a line
// that skips git's hooks, or one read only up to the reader's limits): the same
// finding, as a refusal, since that check cannot ask the person. Nothing otherwise.
// `skip` is utils::line_hook_skip's answer for the line, read from where it runs.
std::optional<std::string> hook_skip_refusal(const utils::LineHookSkip& skip);

}  // namespace rule_views
}  // namespace trelbo::commands
