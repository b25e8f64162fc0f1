#include "agents/codex_cli.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <variant>

#include "agents/prefix_makeup.hpp"
#include "agents/registry.hpp"
#include "agents/session_walk.hpp"
#include "hooks/agent_signals.hpp"
#include "core/cpus.hpp"
#include "core/env.hpp"
#include "core/fnmatch.hpp"
#include "core/fs.hpp"
#include "core/heap.hpp"
#include "core/json_member.hpp"
#include "core/jsonl.hpp"
#include "core/jsonl_fields.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;
namespace ondemand = simdjson::ondemand;
using TextView = std::optional<std::string_view>;

namespace {

constexpr std::string_view kLoggerName = "trelbo.agents.codex_cli";
constexpr std::string_view kReadFailed = "Codex session JSONL read failed";
constexpr std::string_view kAllRollouts = "rollout-*.jsonl";

core::Logger module_logger() { return core::get_logger(std::string(kLoggerName)); }

// A debug line with the failure being handled attached; only called inside a catch.
void log_failure(std::string_view message) {
  try {
    module_logger().debug(std::string(message) + "\n" + utils::failure_trace(std::current_exception()));
  } catch (...) {
    // Reporting must never turn an absorbed failure into a new one.
  }
}

// --- Patterns --------------------------------------------------------------------------

const core::Regex& apply_patch_file_re() {
  static const core::Regex re(R"(^\*\*\* (Add|Update|Delete) File: (.+)$)", core::RegexFlags{.multiline = true});
  return re;
}

// A custom tool's output that reports success: "Exit code:", optional white space,
// 0, then a line break or the end.
const core::Regex& custom_tool_success_re() {
  static const core::Regex re(R"(^Exit code:\s*0(?:\r?\n|$))");
  return re;
}

// The exit code of a shell call's output, whichever idiom the Codex CLI version
// writes: "Process exited with code N" anywhere, or a line "Exit code: N".
core::Regex exit_code_re() {
  static const core::Regex re(R"((?|Process exited with code ([0-9]+)|^Exit code: *([0-9]+)))",
                              core::RegexFlags{.multiline = true});
  return re;
}

std::string change_kind_of_patch_action(std::string_view action) {
  if (action == "Add") return "added";
  if (action == "Update") return "modified";
  return "deleted";
}

std::optional<std::string> change_kind_of_event_type(std::string_view type) {
  if (type == "add") return "added";
  if (type == "update") return "modified";
  if (type == "delete") return "deleted";
  return std::nullopt;
}

Json change_record(std::string path, std::string change) {
  Json record = Json::object();
  record["path"] = std::move(path);
  record["change"] = std::move(change);
  return record;
}

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

bool is_number(const Json* value) { return value && value->is_number(); }

TextView text_of(const Json* value) {
  if (value && value->is_string()) return std::string_view(value->get_ref<const std::string&>());
  return std::nullopt;
}

// --- Shell commands -----------------------------------------------------------------------

bool is_shell_program(std::string_view word) {
  const std::size_t slash = word.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return base == "bash" || base == "sh" || base == "zsh" || base == "dash" || base == "ksh";
}

// A shell option word such as "-c", "-lc" or "-l"; *runs_script is set when it holds "c".
bool is_shell_flag(std::string_view word, bool* runs_script) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (char c : word.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    if (c == 'c') *runs_script = true;
  }
  return true;
}

// The text of one shell word as written: quotes removed, a double-quoted text's
// backslash escapes read.
std::string unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'' &&
      text.substr(1, text.size() - 2).find('\'') == std::string_view::npos)
    return std::string(text.substr(1, text.size() - 2));
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string out;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && std::string_view("\"\\$`").find(inner[i + 1]) != std::string_view::npos)
        ++i;
      out.push_back(inner[i]);
    }
    return out;
  }
  return std::string(text);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The word of text starting at *pos (after blanks), moving *pos past it.
std::string_view next_word(std::string_view text, std::size_t* pos) {
  while (*pos < text.size() && is_blank(text[*pos])) ++*pos;
  const std::size_t start = *pos;
  while (*pos < text.size() && !is_blank(text[*pos])) ++*pos;
  return text.substr(start, *pos - start);
}

// The command text a walk reads for the trace and the milestones: "cmd" text (even
// empty), else "command" text, else "command" words joined; nullopt for anything else.
std::optional<std::string> trace_command_of(const Json& object) {
  if (TextView cmd = text_of(core::find(object, "cmd"))) return std::string(*cmd);
  const Json* command = core::find(object, "command");
  if (TextView text = text_of(command)) return std::string(*text);
  if (command && command->is_array()) {
    if (std::optional<std::string> inner = inner_shell_words(*command)) return inner;
    std::vector<std::string> words;
    for (const Json& item : *command) words.push_back(core::py_str(item));
    return core::join(words, " ");
  }
  return std::nullopt;
}

// --- Lines read by the small readers ------------------------------------------------------

// A line as the JSON library reads it, when it holds an object.
std::optional<Json> json_object_of_line(std::string_view text) {
  const std::string readable = core::py_strip(core::decoded(text));
  if (readable.empty()) return std::nullopt;
  std::optional<Json> record = core::try_loads(readable);
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

// What discovery reads of one line: whether it holds an object, its type, and its
// payload's "cwd" and "id".
struct MetaFacts {
  bool is_object = false;
  std::optional<std::string> type;
  bool payload_absent = true;
  bool payload_is_object = false;
  Json cwd;  // null when absent
  Json id;
};

constexpr std::array<std::string_view, 2> kEnvelopeKeys{"type", "payload"};
constexpr std::array<std::string_view, 2> kMetaKeys{"cwd", "id"};

void meta_from_json(const Json& record, MetaFacts& facts) {
  facts.is_object = true;
  facts.type = core::json_text(record, "type");
  const Json* payload = core::find(record, "payload");
  facts.payload_absent = payload == nullptr;
  facts.payload_is_object = payload && payload->is_object();
  if (!facts.payload_is_object) return;
  if (const Json* cwd = core::find(*payload, "cwd")) facts.cwd = *cwd;
  if (const Json* id = core::find(*payload, "id")) facts.id = *id;
}

// Reads one line; false when it is blank or holds no JSON object.
bool read_meta(std::string_view raw, core::FastParser& parser, MetaFacts& facts) {
  std::string scratch;
  const std::string_view text = core::strip_line(raw, scratch);
  if (text.empty()) return false;
  facts = {};
  const bool parsed = parser.parse(text, [&](ondemand::object& record) {
    for (ondemand::field field : record) {
      const int key = core::match_key(field, kEnvelopeKeys);
      if (key == 0) {
        facts.type = core::fast_text(field.value());
      } else if (key == 1) {
        ondemand::value value = field.value();
        facts.payload_absent = false;
        facts.cwd = nullptr;
        facts.id = nullptr;
        facts.payload_is_object = value.type().value() == ondemand::json_type::object;
        if (!facts.payload_is_object) continue;
        for (ondemand::field item : core::object_of(value)) {
          const int meta = core::match_key(item, kMetaKeys);
          if (meta == 0) facts.cwd = core::fast_value(item.value());
          if (meta == 1) facts.id = core::fast_value(item.value());
        }
      }
    }
  });
  if (parsed) {
    facts.is_object = true;
    return true;
  }
  facts = {};
  std::optional<Json> record = json_object_of_line(text);
  if (!record) return false;
  meta_from_json(*record, facts);
  return true;
}

// --- Discovery ------------------------------------------------------------------------------

// Visits the matching files below dir, depth first in name order; false once visit
// asked to stop.
bool visit_tree(const fs::path& dir, const core::FnmatchPattern& pattern, const std::string& real_root,
                const std::function<bool(const fs::path&)>& visit) {
  const auto entries = sorted_dir_entries(dir);
  if (!entries) return true;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code error;
    const fs::file_status own = entry.symlink_status(error);
    if (error) continue;
    if (fs::is_directory(own)) {
      if (!visit_tree(entry.path(), pattern, real_root, visit)) return false;
      continue;
    }
    if (!pattern.matches(entry.path().filename().string())) continue;
    if (!fs::is_regular_file(entry.path(), error) || error) continue;
    const fs::path real = fs::canonical(entry.path(), error);
    if (error || !is_below(real.string(), real_root)) continue;
    if (!visit(entry.path())) return false;
  }
  return true;
}

void visit_rollouts_below(const fs::path& root, std::string_view pattern,
                          const std::function<bool(const fs::path&)>& visit) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return;
  const fs::path real_root = fs::canonical(root, error);
  if (error) return;
  visit_tree(root, core::FnmatchPattern(pattern), real_root.string(), visit);
}

// A recorded start folder that can be compared with a repository: absolute text.
// An empty or relative one would be read against this process's own folder.
bool is_comparable_folder(const std::string& cwd) { return !cwd.empty() && fs::path(cwd).is_absolute(); }

// The id when it may become a file pattern or a request header, else nullopt (logged).
std::optional<std::string> usable_session_id(std::optional<std::string> id) {
  if (!id || ClaudeCodeAdapter::is_session_uuid(*id)) return id;
  module_logger().debug("Rejecting non-UUID codex session_id: " + core::py_repr(core::py_prefix(*id, 50)));
  return std::nullopt;
}

// --- The walk ---------------------------------------------------------------------------------

enum class EntryType { other, turn_context, world_state, event_msg, response_item, usage_record };

EntryType entry_type_of(TextView type) {
  if (!type) return EntryType::other;
  if (*type == "turn_context") return EntryType::turn_context;
  if (*type == "world_state") return EntryType::world_state;
  if (*type == "event_msg") return EntryType::event_msg;
  if (*type == "response_item") return EntryType::response_item;
  if (*type == "token_usage_record") return EntryType::usage_record;
  return EntryType::other;
}

// One payload key as the walk reads it: texts viewed where they lie, other values as
// the JSON library holds them. A tool output's text is kept raw (still escaped) and
// decoded only when a pending call needs it.
struct Field {
  bool present = false;
  TextView text;
  std::string_view raw_text;  // escaped JSON text, quotes included (fast path)
  Json value;                 // when not a text

  const Json* json() const { return present && !text && raw_text.empty() ? &value : nullptr; }
  std::optional<std::string> decoded_text() const {
    if (text) return std::string(*text);
    if (raw_text.empty()) return std::nullopt;
    // The escapes of a text that was never read are checked only now.
    std::optional<Json> value = core::try_loads(raw_text);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  }
  // The value as a JSON document (texts copied). Not for tool outputs.
  Json materialized() const {
    if (text) return std::string(*text);
    return present ? value : Json(nullptr);
  }
};

constexpr std::array<std::string_view, 14> kPayloadKeys{"type",    "model", "full",  "state",     "info",
                                                        "call_id", "success", "changes", "name", "input",
                                                        "arguments", "command", "output", "thread_token_usage"};
enum {
  kType,
  kModel,
  kFull,
  kState,
  kInfo,
  kCallId,
  kSuccess,
  kChanges,
  kName,
  kInput,
  kArguments,
  kCommand,
  kOutput,
  kThreadUsage,
  kFieldCount
};

// The keys each entry type's rule reads.
bool wanted_by(EntryType type, int key) {
  switch (type) {
    case EntryType::turn_context:
      return key == kModel;
    case EntryType::world_state:
      return key == kFull || key == kState;
    case EntryType::event_msg:
      return key == kType || key == kInfo || key == kCallId || key == kSuccess || key == kChanges;
    case EntryType::response_item:
      return key == kType || key == kName || key == kCallId || key == kInput || key == kArguments ||
             key == kCommand || key == kOutput;
    case EntryType::usage_record:
      return key == kThreadUsage;
    case EntryType::other:
      return false;
  }
  return false;
}

// What a token count's "info" holds for the walk.
struct TokenInfo {
  bool is_object = false;
  std::optional<CodexTokenUsage> total;   // when "total_token_usage" is an object
  std::optional<CodexTokenUsage> last;    // when "last_token_usage" is an object
  bool last_input_is_number = false;
  std::optional<Json> window;             // "model_context_window" when a number
};

// What the rule of a shell or tool call derives from the call alone. A walk read
// in parts works it out on the reader threads; only counting it is left to the
// walk.
struct CallFacts {
  bool tallied = false;                   // the call counts in the tally
  std::optional<std::string> tally_key;   // under this key (none: nothing counted)
  std::string trace_tool;
  std::string trace_label;
  std::optional<std::string> milestone;   // the command's milestone category
};

// What the rule of a custom tool call derives from the call alone, worked out
// ahead in the same way.
struct CustomCallFacts {
  std::optional<std::string> tally_key;
  std::vector<Json> patch_changes;  // the files an apply_patch call names
};

struct Entry {
  EntryType type = EntryType::other;
  bool payload_is_object = false;
  std::array<Field, kFieldCount> fields;
  TokenInfo info;

  const Field& operator[](int key) const { return fields[static_cast<std::size_t>(key)]; }

  // Back to a fresh entry, clearing only what a line set: most lines set a field
  // or two, and a whole fresh entry is over a kilobyte to write.
  void reset() {
    type = EntryType::other;
    payload_is_object = false;
    for (Field& field : fields) {
      if (field.present) field = Field{};
    }
    if (info.is_object || info.total) info = TokenInfo{};
  }
};

bool is_shell_output_type(std::string_view type) {
  return type == "function_call_output" || type == "local_shell_call_output";
}

// Which tool outputs a reader unescapes: the text of any other is kept as
// written, to be decoded only if it is read after all.
class OutputInterest {
 public:
  virtual bool wants_output(TextView type, TextView call_id) const = 0;

 protected:
  ~OutputInterest() = default;
};

template <class Pending>
auto find_pending_in(Pending& pending, std::string_view call_id) {
  return std::find_if(pending.begin(), pending.end(), [&](const auto& item) { return item.first == call_id; });
}

// The exit code a structured tool output reports in {"metadata": {"exit_code": N}}.
std::optional<long long> exit_code_of(const Json& output) {
  const Json* metadata = core::find(output, "metadata");
  const Json* code = metadata ? core::find(*metadata, "exit_code") : nullptr;
  if (code && code->is_number_integer()) return code->get<long long>();
  return std::nullopt;
}

// The tally's command of a shell tool call: "command" when it counts as true, else
// "cmd"; text as it is, words through inner_shell_command.
std::optional<std::string> tally_command_of(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const Json* command = core::find(arguments, "command");
  if (!command || !core::py_truthy(*command)) command = core::find(arguments, "cmd");
  if (TextView text = text_of(command)) return inner_shell_command(*text);
  if (command && command->is_array()) return inner_shell_words(*command);
  return std::nullopt;
}

// The tally key of a call: a shell tool by the command it ran, any other by name.
std::optional<std::string> tally_key_of(std::string_view name, const std::optional<Json>& parsed) {
  if (!CODEX_SHELL_TOOL_NAMES.contains(name)) return histogram_key_for_tool_call(name);
  std::optional<std::string> command = parsed ? tally_command_of(*parsed) : std::nullopt;
  if (command && command->empty()) command.reset();
  return histogram_key_for_tool_call("Bash", command ? std::optional<std::string_view>(*command) : std::nullopt);
}

void observe_shell_or_tool(ToolTally& histogram, std::string_view name, const std::optional<Json>& parsed) {
  histogram.observe_key(tally_key_of(name, parsed));
}

std::string first_word_after(std::string_view command, std::size_t prefix) {
  std::size_t pos = prefix;
  const std::string_view word = next_word(command, &pos);
  return word.empty() ? std::string("trelbo") : std::string(word);
}

// The members of a shell call's arguments that name its command.
constexpr std::array<std::string_view, 2> kCommandKeys{"cmd", "command"};

// The tally key, the trace row and the milestone of a shell or tool call, from the
// call alone.
CallFacts call_facts(const Entry& entry, bool local_shell, core::FastParser& parser) {
  CallFacts facts;
  const std::string name =
      entry[kName].text ? std::string(*entry[kName].text) : std::string(local_shell ? "shell" : "tool");
  const Field& arguments = entry[kArguments];

  std::optional<Json> parsed;
  if (arguments.text) parsed = core::parse_object_text(parser, *arguments.text, kCommandKeys);
  // Only text arguments are read for the tally; a local shell call is not counted.
  if (!local_shell && !name.empty()) {
    facts.tallied = true;
    facts.tally_key = tally_key_of(name, parsed);
  }

  std::string command;
  if (arguments.text) {
    if (parsed && parsed->is_object()) command = trace_command_of(*parsed).value_or("");
  } else {
    Json own = Json::object();
    if (entry[kCommand].present) own["command"] = entry[kCommand].materialized();
    command = trace_command_of(own).value_or("");
  }
  command = inner_shell_command(command);

  if (core::starts_with(command, "trelbo ")) {
    facts.trace_tool = "trelbo";
    facts.trace_label = first_word_after(command, 7);
  } else if (std::optional<std::string> tool = trelbo_mcp_tool(name)) {
    facts.trace_tool = "trelbo";
    facts.trace_label = std::move(*tool);
  } else if (!command.empty()) {
    facts.trace_tool = "Bash";
    facts.trace_label = bash_first_tokens(command);
    facts.milestone = classify_milestone_command(command);
  } else {
    facts.trace_tool = "Other";
    facts.trace_label = name;
  }
  return facts;
}

// The tally key of a custom tool call and, for apply_patch, the files it names.
CustomCallFacts custom_call_facts(const Entry& entry) {
  CustomCallFacts facts;
  const std::string name = entry[kName].text ? std::string(*entry[kName].text) : "custom_tool";
  if (CODEX_CUSTOM_SHELL_TOOLS.contains(name)) {
    Json payload = Json::object();
    if (entry[kInput].present) payload["input"] = entry[kInput].materialized();
    const std::optional<std::string> command = CodexCliAdapter::custom_tool_command(payload);
    facts.tally_key = histogram_key_for_tool_call(
        name, command ? std::optional<std::string_view>(*command) : std::nullopt, CODEX_CUSTOM_SHELL_TOOLS);
  } else {
    facts.tally_key = histogram_key_for_tool_call(name);
  }
  if (name == "apply_patch" && entry[kInput].text) facts.patch_changes = CodexCliAdapter::raw_patch_changes(*entry[kInput].text);
  return facts;
}

constexpr std::array<std::string_view, 1> kMetadataKey{"metadata"};

// The exit code a structured output text reports. The whole text is checked as
// the JSON library would check it, but only the metadata is kept: the output text
// beside it is most of the bytes and is never read.
std::optional<long long> structured_exit_code(std::string_view text, core::FastParser& parser) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  Json kept = Json::object();
  const bool parsed = parser.parse(text, [&](ondemand::object& object) {
    for (ondemand::field field : object) {
      const bool metadata = core::match_key(field, kMetadataKey) == 0;
      ondemand::value value = field.value();
      if (metadata) {
        kept["metadata"] = core::fast_document(value);
      } else if (value.type().value() == ondemand::json_type::string) {
        (void)value.get_string().value();  // its escapes checked, the text not copied
      } else {
        (void)core::fast_document(value);
      }
    }
  });
  if (parsed) return exit_code_of(kept);
  const std::optional<Json> document = core::try_loads(text);
  return document && document->is_object() ? exit_code_of(*document) : std::nullopt;
}

// Whether a patch tool's output says it succeeded; nullopt for an output with no
// text. Newer releases report the outcome as structured output.
std::optional<bool> patch_succeeded(const Entry& entry, core::FastParser& parser) {
  const std::optional<std::string> output = entry[kOutput].decoded_text();
  if (!output) return std::nullopt;
  const std::optional<long long> code = structured_exit_code(*output, parser);
  return code ? *code == 0 : custom_tool_success_re().match(*output).has_value();
}

// The text the milestone pattern reads of a shell call's output: a structured
// output's exit code (given as an object or as JSON text) in the idiom the
// pattern knows, else the output text; nullopt for an output that is neither.
std::optional<std::string> milestone_output(const Field& output, core::FastParser& parser) {
  // A text read with its line is used where it lies; one kept escaped is decoded.
  std::optional<std::string> decoded;
  TextView text = output.text;
  if (!text && (decoded = output.decoded_text())) text = *decoded;
  const Json* object = output.json();
  const std::optional<long long> code =
      object ? exit_code_of(*object) : text ? structured_exit_code(*text, parser) : std::nullopt;
  if (code) return "Process exited with code " + std::to_string(*code);
  if (text) return std::string(*text);
  return std::nullopt;
}

// The same, cut down to what the tracker finds in it: only the exit code, which
// the tracker finds there again as it would in the whole text.
std::optional<std::string> milestone_text_of(const Field& output, core::FastParser& parser) {
  if (!output.present) return std::nullopt;
  const std::optional<std::string> text = milestone_output(output, parser);
  if (!text) return std::nullopt;
  static const core::Regex exit_code = exit_code_re();
  const std::optional<core::RegexMatch> match = exit_code.search(*text);
  if (!match || !match->has(1)) return std::string();
  return "Process exited with code " + std::string(match->group(1));
}


// The estimated tokens of a full world-state snapshot's instructions and included
// skills text.
std::pair<std::optional<long long>, std::optional<long long>> snapshot_tokens(const Json* snapshot) {
  std::optional<long long> instructions;
  std::optional<long long> skills;
  if (snapshot && snapshot->is_object()) {
    const Json* agents_md = core::find(*snapshot, "agents_md");
    if (TextView text = agents_md ? text_of(core::find(*agents_md, "text")) : std::nullopt; text && !text->empty())
      instructions = estimate_tokens_from_chars(static_cast<long long>(core::py_len(*text)));
    const Json* host_skills = core::find(*snapshot, "host_skills");
    if (host_skills && is_true(core::find(*host_skills, "includeInstructions"))) {
      if (TextView body = text_of(core::find(*host_skills, "body")); body && !body->empty())
        skills = estimate_tokens_from_chars(static_cast<long long>(core::py_len(*body)));
    }
  }
  return {instructions, skills};
}

// The files a successful patch-applied event records; nullopt when it failed.
std::optional<std::vector<Json>> applied_changes(const Entry& entry) {
  if (!is_true(entry[kSuccess].json())) return std::nullopt;
  Json payload = Json::object();
  payload["success"] = true;
  if (const Json* changes = entry[kChanges].json()) payload["changes"] = *changes;
  return CodexCliAdapter::structured_patch_changes(payload);
}

// The facts of shell and tool calls by name and arguments text. A session runs
// the same few commands again and again, and working out what a call stands for
// (its arguments parsed, its command split into words and matched against the
// milestone patterns) costs far more than the line's parse. Calls with longer
// arguments, and any once the cache is full, are worked out each time. Answers
// stay valid as long as the cache.
class CallFactsCache {
 public:
  const CallFacts& facts_of(const Entry& entry, bool local_shell, core::FastParser& parser) {
    const TextView arguments = entry[kArguments].text;
    if (!arguments || arguments->size() > kMaxCachedArguments) return uncached(call_facts(entry, local_shell, parser));
    // The kind, then the name (absent, or its length and text), then the arguments.
    key_.assign(local_shell ? "l" : "f");
    if (const TextView name = entry[kName].text) {
      key_.append(std::to_string(name->size())).push_back(':');
      key_.append(*name);
    } else {
      key_.push_back('-');
    }
    key_.append(*arguments);
    if (auto hit = cache_.find(key_); hit != cache_.end()) return hit->second;
    CallFacts facts = call_facts(entry, local_shell, parser);
    if (cache_.size() >= kMaxCachedCalls) return uncached(std::move(facts));
    return cache_.emplace(key_, std::move(facts)).first->second;
  }

 private:
  const CallFacts& uncached(CallFacts facts) {
    uncached_.push_back(std::move(facts));
    return uncached_.back();
  }

  static constexpr std::size_t kMaxCachedArguments = 4096;
  static constexpr std::size_t kMaxCachedCalls = 2048;

  std::unordered_map<std::string, CallFacts> cache_;
  std::deque<CallFacts> uncached_;  // kept, as the answers are, as long as the cache
  std::string key_;
};

// What the walk applies of a record read ahead, in a part, on a reader thread:
// what the record's rule reads, worked out there. Records whose rule does nothing
// leave no step.
struct ModelStep {
  std::string model;  // as written
};
struct SnapshotStep {  // a full world-state snapshot
  std::optional<long long> instructions;
  std::optional<long long> skills;
};
struct PatchEventStep {
  std::string call_id;                          // not empty
  std::optional<std::vector<Json>> changes;     // when the patch applied
};
struct TokenCountStep {
  TokenInfo info;  // an object
};
struct UsageRecordStep {
  CodexTokenUsage total;
};
struct CallStep {
  const CallFacts* facts;  // owned by the part's cache
  std::optional<std::string> call_id;
};
struct CustomCallStep {
  std::string name;
  std::optional<std::string> call_id;
  CustomCallFacts facts;
};
// A tool output whose text was read: what its rule reads of it.
struct OutputStep {
  bool custom = false;                          // a custom tool's, else a shell call's
  std::string call_id;
  std::optional<bool> patch_succeeded;          // custom
  std::optional<std::string> milestone_text;    // shell
};
// A tool output whose text was left unread: its call came before the part, so
// whether the walk will read it is known only when the walk gets there. The walk
// then reads the line again, where it lies in the file.
struct UnreadOutputStep {
  bool custom = false;
  std::string call_id;
  std::uint64_t offset = 0;  // of the line's text in the file
  std::size_t size = 0;
};
using Step = std::variant<ModelStep, SnapshotStep, PatchEventStep, TokenCountStep, UsageRecordStep, CallStep,
                          CustomCallStep, OutputStep, UnreadOutputStep>;

// Thrown inside a fast read when the line must be read by the JSON library instead
// (the payload came before the entry type, or a key was repeated around it).
struct ReadAgain : simdjson::simdjson_error {
  ReadAgain() : simdjson::simdjson_error(simdjson::INCORRECT_TYPE) {}
};

constexpr std::array<std::string_view, 3> kUsageKeys{"input_tokens", "cached_input_tokens", "output_tokens"};
constexpr std::array<std::string_view, 3> kInfoKeys{"total_token_usage", "last_token_usage", "model_context_window"};

CodexTokenUsage fast_usage(ondemand::value value, bool* input_is_number) {
  CodexTokenUsage usage;
  *input_is_number = false;
  for (ondemand::field field : core::object_of(value)) {
    switch (core::match_key(field, kUsageKeys)) {
      case 0: {
        ondemand::value count = field.value();
        *input_is_number = count.type().value() == ondemand::json_type::number;
        usage.input_tokens = core::fast_value(count);
        break;
      }
      case 1:
        usage.cached_input_tokens = core::fast_value(field.value());
        break;
      case 2:
        usage.output_tokens = core::fast_value(field.value());
        break;
      default:
        break;
    }
  }
  return usage;
}

void fast_info(ondemand::value value, TokenInfo& info) {
  info = TokenInfo{};
  info.is_object = value.type().value() == ondemand::json_type::object;
  if (!info.is_object) return;
  for (ondemand::field field : core::object_of(value)) {
    const int key = core::match_key(field, kInfoKeys);
    if (key < 0) continue;
    ondemand::value item = field.value();
    const bool object = item.type().value() == ondemand::json_type::object;
    if (key == 0) {
      bool ignored = false;
      info.total = object ? std::optional<CodexTokenUsage>(fast_usage(item, &ignored)) : std::nullopt;
    } else if (key == 1) {
      info.last_input_is_number = false;
      info.last = object ? std::optional<CodexTokenUsage>(fast_usage(item, &info.last_input_is_number)) : std::nullopt;
    } else {
      info.window = item.type().value() == ondemand::json_type::number ? std::optional<Json>(core::fast_value(item))
                                                                        : std::nullopt;
    }
  }
}

// A tool output's text is unescaped only when the reader's interest asks for it.
void fast_field(ondemand::value value, int key, Entry& entry, const OutputInterest& interest) {
  Field& field = entry.fields[static_cast<std::size_t>(key)];
  field = Field{};
  field.present = true;
  if (value.type().value() != ondemand::json_type::string) {
    field.value = core::fast_document(value);
  } else if (key == kOutput && !interest.wants_output(entry[kType].text, entry[kCallId].text)) {
    field.raw_text = value.raw_json_token();
  } else {
    field.text = value.get_string().value();
  }
}

void fast_entry(ondemand::object& record, Entry& entry, const OutputInterest& interest) {
  bool type_seen = false;
  bool payload_seen = false;
  for (ondemand::field field : record) {
    const int key = core::match_key(field, kEnvelopeKeys);
    if (key == 0) {
      if (payload_seen) throw ReadAgain();
      type_seen = true;
      entry.type = entry_type_of(core::fast_view(field.value()));
    } else if (key == 1) {
      if (payload_seen) throw ReadAgain();
      payload_seen = true;
      ondemand::value value = field.value();
      entry.payload_is_object = value.type().value() == ondemand::json_type::object;
      if (!entry.payload_is_object || !type_seen || entry.type == EntryType::other) continue;
      for (ondemand::field item : core::object_of(value)) {
        const int index = core::match_key(item, kPayloadKeys);
        if (index < 0 || !wanted_by(entry.type, index)) continue;
        if (index == kInfo) {
          fast_info(item.value(), entry.info);
        } else if (index == kThreadUsage) {
          ondemand::value usage = item.value();
          bool ignored = false;
          entry.info.total = usage.type().value() == ondemand::json_type::object
                                 ? std::optional<CodexTokenUsage>(fast_usage(usage, &ignored))
                                 : std::nullopt;
        } else
          fast_field(item.value(), index, entry, interest);
      }
    }
  }
}


void json_info(const Json& info, TokenInfo& into) {
  into.is_object = info.is_object();
  if (!into.is_object) return;
  if (const Json* total = core::find(info, "total_token_usage"); total && total->is_object())
    into.total = CodexTokenUsage::of(*total);
  if (const Json* last = core::find(info, "last_token_usage"); last && last->is_object()) {
    into.last = CodexTokenUsage::of(*last);
    into.last_input_is_number = is_number(core::find(*last, "input_tokens"));
  }
  if (const Json* window = core::find(info, "model_context_window"); is_number(window)) into.window = *window;
}

void json_entry(const Json& record, Entry& entry) {
  entry.type = entry_type_of(core::json_view(record, "type"));
  const Json* payload = core::find(record, "payload");
  entry.payload_is_object = payload && payload->is_object();
  if (!entry.payload_is_object) return;
  if (const Json* info = core::find(*payload, "info")) json_info(*info, entry.info);
  if (entry.type == EntryType::usage_record)
    if (const Json* usage = core::find(*payload, "thread_token_usage"); usage && usage->is_object())
      entry.info.total = CodexTokenUsage::of(*usage);
  for (std::size_t index = 0; index < kPayloadKeys.size(); ++index) {
    const Json* value = core::find(*payload, kPayloadKeys[index]);
    if (!value) continue;
    Field& field = entry.fields[index];
    field.present = true;
    if (value->is_string())
      field.text = std::string_view(value->get_ref<const std::string&>());
    else
      field.value = *value;
  }
}

// Reads one line's text into entry; false when it holds no JSON object. With the
// fast parser the texts are viewed where they lie (the line, or parser's copy);
// else in *record.
bool read_entry(std::string_view text, const char* in_place_end, core::FastParser& parser,
                const OutputInterest& interest, Entry& entry, std::optional<Json>& record) {
  entry.reset();
  if (parser.parse(text, in_place_end, [&](ondemand::object& object) { fast_entry(object, entry, interest); }))
    return true;
  entry.reset();
  record = json_object_of_line(text);
  if (!record) return false;
  json_entry(*record, entry);
  return true;
}

// Applies the entries of a rollout, in file order, to the walk's state: each line
// read by the walk itself, or the steps of a part read ahead.
class Walker : public OutputInterest {
 public:
  // rollout: the file the walk reads, for the outputs a part left unread.
  Walker(CodexSessionWalk& state, fs::path rollout) : state_(state), rollout_(std::move(rollout)) {}

  // Whether the text of a tool output of this record type and call id will be read.
  bool wants_output(TextView type, TextView call_id) const override {
    if (!type || !call_id) return false;
    if (*type == "custom_tool_call_output") return waits_for_patch(*call_id);
    if (is_shell_output_type(*type)) return state_.milestones.waits_for(*call_id);
    return false;
  }

  void apply(const Entry& entry) {
    if (!entry.payload_is_object) return;
    switch (entry.type) {
      case EntryType::turn_context:
        if (const TextView model = entry[kModel].text) set_model(*model);
        return;
      case EntryType::world_state:
        if (is_true(entry[kFull].json())) set_snapshot(snapshot_tokens(entry[kState].json()));
        return;
      case EntryType::event_msg:
        return event_rule(entry);
      case EntryType::response_item:
        return tool_record_rule(entry);
      case EntryType::usage_record:
        if (entry.info.total) usage_total(*entry.info.total);
        return;
      case EntryType::other:
        return;
    }
  }

  void apply(const Step& step) {
    std::visit([this](const auto& item) { apply_step(item); }, step);
  }

 private:
  void apply_step(const ModelStep& step) { set_model(step.model); }
  void apply_step(const SnapshotStep& step) { set_snapshot({step.instructions, step.skills}); }
  void apply_step(const PatchEventStep& step) { patch_applied(step.call_id, step.changes); }
  void apply_step(const TokenCountStep& step) { token_count(step.info); }
  void apply_step(const UsageRecordStep& step) { usage_total(step.total); }
  void apply_step(const CallStep& step) { call(*step.facts, step.call_id); }
  void apply_step(const CustomCallStep& step) { custom_call(step.name, step.call_id, step.facts); }
  void apply_step(const OutputStep& step) {
    if (step.custom) {
      custom_output(step.call_id, [&] { return step.patch_succeeded; });
    } else {
      shell_output(step.call_id, [&] { return step.milestone_text; });
    }
  }
  void apply_step(const UnreadOutputStep& step) {
    if (!(step.custom ? waits_for_patch(step.call_id) : state_.milestones.waits_for(step.call_id))) return;
    const std::optional<std::string> text = core::read_bytes_at(rollout_, step.offset, step.size);
    if (!text) return;
    std::string scratch;
    Entry entry;
    std::optional<Json> record;
    if (!read_entry(core::strip_line(*text, scratch), nullptr, line_parser_, *this, entry, record)) return;
    // The line as the part read it, unless the file was rewritten since.
    const TextView type = entry[kType].text;
    const TextView call_id = entry[kCallId].text;
    if (entry.type != EntryType::response_item || !type || !call_id || *call_id != step.call_id) return;
    if (step.custom ? *type != "custom_tool_call_output" : !is_shell_output_type(*type)) return;
    apply(entry);
  }

  // --- The rules, from the entry of a line or from a step ---

  void set_model(std::string_view model) {
    std::string stripped = core::py_strip(model);
    if (!stripped.empty()) state_.model = std::move(stripped);
  }

  void set_snapshot(const std::pair<std::optional<long long>, std::optional<long long>>& tokens) {
    state_.context_instruction_tokens = tokens.first;
    state_.context_skill_tokens = tokens.second;
  }

  void patch_applied(std::string_view call_id, const std::optional<std::vector<Json>>& changes) {
    state_.saw_tool_event = true;
    if (changes) CodexCliAdapter::record_written_changes(state_, *changes);
    forget_pending(call_id);
  }

  void token_count(const TokenInfo& info) {
    if (info.total) {
      state_.last_total_token_usage = *info.total;
      ++state_.token_count_entries;
    }
    if (info.last && info.last_input_is_number) {
      state_.last_turn_usage = *info.last;
      state_.last_context_window = info.window;
    }
  }

  // A usage record is written as each response arrives, before its tool calls
  // run: the total so far includes the request that issued a running command,
  // which the token count written after the tool does not yet.
  void usage_total(const CodexTokenUsage& total) {
    state_.last_total_token_usage = total;
    ++state_.usage_record_entries;
  }

  void call(const CallFacts& facts, const std::optional<std::string_view>& call_id) {
    state_.saw_tool_event = true;
    if (facts.tallied) state_.histogram.observe_key(facts.tally_key);
    state_.trace_agg.add(facts.trace_tool, facts.trace_label);
    state_.milestones.observe_category(facts.milestone, call_id);
  }

  void custom_call(const std::string& name, const std::optional<std::string_view>& call_id,
                   const CustomCallFacts& facts) {
    state_.saw_tool_event = true;
    state_.histogram.observe_key(facts.tally_key);
    if (name == "exec") {
      state_.trace_agg.add("Exec", "code-mode cell");
    } else if (name == "apply_patch") {
      if (!call_id || call_id->empty()) return;
      CodexCliAdapter::remember_pending(state_.pending_patch_changes, *call_id, facts.patch_changes);
    } else {
      state_.trace_agg.add("Other", name);
    }
  }

  // succeeded() answers whether the output says the patch applied; asked only
  // when a patch waits for it.
  template <class Succeeded>
  void custom_output(std::string_view call_id, Succeeded&& succeeded) {
    auto it = find_pending(call_id);
    if (it == state_.pending_patch_changes.end()) return;
    std::vector<Json> changes = std::move(it->second);
    state_.pending_patch_changes.erase(it);
    const std::optional<bool> outcome = succeeded();
    if (outcome && *outcome) CodexCliAdapter::record_written_changes(state_, changes);
  }

  // text() answers what the milestone tracker reads of the output; asked only
  // when the tracker waits for it.
  template <class Text>
  void shell_output(std::string_view call_id, Text&& text) {
    if (!state_.milestones.waits_for(call_id)) return;
    const std::optional<std::string> output = text();
    state_.milestones.resolve(call_id,
                              output ? std::optional<std::string_view>(*output) : std::optional<std::string_view>());
  }

  void event_rule(const Entry& entry) {
    const TextView type = entry[kType].text;
    if (!type) return;
    if (*type == "patch_apply_end") {
      const TextView call_id = entry[kCallId].text;
      if (!call_id || call_id->empty()) return;
      patch_applied(*call_id, applied_changes(entry));
    } else if (*type == "token_count") {
      if (entry.info.is_object) token_count(entry.info);
    }
  }

  void tool_record_rule(const Entry& entry) {
    const TextView type = entry[kType].text;
    if (!type) return;
    const TextView call_id = entry[kCallId].text;
    if (*type == "custom_tool_call") {
      custom_call(entry[kName].text ? std::string(*entry[kName].text) : "custom_tool", call_id,
                  custom_call_facts(entry));
    } else if (*type == "custom_tool_call_output") {
      if (call_id) custom_output(*call_id, [&] { return patch_succeeded(entry, inner_parser_); });
    } else if (is_shell_output_type(*type)) {
      if (!call_id) return;
      const Field& output = entry[kOutput];
      shell_output(*call_id, [&] {
        return output.present ? milestone_output(output, inner_parser_) : std::optional<std::string>();
      });
    } else if (*type == "function_call" || *type == "local_shell_call") {
      call(calls_.facts_of(entry, *type == "local_shell_call", inner_parser_), call_id);
    }
  }

  bool waits_for_patch(std::string_view call_id) const {
    return find_pending_in(state_.pending_patch_changes, call_id) != state_.pending_patch_changes.end();
  }

  PendingPatches::iterator find_pending(std::string_view call_id) {
    return find_pending_in(state_.pending_patch_changes, call_id);
  }

  void forget_pending(std::string_view call_id) {
    auto it = find_pending(call_id);
    if (it != state_.pending_patch_changes.end()) state_.pending_patch_changes.erase(it);
  }

  CodexSessionWalk& state_;
  fs::path rollout_;
  core::FastParser inner_parser_;
  core::FastParser line_parser_;  // for the lines read again
  CallFactsCache calls_;
};

// Reads a rollout's lines on the calling thread, applying each as it is read.
class RolloutReader {
 public:
  explicit RolloutReader(Walker& walker) : walker_(walker) {}

  bool raw_line(std::string_view raw, std::size_t readable) {
    for_each_line_text(raw, readable, scratch_, [this](std::string_view text, const char* in_place_end) {
      if (read_entry(text, in_place_end, parser_, walker_, entry_, record_)) walker_.apply(entry_);
    });
    return true;
  }

 private:
  Walker& walker_;
  core::FastParser parser_;
  Entry entry_;
  std::optional<Json> record_;
  std::string scratch_;
};

// Reads one part of a rollout ahead of the walk, on a reader thread, into the
// steps the walk applies once it gets there. A tool output's text is read only
// when its call came earlier in the part and may wait for it: a call and its
// output are next to each other in a rollout, so that is nearly every output
// the walk reads, and the tool outputs it never reads (most of a rollout's bytes)
// are not unescaped.
class PartReader : public OutputInterest {
 public:
  bool raw_line(std::string_view raw, std::size_t readable, std::uint64_t offset) {
    const char* readable_end = raw.data() + readable;
    core::split_lone_cr(raw, [&](std::string_view piece) {
      const std::string_view text = core::strip_line(piece, scratch_);
      if (text.empty()) return;
      thread_local core::FastParser parser;  // the parts a thread reads share its parser
      const char* in_place_end = text.data() == scratch_.data() ? nullptr : readable_end;
      if (!read_entry(text, in_place_end, parser, *this, entry_, record_)) return;
      take(offset + static_cast<std::uint64_t>(piece.data() - raw.data()), piece.size());
    });
    return true;
  }

  bool wants_output(TextView type, TextView call_id) const override {
    return type && call_id && (*type == "custom_tool_call_output" || is_shell_output_type(*type)) &&
           awaited_.contains(*call_id);
  }

  const std::vector<Step>& steps() const { return steps_; }

 private:
  // The step of the entry just read from the line at offset, if its rule does
  // anything.
  void take(std::uint64_t offset, std::size_t size) {
    if (!entry_.payload_is_object) return;
    switch (entry_.type) {
      case EntryType::turn_context:
        if (const TextView model = entry_[kModel].text) steps_.push_back(ModelStep{std::string(*model)});
        return;
      case EntryType::world_state:
        if (is_true(entry_[kFull].json())) {
          const auto [instructions, skills] = snapshot_tokens(entry_[kState].json());
          steps_.push_back(SnapshotStep{instructions, skills});
        }
        return;
      case EntryType::event_msg:
        return take_event();
      case EntryType::usage_record:
        if (entry_.info.total) steps_.push_back(UsageRecordStep{*entry_.info.total});
        return;
      case EntryType::response_item:
        return take_tool_record(offset, size);
      case EntryType::other:
        return;
    }
  }

  void take_event() {
    const TextView type = entry_[kType].text;
    if (!type) return;
    if (*type == "patch_apply_end") {
      const TextView call_id = entry_[kCallId].text;
      if (call_id && !call_id->empty()) steps_.push_back(PatchEventStep{std::string(*call_id), applied_changes(entry_)});
    } else if (*type == "token_count" && entry_.info.is_object) {
      steps_.push_back(TokenCountStep{entry_.info});
    }
  }

  void take_tool_record(std::uint64_t offset, std::size_t size) {
    thread_local core::FastParser inner_parser;  // the line's parser still holds the line
    const TextView type = entry_[kType].text;
    if (!type) return;
    const TextView call_id = entry_[kCallId].text;
    const auto owned_id = [&] { return call_id ? std::optional<std::string>(*call_id) : std::nullopt; };
    if (*type == "function_call" || *type == "local_shell_call") {
      const CallFacts& facts = calls_.facts_of(entry_, *type == "local_shell_call", inner_parser);
      if (facts.milestone && call_id && !call_id->empty()) awaited_.emplace(*call_id);
      steps_.push_back(CallStep{&facts, owned_id()});
    } else if (*type == "custom_tool_call") {
      std::string name = entry_[kName].text ? std::string(*entry_[kName].text) : "custom_tool";
      if (name == "apply_patch" && call_id && !call_id->empty()) awaited_.emplace(*call_id);
      steps_.push_back(CustomCallStep{std::move(name), owned_id(), custom_call_facts(entry_)});
    } else if (const bool custom = *type == "custom_tool_call_output"; custom || is_shell_output_type(*type)) {
      if (!call_id) return;
      if (!entry_[kOutput].raw_text.empty()) {
        steps_.push_back(UnreadOutputStep{custom, std::string(*call_id), offset, size});
      } else if (custom) {
        steps_.push_back(OutputStep{true, std::string(*call_id), patch_succeeded(entry_, inner_parser), {}});
      } else {
        steps_.push_back(OutputStep{false, std::string(*call_id), {}, milestone_text_of(entry_[kOutput], inner_parser)});
      }
    }
  }

  Entry entry_;
  std::optional<Json> record_;
  std::string scratch_;
  CallFactsCache calls_;
  std::unordered_set<std::string, core::TextHash, std::equal_to<>> awaited_;  // calls that may wait for an output
  std::vector<Step> steps_;
};



// --- Token maps --------------------------------------------------------------------------------

// The token map of a cumulative usage map; absent counts are 0.
Json codex_token_map(const CodexTokenUsage& usage) {
  const long long input = safe_int(usage.input_tokens);
  const long long cached = safe_int(usage.cached_input_tokens);
  const long long output = safe_int(usage.output_tokens);
  Json tokens = Json::object();
  tokens["input"] = input;
  tokens["output"] = output;
  tokens["cache_read"] = cached;
  tokens["cache_creation"] = 0;
  tokens["input_uncached"] = std::max(input - cached, 0LL);
  return tokens;
}

Json segment(const char* kind, const char* label, long long tokens) {
  Json row = Json::object();
  row["kind"] = kind;
  row["label"] = label;
  row["tokens"] = tokens;
  return row;
}

Json context_window_of(const CodexSessionWalk& walk) {
  Json used = nullptr;
  Json window = nullptr;
  Json segments = nullptr;
  if (walk.last_turn_usage) {
    const long long input = safe_int(walk.last_turn_usage->input_tokens);
    used = input;
    window = walk.last_context_window ? *walk.last_context_window : Json(nullptr);
    segments = Json::array();
    const Json& cached = walk.last_turn_usage->cached_input_tokens;
    const bool integral = cached.is_number_integer() || cached.is_number_unsigned();
    const long long cache_read = integral ? safe_int(cached) : -1;
    if (integral && cache_read >= 0 && cache_read <= input) {
      segments.push_back(segment("cache-read", "Cache read", cache_read));
      segments.push_back(segment("uncached", "New input", input - cache_read));
    } else {
      segments.push_back(segment("total", "Current window usage", input));
    }
  }
  Json map = Json::object();
  map["used"] = used;
  map["window"] = window;
  map["segments"] = segments;
  return map;
}

Json context_sources_of(const CodexSessionWalk& walk) {
  Json rows = Json::array();
  const auto add = [&](const char* kind, const char* label, const std::optional<long long>& tokens) {
    if (!tokens || *tokens == 0) return;
    Json row = segment(kind, label, *tokens);
    row["confidence"] = "approx";
    rows.push_back(std::move(row));
  };
  add("instructions", "Instructions", walk.context_instruction_tokens);
  add("skills", "Skills instructions & menu", walk.context_skill_tokens);
  if (rows.empty()) return nullptr;
  Json sources = Json::object();
  sources["rows"] = std::move(rows);
  return sources;
}

// --- The commit-producer scan ---------------------------------------------------------------

struct CommitCallFacts {
  Json timestamp;
  bool payload_is_object = false;
  std::optional<std::string> type;
  std::optional<std::string> arguments;  // when a text
};

constexpr std::array<std::string_view, 2> kCommitRecordKeys{"timestamp", "payload"};
constexpr std::array<std::string_view, 2> kCommitPayloadKeys{"type", "arguments"};

void fast_commit_call(ondemand::object& record, CommitCallFacts& facts) {
  for (ondemand::field field : record) {
    const int key = core::match_key(field, kCommitRecordKeys);
    if (key == 0) {
      facts.timestamp = core::fast_value(field.value());
    } else if (key == 1) {
      ondemand::value payload = field.value();
      facts.type.reset();
      facts.arguments.reset();
      facts.payload_is_object = payload.type().value() == ondemand::json_type::object;
      if (!facts.payload_is_object) continue;
      for (ondemand::field item : core::object_of(payload)) {
        const int name = core::match_key(item, kCommitPayloadKeys);
        if (name == 0) facts.type = core::fast_text(item.value());
        if (name == 1) facts.arguments = core::fast_text(item.value());
      }
    }
  }
}

void json_commit_call(const Json& record, CommitCallFacts& facts) {
  if (const Json* timestamp = core::find(record, "timestamp")) facts.timestamp = *timestamp;
  const Json* payload = core::find(record, "payload");
  facts.payload_is_object = payload && payload->is_object();
  if (!facts.payload_is_object) return;
  facts.type = core::json_text(*payload, "type");
  facts.arguments = core::json_text(*payload, "arguments");
}

// Whether a function call's arguments text runs `git commit`: its command (the
// script of a `bash -lc` call) contains it.
bool arguments_commit(const std::string& arguments) {
  if (arguments.find("git") == std::string::npos) return false;
  const std::optional<Json> parsed = core::try_loads(arguments);
  if (!parsed || !parsed->is_object()) return false;
  const std::optional<std::string> command = trace_command_of(*parsed);
  return command && inner_shell_command(*command).find("git commit") != std::string::npos;
}

// --- Hook rows ----------------------------------------------------------------------------------

constexpr std::string_view kHookType = "codex-hook";

Json codex_row(std::string_view event, std::optional<std::string_view> matcher, std::string_view command,
               std::string_view phase) {
  Json row = Json::object();
  row["type"] = std::string(kHookType);
  row["event"] = std::string(event);
  if (matcher) row["matcher"] = std::string(*matcher);
  row["command"] = std::string(command);
  row["phase"] = std::string(phase);
  return row;
}

}  // namespace

// --- Free functions -------------------------------------------------------------------------

std::string inner_shell_command(std::string_view command) {
  const std::string stripped = core::py_strip(command);
  const std::string_view text = stripped;
  std::size_t pos = 0;
  if (!is_shell_program(next_word(text, &pos))) return stripped;
  bool runs_script = false;
  for (;;) {
    std::size_t after = pos;
    const std::string_view word = next_word(text, &after);
    if (!is_shell_flag(word, &runs_script)) break;
    pos = after;
  }
  if (!runs_script) return stripped;
  const std::string script = core::py_strip(unquoted(core::py_strip(text.substr(pos))));
  return script.empty() ? stripped : script;
}

std::optional<std::string> inner_shell_words(const Json& words) {
  if (!words.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& word : words) {
    if (!word.is_string()) return std::nullopt;
    texts.push_back(word.get<std::string>());
  }
  if (texts.size() >= 3 && is_shell_program(texts[0])) {
    bool runs_script = false;
    std::size_t i = 1;
    while (i < texts.size() && is_shell_flag(texts[i], &runs_script)) ++i;
    if (runs_script && i < texts.size()) return core::py_strip(texts[i]);
  }
  return core::py_strip(core::join(texts, " "));
}

std::optional<double> codex_commit_call_time(std::string_view line) {
  if (line.find("\"function_call\"") == std::string_view::npos) return std::nullopt;
  thread_local core::FastParser parser;
  CommitCallFacts facts;
  std::string scratch;
  const std::string_view text = core::strip_line(line, scratch);
  if (!parser.parse(text, [&](ondemand::object& record) { fast_commit_call(record, facts); })) {
    facts = {};
    const std::optional<Json> record = json_object_of_line(text);
    if (!record) return std::nullopt;
    json_commit_call(*record, facts);
  }
  if (!facts.payload_is_object || facts.type != "function_call" || !facts.arguments) return std::nullopt;
  if (!arguments_commit(*facts.arguments)) return std::nullopt;
  return parse_iso_time(facts.timestamp);
}

namespace {

// A running total a rollout line reports, and whether it is a per-response usage
// record (true) or a token count (false); nullopt for any other line. Lines that
// name neither are not parsed.
std::optional<std::pair<CodexTokenUsage, bool>> reported_total(std::string_view line) {
  const bool record = line.find("\"token_usage_record\"") != std::string_view::npos;
  if (!record && line.find("\"token_count\"") == std::string_view::npos) return std::nullopt;
  const std::optional<Json> parsed = json_object_of_line(line);
  if (!parsed) return std::nullopt;
  const Json* payload = core::find(*parsed, "payload");
  if (!payload || !payload->is_object()) return std::nullopt;
  const TextView type = core::json_view(*parsed, "type");
  if (type && *type == "token_usage_record") {
    const Json* usage = core::find(*payload, "thread_token_usage");
    if (usage && usage->is_object()) return std::pair{CodexTokenUsage::of(*usage), true};
    return std::nullopt;
  }
  const TextView event = core::json_view(*payload, "type");
  if (!type || *type != "event_msg" || !event || *event != "token_count") return std::nullopt;
  const Json* info = core::find(*payload, "info");
  const Json* total = info && info->is_object() ? core::find(*info, "total_token_usage") : nullptr;
  if (total && total->is_object()) return std::pair{CodexTokenUsage::of(*total), false};
  return std::nullopt;
}

}  // namespace

std::optional<CodexUsageAtCommit> codex_usage_at_commit(const fs::path& rollout, double commit_time) {
  std::optional<CodexTokenUsage> latest;
  long long records = 0;
  long long counts = 0;
  auto requests = [&] { return records > 0 ? records : counts; };
  bool call_seen = false;
  bool awaiting = false;  // a matching call waits for its response's report
  std::optional<CodexUsageAtCommit> answer;
  core::for_each_line(rollout, [&](std::string_view line) {
    if (const std::optional<double> call = codex_commit_call_time(line)) {
      const double whole = std::floor(*call);
      if (whole > commit_time) return false;  // calls after the commit cannot have made it
      if (commit_time - whole <= PRODUCER_WINDOW_SECONDS) {
        call_seen = true;
        awaiting = true;
        answer.reset();
        if (latest) answer = CodexUsageAtCommit{*latest, requests()};
      }
      return true;
    }
    if (const auto reported = reported_total(line)) {
      latest = reported->first;
      (reported->second ? records : counts) += 1;
      if (awaiting) {
        answer = CodexUsageAtCommit{*latest, requests()};
        awaiting = false;
      }
    }
    return true;
  });
  if (!call_seen) return std::nullopt;
  return answer;
}

CodexTokenUsage CodexTokenUsage::of(const Json& usage) {
  CodexTokenUsage counts;
  if (const Json* value = core::find(usage, "input_tokens")) counts.input_tokens = *value;
  if (const Json* value = core::find(usage, "cached_input_tokens")) counts.cached_input_tokens = *value;
  if (const Json* value = core::find(usage, "output_tokens")) counts.output_tokens = *value;
  return counts;
}

CodexSessionWalk::CodexSessionWalk() : milestones(exit_code_re()) {}

// --- Discovery ----------------------------------------------------------------------------

fs::path CodexCliAdapter::sessions_dir() {
  // An empty value would make "sessions" relative to the current folder, so that a
  // repository's own files could pose as the agent's sessions.
  if (std::optional<std::string> home = core::getenv_opt("CODEX_HOME"); home && !home->empty())
    return fs::path(*home) / "sessions";
  const fs::path user_home = core::home_dir();
  if (user_home.empty()) throw std::runtime_error("no home directory for the Codex CLI sessions folder");
  return user_home / ".codex" / "sessions";
}

void CodexCliAdapter::for_each_rollout(std::string_view pattern, const std::function<bool(const fs::path&)>& visit) {
  visit_rollouts_below(sessions_dir(), pattern, visit);
}

std::vector<fs::path> CodexCliAdapter::rollouts_newest_first() {
  std::vector<std::pair<double, fs::path>> found;
  for_each_rollout(kAllRollouts, [&](const fs::path& path) {
    if (std::optional<double> modified = core::mtime_seconds(path)) found.emplace_back(*modified, path);
    return true;
  });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> paths;
  paths.reserve(found.size());
  for (auto& [modified, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::optional<std::string> CodexCliAdapter::rollout_cwd(const fs::path& path) {
  core::FastParser parser;
  MetaFacts facts;
  bool decided = false;
  const bool read = core::visit_first_lines(path, SIZE_MAX, [&](std::string_view line) {
    decided = read_meta(line, parser, facts);
    return decided;
  });
  if (!read) {
    module_logger().debug(std::string(kReadFailed) + ": " + path.string());
    return std::nullopt;
  }
  if (!decided || facts.type != "session_meta") return std::nullopt;
  if (!facts.payload_absent && !facts.payload_is_object) return std::nullopt;
  if (!facts.cwd.is_string()) return std::nullopt;
  return facts.cwd.get<std::string>();
}

std::optional<std::string> CodexCliAdapter::extract_session_id_from_file(const fs::path& path) {
  core::FastParser parser;
  MetaFacts facts;
  std::optional<std::string> id;
  core::visit_first_lines(path, SIZE_MAX, [&](std::string_view line) {
    if (!read_meta(line, parser, facts) || facts.type != "session_meta") return false;
    if (!facts.payload_absent && !facts.payload_is_object) return false;
    if (!core::py_truthy(facts.id)) return false;
    id = core::py_str(facts.id);
    return true;
  });
  return id;
}

std::optional<fs::path> CodexCliAdapter::find_most_recent_session_file(const fs::path& repo_root) {
  const std::optional<fs::path> real_repo = core::real_path(repo_root);
  if (!real_repo) return std::nullopt;
  const std::string real_repo_text = real_repo->string();
  const std::vector<fs::path> rollouts = rollouts_newest_first();
  const std::size_t examined = std::min(rollouts.size(), MAX_SCAN_FILES);
  for (std::size_t i = 0; i < examined; ++i) {
    const std::optional<std::string> cwd = rollout_cwd(rollouts[i]);
    if (cwd && is_comparable_folder(*cwd) && ClaudeCodeAdapter::cwd_belongs(*cwd, real_repo_text)) return rollouts[i];
  }
  return std::nullopt;
}

std::optional<fs::path> CodexCliAdapter::find_session_file_by_id(std::string_view session_id) {
  if (!ClaudeCodeAdapter::is_session_uuid(session_id)) {
    module_logger().debug("Rejecting non-UUID codex session_id: " + core::py_repr(core::py_prefix(session_id, 50)));
    return std::nullopt;
  }
  std::optional<fs::path> found;
  for_each_rollout("rollout-*-" + std::string(session_id) + ".jsonl", [&](const fs::path& path) {
    found = path;
    return false;
  });
  return found;
}

std::optional<fs::path> CodexCliAdapter::resolve_session_file(const fs::path& repo_root,
                                                              const std::optional<std::string>& session_id) {
  if (session_id && !session_id->empty()) return find_session_file_by_id(*session_id);
  return find_most_recent_session_file(repo_root);
}

static std::optional<std::string> answer(hook::session_id, const CodexCliAdapter&, const fs::path& repo_root) {
  try {
    const std::optional<fs::path> rollout = CodexCliAdapter::find_most_recent_session_file(repo_root);
    if (!rollout) return std::nullopt;
    return usable_session_id(CodexCliAdapter::extract_session_id_from_file(*rollout));
  } catch (const std::exception&) {
    log_failure("Failed to resolve Codex CLI session ID");
    return std::nullopt;
  }
}

// --- The walk ----------------------------------------------------------------------------

namespace {

// How a rollout of this size is read: in the parts core::split_for_size gives it,
// on a reader thread for each usable CPU (at most eight). The walk's own thread
// only applies the few facts each part hands on and sleeps while it waits for
// the next, so it needs no CPU of its own (bench/transcript_walk, under taskset).
core::SplitOptions rollout_split(std::uintmax_t size) {
  core::SplitOptions split = core::split_for_size(size);
  if (split.parts > 1) split.threads = std::min<std::size_t>({core::usable_cpus(), 8, split.parts});
  return split;
}

}  // namespace

std::optional<CodexSessionWalk> CodexCliAdapter::walk_session(const fs::path& path,
                                                              std::optional<core::SplitOptions> split) {
  static constexpr SessionFileRules rules{MAX_SESSION_BYTES, "Codex session JSONL exceeds 50 MB cap", kReadFailed};
  const std::optional<std::uintmax_t> size = walkable_size(path, rules, module_logger());
  if (!size) return std::nullopt;
  CodexSessionWalk state;
  Walker walker(state, path);
  RolloutReader whole(walker);
  const core::SplitOptions parts = split ? *split : rollout_split(*size);
  // Reader threads fault in their heaps while they read; grown in one step each,
  // they do not stall one another on the memory map's lock.
  if (parts.parts > 1) core::grow_heaps_in_large_steps();
  const auto apply_part = [&](PartReader& reader) {
    for (const Step& step : reader.steps()) walker.apply(step);
    reader = PartReader();  // its steps are done with
  };
  const core::JsonlStats stats =
      read_session_lines(path, MAX_SESSION_BYTES, parts, whole, [] { return PartReader(); }, apply_part);
  if (stats.open_failed) {
    module_logger().debug(std::string(kReadFailed) + ": " + path.string());
    return std::nullopt;
  }
  return state;
}

void CodexCliAdapter::observe_codex_tool_call(ToolTally& histogram, std::string_view tool_name,
                                              const Json* raw_arguments) {
  std::optional<Json> parsed;
  if (TextView text = text_of(raw_arguments)) parsed = core::try_loads(*text);
  observe_shell_or_tool(histogram, tool_name, parsed);
}

void CodexCliAdapter::remember_pending(PendingPatches& pending, std::string_view call_id, std::vector<Json> value) {
  auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& item) { return item.first == call_id; });
  if (it != pending.end()) {
    it->second = std::move(value);
    return;
  }
  if (pending.size() >= MAX_PENDING_CALLS) pending.erase(pending.begin());
  pending.emplace_back(std::string(call_id), std::move(value));
}

std::vector<Json> CodexCliAdapter::raw_patch_changes(const Json* patch_input) {
  if (TextView text = text_of(patch_input)) return raw_patch_changes(*text);
  return {};
}

std::vector<Json> CodexCliAdapter::raw_patch_changes(std::string_view patch_text) {
  // Only file header lines can match, so only lines beginning as one does are
  // matched, each on its own (the pattern's anchors are line anchors); the patch's
  // own "*** Begin Patch" and "*** End Patch" lines are passed by.
  std::vector<Json> changes;
  for (std::size_t start = 0; start < patch_text.size();) {
    std::size_t end = patch_text.find('\n', start);
    if (end == std::string_view::npos) end = patch_text.size();
    const std::string_view line = patch_text.substr(start, end - start);
    start = end + 1;
    if (!core::starts_with(line, "*** Add File: ") && !core::starts_with(line, "*** Update File: ") &&
        !core::starts_with(line, "*** Delete File: "))
      continue;
    const std::optional<core::RegexMatch> match = apply_patch_file_re().match(line);
    if (!match) continue;
    if (changes.size() >= MAX_WRITTEN_FILES) break;
    std::string path = core::py_strip(match->group(2));
    if (path.empty()) continue;
    changes.push_back(change_record(std::move(path), change_kind_of_patch_action(match->group(1))));
  }
  return changes;
}

std::vector<Json> CodexCliAdapter::structured_patch_changes(const Json& payload) {
  std::vector<Json> changes;
  if (!is_true(core::find(payload, "success"))) return changes;
  const Json* entries = core::find(payload, "changes");
  if (!entries || !entries->is_object()) return changes;
  for (const auto& item : entries->items()) {
    if (changes.size() >= MAX_WRITTEN_FILES) break;
    std::string path = core::py_strip(item.key());
    if (path.empty() || !item.value().is_object()) continue;
    const TextView type = text_of(core::find(item.value(), "type"));
    const std::optional<std::string> kind = type ? change_kind_of_event_type(*type) : std::nullopt;
    if (!kind) continue;
    const TextView move_path = text_of(core::find(item.value(), "move_path"));
    std::string destination = move_path ? core::py_strip(*move_path) : std::string();
    if (*type == "update" && !destination.empty()) {
      changes.push_back(change_record(std::move(path), "deleted"));
      if (changes.size() < MAX_WRITTEN_FILES) changes.push_back(change_record(std::move(destination), "added"));
      continue;
    }
    changes.push_back(change_record(std::move(path), *kind));
  }
  return changes;
}

void CodexCliAdapter::record_written_changes(CodexSessionWalk& state, const std::vector<Json>& changes) {
  for (const Json& change : changes)
    state.written.record(change.at("path").get<std::string>(), change.at("change").get<std::string>());
}

std::optional<std::string> CodexCliAdapter::custom_tool_command(const Json& payload) {
  const Json* input = core::find(payload, "input");
  if (!input) return std::nullopt;
  Json parsed;
  const Json* object = input;
  if (TextView text = text_of(input)) {
    std::optional<Json> document = core::try_loads(*text);
    if (!document) return text->empty() ? std::nullopt : std::optional<std::string>(std::string(*text));
    parsed = std::move(*document);
    object = &parsed;
  }
  if (!object->is_object()) return std::nullopt;
  const Json* command = core::find(*object, "command");
  if (!command || !core::py_truthy(*command)) command = core::find(*object, "cmd");
  if (TextView text = text_of(command)) {
    if (text->empty()) return std::nullopt;
    return std::string(*text);
  }
  if (command && command->is_array()) {
    std::vector<std::string> words;
    for (const Json& word : *command) {
      if (!word.is_string()) return std::nullopt;
      words.push_back(word.get<std::string>());
    }
    std::string joined = core::join(words, " ");
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

// --- Views --------------------------------------------------------------------------------

std::optional<AgentTelemetry> CodexCliAdapter::extract_codex_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const std::optional<fs::path> rollout = resolve_session_file(repo_root, session_id);
  if (!rollout) return std::nullopt;
  const std::optional<CodexSessionWalk> walk = walk_session(*rollout);
  if (!walk) return std::nullopt;
  const ToolTally::Result result = walk->histogram.result();
  if (!walk->last_total_token_usage && !result.tool_breakdown) return std::nullopt;

  AgentTelemetry record;
  record.model = walk->model;
  if (walk->last_total_token_usage) {
    record.tokens = codex_token_map(*walk->last_total_token_usage);
    record.api_call_count = walk->request_count();
    record.completeness = "complete";
  } else {
    record.completeness = "partial";
  }
  record.tool_breakdown = result.tool_breakdown ? *result.tool_breakdown : Json(nullptr);
  record.trelbo_tool_usage = result.trelbo_tool_usage ? *result.trelbo_tool_usage : Json(nullptr);
  return record;
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_session, const CodexCliAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id) {
  return absorb_failure(module_logger(), "Codex CLI telemetry extraction failed",
                        [&] { return self.extract_codex_telemetry(repo_root, session_id); });
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_commit, const CodexCliAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id,
                                            double commit_time) {
  using Answer = std::optional<AgentTelemetry>;
  return absorb_failure(module_logger(), "Codex CLI telemetry extraction failed", [&]() -> Answer {
    std::optional<AgentTelemetry> record = self.extract_codex_telemetry(repo_root, session_id);
    if (!record || record->tokens.is_null()) return record;
    // A session that went on after the commit has later turns in its totals.
    const std::optional<fs::path> rollout = CodexCliAdapter::resolve_session_file(repo_root, session_id);
    if (!rollout) return record;
    if (const std::optional<CodexUsageAtCommit> at = codex_usage_at_commit(*rollout, commit_time)) {
      record->tokens = codex_token_map(at->total);
      record->api_call_count = at->requests;
    }
    return record;
  });
}

SessionNotesPtr CodexCliAdapter::build_session_notes(const fs::path& repo_root,
                                                     const std::optional<std::string>& session_id) const {
  const std::optional<fs::path> rollout = resolve_session_file(repo_root, session_id);
  if (!rollout) return nullptr;
  std::optional<std::string> notes_id = session_id;
  if (!notes_id) notes_id = usable_session_id(extract_session_id_from_file(*rollout));
  const std::optional<CodexSessionWalk> walk = walk_session(*rollout);
  if (!walk) return nullptr;

  auto notes = std::make_shared<SessionNotes>();
  notes->session_id = notes_id;
  notes->context_window = context_window_of(*walk);
  notes->trace = walk->trace_agg.finalize();
  notes->trace_supported = walk->saw_tool_event;
  notes->written_files = Json::array();
  for (const Json& record : walk->written.entries()) notes->written_files.push_back(record);
  notes->writes_in_trace = false;
  notes->first_stable_tokens = std::nullopt;
  notes->written_files_total = static_cast<long long>(walk->written.total());
  notes->steps = derive_activity_steps(notes->trace, notes->written_files, nullptr, walk->milestones.summary(),
                                       CLAUDE_VOCAB, notes->written_files_total);
  notes->tokens = walk->last_total_token_usage ? codex_token_map(*walk->last_total_token_usage) : Json(nullptr);
  const ToolTally::Result result = walk->histogram.result();
  notes->trelbo_usage = result.trelbo_tool_usage ? *result.trelbo_tool_usage : Json(nullptr);
  notes->context_sources = context_sources_of(*walk);
  return notes;
}

static SessionNotesPtr answer(hook::session_notes, const CodexCliAdapter& self, const fs::path& repo_root,
                              const std::optional<std::string>& session_id) {
  return absorb_failure(module_logger(), "Codex CLI session notes extraction failed",
                        [&] { return self.build_session_notes(repo_root, session_id); });
}

static std::optional<std::string> answer(hook::notes_failure_reason, const CodexCliAdapter&, const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
  return notes_failure_reason_of_file(core::is_dir(CodexCliAdapter::sessions_dir()),
                                      [&] { return CodexCliAdapter::resolve_session_file(repo_root, session_id); },
                                      CodexCliAdapter::MAX_SESSION_BYTES);
}

// --- Commit-producer scan ---------------------------------------------------------------------

namespace {

// The call id of a rollout record's payload, when it is text.
std::optional<std::string> payload_call_id(const Json& record) {
  const Json* payload = core::find(record, "payload");
  const Json* id = payload && payload->is_object() ? core::find(*payload, "call_id") : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

bool is_call_output(std::string_view line) {
  return line.find("\"function_call_output\"") != std::string_view::npos ||
         line.find("\"custom_tool_call_output\"") != std::string_view::npos;
}

// What one rollout says of a batch's commits. Codex writes HEAD's sha into the
// session_meta line when a session starts: that is where the session began, never a
// commit it made. So only a `git commit` call of the session credits it: the commit
// its output names, or the one the call's time window holds; and no commit older
// than the session's start is ever its own.
struct RolloutCommits {
  std::vector<std::string> mentioned;
  std::vector<std::string> produced;
};

std::optional<RolloutCommits> scan_rollout(const ShaMatcher& matcher, const fs::path& path, const fs::path& repo_root,
                                           const std::optional<CommitTimes>& commit_times) {
  bool folder_known = false;
  bool elsewhere = false;
  std::optional<double> started;
  std::vector<std::string> commit_calls;
  std::vector<double> call_times;
  std::vector<std::string> mentioned;
  std::string scratch;
  core::for_each_line(path, [&](std::string_view line) {
    if (line.find("\"session_meta\"") != std::string_view::npos) {
      if (const std::optional<Json> record = json_object_of_line(core::strip_line(line, scratch));
          record && core::find(*record, "type") && (*record)["type"] == "session_meta") {
        const Json& payload = core::member(*record, "payload");
        if (!folder_known && payload.is_object())
          if (const std::optional<std::string> where = recorded_folder(payload)) {
            folder_known = true;
            if (!folder_within_repo(*where, repo_root)) {
              elsewhere = true;
              return false;
            }
          }
        const Json* stamp = payload.is_object() ? core::find(payload, "timestamp") : nullptr;
        if (!stamp) stamp = core::find(*record, "timestamp");
        if (!started && stamp && stamp->is_string()) started = parse_iso_time(stamp->get<std::string>());
      }
      return true;  // its git block names where the session started
    }
    if (const std::optional<double> called = codex_commit_call_time(line)) {
      call_times.push_back(std::floor(*called));
      if (const std::optional<Json> record = json_object_of_line(core::strip_line(line, scratch)))
        if (std::optional<std::string> id = payload_call_id(*record)) commit_calls.push_back(std::move(*id));
      return true;
    }
    if (commit_calls.empty() || !is_call_output(line)) return true;
    const std::optional<Json> record = json_object_of_line(core::strip_line(line, scratch));
    const std::optional<std::string> id = record ? payload_call_id(*record) : std::nullopt;
    if (!id || std::find(commit_calls.begin(), commit_calls.end(), *id) == commit_calls.end()) return true;
    for (std::string& sha : matcher.found_in(line))
      if (std::find(mentioned.begin(), mentioned.end(), sha) == mentioned.end()) mentioned.push_back(std::move(sha));
    return true;
  });
  if (elsewhere || !folder_known) return std::nullopt;
  RolloutCommits out;
  const auto before_start = [&](const std::string& sha) {
    if (!started || !commit_times) return false;
    for (const auto& [known, committed] : *commit_times)
      if (known == sha) return committed < std::floor(*started);
    return false;
  };
  for (const std::string& sha : matcher.shas())
    if (std::find(mentioned.begin(), mentioned.end(), sha) != mentioned.end() && !before_start(sha))
      out.mentioned.push_back(sha);
  if (commit_times && !commit_times->empty())
    for (double called : call_times)
      if (std::optional<std::string> sha = commit_made_by_call(called, *commit_times);
          sha && !before_start(*sha) && std::find(out.produced.begin(), out.produced.end(), *sha) == out.produced.end())
        out.produced.push_back(*sha);
  return out;
}

}  // namespace

static ShaSessions answer(hook::sessions_mentioning, const CodexCliAdapter&, const fs::path& repo_root,
                          const std::vector<std::string>& shas, const ScanOptions& options) {
  return absorb_failure(module_logger(), "Codex session scan failed", [&]() -> ShaSessions {
    const ShaMatcher matcher(shas);
    if (!matcher) return {};
    // Rollouts are filed by day, not by project: only a session working in this
    // repository can have made its commits.
    std::vector<fs::path> rollouts = CodexCliAdapter::rollouts_newest_first();
    if (rollouts.size() > CodexCliAdapter::MAX_SCAN_FILES) rollouts.resize(CodexCliAdapter::MAX_SCAN_FILES);
    std::erase_if(rollouts, [&](const fs::path& path) { return older_than(path, options.since); });
    ShaSessions mentioned;
    ShaSessions producers;
    for (const fs::path& path : rollouts) {
      const std::optional<RolloutCommits> found = scan_rollout(matcher, path, repo_root, options.commit_times);
      if (!found || (found->mentioned.empty() && found->produced.empty())) continue;
      const std::optional<std::string> id = usable_session_id(CodexCliAdapter::extract_session_id_from_file(path));
      if (!id || id->empty()) continue;
      for (const std::string& sha : found->mentioned) add_session(mentioned, sha, *id, false);
      for (const std::string& sha : found->produced) add_session(producers, sha, *id, false);
    }
    return merge_scan(mentioned, producers);
  });
}

// --- Hook rows, detection and skills -----------------------------------------------------------

static std::vector<Json> answer(hook::hook_configs, const CodexCliAdapter&) {
  return {
      codex_row("SessionStart", "", "trelbo rules context --phase session_start --event SessionStart --agent codex-cli",
                "session_start"),
      codex_row("PreToolUse", "^Bash$", "trelbo rules context --phase pre_commit --event PreToolUse --agent codex-cli",
                "pre_commit"),
      codex_row("PreToolUse", "^Bash$", "trelbo rules context --phase pre_push --event PreToolUse --agent codex-cli",
                "pre_push"),
      // apply_patch too: a patch could rewrite trelbo's own gate files.
      codex_row("PreToolUse", CODEX_ENFORCEMENT_MATCHER, "trelbo rules context --event PreToolUse --agent codex-cli",
                "enforcement"),
  };
}

static Json answer(hook::session_start_config, const CodexCliAdapter&) {
  return codex_row("SessionStart", std::nullopt, "trelbo sync --session-start", "session_sync");
}

static bool answer(hook::detect, const CodexCliAdapter& self) { return hooks::agent_signalled(self.name()); }

static bool answer(hook::npx_covers_skills, const CodexCliAdapter&, const fs::path& repo_root) {
  return hooks::npx_covers_agents_skills(repo_root);
}

static void answer(hook::write_skills, const CodexCliAdapter&, const fs::path& repo_root,
                   const std::vector<Json>& skills) {
  absorb_failure(module_logger(), "Skill distribution to Codex CLI failed (best-effort)",
                 [&] { hooks::write_agents_skills(repo_root, skills); });
}

AdapterPtr make_codex_cli_adapter() { return std::make_shared<const CodexCliAdapter>(); }

template class AdapterFor<CodexCliAdapter>;

}  // namespace trelbo::agents
