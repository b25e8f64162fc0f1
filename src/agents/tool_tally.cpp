/*
 * Turns the tool calls of a session into bounded counts. ToolTally::observe derives one key from
 * the tool name and command, and counts it alongside skills and governed memory reads; result,
 * skill_calls and memory_reads then build capped views. A shell command adds at most a known
 * subcommand or an allowlisted program to its key. Folding in a sub-agent with merge_subagent can
 * push the counters past their caps, so the limits are applied again when the views are built.
 */
#include "agents/tool_tally.hpp"

#include <cctype>

#include <algorithm>
#include <exception>

#include "config/memory_records.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace trelbo::agents {

namespace {

const core::Regex& trelbo_mcp_re() {
  // Group 2 is the tool: both "mcp__trelbo__get_memories" and "mcp_trelbo_get_memories" give
  // "get_memories". The lookahead refuses a third underscore after the server, even when the
  // optional one is given back, so "mcp__trelbo___x" does not match.
  static const core::Regex re(R"(^mcp__?(trelbo(?:-[a-z0-9]+)*)__?(?!_)(.+)$)",
                              core::RegexFlags{.ignore_case = true});
  return re;
}

// This must accept every name the pattern can match, because a name refused here never reaches it.
// It may accept more, such as "mcp_x_trelbo", which the pattern then refuses.
bool looks_like_trelbo_mcp_name(std::string_view name) {
  std::string lowered(name);
  // The cast matters for bytes above 127: tolower is undefined for a negative value other than
  // EOF.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return core::starts_with(lowered, "mcp_") && lowered.find("trelbo") != std::string::npos;
}

bool is_allowlisted_program(std::string_view word) {
  return std::find(SHELL_PROGRAM_ALLOWLIST.begin(), SHELL_PROGRAM_ALLOWLIST.end(), word) !=
         SHELL_PROGRAM_ALLOWLIST.end();
}

bool is_shell_stop(std::string_view word) {
  return std::find(SHELL_STOPS.begin(), SHELL_STOPS.end(), word) != SHELL_STOPS.end() ||
         core::starts_with(word, "-");
}

// Highest counts first, ties in first-counted order, at most cap entries.
core::Json top_counts(const Counter& counter, std::size_t cap) {
  std::vector<std::pair<std::string, long long>> ranked = counter.entries();
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > cap) ranked.resize(cap);
  core::Json out = core::Json::object();
  for (const auto& [key, count] : ranked) out[key] = count;
  return out;
}

}  // namespace

// --- Keys -------------------------------------------------------------------------

std::optional<std::string> trelbo_mcp_tool(std::string_view name) {
  // Called for every tool call of every transcript walk: most names are not MCP
  // tools of ours, and this test says so without running the pattern. The pattern
  // ignores case, and its literal letters have no non-ASCII case variants.
  if (!looks_like_trelbo_mcp_name(name)) return std::nullopt;
  // One tool call asks this several times of the same name.
  thread_local std::string last_name;
  thread_local std::optional<std::string> last_tool;
  // A refusal is remembered too, as nullopt. The name is stored after the match, so if matching
  // throws, the old name and its old answer still belong together.
  if (name != last_name || last_name.empty()) {
    const auto match = trelbo_mcp_re().fullmatch(name);
    last_tool = match ? std::optional<std::string>(match->group(2)) : std::nullopt;
    last_name.assign(name);
  }
  return last_tool;
}

// The order of the tests decides the key. "Skill" and our MCP tools come before the shell role,
// and a shell command is tried as a subcommand before it is tried as a program. A shell call that
// yields neither is counted under the tool's own name, so the command text is not used as a key.
std::optional<std::string> histogram_key_for_tool_call(std::optional<std::string_view> name,
                                                       std::optional<std::string_view> command,
                                                       const ToolSet& shell_tools) {
  if (!name) return std::nullopt;
  if (*name == "Skill") return std::string("Skill");
  if (auto tool = trelbo_mcp_tool(*name)) return std::string(TRELBO_MCP_PREFIX) + *tool;
  if (core::starts_with(*name, "mcp__")) {
    // One of our own MCP tools that the pattern refused must not be counted under
    // its raw name either.
    const auto pieces = core::py_split(*name, "__");
    // For "mcp__trelbo___x" the pieces are "mcp", "trelbo" and "_x", so the server is "trelbo" and
    // the call gets no key. With fewer than three pieces the server stays empty and the name goes
    // on to the tests below.
    const std::string server = pieces.size() > 2 ? pieces[1] : std::string();
    if (server == "trelbo" || core::starts_with(server, "trelbo-")) return std::nullopt;
  }
  if (shell_tools.contains(*name)) {
    if (auto sub = extract_trelbo_subcommand(command)) return std::string(TRELBO_CLI_PREFIX) + *sub;
    if (auto program = extract_shell_program(command)) {
      return std::string(SHELL_PROGRAM_PREFIX) + *program;
    }
    return std::string(*name);
  }
  if (!name->empty()) return std::string(*name);
  return std::nullopt;
}

std::string bash_first_tokens(std::string_view cmd) {
  const auto parts = core::py_split_ws(cmd);
  if (parts.empty()) return "";
  // "npm run build --watch" gives "npm run build", while "npm install" and a bare "npm run" give
  // just "npm". For other programs only the first word is kept.
  if ((parts[0] == "npm" || parts[0] == "pnpm" || parts[0] == "yarn") && parts.size() >= 3 &&
      parts[1] == "run") {
    return parts[0] + " run " + parts[2];
  }
  return parts[0];
}

std::optional<std::string> extract_shell_program(std::optional<std::string_view> command) {
  if (!command || core::py_strip(*command).empty()) return std::nullopt;
  // Only the first word counts, so "npm run build" is looked up as "npm" and the script name is
  // dropped. The word is compared as it stands: a path before the program or a leading assignment
  // is not removed.
  const auto words = core::py_split_ws(bash_first_tokens(*command));
  const std::string word = words.empty() ? std::string() : words[0];
  if (is_allowlisted_program(word)) return word;
  return std::nullopt;
}

std::optional<std::string> extract_trelbo_subcommand(std::string_view command,
                                                     const SubcommandSet& known) {
  // The command must begin with exactly "trelbo " for anything to be found; leading blanks or a
  // "cd" before it give nullopt.
  if (!core::starts_with(command, "trelbo ")) return std::nullopt;
  const auto words = core::py_split_ws(command);
  std::vector<std::string> taken;
  // Up to two words are taken, and a stop word or option ends the search: "trelbo a --x b" yields
  // only "a", because "b" may belong to the option.
  for (std::size_t i = 1; i < words.size() && taken.size() < 2; ++i) {
    if (is_shell_stop(words[i])) break;
    taken.push_back(words[i]);
  }
  // The two-word path is tried first, since the shorter one would hide it when both are known. An
  // unknown second word, such as an argument, falls back to the first word alone.
  if (taken.size() == 2) {
    std::string both = taken[0] + " " + taken[1];
    if (known.contains(both)) return both;
  }
  if (!taken.empty() && known.contains(taken[0])) return taken[0];
  return std::nullopt;
}

std::optional<std::string> extract_trelbo_subcommand(std::optional<std::string_view> command) {
  if (!command) return std::nullopt;
  return extract_trelbo_subcommand(*command, known_trelbo_subcommands());
}

const SubcommandSet& known_trelbo_subcommands() {
  static const SubcommandSet known(TRELBO_COMMAND_PATHS.begin(), TRELBO_COMMAND_PATHS.end());
  return known;
}

bool is_trelbo_memory_tool(std::string_view name) {
  const auto tool = trelbo_mcp_tool(name);
  return tool && *tool == "get_memories";
}

std::optional<ToolSet> governed_memory_keys(const std::filesystem::path& repo_root) {
  try {
    // Read at call time from the local cache only: telemetry is taken at commit time and
    // must neither make a request nor block the commit.
    const auto rows = config::read_memories_cache(repo_root);
    // A missing, malformed or empty cache, or one without a usable key, gives nullopt, as does an
    // exception. A tally built with that counts no memory reads. A single bad row is merely
    // skipped.
    if (!rows || !rows->is_array() || rows->empty()) return std::nullopt;
    ToolSet keys;
    for (const core::Json& row : *rows) {
      if (!row.is_object()) continue;
      const core::Json* key = core::find(row, "key");
      if (key && key->is_string() && !key->get_ref<const std::string&>().empty()) {
        keys.insert(key->get<std::string>());
      }
    }
    if (keys.empty()) return std::nullopt;
    return keys;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --- Tally ------------------------------------------------------------------------

void Counter::add(std::string_view key, long long count) {
  const auto found = index_.find(std::string(key));
  if (found != index_.end()) {
    entries_[found->second].second += count;
    return;
  }
  // The index stores the position the new entry is about to take, so it must be filled before
  // entries_ grows.
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), count);
}

long long Counter::get(std::string_view key) const {
  const auto found = index_.find(std::string(key));
  return found == index_.end() ? 0 : entries_[found->second].second;
}

bool Counter::contains(std::string_view key) const { return index_.contains(std::string(key)); }

core::Json cap_histogram(const Counter& counter) {
  if (counter.size() <= HISTOGRAM_KEY_CAP) {
    core::Json out = core::Json::object();
    for (const auto& [key, count] : counter.entries()) out[key] = count;
    return out;
  }
  // Here the smaller counts are folded into "other" so that the sum stays the total number of
  // calls. If a cap of 3 met counts 5, 4, 2 and 1, the kept keys would hold 11 of 12 and "other"
  // would get 1. When "other" is itself among the kept keys, the remainder is added to its count.
  core::Json out = top_counts(counter, HISTOGRAM_KEY_CAP);
  long long total = 0;
  for (const auto& entry : counter.entries()) total += entry.second;
  long long taken = 0;
  for (const auto& item : out.items()) taken += item.value().get<long long>();
  const long long remainder = total - taken;
  if (remainder > 0) {
    const long long present = out.contains("other") ? out["other"].get<long long>() : 0;
    out["other"] = present + remainder;
  }
  return out;
}

ToolTally::ToolTally(std::optional<ToolSet> memory_keys) : memory_keys_(std::move(memory_keys)) {}

void ToolTally::observe(std::optional<std::string_view> name,
                        std::optional<std::string_view> command,
                        std::optional<std::string_view> skill,
                        std::optional<std::string_view> memory_key, const ToolSet& shell_tools) {
  const auto key = histogram_key_for_tool_call(name, command, shell_tools);
  // Every non-empty skill name is counted, but only names starting with "trelbo-" join the
  // distinct list, in order of first use and up to its cap.
  if (key && *key == "Skill" && skill && !skill->empty()) {
    skill_calls_.add(*skill);
    if (core::starts_with(*skill, "trelbo-") &&
        std::find(trelbo_skills_.begin(), trelbo_skills_.end(), *skill) == trelbo_skills_.end() &&
        trelbo_skills_.size() < TRELBO_SKILL_CAP) {
      trelbo_skills_.emplace_back(*skill);
    }
  }
  if (memory_key && !memory_key->empty()) observe_memory_read(*memory_key);
  observe_key(key);
}

void ToolTally::observe_key(const std::optional<std::string>& key) {
  if (!key || key->empty()) return;
  // One place is held back for "other". With a cap of 10, nine distinct keys get their own entry
  // and later new ones share "other", while keys already present go on counting.
  if (breakdown_.contains(*key) || breakdown_.size() < HISTOGRAM_KEY_CAP - 1) {
    breakdown_.add(*key);
  } else {
    breakdown_.add("other");
  }
}

void ToolTally::observe_memory_read(std::string_view memory_key) {
  // Without a set of governed keys nothing is counted, and a key outside the set is dropped.
  if (memory_keys_ && !memory_keys_->empty() && memory_keys_->contains(memory_key)) {
    memory_reads_.add(memory_key);
  }
}

ToolTally::Result ToolTally::result() const {
  Result out;
  // A part with nothing to report stays unset instead of becoming an empty object.
  if (!breakdown_.empty()) out.tool_breakdown = cap_histogram(breakdown_);
  if (!trelbo_skills_.empty()) {
    // A sub-agent fold appends without the cap; the upload stays bounded anyway.
    core::Json skills = core::Json::array();
    for (std::size_t i = 0; i < trelbo_skills_.size() && i < TRELBO_SKILL_CAP; ++i) {
      skills.push_back(trelbo_skills_[i]);
    }
    out.trelbo_tool_usage = core::Json{{"skills", std::move(skills)}};
  }
  return out;
}

core::Json ToolTally::skill_calls() const { return top_counts(skill_calls_, SKILL_CALL_CAP); }

core::Json ToolTally::memory_reads() const { return top_counts(memory_reads_, MEMORY_READ_CAP); }

// The sub-agent's breakdown is taken from its capped result, so its "other" adds to ours, while
// skill and memory counts are taken in full. Keys go straight into the counter, past the limit in
// observe_key; cap_histogram bounds them in result. Nothing records which tallies were folded, so
// merging the same one twice counts it twice.
void ToolTally::merge_subagent(const ToolTally& sub) {
  const Result theirs = sub.result();
  if (theirs.tool_breakdown) {
    for (const auto& item : theirs.tool_breakdown->items()) {
      breakdown_.add(item.key(), item.value().get<long long>());
    }
  }
  for (const auto& [name, count] : sub.skill_calls_.entries()) skill_calls_.add(name, count);
  for (const auto& [key, count] : sub.memory_reads_.entries()) memory_reads_.add(key, count);
  for (const std::string& name : sub.trelbo_skills_) {
    if (std::find(trelbo_skills_.begin(), trelbo_skills_.end(), name) == trelbo_skills_.end()) {
      trelbo_skills_.push_back(name);
    }
  }
}

}  // namespace trelbo::agents
