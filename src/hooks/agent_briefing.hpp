#pragma once
// What the coding agents read when a session starts: the managed block in each
// agent's instruction file, the skill files in each agent's skills directory, the
// read side of the `npx skills` install, the agents whose instruction files a folder
// holds, and the project declaration read back from the instruction files. Seeding
// a workspace with all of it, for the agents' adapters too, is
// services/workspace_seeding.hpp.
//
// The instruction files and the skills directories belong to the user and to the
// repository. The writers here change only what the system owns: the block between
// TAG_START and TAG_END (and the whole of `.cursor/rules/trelbo.mdc`), and the
// entries named "trelbo-<slug>" in a skills directory. Every write lands inside the
// folder it was given: links that lead out of it are refused, and links where a
// system-owned entry belongs are replaced, never followed.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace trelbo::hooks {

namespace fs = std::filesystem;
using core::Json;

// --- Agent file map and the managed block -------------------------------------------

struct AgentFile {
  std::string_view agent;
  std::string_view file;  // relative to the folder
};

// Agent key -> instruction file, in the order every listing and first-match search
// keeps. Four agents share AGENTS.md; aider has no instruction file.
inline constexpr std::array<AgentFile, 8> AGENT_FILE_MAP = {{
    {"claude-code", "CLAUDE.md"},
    {"gemini-cli", "GEMINI.md"},
    {"cursor", ".cursor/rules/trelbo.mdc"},
    {"codex", "AGENTS.md"},
    {"opencode", "AGENTS.md"},
    {"windsurf", "AGENTS.md"},
    {"copilot", ".github/copilot-instructions.md"},
    {"devin", "AGENTS.md"},
}};

// The instruction file of an agent key (exact, case-sensitive), or nullopt.
std::optional<std::string_view> agent_instruction_file(std::string_view agent);
bool is_agent_key(std::string_view agent);

inline constexpr std::string_view TAG_START = "<!-- trelbo-start -->";
inline constexpr std::string_view TAG_END = "<!-- trelbo-end -->";
// The heading of the untagged section older releases wrote instead of the block.
inline constexpr std::string_view LEGACY_SECTION_MARKER = "## trelbo System-level Version Control";
// Precedes the block in the Cursor rule file, which the system owns whole.
inline constexpr std::string_view CURSOR_FRONTMATTER =
    "---\n"
    "description: trelbo architecture version control and attestation requirements\n"
    "alwaysApply: true\n"
    "---\n";

// The block text with its "$SCOPE_LINE" placeholder (1,396 characters, one final
// newline).
std::string_view block_template();

// The project id with every character other than ASCII letters, digits, ".", "_"
// and "-" removed, so configuration or platform text cannot inject Markdown or tags.
std::string sanitize_project_id(std::string_view project_id);
// The template with the scope line "Project ID: <id>" filled in, or removed (with
// its empty line) when the id is absent or empty.
std::string render_block(const std::optional<std::string>& project_id);
// TAG_START, newline, content without trailing white space, newline, TAG_END,
// newline.
std::string wrap_in_tags(std::string_view content);

// The managed block of an agent, without tags and without a final newline: the
// rendered template (sanitized project id) followed, for every agent but
// claude-code and opencode, by an empty line and the skills listing. The same inputs
// always give the same characters. Throws std::invalid_argument for a skill record
// that is not a mapping (see generate_skills_section).
std::string generate_agent_briefing(std::string_view agent, const std::optional<std::string>& project_id,
                                    const std::vector<Json>& skills = {});

// Puts the managed block into the agent's instruction file under `folder` and
// answers that file's path. The user's text is kept byte for byte, line ends
// included: an existing block is replaced, else the legacy section is upgraded, else
// the block is appended after one empty line; a missing file is created holding the
// block. `.cursor/rules/trelbo.mdc` is written whole (front matter and block). The
// block takes the line ends the file already uses. The file is replaced atomically
// and only when its content changes, so a second run with the same inputs leaves it
// untouched. Throws std::invalid_argument for an agent key outside AGENT_FILE_MAP
// ("Unknown agent 'aider'. Valid: claude-code, ..."), std::runtime_error when the
// file leads outside the folder through a link, cannot be read, is not UTF-8 or
// cannot be written; nothing is touched before the block has been generated.
fs::path write_agent_briefing(const fs::path& folder, std::string_view agent,
                              const std::optional<std::string>& project_id = std::nullopt,
                              const std::vector<Json>& skills = {});

// The text of an instruction file (`file`, the agent's under a folder) without the
// managed block write_agent_briefing put there: the block taken out, and with it
// the empty line it was appended after, so the user's text is as it was before;
// for `.cursor/rules/trelbo.mdc`, which the system owns whole (`owned_whole`), the
// front matter goes too. Empty when the file held nothing else; nullopt when it
// holds no block or cannot be read as UTF-8 text. Only reads.
std::optional<std::string> text_without_block(const fs::path& file, bool owned_whole);

// --- Skills listing and memories section -----------------------------------------

// "### Available Skills", the hint line, and one "- **<name>** (`<slug>`): <description>"
// line per skill whose slug is safe, in list order; empty for an empty list; no
// final newline. Names and descriptions are kept on their one line and cannot form
// a comment tag or a project declaration, so nothing a skill carries can end the
// managed block or forge one. Throws std::invalid_argument for a record that is not
// a mapping or whose metadata is present but not a mapping.
std::string generate_skills_section(const std::vector<Json>& skills);
// Throws std::invalid_argument, as the listing and the writers do, for a skill record
// that is not a mapping or whose metadata is present but not a mapping.
void check_skill_record(const Json& skill);
// "## Project Memories (from trelbo)", then per memory its heading line
// ("### <name> — category: <category> · source: <agent>") and its content; empty for
// an empty list; no final newline. Throws std::invalid_argument like the listing.
std::string generate_memories_section(const std::vector<Json>& memories);

// --- Skill slugs and skill files ----------------------------------------------------

// A slug that is not text or fails SAFE_SLUG_PATTERN. Callers skip the one skill.
struct UnsafeSlugError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Full match: 1 to 64 characters, lowercase ASCII letters, digits and "-", not
// starting with "-".
inline constexpr std::string_view SAFE_SLUG_PATTERN = "^[a-z0-9][a-z0-9-]{0,63}$";
bool is_safe_slug(std::string_view slug);

// The slug unchanged when it is safe text; otherwise UnsafeSlugError whose message
// opens with `source` ("skill slug 'x/y' fails safe-slug pattern; ...").
std::string validate_slug(const Json& slug, std::string_view source = "skill");
// The safe slug of a skill record: what follows "skill:" in contextType, else the
// top-level slug, else metadata.name, else "unknown" (the last three lowercased,
// blanks as "-"). Throws UnsafeSlugError, or std::invalid_argument for a record that
// is not a mapping or whose metadata is not a mapping.
std::string extract_slug(const Json& skill);
// The first 12 hex digits of the SHA-256 of the content's UTF-8 bytes.
std::string skill_content_hash(std::string_view content);

struct FrontMatter {
  Json fields = Json::object();  // always a mapping
  std::string body;
};
// Splits a leading YAML front matter: the text opens with a "---" line and a later
// "---" line closes it (trailing blanks allowed on both). Then the fields are the
// front matter when it loads as a non-empty mapping (an empty one gives no fields)
// and the body is the rest, stripped. Without such a front matter, or when it does
// not load as a mapping, there are no fields and the body is the text unchanged.
FrontMatter parse_frontmatter(std::string_view content);

// The whole text of a skill file, ending with a newline. Formats: "skill_md" (the
// default; provenance `source: trelbo`, `scope`, `content_hash`, or the record's own
// front matter with `scope` and `content_hash` set), "cursor_mdc", "windsurf", and
// any other name for a plain name/description header. Front matter is written by the
// YAML emitter, so every value is quoted as YAML needs. Throws UnsafeSlugError where
// the text needs the slug and it is unsafe.
std::string build_skill_file(const Json& skill, std::string_view fmt = "skill_md");

// --- Skill directory writers -----------------------------------------------------------

struct SkillDirOptions {
  bool use_subdirs = true;  // "trelbo-<slug>/SKILL.<ext>", else "trelbo-<slug>.<ext>"
  std::string file_ext = "md";
  std::size_t max_size = 100000;  // characters; a longer skill file is not written
  // Remove managed entries of slugs not in the list, when the npx skills package has
  // installed platform skills in the repository.
  bool prune = true;
  // The folder every write must stay inside; unset: two levels above the target
  // directory (the writers' directories are `<agent dir>/skills`).
  std::optional<fs::path> root;
};

// Writes each skill (in list order) as a managed entry of the existing directory
// `target_dir`, rewriting only files whose text changed, then prunes (see
// SkillDirOptions). A skill with an unsafe slug, an invalid record, or a skill whose
// entry cannot be written is reported as a warning on the module logger and
// skipped; the others are still written. A managed entry or skill file that is a
// symbolic link is replaced by a real one; the link's target is never touched.
// Throws std::runtime_error when the target directory is missing or leads outside
// the root.
void write_skill_files_to_dir(const fs::path& target_dir, const std::vector<Json>& skills,
                              std::string_view fmt = "skill_md", const SkillDirOptions& options = {});
// Deletes the flat files "trelbo-<slug>.<file_ext>" older releases wrote into an
// agent's rules directory; links, other files and directories stay.
void cleanup_legacy_trelbo_skill_files(const fs::path& legacy_dir, std::string_view file_ext);

// `.cursor/skills/trelbo-<slug>/SKILL.md`, only when `.cursor` exists (never
// created); also removes the legacy flat files from `.cursor/rules`. Prunes.
void write_cursor_skills(const fs::path& repo_root, const std::vector<Json>& skills);
// The same for `.windsurf` (legacy files "*.md" in `.windsurf/rules`).
void write_windsurf_skills(const fs::path& repo_root, const std::vector<Json>& skills);
// `.agents/skills/trelbo-<slug>/SKILL.md` (created with `.agents` when missing), the
// directory Codex CLI and Devin read and the npx package installs into: adds and
// updates only, never prunes.
void write_agents_skills(const fs::path& repo_root, const std::vector<Json>& skills);
// The adapters' own directories, for their write_skills: `.claude/skills` and
// `.gemini/skills` are created with their parents; `.opencode/skills` only when
// `.opencode` already is a directory (otherwise nothing happens). Each prunes like
// write_skill_files_to_dir. They throw like write_skill_files_to_dir; the adapters
// catch and log.
void write_claude_skills(const fs::path& repo_root, const std::vector<Json>& skills);
void write_gemini_skills(const fs::path& repo_root, const std::vector<Json>& skills);
void write_opencode_skills(const fs::path& repo_root, const std::vector<Json>& skills);

// --- The npx skills install (read only) ---------------------------------------------

// The keys of the `skills` object of `skills-lock.json` at the repository root;
// empty when the file is missing, unreadable, not UTF-8 JSON or of another shape.
std::set<std::string> npx_lock_keys(const fs::path& repo_root);
// (slug, directory) of every entry "trelbo-*" of `.agents/skills` that is a real
// directory (not a link) named by a lock key, in ascending name order.
std::vector<std::pair<std::string, fs::path>> npx_skill_dirs(const fs::path& repo_root);
// The slugs of npx_skill_dirs: empty when the npx package never ran here.
std::set<std::string> installed_platform_slugs(const fs::path& repo_root);
// Whether the npx package serves the agents that read `.agents/skills` (Codex CLI,
// Devin).
bool npx_covers_agents_skills(const fs::path& repo_root);
// One record per vouched directory whose SKILL.md is a regular file of 1 to 100000
// characters that is not only white space: contextType "skill:<slug>", content,
// source "platform", metadata {name, description, category} from its front matter.
// A SKILL.md that is a link, unreadable or not UTF-8 is skipped (the last with a
// warning).
std::vector<Json> read_platform_skills_from_npx(const fs::path& repo_root);

// --- Agent detection ----------------------------------------------------------------

// The agent keys whose instruction file exists in the folder and holds more than
// trelbo's own block, in map order: a file trelbo wrote is no sign of any agent. (Which
// agents this machine uses, and seeding, are services/workspace_seeding.hpp.)
std::vector<std::string> detect_agents(const fs::path& repo_root);
// The agent keys whose instruction file in the folder holds trelbo's block, in map
// order: files sync keeps up to date though they are no sign of an agent.
std::vector<std::string> agents_with_trelbo_block(const fs::path& dir);

// --- Project declaration read-back --------------------------------------------------

// The project id this agent's instruction file declares on a "Project ID:" line in
// its managed block (or anywhere in a file with the legacy section), sanitized like
// the id the block writer writes; nullopt when none, the file is missing or
// unreadable, or the agent is unknown. Never throws.
std::optional<std::string> declared_project_id(const fs::path& target_dir, std::string_view agent);
// The first declaration among the agents' files, in map order.
std::optional<std::string> workspace_declared_project(const fs::path& target_dir);
bool workspace_is_project_linked(const fs::path& target_dir, std::string_view agent);
// The `project_id` of the folder's local configuration as text, or nullopt (also
// for a false value or an unreadable configuration). Never throws.
std::optional<std::string> config_project_id(const fs::path& target_dir);

}  // namespace trelbo::hooks
