/*
 * Keeps a block of guidance and a set of skill files where each coding agent looks for them, and
 * reads both back. write_agent_briefing renders the block, finds the earlier one in the
 * instruction file and splices in the new one; the read-back functions later look for the same
 * tags to learn the project or lift the block out. The skill writers turn records into files
 * through extract_slug and build_skill_file, under names with a common prefix by which pruning and
 * cleanup recognise them. Skills from an npx install are read into records of the same shape, and
 * their presence decides whether pruning runs.
 */
#include "hooks/agent_briefing.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "config/local_config.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"

namespace trelbo::hooks {

namespace {

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.hooks.agent_briefing");
  return instance;
}

// Takes in the blank line after the placeholder, so a block without a project loses both and the
// heading is still followed by exactly one empty line.
constexpr std::string_view SCOPE_PLACEHOLDER = "$SCOPE_LINE\n\n";
// Marks an entry as managed here: pruning, legacy cleanup and the npx scan all pass over names
// that do not begin with it.
constexpr std::string_view SKILL_PREFIX = "trelbo-";
// Counted in characters, not bytes; the reader allows four times as many bytes before it decodes
// and counts.
constexpr std::size_t NPX_SKILL_MAX_CHARS = 100000;

// Holds LF line ends only, because with_line_ends converts the finished block later.
// SCOPE_PLACEHOLDER has to occur in it: render_block replaces the first occurrence without testing
// for a miss.
constexpr std::string_view BLOCK_TEMPLATE =
    "## trelbo\n"
    "\n"
    "$SCOPE_LINE\n"
    "\n"
    "trelbo is the durable memory and rules for every coding agent on this team. What one agent learns "
    "here, every agent inherits, across Claude Code, Cursor, Codex, and the rest. It is kept deduplicated "
    "and current, so what you read is what is true. This is especially helpful for working within complex "
    "systems or organizations where context may span across multiple repositories or teams.\n"
    "\n"
    "### Before you start\n"
    "- `trelbo rules show` \u2014 the constraints and conventions that apply here. Run this first.\n"
    "- `trelbo memory show` \u2014 what other agents already learned: gotchas, decisions and why, "
    "cross-repo rules. Check before you rediscover it.\n"
    "- `trelbo state show -c architecture` \u2014 the system you are plugging into, when a change touches "
    "more than one part of it.\n"
    "\n"
    "All of these are available through the trelbo CLI or the trelbo MCP server; use whichever is closer "
    "to hand.\n"
    "\n"
    "### Save what you learn\n"
    "When you uncover a durable, non-obvious fact, save it so the next agent doesn't start from zero: "
    "`trelbo memory add \"<the fact>\" -n \"<short-name>\"`.\n"
    "- Save: a convention, a gotcha, a decision and why, a cross-repo or team rule.\n"
    "- Skip: today's task, anything clear from the code, secrets or customer data.\n"
    "\n"
    "### Committing\n"
    "If this repo has the trelbo pre-commit hook, it will require you to write an attestation along with "
    "each commit. `trelbo attest --example` shows the format.\n";


// A static object, so that metadata_of can return a reference to it that stays valid after the
// call.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The record's metadata mapping (an empty one when missing or null).
const Json& metadata_of(const Json& record, std::string_view what) {
  // A wrong shape throws, while absent or null metadata counts as empty. Callers therefore read
  // optional keys without checks, but must be ready for the exception on a malformed record.
  if (!record.is_object()) throw std::invalid_argument(std::string(what) + " record is not a mapping");
  auto it = record.find("metadata");
  if (it == record.end() || it->is_null()) return empty_object();
  if (!it->is_object()) throw std::invalid_argument(std::string(what) + " metadata is not a mapping");
  return *it;
}

// Returns a pointer into the object, valid only while the object lives and is not changed. A key
// that holds JSON null still gives a non-null pointer, so callers that treat null as absent test
// for it themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The value as non-empty text, or nullopt for a missing, null or empty value.
std::optional<std::string> nonempty_text(const Json& object, std::string_view key) {
  // Empty text counts as missing, which lets build_skill_file fall back from "source" to "scope"
  // when the first is present but blank.
  const Json* value = member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  std::string text = core::py_str_json_form(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// The text with each LF written as `newline`.
std::string with_line_ends(std::string_view text, std::string_view newline) {
  // Expects text with LF line ends only. Input that already had CR LF would come out as CR CR LF
  // when CR LF is asked for.
  if (newline == "\n") return std::string(text);
  return core::replace_all(text, "\n", newline);
}

std::string_view native_newline() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

// The line end the text uses most (CR LF, a lone CR or LF); LF on a tie, the
// platform's own for a text without any.
std::string_view dominant_newline(std::string_view text) {
  // Counts each style in one pass. For "a\r\nb\nc" the counts are one CR LF and one LF, and the
  // tie goes to LF.
  std::size_t crlf = 0, cr = 0, lf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++crlf;
        // Steps over the LF of a pair, which would otherwise be counted a second time as a lone
        // LF.
        ++i;
      } else {
        ++cr;
      }
    } else if (text[i] == '\n') {
      ++lf;
    }
  }
  if (crlf == 0 && cr == 0 && lf == 0) return native_newline();
  if (lf >= crlf && lf >= cr) return "\n";
  // Reached only when LF has lost to one of the others; a tie between CR LF and a lone CR goes to
  // CR LF.
  if (crlf >= cr) return "\r\n";
  return "\r";
}

bool ends_with_newline(std::string_view text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// The length of the line end at pos (0 when there is none).
std::size_t newline_at(std::string_view text, std::size_t pos) {
  // A position at or past the end is allowed and gives 0, so callers can pass the end of a match
  // without a bounds check.
  if (pos >= text.size()) return 0;
  if (text[pos] == '\r') return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
  return text[pos] == '\n' ? 1 : 0;
}

// A half-open byte range: `end` is the first position after the span, so the text around it is
// substr(0, begin) and substr(end).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The managed block: an end tag and the nearest start tag before it (tags in any
// letter case, any white space inside the comment), plus one line end after the end
// tag. The nearest start tag, not the first, so that a stray start tag earlier in
// the user's text never makes the block swallow the text after it.
std::optional<Span> find_managed_block(std::string_view text) {
  static const core::Regex tag(R"(<!--\s*trelbo-(start|end)\s*-->)", {.ignore_case = true});
  core::MatchStatus status;
  auto tags = tag.find_all(text, &status);
  // A scan cut short may have missed the tags. Reporting "no block" would make
  // write_agent_briefing append a second one, so the write is abandoned instead.
  if (status.hit_limit) throw std::runtime_error("the instruction file is too complex to scan for the managed block");
  std::optional<std::size_t> open;
  for (const auto& m : tags) {
    std::string_view word = m.group(1);
    // The pattern admits just two words, so the first letter tells them apart in either case.
    bool is_end = !word.empty() && (word[0] == 'e' || word[0] == 'E');
    if (!is_end) {
      // A later start tag overwrites an earlier one. With start tags at 0 and 50 and an end tag at
      // 90, the span begins at 50. An end tag seen before any start tag is passed over.
      open = m.begin();
    } else if (open) {
      std::size_t end = m.end();
      // The rendered block ends with its own line end, so the old one has to be part of the span;
      // otherwise each rewrite would add an empty line after the block.
      end += newline_at(text, end);
      return Span{*open, end};
    }
  }
  return std::nullopt;
}

// The legacy section: its heading up to the line end before the next level-two
// heading whose title does not begin with the product word, or the end of the text.
std::optional<Span> find_legacy_section(std::string_view text) {
  static const core::Regex heading(R"(## [Tt]relbo System-level Version Control)");
  // Headings that begin with the product word are skipped, so sections of that kind directly after
  // the legacy one are replaced with it. The match starts at the line break, which leaves that
  // break in the text for the heading that follows.
  static const core::Regex next_heading(R"((?:\r\n|\r|\n)## (?![Tt]relbo))");
  auto head = heading.search(text);
  if (!head) return std::nullopt;
  core::MatchStatus status;
  auto next = next_heading.search(text, head->end(), &status);
  if (status.hit_limit) throw std::runtime_error("the instruction file is too complex to scan for the legacy section");
  return Span{head->begin(), next ? next->begin() : text.size()};
}

// Throws on unreadable or non-UTF-8 content, so the splice in write_agent_briefing stops before
// anything is written and the user's file stays as it was.
std::string read_utf8_file(const fs::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  if (!core::is_valid_utf8(*bytes)) throw std::runtime_error(path.string() + " is not valid UTF-8");
  return std::move(*bytes);
}

// Carries the permission bits, including setuid, setgid and sticky, over a rewrite. If the status
// cannot be read, the mode used for new files applies.
unsigned existing_mode(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return 0644;
  return static_cast<unsigned>(status.permissions()) & 07777;
}

void write_text(const fs::path& path, std::string_view text, unsigned mode, bool make_parents) {
  std::error_code ec;
  core::WriteOptions options;
  options.mode = mode;
  options.make_parents = make_parents;
  if (core::write_if_changed(path, text, options, &ec) == core::WriteOutcome::failed) {
    // The error code can still be empty after a failure, so a generic I/O error stands in and the
    // exception carries a real code.
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error), "cannot write " + path.string());
  }
}

// Works on the path's text alone and resolves no links; resolve_inside depends on that to compare
// two paths before it follows anything.
fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  // Drops a trailing slash: "/repo/.claude/skills/" has an empty last component, and taking its
  // parent gives "/repo/.claude/skills". Without this, code that climbs two parents to find the
  // root would stop one level short. A bare root directory is left alone.
  if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
  return absolute;
}

// `path` (inside `root`) with every link resolved; throws when the result would lie
// outside root, so nothing a repository plants can redirect a write.
fs::path resolve_inside(const fs::path& root, const fs::path& path) {
  fs::path abs_root = absolute_normal(root);
  // First a check on the text: for root /r, the path /r/../x becomes "../x" and is refused. The
  // root itself gives "." and passes. Links are dealt with only after this, by confined_join.
  fs::path relative = absolute_normal(path).lexically_relative(abs_root);
  if (relative.empty() || *relative.begin() == "..") {
    throw std::runtime_error(path.string() + " is not inside " + root.string());
  }
  auto joined = core::confined_join(abs_root, relative);
  if (!joined) throw std::runtime_error("refusing to write through " + path.string() + ": it leads outside " + root.string());
  return *joined;
}

// The resolved directory `root/relative`, created when missing (with its parents, or
// only its last level).
fs::path ensure_dir_inside(const fs::path& root, const fs::path& relative, bool make_parents) {
  // An existing directory is returned as it is, and anything else at that place is an error. The
  // result is the resolved path, while error messages name the path as the caller knows it.
  fs::path real = resolve_inside(root, root / relative);
  if (core::is_dir(real)) return real;
  if (core::exists(real)) throw std::runtime_error((root / relative).string() + " is not a directory");
  std::error_code ec;
  if (make_parents) {
    if (!core::make_dirs(real)) throw std::runtime_error("cannot create " + (root / relative).string());
  } else if (!core::make_dir(real, &ec)) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error),
                            "cannot create " + (root / relative).string());
  }
  return real;
}

// A link where a system-owned entry belongs is removed (the link, never its target).
void remove_if_link(const fs::path& path) {
  // Called just before an entry is created or written, so that the write makes a new entry instead
  // of following the link to wherever it points.
  if (!core::is_symlink(path)) return;
  std::error_code ec;
  if (!core::remove_file(path, &ec)) throw std::system_error(ec, "cannot replace the link " + path.string());
}

// Line breaks of every kind become one blank, "<!--" can no longer open a comment
// tag, and "Project ID:" no longer reads as a declaration: a listing line stays one
// line and cannot end the managed block, open another, or name a project.
std::string listing_text(const Json& value) {
  // CR LF stands first among the alternatives so that a pair becomes one blank and not two:
  // "a\r\nb" gives "a b".
  static const core::Regex breaks("\\r\\n|[\\r\\n\\x0b\\x0c\\x1c-\\x1e\\x85\\u2028\\u2029]");
  std::string text = breaks.replace_all(core::py_str_json_form(value), " ");
  text = core::replace_all(text, "<!--", "&lt;!--");
  // The extra blank is enough to defeat the pattern in declared_project_id, which needs the colon
  // directly after "ID".
  return core::replace_all(text, "Project ID:", "Project ID :");
}

core::YamlDumpOptions front_matter_yaml() {
  core::YamlDumpOptions options;
  options.sort_keys = false;
  options.allow_unicode = true;
  // One key per line: some agents' skill loaders read the header line by line.
  options.width = 1 << 20;
  return options;
}

// Strips header and body and puts back fixed separators, so white space at the edges of the input
// does not change the file. The result has one empty line after the header and one line end after
// the body.
std::string front_matter_file(const Json& fields, std::string_view body) {
  std::string yaml = core::py_strip(core::yaml_dump(fields, front_matter_yaml()));
  return "---\n" + yaml + "\n---\n\n" + core::py_strip(body) + "\n";
}

// Byte positions within the whole text. `next` equals `end` only when the text stops without a
// line end, which the front matter loops use as their signal to stop. In "---\nname: x" the first
// line is 0, 3, 4 and the second is 4, 11, 11.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;   // before the line end
  std::size_t next = 0;  // after the line end
};

Line line_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  return Line{pos, end, end + newline_at(text, end)};
}

// Blanks and tabs after the dashes are accepted, but not before them: "--- " is a delimiter, while
// " ---" and "----" are not.
bool is_delimiter_line(std::string_view text, const Line& line) {
  std::string_view content = text.substr(line.begin, line.end - line.begin);
  while (!content.empty() && (content.back() == ' ' || content.back() == '\t')) content.remove_suffix(1);
  return content == "---";
}

std::string skill_content(const Json& skill) {
  const Json* content = member(skill, "content");
  if (!content || content->is_null()) return "";
  return core::py_str_json_form(*content);
}

std::string path_name(const fs::path& path) { return path.filename().string(); }

}  // namespace

// --- Agent file map and the managed block -------------------------------------------

std::optional<std::string_view> agent_instruction_file(std::string_view agent) {
  // An exact, case-sensitive lookup. Several agents may share one file, so the mapping does not
  // run backwards from a file to a single agent.
  for (const auto& entry : AGENT_FILE_MAP) {
    if (entry.agent == agent) return entry.file;
  }
  return std::nullopt;
}

bool is_agent_key(std::string_view agent) { return agent_instruction_file(agent).has_value(); }

std::string_view block_template() { return BLOCK_TEMPLATE; }

// Keeps ASCII letters, digits, dot, underscore and hyphen and drops the rest: "my app/1" becomes
// "myapp1". It runs both when the block is written and when an id is read back, so both sides
// agree on the form. The result may be empty, which callers treat as no project.
std::string sanitize_project_id(std::string_view project_id) {
  std::string out;
  for (char c : project_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (keep) out += c;
  }
  return out;
}

// Inserts the id as given; generate_agent_briefing has already reduced it with
// sanitize_project_id.
std::string render_block(const std::optional<std::string>& project_id) {
  std::string scope;
  if (project_id && !project_id->empty()) scope = "Project ID: " + *project_id + "\n\n";
  std::string text(BLOCK_TEMPLATE);
  std::size_t at = text.find(SCOPE_PLACEHOLDER);
  text.replace(at, SCOPE_PLACEHOLDER.size(), scope);
  return text;
}

// Trims the end of the content first, so the end tag sits directly below the last line however the
// content ended. The final line end is the one find_managed_block counts as part of the block,
// which keeps repeated writes from growing the file.
std::string wrap_in_tags(std::string_view content) {
  return std::string(TAG_START) + "\n" + core::py_rstrip(content) + "\n" + std::string(TAG_END) + "\n";
}

std::string generate_agent_briefing(std::string_view agent, const std::optional<std::string>& project_id,
                                    const std::vector<Json>& skills) {
  std::optional<std::string> id;
  // An id made up only of dropped characters becomes empty here, and render_block then leaves the
  // scope line out.
  if (project_id && !project_id->empty()) id = sanitize_project_id(*project_id);
  std::string text = core::py_strip(render_block(id));
  // Claude Code and OpenCode get the block without a listing, even when skills are passed in.
  if (!skills.empty() && agent != "claude-code" && agent != "opencode") {
    std::string listing = generate_skills_section(skills);
    if (!listing.empty()) text += "\n\n" + listing;
  }
  return text;
}

fs::path write_agent_briefing(const fs::path& folder, std::string_view agent,
                              const std::optional<std::string>& project_id, const std::vector<Json>& skills) {
  auto relative = agent_instruction_file(agent);
  if (!relative) {
    std::vector<std::string> keys;
    for (const auto& entry : AGENT_FILE_MAP) keys.emplace_back(entry.agent);
    throw std::invalid_argument("Unknown agent " + core::py_repr(agent) + ". Valid: " + core::join(keys, ", "));
  }
  fs::path target = folder / fs::path(std::string(*relative));
  std::string block = wrap_in_tags(generate_agent_briefing(agent, project_id, skills));
  // Writes go to the resolved path, while the function returns the unresolved one that the caller
  // can recognise.
  fs::path real = resolve_inside(folder, target);

  // This file belongs to the tool as a whole, so it is rebuilt from front matter and block with no
  // search for an earlier block; text added to it by hand does not survive. Only its mode is kept.
  if (agent == "cursor") {
    std::string whole = std::string(CURSOR_FRONTMATTER) + block;
    unsigned mode = core::exists(real) ? existing_mode(real) : 0644;
    write_text(real, with_line_ends(whole, native_newline()), mode, true);
    return target;
  }
  if (!core::exists(real)) {
    write_text(real, with_line_ends(block, native_newline()), 0644, true);
    return target;
  }

  std::string text = read_utf8_file(real);
  // The block is converted to the file's prevailing line end, so an update does not leave a CR LF
  // file with mixed endings.
  std::string_view newline = dominant_newline(text);
  std::string local_block = with_line_ends(block, newline);
  std::string result;
  // The tagged block is tried first, then the legacy section, and the block is appended only when
  // neither is found. This order is what makes a repeated run replace its own earlier output.
  if (auto span = find_managed_block(text)) {
    result = text.substr(0, span->begin) + local_block + text.substr(span->end);
    if (!ends_with_newline(result)) result += newline;
  } else if (auto legacy = find_legacy_section(text)) {
    // The block loses its last line end here because the text after the legacy span starts with
    // the break before the next heading. When the section ran to the end of the file, the test
    // below adds the line end back.
    result = text.substr(0, legacy->begin) + core::py_rstrip(local_block) + text.substr(legacy->end);
    if (!ends_with_newline(result)) result += newline;
  } else {
    // Leaves exactly one empty line before the block: both "a" and "a\n" become "a\n\n" followed
    // by the start tag. text_without_block undoes this, so the two have to change together.
    std::string separator = ends_with_newline(text) ? std::string(newline) : std::string(newline) + std::string(newline);
    result = text + separator + local_block;
  }
  write_text(real, result, existing_mode(real), false);
  return target;
}

std::optional<std::string> text_without_block(const fs::path& file, bool owned_whole) {
  // Computes what would remain and writes nothing. No value means there is no block to take out or
  // the file cannot be read as UTF-8; an empty string means there was a block and nothing else of
  // substance.
  std::optional<std::string> bytes = core::read_file(file);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string& text = *bytes;
  std::optional<Span> span = find_managed_block(text);
  if (!span) return std::nullopt;
  std::string before = text.substr(0, span->begin);
  const std::string after = text.substr(span->end);
  if (owned_whole) {
    // The front matter is removed only where the file still begins with it exactly, after
    // conversion to the file's line ends; an edited header counts as the user's text and stays.
    const std::string frontmatter = with_line_ends(CURSOR_FRONTMATTER, dominant_newline(text));
    if (before.rfind(frontmatter, 0) == 0) before.erase(0, frontmatter.size());
  }
  // An appended block followed one empty line, which was no line of the user's.
  const std::string newline(dominant_newline(text));
  // Applies only when the block closes the file. A file that held "a\n" was extended to "a\n\n"
  // plus the block, so `before` ends in two line ends and one is dropped, giving "a\n" again. With
  // a single line end before the block, nothing is cut.
  if (after.empty() && before.size() >= 2 * newline.size() &&
      before.compare(before.size() - 2 * newline.size(), std::string::npos, newline + newline) == 0)
    before.erase(before.size() - newline.size());
  std::string rest = before + after;
  // Leftover white space is reported as empty, so a caller can tell by the empty string that no
  // user text remains.
  if (core::py_strip(rest).empty()) rest.clear();
  return rest;
}

// --- Skills listing and memories section -----------------------------------------

void check_skill_record(const Json& skill) { metadata_of(skill, "skill"); }

// A record whose slug is refused is left out silently, but malformed metadata throws out of the
// whole listing. Name and description pass through listing_text because they land inside the
// managed block; the slug needs no such step, since its pattern admits neither line breaks nor tag
// characters.
std::string generate_skills_section(const std::vector<Json>& skills) {
  if (skills.empty()) return "";
  std::vector<std::string> lines = {"### Available Skills",
                                    "Run `trelbo skills show <slug>` for the full body of a skill."};
  for (const auto& skill : skills) {
    const Json& metadata = metadata_of(skill, "skill");
    std::string slug;
    try {
      slug = extract_slug(skill);
    } catch (const UnsafeSlugError&) {
      continue;
    }
    const Json* name = member(metadata, "name");
    const Json* description = member(metadata, "description");
    std::string name_text = name ? listing_text(*name) : slug;
    std::string description_text = description ? listing_text(*description) : "";
    lines.push_back("- **" + name_text + "** (`" + slug + "`): " + description_text);
  }
  return core::join(lines, "\n");
}

std::string generate_memories_section(const std::vector<Json>& memories) {
  if (memories.empty()) return "";
  std::vector<std::string> lines = {"## Project Memories (from trelbo)", ""};
  bool first = true;
  for (const auto& memory : memories) {
    const Json& metadata = metadata_of(memory, "memory");
    std::string name = "untitled";
    // The metadata name wins over the record's key, and "untitled" remains only when both are
    // absent.
    if (const Json* value = member(metadata, "name")) {
      name = core::py_str_json_form(*value);
    } else if (const Json* key = member(memory, "key")) {
      name = core::py_str_json_form(*key);
    }
    const Json* category = member(metadata, "category");
    const Json* source = member(metadata, "source_agent");
    // Puts an empty line between entries but not before the first, which already follows the one
    // below the heading.
    if (!first) lines.emplace_back();
    first = false;
    lines.push_back("### " + name + " \u2014 category: " + (category ? core::py_str_json_form(*category) : "unknown") +
                    " \u00b7 source: " + (source ? core::py_str_json_form(*source) : "unknown"));
    const Json* content = member(memory, "content");
    std::string body = content ? core::py_strip(core::py_str_json_form(*content)) : "";
    if (!body.empty()) lines.push_back(body);
  }
  return core::join(lines, "\n");
}

// --- Skill slugs and skill files ----------------------------------------------------

bool is_safe_slug(std::string_view slug) {
  // Allows 1 to 64 characters, beginning with a lower-case letter or digit and going on with those
  // or hyphens. "lint-2" passes; "-lint", "Lint", "a_b" and "../x" fail. With no dot or slash
  // possible, a slug stays a single path component when it is joined to a folder.
  if (slug.empty() || slug.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(slug[0])) return false;
  return std::all_of(slug.begin() + 1, slug.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

std::string validate_slug(const Json& slug, std::string_view source) {
  // A number or null is refused rather than turned into text, so a record with a malformed slug is
  // not filed under a made-up name.
  if (!slug.is_string())
    throw UnsafeSlugError(std::string(source) + " slug is not a string: " + core::py_str_json_form(slug));
  std::string text = slug.get<std::string>();
  if (!is_safe_slug(text)) {
    throw UnsafeSlugError(std::string(source) + " slug " + core::py_repr(text) +
                          " fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  }
  return text;
}

std::string extract_slug(const Json& skill) {
  // Runs before the slug sources are tried, so malformed metadata is rejected even when
  // contextType alone would give the slug.
  const Json& metadata = metadata_of(skill, "skill");
  const Json* context_type = member(skill, "contextType");
  if (context_type && context_type->is_string()) {
    const std::string& type = context_type->get_ref<const std::string&>();
    // The text after the six characters of "skill:" takes precedence and is checked as it stands,
    // without lower-casing: "skill:Lint" throws, whereas a slug or name of "Lint Rules" is turned
    // into "lint-rules" below.
    if (core::starts_with(type, "skill:")) return validate_slug(Json(type.substr(6)));
  }
  // "unknown" passes the slug pattern, so records with neither a slug nor a name all share that
  // one file name. A slug that is present but null does not fall through to the name; it fails
  // validation.
  Json candidate = "unknown";
  if (const Json* slug = member(skill, "slug")) {
    candidate = *slug;
  } else if (const Json* name = member(metadata, "name")) {
    candidate = *name;
  }
  if (candidate.is_string()) candidate = core::replace_all(core::py_lower(candidate.get<std::string>()), " ", "-");
  return validate_slug(candidate);
}

// Twelve hex digits are 48 bits of the digest: enough to notice changed content, not a full
// fingerprint.
std::string skill_content_hash(std::string_view content) { return core::sha256_hex(content).substr(0, 12); }

FrontMatter parse_frontmatter(std::string_view content) {
  // The result for text without usable front matter: no fields, and the content untouched, not
  // even stripped.
  FrontMatter none{Json::object(), std::string(content)};
  if (!core::starts_with(content, "---")) return none;
  Line opening = line_at(content, 0);
  // The prefix test above also lets "----" through; this is the exact one. An opening line with no
  // line end after it has no room for a header.
  if (!is_delimiter_line(content, opening) || opening.next == opening.end) return none;
  std::size_t pos = opening.next;
  std::optional<Line> closing;
  // Looks for the first delimiter line after the opening. In "---\nname: x\n---\n\nHi\n" the
  // opening ends at 4 and the closing line begins at 12, so the YAML is bytes 4 to 11 and the body
  // is "Hi".
  while (pos < content.size()) {
    Line line = line_at(content, pos);
    if (is_delimiter_line(content, line)) {
      closing = line;
      break;
    }
    if (line.next == line.end) break;
    pos = line.next;
  }
  if (!closing) return none;
  Json loaded;
  try {
    loaded = core::yaml_load(content.substr(opening.next, closing->begin - opening.next));
  } catch (const std::exception&) {
    // A header that does not parse is treated as ordinary text and stays in the body, so nothing
    // of the skill is lost.
    return none;
  }
  std::string body = core::py_strip(content.substr(closing->next));
  // An empty header is dropped and leaves no fields. A list or a plain scalar is no mapping of
  // keys, so in that case the whole content is kept as the body.
  if (!core::py_truthy(loaded)) return FrontMatter{Json::object(), body};
  if (!loaded.is_object()) return none;
  return FrontMatter{loaded, body};
}

namespace {

// The content without the `content_hash:` lines of its front matter: a skill file
// read back (an earlier copy, another tool's) carries the hash of an earlier pass,
// and a hash over its own line would change on every pass.
std::string without_hash_lines(std::string_view content) {
  if (!core::starts_with(content, "---")) return std::string(content);
  Line opening = line_at(content, 0);
  if (!is_delimiter_line(content, opening)) return std::string(content);
  std::string out(content.substr(0, opening.next));
  std::size_t pos = opening.next;
  while (pos < content.size()) {
    Line line = line_at(content, pos);
    if (is_delimiter_line(content, line)) {
      // From the closing line on, the text is copied unchanged, so a body line that begins with
      // "content_hash:" still counts toward the hash.
      out.append(content.substr(line.begin));
      return out;
    }
    // Only a key at the start of a line is left out; an indented one belongs to a nested value and
    // is kept. Other lines are copied with their own line ends.
    if (!core::starts_with(content.substr(line.begin, line.end - line.begin), "content_hash:"))
      out.append(content.substr(line.begin, line.next - line.begin));
    if (line.next == line.end) break;
    pos = line.next;
  }
  return std::string(content);  // no closing line: no front matter
}

}  // namespace

std::string build_skill_file(const Json& skill, std::string_view fmt) {
  const Json& metadata = metadata_of(skill, "skill");
  std::string content = skill_content(skill);

  if (fmt == "skill_md") {
    std::optional<std::string> scope = nonempty_text(skill, "source");
    if (!scope) scope = nonempty_text(skill, "scope");
    // Taken from the stored content before scope and hash are set, so neither of these two fields
    // influences it.
    std::string hash = skill_content_hash(without_hash_lines(content));
    // Content without a header gets one built from the metadata, with the slug as the name when
    // there is none.
    if (!core::starts_with(content, "---")) {
      std::string slug = extract_slug(skill);
      const Json* name = member(metadata, "name");
      const Json* description = member(metadata, "description");
      Json fields = Json::object();
      fields["name"] = name ? *name : Json(slug);
      fields["description"] = description ? *description : Json("");
      fields["source"] = "trelbo";
      if (scope) fields["scope"] = *scope;
      fields["content_hash"] = hash;
      return front_matter_file(fields, content);
    }
    // Content with its own header keeps those fields; just the scope, when known, and the hash are
    // overwritten. Setting the hash here replaces a stale one carried in from an earlier copy.
    FrontMatter split = parse_frontmatter(content);
    if (scope) split.fields["scope"] = *scope;
    split.fields["content_hash"] = hash;
    return front_matter_file(split.fields, split.body);
  }

  // The other formats get a fresh header with a fixed set of keys. The content's own front matter
  // supplies the name and description first, then the metadata, then the slug or an empty text. No
  // hash is written.
  FrontMatter split = parse_frontmatter(content);
  std::string slug = extract_slug(skill);
  Json name = slug;
  if (const Json* value = member(split.fields, "name")) {
    name = *value;
  } else if (const Json* meta_name = member(metadata, "name")) {
    name = *meta_name;
  }
  Json description = "";
  if (const Json* value = member(split.fields, "description")) {
    description = *value;
  } else if (const Json* meta_description = member(metadata, "description")) {
    description = *meta_description;
  }
  Json fields = Json::object();
  // Puts the name into the description because the two rule formats below have no name key: name
  // "lint" with description "Run it" reads "trelbo skill — lint. Run it".
  std::string described =
      "trelbo skill \u2014 " + core::py_str_json_form(name) + ". " + core::py_str_json_form(description);
  if (fmt == "cursor_mdc") {
    fields["description"] = described;
    fields["alwaysApply"] = false;
  } else if (fmt == "windsurf") {
    fields["trigger"] = "model_decision";
    fields["description"] = described;
  } else {
    // Also the result for a format that is not recognised; no error is raised for one.
    fields["name"] = name;
    fields["description"] = description;
  }
  return front_matter_file(fields, split.body);
}

// --- Skill directory writers -----------------------------------------------------------

void write_skill_files_to_dir(const fs::path& target_dir, const std::vector<Json>& skills, std::string_view fmt,
                              const SkillDirOptions& options) {
  fs::path target = absolute_normal(target_dir);
  // Without an explicit root, the folder two levels up is taken: "/r/.claude/skills" gives "/r". A
  // target nested at another depth has to pass options.root.
  fs::path root = options.root ? absolute_normal(*options.root) : target.parent_path().parent_path();
  fs::path real = resolve_inside(root, target);
  // The folder is not created here; the callers in this namespace run ensure_dir_inside first.
  if (!core::is_dir(real)) throw std::runtime_error("skills directory " + target_dir.string() + " does not exist");

  // The slugs this pass accounts for; pruning spares an entry whose slug is in it.
  std::set<std::string> incoming;
  for (const auto& skill : skills) {
    std::string slug;
    try {
      slug = extract_slug(skill);
    } catch (const UnsafeSlugError& error) {
      logger().warning(std::string("Skipping skill with unsafe slug during sync write: ") + error.what());
      continue;
    } catch (const std::exception& error) {
      logger().warning(std::string("Skipping invalid skill record during sync write: ") + error.what());
      continue;
    }
    // Recorded before the file is built or written. A skill that is over the size limit or fails
    // to write thus keeps its earlier copy instead of having it pruned below.
    incoming.insert(slug);
    // One failing skill is logged and the loop goes on, so the rest are still written.
    try {
      std::string text = build_skill_file(skill, fmt);
      if (core::py_len(text) > options.max_size) continue;
      std::string entry_name = std::string(SKILL_PREFIX) + slug;
      fs::path file;
      if (options.use_subdirs) {
        fs::path entry = real / entry_name;
        // resolve_inside covered the skills folder but not the entries within it, so a link in
        // place of a skill's own folder has to go before anything is written below it.
        remove_if_link(entry);
        std::error_code ec;
        if (!core::exists(entry)) {
          if (!core::make_dir(entry, &ec))
            throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error), "cannot create " + entry.string());
        } else if (!core::is_dir(entry)) {
          throw std::runtime_error(entry.string() + " is not a directory");
        }
        file = entry / ("SKILL." + options.file_ext);
      } else {
        file = real / (entry_name + "." + options.file_ext);
      }
      // The same step for the file itself, which may be a link even inside a real folder.
      remove_if_link(file);
      if (core::is_dir(file)) throw std::runtime_error(file.string() + " is a directory");
      write_text(file, text, 0644, false);
    } catch (const std::exception& error) {
      logger().warning("Skipping skill " + slug + " during sync write: " + error.what());
    }
  }

  // Pruning needs the option and at least one npx-installed skill under the root; otherwise
  // entries for skills that are gone stay in place.
  if (!options.prune || installed_platform_slugs(root).empty()) return;
  std::error_code ec;
  fs::directory_iterator it(real, ec);
  if (ec) {
    logger().warning("Could not prune " + target_dir.string() + ": " + ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path_name(path);
    // Links and names without the prefix are left alone, so a user's own skills in the same folder
    // survive.
    if (!core::starts_with(name, SKILL_PREFIX) || core::is_symlink(path)) continue;
    std::string slug;
    bool remove = false;
    if (options.use_subdirs) {
      // In this layout only directories are candidates, in the flat one only files. Both
      // "trelbo-lint" and "trelbo-lint.md" come down to the slug "lint" that `incoming` holds.
      slug = name.substr(SKILL_PREFIX.size());
      remove = core::is_dir(path) && !incoming.count(slug);
    } else {
      slug = path.stem().string().substr(SKILL_PREFIX.size());
      remove = core::is_file(path) && !incoming.count(slug);
    }
    if (!remove) continue;
    std::error_code remove_error;
    fs::remove_all(path, remove_error);
    if (remove_error) logger().warning("Could not remove " + path.string() + ": " + remove_error.message());
  }
}

// Removes only regular files directly in the folder that have both the prefix and the given
// extension. The briefing's own "trelbo.mdc" lacks the hyphen of the prefix and therefore stays,
// even though it lies in a rules folder.
void cleanup_legacy_trelbo_skill_files(const fs::path& legacy_dir, std::string_view file_ext) {
  if (!core::is_dir(legacy_dir)) return;
  std::error_code ec;
  fs::directory_iterator it(legacy_dir, ec);
  if (ec) return;
  const std::string suffix = "." + std::string(file_ext);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (core::is_symlink(path) || !core::is_file(path)) continue;
    std::string name = path_name(path);
    if (core::starts_with(name, SKILL_PREFIX) && path.extension().string() == suffix) core::remove_file(path);
  }
}

namespace {

// Cursor and Windsurf: only where the agent's folder exists; legacy flat files are
// cleared from its rules folder, then the skills folder is written and pruned.
void write_rules_agent_skills(const fs::path& repo_root, std::string_view agent_dir, std::string_view legacy_ext,
                              const std::vector<Json>& skills) {
  fs::path dir = repo_root / std::string(agent_dir);
  if (!core::is_dir(dir)) return;
  // When the rules folder leads out of the repository, the join gives nothing and the cleanup is
  // skipped, while the skills are still written.
  if (auto rules = core::confined_join(absolute_normal(repo_root), fs::path(std::string(agent_dir)) / "rules")) {
    cleanup_legacy_trelbo_skill_files(*rules, legacy_ext);
  }
  // Only the last level is created, since the agent's folder was found just above.
  ensure_dir_inside(repo_root, fs::path(std::string(agent_dir)) / "skills", false);
  SkillDirOptions options;
  options.root = repo_root;
  write_skill_files_to_dir(dir / "skills", skills, "skill_md", options);
}

// Creates the folder first because write_skill_files_to_dir refuses a missing one. The root is
// passed on because it both confines the writes and locates the npx install that pruning depends
// on.
void write_native_skills(const fs::path& repo_root, const fs::path& relative, bool make_parents, bool prune,
                         const std::vector<Json>& skills) {
  ensure_dir_inside(repo_root, relative, make_parents);
  SkillDirOptions options;
  options.root = repo_root;
  options.prune = prune;
  write_skill_files_to_dir(repo_root / relative, skills, "skill_md", options);
}

}  // namespace

// The extension names just the old flat files to clear; new skills are written in the SKILL
// layout, as for Windsurf.
void write_cursor_skills(const fs::path& repo_root, const std::vector<Json>& skills) {
  write_rules_agent_skills(repo_root, ".cursor", "mdc", skills);
}

void write_windsurf_skills(const fs::path& repo_root, const std::vector<Json>& skills) {
  write_rules_agent_skills(repo_root, ".windsurf", "md", skills);
}

void write_agents_skills(const fs::path& repo_root, const std::vector<Json>& skills) {
  // What the npx installer put there is its own: handing it back to this writer
  // would rewrite the installer's files on every pass.
  const std::set<std::string> installed = installed_platform_slugs(repo_root);
  std::vector<Json> ours;
  for (const Json& skill : skills) {
    // When extract_slug throws, the slug stays empty and matches no ordinary installed name, so
    // the record goes on to write_skill_files_to_dir, which logs and skips it.
    std::string slug;
    try {
      slug = extract_slug(skill);
    } catch (const std::invalid_argument&) {
    }
    if (installed.count(slug) == 0) ours.push_back(skill);
  }
  // Pruning has to stay off: the installed skills were filtered out of `ours`, so their folders
  // would look abandoned and be deleted.
  write_native_skills(repo_root, fs::path(".agents") / "skills", true, false, ours);
}

// Creates the agent's folder when it is missing, unlike the Cursor, Windsurf and OpenCode writers,
// which do nothing without one.
void write_claude_skills(const fs::path& repo_root, const std::vector<Json>& skills) {
  write_native_skills(repo_root, fs::path(".claude") / "skills", true, true, skills);
}

void write_gemini_skills(const fs::path& repo_root, const std::vector<Json>& skills) {
  write_native_skills(repo_root, fs::path(".gemini") / "skills", true, true, skills);
}

void write_opencode_skills(const fs::path& repo_root, const std::vector<Json>& skills) {
  if (!core::is_dir(repo_root / ".opencode")) return;
  write_native_skills(repo_root, fs::path(".opencode") / "skills", false, true, skills);
}

// --- The npx skills install (read only) ---------------------------------------------

std::set<std::string> npx_lock_keys(const fs::path& repo_root) {
  // A missing file, invalid JSON or an unexpected shape all give an empty set, which the callers
  // read as "no npx install".
  std::set<std::string> keys;
  auto bytes = core::read_file(repo_root / "skills-lock.json");
  if (!bytes) return keys;
  auto lock = core::try_loads(*bytes);
  if (!lock || !lock->is_object()) return keys;
  const Json* skills = member(*lock, "skills");
  if (!skills || !skills->is_object()) return keys;
  for (const auto& item : skills->items()) keys.insert(item.key());
  return keys;
}

// A skill counts as installed only when its folder exists and the lock file lists the full folder
// name. The lock entry is what separates the installer's folders from those write_agents_skills
// puts side by side with them.
std::vector<std::pair<std::string, fs::path>> npx_skill_dirs(const fs::path& repo_root) {
  std::vector<std::pair<std::string, fs::path>> dirs;
  std::set<std::string> keys = npx_lock_keys(repo_root);
  if (keys.empty()) return dirs;
  fs::path install = repo_root / ".agents" / "skills";
  // An install folder that leads out of the repository is not the repository's.
  if (!core::confined_join(absolute_normal(repo_root), fs::path(".agents") / "skills")) return dirs;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(install, ec);
  if (ec) return dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off gives no skills at all rather than part of them, so callers do not
    // act on an incomplete set.
    if (ec) return {};
    std::string name = path_name(it->path());
    if (core::starts_with(name, SKILL_PREFIX)) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting keeps the resulting records in the same order on
  // each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path path = install / name;
    if (core::is_symlink(path) || !core::is_dir(path) || !keys.count(name)) continue;
    dirs.emplace_back(name.substr(SKILL_PREFIX.size()), path);
  }
  return dirs;
}

std::set<std::string> installed_platform_slugs(const fs::path& repo_root) {
  std::set<std::string> slugs;
  for (const auto& [slug, dir] : npx_skill_dirs(repo_root)) slugs.insert(slug);
  return slugs;
}

bool npx_covers_agents_skills(const fs::path& repo_root) { return !installed_platform_slugs(repo_root).empty(); }

// Builds records in the shape the writers above take, so installed skills can be handed to the
// other agents' folders. Files that are unreadable, blank or too long are left out.
std::vector<Json> read_platform_skills_from_npx(const fs::path& repo_root) {
  std::vector<Json> records;
  for (const auto& [slug, dir] : npx_skill_dirs(repo_root)) {
    fs::path file = dir / "SKILL.md";
    // A link could carry a file from outside the repository into the agents' folders.
    if (core::is_symlink(file) || !core::is_file(file)) continue;
    // More bytes than four per character are over the cap whatever they hold.
    auto bytes = core::read_file(file, NPX_SKILL_MAX_CHARS * 4);
    if (!bytes) continue;
    if (!core::is_valid_utf8(*bytes)) {
      // Seeding and the skill count both read the install: one warning per file.
      static std::set<fs::path> warned;
      if (warned.insert(file).second)
        logger().warning("Skipping npx skill " + slug + ": " + file.string() + " is not valid UTF-8");
      continue;
    }
    std::string text = core::universal_newlines(*bytes);
    // The byte cap alone is too loose: 150000 ASCII characters fit within 400000 bytes but exceed
    // the 100000 allowed here.
    if (core::py_strip(text).empty() || core::py_len(text) > NPX_SKILL_MAX_CHARS) continue;
    Json fields = parse_frontmatter(text).fields;
    Json metadata = Json::object();
    const Json* name = member(fields, "name");
    const Json* description = member(fields, "description");
    const Json* type = member(fields, "type");
    metadata["name"] = name ? *name : Json(slug);
    metadata["description"] = description ? *description : Json("");
    metadata["category"] = type ? *type : Json("skill");
    Json record = Json::object();
    // Takes the slug from the folder, and extract_slug prefers this field, so a different name in
    // the front matter does not change where the skill is written.
    record["contextType"] = "skill:" + slug;
    // The full text with its front matter is kept, so build_skill_file can carry over fields that
    // the metadata does not copy.
    record["content"] = text;
    // build_skill_file reads this as the scope, so copies of these skills are written with "scope:
    // platform" in their header.
    record["source"] = "platform";
    record["metadata"] = std::move(metadata);
    records.push_back(std::move(record));
  }
  return records;
}

// --- Agent detection ----------------------------------------------------------------

namespace {

// Whether an instruction file is someone's sign of the agent: it holds something
// besides trelbo's own block. The AGENTS.md trelbo wrote for Codex is no sign of
// OpenCode, Windsurf or Devin, and `.cursor/rules/trelbo.mdc` is trelbo's whole.
bool signals_agent(const fs::path& file) {
  if (file.filename() == "trelbo.mdc") return false;
  std::optional<std::string> text = core::read_file(file, 4 * 1024 * 1024);
  if (!text) return true;  // there, and not readable as trelbo's: the user's
  std::string rest = *text;
  std::size_t start = rest.find(TAG_START);
  if (start != std::string::npos) {
    std::size_t end = rest.find(TAG_END, start);
    // Cuts from the start tag through the end tag, or to the end of the file when the end tag is
    // missing. What is left decides: a file with only the block, or only white space, is no sign
    // of the agent.
    rest.erase(start, end == std::string::npos ? std::string::npos : end + TAG_END.size() - start);
  }
  return !core::py_strip(rest).empty();
}

}  // namespace

std::vector<std::string> detect_agents(const fs::path& repo_root) {
  std::vector<std::string> found;
  std::map<fs::path, bool> signals;  // AGENTS.md serves four agents: read once
  for (const auto& entry : AGENT_FILE_MAP) {
    const fs::path file = repo_root / fs::path(std::string(entry.file));
    if (!core::exists(file)) continue;
    // Agents that share a file share one verdict: the first to reach it reads the file, and later
    // ones reuse the stored result and are still listed one by one.
    auto [it, fresh] = signals.try_emplace(file, false);
    if (fresh) it->second = signals_agent(file);
    if (it->second) found.emplace_back(entry.agent);
  }
  return found;
}

// Asks only whether the start tag is present, whatever else the file holds. Because files are
// shared, one block is reported for each agent mapped to that file.
std::vector<std::string> agents_with_trelbo_block(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : AGENT_FILE_MAP) {
    const std::optional<std::string> text = core::read_file(dir / fs::path(std::string(entry.file)), 4 * 1024 * 1024);
    if (text && text->find(TAG_START) != std::string::npos) found.emplace_back(entry.agent);
  }
  return found;
}

// --- Project declaration read-back --------------------------------------------------

std::optional<std::string> declared_project_id(const fs::path& target_dir, std::string_view agent) {
  // Failures of any kind, from an unknown agent to an unreadable file, end as "no project", so
  // callers need no error handling of their own.
  try {
    auto relative = agent_instruction_file(agent);
    if (!relative) return std::nullopt;
    auto bytes = core::read_file(target_dir / fs::path(std::string(*relative)));
    if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
    std::string text = core::universal_newlines(*bytes);
    std::string_view scope = text;
    std::size_t start = text.find(TAG_START);
    // An id counts only inside the tagged block, or anywhere in a file that carries the legacy
    // marker. In other files the same words are the user's own text and are ignored. A block
    // without an end tag is searched to the end of the file.
    if (start != std::string::npos) {
      std::size_t end = text.find(TAG_END, start);
      scope = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    } else if (text.find(LEGACY_SECTION_MARKER) == std::string::npos) {
      return std::nullopt;
    }
    if (scope.empty()) return std::nullopt;
    static const core::Regex declaration(R"(Project ID:\s*(\S+))");
    // The first match is taken. render_block puts the declaration near the top, ahead of the
    // skills listing, whose text listing_text has altered so that it cannot match.
    auto match = declaration.search(scope);
    if (!match) return std::nullopt;
    // Only ids the block writer could have written name a project.
    std::string id = sanitize_project_id(match->group(1));
    if (id.empty()) return std::nullopt;
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The order of AGENT_FILE_MAP decides when files name different projects: the first agent with a
// usable id wins.
std::optional<std::string> workspace_declared_project(const fs::path& target_dir) {
  for (const auto& entry : AGENT_FILE_MAP) {
    if (auto id = declared_project_id(target_dir, entry.agent)) return id;
  }
  return std::nullopt;
}

bool workspace_is_project_linked(const fs::path& target_dir, std::string_view agent) {
  return declared_project_id(target_dir, agent).has_value();
}

std::optional<std::string> config_project_id(const fs::path& target_dir) {
  try {
    Json config = config::load_local_config(target_dir);
    const Json* value = member(config, "project_id");
    // Null, empty text and zero all count as unset. Other values are returned in text form without
    // the character filter, which generate_agent_briefing applies when the id goes into a block.
    if (!value || !core::py_truthy(*value)) return std::nullopt;
    return core::py_str_json_form(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace trelbo::hooks
