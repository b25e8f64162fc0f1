/*
 * Answers the adapter's hooks from Claude Code's JSONL transcripts, kept in one folder per project
 * under .claude/projects in the home folder. Session id, telemetry and notes start with
 * resolve_session_file; the last two hand its transcript to walk_session, while the commit scan
 * goes over many transcripts. In the walk, EntryReader turns a line into EntryFacts, whose texts
 * and blocks lie in a FactLog, and Walker applies those facts in file order to one
 * ClaudeSessionWalk. Reading and applying are separate steps so that parts of a large file can be
 * read on several threads. Walker::finish must come after the last part, and the template
 * instantiation at the end after the answer overloads.
 */
#include "agents/claude_code.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>

#include "agents/hook_stages.hpp"
#include "agents/prefix_makeup.hpp"
#include "agents/registry.hpp"
#include "agents/session_walk.hpp"
#include "hooks/agent_signals.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/jsonl_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hooks/agent_briefing.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::agents {

namespace fs = std::filesystem;
using core::Json;
namespace ondemand = simdjson::ondemand;
using core::real_path;

namespace {

constexpr std::string_view kLoggerName = "trelbo.agents.claude_code";
constexpr std::string_view kJsonlSuffix = ".jsonl";

core::Logger module_logger() { return core::get_logger(std::string(kLoggerName)); }

// A debug line with the failure being handled attached; only called inside a catch.
void log_failure(std::string_view message) { log_absorbed_failure(module_logger(), message); }

// --- Paths ------------------------------------------------------------------------

using core::decoded;
using core::FastParser;
using core::fast_text;
using core::fast_value;
using core::fast_view;
using core::json_text;
using core::json_view;
using core::match_key;
using core::object_of;
using core::array_of;
using core::strip_line;
using core::visit_first_lines;

// Follows links, unlike is_real_dir. The error_code overload turns a failed lookup into false
// instead of an exception, so one unreadable entry does not end a listing.
bool is_dir_following(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error);
}

bool is_regular_following(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The session id of a transcript name "<uuid>.jsonl", or nullopt.
std::optional<std::string> transcript_stem(const fs::path& path) {
  // The stem must pass is_session_uuid, which keeps other JSONL files out: "agent-1.jsonl" fails
  // because its stem is not 36 characters long.
  const std::string name = path.filename().string();
  if (!core::ends_with(name, kJsonlSuffix)) return std::nullopt;
  std::string stem = name.substr(0, name.size() - kJsonlSuffix.size());
  if (!ClaudeCodeAdapter::is_session_uuid(stem)) return std::nullopt;
  return stem;
}

// (modification time, path) of every transcript directly in a folder, in listing
// order: "<uuid>.jsonl" regular files (links followed) whose time can be read.
void collect_transcripts(const fs::path& folder, std::optional<double> since,
                         std::vector<std::pair<double, fs::path>>& into) {
  // Appends to what the caller already gathered, so several folders can share one list. A folder
  // that cannot be listed adds nothing, and a transcript changed exactly at `since` is kept.
  auto entries = sorted_dir_entries(folder);
  if (!entries) return;
  for (const fs::directory_entry& entry : *entries) {
    if (!transcript_stem(entry.path()) || !is_regular_following(entry.path())) continue;
    std::optional<double> modified = core::mtime_seconds(entry.path());
    if (!modified) continue;
    if (since && *modified < *since) continue;
    into.emplace_back(*modified, entry.path());
  }
}

void sort_newest_first(std::vector<std::pair<double, fs::path>>& candidates) {
  // Stable, so transcripts with the same time keep the order in which they were listed and the
  // choice of the newest is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
}

// --- What the walk reads of one entry -----------------------------------------------
//
// A large transcript is read on several threads and its facts are applied in file
// order afterwards, when the lines are gone. So the facts keep their texts and
// blocks in a FactLog, flat: texts back to back in one buffer, blocks in one list,
// and tens of thousands of entries cost a few allocations.

// call_started: the line Claude Code writes as a tool call begins, before the
// assistant entry that issued the call is written.
enum class EntryKind { other, user, assistant, call_started };

using TextView = std::optional<std::string_view>;

// A text kept in a FactLog.
struct TextRef {
  // A position in the log's text buffer, not a pointer, because the buffer may move as it grows.
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  // Tells an absent text from an empty one: both have size 0, but the walk treats a missing id or
  // name differently from "".
  bool present = false;
};

// One tool call or tool result of a message. Its texts can be read only through the FactLog that
// kept them.
struct Block {
  enum class Kind { tool_use, tool_result } kind = Kind::tool_use;
  TextRef name;
  TextRef id;
  TextRef tool_use_id;
  // Empty when the key is missing or not a boolean; Walker::apply then leaves the command's
  // outcome as it was.
  std::optional<bool> is_error;
  bool input_is_object = false;
  Json input;  // the keys of input_keys() only
};

// Declared ahead because EntryFacts takes the log as a parameter, while FactLog holds a list of
// EntryFacts. For the same reason reset_content and begin are defined below both types.
class FactLog;

// What one line contributes to the walk. A reader reuses a single object for its lines, so each
// field must be cleared by begin, or a value would leak from one line into the next. The text
// references and the block range belong to one particular FactLog.
struct EntryFacts {
  EntryKind kind = EntryKind::other;
  bool message_is_object = false;
  TextRef message_id;
  TextRef request_id;
  TextRef call_id;  // a call_started line's toolUseId
  TextRef model;
  bool usage_is_object = false;
  // Parallel to `usage`, both indexed as USAGE_TOKEN_KEYS. The flag separates a key stored as null
  // from a key that was not there, which the value alone could not show.
  std::array<bool, 4> usage_present{};
  std::array<Json, 4> usage;
  bool content_is_array = false;
  // Only tool_use and tool_result blocks, in the log's list.
  std::uint32_t first_block = 0;
  std::uint32_t block_count = 0;

  void reset_usage() {
    // The slots are filled only after usage_is_object is set, so this test is enough to know they
    // are clean, and lines without usage cost nothing here.
    if (!usage_is_object) return;
    usage_is_object = false;
    for (std::size_t i = 0; i < usage.size(); ++i) {
      if (usage_present[i]) usage[i] = nullptr;
      usage_present[i] = false;
    }
  }
  inline void reset_content(FactLog& log);
  // Called when a "message" key is met, so that with a repeated key nothing of the earlier message
  // survives. The entry's kind, request id and call id lie outside the message and stay.
  void reset_message(FactLog& log) {
    message_is_object = false;
    message_id = {};
    model = {};
    reset_usage();
    reset_content(log);
  }
  // A fresh entry whose blocks will follow those already in the log.
  inline void begin(const FactLog& log);
};

// Append-only storage for the facts of many lines. An entry's blocks must lie next to each other,
// so the blocks of one line are all added before the next line begins.
class FactLog {
 public:
  TextRef keep(TextView text) {
    if (!text) return {};
    // The offset is the buffer's size before the append. An empty text is still kept as present,
    // with size 0.
    const TextRef ref{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(text->size()), true};
    texts_ += *text;
    return ref;
  }
  TextView text(TextRef ref) const {
    if (!ref.present) return std::nullopt;
    // The view points into the buffer and is valid only until the next keep or rollback.
    // Walker::apply adds nothing to the log, so its views hold for the whole call.
    return std::string_view(texts_).substr(ref.offset, ref.size);
  }
  void add_block(EntryFacts& facts, Block&& block) {
    blocks_.push_back(std::move(block));
    ++facts.block_count;
  }
  std::span<const Block> blocks_of(const EntryFacts& facts) const {
    return {blocks_.data() + facts.first_block, facts.block_count};
  }
  // An entry's blocks are the last ones while its line is read.
  void drop_blocks(EntryFacts& facts) {
    blocks_.resize(facts.first_block);
    facts.block_count = 0;
  }
  std::uint32_t next_block() const { return static_cast<std::uint32_t>(blocks_.size()); }

  // The log's size at one moment. Going back to it drops the texts and blocks added since, but
  // does not touch `entries`, so a line's facts may be pushed there only when its texts and blocks
  // stay.
  struct Mark {
    std::size_t texts = 0;
    std::size_t blocks = 0;
  };
  Mark mark() const { return {texts_.size(), blocks_.size()}; }
  void rollback(Mark mark) {
    texts_.resize(mark.texts);
    blocks_.resize(mark.blocks);
  }

  std::vector<EntryFacts> entries;

 private:
  std::string texts_;
  std::vector<Block> blocks_;
};

void EntryFacts::reset_content(FactLog& log) {
  content_is_array = false;
  // The blocks go first, then the start is read again. With 10 blocks from earlier lines and 3 of
  // this entry, the list shrinks from 13 to 10 and first_block becomes 10.
  if (block_count > 0) log.drop_blocks(*this);
  first_block = log.next_block();
}

// Unlike reset_content this drops no blocks: those at the end of the list may belong to an entry
// already kept in the log. It only moves the start of the range behind them.
void EntryFacts::begin(const FactLog& log) {
  kind = EntryKind::other;
  message_is_object = false;
  message_id = request_id = call_id = model = {};
  reset_usage();
  content_is_array = false;
  first_block = log.next_block();
  block_count = 0;
}

EntryKind kind_of_text(std::string_view type) {
  if (type == "user") return EntryKind::user;
  if (type == "assistant") return EntryKind::assistant;
  if (type == "call-started") return EntryKind::call_started;
  return EntryKind::other;
}

// The keys of a tool input the walk and the trace classifier read; the rest (file
// contents above all) is never copied.
const std::vector<std::string_view>& input_keys() {
  // Built once, on first use, which the language makes safe across the reading threads. Most
  // elements are views into the strings of CLAUDE_VOCAB, so those strings must stay unchanged and
  // alive. Repeats are dropped, so each key has one index for match_key.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out{"command", "skill", "key"};
    for (const NameList* list :
         {&CLAUDE_VOCAB.read_path_keys, &CLAUDE_VOCAB.read_label_keys, &CLAUDE_VOCAB.write_path_keys,
          &CLAUDE_VOCAB.agent_label_keys, &CLAUDE_VOCAB.web_label_keys, &CLAUDE_VOCAB.command_keys})
      for (const std::string& key : *list)
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    return out;
  }();
  return keys;
}

// Each enum below numbers the array above it: match_key answers the index of the key, and the
// switch compares it with the enum. Adding or moving a key means changing both in the same way.
constexpr std::array<std::string_view, 4> kEntryKeys{"type", "message", "requestId", "toolUseId"};
enum { kEntryType, kEntryMessage, kEntryRequestId, kEntryToolUseId };
constexpr std::array<std::string_view, 4> kMessageKeys{"id", "model", "usage", "content"};
enum { kMessageId, kMessageModel, kMessageUsage, kMessageContent };
constexpr std::array<std::string_view, 6> kBlockKeys{"type", "name", "id", "tool_use_id", "is_error", "input"};
enum { kBlockType, kBlockName, kBlockId, kBlockToolUseId, kBlockIsError, kBlockInput };

std::optional<Block::Kind> block_kind(std::string_view type) {
  if (type == "tool_use") return Block::Kind::tool_use;
  if (type == "tool_result") return Block::Kind::tool_result;
  return std::nullopt;
}

// Reads a tool-use or tool-result block into `into`. A block of any other type is
// left as soon as its type is known: the walk reads nothing else of it.
void fast_block(ondemand::object object, EntryFacts& facts, FactLog& log) {
  Block block;
  std::optional<Block::Kind> kind;
  for (ondemand::field field : object) {
    switch (match_key(field, kBlockKeys)) {
      case kBlockType: {
        const TextView type = fast_view(field.value());
        kind = type ? block_kind(*type) : std::nullopt;
        // Nothing has been added to the block list yet. A name or id that stood before "type" may
        // already be in the text buffer, where it is merely unused.
        if (!kind) return;
        break;
      }
      case kBlockName:
        block.name = log.keep(fast_view(field.value()));
        break;
      case kBlockId:
        block.id = log.keep(fast_view(field.value()));
        break;
      case kBlockToolUseId:
        block.tool_use_id = log.keep(fast_view(field.value()));
        break;
      case kBlockIsError: {
        ondemand::value value = field.value();
        // Anything but a boolean clears the value, so for a repeated key the last one decides,
        // even when it is unusable.
        if (value.type().value() == ondemand::json_type::boolean)
          block.is_error = value.get_bool().value();
        else
          block.is_error.reset();
        break;
      }
      case kBlockInput: {
        ondemand::value value = field.value();
        // Starts afresh for each "input" key, so keys of an earlier one do not mix with the later.
        block.input = Json::object();
        block.input_is_object = value.type().value() == ondemand::json_type::object;
        if (!block.input_is_object) break;
        const std::vector<std::string_view>& wanted = input_keys();
        for (ondemand::field item : object_of(value)) {
          const int index = match_key(item, wanted);
          // Only the wanted keys are copied out; the value of any other key is left unread,
          // however long it is.
          if (index >= 0) block.input[std::string(wanted[index])] = fast_value(item.value());
        }
        break;
      }
      default:
        break;
    }
  }
  // A block without a "type" key gets here with no kind and is left out like one of an unwanted
  // type.
  if (!kind) return;
  block.kind = *kind;
  log.add_block(facts, std::move(block));
}

void fast_message(ondemand::object message, EntryFacts& facts, FactLog& log) {
  for (ondemand::field field : message) {
    switch (match_key(field, kMessageKeys)) {
      case kMessageId:
        facts.message_id = log.keep(fast_view(field.value()));
        break;
      case kMessageModel:
        facts.model = log.keep(fast_view(field.value()));
        break;
      case kMessageUsage: {
        // Cleared before the type is checked, so a later "usage" that is not an object also
        // cancels an earlier one.
        facts.reset_usage();
        ondemand::value value = field.value();
        if (value.type().value() != ondemand::json_type::object) break;
        facts.usage_is_object = true;
        for (ondemand::field item : object_of(value)) {
          const int index = match_key(item, ClaudeCodeAdapter::USAGE_TOKEN_KEYS);
          if (index < 0) continue;
          facts.usage[index] = fast_value(item.value());
          facts.usage_present[index] = true;
        }
        break;
      }
      case kMessageContent: {
        facts.reset_content(log);
        ondemand::value value = field.value();
        if (value.type().value() != ondemand::json_type::array) break;
        facts.content_is_array = true;
        for (auto element : array_of(value)) {
          ondemand::value item = element.value();
          // Elements that are not objects are passed over. A content that is plain text instead of
          // an array does not get this far and leaves content_is_array false.
          if (item.type().value() == ondemand::json_type::object) fast_block(item.get_object().value(), facts, log);
        }
        break;
      }
      default:
        break;
    }
  }
}

void fast_entry(ondemand::object& record, EntryFacts& facts, FactLog& log) {
  // Keys may come in any order, so "message" can be read before "type" is known. Nothing here
  // depends on the kind; worth_applying judges the entry once the line is complete.
  for (ondemand::field field : record) {
    switch (match_key(field, kEntryKeys)) {
      case kEntryType: {
        const TextView type = fast_view(field.value());
        facts.kind = type ? kind_of_text(*type) : EntryKind::other;
        break;
      }
      case kEntryMessage: {
        facts.reset_message(log);
        ondemand::value value = field.value();
        if (value.type().value() != ondemand::json_type::object) break;
        facts.message_is_object = true;
        fast_message(value.get_object().value(), facts, log);
        break;
      }
      case kEntryRequestId:
        facts.request_id = log.keep(fast_view(field.value()));
        break;
      case kEntryToolUseId:
        facts.call_id = log.keep(fast_view(field.value()));
        break;
      default:
        break;
    }
  }
}

// The same from a document the JSON library parsed.

void json_entry(const Json& record, EntryFacts& facts, FactLog& log) {
  // Expects facts fresh from begin: it sets what it finds and clears nothing, so leftovers of a
  // broken-off fast parse would survive here.
  if (const TextView type = json_view(record, "type")) facts.kind = kind_of_text(*type);
  facts.request_id = log.keep(json_view(record, "requestId"));
  facts.call_id = log.keep(json_view(record, "toolUseId"));
  const Json* message = core::find(record, "message");
  if (!message || !message->is_object()) return;
  facts.message_is_object = true;
  facts.message_id = log.keep(json_view(*message, "id"));
  facts.model = log.keep(json_view(*message, "model"));
  if (const Json* usage = core::find(*message, "usage"); usage && usage->is_object()) {
    facts.usage_is_object = true;
    for (std::size_t i = 0; i < ClaudeCodeAdapter::USAGE_TOKEN_KEYS.size(); ++i) {
      if (const Json* value = core::find(*usage, ClaudeCodeAdapter::USAGE_TOKEN_KEYS[i])) {
        facts.usage[i] = *value;
        facts.usage_present[i] = true;
      }
    }
  }
  const Json* content = core::find(*message, "content");
  if (!content || !content->is_array()) return;
  facts.content_is_array = true;
  for (const Json& element : *content) {
    if (!element.is_object()) continue;
    const TextView type = json_view(element, "type");
    const std::optional<Block::Kind> kind = type ? block_kind(*type) : std::nullopt;
    // Tested before any text is kept, so unwanted blocks leave nothing in the log.
    if (!kind) continue;
    Block block;
    block.kind = *kind;
    block.name = log.keep(json_view(element, "name"));
    block.id = log.keep(json_view(element, "id"));
    block.tool_use_id = log.keep(json_view(element, "tool_use_id"));
    if (const Json* error = core::find(element, "is_error"); error && error->is_boolean())
      block.is_error = error->get<bool>();
    if (const Json* input = core::find(element, "input"); input && input->is_object()) {
      block.input_is_object = true;
      // Takes over the whole input object, where fast_block copies the keys of input_keys() only.
      block.input = *input;
    }
    log.add_block(facts, std::move(block));
  }
}

// --- The pass ------------------------------------------------------------------------

bool is_write_tool(std::string_view name) { return name == "Edit" || name == "Write" || name == "NotebookEdit"; }

// The program's MCP tools are named "mcp_..." or "mcp__..." in any letter case; the
// pattern that recognises them is only worth running on such names.
bool may_be_mcp_tool(std::string_view name) {
  // Setting bit 0x20 turns an ASCII capital into its small letter, so 'M' (0x4D) becomes 'm'
  // (0x6D). This is only a cheap first test; is_trelbo_memory_tool still decides.
  return name.size() > 3 && (name[0] | 0x20) == 'm' && (name[1] | 0x20) == 'c' && (name[2] | 0x20) == 'p';
}

// Applies the facts of a transcript's lines, in file order, to the walk's state.
class Walker {
 public:
  // Keeps a reference, so the walk must outlive the walker. One walker must see every part of a
  // file, because repeated responses, written paths and open calls are recognised across parts.
  explicit Walker(ClaudeSessionWalk& state) : state_(state) {}
  using Counts = std::array<long long, 4>;

  // Hands the last usage block and the calls still waiting for their assistant
  // entry to the state once the pass is over.
  void finish() {
    // Compared only now because a call's two lines may come in either order. Run it once per walk:
    // a second run would add the same waiting calls again.
    for (const std::string& id : started_calls_)
      if (!issued_calls_.contains(id)) ++state_.unissued_calls;
    // Without any usage block, latest_usage stays unset, which build_session_notes reports as a
    // null context size instead of 0.
    if (!latest_usage_seen_) return;
    Json usage = Json::object();
    for (std::size_t i = 0; i < latest_usage_.size(); ++i)
      if (latest_present_[i]) usage[std::string(ClaudeCodeAdapter::USAGE_TOKEN_KEYS[i])] = latest_usage_[i];
    state_.latest_usage = std::move(usage);
  }

  void apply(const EntryFacts& facts, const FactLog& log) {
    if (facts.kind == EntryKind::call_started) {
      // A set, so several lines for the same call count as one call under way.
      if (const TextView id = log.text(facts.call_id); id && !id->empty()) started_calls_.emplace(*id);
      return;
    }
    if (facts.kind == EntryKind::user) {
      if (!facts.message_is_object || !facts.content_is_array) return;
      for (const Block& block : log.blocks_of(facts)) {
        if (block.kind != Block::Kind::tool_result || !block.tool_use_id.present || !block.is_error) continue;
        // The map is keyed by std::string, so the view is copied into a reused buffer instead of a
        // new string for each lookup.
        lookup_.assign(*log.text(block.tool_use_id));
        auto it = command_index_.find(lookup_);
        // Only commands that tool_call recorded have an index; results of other tools find nothing
        // and are ignored. If a call gets several results with a boolean is_error, the last one
        // stands.
        if (it != command_index_.end()) state_.commands_by_id[it->second].second.failed = *block.is_error;
      }
      return;
    }
    if (facts.kind != EntryKind::assistant || !facts.message_is_object) return;
    // Noted whether or not the entry has usage, so that a transcript without token counts can
    // still name its model.
    note_model(log.text(facts.model));
    if (facts.usage_is_object) count_usage(facts, log);
    if (!facts.content_is_array) return;
    for (const Block& block : log.blocks_of(facts)) {
      if (block.kind != Block::Kind::tool_use) continue;
      // Either line may come first, so every issued id is kept.
      if (const TextView id = log.text(block.id); id && !id->empty()) issued_calls_.emplace(*id);
      if (block.name.present) tool_call(block, log);
    }
  }

 private:
  void note_model(const TextView model) {
    // The comparison saves a string copy on the long runs of entries from the same model. The
    // synthetic model name is passed over, so the last real model stays.
    if (model && !model->empty() && *model != ClaudeCodeAdapter::SYNTHETIC_MODEL && state_.named_model != *model)
      state_.named_model = std::string(*model);
  }

  void count_usage(const EntryFacts& facts, const FactLog& log) {
    const TextView model = log.text(facts.model);
    const TextView message_id = log.text(facts.message_id);
    const TextView request_id = log.text(facts.request_id);
    Counts counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = facts.usage_present[i] ? safe_int(facts.usage[i]) : 0;
    const bool carries_tokens = std::any_of(counts.begin(), counts.end(), [](long long n) { return n != 0; });
    // Stricter than note_model: an entry whose counts are all 0 does not change latest_model. So
    // latest_model belongs to usage that was really counted.
    if (carries_tokens && model && !model->empty() && *model != ClaudeCodeAdapter::SYNTHETIC_MODEL &&
        state_.latest_model != *model)
      state_.latest_model = std::string(*model);

    // One API response, several lines: the last line's usage stands for the response.
    if (message_id && !message_id->empty()) {
      // The response is known by its message id and request id together. The line break keeps the
      // two apart, so "ab" with "c" and "a" with "bc" give different keys.
      response_key_.assign(*message_id);
      response_key_ += '\n';
      if (request_id) response_key_ += *request_id;
      auto it = responses_.find(response_key_);
      if (it == responses_.end()) {
        responses_.emplace(response_key_, counts);
        ++state_.totals.api_calls;
      } else {
        // The old counts must be taken off before they are overwritten. If three lines of one
        // response report 1, 40 and 120 output tokens, the total goes 1, 40, 120 and not 161, with
        // api_calls at 1 and repeated_usage_lines at 2.
        add(it->second, -1);
        it->second = counts;
        ++state_.repeated_usage_lines;
      }
    } else {
      // Without a message id there is nothing to recognise a repeat by, so each such line counts
      // as its own call.
      ++state_.totals.api_calls;
    }
    add(counts, 1);

    // Replaced by each usage block, not summed, and also by one without tokens: the notes want the
    // context as of the last response. Absent keys become null so that no value of an earlier
    // block remains.
    latest_usage_seen_ = true;
    latest_present_ = facts.usage_present;
    for (std::size_t i = 0; i < latest_usage_.size(); ++i)
      latest_usage_[i] = facts.usage_present[i] ? facts.usage[i] : Json(nullptr);

    // The first usage that carries tokens settles this for good, even when its cache creation
    // value is no number and first_stable_tokens stays as it was. Blocks of zeros before it do not
    // count as the first.
    if (!seen_first_assistant_usage_ && carries_tokens) {
      const Json& raw = facts.usage[1];  // cache_creation_input_tokens
      if (raw.is_number_integer() || raw.is_number_unsigned()) {
        state_.first_stable_tokens = safe_int(raw);
      } else if (raw.is_number_float()) {
        const double value = raw.get<double>();
        // Casting a float outside the range of long long is undefined. The limit 9.2e18 lies just
        // under 2^63, about 9.223e18; within it 1234.9 becomes 1234.
        if (std::isfinite(value) && std::fabs(value) < 9.2e18)
          state_.first_stable_tokens = static_cast<long long>(std::trunc(value));
      }
      seen_first_assistant_usage_ = true;
    }
  }

  // The order of the indexes is that of USAGE_TOKEN_KEYS, so changing that list means changing
  // these four lines. The sign is 1 to count a block and -1 to take it back.
  void add(const Counts& counts, long long sign) {
    state_.totals.input_uncached += sign * counts[0];
    state_.totals.cache_creation += sign * counts[1];
    state_.totals.cache_read += sign * counts[2];
    state_.totals.output += sign * counts[3];
  }

  void tool_call(const Block& block, const FactLog& log) {
    // Lets `input` be a reference in both cases: the two sides of the choice are const objects
    // that already exist, so a tool input is not copied for each call.
    static const Json kEmpty = Json::object();
    const std::string_view name = *log.text(block.name);
    const TextView block_id = log.text(block.id);
    const Json& input = block.input_is_object ? block.input : kEmpty;

    std::optional<std::string_view> command;
    std::optional<std::string_view> skill;
    std::optional<std::string_view> memory_key;
    // Each detail is handed to the tally only for the tool it belongs to; for example, a "command"
    // key in another tool's input is not passed on.
    if (name == "Bash") command = json_view(input, "command");
    if (name == "Skill") skill = json_view(input, "skill");
    if (may_be_mcp_tool(name) && is_trelbo_memory_tool(name)) memory_key = json_view(input, "key");
    state_.histogram.observe(name, command, skill, memory_key);
    classify_tool(name, input, state_.trace_agg);

    if (is_write_tool(name)) {
      std::optional<std::string_view> path = json_view(input, "file_path");
      // Used only when "file_path" gives no text. An empty "file_path" still counts as found, and
      // the call is then not recorded as a write.
      if (!path) path = json_view(input, "notebook_path");
      // Every new path is counted; only the first MAX_WRITTEN_FILES are listed.
      if (path && !path->empty() && written_paths_.emplace(*path).second) {
        ++state_.written_total;
        if (state_.written.size() < MAX_WRITTEN_FILES) {
          Json record = Json::object();
          record["path"] = std::string(*path);
          // The first write to a path fixes its record. A Write of a.py followed by an Edit of
          // a.py leaves one entry, with the change derived from the Write.
          record["change"] = classify_write(name, *path);
          state_.written.push_back(std::move(record));
        }
      }
    }

    if (name == "Bash" && block_id) {
      const std::optional<std::string_view> raw = json_view(input, "command");
      std::string stripped = raw ? core::py_strip(*raw) : std::string();
      // The program's own calls are kept out of the command list, though the tally above has
      // already seen them. The space is part of the test, so "trelbo-x run" is not left out.
      if (!stripped.empty() && !core::starts_with(stripped, "trelbo ")) {
        ClaudeCommandRecord record{std::move(stripped), std::nullopt};
        const std::string id(*block_id);
        // The size before the append is the index the new record will get. An id that was seen
        // before keeps its place in the list, but its record is replaced, and with it a failure
        // flag set earlier.
        auto [it, inserted] = command_index_.try_emplace(id, state_.commands_by_id.size());
        if (inserted)
          state_.commands_by_id.emplace_back(id, std::move(record));
        else
          state_.commands_by_id[it->second].second = std::move(record);
      }
    }
  }

  ClaudeSessionWalk& state_;
  bool seen_first_assistant_usage_ = false;
  bool latest_usage_seen_ = false;
  std::array<bool, 4> latest_present_{};
  std::array<Json, 4> latest_usage_;
  // Holds every path written, also those beyond MAX_WRITTEN_FILES; otherwise a file past the limit
  // would be counted again on each write.
  std::set<std::string, std::less<>> written_paths_;
  // From tool-use id to the position in state_.commands_by_id, which keeps the order of the calls
  // while a result finds its command without a search.
  std::unordered_map<std::string, std::size_t> command_index_;
  std::string lookup_;
  std::string response_key_;
  // The counts last added for each response, needed to take them back when a further line of that
  // response arrives.
  std::unordered_map<std::string, Counts> responses_;
  // Tool-use ids of the calls begun, and of those an assistant entry issued.
  std::set<std::string, std::less<>> started_calls_;
  std::set<std::string, std::less<>> issued_calls_;
};

// Turns lines into the facts the pass needs; one reader per part of the file. With
// a walker, the facts of each line are applied at once; without, they are kept in
// the log, to be applied in file order once the part is read.
class EntryReader {
 public:
  // The two modes must end in the same walk, so both go through Walker::apply. Readers are
  // replaced by assignment in walk_session, so the members must stay assignable.
  explicit EntryReader(Walker* walker = nullptr) : walker_(walker) {}

  // One line of the file as the reader split it at LF, with `readable` bytes
  // that may be read from its start.
  bool raw_line(std::string_view raw, std::size_t readable) {
    for_each_line_text(raw, readable, scratch_,
                       [this](std::string_view text, const char* in_place_end) { line(text, in_place_end); });
    return true;
  }

  const FactLog& log() const { return log_; }
  long long valid_entries = 0;
  long long invalid_entries = 0;

 private:
  void line(std::string_view text, const char* in_place_end) {
    // Taken before anything of the line is kept; every way of dropping the line goes back to this
    // point.
    const FactLog::Mark mark = log_.mark();
    facts_.begin(log_);
    thread_local FastParser parser;  // the parts of a file share their thread's parser
    if (!parser.parse(text, in_place_end,
                       [this](ondemand::object& object) { fast_entry(object, facts_, log_); })) {
      // The fast parser may fail halfway, after texts and blocks were kept. The rollback must come
      // before begin, because begin takes the start of the block range from the size of the log.
      log_.rollback(mark);
      facts_.begin(log_);
      const std::string readable = core::py_strip(decoded(text));
      // A blank line counts neither as valid nor as invalid, so an empty file is not mistaken for
      // a broken one.
      if (readable.empty()) return;
      const std::optional<Json> record = core::try_loads(readable);
      // JSON that is not an object, such as a bare number, counts as invalid just like a line cut
      // off in the middle.
      if (!record || !record->is_object()) {
        ++invalid_entries;
        return;
      }
      json_entry(*record, facts_, log_);
    }
    // Counted before the entry is judged, so a transcript with only uninteresting records still
    // shows that it could be read.
    ++valid_entries;
    if (!worth_applying(facts_)) {
      log_.rollback(mark);
    } else if (walker_) {
      // Applied before the rollback, since the facts refer to texts in the log. With a walker the
      // log therefore never holds more than one line.
      walker_->apply(facts_, log_);
      log_.rollback(mark);
    } else {
      // The texts and blocks stay in the log as well; the copied entry refers to them by position.
      log_.entries.push_back(facts_);
    }
  }

  // Lines the pass would pass over are not kept (most user lines).
  bool worth_applying(const EntryFacts& facts) const {
    // Mirrors the conditions at the top of Walker::apply. If apply starts to read more of an
    // entry, this must let it through too, or the fact is lost before the walker sees it.
    if (facts.kind == EntryKind::call_started) return facts.call_id.present;
    if (!facts.message_is_object) return false;
    if (facts.kind == EntryKind::assistant) return true;
    if (facts.kind != EntryKind::user || !facts.content_is_array) return false;
    const std::span<const Block> blocks = log_.blocks_of(facts);
    return std::any_of(blocks.begin(), blocks.end(), [](const Block& block) {
      return block.kind == Block::Kind::tool_result && block.tool_use_id.present && block.is_error;
    });
  }

  // Null for a reader that only collects a part of a split file.
  Walker* walker_;
  FactLog log_;
  EntryFacts facts_;
  std::string scratch_;
};

// --- Small readers over the first lines and single lines ------------------------------

constexpr std::array<std::string_view, 1> kCwdKey{"cwd"};
// The functions below compare match_key's answer with plain 0 and 1, so the order of these keys
// has a meaning, as it has in kCommitBlockKeys.
constexpr std::array<std::string_view, 2> kCommitRecordKeys{"timestamp", "message"};
constexpr std::array<std::string_view, 1> kContentKey{"content"};
constexpr std::array<std::string_view, 2> kCommitBlockKeys{"type", "input"};
constexpr std::array<std::string_view, 1> kCommandKey{"command"};

// The non-empty text "cwd" of one line's record, or nullopt.
std::optional<std::string> line_cwd(std::string_view raw, FastParser& parser) {
  // Must live as long as `text`, which may be a view into it. The folder itself is copied out.
  std::string scratch;
  const std::string_view text = strip_line(raw, scratch);
  if (text.empty()) return std::nullopt;
  std::optional<std::string> cwd;
  const bool parsed = parser.parse(text, [&](ondemand::object& record) {
    for (ondemand::field field : record) {
      if (match_key(field, kCwdKey) == 0) cwd = fast_text(field.value());
    }
  });
  if (!parsed) {
    // A parse that broke off may already have set a folder; the second reading must start without
    // it.
    cwd.reset();
    std::optional<Json> record = core::try_loads(core::py_strip(decoded(text)));
    if (!record || !record->is_object()) return std::nullopt;
    cwd = json_text(*record, "cwd");
  }
  // An empty folder counts as none, so the search in session_cwd goes on to the next line.
  if (cwd && cwd->empty()) return std::nullopt;
  return cwd;
}

// What _commit_call_time reads of a record: its timestamp, and whether a tool-use
// block's input command contains "git commit".
struct CommitCallFacts {
  Json timestamp;
  bool commits = false;
};

bool is_commit_command(const std::optional<std::string>& command) {
  // A plain search within the command, so a commit inside a longer line, such as "cd app && git
  // commit -m x", counts too.
  return command && command->find("git commit") != std::string::npos;
}

void fast_commit_call(ondemand::object& record, CommitCallFacts& facts) {
  for (ondemand::field field : record) {
    const int key = match_key(field, kCommitRecordKeys);
    if (key == 0) {
      facts.timestamp = fast_value(field.value());
    } else if (key == 1) {
      // Forgets what an earlier "message" of the same record said; the same is done for a repeated
      // "content" below.
      facts.commits = false;
      ondemand::value message = field.value();
      if (message.type().value() != ondemand::json_type::object) continue;
      for (ondemand::field part : object_of(message)) {
        if (match_key(part, kContentKey) != 0) continue;
        facts.commits = false;
        ondemand::value content = part.value();
        if (content.type().value() != ondemand::json_type::array) continue;
        for (auto element : array_of(content)) {
          ondemand::value item = element.value();
          if (item.type().value() != ondemand::json_type::object) continue;
          std::optional<std::string> type;
          std::optional<std::string> command;
          for (ondemand::field block_field : object_of(item)) {
            const int name = match_key(block_field, kCommitBlockKeys);
            ondemand::value value = block_field.value();
            if (name == 0) {
              type = fast_text(value);
            } else if (name == 1) {
              command.reset();
              if (value.type().value() != ondemand::json_type::object) continue;
              for (ondemand::field input_field : object_of(value))
                if (match_key(input_field, kCommandKey) == 0) command = fast_text(input_field.value());
            }
          }
          // Judged after all fields of the block, because "input" may stand before "type". One
          // committing block is enough, and later blocks do not undo it.
          if (type == "tool_use" && is_commit_command(command)) facts.commits = true;
        }
      }
    }
  }
}

void json_commit_call(const Json& record, CommitCallFacts& facts) {
  // Like json_entry this only adds, so commit_call_time hands it cleared facts.
  if (const Json* timestamp = core::find(record, "timestamp")) facts.timestamp = *timestamp;
  const Json* message = core::find(record, "message");
  const Json* content = message && message->is_object() ? core::find(*message, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const Json& element : *content) {
    if (!element.is_object() || json_text(element, "type") != "tool_use") continue;
    const Json* input = core::find(element, "input");
    if (input && input->is_object() && is_commit_command(json_text(*input, "command"))) {
      facts.commits = true;
      return;
    }
  }
}

// --- Hook rows -----------------------------------------------------------------------

constexpr std::string_view kHookType = "claude-code-hook";

Json hook_row(std::string_view event, std::optional<std::string_view> matcher,
              std::optional<std::string_view> condition, std::string_view command, std::string_view phase,
              bool user_level = false) {
  // The qualified name reaches the shared builder in the enclosing namespace; this function only
  // fills in the row type.
  return agents::hook_row(kHookType, event, matcher, condition, command, phase, user_level);
}

bool truthy(const Json* value) {
  // Null, false, 0, an empty text and an empty list or map count as nothing, as in Python. The
  // attention cue uses this to choose which key names the event.
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<long long>() != 0;
  if (value->is_number_unsigned()) return value->get<unsigned long long>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// --- Telemetry helpers ---------------------------------------------------------------

void add_totals(ClaudeWalkTotals& into, const ClaudeWalkTotals& more) {
  into.input_uncached += more.input_uncached;
  into.cache_creation += more.cache_creation;
  into.cache_read += more.cache_read;
  into.output += more.output;
  into.api_calls += more.api_calls;
}

bool is_real_dir(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a folder is refused here. is_dir_following,
  // used for the project folders, accepts it.
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

bool is_real_file(const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  return !error && fs::is_regular_file(status);
}

bool matches_agent_jsonl(const std::string& name) {
  return core::starts_with(name, "agent-") && core::ends_with(name, kJsonlSuffix);
}

// Folds the subagent transcripts of a session into the merged tally and answers
// their summed totals. A file-system failure ends the visit; what was folded stays.
ClaudeWalkTotals fold_subagents(const fs::path& folder, const std::optional<ToolSet>& memory_keys, ToolTally& merged) {
  ClaudeWalkTotals sums;
  auto entries = sorted_dir_entries(folder);
  if (!entries) return sums;
  try {
    for (const fs::directory_entry& entry : *entries) {
      if (!matches_agent_jsonl(entry.path().filename().string()) || !is_real_file(entry)) continue;
      // A transcript that cannot be walked is left out and the visit goes on. Of each walk only
      // the totals and the tally are used; its commands, writes and trace are dropped.
      std::optional<ClaudeSessionWalk> walk = ClaudeCodeAdapter::walk_session(entry.path(), memory_keys);
      if (!walk) continue;
      add_totals(sums, walk->totals);
      merged.merge_subagent(walk->histogram);
    }
  } catch (const fs::filesystem_error&) {
  }
  return sums;
}

}  // namespace

// --- Free functions --------------------------------------------------------------------

std::string payload_filter(std::string_view cli, std::string_view platform, std::string_view pattern) {
  // On Windows no POSIX shell is assumed, so the command gets every payload and has to do the
  // choosing itself.
  if (platform == "win32") return std::string(cli);
  // The shell reads the payload into p and starts the command only if the pattern matches, so
  // other tool calls cost no process of the program. "|| true" and the dropped error output keep a
  // failing command from failing the hook. The pattern lands inside a single-quoted script and
  // therefore must not contain a single quote.
  return "sh -c 'p=$(cat); case \"$p\" in " + std::string(pattern) + ") printf %s \"$p\" | " + std::string(cli) +
         " 2>/dev/null || true;; esac'";
}

std::string commit_call_filter(std::string_view cli, std::string_view platform) {
  // The second alternative allows words in between, as in "git -C app commit". The double quotes
  // are the shell's own and are not looked for in the payload.
  return payload_filter(cli, platform, R"(*"git commit"*|*"git"*"commit"*)");
}

std::string commit_capture_command_for(std::string_view platform) {
  return commit_call_filter(COMMIT_CAPTURE_CLI, platform);
}

bool is_below(const std::string& child, const std::string& parent) {
  // The separator at the end keeps siblings apart: "/w/apple" is not below "/w/app", because the
  // prefix tested is "/w/app/". A path is not below itself. Only text is compared, so both paths
  // must be resolved beforehand.
  std::string prefix = parent;
  if (prefix.empty() || prefix.back() != fs::path::preferred_separator) prefix += fs::path::preferred_separator;
  return child.size() > prefix.size() && child.compare(0, prefix.size(), prefix) == 0;
}

bool older_than(const fs::path& path, std::optional<double> since) {
  if (!since) return false;
  std::optional<double> modified = core::mtime_seconds(path);
  // With a limit given, a file whose time cannot be read counts as too old.
  if (!modified) return true;
  return *modified < *since;
}

std::optional<double> commit_call_time(std::string_view line) {
  // A cheap text search that spares most lines of a transcript the parsing.
  if (line.find("\"tool_use\"") == std::string_view::npos) return std::nullopt;
  thread_local FastParser parser;
  CommitCallFacts facts;
  std::string scratch;
  const std::string_view text = strip_line(line, scratch);
  if (!parser.parse(text, [&](ondemand::object& record) { fast_commit_call(record, facts); })) {
    // Clears what the failed parse left behind, since json_commit_call only adds.
    facts = {};
    std::optional<Json> record = core::try_loads(decoded(text));
    if (!record || !record->is_object()) return std::nullopt;
    json_commit_call(*record, facts);
  }
  if (!facts.commits) return std::nullopt;
  // A record without a timestamp has null here, for which parse_iso_time answers nullopt; a commit
  // call that cannot be dated is thus no producer.
  return parse_iso_time(facts.timestamp);
}

Json ClaudeWalkTotals::to_json() const {
  return Json{{"input_uncached", input_uncached}, {"cache_creation", cache_creation}, {"cache_read", cache_read},
              {"output", output}, {"api_calls", api_calls}};
}

Json claude_token_map(const ClaudeWalkTotals& totals) {
  Json out = Json::object();
  // The transcript counts the three kinds of input separately, while the map's "input" is their
  // sum: 10 uncached, 200 written to the cache and 3000 read from it give 3210.
  out["input"] = totals.input_uncached + totals.cache_creation + totals.cache_read;
  out["output"] = totals.output;
  out["cache_read"] = totals.cache_read;
  out["cache_creation"] = totals.cache_creation;
  out["input_uncached"] = totals.input_uncached;
  return out;
}

Json ClaudeCommandRecord::to_json() const {
  Json out = Json::object();
  out["command"] = command;
  // Null means that no result with a boolean is_error was seen for the command, which is not the
  // same as success.
  out["failed"] = failed ? Json(*failed) : Json(nullptr);
  return out;
}

// --- Binding ---------------------------------------------------------------------------

fs::path ClaudeCodeAdapter::projects_dir() { return core::home_dir() / ".claude" / "projects"; }

// Turns "/w/my_app" into "-w-my-app". Different paths can share a key, "/w/my-app" for one, so a
// matching folder name is only a hint and the session's recorded folder has to confirm it.
std::string ClaudeCodeAdapter::project_key(std::string_view text) {
  // One "-" per character that is not an ASCII letter or digit: a well-formed
  // multi-byte character counts once, an undecodable byte on its own.
  std::string key;
  key.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
      ++i;
      continue;
    }
    key.push_back('-');
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(c);
    // Bytes 0xC2 to 0xF4 can start a multi-byte UTF-8 character, and the lead byte tells its
    // length. "é" (C3 A9) is skipped as two bytes and gives one "-"; a lone C3 at the end fails
    // the length test and moves on by one byte.
    if (lead >= 0xC2 && lead <= 0xF4) {
      const std::size_t want = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (i + want <= text.size() && core::is_valid_utf8(text.substr(i, want))) length = want;
    }
    i += length;
  }
  return key;
}

bool ClaudeCodeAdapter::is_session_uuid(std::string_view text) {
  // Checks the form only, in either letter case, not the UUID's version digits. A text that passes
  // has no path separator and no dot, so session_file_by_id can use it as part of a file name.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::vector<fs::path> ClaudeCodeAdapter::candidate_project_dirs(const fs::path& repo_root) {
  const fs::path projects = projects_dir();
  std::error_code error;
  if (!fs::is_directory(projects, error)) return {};
  const std::optional<fs::path> real_repo = real_path(repo_root);
  const std::optional<fs::path> real_projects = real_path(projects);
  if (!real_repo || !real_projects) return {};
  const std::string root_key = project_key(real_repo->string());
  auto entries = sorted_dir_entries(projects);
  if (!entries) return {};
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : *entries) {
    if (!is_dir_following(entry)) continue;
    const std::string key = project_key(entry.path().filename().string());
    // Also takes folders of sessions started below the root: for "-w-app" both "-w-app" and
    // "-w-app-src" pass, "-w-apple" does not. "-w-app-two" may come from a sibling "/w/app-two",
    // which session_belongs sorts out.
    if (key != root_key && !core::starts_with(key, root_key + "-")) continue;
    const std::optional<fs::path> real = real_path(entry.path());
    // A project folder that is a link leading out of the projects folder is left out.
    if (!real || !is_below(real->string(), real_projects->string())) continue;
    folders.push_back(entry.path());
  }
  return folders;
}

std::optional<std::string> ClaudeCodeAdapter::session_cwd(const fs::path& path) {
  FastParser parser;
  std::optional<std::string> found;
  const bool read = visit_first_lines(path, CWD_SCAN_LINES, [&](std::string_view line) {
    // The first line that records a folder decides, so a session that later changes its folder
    // still belongs where it started. At most CWD_SCAN_LINES lines are looked at.
    found = line_cwd(line, parser);
    return found.has_value();
  });
  if (!read) return std::nullopt;
  return found;
}

bool ClaudeCodeAdapter::crosses_nested_checkout(const fs::path& real_cwd, const fs::path& real_repo) {
  fs::path current = real_cwd;
  // Climbs from the session's folder up to the repository, testing each folder but the repository
  // itself. With repository /w/app and a .git in /w/app/lib, a session in /w/app/lib/src belongs
  // to the inner checkout. The second condition ends the loop at the file system root.
  while (current != real_repo && current.parent_path() != current) {
    std::error_code error;
    const bool present = fs::exists(current / ".git", error);
    // A folder that cannot be checked counts as a border, so in doubt the session is not assigned
    // to this repository. The test is for existence only, because .git can also be a file, as in
    // worktrees and submodules.
    if (error || present) return true;
    current = current.parent_path();
  }
  return false;
}

bool ClaudeCodeAdapter::session_belongs(const fs::path& jsonl, const std::string& real_repo, bool exact_dir) const {
  const std::optional<std::string> cwd = session_cwd(jsonl);
  // Without a recorded folder only the directory name is left to go by, and that is accepted only
  // when it matches the root's key exactly.
  if (!cwd) return exact_dir;
  return cwd_belongs(*cwd, real_repo);
}

bool ClaudeCodeAdapter::cwd_belongs(const std::string& cwd, const std::string& real_repo) {
  // A path with a NUL in it names nothing on disk.
  if (cwd.find('\0') != std::string::npos) return false;
  const std::optional<fs::path> real_cwd = real_path(fs::path(cwd));
  if (!real_cwd) return false;
  const std::string cwd_text = real_cwd->string();
  if (cwd_text == real_repo) return true;
  if (!is_below(cwd_text, real_repo)) return false;
  std::error_code error;
  // Below the root the folder must still exist as a directory; one since removed is refused.
  if (!fs::is_directory(*real_cwd, error)) return false;
  return !crosses_nested_checkout(*real_cwd, fs::path(real_repo));
}

std::optional<fs::path> ClaudeCodeAdapter::session_file_by_id(const fs::path& repo_root,
                                                              const std::string& session_id) const {
  const std::string file_name = session_id + std::string(kJsonlSuffix);
  std::vector<fs::path> remembered;
  // The repository's own folders are tried first, then all other project folders. A caller who
  // names an id thus gets that session even if it ran elsewhere; the recorded folder is not
  // checked on this way.
  for (const fs::path& folder : candidate_project_dirs(repo_root)) {
    remembered.push_back(folder);
    if (is_regular_following(folder / file_name)) return folder / file_name;
  }
  auto entries = sorted_dir_entries(projects_dir());
  if (!entries) return std::nullopt;
  std::vector<fs::path> others;
  for (const fs::directory_entry& entry : *entries) {
    if (!is_dir_following(entry)) continue;
    if (std::find(remembered.begin(), remembered.end(), entry.path()) != remembered.end()) continue;
    others.push_back(entry.path());
  }
  for (const fs::path& folder : others)
    if (is_regular_following(folder / file_name)) return folder / file_name;
  return std::nullopt;
}

std::optional<fs::path> ClaudeCodeAdapter::resolve_session_file(const fs::path& repo_root,
                                                                const std::optional<std::string>& session_id) const {
  if (session_id) {
    if (is_session_uuid(*session_id)) return session_file_by_id(repo_root, *session_id);
    // The id comes from outside, so it is logged in quoted form and cut to 50 characters.
    module_logger().debug("Rejecting non-UUID session_id: " + core::py_repr(core::py_prefix(*session_id, 50)));
    return std::nullopt;
  }

  const std::vector<fs::path> folders = candidate_project_dirs(repo_root);
  if (folders.empty()) return std::nullopt;
  const std::optional<fs::path> real_repo = real_path(repo_root);
  if (!real_repo) return std::nullopt;
  const std::string real_repo_text = real_repo->string();
  const std::string root_key = project_key(real_repo_text);

  std::vector<std::pair<double, fs::path>> candidates;
  // The folders are put together before sorting, so the newest session wins even if it was started
  // in a subfolder.
  for (const fs::path& folder : folders) collect_transcripts(folder, std::nullopt, candidates);
  sort_newest_first(candidates);

  // Verifying opens each transcript, so only the newest MAX_SESSIONS_VERIFIED are tried. An older
  // session that would match is then not found, which the debug line below records.
  const std::size_t examined = std::min(candidates.size(), MAX_SESSIONS_VERIFIED);
  for (std::size_t i = 0; i < examined; ++i) {
    const fs::path& transcript = candidates[i].second;
    // Taken from the transcript's own folder, as the candidates of several folders are mixed after
    // sorting.
    const bool exact_dir = project_key(transcript.parent_path().filename().string()) == root_key;
    if (session_belongs(transcript, real_repo_text, exact_dir)) return transcript;
  }
  if (candidates.size() > MAX_SESSIONS_VERIFIED)
    module_logger().debug("No session verified in the " + std::to_string(MAX_SESSIONS_VERIFIED) + " newest of " +
                          std::to_string(candidates.size()) + " candidates for " + repo_root.string());
  return std::nullopt;
}

static std::optional<std::string> answer(hook::session_id, const ClaudeCodeAdapter& self, const fs::path& repo_root) {
  try {
    const std::optional<fs::path> transcript = self.resolve_session_file(repo_root, std::nullopt);
    if (!transcript) return std::nullopt;
    return transcript_stem(*transcript);
  } catch (const std::exception&) {
    log_failure("Failed to resolve Claude Code session ID");
    return std::nullopt;
  }
}

// --- The walk ------------------------------------------------------------------------------

std::optional<ClaudeSessionWalk> ClaudeCodeAdapter::walk_session(const fs::path& path,
                                                                 const std::optional<ToolSet>& memory_keys,
                                                                 std::optional<core::SplitOptions> split) {
  static constexpr SessionFileRules rules{MAX_SESSION_BYTES, "Session JSONL exceeds 50 MB cap", ""};
  // Checked before anything is opened. A file the rules turn down gives no walk at all, not a
  // partial one.
  const std::optional<std::uintmax_t> size = walkable_size(path, rules, module_logger());
  if (!size) return std::nullopt;
  ClaudeSessionWalk state;
  // The tally needs its memory keys before the first line is applied.
  state.histogram = ToolTally(memory_keys);
  Walker walker(state);
  // Two ways lead to the same state: `whole` applies each line as it is read, while the readers of
  // a split file only collect and are applied by apply_part.
  EntryReader whole(&walker);
  const auto apply_part = [&](EntryReader& reader) {
    // Parts must arrive in file order, since the last usage line, the last model and the last
    // result of a command win.
    for (const EntryFacts& entry : reader.log().entries) walker.apply(entry, reader.log());
    state.valid_entries += reader.valid_entries;
    state.invalid_entries += reader.invalid_entries;
    // Replacing the reader frees the part's log as soon as it is applied, so the facts of a large
    // file need not all stay in memory to the end.
    reader = EntryReader();
  };
  const core::SplitOptions parts = split ? *split : core::split_for_size(*size);
  const core::JsonlStats stats =
      read_session_lines(path, MAX_SESSION_BYTES, parts, whole, [] { return EntryReader(); }, apply_part);
  state.valid_entries += whole.valid_entries;
  state.invalid_entries += whole.invalid_entries;
  walker.finish();
  // Reported only after the reading, so a file that vanished after the size check also ends up as
  // no walk.
  if (stats.open_failed) return std::nullopt;
  return state;
}

// --- Telemetry -----------------------------------------------------------------------------

std::optional<AgentTelemetry> ClaudeCodeAdapter::extract_session_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const std::optional<fs::path> transcript = resolve_session_file(repo_root, session_id);
  if (!transcript) return std::nullopt;
  const fs::path folder = transcript->parent_path();
  // The subagents of a session have their transcripts in "<session id>/subagents" beside the
  // session's own file.
  const std::string stem = transcript->stem().string();

  const std::optional<ToolSet> memory_keys = governed_memory_keys(repo_root);
  std::optional<ClaudeSessionWalk> walk = walk_session(*transcript, memory_keys);
  if (!walk) return std::nullopt;
  // A transcript without usage entries that still names its model says who made the
  // session; its record carries that and no token counts, rather than nothing at all.
  const bool counted = walk->totals.api_calls > 0;
  if (!counted && !walk->named_model) return std::nullopt;

  AgentTelemetry record;
  record.tokens = counted ? claude_token_map(walk->totals) : Json(nullptr);
  // Left unset rather than 0 when the transcript has no usage, in line with the null token map.
  if (counted) record.api_call_count = walk->totals.api_calls;
  // A call under way whose assistant entry is not written yet: that response's usage
  // is missing from the sums.
  record.completeness = walk->unissued_calls > 0 ? "partial" : "complete";
  record.model = counted ? walk->latest_model : walk->named_model;

  // A reference, so the subagents' tools are added to the walk's own tally. Tool, skill and memory
  // counts below therefore cover the subagents too, while their tokens stay apart in
  // "subagent_tokens". The counts must be read after the merge.
  ToolTally& merged = walk->histogram;
  const fs::path subagents = folder / stem / "subagents";
  if (is_real_dir(subagents)) {
    const ClaudeWalkTotals sums = fold_subagents(subagents, memory_keys, merged);
    if (sums.api_calls > 0) record.set_extra("subagent_tokens", claude_token_map(sums));
  }

  const ToolTally::Result result = merged.result();
  record.tool_breakdown = result.tool_breakdown ? *result.tool_breakdown : Json(nullptr);
  record.trelbo_tool_usage = result.trelbo_tool_usage ? *result.trelbo_tool_usage : Json(nullptr);
  record.skill_calls = merged.skill_calls();
  record.memory_reads = merged.memory_reads();
  std::optional<Json> makeup = prefix_makeup(repo_root, walk->first_stable_tokens, name());
  record.set_extra("prefix_makeup", makeup ? *makeup : Json(nullptr));
  Json skills_used = Json::array();
  for (const auto& item : record.skill_calls.items()) skills_used.push_back(item.key());
  record.set_extra("skills_used", std::move(skills_used));
  return record;
}

static std::optional<AgentTelemetry> answer(hook::telemetry_for_session, const ClaudeCodeAdapter& self,
                                            const fs::path& repo_root, const std::optional<std::string>& session_id) {
  return absorb_failure(module_logger(), "Claude Code session telemetry extraction failed",
                        [&] { return self.extract_session_telemetry(repo_root, session_id); });
}

// --- Notes ----------------------------------------------------------------------------------

SessionNotesPtr ClaudeCodeAdapter::build_session_notes(const fs::path& repo_root,
                                                       const std::optional<std::string>& session_id) const {
  const std::optional<fs::path> transcript = resolve_session_file(repo_root, session_id);
  if (!transcript) return nullptr;
  const std::string stem = transcript->stem().string();

  // No memory keys are passed because the notes do not use the memory counts of the tally.
  std::optional<ClaudeSessionWalk> walk = walk_session(*transcript, std::nullopt);
  if (!walk) return nullptr;
  // Nothing but unreadable lines gives no notes. An empty transcript has 0 of both and still gets
  // notes, with null tokens.
  if (walk->valid_entries == 0 && walk->invalid_entries > 0) return nullptr;

  Json used = nullptr;
  Json segments = nullptr;
  if (walk->latest_usage && walk->latest_usage->is_object()) {
    const Json& usage = *walk->latest_usage;
    const long long input = safe_int(core::find(usage, "input_tokens"));
    const long long cache_read = safe_int(core::find(usage, "cache_read_input_tokens"));
    const long long cache_creation = safe_int(core::find(usage, "cache_creation_input_tokens"));
    // The size of the context at the last response, not the session's total. With 5 new, 900 read
    // and 100 written to the cache it is 1005, shown as segments of 900, 100 and 5.
    used = input + cache_read + cache_creation;
    segments = Json::array();
    const struct {
      const char* kind;
      const char* label;
      long long tokens;
    } rows[] = {
        {"stable", "Cached context (system, tools, conversation)", cache_read},
        {"cache-write", "Newly cached this turn", cache_creation},
        {"conversation", "New input this turn", input},
    };
    for (const auto& row : rows) {
      // Rows without tokens are left out, so an empty list means a usage block of zeros, while
      // null means no usage block at all.
      if (row.tokens <= 0) continue;
      Json segment = Json::object();
      segment["kind"] = row.kind;
      segment["label"] = row.label;
      segment["tokens"] = row.tokens;
      segments.push_back(std::move(segment));
    }
  }

  Json trace = walk->trace_agg.finalize();
  Json written = Json::array();
  for (const Json& record : walk->written) written.push_back(record);
  Json commands = Json::array();
  for (const auto& [id, record] : walk->commands_by_id) commands.push_back(record.to_json());
  Json tokens = walk->totals.api_calls > 0 ? claude_token_map(walk->totals) : Json(nullptr);
  const ToolTally::Result result = walk->histogram.result();

  Json makeup = nullptr;
  // Caught here so that a failure costs the notes only this one value; further out, absorb_failure
  // would drop them altogether.
  try {
    if (std::optional<Json> rows = prefix_makeup(repo_root, walk->first_stable_tokens, name())) makeup = *rows;
  } catch (const std::exception&) {
    log_failure("prefix_makeup computation failed");
  }

  // Null when no model was counted or its window is not known; the used size is reported all the
  // same.
  const std::optional<long long> window =
      claude_window_for(walk->latest_model ? std::optional<std::string_view>(*walk->latest_model) : std::nullopt);

  auto notes = std::make_shared<SessionNotes>();
  notes->session_id = stem;
  notes->context_window = Json::object();
  notes->context_window["used"] = used;
  notes->context_window["window"] = window ? Json(*window) : Json(nullptr);
  notes->context_window["segments"] = segments;
  notes->trace = trace;
  notes->trace_supported = true;
  notes->written_files = written;
  notes->written_files_total = walk->written_total;
  notes->writes_in_trace = true;
  notes->first_stable_tokens = walk->first_stable_tokens;
  // The list of written files stops at MAX_WRITTEN_FILES, so the full count is passed beside it.
  notes->steps = derive_activity_steps(trace, written, commands, std::nullopt, CLAUDE_VOCAB, walk->written_total);
  notes->tokens = tokens;
  notes->trelbo_usage = result.trelbo_tool_usage ? *result.trelbo_tool_usage : Json(nullptr);
  notes->prefix_makeup = makeup;
  return notes;
}

static SessionNotesPtr answer(hook::session_notes, const ClaudeCodeAdapter& self, const fs::path& repo_root,
                              const std::optional<std::string>& session_id) {
  return absorb_failure(module_logger(), "Claude Code session notes extraction failed",
                        [&] { return self.build_session_notes(repo_root, session_id); });
}

// Works the reason out anew by resolving the session again; nothing is remembered from the failed
// attempt.
static std::optional<std::string> answer(hook::notes_failure_reason, const ClaudeCodeAdapter& self,
                                         const fs::path& repo_root, const std::optional<std::string>& session_id) {
  // The store is the repository's project folders.
  return notes_failure_reason_of_file(!ClaudeCodeAdapter::candidate_project_dirs(repo_root).empty(),
                                      [&] { return self.resolve_session_file(repo_root, session_id); },
                                      ClaudeCodeAdapter::MAX_SESSION_BYTES);
}

// --- Commit-producer scan ----------------------------------------------------------------------

std::vector<fs::path> ClaudeCodeAdapter::all_session_files(std::optional<double> since) const {
  const fs::path projects = projects_dir();
  std::error_code error;
  if (!fs::is_directory(projects, error)) return {};
  auto entries = sorted_dir_entries(projects);
  if (!entries) return {};
  std::vector<std::pair<double, fs::path>> candidates;
  for (const fs::directory_entry& entry : *entries)
    if (is_dir_following(entry)) collect_transcripts(entry.path(), since, candidates);
  // Sorted before the cut, so when there are more than MAX_SESSIONS_SCANNED transcripts it is the
  // oldest that are left out.
  sort_newest_first(candidates);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < candidates.size() && i < MAX_SESSIONS_SCANNED; ++i)
    paths.push_back(std::move(candidates[i].second));
  return paths;
}

// The working folder a transcript line records ("cwd"), or nullopt.
std::optional<std::string> transcript_line_folder(std::string_view line) {
  // Runs on raw lines, so this search saves a full JSON parse for lines that record no folder.
  if (line.find("\"cwd\"") == std::string_view::npos) return std::nullopt;
  std::string scratch;
  const std::optional<Json> record = core::try_loads(decoded(strip_line(line, scratch)));
  if (!record || !record->is_object()) return std::nullopt;
  return recorded_folder(*record);
}

static ShaSessions answer(hook::sessions_mentioning, const ClaudeCodeAdapter& self, const fs::path& repo_root,
                          const std::vector<std::string>& shas, const ScanOptions& options) {
  return absorb_failure(module_logger(), "Claude Code session scan failed", [&]() -> ShaSessions {
    const ShaMatcher matcher(shas);
    // Without a usable SHA the answer is given before any project folder is listed.
    if (!matcher) return {};
    // Every project folder of the machine is read, but only a session working in this
    // repository can have made or meant its commits.
    const ShaMatcher::FolderCheck folder{transcript_line_folder, repo_root};
    // The file's stem serves as session id; all_session_files lists only names that are a session
    // UUID, so it needs no further check here.
    return scan_session_files(matcher, self.all_session_files(options.since), options, commit_call_time, &folder,
                              [](const fs::path& path) { return std::optional<std::string>(path.stem().string()); });
  });
}

// --- Hook rows and attention ------------------------------------------------------------------

static std::vector<Json> answer(hook::hook_configs, const ClaudeCodeAdapter&) {
  // The pre_commit and pre_push rows share event, matcher and condition, so only phase and command
  // tell them apart. Only the commit_capture row is marked as user level.
  return {
      hook_row("SessionStart", "", std::nullopt, "trelbo rules context --phase session_start --event SessionStart",
               "session_start"),
      hook_row("PreToolUse", "Bash", "Bash(git *)", "trelbo rules context --phase pre_commit --event PreToolUse",
               "pre_commit"),
      hook_row("PreToolUse", "Bash", "Bash(git *)", "trelbo rules context --phase pre_push --event PreToolUse",
               "pre_push"),
      // The enforcement row also sees the file tools, which could rewrite trelbo's own gate files.
      hook_row("PreToolUse", CLAUDE_ENFORCEMENT_MATCHER, std::nullopt,
               "trelbo rules context --event PreToolUse --agent claude-code", "enforcement"),
      hook_row("PostToolUse", "ExitPlanMode", std::nullopt,
               "trelbo ledger mark spec-approved --from-hook --agent claude-code", "auto_mark_spec_approved"),
      hook_row("Notification", "", std::nullopt, "trelbo attention record --from-hook --agent claude-code",
               "attention"),
      hook_row("PostToolUse", "Bash", std::nullopt, COMMIT_CAPTURE_COMMAND, "commit_capture", true),
  };
}

static Json answer(hook::session_start_config, const ClaudeCodeAdapter&) {
  return hook_row("SessionStart", std::nullopt, std::nullopt, "trelbo sync --session-start", "session_sync");
}

static std::optional<AttentionEvent> answer(hook::attention_event, const ClaudeCodeAdapter&, const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const Json* named = core::find(payload, "hook_event_name");
  // "event" is looked at only when "hook_event_name" is missing or empty. A non-empty name of
  // another type, such as a number, is not replaced by it and ends in nullopt.
  const Json* event = truthy(named) ? named : core::find(payload, "event");
  if (!event || !event->is_string() || event->get_ref<const std::string&>() != "Notification") return std::nullopt;
  const Json* message = core::find(payload, "message");
  if (!message || !message->is_string()) return std::nullopt;
  const std::string& text = message->get_ref<const std::string&>();
  if (core::py_strip(text).empty()) return std::nullopt;
  // The lowered copy serves only the word search; the text goes out as received. "Claude needs
  // your permission to use Bash" becomes "permission", "Claude is waiting for your input" becomes
  // "question".
  const std::string lowered = core::py_lower(text);
  const bool permission = lowered.find("permission") != std::string::npos ||
                          lowered.find("approve") != std::string::npos || lowered.find("allow") != std::string::npos;
  return AttentionEvent{permission ? "permission" : "question", text};
}

// --- Detection and skills ---------------------------------------------------------------------

static bool answer(hook::detect, const ClaudeCodeAdapter& self) { return hooks::agent_signalled(self.name()); }

static bool answer(hook::npx_covers_skills, const ClaudeCodeAdapter&, const fs::path& repo_root) {
  const fs::path link_dir = repo_root / ".claude" / "skills";
  const std::optional<fs::path> package = real_path(repo_root / ".agents" / "skills");
  if (!package) return false;
  std::error_code error;
  fs::directory_iterator it(link_dir, error);
  // A missing or unreadable link folder sets `error`, which skips or ends the loop and answers
  // false. The error_code forms are used so that this ordinary case raises no exception.
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const fs::path entry = it->path();
    if (!core::starts_with(entry.filename().string(), "trelbo-")) continue;
    std::error_code test;
    const bool link = it->is_symlink(test);
    // A failed check answers false at once, so the skills are bridged when in doubt. An entry that
    // is no link, or a link whose target is gone, is merely passed over.
    if (test) return false;
    if (!link) continue;
    const bool present = fs::exists(entry, test);
    if (test) return false;
    if (!present) continue;
    std::error_code resolving;
    const fs::path resolved = fs::canonical(entry, resolving);
    if (resolving) continue;
    // One "trelbo-" link that resolves to the package folder or into it is enough; the other
    // entries are not compared.
    if (resolved == *package || is_below(resolved.string(), package->string())) return true;
  }
  return false;
}

static void answer(hook::write_skills, const ClaudeCodeAdapter&, const fs::path& repo_root,
                   const std::vector<Json>& skills) {
  absorb_failure(module_logger(), "Skill distribution to Claude Code failed (best-effort)",
                 [&] { hooks::write_claude_skills(repo_root, skills); });
}

AdapterPtr make_claude_code_adapter() { return std::make_shared<const ClaudeCodeAdapter>(); }

// Each hook is settled here, at compile time: an answer overload that is not visible, or whose
// parameters do not fit, gives no error, and the hook falls back to the base's default. New
// overloads therefore belong above this line.
template class AdapterFor<ClaudeCodeAdapter>;

}  // namespace trelbo::agents
