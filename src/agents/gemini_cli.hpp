#pragma once
// The Gemini CLI adapter.
//
// Gemini CLI names its session in GEMINI_SESSION_ID for the processes it starts
// (hooks and shell commands), and writes its OpenTelemetry records into the file
// named by GEMINI_TELEMETRY_OUTFILE, set per agent process; either way the session
// id is the calling process's own run and the repository is not consulted. Its chat
// files (~/.gemini/tmp/<project>/chats/session-*.jsonl, one record a line, or the
// older one-document session-*.json; one project folder per project root, recorded
// in its `.project_root`) give the telemetry (each model message's tokens), the
// commit-producer scan, and local session notes that carry no measurements: only
// that the session exists and parses.
//
// Detection is GEMINI_CLI=1, which Gemini CLI puts into the environment of every
// command its shell tool runs (hooks/agent_signals.hpp). An API key, the telemetry
// variable and `.gemini/settings.json` live in profiles and home folders and stay
// there when a person commits from a plain terminal, so none of them counts.
//
// Gemini CLI's files are only read; write_skills writes the system's skill folders
// into the repository's `.gemini/skills`. All log lines are at debug level on
// "trelbo.agents.gemini_cli".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base.hpp"
#include "agents/session_notes.hpp"
#include "core/json.hpp"

namespace trelbo::agents {

// The largest agent file read: the outfile is read up to here, a larger chat file
// not at all ("50 MB").
inline constexpr std::uint64_t GEMINI_MAX_FILE_BYTES = 52428800;

inline constexpr std::string_view GEMINI_SESSION_START_COMMAND =
    "trelbo rules context --phase session_start --event SessionStart --agent gemini-cli";

// Gemini CLI runs shell commands with git's hooks switched off (core.hooksPath set
// empty through GIT_CONFIG_* variables), so the attestation check and the commit
// capture run from its own tool hooks instead: the check before a shell call (its
// refusal is Gemini CLI's `deny`), the capture after it.
inline constexpr std::string_view GEMINI_COMMIT_CHECK_CLI = "trelbo attest check --from-hook --agent gemini-cli";
inline constexpr std::string_view GEMINI_COMMIT_CAPTURE_CLI = "trelbo attest add --from-hook --agent gemini-cli";
// Gemini CLI's shell tool, as its tool hooks' matcher names it.
inline constexpr std::string_view GEMINI_SHELL_TOOL = "run_shell_command";

// The capture row's command: trelbo starts only for a payload that mentions git,
// since a commit may be spelled without the word `commit` (`git ci`, `... | xargs
// git`); on Windows the command itself. The check row runs the command on every call.
std::string gemini_git_call_filter(std::string_view cli, std::string_view platform);

// The time (seconds since the epoch) of a chat line's model message when one of its
// tool calls runs a shell command containing "git commit"; nullopt for any other
// line. Lines without that text are not parsed.
std::optional<double> gemini_commit_call_time(std::string_view line);

class GeminiCliAdapter final : public AdapterFor<GeminiCliAdapter> {
 public:
  std::string name() const override { return "gemini-cli"; }
  std::string provider() const override { return "google"; }

  // The first `.gemini/settings.json` that is a regular file, from the working
  // directory (links resolved) up to the file-system root. Throws on a file-system
  // error.
  static std::optional<std::filesystem::path> find_settings();
  // Whether the path, links resolved, is the home directory or lies inside it
  // (compared as text, the separator included). False on any error.
  static bool validate_outfile_path(const std::filesystem::path& path);
  // The session id of the first record that carries a truthy "session.id" in its
  // resource attributes, else in its own attributes; text as written, a number in
  // decimal. The file is read from the start only as far as that record, and never
  // beyond GEMINI_MAX_FILE_BYTES. Throws when the file cannot be read.
  static std::optional<std::string> session_id_from_outfile(const std::filesystem::path& path);
  // The session id a record carries, as above, or nullopt.
  static std::optional<std::string> record_session_id(const core::Json& record);
  // Whether text is a session id the chat lookup accepts: 1 to 128 ASCII letters,
  // digits, ".", "_" or "-", the first a letter or digit.
  static bool is_session_id(std::string_view text);
  // The chat file under ~/.gemini/tmp whose "sessionId" is session_id, in a project
  // folder whose recorded root is the repository (links resolved) or one of its
  // ancestors; nullopt when there is none. Throws when the store cannot be listed.
  std::optional<std::filesystem::path> chat_path(const std::filesystem::path& repo_root,
                                                 const std::string& session_id) const;
  // The session's telemetry from its chat file: the tokens of its model messages
  // (each once, as last written), their count and the last model named; with a
  // commit time (and the commit's name, when known), only up to the message that
  // asked for the call that made that commit. Throws on a file-system error.
  std::optional<AgentTelemetry> chat_telemetry(const std::filesystem::path& repo_root,
                                               const std::optional<std::string>& session_id,
                                               std::optional<double> commit_time, const std::string& commit) const;
};

// Its overrides are instantiated in gemini_cli.cpp.
extern template class AdapterFor<GeminiCliAdapter>;

}  // namespace trelbo::agents
