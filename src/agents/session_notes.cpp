#include "agents/session_notes.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/number_text.hpp"
#include "core/shell_words.hpp"
#include "core/text.hpp"
#include "utils/git_invocation.hpp"

namespace trelbo::agents {

namespace {

using core::Json;
using core::Regex;
using core::RegexFlags;

constexpr RegexFlags CASELESS{.ignore_case = true};

const std::vector<std::pair<Regex, long long>>& claude_model_windows() {
  static const std::vector<std::pair<Regex, long long>> windows = [] {
    std::vector<std::pair<Regex, long long>> out;
    out.emplace_back(Regex(R"(^claude-(?:fable|mythos|opus|sonnet)-5(?:-|$))"), 1000000);
    out.emplace_back(Regex(R"(^claude-sonnet-4-6(-|$))"), 1000000);
    out.emplace_back(Regex(R"(^claude-opus-4-[6-9](-|$))"), 1000000);
    out.emplace_back(Regex(R"(^claude-haiku-4-5(-|$))"), 200000);
    return out;
  }();
  return windows;
}

const Regex& test_file_re() {
  static const Regex re(R"((\.test\.[jt]sx?$|\.spec\.[jt]sx?$|(^|/)__tests__/))");
  return re;
}

const Regex& migration_file_re() {
  static const Regex re(R"((^|/)migrations/)");
  return re;
}

struct MilestonePattern {
  const char* category;
  Regex regex;
  bool anywhere;  // searched anywhere, else matched at the start
};

const std::vector<MilestonePattern>& milestone_patterns() {
  static const std::vector<MilestonePattern> patterns = [] {
    std::vector<MilestonePattern> out;
    out.push_back(
        {"test",
         Regex(R"(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)",
               CASELESS),
         true});
    out.push_back({"commit", Regex(R"(^git\s+commit\b)", CASELESS), false});
    out.push_back({"push", Regex(R"(^git\s+push\b)", CASELESS), false});
    out.push_back(
        {"install",
         Regex(R"(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)",
               CASELESS),
         false});
    out.push_back({"lint", Regex(R"(\b(eslint|ruff|prettier)\b)", CASELESS), true});
    return out;
  }();
  return patterns;
}

const Regex& cd_prefix_re() {
  static const Regex re(R"re(^cd\s+(?:'[^']*'|"[^"]*"|\S+)\s*&&\s*)re");
  return re;
}

std::string plural(long long n) { return n == 1 ? "" : "s"; }

}  // namespace

// --- The notes record ----------------------------------------------------------------

SessionNotes SessionNotes::empty(std::optional<std::string> session_id) {
  SessionNotes notes;
  notes.session_id = std::move(session_id);
  return notes;
}

Json SessionNotes::to_dict() const {
  Json out = Json::object();
  out["version"] = version;
  out["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  out["context_window"] = context_window;
  out["trace"] = trace;
  out["trace_supported"] = trace_supported;
  out["written_files"] = written_files;
  out["writes_in_trace"] = writes_in_trace;
  out["first_stable_tokens"] = first_stable_tokens ? Json(*first_stable_tokens) : Json(nullptr);
  out["steps"] = steps;
  out["tokens"] = tokens;
  out["trelbo_usage"] = trelbo_usage;
  out["prefix_makeup"] = prefix_makeup;
  out["context_sources"] = context_sources;
  const long long listed = written_files.is_array() ? static_cast<long long>(written_files.size()) : 0;
  out["written_files_total"] = std::max(listed, written_files_total.value_or(listed));
  return out;
}

std::optional<long long> claude_window_for(std::optional<std::string_view> model) {
  if (!model || model->empty()) return std::nullopt;
  for (const auto& [pattern, window] : claude_model_windows()) {
    if (pattern.match(*model)) return window;
  }
  return std::nullopt;
}

// --- The trace -----------------------------------------------------------------------

void TraceAgg::add(std::string_view tool, std::string_view child_label,
                   std::optional<std::string_view> full_path) {
  auto found = index_.find(std::string(tool));
  if (found == index_.end()) {
    if (tools_.size() >= MAX_TRACE_ENTRIES) return;
    found = index_.emplace(std::string(tool), tools_.size()).first;
    tools_.push_back(Entry{.tool = std::string(tool), .count = 0, .children = {}});
  }
  Entry& entry = tools_[found->second];
  entry.count += 1;
  for (Child& child : entry.children) {
    if (child.label == child_label) {
      child.count += 1;
      return;
    }
  }
  if (entry.children.size() < MAX_CHILDREN_PER_TOOL) {
    entry.children.push_back(Child{.label = std::string(child_label),
                                   .count = 1,
                                   .full_path = full_path ? std::string(*full_path) : ""});
  }
}

Json TraceAgg::finalize() const {
  Json rows = Json::array();
  for (const Entry& entry : tools_) {
    if (rows.size() >= MAX_TRACE_ENTRIES) break;
    std::vector<const Child*> ranked;
    for (const Child& child : entry.children) ranked.push_back(&child);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Child* a, const Child* b) { return a->count > b->count; });
    if (ranked.size() > MAX_CHILDREN_PER_TOOL) ranked.resize(MAX_CHILDREN_PER_TOOL);
    Json children = Json::array();
    for (const Child* child : ranked) {
      Json item = {{"label", child->label}, {"count", child->count}};
      if (!child->full_path.empty()) item["fullPath"] = child->full_path;
      children.push_back(std::move(item));
    }
    rows.push_back(
        {{"tool", entry.tool}, {"count", entry.count}, {"children", std::move(children)}});
  }
  return rows;
}

std::optional<std::string> first_str(const Json& tool_input, const NameList& keys) {
  for (const std::string& key : keys) {
    const Json* value = core::find(tool_input, key);
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
      return value->get<std::string>();
    }
  }
  return std::nullopt;
}

std::string basename(std::string_view label) {
  const std::size_t slash = label.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? label : label.substr(slash + 1);
  return std::string(last.empty() ? label : last);
}

void classify_tool(std::string_view name, const Json& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab) {
  if (!tool_input.is_object()) throw std::invalid_argument("tool input is not a map");
  const std::string own(name);
  if (vocab.read_tools.contains(name)) {
    if (auto path = first_str(tool_input, vocab.read_path_keys)) {
      agg.add(name, basename(*path), *path);
    } else {
      agg.add(name, first_str(tool_input, vocab.read_label_keys).value_or(own));
    }
    return;
  }
  if (vocab.write_tools.contains(name) || vocab.delete_tools.contains(name)) {
    const auto path = first_str(tool_input, vocab.write_path_keys);
    if (path) {
      agg.add(name, basename(*path), *path);
    } else {
      agg.add(name, own);
    }
    return;
  }
  if (vocab.agent_tools.contains(name)) {
    agg.add("Agent", first_str(tool_input, vocab.agent_label_keys).value_or(own));
    return;
  }
  if (vocab.web_tools.contains(name)) {
    agg.add(name, first_str(tool_input, vocab.web_label_keys).value_or(own));
    return;
  }
  if (auto bare = trelbo_mcp_tool(name); bare && !bare->empty()) {
    agg.add("trelbo", *bare);
    return;
  }
  if (vocab.shell_tools.contains(name)) {
    std::string command = first_str(tool_input, vocab.command_keys).value_or("");
    command = vocab.strip_cd ? strip_leading_cd(command) : core::py_strip(command);
    if (core::starts_with(command, "trelbo ")) {
      const auto words = core::py_split_ws(std::string_view(command).substr(7));
      agg.add("trelbo", words.empty() ? std::string("trelbo") : words[0]);
    } else {
      agg.add(name, command.empty() ? own : bash_first_tokens(command));
    }
    return;
  }
  agg.add("Other", own);
}

void classify_generic_tool(std::string_view name, TraceAgg& agg) {
  if (auto bare = trelbo_mcp_tool(name); bare && !bare->empty()) {
    agg.add("trelbo", *bare);
  } else {
    agg.add(name, name);
  }
}

std::string classify_write(std::string_view name, std::string_view fp,
                           const ToolVocabulary& vocab) {
  if (vocab.delete_tools.contains(name)) return "deleted";
  if (name != "Write") return "modified";
  std::error_code error;
  const bool present = std::filesystem::exists(std::filesystem::path(std::string(fp)), error);
  return present ? "added" : "deleted";
}

void WrittenFiles::record(const std::string& path, const std::string& change) {
  if (auto it = index_.find(path); it != index_.end()) {
    if (it->second != DROPPED) entries_[it->second]["change"] = change;
    return;
  }
  if (entries_.size() >= MAX_WRITTEN_FILES) {
    index_.emplace(path, DROPPED);
    return;
  }
  index_.emplace(path, entries_.size());
  entries_.push_back(Json{{"path", path}, {"change", change}});
}

std::optional<std::string> classify_written_file_kind(std::string_view path) {
  if (test_file_re().search(path)) return std::string("test");
  if (migration_file_re().search(path)) return std::string("migration");
  return std::nullopt;
}

// --- Milestone commands --------------------------------------------------------------

namespace {

// Each simple command of a line as the program it runs, in a plain spelling the
// anchored patterns read: `cd repo && sudo /usr/bin/npm install` holds "npm install",
// and `git -C repo commit -m x` reads "git commit -m x".
std::vector<std::string> program_readings(std::string_view line) {
  std::vector<std::string> readings;
  for (const core::ShellWords& words : core::shell_simple_commands(line)) {
    if (const std::optional<utils::GitInvocation> git = utils::git_invocation(words)) {
      if (git->subcommand.empty()) continue;
      std::vector<std::string> parts{"git", git->subcommand};
      parts.insert(parts.end(), git->arguments.begin(), git->arguments.end());
      readings.push_back(core::join(parts, " "));
      continue;
    }
    std::optional<core::ShellInvocation> run = core::invoked_program(words);
    if (!run) continue;
    std::string& program = run->program.front();
    program = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
    readings.push_back(core::join(run->program, " "));
  }
  return readings;
}

}  // namespace

std::optional<std::string> classify_milestone_command(std::string_view cmd) {
  const std::string text = core::py_strip(cmd);
  if (text.empty()) return std::nullopt;
  const std::vector<std::string> readings = program_readings(text);
  for (const MilestonePattern& pattern : milestone_patterns()) {
    const bool hit = pattern.anywhere ? pattern.regex.search(text).has_value()
                                      : std::any_of(readings.begin(), readings.end(), [&](const std::string& reading) {
                                          return pattern.regex.match(reading).has_value();
                                        });
    if (hit) return std::string(pattern.category);
  }
  return std::nullopt;
}

std::string strip_leading_cd(std::string_view cmd) {
  const std::string text = core::py_strip(cmd);
  const auto match = cd_prefix_re().match(text);
  if (!match) return text;
  return text.substr(match->end());
}

MilestoneTracker::MilestoneTracker(core::Regex exit_code_re)
    : exit_code_re_(std::move(exit_code_re)) {}

std::optional<std::string> MilestoneTracker::observe_command(
    std::string_view cmd, std::optional<std::string_view> call_id) {
  std::optional<std::string> category = classify_milestone_command(cmd);
  observe_category(category, call_id);
  return category;
}

void MilestoneTracker::observe_category(const std::optional<std::string>& category,
                                        std::optional<std::string_view> call_id) {
  if (!category) return;
  sequence_ += 1;
  auto entry = std::find_if(summary_.begin(), summary_.end(),
                            [&](const auto& item) { return item.first == *category; });
  if (entry == summary_.end()) {
    summary_.emplace_back(*category, MilestoneSummaryEntry{.count = 0,
                                                           .last_failed = std::nullopt,
                                                           .first_sequence = sequence_,
                                                           .last_sequence = 0});
    entry = summary_.end() - 1;
  }
  entry->second.count += 1;
  entry->second.last_sequence = sequence_;
  if (call_id && !call_id->empty()) {
    auto pending = std::find_if(pending_.begin(), pending_.end(),
                                [&](const auto& item) { return item.first == *call_id; });
    if (pending != pending_.end()) {
      pending->second = Pending{*category, sequence_};
    } else {
      if (pending_.size() >= MAX_PENDING) pending_.erase(pending_.begin());
      pending_.emplace_back(std::string(*call_id), Pending{*category, sequence_});
    }
  }
}

void MilestoneTracker::resolve(std::optional<std::string_view> call_id,
                               std::optional<std::string_view> output) {
  if (!call_id) return;
  auto pending = std::find_if(pending_.begin(), pending_.end(),
                              [&](const auto& item) { return item.first == *call_id; });
  if (pending == pending_.end()) return;
  const Pending record = pending->second;
  pending_.erase(pending);
  if (!output) return;
  const auto match = exit_code_re_.search(*output);
  if (!match) return;
  const auto is_zero = match->has(1) ? core::py_int_is_zero(match->group(1)) : std::optional<bool>{};
  if (!is_zero) throw std::invalid_argument("exit code is not an integer");
  for (auto& [category, entry] : summary_) {
    if (category == record.category && entry.last_sequence == record.sequence) {
      entry.last_failed = !*is_zero;
    }
  }
}

bool MilestoneTracker::waits_for(std::string_view call_id) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& item) { return item.first == call_id; });
}

// --- Activity steps ------------------------------------------------------------------

Json derive_activity_steps(const Json& trace, const Json& written_files, const Json& commands,
                           const std::optional<MilestoneSummary>& milestone_summary,
                           const ToolVocabulary& vocab, std::optional<long long> written_total) {
  std::vector<std::string> order;
  auto mark = [&](const std::string& kind) {
    if (std::find(order.begin(), order.end(), kind) == order.end()) order.push_back(kind);
  };
  auto count_of = [](const std::vector<std::pair<std::string, long long>>& counts,
                     const std::string& kind) {
    for (const auto& [k, n] : counts) {
      if (k == kind) return n;
    }
    return 0LL;
  };
  auto bump = [](std::vector<std::pair<std::string, long long>>& counts, const std::string& kind,
                 long long by, bool replace) {
    for (auto& [k, n] : counts) {
      if (k == kind) {
        n = replace ? by : n + by;
        return;
      }
    }
    counts.emplace_back(kind, by);
  };

  long long test_files = 0;
  long long migration_files = 0;
  long long all_files = 0;
  if (written_files.is_array()) {
    for (const Json& file : written_files) {
      if (!file.is_object()) throw std::invalid_argument("written file is not a record");
      const Json* path = core::find(file, "path");
      if (!path || !path->is_string()) throw std::invalid_argument("written file has no path");
      ++all_files;
      const auto kind = classify_written_file_kind(path->get_ref<const std::string&>());
      if (kind == "test") ++test_files;
      if (kind == "migration") ++migration_files;
    }
  }
  const long long unlisted = written_total ? std::max(0LL, *written_total - all_files) : 0;
  const long long plain_edited = all_files + unlisted - test_files - migration_files;

  std::vector<std::pair<std::string, long long>> trace_counts;
  if (trace.is_array()) {
    for (const Json& row : trace) {
      if (!row.is_object()) throw std::invalid_argument("trace row is not a record");
      const Json* tool_value = core::find(row, "tool");
      if (!tool_value || !tool_value->is_string()) continue;
      const std::string& tool = tool_value->get_ref<const std::string&>();
      std::string kind;
      if (vocab.read_tools.contains(tool)) {
        kind = "explore";
      } else if (vocab.write_tools.contains(tool) || vocab.delete_tools.contains(tool)) {
        kind = "edit";
      } else if (tool == "Agent") {
        kind = "agent";
      } else if (vocab.web_tools.contains(tool)) {
        kind = "web";
      } else if (tool == "trelbo") {
        kind = "trelbo";
      } else {
        continue;
      }
      const Json* count = core::find(row, "count");
      bump(trace_counts, kind, count && count->is_number_integer() ? count->get<long long>() : 0,
           false);
      mark(kind);
    }
  }

  std::vector<std::pair<std::string, long long>> cmd_counts;
  std::vector<std::pair<std::string, std::optional<bool>>> cmd_last_failed;
  auto set_failed = [&](const std::string& category, std::optional<bool> value) {
    for (auto& [k, v] : cmd_last_failed) {
      if (k == category) {
        v = value;
        return;
      }
    }
    cmd_last_failed.emplace_back(category, value);
  };
  auto failed_of = [&](const std::string& category) -> std::optional<bool> {
    for (const auto& [k, v] : cmd_last_failed) {
      if (k == category) return v;
    }
    return std::nullopt;
  };

  if (commands.is_array()) {
    for (const Json& record : commands) {
      if (!record.is_object()) throw std::invalid_argument("command record is not a record");
      const Json* command = core::find(record, "command");
      if (command && !command->is_string()) throw std::invalid_argument("command is not text");
      const auto category =
          classify_milestone_command(command ? command->get_ref<const std::string&>() : "");
      if (!category) continue;
      bump(cmd_counts, *category, 1, false);
      const Json* failed = core::find(record, "failed");
      if (failed && failed->is_boolean()) set_failed(*category, failed->get<bool>());
      mark(*category);
    }
  }

  if (milestone_summary) {
    std::vector<std::pair<std::string, MilestoneSummaryEntry>> entries = *milestone_summary;
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.second.first_sequence < b.second.first_sequence;
    });
    for (const auto& [category, entry] : entries) {
      bump(cmd_counts, category, entry.count, true);
      set_failed(category, entry.last_failed);
      mark(category);
    }
  }

  if (plain_edited > 0) mark("edit");
  if (test_files > 0) mark("wrote-tests");
  if (migration_files > 0) mark("migrations");

  Json steps = Json::array();
  auto emit = [&](const std::string& kind, std::string text) {
    steps.push_back({{"kind", kind}, {"text", std::move(text)}});
  };
  for (const std::string& kind : order) {
    if (kind == "explore") {
      const long long n = count_of(trace_counts, kind);
      if (n > 0)
        emit(kind, "Explored the codebase (" + std::to_string(n) + " read" + plural(n) + ")");
    } else if (kind == "edit") {
      if (plain_edited > 0) {
        emit(kind, "Edited " + core::group_thousands(plain_edited) + " file" + plural(plain_edited));
      }
    } else if (kind == "agent") {
      const long long n = count_of(trace_counts, kind);
      if (n > 0) emit(kind, "Delegated to " + std::to_string(n) + " subagent" + plural(n));
    } else if (kind == "web") {
      const long long n = count_of(trace_counts, kind);
      if (n > 0) emit(kind, "Searched the web (" + std::to_string(n) + "\u00d7)");
    } else if (kind == "trelbo") {
      const long long n = count_of(trace_counts, kind);
      if (n > 0) emit(kind, "Checked trelbo rules/context (" + std::to_string(n) + "\u00d7)");
    } else if (kind == "test") {
      const long long n = count_of(cmd_counts, kind);
      if (n > 0) {
        const auto failed = failed_of(kind);
        emit(kind, "Ran tests/checks (" + std::to_string(n) + "\u00d7" +
                       (failed == true ? ", last failed" : "") + ")");
        if (failed) steps.back()["failed"] = *failed;
      }
    } else if (kind == "commit") {
      const long long n = count_of(cmd_counts, kind);
      if (n > 0) emit(kind, "Committed (" + std::to_string(n) + "\u00d7)");
    } else if (kind == "push") {
      if (count_of(cmd_counts, kind) > 0) emit(kind, "Pushed");
    } else if (kind == "install") {
      if (count_of(cmd_counts, kind) > 0) emit(kind, "Installed dependencies");
    } else if (kind == "lint") {
      if (count_of(cmd_counts, kind) > 0) emit(kind, "Linted");
    } else if (kind == "wrote-tests") {
      emit(kind, "Wrote tests (" + std::to_string(test_files) + " file" + plural(test_files) + ")");
    } else if (kind == "migrations") {
      emit(kind, "Edited migrations");
    }
  }
  return steps;
}

}  // namespace trelbo::agents
