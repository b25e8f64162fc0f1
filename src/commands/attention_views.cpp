#include "commands/attention_views.hpp"
#include "commands/cockpit_contract.hpp"

#include <CLI/CLI.hpp>

#include "agents/registry.hpp"
#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "core/hook_payload.hpp"
#include "core/json.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "services/attention_log.hpp"

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* GROUP_HELP =
    "Record human-needed attention signals.\n"
    "\n"
    "Examples:\n"
    "    trelbo attention record --from-hook --agent claude-code\n"
    "    trelbo attention show";

struct RecordArgs {
  bool from_hook = false;
  std::optional<std::string> agent;
  std::optional<std::string> kind;
  std::optional<std::string> text;
  bool as_json = false;
};

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// The named agent's adapter, or the detected one when no name is given.
agents::AdapterPtr choose_adapter(const std::optional<std::string>& agent) {
  return non_empty(agent) ? agents::get_adapter_by_name(*agent) : agents::detect_active_agent();
}

std::optional<std::string> current_session(const fs::path& root, const std::optional<std::string>& agent) {
  try {
    const agents::AdapterPtr adapter = choose_adapter(agent);
    return adapter ? adapter->get_session_id(root) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// The appended record as the run's JSON answer.
void print_record(const Json& record) { emit_data(record); }

// The cue a hook payload carries, or nullopt when it is none of the agent's.
std::optional<services::attention_log::AppendOptions> cue_from_hook(const RecordArgs& args,
                                                                     std::optional<std::string>& session_id) {
  const Json payload = core::read_hook_payload();
  if (!payload.is_object()) return std::nullopt;
  if (const auto at = payload.find("session_id"); at != payload.end() && at->is_string()) {
    session_id = at->get<std::string>();
  }
  const agents::AdapterPtr adapter = choose_adapter(args.agent);
  if (!adapter) return std::nullopt;
  const std::optional<agents::AttentionEvent> event = adapter->map_attention_event(payload);
  if (!event) return std::nullopt;
  return services::attention_log::AppendOptions{.kind = non_empty(args.kind) ? *args.kind : event->kind,
                                                .text = event->text};
}

std::optional<Json> append_cue(const RecordArgs& args) {
  const fs::path root = core::get_repo_root();
  std::optional<std::string> session_id;
  services::attention_log::AppendOptions cue;
  if (args.from_hook) {
    auto mapped = cue_from_hook(args, session_id);
    if (!mapped) return std::nullopt;
    cue = std::move(*mapped);
  } else {
    cue = {.kind = args.kind.value_or(""), .text = args.text.value_or("")};
  }
  if (cue.text.empty()) {
    if (args.from_hook) return std::nullopt;
    throw cli::Failure("--text is required (non-hook use)");
  }
  if (cue.kind.empty()) cue.kind = "question";
  cue.agent = args.agent;
  cue.session_id = session_id ? session_id : current_session(root, args.agent);
  return services::attention_log::append(root, cue);
}

void record(const RecordArgs& args) {
  if (args.from_hook) {
    // A hook never disturbs the agent: exit 0 whatever happens.
    display::end_json_answer_quietly_when_empty();
    if (hook_row_held_by_stash()) return;
    write_from_hook("attention record", [&] {
      if (const std::optional<Json> appended = append_cue(args); appended && args.as_json) print_record(*appended);
    });
    return;
  }
  std::optional<Json> appended;
  try {
    appended = append_cue(args);
  } catch (const cli::UsageError&) {
    throw;
  } catch (const cli::Failure&) {
    throw;
  } catch (const std::exception& e) {
    display::error("attention record failed: " + core::escape_markup(e.what()));
    throw cli::Exit{1};
  }
  if (appended && args.as_json) print_record(*appended);
}

std::string shown(const Json& record, const char* key, const char* missing) {
  const auto at = record.find(key);
  return core::escape_markup(at == record.end() ? std::string(missing) : core::py_str_json_form(*at));
}

void show(bool as_json) {
  bool any = false;
  Json records = Json::array();
  services::attention_log::for_each_record(core::get_repo_root(), [&](const Json& each) {
    any = true;
    if (as_json) return records.push_back(each);
    display::console().print("  [dim]" + std::string(display::GLINT) + "[/dim] " + shown(each, "created_at", "?") +
                             "  " + shown(each, "kind", "?") + "  " + shown(each, "text", ""));
  });
  if (as_json) emit_data(Json{{"records", std::move(records)}});
  else if (!any) display::console().print("  [dim](no attention records)[/dim]");
}

}  // namespace

void register_attention(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "attention", GROUP_HELP);
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  auto args = std::make_shared<RecordArgs>();
  CLI::App* record_cmd = group->add_subcommand("record", "Append an attention record for a human-needed event.");
  record_cmd->add_flag("--from-hook", args->from_hook, "Hook invocation: read stdin payload, always exit 0.");
  record_cmd->add_option("--agent", args->agent, "Agent identity (hook rows pass this explicitly).");
  record_cmd->add_option("--kind", args->kind,
                         "Attention kind (question|permission|review|task); overrides adapter mapping.");
  record_cmd->add_option("--text", args->text, "Attention text (required for non-hook use).");
  record_cmd->add_flag("--json", args->as_json, "Print the appended record as JSON.");
  record_cmd->callback([args] { record(*args); });

  auto as_json = std::make_shared<bool>(false);
  CLI::App* show_cmd = group->add_subcommand("show", "Show attention records (forensic view).");
  show_cmd->add_flag("--json", *as_json, "The records as versioned JSON: {\"v\": 1, \"data\": {\"records\": [...]}}.");
  show_cmd->callback([as_json] { show(*as_json); });
}

}  // namespace trelbo::commands
