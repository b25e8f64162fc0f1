#include "commands/ledger_views.hpp"

#include <CLI/CLI.hpp>

#include "agents/registry.hpp"
#include "cli.hpp"
#include "config/local_config.hpp"
#include "core/hook_payload.hpp"
#include "core/json_member.hpp"
#include "commands/cockpit_contract.hpp"
#include "commands/display_helpers.hpp"
#include "core/hash.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "paths.hpp"
#include "services/process_ledger.hpp"
#include "utils/sidecar_lock.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>

namespace trelbo::commands {
namespace ledger_views {
namespace {

namespace fs = std::filesystem;
namespace ledger = services;

constexpr std::string_view PLAN_APPROVAL_TOOL = "ExitPlanMode";
constexpr std::size_t SOURCE_CAP = 200;

bool is_plain_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A run of decimal digits is the number it denotes ("007" is 7); a run too long for an
// integer keeps its digits, so no evidence is silently changed.
Json evidence_value(std::string_view value) {
  if (!is_plain_digits(value)) return std::string(value);
  long long number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) return std::string(value);
  return number;
}

using core::member;

// The value, or an empty map when it counts as empty; a value that is set but no
// map passes, for the caller to refuse.
const Json& value_or_empty_map(const Json& value) {
  static const Json empty = Json::object();
  return core::py_truthy(value) ? value : empty;
}

}  // namespace

Json parse_evidence(const std::vector<std::string>& pairs) {
  Json evidence = Json::object();
  for (const std::string& pair : pairs) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw cli::BadParameter("evidence must be key=value, got " + core::py_repr(pair));
    }
    evidence[pair.substr(0, equals)] = evidence_value(std::string_view(pair).substr(equals + 1));
  }
  return evidence;
}

void require_bypass_evidence(std::string_view kind, const Json& evidence) {
  if (kind != "bypassed-control") return;
  std::string missing;
  for (const char* key : {"control", "reason"}) {
    const Json& value = member(evidence, key);
    if (!core::py_strip(value.is_null() ? std::string() : core::py_str(value)).empty()) continue;
    missing += (missing.empty() ? "" : " and ") + std::string("--evidence ") + key + "=...";
  }
  if (missing.empty()) return;
  throw cli::Failure("bypassed-control needs " + missing +
                     "\n  e.g. trelbo ledger mark bypassed-control"
                     " --evidence control=tests --evidence reason=\"flaky suite, tracked in #412\"");
}

std::vector<std::string> plan_approval_tools() {
  std::vector<std::string> tools{std::string(PLAN_APPROVAL_TOOL)};
  for (const agents::AdapterPtr& adapter : agents::iter_adapters()) {
    for (const Json& row : adapter->get_hook_configs()) {
      if (core::get_string(row, "phase") != "auto_mark_spec_approved") continue;
      for (const std::string& name : core::py_split(core::get_string(row, "matcher"), "|")) {
        if (!name.empty() && std::find(tools.begin(), tools.end(), name) == tools.end()) tools.push_back(name);
      }
    }
  }
  return tools;
}

std::optional<Json> enrich_from_hook(std::string_view kind, const Json& payload, const Json& evidence) {
  if (kind != "spec-approved") return std::nullopt;
  if (!payload.is_object()) throw std::invalid_argument("hook payload is not a mapping");
  const Json& tool_input = value_or_empty_map(member(payload, "tool_input"));
  const Json& tool_name = member(payload, "tool_name");
  if (!tool_name.is_string()) return std::nullopt;
  const std::vector<std::string> tools = plan_approval_tools();
  if (std::find(tools.begin(), tools.end(), tool_name.get<std::string>()) == tools.end()) return std::nullopt;
  if (!tool_input.is_object()) throw std::invalid_argument("tool_input is not a mapping");
  auto usable_plan = [](const Json& value) {
    return value.is_string() && !core::py_strip(value.get<std::string>()).empty();
  };
  // Claude Code sends an empty tool_input and hands the approved plan back in the
  // tool's response; other agents put it in the tool's input.
  const Json* plan = &member(tool_input, "plan");
  if (!usable_plan(*plan)) plan = &member(member(payload, "tool_response"), "plan");
  if (!usable_plan(*plan)) return std::nullopt;

  Json enriched = evidence;
  if (!enriched.contains("source")) enriched["source"] = core::py_slice(tool_name.get<std::string>(), 0, SOURCE_CAP);
  enriched["plan_hash"] = core::sha256_hex(plan->get<std::string>());
  return Json{{"kind", std::string(kind)}, {"evidence", std::move(enriched)}};
}

bool duplicate_at_head(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                       const Json& evidence) {
  const std::vector<Json> records = ledger::read(repo_root, slug);
  if (records.empty()) return false;
  const Json& data = value_or_empty_map(member(records.back(), "data"));
  if (!data.is_object()) throw std::invalid_argument("the last ledger record's data is not a mapping");
  if (member(data, "kind") != kind || kind != "spec-approved") return false;
  const Json& head_evidence = value_or_empty_map(member(data, "evidence"));
  if (!head_evidence.is_object()) throw std::invalid_argument("the last ledger record's evidence is not a mapping");
  const Json& head_hash = member(head_evidence, "plan_hash");
  return core::py_truthy(head_hash) && head_hash == member(evidence, "plan_hash");
}

}  // namespace ledger_views

namespace {

namespace fs = std::filesystem;
namespace ledger = services;
using core::Json;

constexpr const char* GROUP_HELP =
    "Record and inspect the process ledger for in-flight changes.\n"
    "\n"
    "Milestone kinds \u2014 how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    wave-verified     a wave of a broken-down spec completed\n"
    "    review-round      one round of review happened (--round, monotonic)\n"
    "    review-clean      a review round found nothing blocking\n"
    "    tests-run         a test command ran (evidence: cmd, exit)\n"
    "    dod-checked       definition of done verified\n"
    "    sealed            the change closed at a commit\n"
    "    released          shipped\n"
    "\n"
    "Milestone kinds \u2014 what an auditor asks about the session:\n"
    "    bypassed-control  a gate, test run or attestation was skipped, and why\n"
    "                      (requires --evidence control= and --evidence reason=)\n"
    "    human-approved    a human approved the CHANGE (not just the plan)\n"
    "    rules-evaluated   rules evaluated, with per-rule outcomes\n"
    "    scope-changed     work moved outside its declared scope\n"
    "    gate-yield        the harness blocked until a gate was satisfied\n"
    "\n"
    "Examples:\n"
    "    trelbo ledger mark review-clean --round 2\n"
    "    trelbo ledger mark spec-approved --ref .trelbo/changes/my-change/design.md\n"
    "    trelbo ledger mark bypassed-control --evidence control=tests --evidence reason=\"flaky suite, tracked in #412\"\n"
    "    trelbo ledger mark human-approved --evidence by=Maria --evidence via=\"PR review\"\n"
    "    trelbo ledger show --verify";

// The chain is a tamper-evidence aid, not a signature: say so where people verify it.
constexpr const char* SHOW_HELP =
    "Raw ledger records for a change (forensic view).\n"
    "\n"
    "--verify recomputes every record's hash and link to the one before. It shows that\n"
    "no record was changed, dropped or inserted without rewriting all that follow it.\n"
    "The chain holds no secret key: a rewrite that recomputes every later hash still\n"
    "verifies, so it does not prove who wrote the ledger.";

struct MarkArgs {
  std::string kind;
  std::optional<std::string> slug;
  std::optional<std::string> ref;
  std::optional<long long> round;
  std::vector<std::string> evidence;
  bool from_hook = false;
  std::optional<std::string> agent;
  bool as_json = false;
};

struct ShowArgs {
  std::optional<std::string> slug;
  std::optional<long long> limit;
  bool verify = false;
  bool as_json = false;
};

struct ProcessArgs {
  std::optional<std::string> slug;
  bool as_json = false;
};

// An empty option value counts as not given.
std::optional<std::string> given(const std::optional<std::string>& value) {
  return value && !value->empty() ? value : std::nullopt;
}

// One record as the run's JSON answer.
void print_json_line(const Json& record) { emit_data(record); }

// The session id stored with a milestone when the payload carried none: the named
// (or detected) agent's current session. Never fails.
std::optional<std::string> adapter_session_id(const fs::path& root, const std::optional<std::string>& agent) {
  try {
    const agents::AdapterPtr adapter = agent ? agents::get_adapter_by_name(*agent) : agents::detect_active_agent();
    return adapter ? adapter->get_session_id(root) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

ledger::MarkOptions mark_options(const MarkArgs& args, const Json& evidence, const std::string& provenance) {
  return ledger::MarkOptions{.ref = args.ref,
                             .round = args.round,
                             .evidence = evidence.empty() ? std::nullopt : std::optional<Json>(evidence),
                             .agent = given(args.agent),
                             .session_id = std::nullopt,
                             .provenance = provenance};
}

// --- mark, hook mode ---------------------------------------------------------------

bool loops_switched_off(const fs::path& root) {
  const Json config = config::load_local_config(root);
  const Json& harness = ledger_views::member(config, "harness");
  return harness.is_object() && ledger_views::member(harness, "loops") == false;
}

std::optional<Json> mark_from_hook(MarkArgs args) {
  const fs::path root = core::get_repo_root();
  if (loops_switched_off(root)) return std::nullopt;
  const Json payload = core::read_hook_payload();
  std::optional<std::string> payload_session;
  if (payload.is_object() && ledger_views::member(payload, "session_id").is_string()) {
    payload_session = payload["session_id"].get<std::string>();
  }
  Json evidence = ledger_views::parse_evidence(args.evidence);
  ledger_views::require_bypass_evidence(args.kind, evidence);
  if (payload.is_null()) return std::nullopt;
  const std::optional<Json> enriched = ledger_views::enrich_from_hook(args.kind, payload, evidence);
  if (!enriched) return std::nullopt;
  args.kind = (*enriched)["kind"].get<std::string>();
  evidence = (*enriched)["evidence"];

  ledger::MarkOptions options = mark_options(args, evidence, "harness");
  const ledger::ResolveOptions identity{
      .explicit_slug = given(args.slug), .session_id = payload_session, .agent = given(args.agent)};
  std::optional<std::string> slug = ledger::resolve_session_slug(root, identity);
  if (!slug) {
    // Refuse before a change is opened for a milestone that cannot be written.
    ledger::milestone_data(root, "", args.kind, options);
    slug = ledger::bind_session_slug(root, identity);
  }
  if (!slug) return std::nullopt;
  // Two runs for one event must append once: the head check and the append hold
  // the ledger's lock together (the append re-enters it).
  return utils::locked(paths::ledger_jsonl(root, *slug), [&](bool) -> std::optional<Json> {
    if (ledger_views::duplicate_at_head(root, *slug, args.kind, evidence)) return std::nullopt;
    options.session_id = payload_session ? payload_session : adapter_session_id(root, given(args.agent));
    return ledger::mark_milestone(root, *slug, args.kind, options);
  });
}

// --- mark, manual mode ---------------------------------------------------------------

std::string manual_slug(const fs::path& root, const MarkArgs& args, const ledger::MarkOptions& options) {
  if (auto slug = ledger::resolve_slug(root, {.explicit_slug = given(args.slug), .allow_mint = false})) return *slug;
  const std::vector<std::string> in_flight = ledger::in_flight_slugs(root);
  if (!in_flight.empty()) {
    throw cli::Failure("multiple changes in flight (" + core::join(in_flight, ", ") + ") \u2014 pass --slug");
  }
  ledger::milestone_data(root, "", args.kind, options);
  return ledger::resolve_slug(root, {.allow_mint = true}).value();
}

struct Marked {
  std::string slug;
  Json record;
};

Marked mark_by_hand(const MarkArgs& args) {
  const fs::path root = core::get_repo_root();
  try {
    const Json evidence = ledger_views::parse_evidence(args.evidence);
    ledger_views::require_bypass_evidence(args.kind, evidence);
    ledger::MarkOptions options = mark_options(args, evidence, "self");
    const std::string slug = manual_slug(root, args, options);
    options.session_id = adapter_session_id(root, given(args.agent));
    return {slug, ledger::mark_milestone(root, slug, args.kind, options)};
  } catch (const cli::UsageError&) {
    throw;
  } catch (const cli::Failure&) {
    throw;
  } catch (const std::exception& e) {
    display::error("ledger mark failed: " + core::escape_markup(e.what()));
    throw cli::Exit{1};
  }
}

void mark(const MarkArgs& args) {
  if (args.from_hook) {
    // A hook never disturbs the agent: whatever happens, exit 0 with nothing but
    // the record (when asked for) on standard output.
    display::end_json_answer_quietly_when_empty();
    if (hook_row_held_by_stash()) return;
    write_from_hook("ledger mark " + core::strip_control(args.kind), [&] {
      if (const std::optional<Json> record = mark_from_hook(args); record && args.as_json) print_json_line(*record);
    });
    return;
  }
  const Marked marked = mark_by_hand(args);
  // Printed after the milestone is recorded and outside the failure report: a
  // retry after a "failed" mark would append it twice.
  if (args.as_json) {
    print_json_line(marked.record);
  } else {
    display::success("[" + core::escape_markup(marked.slug) + "] " + core::escape_markup(args.kind) + " recorded (seq " +
                     core::py_str(ledger_views::member(marked.record, "seq")) + ")");
  }
}

// --- show and process ----------------------------------------------------------------

// The change `--slug` names, else the one this session or the repository is bound
// to, else the only one in flight; otherwise the "no active change" error, exit 1.
std::string resolve_or_fail(const fs::path& root, const std::optional<std::string>& slug) {
  // A slug of another form names no ledger: it reads as an empty one.
  if (given(slug)) return *slug;
  if (auto found = ledger::resolve_slug(root, {.explicit_slug = given(slug), .allow_mint = false})) return *found;
  std::string message = "no active change";
  const std::vector<std::string> in_flight = ledger::in_flight_slugs(root);
  if (!in_flight.empty()) message += " \u2014 in flight: " + core::join(in_flight, ", ");
  // A ledger that cannot be read is a change all the same: its file is the cause.
  const auto unreadable = ledger::unreadable_ledgers(root);
  for (const auto& [path, what] : unreadable)
    message += " \u2014 " + path.lexically_relative(root).generic_string() + " is no ledger file (" + what +
               "): replace it with a regular file or remove it";
  display::error(core::escape_markup(message));
  if (in_flight.empty() && unreadable.empty())
    display::console().print(
        "  [dim]A change starts with [bold]trelbo spec new[/bold], or at the first milestone an agent's hook "
        "records.[/dim]",
        {.to_err = true});
  throw cli::Exit{1};
}

// Where the listing starts: the last N records for a limit N, every record after the
// first k for a limit of -k, every record for none or 0.
std::size_t first_shown(std::optional<long long> limit, std::size_t count) {
  if (!limit || *limit == 0) return 0;
  if (*limit > 0) return count - std::min(count, static_cast<std::size_t>(*limit));
  return std::min(count, static_cast<std::size_t>(-(*limit + 1)) + 1);
}

std::string piece(const Json& value) { return core::escape_markup(core::py_str_json_form(value)); }

std::string record_line(const Json& record) {
  const Json& data = ledger_views::value_or_empty_map(ledger_views::member(record, "data"));
  const Json& evidence = ledger_views::value_or_empty_map(ledger_views::member(data, "evidence"));
  std::vector<std::string> parts;
  parts.push_back("#" + piece(ledger_views::member(record, "seq")));
  parts.push_back(record.is_object() && record.contains("ts") ? piece(record["ts"]) : "?");
  const Json& kind = ledger_views::member(data, "kind");
  parts.push_back(piece(core::py_truthy(kind) ? kind : ledger_views::member(record, "event")));
  if (const Json& round = ledger_views::member(data, "round"); !round.is_null()) parts.push_back("round=" + piece(round));
  if (const Json& ref = ledger_views::member(data, "ref"); core::py_truthy(ref)) parts.push_back(piece(ref));
  if (const Json& cmd = ledger_views::member(evidence, "cmd"); core::py_truthy(cmd)) parts.push_back("`" + piece(cmd) + "`");
  if (const Json& exit = ledger_views::member(evidence, "exit"); !exit.is_null()) parts.push_back("exit=" + piece(exit));
  return "  [dim]" + std::string(display::GLINT) + "[/dim] " + core::join(parts, "  ");
}

// A --slug that names no change ends the run saying so, instead of an empty listing.
void require_known_slug(const fs::path& root, const std::string& slug) {
  if (!ledger::is_valid_slug(slug)) {
    display::error("invalid slug: " + core::escape_markup(core::py_repr(slug)));
    throw cli::Exit{1};
  }
  std::error_code missing;
  if (fs::exists(paths::ledger_jsonl(root, slug), missing)) return;
  const std::vector<std::string> in_flight = ledger::in_flight_slugs(root);
  if (std::find(in_flight.begin(), in_flight.end(), slug) != in_flight.end()) return;
  display::error("no ledger for change " + core::escape_markup(core::py_repr(slug)));
  throw cli::Exit{1};
}

std::string line_numbers(const std::vector<std::size_t>& numbers) {
  std::vector<std::string> texts;
  for (std::size_t number : numbers) texts.push_back(std::to_string(number));
  return core::join(texts, ", ");
}

// Two passes over the ledger, neither holding it: the first checks the chain (or only
// counts) so the verdict can come first, the second prints the records asked for.
void show(const ShowArgs& args) {
  const fs::path root = core::get_repo_root();
  const std::string slug = resolve_or_fail(root, args.slug);
  if (given(args.slug)) require_known_slug(root, slug);
  const ledger::StoredChain chain = ledger::walk_stored_ledger(root, slug, {.verify = args.verify});
  const std::vector<std::size_t>& dropped = chain.unreadable_lines;
  if (!dropped.empty()) {
    display::warning("[" + core::escape_markup(slug) + "] " + std::to_string(dropped.size()) +
                     (dropped.size() == 1 ? " line" : " lines") + " cannot be read and " +
                     (dropped.size() == 1 ? "is" : "are") + " left out: line " + line_numbers(dropped));
  }
  if (args.verify && chain.check.ok && !chain.verified()) {
    display::error("[" + core::escape_markup(slug) + "] chain not verified: no line of the ledger can be read");
  } else if (args.verify) {
    const ledger::ChainCheck& check = chain.check;
    if (check.ok) {
      display::success("[" + core::escape_markup(slug) + "] chain verified (" + std::to_string(chain.records) +
                       " records)");
    } else {
      display::error("[" + core::escape_markup(slug) + "] chain BROKEN at seq " +
                     (check.first_bad_seq ? std::to_string(*check.first_bad_seq) : std::string("None")));
    }
  }
  const std::size_t first = first_shown(args.limit, chain.records);
  Json shown = Json::array();
  if (first < chain.records) {
    ledger::walk_stored_ledger(root, slug, {.verify = false, .each = [&](std::size_t index, const Json& record) {
      if (index < first) return;
      if (args.as_json) shown.push_back(record);
      else display::console().print(record_line(record));
    }});
  }
  if (args.as_json) emit_data(Json{{"slug", slug}, {"records", std::move(shown)}});
  // A ledger with nothing in it says so; a limit that leaves nothing to list is silent
  // unless the chain was checked.
  if (!args.as_json && (chain.records == 0 || (args.verify && first == chain.records)))
    display::console().print("  [dim](empty ledger)[/dim]");
}

void process(const ProcessArgs& args) {
  const fs::path root = core::get_repo_root();
  const std::string slug = resolve_or_fail(root, args.slug);
  if (given(args.slug)) require_known_slug(root, slug);
  // The line shows only the counts: the tests and milestones are listed for --json alone.
  std::optional<Json> section = ledger::derive_process_section(root, slug, {.lists = args.as_json});
  Json fields = Json::object();
  fields["has_ledger"] = section.has_value();
  if (section) {
    for (auto& [key, value] : section->items()) fields[key] = std::move(value);
  }
  const ProcessData data = ProcessData::from_map(fields);
  if (args.as_json) {
    emit(data);
    return;
  }
  if (!section) {
    display::console().print("  [dim]no ledger for " + core::escape_markup(slug) + "[/dim]");
    return;
  }
  const Json json = data.to_map();
  const Json& summary = json["ledger"];
  display::console().print("  [dim]" + std::string(display::GLINT) + "[/dim] " + core::escape_markup(slug) +
                           "  records=" + core::py_str(summary["records"]) + "  chain=" +
                           (summary["chain_verified"] == true ? "\u2713" : "\u2717") +
                           "  review_rounds=" + core::py_str(json["review_rounds"]));
}

}  // namespace

void register_ledger(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "ledger", GROUP_HELP);
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  auto mark_args = std::make_shared<MarkArgs>();
  CLI::App* mark_cmd = group->add_subcommand("mark", "Append a validated milestone to the active change's ledger.");
  mark_cmd->add_option("KIND", mark_args->kind)->required();
  mark_cmd->add_option("--slug", mark_args->slug, "Change slug (default: this session's bound change).");
  mark_cmd->add_option("--ref", mark_args->ref, "File this milestone attests to (hash captured).");
  mark_cmd->add_option("--round", mark_args->round, "Review round number (monotonic).")
      ->check(cli::integer())
      ->type_name("INTEGER");
  mark_cmd->add_option("--evidence", mark_args->evidence, "Evidence key=value (repeatable).")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->expected(1);
  mark_cmd->add_flag("--from-hook", mark_args->from_hook, "Hook invocation: read stdin payload, always exit 0.");
  mark_cmd->add_option("--agent", mark_args->agent,
                       "Agent identity (hook rows pass this explicitly; env detection can misattribute when "
                       "several agents share a machine).");
  mark_cmd->add_flag("--json", mark_args->as_json, "Print the appended record as JSON.");
  mark_cmd->callback([mark_args] { mark(*mark_args); });

  auto process_args = std::make_shared<ProcessArgs>();
  CLI::App* process_cmd = group->add_subcommand("process", "Derived process section for a change (cockpit producer).");
  process_cmd->add_option("--slug", process_args->slug, "Change slug (default: active loop binding).");
  process_cmd->add_flag("--json", process_args->as_json, "Emit the versioned process-section contract.");
  process_cmd->callback([process_args] { process(*process_args); });

  auto show_args = std::make_shared<ShowArgs>();
  CLI::App* show_cmd = group->add_subcommand("show", SHOW_HELP);
  show_cmd->add_option("--slug", show_args->slug, "Change slug (default: active loop binding).");
  show_cmd->add_option("--limit", show_args->limit, "Show only the last N records.")
      ->check(cli::integer())
      ->type_name("INTEGER");
  show_cmd->add_flag("--verify", show_args->verify, "Verify the hash chain and report the result.");
  show_cmd->add_flag("--json", show_args->as_json, "The records as versioned JSON: {\"v\": 1, \"data\": {\"slug\": ..., \"records\": [...]}}.");
  show_cmd->callback([show_args] { show(*show_args); });
}

}  // namespace trelbo::commands
