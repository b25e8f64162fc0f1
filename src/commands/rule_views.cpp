#include "commands/rule_views.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "agents/agent_trust.hpp"
#include "build_info.hpp"
#include "cli.hpp"
#include "commands/attest.hpp"
#include "commands/display_helpers.hpp"
#include "commands/hook_payloads.hpp"
#include "config/local_config.hpp"
#include "config/personal_layer.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/hook_payload.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/repo_root.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "display/output.hpp"
#include "mcp_server/server.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/constraint_checker.hpp"
#include "services/context_domain.hpp"
#include "services/context_merge.hpp"
#include "services/gate_files.hpp"
#include "services/gate_integrity.hpp"
#include "services/hook_installer.hpp"
#include "services/rules_index.hpp"
#include "services/shared.hpp"
#include "services/sync_state.hpp"
#include "utils/git_invocation.hpp"
#include "utils/git_settings.hpp"
#include "utils/phases.hpp"

namespace trelbo::commands {
namespace rule_views {
namespace {

namespace fs = std::filesystem;
using core::escape_markup;

// --- Small helpers over loosely shaped rule documents --------------------------------

const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? core::find(object, key) : nullptr;
}

bool is_set(const Json* value) { return value && core::py_truthy(*value); }

bool inactive(const Json& rule) {
  const Json* status = member(rule, "status");
  return status && is_inactive_rule_status(*status);
}

// The rules cache and personal rules files never get near this size; a larger one
// is not read at all.
constexpr std::uint64_t MAX_RULES_DOCUMENT_BYTES = 10'000'000;

// Longest enforcement pattern taken, in characters: longer ones are not rules a
// person wrote, and compiling them on every shell call would cost the agent time.
constexpr std::size_t MAX_ENFORCEMENT_PATTERN_CHARS = 1000;

// Longest command a plain text test may decide a built-in pattern for: the search
// over a line this short ends far within every limit it runs under.
constexpr std::size_t SCREENED_COMMAND_MAX_BYTES = 4096;

// All enforcement patterns of one shell call together get this long; a pattern
// still searching then is skipped, so a hostile cache cannot stall the agent.
constexpr std::chrono::milliseconds ENFORCEMENT_DEADLINE{500};

}  // namespace

// --- Hook views of the rules cache ----------------------------------------------------

const Json& default_enforcement_rules() {
  // Built member by member: an initializer list copies every value once more, and
  // the hook builds these on every shell call.
  static const Json rules = [] {
    const auto row = [](std::string description, std::string pattern) {
      Json out = Json::object();
      out["description"] = std::move(description);
      out["enforcement"] = "ask";
      out["command_pattern"] = std::move(pattern);
      return out;
    };
    Json out = Json::object();
    out["no-verify"] =
        row("`--no-verify` skips the attestation/rules gate \u2014 confirm this is intentional before bypassing it.",
            R"(\bgit\b[^;|&]*\s--no-verify\b)");
    out["skip-tests"] =
        row("Skipping tests (SKIP_TESTS/SKIP=) bypasses verification \u2014 confirm this is intentional before "
            "committing without a full test run.",
            R"((?:^|[;&|]\s*|\s)(?:SKIP_TESTS=\S|SKIP=\S+.*\bgit\s+(?:commit|push)\b))");
    return out;
  }();
  return rules;
}

Json flatten_cached_rules(const Json& data) {
  Json out = Json::array();
  std::set<std::pair<std::string_view, std::string>> seen;
  static const Json empty = Json::object();
  for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
    const Json* entries = member(data, section);
    if (!entries || !entries->is_object()) continue;
    for (const auto& [slug, raw] : entries->items()) {
      // A pair is claimed before the status test: an inactive rule is not brought
      // back by a later section of the same type.
      if (!seen.emplace(rule_type, slug).second) continue;
      const Json& rule = raw.is_object() ? raw : empty;
      if (inactive(rule)) continue;
      const Json* title = member(rule, "title");
      const Json* description = member(rule, "description");
      const Json* applies_at = member(rule, "applies_at");
      Json record = Json::object();
      record["name"] = is_set(title) ? *title : Json(slug);
      record["rule_type"] = std::string(rule_type);
      record["description"] = is_set(description) ? *description : Json("");
      record["applies_at"] = is_set(applies_at) ? *applies_at : Json::array();
      out.push_back(std::move(record));
    }
  }
  return out;
}

Json effective_enforcement_rules(const Json& cache) {
  const Json& defaults = default_enforcement_rules();
  const Json* process = member(cache, "process");
  if (!process || !process->is_object()) return defaults;
  // The rows in the order they take effect, a slug's row found through the index;
  // a retired row stays in place, empty, so the indexes hold.
  std::vector<std::pair<std::string, Json>> rows;
  std::unordered_map<std::string_view, std::size_t> index;
  rows.reserve(defaults.size() + process->size());
  index.reserve(defaults.size() + process->size());
  for (const auto& [slug, row] : defaults.items()) {
    index.emplace(slug, rows.size());
    rows.emplace_back(slug, row);
  }
  for (const auto& [slug, rule] : process->items()) {
    if (!rule.is_object()) continue;
    const auto found = index.find(slug);
    Json* known = found == index.end() || rows[found->second].second.is_null() ? nullptr : &rows[found->second].second;
    if (inactive(rule)) {
      if (known) *known = nullptr;  // retires a built-in rule of that slug
      continue;
    }
    const Json* enforcement = member(rule, "enforcement");
    const Json* pattern = member(rule, "command_pattern");
    const Json* description = member(rule, "description");
    if (known) {
      if (is_set(enforcement)) (*known)["enforcement"] = *enforcement;
      if (is_set(pattern)) (*known)["command_pattern"] = *pattern;
      if (is_set(description)) (*known)["description"] = *description;
    } else if (found == index.end() && is_set(enforcement) && is_set(pattern)) {
      Json row(Json::value_t::object);
      auto& fields = row.get_ref<Json::object_t&>();
      fields.reserve(3);
      fields.emplace_back("description", is_set(description) ? *description : Json(""));
      fields.emplace_back("enforcement", *enforcement);
      fields.emplace_back("command_pattern", *pattern);
      index.emplace(slug, rows.size());
      rows.emplace_back(slug, std::move(row));
    }
  }
  Json result(Json::value_t::object);
  auto& members = result.get_ref<Json::object_t&>();
  members.reserve(rows.size());
  for (auto& [slug, row] : rows)
    if (!row.is_null()) members.emplace_back(std::move(slug), std::move(row));
  return result;
}

namespace {

bool is_built_in(std::string_view slug) { return default_enforcement_rules().contains(slug); }

// A built-in row that still carries its own pattern.
bool keeps_built_in_pattern(std::string_view slug, const Json& pattern) {
  const Json* built_in = member(default_enforcement_rules(), slug);
  return built_in && (*built_in)["command_pattern"] == pattern;
}

// SKIP_TESTS given to any program, or SKIP given to a git commit or push, read from
// the line's words: the built-in pattern misses `SKIP=lint git -C repo commit`.
bool skips_tests_by_words(std::string_view command) {
  for (const core::ShellWords& words : core::shell_simple_commands(command)) {
    std::optional<core::ShellInvocation> run = core::invoked_program(words);
    if (!run) continue;
    std::optional<utils::GitInvocation> git = utils::git_invocation(words);
    const bool commits = git && (git->subcommand == "commit" || git->subcommand == "push");
    for (const std::string& assignment : run->assignments) {
      if (core::starts_with(assignment, "SKIP_TESTS=") && assignment.size() > 11) return true;
      if (commits && core::starts_with(assignment, "SKIP=") && assignment.size() > 5) return true;
    }
  }
  return false;
}

utils::LineHookSkip hook_skip_of(std::string_view command, const utils::GitSettings* git) {
  utils::LineHookSkip skip;
  skip.finding = utils::line_hook_skip(command, git, &skip.unread);
  return skip;
}

// The built-in rows' own judgement of a command, where it reads more than their
// pattern can: whether the row matches, and what the command did (empty when the
// row says nothing of it); nothing for a row the pattern alone decides.
std::optional<std::pair<bool, std::string>> built_in_judgement(std::string_view slug, const Json& pattern,
                                                               std::string_view command,
                                                               const utils::GitSettings* git, std::string* unread,
                                                               const utils::LineHookSkip* known) {
  if (!keeps_built_in_pattern(slug, pattern)) return std::nullopt;
  if (slug == "no-verify") {
    const utils::LineHookSkip skip = known ? *known : hook_skip_of(command, git);
    if (unread && !skip.unread.empty()) *unread = skip.unread;
    return std::pair{skip.finding.has_value(), skip.finding.value_or("")};
  }
  if (slug == "skip-tests") {
    // Every match of the built-in pattern holds `SKIP`: a line without it is decided
    // by that test, with no pattern compiled on the hook's path. A short line only,
    // where the search could never have reached its step budget or the deadline.
    const bool screened =
        command.size() <= SCREENED_COMMAND_MAX_BYTES && command.find("SKIP") == std::string_view::npos;
    // Nor can a word hold it then, unless quoting, an escape or an expansion makes
    // a word of text the line does not spell out.
    if (screened && command.find_first_of("\\'\"$`{") == std::string_view::npos)
      return std::pair{false, std::string()};
    if (skips_tests_by_words(command)) return std::pair{true, std::string()};
    if (screened) return std::pair{false, std::string()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<EnforcementMatch> matched_enforcement_rule(std::string_view command, const Json& enforcement_rules,
                                                         std::size_t* unusable, EnforcementGaps* gaps,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline,
                                                         const utils::GitSettings* git,
                                                         const utils::LineHookSkip* hook_skip) {
  core::RegexLimits limits;
  limits.total_step_limit = core::SEARCH_STEP_BUDGET;
  limits.deadline = deadline.value_or(std::chrono::steady_clock::now() + ENFORCEMENT_DEADLINE);
  auto skip = [&](std::string_view slug) {
    if (unusable) ++*unusable;
    if (gaps) gaps->unusable.emplace_back(slug);
  };
  for (const auto& [slug, row] : enforcement_rules.items()) {
    const Json* pattern = member(row, "command_pattern");
    if (!is_set(pattern)) continue;
    if (const auto judged =
            built_in_judgement(slug, *pattern, command, git, gaps ? &gaps->unread : nullptr, hook_skip)) {
      if (judged->first) return EnforcementMatch{slug, row, judged->second};
      continue;
    }
    // The built-ins come first and are always weighed; the time left decides the rest.
    if (!is_built_in(slug) && std::chrono::steady_clock::now() >= limits.deadline) {
      if (gaps) gaps->out_of_time = true;
      break;
    }
    if (!pattern->is_string() || core::py_len(pattern->get<std::string>()) > MAX_ENFORCEMENT_PATTERN_CHARS) {
      skip(slug);
      continue;
    }
    std::optional<core::Regex> regex = core::Regex::try_compile(pattern->get<std::string>(), {}, limits);
    if (!regex) {
      skip(slug);
      continue;
    }
    core::MatchStatus status;
    const bool found = regex->search(command, 0, &status).has_value();
    if (status.hit_limit) {
      skip(slug);
      continue;
    }
    if (found) return EnforcementMatch{slug, row};
  }
  return std::nullopt;
}

namespace {


// Enforcement stays on unless the repository switched it off with the boolean false;
// a `harness` that is not a mapping switches nothing.
bool enforcement_switched_off(const Json& local_config) {
  const Json* harness = member(local_config, "harness");
  const Json* enforcement = harness ? member(*harness, "enforcement") : nullptr;
  return enforcement && enforcement->is_boolean() && !enforcement->get<bool>();
}

// Why enforcement could not weigh every rule, as one clause; empty when it could.
std::string degraded_reasons(const EnforcementHealth& health, const EnforcementGaps& gaps) {
  std::vector<std::string> why;
  if (health.cache_oversize) {
    why.push_back("the rules cache is larger than the " + std::to_string(services::rules_index::MAX_HOOK_DOCUMENT_BYTES) +
                  " bytes a hook reads, and no index of it is written yet, so only the built-in rules apply");
  } else if (health.cache_unreadable) {
    why.push_back("the rules cache is unreadable, so only the built-in rules apply");
  }
  const std::size_t unusable = gaps.unusable.size();
  if (unusable == 1) why.push_back("1 enforcement rule could not be used");
  if (unusable > 1) why.push_back(std::to_string(unusable) + " enforcement rules could not be used");
  if (gaps.out_of_time)
    why.push_back("the rules after the built-in ones could not all be searched within the " +
                  std::to_string(ENFORCEMENT_DEADLINE.count()) + " ms a hook has");
  return core::join(why, "; ");
}

std::string degraded_note(const std::string& reasons) {
  if (reasons.empty()) return {};
  return " (trelbo enforcement is degraded: " + reasons + ". Run `trelbo sync` to repair the cache.)";
}

std::string decision_kind(const Json& rule) {
  const Json* enforcement = member(rule, "enforcement");
  return is_set(enforcement) ? core::py_lower(core::py_str(*enforcement)) : "ask";
}

// Codex CLI and Devin cannot put a question to the person from this hook: their ask
// becomes a refusal.
// Gemini CLI's own check before a shell call has no way to ask either; its rows ask.
constexpr std::string_view GEMINI_CHECK = "gemini-cli check";
bool cannot_ask(std::string_view agent) { return agent == "codex-cli" || agent == "devin" || agent == GEMINI_CHECK; }

constexpr std::string_view CONFIRM_CLAUSE = " \u2014 confirm this is intentional";
constexpr std::string_view REFUSED_CLAUSE =
    " \u2014 this agent cannot ask the person to confirm it from here, so trelbo refused it: do it without "
    "skipping the hooks, or ask the person to run it themselves.";

// The reason the agent is given. A built-in row's own description is made to say
// what the command did, and where the agent cannot ask, that trelbo refused rather
// than a request to confirm it could not make; a description the team wrote is
// given as it stands.
std::string rule_reason(std::string_view slug, const Json& rule, std::string_view decision = "deny",
                        std::string_view agent = "", std::string_view finding = "") {
  const Json* description = member(rule, "description");
  std::string text = description && !description->is_null() ? core::py_str(*description) : std::string();
  const Json* built_in = member(default_enforcement_rules(), slug);
  if (built_in && (*built_in)["description"] == text) {
    constexpr std::string_view FLAG = "`--no-verify` skips";
    if (!finding.empty() && core::starts_with(text, FLAG))
      text = std::string(finding) + " skips" + text.substr(FLAG.size());
    const std::size_t confirm = text.find(CONFIRM_CLAUSE);
    if (decision == "ask" && cannot_ask(agent) && confirm != std::string::npos)
      text = text.substr(0, confirm) + std::string(REFUSED_CLAUSE);
  }
  return "trelbo rule [" + std::string(slug) + "]: " + text;
}

// No rule matched, but enforcement could not weigh every rule. A lost built-in, a
// command that switches git's hooks off, or rules left unweighed for the cache's
// size or the time (any of them may deny it) is asked about; otherwise the agent
// is told.
std::optional<Json> degraded_answer(std::string_view command, const Json& rules, const std::string& reasons,
                                    std::string_view agent, const EnforcementGaps& gaps,
                                    const EnforcementHealth& health) {
  const std::optional<std::string> finding =
      health.hook_skip ? health.hook_skip->finding : utils::line_hook_skip(command, health.git);
  if (finding) {
    // What the no-verify rule would have said, had its own judgement been usable.
    const Json* row = member(rules, "no-verify");
    const Json& rule = row ? *row : default_enforcement_rules()["no-verify"];
    const std::string kind = decision_kind(rule);
    const std::string decision = kind == "block" ? "deny" : "ask";
    if (kind == "ask" || kind == "block")
      return render_enforcement_decision(
          decision, rule_reason("no-verify", rule, decision, agent, *finding) + degraded_note(reasons), agent);
  }
  const std::string text = "trelbo enforcement is degraded: " + reasons + ". Run `trelbo sync` to repair the cache.";
  if (health.cache_oversize || gaps.out_of_time ||
      std::any_of(gaps.unusable.begin(), gaps.unusable.end(), [](const std::string& slug) { return is_built_in(slug); }))
    return render_enforcement_decision("ask", text, agent);
  return render_hook_context(agent, "PreToolUse", text, {.gate = false});
}

}  // namespace

Json render_enforcement_decision(std::string_view decision, std::string_view reason, std::string_view agent) {
  if (agent == "devin") {
    // Devin's hooks answer with a decision and the reason it shows the agent. It has
    // no way to ask the person from a hook, and a note after the fact would let the
    // command run, so an ask refuses it too, with the same reason.
    return Json::object({{"decision", "block"}, {"reason", std::string(reason)}});
  }
  if (agent == "cursor") {
    // Cursor's shell hook answers with a permission and a message for each side.
    return Json::object({{"permission", std::string(decision)},
                         {"user_message", std::string(reason)},
                         {"agent_message", std::string(reason)}});
  }
  // Codex CLI rejects `ask` from a PreToolUse hook and runs the command anyway; it
  // honours only `deny`, so a confirmation it cannot request becomes a refusal with
  // the same reason.
  if (agent == "codex-cli" && decision == "ask") decision = "deny";
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = std::string(decision);
  inner["permissionDecisionReason"] = std::string(reason);
  return Json::object({{"hookSpecificOutput", std::move(inner)}});
}

namespace {

std::string unread_reason(const std::string& unread, std::string_view decision, std::string_view agent) {
  const std::string text = "trelbo rule [no-verify]: trelbo could not read this command to its end (" + unread +
                           "), so it cannot tell whether the command skips the attestation/rules gate";
  return text + (decision == "deny" || cannot_ask(agent)
                     ? " \u2014 trelbo refused it: run it in smaller commands, or ask the person to run it themselves."
                     : " \u2014 confirm this is intentional before running it.");
}

// The no-verify row read the command only up to one of the reader's limits: what
// lies past it may skip the hooks, so the row's question is put all the same.
std::optional<Json> unread_answer(const Json& rules, const std::string& unread, std::string_view agent,
                                  const std::string& reasons) {
  const Json* rule = member(rules, "no-verify");
  const std::string kind = rule ? decision_kind(*rule) : std::string();
  if (kind != "ask" && kind != "block") return std::nullopt;
  const std::string decision = kind == "block" ? "deny" : "ask";
  return render_enforcement_decision(decision, unread_reason(unread, decision, agent) + degraded_note(reasons), agent);
}

// The answer once the walk is over: the matched rule's decision, or the degraded note.
std::optional<Json> walk_answer(std::string_view command, const Json& rules, const std::optional<EnforcementMatch>& match,
                                const EnforcementGaps& gaps, std::string_view agent, const EnforcementHealth& health) {
  const std::string reasons = degraded_reasons(health, gaps);
  if (!match && !gaps.unread.empty())
    if (std::optional<Json> answer = unread_answer(rules, gaps.unread, agent, reasons)) return answer;
  if (!match) {
    if (reasons.empty()) return std::nullopt;
    return degraded_answer(command, rules, reasons, agent, gaps, health);
  }
  const std::string kind = decision_kind(match->rule);
  if (kind != "ask" && kind != "block") return std::nullopt;  // inject and unknown kinds never gate
  const std::string decision = kind == "block" ? "deny" : "ask";
  return render_enforcement_decision(
      decision, rule_reason(match->slug, match->rule, decision, agent, match->finding) + degraded_note(reasons),
      agent);
}

// Patterns that keep their meaning as one branch of an alternation of them all: no
// group numbers or names to collide, nothing that reaches past its own group.
bool combinable(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string_view rest = pattern.substr(i);
    if (pattern[i] == '\\') {
      const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      if ((next >= '0' && next <= '9') || std::string_view("gkQEKGR").find(next) != std::string_view::npos) return false;
      ++i;
    } else if (core::starts_with(rest, "(*")) {
      return false;
    } else if (core::starts_with(rest, "(?") && !core::starts_with(rest, "(?:") && !core::starts_with(rest, "(?=") &&
               !core::starts_with(rest, "(?!") && !core::starts_with(rest, "(?<=") && !core::starts_with(rest, "(?<!")) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> enforcement_payload(std::string_view command, const Json& cache, const Json& local_config,
                                        std::string_view agent, const EnforcementHealth& health) {
  if (enforcement_switched_off(local_config)) return std::nullopt;
  EnforcementGaps gaps;
  const Json rules = effective_enforcement_rules(cache);
  std::optional<EnforcementMatch> match =
      matched_enforcement_rule(command, rules, nullptr, &gaps, health.deadline, health.git, health.hook_skip);
  return walk_answer(command, rules, match, gaps, agent, health);
}

namespace {

// Longest command the digest answers for; a longer one gets the full walk, where
// every pattern's search is bounded by the budget.
constexpr std::size_t DIGEST_COMMAND_MAX_BYTES = 4096;

bool quantifier_start(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// Moves past the group or class that opens at `at`; npos when it does not close.
std::size_t past_bracket(std::string_view pattern, std::size_t at) {
  const bool is_class = pattern[at] == '[';
  int depth = 0;
  std::size_t i = at;
  if (is_class) {
    ++i;
    if (i < pattern.size() && pattern[i] == '^') ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;  // a leading `]` is a member
  }
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (is_class) {
      if (c == ']') return i + 1;
    } else if (c == '[') {
      const std::size_t end = past_bracket(pattern, i);
      if (end == std::string_view::npos) return end;
      i = end - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// A text that every match of the pattern contains, found in the pattern's top-level
// sequence (the longest run of plain characters no quantifier can leave out); empty
// when there is none this reading can vouch for: a top-level alternation, a
// quantified group (which can also take long to search), anything unusual.
std::string required_literal(std::string_view pattern) {
  if (!combinable(pattern)) return {};
  std::string best, run;
  auto close_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '|') return {};
    if (c == '(' || c == '[') {
      close_run();
      const std::size_t end = past_bracket(pattern, i);
      if (end == std::string_view::npos) return {};
      if (c == '(' && end < pattern.size() && quantifier_start(pattern[end])) return {};
      i = end;
      continue;
    }
    if (quantifier_start(c)) {
      std::size_t end = i + 1;
      bool optional = c == '?' || c == '*';
      if (c == '{') {
        std::size_t digits = end;
        while (digits < pattern.size() && pattern[digits] >= '0' && pattern[digits] <= '9') ++digits;
        if (digits == end) {  // a plain `{`: the character before it stays required
          close_run();
          ++i;
          continue;
        }
        optional = pattern.substr(end, digits - end).find_first_not_of('0') == std::string_view::npos;
        end = pattern.find('}', digits);
        if (end == std::string_view::npos) return {};
        ++end;
      }
      if (end < pattern.size() && (pattern[end] == '?' || pattern[end] == '+')) ++end;  // lazy, possessive
      if (optional && !run.empty()) run.pop_back();
      close_run();
      i = end;
      continue;
    }
    if (c == '\\') {
      const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      // An escaped mark stands for itself; a letter or digit names a class or more.
      const bool mark = next != '\0' && static_cast<unsigned char>(next) < 0x80 && !std::isalnum(static_cast<unsigned char>(next));
      if (mark) {
        run += next;
      } else {
        close_run();
      }
      i += 2;
      continue;
    }
    if (c == '.' || c == '^' || c == '$' || static_cast<unsigned char>(c) >= 0x80) {
      close_run();
      ++i;
      continue;
    }
    run += c;
    ++i;
  }
  close_run();
  return best;
}

}  // namespace

Json enforcement_digest(const Json& cache) {
  Json built_ins = Json::object();
  Json unusable = Json::array();
  Json literals = Json::array();
  bool complete = true;
  // The digest is made on a hook's shell call: a cache too large to weigh in a
  // fraction of the hook's time gets no texts, and every call the full walk.
  const auto give_up_at = std::chrono::steady_clock::now() + ENFORCEMENT_DEADLINE / 2;
  const Json rules = effective_enforcement_rules(cache);
  for (const auto& [slug, row] : rules.items()) {
    if (is_built_in(slug)) {
      built_ins[slug] = row;
      continue;
    }
    if (complete && std::chrono::steady_clock::now() >= give_up_at) complete = false;
    if (!complete) break;
    const Json* pattern = member(row, "command_pattern");
    if (!is_set(pattern)) continue;
    if (!pattern->is_string() || core::py_len(pattern->get<std::string>()) > MAX_ENFORCEMENT_PATTERN_CHARS ||
        !core::Regex::try_compile(pattern->get<std::string>())) {
      unusable.push_back(slug);
      continue;
    }
    std::string literal = required_literal(pattern->get<std::string>());
    complete = complete && !literal.empty();
    literals.push_back(std::move(literal));
  }
  return Json::object({{"built_ins", std::move(built_ins)},
                       {"unusable", std::move(unusable)},
                       {"literals", complete ? std::move(literals) : Json(nullptr)}});
}

std::optional<std::optional<Json>> digest_enforcement_payload(std::string_view command, const Json& digest,
                                                              std::string_view agent,
                                                              const EnforcementHealth& health) {
  const Json* built_ins = member(digest, "built_ins");
  const Json* unusable = member(digest, "unusable");
  const Json* literals = member(digest, "literals");
  if (!built_ins || !built_ins->is_object() || !unusable || !unusable->is_array() || !literals ||
      !literals->is_array() || command.size() > DIGEST_COMMAND_MAX_BYTES)
    return std::nullopt;
  const auto deadline = health.deadline.value_or(std::chrono::steady_clock::now() + ENFORCEMENT_DEADLINE);
  EnforcementGaps gaps;
  std::optional<EnforcementMatch> match =
      matched_enforcement_rule(command, *built_ins, nullptr, &gaps, deadline, health.git, health.hook_skip);
  if (!match) {
    // A rule after the built-ins whose required text is in the command may match:
    // the full walk says whether.
    for (const Json& literal : *literals)
      if (!literal.is_string() || command.find(literal.get_ref<const std::string&>()) != std::string_view::npos)
        return std::nullopt;
    for (const Json& slug : *unusable) gaps.unusable.push_back(core::py_str(slug));
  }
  return walk_answer(command, *built_ins, match, gaps, agent, health);
}

std::string render_phase_context(const Json& rules_for_phase, bool session_start) {
  static constexpr std::string_view PHASE_HEADING = "trelbo \u2014 rules that apply at this point:";
  static constexpr std::string_view SESSION_SUBHEADING = "\n\nRules that apply now:";
  static constexpr std::string_view OMISSION_NOTE = "\n\n\u2026 more rules omitted \u2014 run `trelbo rules show`.";
  const bool any = rules_for_phase.is_array() && !rules_for_phase.empty();
  std::string text = session_start ? std::string(SESSION_START_CONTEXT_INTRO) : std::string(PHASE_HEADING);
  if (session_start && any) text += SESSION_SUBHEADING;
  std::size_t length = core::py_len(text);
  if (!any) return text;
  for (const Json& rule : rules_for_phase) {
    if (!rule.is_object()) throw std::invalid_argument("a phase rule must be a mapping");
    auto field = [&](std::string_view key, std::string_view fallback) {
      const Json* value = member(rule, key);
      return is_set(value) ? core::py_str(*value) : std::string(fallback);
    };
    const std::string label = core::py_upper(field("rule_type", "rule"));
    const std::string name = field("name", "");
    const std::string description = field("description", "");
    const std::size_t entry_length = core::py_len(label) + core::py_len(name) + core::py_len(description) + 6;
    if (length + entry_length > PHASE_CONTEXT_MAX_CHARS) {
      text += OMISSION_NOTE;
      break;
    }
    text += "\n\n[" + label + "] " + name + "\n" + description;
    length += entry_length;
  }
  return text;
}

namespace {

struct LoadedRulesCache {
  Json document;            // the parsed mapping, or null
  bool unreadable = false;  // a file is there but could not be read or parsed
  bool oversize = false;    // ... for its size alone (process_only)
};

fs::path rules_cache_path(const fs::path& root) { return paths::rules_yaml(root); }

// The rules cache document of the repository: a mapping, or null when there is none
// (no file, an empty document, a list or a scalar). With `process_only` the hook
// needs the process section alone, and reads it from the enforcement index: parsing
// the cache on every shell call would cost the agent more than everything else the
// hook does.
LoadedRulesCache load_rules_cache(const fs::path& root, bool process_only) {
  LoadedRulesCache loaded;
  fs::path path;
  try {
    path = rules_cache_path(root);
  } catch (const std::exception&) {
    loaded.unreadable = true;  // the data tree leads through a link
    return loaded;
  }
  if (process_only) {
    services::rules_index::ProcessView view = services::rules_index::process_view(path);
    loaded.document = std::move(view.document);
    loaded.unreadable = view.unreadable;
    loaded.oversize = view.oversize;
    return loaded;
  }
  // No cache yet is not a broken one (lstat reports the missing file as an error).
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return loaded;
  std::optional<std::string> text = core::read_file(path, MAX_RULES_DOCUMENT_BYTES);
  if (!text) {
    loaded.unreadable = true;
    return loaded;
  }
  try {
    Json document = core::yaml_load(*text);
    if (document.is_object()) loaded.document = std::move(document);
  } catch (const std::exception&) {
    loaded.unreadable = true;
  }
  return loaded;
}

// One section of personal rules under the repository's: the personal entries in
// their order, each replaced in place by a repository entry of the same slug, then
// the repository's other entries. One pass over each, whatever their size.
Json merged_section(const Json& personal, const Json& repo) {
  if (!personal.is_object() || personal.empty()) return repo;
  if (!repo.is_object()) return core::py_truthy(repo) ? repo : personal;
  Json merged = personal;
  auto& members = merged.get_ref<Json::object_t&>();
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members.begin()[i].first, i);
  std::vector<std::pair<const std::string*, const Json*>> added;
  for (const auto& [slug, entry] : repo.items()) {
    if (const auto found = index.find(slug); found != index.end()) {
      members.begin()[found->second].second = entry;
    } else {
      added.emplace_back(&slug, &entry);
    }
  }
  members.reserve(members.size() + added.size());
  for (const auto& [slug, entry] : added) members.emplace_back(*slug, *entry);
  return merged;
}

// The repository's rules with the user's personal rules merged under them, as the
// context merge does: a repository rule of the same slug wins. With `process_only`
// only the process section is merged (and kept): the hooks that read it need no more.
Json with_personal_rules(Json document, bool process_only, const Json& personal) {
  if (personal.empty()) return document;
  if (!document.is_object()) document = Json::object();
  for (const auto& [section, entries] : personal.items()) {
    if (process_only && section != "process") continue;
    const Json* repo = member(document, section);
    document[section] = merged_section(entries, repo ? *repo : Json::object());
  }
  return document;
}

// The enforcement answer of the hook. Without personal process rules the digest in
// the enforcement index answers a command that no rule after the built-ins matches
// (most commands) without reading the rules themselves; the full walk decides the rest.
std::optional<Json> hook_enforcement(const fs::path& root, std::string_view command, const Json& local_config,
                                     std::string_view agent, std::chrono::steady_clock::time_point deadline,
                                     const utils::GitSettings& git, const utils::LineHookSkip* hook_skip) {
  if (enforcement_switched_off(local_config)) return std::nullopt;
  const Json personal = config::load_personal_rules();
  const Json* personal_process = member(personal, "process");
  if (!personal_process || personal_process->empty()) {
    std::optional<fs::path> path;
    try {
      path = rules_cache_path(root);
    } catch (const std::exception&) {
    }
    if (path) {
      const services::rules_index::ProcessView view = services::rules_index::process_view(
          *path, std::string(ENFORCEMENT_DIGEST_NAME),
          [](const services::rules_index::ProcessView& seen) { return enforcement_digest(seen.document); }, true);
      const EnforcementHealth health{.cache_unreadable = view.unreadable,
                                     .cache_oversize = view.oversize,
                                     .deadline = deadline,
                                     .git = &git,
                                     .hook_skip = hook_skip};
      if (std::optional<std::optional<Json>> answer = digest_enforcement_payload(command, view.digest, agent, health))
        return *answer;
      if (view.document_read) return enforcement_payload(command, view.document, local_config, agent, health);
    }
  }
  const LoadedRulesCache cache = load_rules_cache(root, true);
  return enforcement_payload(command, with_personal_rules(cache.document, true, personal), local_config, agent,
                             {.cache_unreadable = cache.unreadable,
                              .cache_oversize = cache.oversize,
                              .deadline = deadline,
                              .git = &git,
                              .hook_skip = hook_skip});
}

// The hook payload on standard input, read once, when first needed; null when there
// is none. `must_contain` lets a payload without that key go unparsed.
class HookInput {
 public:
  explicit HookInput(std::istream& in) : in_(in) {}
  const Json& payload(std::string_view must_contain) {
    if (!payload_) {
      // On the real standard input a terminal sends no payload; waiting for one would hang.
      payload_ = &in_ == &std::cin ? core::read_hook_payload(must_contain, &oversize_)
                                   : core::read_hook_payload(in_, must_contain, &oversize_);
    }
    return *payload_;
  }
  // The payload was too large to read: what it asks for is unknown.
  bool oversize() const { return oversize_; }

 private:
  std::istream& in_;
  std::optional<Json> payload_;
  bool oversize_ = false;
};

// The rules a phase injects, in the flat list's order.
Json select_for_phase(const Json& flat, const std::string& phase, bool gate) {
  Json selected = Json::array();
  if (phase == "session_start") {
    for (const Json& rule : flat) {
      const Json* applies_at = member(rule, "applies_at");
      if (core::py_str(rule["rule_type"]) != "process" || !applies_at || !applies_at->is_array()) continue;
      for (const Json& at : *applies_at)
        if (at == "session_start") {
          selected.push_back(rule);
          break;
        }
    }
    return selected;
  }
  for (const Json& rule : utils::filter_by_phase(flat, phase))
    if (!gate || rule["rule_type"] == "process") selected.push_back(rule);
  return selected;
}

// The gate file a shell line changes, run from `call_dir`; the no-verify row reads
// the line from there too, so one reading serves both, and *hook_skip gets that
// row's answer.
std::optional<services::gate_files::GateChange> gate_file_in_line(const std::string& command,
                                                                  const fs::path& call_dir,
                                                                  const utils::GitSettings& git,
                                                                  std::optional<utils::LineHookSkip>* hook_skip) {
  utils::HookSkipReader skip_reader(&git, call_dir);
  std::optional<std::string> stopped;
  std::optional<services::gate_files::GateChange> change = services::gate_files::gate_file_in_shell_line(
      command, call_dir, &git, [&](const core::RunCommand& run) { skip_reader.read(run); }, &stopped);
  *hook_skip = skip_reader.answer(command, std::move(stopped));
  return change;
}

// The gate file the call changes: through its shell line, or through the agent's
// own file tools; a call that carries both is judged on both. Relative paths start
// where the agent says the call runs.
std::optional<services::gate_files::GateChange> changed_gate_file(const Json& payload,
                                                                  const std::optional<std::string>& command,
                                                                  const fs::path& hook_dir,
                                                                  const utils::GitSettings& git,
                                                                  std::optional<utils::LineHookSkip>* hook_skip) {
  fs::path call_dir = hook_dir;
  if (const Json* sent = member(payload, "cwd"); sent && sent->is_string()) {
    const fs::path named(sent->get<std::string>());
    if (named.is_absolute()) call_dir = named;
  }
  if (command)
    if (std::optional<services::gate_files::GateChange> change = gate_file_in_line(*command, call_dir, git, hook_skip))
      return change;
  const Json* tool = member(payload, "tool_name");
  const Json* tool_input = member(payload, "tool_input");
  if (!tool || !tool->is_string() || !tool_input) return std::nullopt;
  std::optional<std::string> file =
      services::gate_files::gate_file_in_tool_call(tool->get_ref<const std::string&>(), *tool_input, call_dir, &git);
  if (!file) return std::nullopt;
  return services::gate_files::GateChange{std::move(*file), {}};
}

// Whether an enforcement answer already stops the call (refuses it, or asks the
// person on the skip it names), in any agent's shape.
bool stops(const Json& answer) {
  const Json* inner = member(answer, "hookSpecificOutput");
  const Json* decision = inner ? member(*inner, "permissionDecision") : nullptr;
  if (decision && (*decision == "deny" || *decision == "ask")) return true;
  const Json* permission = member(answer, "permission");
  if (permission && (*permission == "deny" || *permission == "ask")) return true;
  const Json* devin = member(answer, "decision");
  return devin && *devin == "block";
}

// The question about a change to a gate file. Agents that cannot ask the person
// from a hook refuse the call instead, so their text asks for no confirmation.
Json gate_file_decision(const services::gate_files::GateChange& change, std::string_view agent) {
  return render_enforcement_decision("ask", gate_file_reason(change.file, cannot_ask(agent), change.unresolved), agent);
}

// A tool call whose payload is larger than a hook reads may run any command or
// write any file: it is asked about (refused where the agent cannot ask).
Json oversize_payload_decision(std::string_view agent) {
  const std::string what = "trelbo could not read this tool call: its hook payload is larger than the " +
                           std::to_string(core::MAX_HOOK_PAYLOAD_BYTES) +
                           " bytes a hook reads, so trelbo cannot tell whether it skips git's hooks or changes a "
                           "gate file";
  const std::string reason = cannot_ask(agent) ? what + ", and refused it: make the call smaller, or ask the person "
                                                        "to make it themselves."
                                               : what + ". Confirm with the person that they want this call.";
  return render_enforcement_decision("ask", reason, agent);
}

// Hook output is the payload line and nothing else: warnings of the helpers below
// (an unreadable local configuration, say) are dropped for the run.
struct QuietWarnings {
  QuietWarnings() { core::set_stderr_writer([](std::string_view) {}); }
  ~QuietWarnings() { core::set_stderr_writer(nullptr); }
};

void run_context(const ContextOptions& options, std::istream& in, std::ostream& out) {
  // The time the enforcement answer has, reading and merging included.
  const auto deadline = std::chrono::steady_clock::now() + ENFORCEMENT_DEADLINE;
  const std::string raw_phase = options.phase.value_or("");
  const std::string phase = utils::fold_phase(raw_phase);
  const std::string agent = core::py_lower(core::py_strip(options.agent));
  HookInput input(in);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return;
  // An agent that runs hooks outside the project names it; its repository comes
  // first. The payload is read whole here: it is needed again for the command.
  const std::optional<fs::path> project =
      hook_project_dir(agent, [&]() -> const Json& { return input.payload(""); });
  // The nearest folder holding `.git`: git itself is too slow to start on every
  // shell call of an agent.
  std::optional<fs::path> root = project ? repo_root_for(*project) : std::nullopt;
  if (!root) root = repo_root_for(cwd);
  if (project && !root) cwd = *project;
  if (!raw_phase.empty() && phase == "session_start") {
    // The probe gets the name as the payloads read it: " Claude-Code" is claude-code.
    // The repository's row speaks instead only where the agent loads it: Codex CLI
    // and Gemini CLI skip a folder their user has not trusted.
    if (options.user_level && root && services::repo_has_session_start_row(*root, agent) &&
        agents::loads_repo_rows(*root, agent))
      return;
    if (!root) root = cwd;  // a session-start row also speaks outside a repository
  }
  if (!root) return;

  if (raw_phase.empty()) {
    // Enforcement only: nothing to say without a shell command or a file edit.
    if (options.event != "PreToolUse") return;
    const Json& payload = input.payload("");
    if (input.oversize()) return write_hook_payload(oversize_payload_decision(agent), out);
    const std::optional<std::string> command = payload_shell_command(payload, agent);
    // Read only when a line or a path needs git's settings (an alias, the hooks' folder).
    const utils::GitSettings git(*root);
    std::optional<utils::LineHookSkip> hook_skip;
    const std::optional<services::gate_files::GateChange> gate_file =
        changed_gate_file(payload, command, cwd, git, &hook_skip);
    std::optional<Json> answer;
    if (command) {
      // A configuration that cannot be read switches nothing off.
      Json local_config = Json::object();
      try {
        local_config = config::load_local_config(*root);
      } catch (const std::exception&) {
      }
      answer = hook_enforcement(*root, *command, local_config, agent, deadline, git, hook_skip ? &*hook_skip : nullptr);
    }
    if (gate_file && !(answer && stops(*answer))) answer = gate_file_decision(*gate_file, agent);
    // What already happened, by whatever road: asked about until the gate is back.
    if (!(answer && stops(*answer))) {
      const std::vector<services::gate_integrity::Finding> found = services::gate_integrity::check(*root);
      if (!found.empty()) {
        answer = render_enforcement_decision("ask", services::gate_integrity::agent_reason(found, cannot_ask(agent)),
                                             agent);
        services::gate_integrity::told_agent(*root, found);
      }
    }
    write_hook_payload(answer, out);
    return;
  }

  const bool gate = utils::is_gate_phase(std::optional<std::string_view>(raw_phase));
  std::optional<std::string> command;
  if (options.event == "PreToolUse") command = payload_shell_command(input.payload("command"), agent);
  if (gate && (!command || !utils::command_matches_gate(*command, raw_phase))) return;
  // Gates and session start inject process rules only.
  const bool process_only = gate || phase == "session_start";
  const Json rules =
      with_personal_rules(load_rules_cache(*root, process_only).document, process_only, config::load_personal_rules());
  if (rules.is_null() && phase != "session_start") return;
  const Json flat = rules.is_null() ? Json::array() : flatten_cached_rules(rules);
  const Json selected = select_for_phase(flat, phase, gate);
  if (selected.empty() && phase != "session_start") return;
  std::string text = render_phase_context(selected, phase == "session_start");
  if (phase == "session_start")
    for (const std::string& line :
         services::gate_integrity::person_lines(services::gate_integrity::check(*root)))
      text += "\ntrelbo: " + line;
  // Never "allow" at a gate: that would approve a git command the user's own agent
  // settings would otherwise ask about. The context comes with no decision.
  write_hook_payload(render_hook_context(options.agent, options.event, text, {.gate = false}), out);
}

}  // namespace

std::optional<std::string> hook_skip_refusal(const utils::LineHookSkip& skip) {
  const Json& rule = default_enforcement_rules()["no-verify"];
  if (skip.finding) return rule_reason("no-verify", rule, "ask", GEMINI_CHECK, *skip.finding);
  if (!skip.unread.empty()) return unread_reason(skip.unread, "deny", GEMINI_CHECK);
  return std::nullopt;
}

std::string gate_file_reason(const std::string& gate_file, bool refused, const std::string& unresolved) {
  const std::string checks = "trelbo's commit checks read (a change there can switch enforcement or the hooks off)";
  if (!unresolved.empty()) {
    const std::string what = "trelbo guards its own gate files: this call writes to " + unresolved +
                             ", a path trelbo could not resolve, which may be " + gate_file + ", a file " + checks;
    return refused ? what + ", so an agent may not make it. Spell the path out in the command, or, if the change is "
                            "wanted, ask the person to make it themselves."
                   : what + ". Confirm with the person that they want this change.";
  }
  const std::string what = "trelbo guards its own gate files: this call changes " + gate_file + ", which " + checks;
  return refused ? what + ", so an agent may not make it. If the change is wanted, ask the person to make it themselves."
                 : what + ". Confirm with the person that they want this change.";
}

void context(const ContextOptions& options, std::istream& in, std::ostream& out) {
  QuietWarnings quiet;
  try {
    run_context(options, in, out);
  } catch (const std::exception&) {
    // Fail open: the agent goes on as if no rule applied.
  }
}

// --- Rule sections and public rule records ------------------------------------------

namespace {

// Keys of a raw row that fill named fields and never become additional fields.
constexpr std::array<std::string_view, 19> NAMED_ROW_KEYS = {
    "id",           "owningScope",    "scopeId",    "status",      "metadata",
    "ruleType",     "type",           "name",       "description", "rationale",
    "commandPattern", "command_pattern", "enforcement", "appliesAt", "applies_at",
    "applicableFilePatterns", "applicable_files", "checkType", "check_type"};

bool is_named_row_key(std::string_view key) {
  for (std::string_view named : NAMED_ROW_KEYS)
    if (named == key) return true;
  return false;
}

// The section a record of this rule type is filed under by the text views.
std::string_view section_of_type(std::string_view rule_type) {
  if (rule_type == "principle") return "principles";
  if (rule_type == "process") return "process";
  if (rule_type == "adr") return "adrs";
  if (rule_type == "constraint") return "constraints";
  return "checks";
}

// Dump keys a section entry leaves out: they are the entry's own first four keys or
// say where the record belongs.
constexpr std::array<std::string_view, 9> ENTRY_SKIPPED_KEYS = {
    "id", "owningScope", "scopeId", "metadata", "ruleType", "name", "description", "status", "rationale"};

}  // namespace

RuleItem public_rule(const Json& raw, std::string_view default_scope, const Json& default_scope_id) {
  if (!raw.is_object())
    throw std::invalid_argument("a rule row must be a mapping, not " + std::string(core::py_type_name(raw)));
  auto value = [&](std::string_view key) -> const Json* { return core::find(raw, key); };
  auto set = [&](std::string_view key) { return is_set(value(key)); };
  auto or_null = [&](std::string_view key) { return value(key) ? *value(key) : Json(nullptr); };
  // The first of two keys that is set; the second as stored (null when missing) otherwise.
  auto first_of = [&](std::string_view a, std::string_view b) { return set(a) ? *value(a) : or_null(b); };

  const std::string slug = set("slug") ? core::py_str(*value("slug")) : std::string();
  const std::string owning = set("owningScope") ? core::py_str(*value("owningScope"))
                             : set("source")    ? core::py_str(*value("source"))
                                                : std::string(default_scope);
  const std::string rule_type = set("ruleType") ? core::py_str(*value("ruleType"))
                                : set("type")   ? core::py_str(*value("type"))
                                                : std::string("check");
  Json fields = Json::object();
  fields["id"] = set("id") ? core::py_str(*value("id")) : owning + ":" + rule_type + ":" + slug;
  fields["owningScope"] = owning;
  fields["scopeId"] = raw.contains("scopeId") ? raw["scopeId"]
                      : owning == default_scope ? default_scope_id
                                                : Json(nullptr);
  fields["status"] = set("status") ? core::py_str(*value("status")) : std::string("active");
  fields["metadata"] = Json::object({{"slug", slug}});
  fields["ruleType"] = rule_type;
  fields["name"] = set("name") ? core::py_str(*value("name")) : slug;
  fields["description"] = set("description") ? core::py_str(*value("description")) : std::string();
  fields["rationale"] = or_null("rationale");
  fields["commandPattern"] = first_of("commandPattern", "command_pattern");
  fields["enforcement"] = or_null("enforcement");
  fields["appliesAt"] = set("appliesAt") ? *value("appliesAt") : set("applies_at") ? *value("applies_at") : Json::array();
  fields["applicableFilePatterns"] = set("applicableFilePatterns") ? *value("applicableFilePatterns")
                                     : set("applicable_files")     ? *value("applicable_files")
                                                                   : Json::array();
  fields["checkType"] = first_of("checkType", "check_type");
  for (const auto& [key, item] : raw.items())
    if (!is_named_row_key(key)) fields[key] = item;
  return RuleItem::from_map(fields);
}

std::vector<RuleItem> flatten_rule_sections(const Json& data, std::string_view default_scope,
                                            const Json& default_scope_id, std::vector<std::string>* problems) {
  std::vector<RuleItem> out;
  auto report = [&](std::string text) {
    if (problems) problems->push_back(std::move(text));
  };
  if (!data.is_object()) return out;
  for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
    const Json* entries = member(data, section);
    if (!is_set(entries)) continue;
    if (!entries->is_object()) {
      report("Skipped the " + std::string(section) + " section: it is not a mapping of rules.");
      continue;
    }
    for (const auto& [key, value] : entries->items()) {
      const Json entry = value.is_object() ? value : Json::object({{"description", core::py_str(value)}});
      Json row = Json::object({{"slug", key}, {"ruleType", std::string(rule_type)}});
      for (const auto& [name, item] : entry.items()) row[name] = item;
      const Json* source = member(entry, "source");
      const std::string scope = is_set(source) ? core::py_str(*source) : std::string(default_scope);
      const Json scope_id = entry.contains("scopeId") ? entry["scopeId"] : default_scope_id;
      try {
        out.push_back(public_rule(row, scope, scope_id));
      } catch (const std::exception& e) {
        report("Skipped rule " + std::string(section) + "." + key + ": " + e.what());
      }
    }
  }
  return out;
}

Json rules_sections(const std::vector<RuleItem>& items) {
  // Each section's entries gathered by a builder, in the order sections first
  // appear: an ordered object's own lookup walks its members, once per rule.
  std::vector<std::pair<std::string, core::JsonObjectBuilder>> sections;
  for (const RuleItem& item : items) {
    const std::string section(section_of_type(core::py_str(item.get("ruleType"))));
    auto at = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == section; });
    if (at == sections.end()) at = sections.insert(sections.end(), {section, core::JsonObjectBuilder()});
    const Json dump = item.to_map();
    Json entry = Json::object();
    entry["title"] = dump["name"];
    entry["description"] = dump["description"];
    entry["status"] = dump["status"];
    entry["rationale"] = dump["rationale"];
    for (const auto& [key, value] : dump.items()) {
      bool skipped = false;
      for (std::string_view s : ENTRY_SKIPPED_KEYS) skipped = skipped || s == key;
      if (!skipped) entry[key] = value;
    }
    const Json* slug = member(dump["metadata"], "slug");
    at->second.set(is_set(slug) ? core::py_str(*slug) : core::py_str(dump["id"]), std::move(entry));
  }
  Json out = Json::object();
  for (auto& [section, entries] : sections) out[section] = entries.take();
  return out;
}

bool personal_rule_exists(const Json& personal_rows, std::string_view rule_type, std::string_view slug) {
  if (!personal_rows.is_array()) return false;
  for (const Json& row : personal_rows) {
    const Json* type = member(row, "ruleType");
    const Json* row_slug = member(row, "slug");
    if (type && row_slug && *type == rule_type && *row_slug == slug) return true;
  }
  return false;
}

// --- The merged cached-and-personal view -----------------------------------------------

namespace {

// Each entry of each mapping section, copied with `tag` applied; other sections go.
Json tagged_sections(const Json& document, const std::function<void(Json&)>& tag) {
  Json out = Json::object();
  if (!document.is_object()) return out;
  for (const auto& [section, entries] : document.items()) {
    if (!entries.is_object()) continue;
    // An ordered object looks a key up member by member: the builder keeps a
    // section of many rules linear.
    core::JsonObjectBuilder copy;
    copy.reserve(entries.size());
    for (const auto& [slug, entry] : entries.items()) {
      Json tagged = entry;
      if (tagged.is_object()) tag(tagged);
      copy.set(slug, std::move(tagged));
    }
    out[section] = copy.take();
  }
  return out;
}

}  // namespace

namespace {

// The cached-and-personal view but for the repository's rules document, which is
// read last: `document_path` names it, empty when no document is to be read.
struct PendingRules {
  CachedRules cached;
  Json personal;
  Json project_id;
  fs::path document_path;
};

PendingRules pending_cached_rules(const std::optional<fs::path>& root) {
  PendingRules pending;
  CachedRules& result = pending.cached;
  pending.personal =
      tagged_sections(config::load_personal_rules(), [](Json& entry) { entry["source"] = "personal"; });
  if (!root) return pending;
  const fs::path cache_dir = paths::platform_dir(*root);
  result.local_config = config::load_local_config(*root);
  if (!result.local_config.is_object()) result.local_config = Json::object();
  pending.project_id = linked_project_id(result.local_config);
  result.linked = !pending.project_id.is_null();
  if (!result.linked) return pending;
  const fs::path rules_path = paths::rules_yaml(*root);
  if (!core::exists(rules_path)) {
    result.cache_missing = true;
    return pending;
  }
  const services::RulesCacheState state = services::read_rules_cache_state(cache_dir);
  result.cache_unreadable = state.unreadable();
  result.fetch_failed = state.fetch_failed();
  result.fetch_failure = state.fetch_failure();
  // A cache past the cap is not read at all.
  if (!result.cache_unreadable && core::file_size(rules_path).value_or(0) <= MAX_RULES_DOCUMENT_BYTES)
    pending.document_path = rules_path;
  return pending;
}

// The view's sections, the repository's `document` (null for none) merged in.
Json merged_sections(const PendingRules& pending, const Json& document) {
  const Json repo = tagged_sections(document, [&](Json& entry) {
    if (!entry.contains("source")) entry["source"] = "project";
    if (!entry.contains("scopeId")) entry["scopeId"] = pending.project_id;
  });
  return services::context_merge::merge_rule_sections(pending.personal, repo);
}

}  // namespace

CachedRules gather_cached_rules() {
  PendingRules pending = pending_cached_rules(core::find_repo_root());
  Json document = nullptr;
  if (!pending.document_path.empty()) {
    // Through the index the hooks keep: a cache of many rules is not parsed as YAML
    // on every call.
    services::rules_index::RulesDocument read = services::rules_index::rules_document(pending.document_path);
    pending.cached.cache_unreadable = read.unreadable;
    document = std::move(read.document);
  }
  pending.cached.sections = merged_sections(pending, document);
  return std::move(pending.cached);
}

// --- Constraint evaluation ---------------------------------------------------------------

std::vector<Json> constraint_records(const Json& guardrails) {
  std::vector<Json> records;
  if (!guardrails.is_object()) return records;
  static const Json empty = Json::object();
  for (const auto& [slug, raw] : guardrails.items()) {
    // An entry that is not a mapping has no configuration: it comes back unevaluated.
    const Json& entry = raw.is_object() ? raw : empty;
    Json record = Json::object();
    record["ruleType"] = "constraint";
    record["name"] = slug;
    record["description"] = entry.contains("description") ? entry["description"] : Json("");
    record["status"] = entry.contains("status") ? entry["status"] : Json("active");
    record["invariantCondition"] = entry.contains("condition")    ? entry["condition"]
                                   : entry.contains("config")     ? entry["config"]
                                   : entry.contains("check_type") ? entry["check_type"]
                                                                  : Json("{}");
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace rule_views

// --- The commands ------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::escape_markup;
using namespace rule_views;

constexpr const char* RULES_HELP =
    "View and manage project rules.\n"
    "\n"
    "Examples:\n"
    "    trelbo rules show                           # List rule categories with counts\n"
    "    trelbo rules show local-first-architecture  # Full body of one rule\n"
    "    trelbo rules show -c adr                    # Show only ADRs\n"
    "    trelbo rules check                          # Evaluate constraints against staged changes\n"
    "    trelbo rules add -n \"No ORM\" -d \"Use raw SQL queries\"";

constexpr const char* SHOW_HELP =
    "Display project rules from the local cache.\n"
    "\n"
    "With no arguments, lists rule categories with counts.\n"
    "Pass a rule id to show the full body of a single rule.\n"
    "Use -c to filter to a single category.\n"
    "\n"
    "Examples:\n"
    "    trelbo rules show\n"
    "    trelbo rules show local-first-architecture\n"
    "    trelbo rules show -c adr";

constexpr const char* ADD_HELP =
    "Add a rule.\n"
    "\n"
    "Signed into a project \u2192 the rule is created on the platform. Otherwise (or\n"
    "with --local) it's written to your personal (local) context and picked up by\n"
    "every agent in any workspace.";

constexpr const char* CHECK_HELP =
    "Evaluate rules against staged changes (local, no network).\n"
    "\n"
    "Constraints are deterministic and verified automatically. Principles, ADRs,\n"
    "and checks require judgment, so they are surfaced as a reminder to attest \u2014\n"
    "a clean (or empty) constraint result does not cover them.";

constexpr const char* CONTEXT_HELP =
    "Evaluate the project's rules at a hook moment (read-only).\n"
    "\n"
    "The single command agent hooks call. Reads the offline trelborules.yaml\n"
    "cache and responds in the agent's native shape:\n"
    "\n"
    "- Rules with `enforcement: ask|block` + `command_pattern` are evaluated\n"
    "  against the tool command from stdin and rendered in the agent's native\n"
    "  enforcement shape. Codex and Devin, whose hooks cannot ask, get the\n"
    "  command refused with the reason.\n"
    "- Otherwise, phase-relevant rules are injected as context (`--phase`).\n"
    "  Derived gates carry process rules only; SessionStart carries only its\n"
    "  explicitly scoped process rules plus the compact Trelbo context summary.\n"
    "  Omitting `--phase` makes the invocation enforcement-only.\n"
    "\n"
    "Fail-open: any error prints nothing and exits 0, so it can never block or\n"
    "break the agent. `harness.enforcement: false` disables enforcement (injection\n"
    "continues). NOTE: a rename to `rules process` is planned (better semantics\n"
    "now that this evaluates, not just injects) but deferred to its own release\n"
    "to keep installed-hook migration risk out of this change.";

constexpr std::string_view CONSTRAINT_NOTICE =
    "constraint rules need an evaluable config (check_type + params) to be checked by trelbo rules check \u2014 "
    "this one will show as unevaluated until configured (e.g. edit it in trelborules.yaml).";
constexpr std::string_view FALLBACK_NOTICE =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";

const std::vector<std::string> RULE_TYPES = {"principle", "adr", "check", "constraint", "process"};
const std::vector<std::string> ENFORCEMENTS = {"inject", "ask", "block"};

std::vector<std::string> scope_choices() {
  return {services::CONTEXT_DOMAINS.begin(), services::CONTEXT_DOMAINS.end()};
}

std::optional<protocol::PlatformId> platform_id(const Json& id) {
  if (id.is_null()) return std::nullopt;
  return protocol::PlatformId(id);
}

// --- rules show -----------------------------------------------------------------------

struct ShowOptions {
  std::string rule_id;
  std::string category;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool local = false;
  std::string status;
  bool as_json = false;
};

// Category typed by the user (lower-cased) -> the sections it shows, in merge order.
struct CategorySections {
  std::string_view category;
  std::vector<std::string_view> sections;
  std::string_view rule_type;
};
const std::vector<CategorySections>& category_table() {
  static const std::vector<CategorySections> table = {
      {"principle", {"principles"}, "principle"},
      {"principles", {"principles"}, "principle"},
      {"process", {"process"}, "process"},
      {"adr", {"adrs"}, "adr"},
      {"adrs", {"adrs"}, "adr"},
      {"check", {"checks", "invariants"}, "check"},
      {"checks", {"checks", "invariants"}, "check"},
      {"invariant", {"checks", "invariants"}, "check"},
      {"invariants", {"checks", "invariants"}, "check"},
      {"constraint", {"constraints", "guardrails"}, "constraint"},
      {"constraints", {"constraints", "guardrails"}, "constraint"},
      {"guardrail", {"constraints", "guardrails"}, "constraint"},
      {"guardrails", {"constraints", "guardrails"}, "constraint"},
  };
  return table;
}

const CategorySections* find_category(std::string_view category) {
  const std::string lowered = core::py_lower(category);
  for (const CategorySections& row : category_table())
    if (row.category == lowered) return &row;
  return nullptr;
}

constexpr display::SectionOptions RULE_SECTION_VIEW{.color = "cyan", .is_markdown = false, .markup = true};

void show_category(const Json& data, const std::string& category) {
  const CategorySections* row = find_category(category);
  if (!row) {
    display::error("Unknown category: " + escape_markup(category));
    display::info("Available categories: principle, process, adr, check, constraint");
    throw cli::Exit{1};
  }
  core::JsonObjectBuilder merged;
  for (std::string_view section : row->sections) {
    const Json* entries = data.is_object() ? core::find(data, section) : nullptr;
    if (!entries || !entries->is_object()) continue;
    for (const auto& [slug, entry] : entries->items()) merged.set(slug, entry);
  }
  const std::string text =
      format_declarative_rules(Json::object({{std::string(row->sections.front()), merged.take()}}));
  if (core::py_strip(text) == NO_RULES_DEFINED) {
    display::info("No " + escape_markup(category) + " rules defined.");
    return;
  }
  display::section_display("Rules: " + escape_markup(category), text, RULE_SECTION_VIEW);
}

void show_single_rule(const Json& data, const std::string& rule_id) {
  for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
    const Json* entries = data.is_object() ? core::find(data, section) : nullptr;
    if (!entries || !entries->is_object() || !entries->contains(rule_id)) continue;
    display::section_display("Rule: " + escape_markup(rule_id), render_rule_detail(rule_type, rule_id, (*entries)[rule_id]),
                             RULE_SECTION_VIEW);
    return;
  }
  display::error("Rule not found: " + escape_markup(core::py_repr(rule_id)));
  display::info("Run [bold]trelbo rules show[/bold] to list available rules.");
  throw cli::Exit{1};
}

struct LegacyRules {
  std::optional<Json> sections;
  Json local_config;
};

// The cached-and-personal view of `rules show` without a scope, with its reports: a
// missing or unreadable cache ends the command; a failed last fetch is a warning.
LegacyRules legacy_auto_rules(bool quiet) {
  CachedRules cached = gather_cached_rules();
  if (cached.cache_missing) {
    display::error("No rules cached. Run [bold]trelbo sync[/bold].");
    throw cli::Exit{1};
  }
  if (cached.cache_unreadable) {
    display::error("Rules cache is unreadable. Run [bold]trelbo sync[/bold] to repair it.");
    throw cli::Exit{1};
  }
  if (cached.fetch_failed)
    display::warning("The last sync failed (" + core::escape_markup(cached.fetch_failure) +
                     ") \u2014 these rules may be out of date.");
  if (!cached.sections.empty() || cached.linked) return {std::move(cached.sections), cached.local_config};
  // Nothing to show. Signed in, linking a project is what brings rules, and the run
  // fails saying so; offline, adding a personal rule is the one step that can work.
  if (quiet) return {std::nullopt, cached.local_config};
  if (signed_in(core::find_repo_root())) require_project(cached.local_config, "Rules", true);
  display::info("No rules yet. Add one with [bold]trelbo rules add[/bold].");
  return {std::nullopt, cached.local_config};
}

void warn_all(const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) display::warning(escape_markup(problem));
}

std::vector<RuleItem> kept(const std::vector<RuleItem>& rules, const std::function<bool(const RuleItem&)>& keep) {
  std::vector<RuleItem> out;
  for (const RuleItem& rule : rules)
    if (keep(rule)) out.push_back(rule);
  return out;
}

void show(const ShowOptions& options) {
  if (!options.rule_id.empty() && !options.category.empty())
    throw cli::UsageError("Cannot combine a rule id with --category.");
  const bool legacy = options.scope == "auto" && !options.local;
  std::vector<RuleItem> rules;
  std::vector<std::string> problems;
  Json data;
  bool linked = false;
  if (legacy) {
    LegacyRules found = legacy_auto_rules(options.as_json);
    if (!found.sections) {
      if (options.as_json) emit(RulesData({{"rules", std::vector<RuleItem>{}}}));
      return;
    }
    data = std::move(*found.sections);
    const Json project_id = linked_project_id(found.local_config);
    linked = !project_id.is_null();
    rules = flatten_rule_sections(data, linked ? "project" : "personal", project_id, &problems);
    if (options.as_json && linked)
      rules = kept(rules, [](const RuleItem& r) { return r.get("owningScope") != "personal"; });
  } else {
    const services::ContextTarget target = services::resolve_context_target(
        options.scope, {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    Json rows = Json::array();
    if (target.scope == "personal") {
      rows = config::personal_rules_as_list();
    } else {
      protocol::RuleFilter filter;
      if (!options.category.empty()) filter.rule_type = options.category;
      if (!options.status.empty()) filter.status = options.status;
      Json answer;
      try {
        answer = protocol::fetch_scoped_rules(target.scope, platform_id(target.scope_id), target.api_key.value_or(""),
                                              target.api_url, filter);
      } catch (const protocol::TrelboApiError& e) {
        display::error("Failed to fetch rules: " + escape_markup(e.what()));
        throw cli::Exit{1};
      }
      if (const Json* listed = rule_views::member(answer, "rules"); listed && listed->is_array()) rows = *listed;
    }
    for (const Json& row : rows) {
      try {
        rules.push_back(public_rule(row, target.scope, target.scope_id));
      } catch (const std::exception& e) {
        problems.push_back(std::string("Skipped a rule the platform sent: ") + e.what());
      }
    }
    data = rules_sections(rules);
  }
  warn_all(problems);

  // The filters narrow the text views as they narrow the JSON list.
  bool narrowed = false;
  if (!options.status.empty()) {
    rules = kept(rules, [&](const RuleItem& r) { return r.get("status") == options.status; });
    narrowed = true;
  }
  if (!options.category.empty()) {
    if (!legacy) {
      rules = kept(rules, [&](const RuleItem& r) { return r.get("ruleType") == options.category; });
      narrowed = true;
    } else if (options.as_json) {
      const CategorySections* row = find_category(options.category);
      rules = kept(rules, [&](const RuleItem& r) { return row && r.get("ruleType") == row->rule_type; });
    }
  }
  if (narrowed) data = rules_sections(rules);
  if (!options.rule_id.empty()) {
    rules = kept(rules, [&](const RuleItem& r) {
      return r.get("id") == options.rule_id || r.get("metadata").value("slug", Json()) == options.rule_id;
    });
  }

  if (options.as_json) {
    emit(RulesData({{"rules", rules}}));
    return;
  }
  if (!options.rule_id.empty()) {
    show_single_rule(data, options.rule_id);
    return;
  }
  if (rules.empty()) {
    if (legacy && linked) {
      display::section_display("Project Rules", format_declarative_rules(data), RULE_SECTION_VIEW);
    } else {
      display::info("No rules found.");
    }
    return;
  }
  if (!options.category.empty()) {
    show_category(data, options.category);
    return;
  }
  display::section_display("Project Rules", format_declarative_rules(data), RULE_SECTION_VIEW);
}

// --- rules add ------------------------------------------------------------------------

struct AddOptions {
  std::string rule_type = "check";
  std::string name;
  std::string description;
  std::string rationale;
  std::string status = "active";
  std::string command_pattern;
  std::string enforcement;
  std::vector<std::string> applies_at;
  bool force = false;
  bool local = false;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool as_json = false;
};

enum class Notice { warning, error };

// A notice of `rules add`: a styled line, or in JSON mode a plain line on standard
// error, so standard output carries the record alone.
void notify(const AddOptions& options, Notice kind, std::string_view markup) {
  if (options.as_json) {
    std::cerr << display::markup_to_plain(markup) << "\n";
    std::cerr.flush();
    if (kind == Notice::error) display::note_json_error(markup);
  } else if (kind == Notice::warning) {
    display::warning(markup);
  } else {
    display::error(markup);
  }
}

Json optional_text(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

// A command pattern runs on every shell call of every agent: one that cannot run is
// refused now rather than skipped silently there.
void check_command_pattern(const std::string& pattern) {
  if (pattern.empty()) return;
  std::string problem;
  if (core::py_len(pattern) > 1000) {
    problem = "longer than 1000 characters";
  } else if (!core::Regex::try_compile(pattern, {}, {}, &problem)) {
    problem = "not a valid regular expression: " + problem;
  } else {
    return;
  }
  throw cli::BadParameter(problem, "--command-pattern");
}

void add_personal(const AddOptions& options, const services::ContextTarget& target) {
  const std::string slug = config::slugify_rule_name(options.name);
  const bool existed = personal_rule_exists(config::personal_rules_as_list(), options.rule_type, slug);
  std::string saved;
  try {
    saved = config::add_personal_rule({.rule_type = options.rule_type,
                                       .name = options.name,
                                       .description = options.description,
                                       .rationale = options.rationale.empty() ? std::nullopt
                                                                              : std::optional(options.rationale),
                                       .status = options.status,
                                       .force = options.force,
                                       .command_pattern = options.command_pattern.empty()
                                                              ? std::nullopt
                                                              : std::optional(options.command_pattern),
                                       .enforcement = options.enforcement.empty() ? std::nullopt
                                                                                  : std::optional(options.enforcement),
                                       .applies_at = options.applies_at});
  } catch (const config::PersonalLayerError& e) {
    notify(options, Notice::error, escape_markup(e.what()));
    throw cli::Exit{1};
  }
  Json row = Json::object();
  row["slug"] = saved;
  row["ruleType"] = options.rule_type;
  row["name"] = options.name;
  row["description"] = options.description;
  row["rationale"] = optional_text(options.rationale);
  row["status"] = options.status;
  row["commandPattern"] = optional_text(options.command_pattern);
  row["enforcement"] = optional_text(options.enforcement);
  row["appliesAt"] = options.applies_at;
  const RuleItem item = public_rule(row, "personal", nullptr);
  if (target.fell_back_to_local()) notify(options, Notice::warning, services::no_key_message(FALLBACK_NOTICE, services::LOCAL_SAVE_KEY_WITHHELD));
  if (options.as_json) {
    emit(ContextMutationData(
        {{"primitive", "rule"}, {"operation", existed ? "updated" : "created"}, {"item", item.to_map()}}));
    return;
  }
  display::success("Rule saved: " + escape_markup(options.name) + " [dim](" + escape_markup(saved) + ")[/dim]");
  display::console().print("  [dim]saved to your personal (local) context \u2014 " +
                           escape_markup(config::rules_file().string()) + "[/dim]");
}

// The platform's rule payload, in the order it documents the keys.
Json platform_payload(const AddOptions& options) {
  Json payload = Json::object({{"ruleType", options.rule_type},
                               {"name", options.name},
                               {"description", options.description},
                               {"status", options.status}});
  if (!options.rationale.empty()) payload["rationale"] = options.rationale;
  if (!options.command_pattern.empty()) payload["commandPattern"] = options.command_pattern;
  if (!options.enforcement.empty()) payload["enforcement"] = options.enforcement;
  if (!options.applies_at.empty()) payload["appliesAt"] = options.applies_at;
  return payload;
}

void add_on_platform(const AddOptions& options, const services::ContextTarget& target) {
  Json payload = platform_payload(options);
  if (!options.as_json) display::info("Creating " + escape_markup(options.rule_type) + ": " + escape_markup(options.name));
  if (options.force) payload["force"] = true;
  Json answer;
  try {
    answer = protocol::write_scoped_rule(target.scope, platform_id(target.scope_id), target.api_key.value_or(""),
                                         target.api_url, payload);
  } catch (const protocol::TrelboApiError& e) {
    notify(options, Notice::error, "Failed to create rule: " + escape_markup(e.what()));
    throw cli::Exit{1};
  }
  const RuleItem item = public_rule(answer, target.scope, target.scope_id);
  if (options.as_json) {
    const Json* operation = rule_views::member(answer, "operation");
    emit(ContextMutationData({{"primitive", "rule"},
                              {"operation", is_set(operation) ? core::py_str(*operation) : "created"},
                              {"item", item.to_map()}}));
    return;
  }
  display::success("Rule created: " + escape_markup(options.name));
  display::console().print("  [dim]trelbo sync to update your local cache[/dim]");
}

void add(const AddOptions& options) {
  // A rule without a name or a description is a slip of the shell, never a rule.
  if (core::py_strip(options.name).empty()) throw cli::UsageError("The rule name is empty.");
  if (core::py_strip(options.description).empty()) throw cli::UsageError("The rule description is empty.");
  const services::ContextTarget target = services::resolve_context_target(
      options.scope, {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
  check_command_pattern(options.command_pattern);
  if (options.rule_type == "constraint") notify(options, Notice::warning, CONSTRAINT_NOTICE);
  if (target.scope == "personal") {
    add_personal(options, target);
  } else {
    add_on_platform(options, target);
  }
}

// --- rules check ----------------------------------------------------------------------

// The constraints of the merged rules: the guardrails, then the constraints (which win
// for a slug both hold, at the guardrail's place).
Json constraint_map(const Json& data) {
  Json out = Json::object();
  for (std::string_view section : {"guardrails", "constraints"}) {
    const Json* entries = rule_views::member(data, section);
    if (!is_set(entries)) continue;
    if (!entries->is_object()) {
      display::warning("The " + std::string(section) + " section of the rules is not a mapping; it is not checked.");
      continue;
    }
    for (const auto& [slug, entry] : entries->items()) out[slug] = entry;
  }
  return out;
}

std::string first_error_line(const core::RunResult& run) {
  const std::string text = run.started ? (run.timed_out ? std::string("git timed out") : run.err) : run.error;
  std::vector<std::string> lines = core::py_splitlines(core::py_strip(core::decode_utf8_replace(text)));
  return lines.empty() ? std::string() : lines.front();
}

int evaluate_constraints(const fs::path& repo_root, const Json& guardrails) {
  const core::RunResult diff = core::run_git(repo_root, services::STAGED_DIFF_GIT_ARGS);
  if (!diff.ok()) {
    // Not "nothing staged": a diff that could not be read checks nothing.
    display::error("Failed to get staged diff.");
    if (const std::string why = first_error_line(diff); !why.empty())
      display::console().print("  [dim]" + escape_markup(why) + "[/dim]");
    throw cli::Exit{1};
  }
  const std::string diff_text = core::universal_newlines(core::decode_utf8_replace(diff.out));
  if (core::py_strip(diff_text).empty()) {
    display::info("No staged changes to check.");
    return 0;
  }
  std::vector<std::string> changed_files;
  const core::RunResult names = core::run_git(repo_root, services::STAGED_NAMES_GIT_ARGS);
  if (names.ok())
    for (const std::string& name : services::split_nul_list(names.out))
      changed_files.push_back(core::decode_utf8_replace(name));
  const std::vector<services::ConstraintResult> results =
      services::evaluate_guardrails(constraint_records(guardrails), diff_text, changed_files, repo_root.string());

  std::vector<const services::ConstraintResult*> passed, failed, unevaluated;
  for (const auto& result : results) {
    if (result.unevaluated) {
      unevaluated.push_back(&result);
    } else {
      (result.passed ? passed : failed).push_back(&result);
    }
  }
  const std::string glint(display::GLINT);
  for (const auto* result : passed) display::success(escape_markup(result->slug));
  std::size_t errors = 0;
  for (const auto* result : failed) {
    const std::string line = escape_markup(result->slug) + " [dim]" + glint + " " + escape_markup(result->message) + "[/dim]";
    if (result->severity == "error") {
      ++errors;
      display::error(line);
    } else {
      display::warning(line);
    }
  }
  for (const auto* result : unevaluated)
    display::warning(escape_markup(result->slug) + " [dim]" + glint + " unevaluated " + glint + " " + escape_markup(result->message) +
                     "[/dim]");
  const std::string p = std::to_string(passed.size());
  const std::string u = std::to_string(unevaluated.size());
  if (!unevaluated.empty())
    display::console().print("  [dim]" + u + " unevaluated \u2014 not counted as passed[/dim]");
  if (!failed.empty()) {
    display::console().print();
    if (errors) {
      display::console().print("  [dim]" + std::to_string(errors) + " error(s) " + glint + " " +
                               std::to_string(failed.size() - errors) + " warning(s) " + glint + " " + p +
                               " passed[/dim]");
      return 1;
    }
    display::console().print("  [dim]" + std::to_string(failed.size()) + " warning(s) " + glint + " " + p +
                             " passed[/dim]");
    return 0;
  }
  if (!unevaluated.empty()) {
    display::info(p + " constraint(s) passed; " + u + " unevaluated (see above)");
    return 0;
  }
  display::success("All " + p + " constraints passed");
  return 0;
}

// Whether what is staged has an attestation bound to it: said only when something is
// staged and the pending attestation is missing or written for other changes.
void remind_of_attestation(const fs::path& repo_root) {
  const std::optional<std::string> staged = core::get_staged_diff_hash(repo_root);
  if (!staged) return;
  if (!core::exists(paths::commit_attestation(repo_root))) {
    display::console().print(
        "  [dim]No attestation for these staged changes yet: write one with [bold]trelbo attest[/bold] before "
        "you commit.[/dim]");
    return;
  }
  if (pending_attestation_hash(repo_root) != staged)
    display::warning(
        "The pending attestation was written for other staged changes: write it again with [bold]trelbo "
        "attest[/bold].");
}

void print_attestation_reminder(const std::vector<SemanticRule>& semantic_rules) {
  if (semantic_rules.empty()) return;
  display::console().print();
  display::warning("These rules need judgment in your attestation (not covered by constraint checks):");
  for (std::size_t i = 0; i < semantic_rules.size() && i < REMINDER_LIMIT; ++i) {
    const SemanticRule& rule = semantic_rules[i];
    const std::string suffix =
        rule.label.empty() ? std::string()
                           : " [dim]" + std::string(display::GLINT) + " " + escape_markup(core::py_prefix(rule.label, 60)) +
                                 "[/dim]";
    display::console().print("    [dim]\u00b7[/dim] " + escape_markup(rule.slug) + " [dim](" + escape_markup(rule.rule_type) +
                             ")[/dim]" + suffix);
  }
  if (semantic_rules.size() > REMINDER_LIMIT)
    display::console().print("    [dim]\u2026 and " + std::to_string(semantic_rules.size() - REMINDER_LIMIT) +
                             " more (trelbo rules show)[/dim]");
}

void check() {
  const fs::path repo_root = core::get_repo_root();
  const fs::path cache_dir = paths::platform_dir(repo_root);
  const fs::path rules_path = paths::rules_yaml(repo_root);
  Json repo_document = Json::object();
  if (core::exists(rules_path)) {
    // A cache that cannot be read must not pass for a project without rules.
    std::optional<Json> parsed;
    if (std::optional<std::string> text = core::read_file(rules_path, 10'000'000)) {
      try {
        parsed = core::yaml_load(*text);
      } catch (const std::exception&) {
      }
    }
    if (!parsed) {
      display::error("Rules cache is unreadable. Run [bold]trelbo sync[/bold] to repair it.");
      throw cli::Exit{1};
    }
    if (parsed->is_object()) repo_document = std::move(*parsed);
  }
  const Json data = services::context_merge::merge_rule_sections(config::load_personal_rules(), repo_document);
  if (data.empty()) {
    const services::RulesCacheState state = services::read_rules_cache_state(cache_dir);
    if (state.unreadable()) {
      display::error("Rules cache is unreadable. Run [bold]trelbo sync[/bold] to repair it.");
    } else if (state.fetch_failed()) {
      display::error("Rules unavailable \u2014 the last sync could not reach trelbo (" +
                     core::escape_markup(state.fetch_failure()) +
                     "), so this is not a statement that the project has no rules.");
      display::console().print("  [dim]Check your API key and network, then run [bold]trelbo sync[/bold].[/dim]");
    } else if (state.count() == 0) {
      display::error("This project has no rules to check against.");
      display::console().print("  [dim]Add one with [bold]trelbo rules add[/bold].[/dim]");
    } else {
      display::error(
          "No rules cached. Run [bold]trelbo sync[/bold] first, or add one with [bold]trelbo rules add[/bold].");
    }
    throw cli::Exit{1};
  }
  const std::vector<SemanticRule> semantic_rules = collect_semantic_rules(data);
  const Json guardrails = constraint_map(data);
  int exit_code = 0;
  if (!guardrails.empty()) {
    exit_code = evaluate_constraints(repo_root, guardrails);
  } else {
    display::info("No constraints configured.");
  }
  // Whether the stage is attested goes before the rules that need judgment, which
  // close the report.
  remind_of_attestation(repo_root);
  print_attestation_reminder(semantic_rules);
  if (exit_code != 0) throw cli::Exit{exit_code};
}

// --- The MCP tool -------------------------------------------------------------------------

// What the listing is made of besides the cache's document, as a key the rules index
// keeps the listing under: this build's own formatting, the personal rules and the
// project they are tagged with. Empty (nothing kept) when JSON would not carry them
// back as they are.
std::string listing_key(const PendingRules& pending) {
  const Json inputs = Json::array({pending.personal, pending.project_id});
  const std::string text = core::dumps_compact(inputs);
  if (core::try_loads(text) != inputs) return {};
  return "rules listing " + std::string(build_commit()) + " " + core::sha256_hex(text);
}

std::string rules_listing(const Json& sections) {
  return display::markup_to_plain(format_declarative_rules(sections));
}

mcp_server::ToolResult project_rules_text() {
  // The repository is found as the hooks find it (the nearest folder holding `.git`),
  // without starting git: the tool answers within a few milliseconds of the handshake.
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  PendingRules pending = pending_cached_rules(error ? std::nullopt : repo_root_for(cwd));
  CachedRules& cached = pending.cached;
  std::string listing;
  if (!pending.document_path.empty()) {
    // A cache of many rules makes a long listing: the index keeps the one made last.
    services::rules_index::DocumentText made = services::rules_index::document_text(
        pending.document_path, listing_key(pending),
        [&](const services::rules_index::RulesDocument& read) {
          return rules_listing(merged_sections(pending, read.document));
        });
    cached.cache_unreadable = made.unreadable;
    listing = std::move(made.text);
  } else {
    cached.sections = merged_sections(pending, nullptr);
    listing = rules_listing(cached.sections);
  }
  std::vector<std::string> notes;
  if (cached.cache_missing) notes.push_back("No rules are cached for this project yet: run `trelbo sync`.");
  if (cached.cache_unreadable)
    notes.push_back("The cached rules are unreadable (run `trelbo sync` to repair them); only personal rules are shown.");
  if (cached.fetch_failed)
    notes.push_back("The last sync failed (" + cached.fetch_failure + "): these rules may be out of date.");
  std::string text;
  for (const std::string& note : notes) text += note + "\n\n";
  if (cached.sections.empty() && !cached.linked) {
    text += "No rules: this repository is not linked to a trelbo project and you have no personal rules. "
            "Add one with `trelbo rules add`.";
    return {text};
  }
  if (text.empty()) return {std::move(listing)};  // the listing runs long: not copied when alone
  return {text + listing};
}

}  // namespace

void run_context_fast_path(int argc, const char* const* argv) {
  if (argc < 3 || std::string_view(argv[1]) != "rules" || std::string_view(argv[2]) != "context") return;
  ContextOptions options;
  std::set<std::string_view> seen;
  for (int i = 3; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--user") {
      if (!seen.insert(arg).second) return;
      options.user_level = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (!value || core::starts_with(*value, "-") || !seen.insert(name).second) return;
    if (name == "--phase") {
      options.phase = std::string(*value);
    } else if (name == "--event") {
      options.event = std::string(*value);
    } else if (name == "--agent") {
      options.agent = std::string(*value);
    } else {
      return;
    }
  }
  rule_views::context(options, std::cin, std::cout);
  std::cout.flush();
  std::fflush(nullptr);
  // The payload is out and nothing is left to clean up: running every static
  // destructor of the program would only delay the agent's tool call.
  std::_Exit(0);
}

void register_mcp_rules_tool() {
  mcp_server::mcp().set_handler("get_project_rules", [](const Json&) { return project_rules_text(); });
}

void register_rules(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "rules", RULES_HELP);
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  auto show_options = std::make_shared<ShowOptions>();
  CLI::App* show_cmd = group->add_subcommand("show", SHOW_HELP);
  show_cmd->add_option("RULE_ID", show_options->rule_id);
  show_cmd->add_option("--category,-c", show_options->category,
                       "Filter to a specific category (principle, adr, check, constraint)");
  show_cmd->add_option("--scope", show_options->scope)->check(cli::choice(scope_choices()))->capture_default_str();
  show_cmd->add_option("--team-id", show_options->team_id)->check(cli::integer())->type_name("INTEGER");
  show_cmd->add_option("--system-id", show_options->system_id)->check(cli::integer())->type_name("INTEGER");
  show_cmd->add_flag("--local", show_options->local, "Alias for --scope personal.");
  show_cmd->add_option("--status", show_options->status);
  show_cmd->add_flag("--json", show_options->as_json);
  show_cmd->callback([show_options] { show(*show_options); });

  auto add_options = std::make_shared<AddOptions>();
  CLI::App* add_cmd = group->add_subcommand("add", ADD_HELP);
  add_cmd->add_option("--type,-t", add_options->rule_type, "Rule type (default: check)")->check(cli::choice(RULE_TYPES));
  add_cmd->add_option("--name,-n", add_options->name, "Rule name")->required();
  add_cmd->add_option("--description,-d", add_options->description, "Rule description")->required();
  add_cmd->add_option("--rationale", add_options->rationale, "Why this rule exists");
  add_cmd->add_option("--status", add_options->status, "Rule status (default: active)");
  add_cmd->add_option("--command-pattern", add_options->command_pattern, "Process-rule command regex.");
  add_cmd->add_option("--enforcement", add_options->enforcement)->check(cli::choice(ENFORCEMENTS));
  add_cmd->add_option("--applies-at", add_options->applies_at, "Lifecycle phase where the rule applies.")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_cmd->add_flag("--force", add_options->force, "Overwrite an existing personal rule with the same slug.");
  add_cmd->add_flag("--local", add_options->local, "Force a write to your personal (local) context, even if signed in.");
  add_cmd->add_option("--scope", add_options->scope)->check(cli::choice(scope_choices()))->capture_default_str();
  add_cmd->add_option("--team-id", add_options->team_id)->check(cli::integer())->type_name("INTEGER");
  add_cmd->add_option("--system-id", add_options->system_id)->check(cli::integer())->type_name("INTEGER");
  add_cmd->add_flag("--json", add_options->as_json);
  add_cmd->callback([add_options] { add(*add_options); });

  group->add_subcommand("check", CHECK_HELP)->callback(check);

  auto context_options = std::make_shared<ContextOptions>();
  CLI::App* context_cmd = group->add_subcommand("context", CONTEXT_HELP);
  context_cmd->add_option("--phase", context_options->phase,
                          "SDLC phase to inject rules for (e.g. session_start, pre_commit). Omit for enforcement-only "
                          "evaluation.");
  context_cmd->add_option("--event", context_options->event, "Agent hook event name for the payload.");
  context_cmd->add_option("--agent", context_options->agent,
                          "Agent whose native payload shape to emit (claude-code, codex-cli, gemini-cli, cursor, devin).");
  context_cmd->add_flag("--user", context_options->user_level,
                        "Installed at user level: emit nothing when the repo carries its own trelbo session-start row.");
  context_cmd->callback([context_options] { rule_views::context(*context_options, std::cin, std::cout); });
}

}  // namespace trelbo::commands
