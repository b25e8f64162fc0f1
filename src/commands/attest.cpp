#include "commands/attest.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/base.hpp"
#include "cli.hpp"
#include "commands/display_helpers.hpp"
#include "commands/hook_payloads.hpp"
#include "commands/rule_views.hpp"
#include "config/local_config.hpp"
#include "core/attestation_fields.hpp"
#include "core/clock.hpp"
#include "core/diff_hash.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hook_payload.hpp"
#include "core/regex.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "display/output.hpp"
#include "hooks/scripts.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/commit_gate.hpp"
#include "services/gate_files.hpp"
#include "services/gate_integrity.hpp"
#include "services/hook_installer.hpp"
#include "services/session_setting.hpp"
#include "services/shell_call_commits.hpp"
#include "services/sync_core.hpp"
#include "services/sync_upload.hpp"
#include "utils/git_invocation.hpp"
#include "utils/git_settings.hpp"
#include "utils/soft_fail.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <memory>

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::escape_markup;

// --- The pending attestation -----------------------------------------------------------

constexpr const char* ATTEST_HELP =
    "Create .trelbo/.commit-attestation.yaml from structured flags.\n"
    "\n"
    "Example:\n"
    "    trelbo attest --example\n"
    "    trelbo attest \\\n"
    "      --staged-diff-hash <hash> \\\n"
    "      --model claude-opus-4-6 \\\n"
    "      --summary \"Added rate limiting to auth endpoints\" \\\n"
    "      --rules '{\"checked\": true, \"applicable\": [\"no-direct-db-access\"]}' \\\n"
    "      --arch-changes '{\"architecture\": {\"elements\": [{\"name\": \"web-api\", \"change\": \"modified\"}]}}'\n"
    "\n"
    "<hash> is the SHA-256 of the staged diff as trelbo computes it (its diff\n"
    "options are pinned, so a plain `git diff --staged | shasum` may differ): a\n"
    "`git commit` without a matching attestation prints the command with it.\n"
    "\n"
    "With --commit <sha> instead of --staged-diff-hash the attestation is for a\n"
    "commit already made (its hash is taken from that commit's patch); attach it\n"
    "with `trelbo attest add --commit <sha>`.\n"
    "\n"
    "Developer identity, agent session id, and telemetry are populated\n"
    "automatically by trelbo post-commit. Don't pass them here.";

struct AttestOptions {
  bool show_example = false;
  std::string staged_diff_hash, agent, provider, model, summary, agent_id, rules, arch_changes, provenance,
      task_type, timestamp, commit;
  bool no_verify = false;
  // Which of the text options were given (an empty text counts as given).
  std::map<std::string, CLI::Option*> given;

  bool has(const std::string& name) const {
    auto at = given.find(name);
    return at != given.end() && at->second->count() > 0;
  }
};

// Ends the run with status 1 after an error line.
[[noreturn]] void refuse(const std::string& markup) {
  display::error(markup);
  throw cli::Exit{1};
}

std::string first16(const std::string& text) { return text.substr(0, 16) + "..."; }

// Every value given on the command line is text the record stores, and a record is
// UTF-8: a value in another encoding (a latin-1 terminal, a script passing raw bytes)
// is refused by the name it came with, before anything is written.
void require_utf8_values(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& value : option->results()) {
      if (!core::is_valid_utf8(value))
        refuse(escape_markup(option->get_name()) + " is not valid UTF-8: give its text in UTF-8");
    }
  }
}

// The option's JSON, or nullopt when it was not given or is empty.
std::optional<Json> json_option(const AttestOptions& options, const std::string& name, const std::string& text) {
  if (!options.has(name) || text.empty()) return std::nullopt;
  try {
    return core::loads(text);
  } catch (const std::exception& e) {
    refuse("Invalid " + name + " JSON: " + escape_markup(e.what()));
  }
}

std::string json_kind(const Json& value) {
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_null()) return "null";
  if (value.is_number()) return "number";
  return "object";
}

void check_provenance(const Json& provenance) {
  if (!provenance.is_object()) refuse("--provenance must be a JSON object, got: " + json_kind(provenance));
  const Json type = provenance.value("type", Json());
  for (std::string_view allowed : core::VALID_PROVENANCE_TYPES) {
    if (type.is_string() && type.get<std::string>() == allowed) return;
  }
  std::string allowed;
  for (std::string_view word : core::VALID_PROVENANCE_TYPES) allowed += (allowed.empty() ? "" : ", ") + std::string(word);
  refuse("provenance.type must be one of " + allowed + ", got: " + escape_markup(core::dumps_default(type)));
}

void set_when_not_empty(Json& record, const char* key, const Json& value) {
  if (core::py_truthy(value)) record[key] = value;
}

// The record in the pending file's key order; empty values are left out.
Json build_record(const AttestOptions& options, const std::optional<Json>& rules,
                  const std::optional<Json>& arch_changes, const std::optional<Json>& provenance) {
  Json record = Json::object();
  record["staged_diff_hash"] = options.staged_diff_hash;
  record["timestamp"] = options.timestamp.empty() ? core::format_utc(core::now()) : options.timestamp;
  record["agent_model"] = options.model;
  set_when_not_empty(record, "agent", options.agent);
  set_when_not_empty(record, "agent_provider", options.provider);
  set_when_not_empty(record, "agent_id", options.agent_id);
  if (provenance) set_when_not_empty(record, "provenance", *provenance);
  set_when_not_empty(record, "task_type", options.task_type);
  if (rules) set_when_not_empty(record, "rules", *rules);
  if (arch_changes && core::py_truthy(*arch_changes)) {
    Json changes = Json::object();
    if (arch_changes->is_object()) {
      for (std::string_view primitive : core::V2_PRIMITIVES) {
        auto at = arch_changes->find(std::string(primitive));
        if (at != arch_changes->end()) changes[std::string(primitive)] = *at;
      }
    }
    record["changes"] = std::move(changes);
  }
  record["summary"] = options.summary;
  return record;
}

void validate(const Json& record) {
  const core::FieldReport report = core::validate_attestation_fields(record);
  for (const std::string& warning : report.warnings) display::warning(escape_markup(warning));
  if (report.errors.empty()) return;
  for (const std::string& error : report.errors) display::error(escape_markup(error));
  throw cli::Exit{1};
}

// Why the staged diff has no hash, and what to do about it.
std::string unhashed_reason(const core::StagedDiffReading& staged) {
  using Outcome = core::StagedDiffReading::Outcome;
  switch (staged.outcome) {
    case Outcome::nothing_staged:
      return "(nothing staged)";
    case Outcome::too_large:
      return "(the staged diff is " + std::to_string(core::MAX_HASHED_DIFF_BYTES / (1024 * 1024)) +
             " MiB or more, too large to hash: commit it in smaller parts, or with " +
             std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 without an attestation)";
    case Outcome::git_failed:
    case Outcome::hashed:
      break;
  }
  const std::string why = staged.git_error.empty() ? std::string() : ": " + core::strip_control(staged.git_error);
  return "(git could not read the staged diff" + why + ")";
}

// What differs, below the two hashes of a mismatch.
void print_mismatch_causes(const fs::path& repo_root, const std::string& given, const std::string& commit = {}) {
  for (const std::string& cause : services::hash_mismatch_causes(repo_root, given, commit))
    display::console().print("  " + cause, {.markup = false});
}

// The run ends when the given hash is not that of what is staged now.
void check_staged_hash(const fs::path& repo_root, const std::string& given) {
  const core::StagedDiffReading staged = core::read_staged_diff(repo_root);
  const std::optional<std::string>& current = staged.hash;
  if (current && *current == given) return;
  if (staged.outcome == core::StagedDiffReading::Outcome::nothing_staged) {
    // Not a mismatch: a hash named by a commit that stages nothing here (an empty
    // commit, or one of some paths that git stages in an index of its own).
    const std::string skip = std::string(hooks::SKIP_ATTESTATION_ENV) + "=1";
    display::error("Nothing is staged, so there is nothing to attest");
    display::console().print("  An empty commit has nothing to attest: commit it waived with " + skip +
                                 " git commit --allow-empty",
                             {.markup = false});
    display::console().print("  A commit of some paths (git commit <paths>): stage exactly those (git add -- <paths>), "
                             "run git commit without paths and attest the hash it names, or commit them waived with " +
                                 skip + " git commit <paths>",
                             {.markup = false});
    throw cli::Exit{1};
  }
  display::error("Diff hash mismatch \u2014 staged changes have changed since hash was computed");
  display::console().print("  Provided: " + escape_markup(first16(given)));
  display::console().print("  Current:  " + escape_markup(current ? first16(*current) : unhashed_reason(staged)));
  if (current) print_mismatch_causes(repo_root, given);
  throw cli::Exit{1};
}

// The hash an attestation for an existing commit carries: that of the commit's
// patch, the one its staging had. A hash given as well must be that one.
std::string commit_patch_hash(const fs::path& repo_root, const std::string& commit, const AttestOptions& options) {
  const std::optional<std::string> patch = core::commit_diff_hash(repo_root, commit);
  if (!patch) refuse("Commit " + commit.substr(0, 12) + " has no patch of its own to attest (a merge, or an empty commit).");
  if (options.has("--staged-diff-hash") && options.staged_diff_hash != *patch) {
    display::error("Diff hash mismatch \u2014 --staged-diff-hash is not the patch hash of commit " +
                   commit.substr(0, 12));
    display::console().print("  Provided: " + escape_markup(first16(options.staged_diff_hash)));
    display::console().print("  Commit:   " + first16(*patch));
    print_mismatch_causes(repo_root, options.staged_diff_hash, commit);
    throw cli::Exit{1};
  }
  return *patch;
}

std::optional<std::string> pending_hash(const fs::path& pending);

// An attested commit keeps its attestation; the refusal names it by its summary.
[[noreturn]] void refuse_attested(const fs::path& repo_root, const std::string& commit, std::string_view after) {
  const std::string summary = core::strip_control(services::attested_summary(repo_root, commit).value_or(""));
  refuse("Commit " + commit.substr(0, 12) + " is attested already" +
         (summary.empty() ? std::string() : " (\u201c" + escape_markup(summary) + "\u201d)") +
         ": an attestation is never replaced by another." + std::string(after));
}


// A pending attestation whose change HEAD already committed, with no hook to file it
// (git's hooks switched off, as in Gemini CLI's shell), is filed under HEAD before a
// new one takes its place: overwriting it would lose it.
void file_attestation_of_head(const fs::path& repo_root) {
  if (!core::exists(paths::commit_attestation(repo_root))) return;
  const std::optional<std::string> written_for = pending_hash(paths::commit_attestation(repo_root));
  const std::optional<core::NamedPatchHash> head = core::head_diff_hash(repo_root);
  if (!written_for || !head || head->hash != *written_for) return;
  try {
    services::process_pending_attestation(repo_root);
  } catch (const std::exception&) {
    // Left in place, it is overwritten as before.
  }
}

void attest(const CLI::App& group, const AttestOptions& options) {
  if (!group.get_subcommands().empty()) return;  // `attest add` runs next
  require_utf8_values(group);
  if (options.show_example) {
    display::console().print(hooks::example_attestation(), {.markup = false});
    return;
  }
  const bool for_commit = options.has("--commit");
  std::vector<std::string> missing;
  for (const char* name : {"--staged-diff-hash", "--model", "--summary"}) {
    if (!options.has(name) && !(for_commit && std::string_view(name) == "--staged-diff-hash")) missing.emplace_back(name);
  }
  if (!missing.empty()) refuse("Missing required flags: " + core::join(missing, ", "));

  const fs::path repo_root = core::get_repo_root();
  AttestOptions written = options;
  std::optional<std::string> full_commit;
  if (for_commit) {
    full_commit = services::resolve_full_sha(repo_root, options.commit);
    if (!full_commit) refuse(escape_markup(options.commit) + ": " + std::string(services::REASON_NO_SUCH_COMMIT));
    if (services::attested_summary(repo_root, *full_commit)) refuse_attested(repo_root, *full_commit, "");
    written.staged_diff_hash = commit_patch_hash(repo_root, *full_commit, options);
  } else {
    check_staged_hash(repo_root, options.staged_diff_hash);
  }
  const std::optional<Json> rules = json_option(options, "--rules", options.rules);
  const std::optional<Json> arch_changes = json_option(options, "--arch-changes", options.arch_changes);
  const std::optional<Json> provenance = json_option(options, "--provenance", options.provenance);
  if (provenance) check_provenance(*provenance);

  const Json record = build_record(written, rules, arch_changes, provenance);
  if (!options.no_verify && core::getenv_or("TRELBO_NO_VERIFY") != "1") validate(record);

  const fs::path path = paths::commit_attestation(repo_root);
  file_attestation_of_head(repo_root);
  std::error_code error;
  // Temporary file and rename: the commit capture never reads a half-written record.
  if (!core::atomic_write(path, pending_attestation_text(record), {}, &error)) {
    refuse("Could not write " + escape_markup(path.string()) + ": " + escape_markup(error.message()));
  }
  display::success("Created " + escape_markup(path.lexically_relative(repo_root).generic_string()));
  if (full_commit) {
    display::info("  Run 'trelbo attest add --commit " + full_commit->substr(0, 7) + "' to attach it to that commit.");
    return;
  }
  display::info("  Run 'git commit' \u2014 the pre-commit hook will verify the hash.");
}

// --- attest add ----------------------------------------------------------------------------

constexpr const char* ADD_HELP =
    "Record a commit an agent session made before trelbo was set up.\n"
    "\n"
    "One call per commit. Which agent, which model, and how many tokens are\n"
    "read from the session's own transcript; subject and date from git. The\n"
    "record is uploaded by the next `trelbo sync`. A commit already recorded\n"
    "WITHOUT telemetry \u2014 attested before its harness had an adapter \u2014 gains\n"
    "it; one that already has telemetry is left alone.\n"
    "\n"
    "Example:\n"
    "    trelbo attest add --commit a81f2c0 --session 3f0c... --task-type bug-fix\n"
    "\n"
    "With only --commit and a pending .trelbo/.commit-attestation.yaml: attach\n"
    "that attestation to a commit already recorded without one (the hook's\n"
    "nudge). The commit's log entry is upgraded in place and re-uploaded; a\n"
    "commit recorded with an attestation keeps it (never replaced).\n"
    "\n"
    "With --from-hook (Claude Code's PostToolUse row, user-level): reads the\n"
    "tool payload from stdin, ignores anything but a `git commit`, records\n"
    "HEAD for the payload's session, and uploads best-effort. Exit 0 always.";

struct AddOptions {
  std::string commit, session_id, task_type, agent;
  bool from_hook = false;
  bool user_level = false;  // accepted for user-level rows; no effect
  CLI::Option* commit_opt = nullptr;
  CLI::Option* session_opt = nullptr;
  CLI::Option* task_type_opt = nullptr;
  CLI::Option* agent_opt = nullptr;
};

std::string short_sha(const std::string& commit, std::size_t length) { return commit.substr(0, length); }

// The staged-diff hash a pending file names, or nullopt when it names none or does
// not parse.
std::optional<std::string> pending_hash(const fs::path& pending) {
  std::optional<std::string> text = core::read_file(pending);
  if (!text) return std::nullopt;
  std::optional<Json> record = services::parse_attestation_yaml(*text);
  if (!record) return std::nullopt;
  const Json* hash = record->contains("staged_diff_hash") ? &(*record)["staged_diff_hash"] : nullptr;
  if (!hash || !hash->is_string() || hash->get<std::string>().empty()) return std::nullopt;
  return hash->get<std::string>();
}

// An attestation stands only for the change it was written for: one whose staged-diff
// hash is not the named commit's patch is refused, with the way to describe that
// commit's own change.
[[noreturn]] void refuse_other_changes(const fs::path& repo_root, const std::string& commit) {
  const std::optional<std::string> written_for = pending_hash(paths::commit_attestation(repo_root));
  const std::string shown = escape_markup(short_sha(commit, 12));
  display::error("The pending attestation was written for other changes: " +
                 (written_for ? "its staged_diff_hash " + escape_markup(first16(*written_for))
                              : std::string("it names no staged_diff_hash, so it")) +
                 " does not match the patch of commit " + shown + ". Nothing was attached; the pending attestation "
                 "was left as it is.");
  display::console().print("  Describe that commit's own change:  trelbo attest --commit " + shown +
                           " --model <model-id> --summary \"<one-line impact>\"  and attach it with this command again");
  throw cli::Exit{1};
}

[[noreturn]] void refuse_nothing_pending(const fs::path& repo_root, const std::string& commit) {
  const std::string shown = escape_markup(commit);
  display::error("Nothing to attach to " + shown + ": there is no pending attestation (" +
                 paths::commit_attestation(repo_root).lexically_relative(repo_root).generic_string() + ")");
  display::console().print("  Write one for that commit:  trelbo attest --commit " + shown +
                           " --model <model-id> --summary \"<one-line impact>\"  and attach it with this command again");
  display::console().print("  Or record an agent session's commit:  trelbo attest add --commit " + shown +
                           " --session <session-id> --task-type <type>");
  throw cli::Exit{1};
}

void attach(const fs::path& repo_root, const AddOptions& options) {
  if (!services::resolve_full_sha(repo_root, options.commit))
    refuse(escape_markup(options.commit) + ": " + std::string(services::REASON_NO_SUCH_COMMIT));
  if (!core::exists(paths::commit_attestation(repo_root))) refuse_nothing_pending(repo_root, options.commit);
  const services::BackfillResult result = services::attach_pending_attestation(repo_root, options.commit);
  if (result.reason == services::REASON_ALREADY_ATTESTED)
    refuse_attested(repo_root, result.commit, " The pending attestation was left as it is.");
  if (result.reason == services::REASON_OTHER_CHANGES) refuse_other_changes(repo_root, result.commit);
  if (!result.written) refuse(escape_markup(options.commit) + ": " + escape_markup(result.reason));
  display::success("Attached attestation to " + short_sha(result.commit, 12));
}

void backfill(const fs::path& repo_root, const AddOptions& options) {
  const services::BackfillResult result =
      services::record_backfill(repo_root, options.commit, options.session_id, options.task_type);
  const std::string sha = short_sha(result.commit, 12);
  if (result.written && result.enriched) {
    display::success("Enriched " + sha + " with that session's " +
                     (result.tokens ? "telemetry" : "identity (no token counts in that transcript)"));
  } else if (result.written) {
    display::success("Recorded " + sha + " (" + escape_markup(options.task_type) + ")" +
                     (result.tokens ? "" : " \u2014 no token counts in that transcript"));
  } else if (result.reason == services::REASON_ALREADY_RECORDED) {
    display::info(sha + " already recorded");
  } else {
    refuse(escape_markup(options.commit) + ": " + escape_markup(result.reason));
  }
}

void add(const AddOptions& options) {
  if (options.from_hook) {
    add_from_hook(options.agent_opt->count() ? std::optional<std::string>(options.agent) : std::nullopt);
    return;
  }
  if (options.agent_opt->count()) throw cli::UsageError("--agent is only for hook rows (with --from-hook)");
  const fs::path repo_root = core::get_repo_root();
  const bool attaching = options.commit_opt->count() && !options.commit.empty() && !options.session_opt->count() &&
                         !options.task_type_opt->count();
  if (attaching) return attach(repo_root, options);
  std::vector<std::string> missing;
  for (const auto& [name, option] : {std::pair{"--commit", options.commit_opt}, std::pair{"--session", options.session_opt},
                                     std::pair{"--task-type", options.task_type_opt}}) {
    if (!option->count()) missing.emplace_back(name);
  }
  if (!missing.empty()) throw cli::UsageError("Missing required options: " + core::join(missing, ", "));
  backfill(repo_root, options);
}

// --- The hook entry ---------------------------------------------------------------------

constexpr long long FRESH_HEAD_SECONDS = 1800;
constexpr double HOOK_UPLOAD_BUDGET = 5.0;
constexpr const char* UPLOAD_WHAT = "attestation upload from the commit hook";

const core::Regex& git_commit_re() {
  static const core::Regex pattern(R"(\bgit\b.*\bcommit\b)");
  return pattern;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto at = object.find(key);
  return at == object.end() ? nullptr : &*at;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The shell tools whose calls can commit: Claude Code's and Codex CLI's "Bash",
// Gemini CLI's "run_shell_command".
bool is_shell_tool(const std::optional<std::string>& name) { return name == "Bash" || name == "run_shell_command"; }

std::optional<std::string> shell_command(const Json& payload) {
  if (!is_shell_tool(text_member(payload, "tool_name"))) return std::nullopt;
  const Json* input = member(payload, "tool_input");
  return input ? text_member(*input, "command") : std::nullopt;
}

bool tool_failed(const Json& payload) {
  const Json* response = member(payload, "tool_response");
  if (!response || !response->is_object()) return false;
  const Json* interrupted = member(*response, "interrupted");
  if (interrupted && interrupted->is_boolean() && interrupted->get<bool>()) return true;
  for (const char* key : {"exit_code", "exitCode"}) {
    const Json* code = member(*response, key);
    if (code && code->is_number_integer() && code->get<long long>() != 0) return true;
  }
  // Gemini CLI names what went wrong in "error".
  const std::optional<std::string> error = text_member(*response, "error");
  return error && !error->empty();
}

// What the tool printed, when the payload carries it: the commit's own summary line
// ("[main 1a2b3c4] ...") names the commit it made.
std::optional<std::string> tool_output(const Json& payload) {
  const Json* response = member(payload, "tool_response");
  if (!response || !response->is_object()) return std::nullopt;
  std::optional<std::string> out = text_member(*response, "stdout");
  std::optional<std::string> err = text_member(*response, "stderr");
  // Gemini CLI hands back what the shell printed as the text shown to the user, and
  // leaves it empty when nothing was printed (`git commit -q`): that is no output.
  if (!out && !err) {
    out = text_member(*response, "returnDisplay");
    if (out && out->empty()) out.reset();
  }
  if (!out && !err) return std::nullopt;
  return out.value_or("") + "\n" + err.value_or("");
}

std::optional<long long> parse_seconds(std::string_view text) {
  std::string trimmed = core::py_strip(text);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.erase(0, 1);
  long long value = 0;
  auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) return std::nullopt;
  return value;
}

bool within(double age, double limit) { return age >= 0 && age <= limit; }

struct HeadFacts {
  std::string sha;
  std::optional<long long> committed;  // committer time
  std::optional<long long> reflogged;  // when HEAD's newest reflog entry was written
  std::string reflog_subject;           // "commit: ...", "commit (amend): ...", "checkout: ..."
};

// One git run: HEAD's committer time, and its newest reflog entry (when there is a
// reflog) with the time git wrote it.
HeadFacts head_facts(const fs::path& repo_root) {
  HeadFacts facts;
  std::string line = services::git_output({"log", "-g", "-1", "--date=unix", "--format=%H%x00%ct%x00%gd%x00%gs", "HEAD"},
                                          repo_root);
  std::vector<std::string> fields = core::py_split(line, std::string_view("\0", 1));
  if (fields.size() == 4) {
    facts.sha = fields[0];
    facts.committed = parse_seconds(fields[1]);
    auto open = fields[2].find("@{");
    if (open != std::string::npos && fields[2].back() == '}')
      facts.reflogged = parse_seconds(fields[2].substr(open + 2, fields[2].size() - open - 3));
    facts.reflog_subject = fields[3];
    return facts;
  }
  // No reflog (switched off, or a fresh clone): HEAD itself.
  line = services::git_output({"log", "-1", "--format=%H%x00%ct", "HEAD"}, repo_root);
  fields = core::py_split(line, std::string_view("\0", 1));
  if (fields.size() == 2) {
    facts.sha = fields[0];
    facts.committed = parse_seconds(fields[1]);
  }
  return facts;
}

bool head_is_fresh(const HeadFacts& head, double now) {
  return head.committed && within(now - static_cast<double>(*head.committed), FRESH_HEAD_SECONDS);
}

// True when the output holds git's summary line of the commit it just made,
// "[main 1a2b3c4] subject" ("[main (root-commit) 1a2b3c4] ...", "[detached HEAD
// 1a2b3c4] ..."), naming HEAD.
bool output_names_commit(std::string_view output, const std::string& head) {
  for (std::string_view line : core::py_splitlines(output)) {
    if (line.empty() || line.front() != '[') continue;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    std::string_view inside = line.substr(1, close - 1);
    std::string_view abbreviation = inside.substr(inside.rfind(' ') == std::string_view::npos ? 0 : inside.rfind(' ') + 1);
    if (abbreviation.size() >= agents::MIN_SHA_PREFIX && abbreviation.size() <= head.size() &&
        core::py_lower(abbreviation) == head.substr(0, abbreviation.size())) {
      return true;
    }
  }
  return false;
}

// Evidence that this shell call made HEAD, so that a command that only mentions a
// commit (`git log --grep commit`, `echo "git commit"`, `git commit --dry-run`) does
// not claim someone else's. When the payload carries the call's output, that output
// must hold git's summary line for HEAD; when the repository keeps a reflog, HEAD's
// newest entry must also be a commit written within the producer window. A payload
// without output (`git commit -q` gives none either) is credited on the reflog alone.
bool made_by_this_call(const HeadFacts& head, const Json& payload, double now) {
  const std::optional<std::string> output = tool_output(payload);
  if (output && !output_names_commit(*output, head.sha)) return false;
  if (head.reflogged) {
    return core::starts_with(head.reflog_subject, "commit") &&
           within(now - static_cast<double>(*head.reflogged), agents::PRODUCER_WINDOW_SECONDS);
  }
  return output.has_value();
}

enum class Pending { none, for_head, for_other_changes, unreadable };

// The pending file is filed under HEAD only when its hash is that of HEAD's patch; one
// written for the next commit stays where it is. One that does not parse is handed to
// the capture, which moves it aside and records the commit without it.
Pending pending_for(const fs::path& repo_root, const std::string& head) {
  const fs::path path = paths::commit_attestation(repo_root);
  if (!core::exists(path)) return Pending::none;
  std::optional<std::string> text = core::read_file(path);
  if (!text || !services::parse_attestation_yaml(*text)) return Pending::unreadable;
  std::optional<std::string> written_for = pending_hash(path);
  if (written_for && core::commit_diff_hash(repo_root, head) == written_for) return Pending::for_head;
  return Pending::for_other_changes;
}

void upload_soft_fail(const fs::path& repo_root) {
  utils::soft_fail(
      UPLOAD_WHAT,
      [&repo_root] {
        auto budget = protocol::network_budget(HOOK_UPLOAD_BUDGET);
        const services::SessionSetting session = services::resolve_session({.repo_root = repo_root});
        if (!session.connected()) return;
        services::upload_attestations(session.api_key, session.api_url, repo_root, paths::attestations_dir(repo_root),
                                      session.project_id);
      },
      {.audible = false});
}

std::string nudge_text(const std::string& commit) {
  const std::string short_id = short_sha(commit, 7);
  return "trelbo recorded commit " + short_id + " without an attestation. Attest it with `trelbo attest --commit " +
         short_id + " --model <model> --summary '<one-line impact>'`, then run `trelbo attest add --commit " + short_id +
         "` to attach it. Skip if this commit was intentionally unattested.";
}

void nudge(const std::vector<std::string>& commits, bool pending_set_aside, const std::optional<std::string>& agent) {
  std::vector<std::string> texts;
  for (const std::string& commit : commits) texts.push_back(nudge_text(commit));
  std::string text = core::join(texts, " ");
  if (pending_set_aside) {
    text += " The pending attestation that was there could not be read; it was moved aside in .trelbo/, not used.";
  }
  if (agent == "gemini-cli") {
    write_hook_payload(render_hook_context("gemini-cli", "AfterTool", text), std::cout);
  } else {
    write_hook_payload(render_hook_context("claude-code", "PostToolUse", text), std::cout);
  }
}

// Whether trelbo is wired into the repository: its local configuration, or its block
// in the git pre-commit hook (`setup ensure` writes no configuration).
bool trelbo_wired(const fs::path& root) {
  if (config::local_config_exists(root)) return true;
  const std::optional<std::string> hook = core::read_file(services::resolve_hooks_dir(root) / "pre-commit", 1 << 20);
  return hook && hook->find(services::TRELBO_MARKER) != std::string::npos;
}

bool pending_unreadable(const fs::path& root) {
  const fs::path path = paths::commit_attestation(root);
  if (!core::exists(path)) return false;
  std::optional<std::string> text = core::read_file(path);
  return !text || !services::parse_attestation_yaml(*text);
}

bool any_waived(const std::vector<services::CommitRun>& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const services::CommitRun& run) { return run.waived; });
}

bool all_waived(const std::vector<services::CommitRun>& runs) {
  return std::all_of(runs.begin(), runs.end(), [](const services::CommitRun& run) { return run.waived; });
}

// Records each commit one shell call made, oldest first: the pending attestation goes
// to the commit whose patch it was written for, and a commit the line waived is
// filed as skipped. When the line holds as many commit runs as the call made commits,
// the n-th commit is the n-th run's; otherwise a waiver anywhere in the line counts
// for each unattested one.
void record_call_commits(const fs::path& root, const std::vector<std::string>& made,
                         const std::vector<services::CommitRun>& runs, const Json& payload,
                         const std::optional<std::string>& agent) {
  const bool unreadable = pending_unreadable(root);
  std::vector<std::string> unattested;
  bool wrote = false;
  for (std::size_t i = 0; i < made.size(); ++i) {
    const bool waived = runs.size() == made.size() ? runs[i].waived : any_waived(runs);
    services::CaptureOptions options;
    options.session_id = text_member(payload, "session_id");
    options.agent = agent;
    options.event = std::string(waived ? services::EVENT_SKIPPED : services::EVENT_UNATTESTED);
    const services::BackfillResult result = services::capture_commit(root, made[i], options);
    if (!result.written) {
      services::complete_partial_telemetry(root, made[i]);
      continue;
    }
    wrote = true;
    if (!result.attested && !waived) unattested.push_back(result.commit);
  }
  if (wrote) {
    try {
      upload_soft_fail(root);
    } catch (const std::exception&) {
      // The upload is a side task; the nudge still follows.
    }
  }
  const bool set_aside = unreadable && !core::exists(paths::commit_attestation(root));
  if (!unattested.empty()) nudge(unattested, set_aside, agent);
}

// Gemini CLI's row before the call noted where HEAD's reflog ended: every commit the
// call made is known. True when the call was dealt with that way.
bool captured_from_call_start(const fs::path& root, const std::string& command,
                              const std::vector<services::CommitRun>& runs, const Json& payload,
                              const std::optional<std::string>& agent) {
  const std::optional<std::string> session = text_member(payload, "session_id");
  if (agent != "gemini-cli" || !session) return false;
  const std::optional<services::GitPlaces> places = services::git_places(root);
  if (!places) return false;
  const std::optional<std::vector<std::string>> made =
      services::commits_since_call_start(root, places->git_dir, *session, command);
  if (!made) return false;
  record_call_commits(root, *made, runs, payload, agent);
  return true;
}

void capture_from_hook(const std::optional<std::string>& agent) {
  // Only a payload that mentions git (a commit, for the rows that see the commit
  // named) can hold a git commit: the large outputs of every other shell call are not
  // even parsed.
  const Json payload = core::read_hook_payload(agent == "gemini-cli" ? "git" : "commit");
  if (!payload.is_object()) return;
  const std::optional<std::string> command = shell_command(payload);
  if (!command) return;
  std::optional<std::string> cwd = text_member(payload, "cwd");
  const fs::path start = cwd && !cwd->empty() ? fs::path(*cwd) : fs::current_path();
  const std::optional<fs::path> root = repo_root_for(start);
  if (!root) return;
  const utils::GitSettings settings(*root);
  const std::vector<services::CommitRun> runs = services::commit_runs(*command, &settings);
  if (runs.empty() && !git_commit_re().contains(*command)) return;
  if (!trelbo_wired(*root)) return;
  if (captured_from_call_start(*root, *command, runs, payload, agent)) return;

  // Without the note: HEAD alone, when this call can be shown to have made it.
  if (tool_failed(payload)) return;
  const double now = core::unix_seconds(core::now());
  const HeadFacts head = head_facts(*root);
  if (!head_is_fresh(head, now) || !made_by_this_call(head, payload, now)) return;

  const Pending pending = pending_for(*root, head.sha);
  const bool waived = any_waived(runs);
  services::CaptureOptions options;
  options.session_id = text_member(payload, "session_id");
  options.agent = agent;
  options.consume_pending = pending == Pending::for_head || pending == Pending::unreadable;
  options.event = std::string(waived ? services::EVENT_SKIPPED : services::EVENT_UNATTESTED);
  const services::BackfillResult result = services::capture_commit(*root, head.sha, options);
  if (!result.written) {
    // Recorded by git's post-commit hook while the call ran, perhaps before the agent
    // had written the usage of the request that made the call; it has by now.
    services::complete_partial_telemetry(*root, head.sha);
    return;
  }
  try {
    upload_soft_fail(*root);
  } catch (const std::exception&) {
    // The upload is a side task; the nudge still follows.
  }
  const bool set_aside = pending == Pending::unreadable && !core::exists(paths::commit_attestation(*root));
  if (!result.attested && !waived) nudge({result.commit}, set_aside, agent);
}

// A commit whose change the same line stages cannot be weighed before the call, when
// the index does not hold it yet: it is refused with the way to commit it checked.
std::optional<services::GateVerdict> staged_in_line_verdict(const std::vector<services::CommitRun>& runs) {
  for (const services::CommitRun& run : runs) {
    if (run.waived || run.staged_by.empty()) continue;
    services::GateVerdict verdict;
    verdict.refused = true;
    verdict.notes = {
        "commit refused: this line stages the change it commits (" + run.staged_by +
            "), and the attestation check can only weigh what is staged before the call.",
        "Stage the change in one call, then attest it and commit it in the next, without -a or paths:",
        "  git commit names the hash that trelbo attest --staged-diff-hash takes.",
        "  (" + std::string(hooks::SKIP_ATTESTATION_ENV) + "=1 git commit ... commits without an attestation)",
    };
    return verdict;
  }
  return std::nullopt;
}

// Gemini CLI's row before a shell call: each commit the shared shell reader finds in
// the line is checked, unless the line hands it the waiver; and where HEAD's reflog
// ends is noted for the capture after the call.
void check_from_hook() {
  // Read whole: a line may spell git without the word (`g\it`, an escape in the JSON).
  bool oversize = false;
  const Json payload = core::read_hook_payload("", &oversize);
  if (oversize) {
    // It may run a commit this check never sees.
    write_hook_payload(Json{{"decision", "deny"},
                            {"reason", "trelbo: this call's hook payload is larger than the " +
                                           std::to_string(core::MAX_HOOK_PAYLOAD_BYTES) +
                                           " bytes a hook reads, so the attestation check could not judge it; "
                                           "make the call smaller."}},
                       std::cout);
    return;
  }
  if (!payload.is_object()) return;
  const std::optional<std::string> command = shell_command(payload);
  if (!command) return;
  std::optional<std::string> cwd = text_member(payload, "cwd");
  const fs::path start = cwd && !cwd->empty() ? fs::path(*cwd) : fs::current_path();
  const std::optional<fs::path> root = repo_root_for(start);
  if (!root) return;
  if (!trelbo_wired(*root)) return;
  const utils::GitSettings settings(*root);
  // One reading of the line, from where it runs, serves the gate-file check and the
  // no-verify row's, as in Claude Code's row.
  utils::HookSkipReader skip_reader(&settings, start);
  std::optional<std::string> stopped;
  // A change to a gate file can switch this check off for the calls after it.
  if (const std::optional<services::gate_files::GateChange> gate = services::gate_files::gate_file_in_shell_line(
          *command, start, &settings, [&](const core::RunCommand& run) { skip_reader.read(run); }, &stopped)) {
    write_hook_payload(
        Json{{"decision", "deny"}, {"reason", "trelbo: " + rule_views::gate_file_reason(gate->file, true, gate->unresolved)}},
        std::cout);
    return;
  }
  // A change no line showed (a file tool's write, a program's), or a commit no check saw.
  if (const auto found = services::gate_integrity::check(*root); !found.empty()) {
    write_hook_payload(
        Json{{"decision", "deny"}, {"reason", "trelbo: " + services::gate_integrity::agent_reason(found, true)}},
        std::cout);
    services::gate_integrity::told_agent(*root, found);
    return;
  }
  // What Claude Code's row would ask about, this check, which cannot ask, refuses;
  // the commit's own verdict follows, for what it needs besides.
  const std::optional<std::string> skip =
      rule_views::hook_skip_refusal(skip_reader.answer(*command, std::move(stopped)));
  const auto refuse_skip = [&] {
    if (skip) write_hook_payload(Json{{"decision", "deny"}, {"reason", *skip}}, std::cout);
  };
  const std::vector<services::CommitRun> runs = services::commit_runs(*command, &settings);
  if (runs.empty()) return refuse_skip();
  // Without a git folder there is no check to run nor a reflog to note.
  const std::optional<services::GitPlaces> places = services::git_places(*root);
  if (!places) return refuse_skip();
  const std::string session = text_member(payload, "session_id").value_or("");
  services::note_call_start(places->git_dir, session, *command);
  services::GateVerdict verdict;
  if (!all_waived(runs)) {
    const std::optional<services::GateVerdict> staged_in_line = staged_in_line_verdict(runs);
    verdict = staged_in_line ? *staged_in_line : services::check_commit_gate(*places);
  }
  if (!verdict.refused && !skip) return;
  // Refused, the call does not run.
  services::forget_call_start(places->git_dir, session);
  std::vector<std::string> lines;
  if (skip) lines.push_back(*skip);
  if (verdict.refused)
    for (const std::string& note : verdict.notes) lines.push_back("trelbo: " + note);
  std::string reason = core::join(lines, "\n");
  if (reason.empty()) reason = "trelbo: commit refused by the attestation check.";
  write_hook_payload(Json{{"decision", "deny"}, {"reason", reason}}, std::cout);
}

constexpr const char* CHECK_HELP =
    "The git pre-commit hook's attestation check: exit 1 refuses the commit. Not meant to be typed.\n"
    "\n"
    "With --from-hook, the agent hook row run before a shell call, for agents whose\n"
    "shell keeps git's own hooks from running (Gemini CLI runs commands with\n"
    "core.hooksPath emptied): reads the tool payload from stdin, finds the git\n"
    "commits the line runs (a waiver counts only when the line hands it to the\n"
    "commit: TRELBO_SKIP_ATTESTATION=1 git commit, or exported before it), runs the\n"
    "same check and, when it refuses, answers the agent's `deny` with the check's\n"
    "message. Exit 0 always.";

}  // namespace

std::string pending_attestation_text(const Json& record) {
  return "---\n" + core::yaml_dump(record, {.sort_keys = false}) + "---\n";
}

std::optional<std::string> pending_attestation_hash(const fs::path& repo_root) {
  return pending_hash(paths::commit_attestation(repo_root));
}

std::optional<fs::path> repo_root_for(const fs::path& start) {
  fs::path candidate = start;
  while (true) {
    const fs::path here = candidate.empty() ? fs::path(".") : candidate;
    std::error_code error;
    if (fs::exists(here / ".git", error)) return here;
    if (candidate.empty()) return std::nullopt;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) return std::nullopt;  // the file-system root
    candidate = parent;
  }
}

void check_commit_from_hook() {
  try {
    check_from_hook();
  } catch (const std::exception&) {
    // A check that cannot run never stops the agent's commit.
  }
  std::cout.flush();
}

void add_from_hook(const std::optional<std::string>& agent) {
  if (hook_row_held_by_stash()) return;
  try {
    capture_from_hook(agent);
  } catch (const std::exception&) {
    // The agent's work must never fail or stall on this hook.
  }
  std::cout.flush();
}

namespace {

// The pre-commit hook's call: the verdict's lines on standard error, and the exit
// status the hook script passes on (1 refuses the commit).
void check_commit() {
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  // The gate's integrity is checked while git reads the staged diff, and told after
  // the verdict; where the check cannot run beside it, after it.
  std::optional<std::vector<std::string>> gate_lines;
  const auto check_gate = [&] { gate_lines = services::gate_integrity::person_lines(services::gate_integrity::check(cwd)); };
  const services::GateVerdict verdict =
      services::check_commit_gate(cwd, error ? std::function<void()>() : std::function<void()>(check_gate));
  for (const std::string& note : verdict.notes) std::cerr << "trelbo: " << note << "\n";
  if (!error && !gate_lines) check_gate();
  for (const std::string& line : gate_lines.value_or(std::vector<std::string>())) std::cerr << "trelbo: " << line << "\n";
  std::cerr.flush();
  if (verdict.refused) throw cli::Exit{1};
}

}  // namespace

void register_attest(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "attest", ATTEST_HELP);
  auto options = std::make_shared<AttestOptions>();
  group->add_flag("--example", options->show_example, "Print the example attestation template and exit.");
  auto text = [&](const char* name, std::string& target, const char* help) {
    // As with the parsers people know, a repeated option takes its last value.
    options->given[name] = group->add_option(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  text("--staged-diff-hash", options->staged_diff_hash, "SHA-256 of staged diff.");
  text("--agent", options->agent,
       "Agent name (e.g. claude-code, cursor, aider). Optional \u2014 sync fills it from the active adapter if omitted.");
  options->given["--agent"]->check(known_agent());
  text("--provider", options->provider,
       "Model provider (e.g. anthropic, openai). Optional \u2014 sync fills it from the active adapter if omitted.");
  text("--model", options->model, "Model ID (e.g. claude-opus-4-6).");
  text("--summary", options->summary, "One-line impact summary.");
  text("--agent-id", options->agent_id, "Optional agent identifier.");
  text("--rules", options->rules, "JSON string: {\"checked\": true, \"applicable\": [...]}.");
  text("--arch-changes", options->arch_changes,
       "JSON string with architecture change primitives. Elements use structured format: {\"architecture\": "
       "{\"elements\": [{\"name\": \"...\", \"change\": \"added|modified|removed\", \"description\": \"...\", "
       "\"fact_changes\": {\"add\": [], \"update\": [], \"remove\": []}}], ...}}");
  text("--provenance", options->provenance,
       "JSON string: {\"type\": \"spec|ticket|bug-fix|ad-hoc\", \"ref\": \"...\"}. Where the request came from.");
  std::vector<std::string> task_types(core::VALID_TASK_TYPES.begin(), core::VALID_TASK_TYPES.end());
  text("--task-type", options->task_type, "What kind of change this is, as opposed to where the request came from.");
  options->given["--task-type"]->check(cli::choice(task_types));
  text("--timestamp", options->timestamp, "ISO 8601 timestamp. Auto-generated if omitted.");
  text("--commit", options->commit,
       "Attest this existing commit instead of the staged changes: the hash is taken from its patch.");
  group->add_flag("--no-verify", options->no_verify, "Skip field validation (hash check still runs).");
  group->callback([group, options] { attest(*group, *options); });

  auto add_options = std::make_shared<AddOptions>();
  CLI::App* add_command = group->add_subcommand("add", ADD_HELP);
  add_options->commit_opt =
      add_command->add_option("--commit", add_options->commit, "Commit sha (short or full) the session made.");
  add_options->session_opt = add_command->add_option("--session", add_options->session_id,
                                                     "The agent session id (transcript id) that made it.");
  add_options->task_type_opt =
      add_command->add_option("--task-type", add_options->task_type, "What kind of change the commit is.")
          ->check(cli::choice(task_types));
  add_command->add_flag("--from-hook", add_options->from_hook,
                        "Hook invocation: read the PostToolUse payload from stdin, record HEAD, always exit 0.");
  add_options->agent_opt = add_command->add_option("--agent", add_options->agent,
                                                   "With --from-hook only: the harness this row was installed for.");
  cli::hide(*add_command->add_flag("--user", add_options->user_level, "Installed at user level (accepted, no effect)."));
  add_command->callback([add_command, add_options] {
    require_utf8_values(*add_command);
    add(*add_options);
  });

  CLI::App* check_command = group->add_subcommand("check", CHECK_HELP);
  cli::hide(*check_command);
  auto from_hook = std::make_shared<bool>(false);
  auto check_agent = std::make_shared<std::string>();
  check_command->add_flag("--from-hook", *from_hook, "Agent hook row: read the tool payload from stdin, exit 0.");
  check_command->add_option("--agent", *check_agent, "With --from-hook only: the harness this row was installed for.");
  check_command->callback([from_hook, check_agent] {
    if (*from_hook) return check_commit_from_hook();
    check_commit();
  });
}

}  // namespace trelbo::commands
