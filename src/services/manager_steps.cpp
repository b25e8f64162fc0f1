/*
 * Puts trelbo's step for one git stage into a lefthook or pre-commit YAML configuration, and takes
 * it out again, by inserting and cutting whole lines, so the user's comments and layout stay as
 * they are. Installing finds the stage's earlier blocks by their marker lines, parses the text
 * without them as the user's own configuration, and builds the new text. That text is written only
 * if it parses to the user's configuration plus the step; then the manager's configuration is read
 * again to see that it runs the script. When a step can't be placed, the returned edit says what
 * to add by hand, while file errors and unclosed blocks throw InstallError. Removal needs no YAML
 * parsing, only the markers and the notes inside the blocks.
 */
#include "services/manager_steps.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_canonical.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_wiring.hpp"

namespace trelbo::services {

namespace {

using core::Json;

constexpr std::uint64_t kMaxConfigBytes = 4 * 1024 * 1024;
// Only written, never searched for. The two notes below are different: find_spans compares whole
// lines with them, so changing their words means blocks already in users' files are no longer
// recognised as having created the file or ended a line.
constexpr std::string_view kNote = "# Added by `trelbo setup`; `trelbo setup remove` takes this block out.";
// The file did not exist: removal deletes it again when nothing else was added.
constexpr std::string_view kCreatedNote = "# trelbo created this file; removal deletes it when it holds nothing else.";
// The user's last line had no line end: removal takes the one trelbo added out again.
constexpr std::string_view kLineEndNote = "# trelbo ended the line above; removal takes that line end out again.";

struct Markers {
  std::string_view begin;
  std::string_view end;
};

// Any stage other than "pre-commit" gets the post-commit markers; step_name falls back the same
// way, so the two must stay in step.
Markers markers_of(std::string_view stage) {
  if (stage == "pre-commit") return {TRELBO_MARKER, TRELBO_END_MARKER};
  return {TRELBO_POST_COMMIT_MARKER, TRELBO_POST_COMMIT_END_MARKER};
}

// The name is also how the step is found again: it is the key under `commands`, the `name` of a
// job or the `id` of a hook, and without_step looks for exactly that.
std::string_view step_name(std::string_view stage) {
  return stage == "pre-commit" ? MANAGER_CHECK_NAME : MANAGER_CAPTURE_NAME;
}

// --- Lines ----------------------------------------------------------------------------

struct Line {
  // Offsets into the text given to lines_of. `body` is a view into the same text, so that text has
  // to outlive the lines and stay unchanged while they are used.
  std::size_t begin;
  std::size_t end;        // past the line break
  std::string_view body;  // without the line break
};

// "a\r\nb" gives {0, 3, "a"} and {3, 4, "b"}. A line break at the very end adds no empty last
// line, and an empty text gives no lines.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t eol = text.find('\n', start);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view body = text.substr(start, (eol == std::string_view::npos ? text.size() : eol) - start);
    // The carriage return leaves only the body, so markers and keys compare equal in CRLF files;
    // begin and end still cover it, and copying by offsets keeps it.
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    lines.push_back({start, next, body});
    start = next;
  }
  return lines;
}

// Counts blanks only, so a tab ends the indentation. A line of nothing but blanks gives its full
// length.
std::size_t indent_of(std::string_view body) { return body.find_first_not_of(' ') == std::string_view::npos ? body.size() : body.find_first_not_of(' '); }

std::string_view trimmed(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  body.remove_prefix(first);
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.remove_suffix(1);
  return body;
}

// A line that carries YAML content (not blank, not a comment, not a document marker).
bool content(const Line& line) {
  const std::string_view body = trimmed(line.body);
  return !body.empty() && body.front() != '#' && body != "---";
}

// Accepts the closing line of either stage, because one stage's step may be placed right after the
// other's block.
bool closes_block(const Line& line) {
  const std::string_view body = trimmed(line.body);
  return body == TRELBO_END_MARKER || body == TRELBO_POST_COMMIT_END_MARKER;
}

// `key:` alone on its line (a comment may follow): a key whose value is the block
// below it.
bool block_key(const Line& line, std::string_view key) {
  std::string_view body = trimmed(line.body);
  if (!core::starts_with(body, key)) return false;
  body.remove_prefix(key.size());
  // The colon must follow the key at once, so `jobs-extra:` is not taken for `jobs`. `jobs: #
  // mine` passes further down, `jobs: []` does not.
  if (body.empty() || body.front() != ':') return false;
  body = trimmed(body.substr(1));
  return body.empty() || body.front() == '#';
}

// Wider than block_key, as it also accepts a value on the key's line. Callers try block_key first,
// so a match here means a value that lines can't be inserted under.
bool starts_key(const Line& line, std::string_view key) {
  const std::string_view body = trimmed(line.body);
  return core::starts_with(body, key) && body.size() > key.size() && body[key.size()] == ':';
}

// The index past the last content line of the block that starts after `from` and
// holds the lines indented at least `min_indent` (a `- ` item at `list_indent` too,
// for a list written at its key's own indentation).
std::size_t block_end(const std::vector<Line>& lines, std::size_t from, std::size_t min_indent,
                      std::optional<std::size_t> list_indent = std::nullopt) {
  // Starting at the key itself makes a key with nothing below it end right after its own line.
  std::size_t last = from;
  for (std::size_t i = from + 1; i < lines.size(); ++i) {
    // What is placed after a block of trelbo's goes after all of it.
    if (closes_block(lines[i])) {
      last = i;
      continue;
    }
    // Blank and comment lines neither end the block nor extend it: comments after its last entry
    // stay below whatever is inserted.
    if (!content(lines[i])) continue;
    const std::size_t indent = indent_of(lines[i].body);
    const bool item = list_indent && indent == *list_indent && core::starts_with(trimmed(lines[i].body), "-");
    if (indent < min_indent && !item) break;
    last = i;
  }
  return last + 1;
}

// Both ends are exclusive: the search starts below `from` and stops before `end`.
std::optional<std::size_t> first_content_after(const std::vector<Line>& lines, std::size_t from, std::size_t end) {
  for (std::size_t i = from + 1; i < end && i < lines.size(); ++i)
    if (content(lines[i])) return i;
  return std::nullopt;
}

std::string pad(std::size_t n) { return std::string(n, ' '); }

// --- The step's lines -------------------------------------------------------------------

std::string lefthook_command(std::size_t indent, std::string_view stage, std::string_view command) {
  return pad(indent) + std::string(step_name(stage)) + ":\n" + pad(indent + 2) + "run: " + std::string(command) + "\n";
}

std::string lefthook_job(std::size_t indent, std::string_view stage, std::string_view command) {
  return pad(indent) + "- name: " + std::string(step_name(stage)) + "\n" + pad(indent + 2) + "run: " +
         std::string(command) + "\n";
}

std::string local_repo(std::size_t indent, std::string_view stage, std::string_view command,
                       std::string_view stage_word) {
  // The keys after `- id:` line up with `id`, two past the dash: for indent 2 the dash stands at 4
  // and the keys at 6. The repo holds this one hook only, which is what without_step expects when
  // it takes the step out.
  const std::string in = pad(indent + 4);
  return pad(indent) + "- repo: local\n" + pad(indent + 2) + "hooks:\n" + pad(indent + 2) + "- id: " +
         std::string(step_name(stage)) + "\n" + in + "name: " +
         (stage == "pre-commit" ? "trelbo attestation check" : "trelbo commit capture") + "\n" + in +
         "entry: " + std::string(command) + "\n" + in + "language: system\n" + in + "pass_filenames: false\n" + in +
         "always_run: true\n" + in + "stages: [" + std::string(stage_word) + "]\n";
}

// `body` must already be indented and end with a line break, since the closing marker follows it
// directly. An empty `extra` adds no note line.
std::string wrapped(std::size_t indent, std::string_view stage, const std::string& body, std::string_view extra = {}) {
  const Markers marks = markers_of(stage);
  std::string out = pad(indent) + std::string(marks.begin) + "\n" + pad(indent) + std::string(kNote) + "\n";
  if (!extra.empty()) out += pad(indent) + std::string(extra) + "\n";
  return out + body + pad(indent) + std::string(marks.end) + "\n";
}

// --- Blocks -------------------------------------------------------------------------------

struct Span {
  // From the start of the opening marker's line to past the line break of the closing one, so
  // cutting the span leaves no empty line behind.
  std::size_t begin;
  std::size_t end;
  bool line_end = false;  // the block ended the user's last line
  bool created = false;   // the block created the file
};

// Reads the blocks of both stages, whichever one the caller is after.
std::vector<Span> find_spans(const fs::path& file, std::string_view text) {
  std::vector<Span> spans;
  const std::vector<Line> lines = lines_of(text);
  for (std::string_view stage : {"pre-commit", "post-commit"}) {
    const Markers marks = markers_of(stage);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (trimmed(lines[i].body) != marks.begin) continue;
      Span span{lines[i].begin, 0};
      std::size_t j = i + 1;
      for (; j < lines.size() && trimmed(lines[j].body) != marks.end; ++j) {
        span.line_end = span.line_end || trimmed(lines[j].body) == kLineEndNote;
        span.created = span.created || trimmed(lines[j].body) == kCreatedNote;
      }
      // Without a closing line nothing tells where the block stops and the user's lines begin
      // again, so it throws rather than cut too much.
      if (j == lines.size())
        throw InstallError(file.string() + " holds a trelbo block without its closing line \"" +
                           std::string(marks.end) + "\"; restore that line or remove the block by hand");
      span.end = lines[j].end;
      spans.push_back(span);
      // The loop's own step then moves past the closing line.
      i = j;
    }
  }
  // The spans were collected stage by stage, but `without` copies the text in one forward pass and
  // needs them in file order.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return spans;
}

// Expects spans in ascending order that don't overlap.
std::string without(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  std::size_t at = 0;
  for (const Span& span : spans) {
    std::size_t begin = span.begin;
    // Undoes the line end added by `appended`: "a: 1" became "a: 1\n" plus the block at 5, so the
    // cut starts at 4 and "a: 1" comes back without a line break. Comparing with `at` keeps the
    // step back from reaching before the text or into a span already cut.
    if (span.line_end && begin > at && text[begin - 1] == '\n') --begin;
    out.append(text.substr(at, begin - at));
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

// The spans of one stage's block.
std::vector<Span> stage_spans(const fs::path& file, std::string_view text, std::string_view stage) {
  // Since the whole file is searched, an unclosed block of the other stage throws here too.
  std::vector<Span> all = find_spans(file, text);
  std::vector<Span> mine;
  for (const Span& span : all)
    if (core::starts_with(trimmed(text.substr(span.begin, span.end - span.begin)), markers_of(stage).begin))
      mine.push_back(span);
  return mine;
}

// --- Placing the step ------------------------------------------------------------------------

std::optional<Json> parsed(std::string_view text) {
  try {
    Json doc = core::yaml_load(text);
    // An empty or comment-only file reads as null. As an empty object it compares equal to what
    // without_step leaves once the step was all the file held.
    if (doc.is_null()) return Json::object();
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text with the lines inserted before line `at` (lines.size(): at the end).
std::string inserted(std::string_view text, const std::vector<Line>& lines, std::size_t at, const std::string& block) {
  const std::size_t offset = at < lines.size() ? lines[at].begin : text.size();
  return std::string(text.substr(0, offset)) + block + std::string(text.substr(offset));
}

// Appends a whole top-level part at the end of the file.
std::string appended(std::string text, std::string_view stage, const std::string& body, bool created) {
  // One note is enough: a created file starts from empty text, so it has no unfinished last line,
  // and the second case can't replace the first note.
  std::string_view extra = created ? kCreatedNote : std::string_view{};
  if (!text.empty() && text.back() != '\n') {
    text += "\n";
    extra = kLineEndNote;
  }
  return text + wrapped(0, stage, body, extra);
}

// lefthook: the command last in the stage's `commands` (or the job last in its
// `jobs`), the stage's part added when the file has none.
std::optional<std::string> lefthook_text(const std::string& text, std::string_view stage, std::string_view command,
                                         bool created) {
  const std::vector<Line> lines = lines_of(text);
  std::optional<std::size_t> key;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only top-level keys name a stage; the same word deeper in the file is passed over.
    if (!content(lines[i]) || indent_of(lines[i].body) != 0) continue;
    if (block_key(lines[i], stage)) key = i;
    else if (starts_key(lines[i], stage)) return std::nullopt;  // a value on the key's line: flow style
  }
  if (!key)
    return appended(text, stage, std::string(stage) + ":\n  commands:\n" + lefthook_command(4, stage, command), created);
  // With a minimum of 1, every line indented at all belongs to the stage, and the next top-level
  // key ends it.
  const std::size_t end = block_end(lines, *key, 1);
  const std::optional<std::size_t> first = first_content_after(lines, *key, end);
  // New lines take the indentation the user's first entry has, or 2 when the stage is empty.
  const std::size_t child = first ? indent_of(lines[*first].body) : 2;
  for (std::size_t i = *key + 1; i < end; ++i) {
    // Looks at the stage's direct children only, so a command that happens to be called `jobs` is
    // not mistaken for the list. When both lists exist, the one written first gets the step.
    if (!content(lines[i]) || indent_of(lines[i].body) != child) continue;
    for (std::string_view list : {"commands", "jobs"}) {
      if (!block_key(lines[i], list)) {
        if (starts_key(lines[i], list)) return std::nullopt;
        continue;
      }
      const std::optional<std::size_t> item = first_content_after(lines, i, end);
      // For `jobs:` at 2 with its `- ` items also at 2, inner equals child: the block then takes
      // lines from 3 on plus dashes at 2, and a sibling such as `parallel:` at 2 ends it. With
      // items at 4, it takes lines from 4 on.
      const std::size_t inner = item ? indent_of(lines[*item].body) : child + 2;
      const bool jobs = list == "jobs";
      // A list may stand at its key's own indentation.
      const std::size_t stop =
          jobs ? block_end(lines, i, inner == child ? inner + 1 : inner, inner) : block_end(lines, i, child + 1);
      const std::string body = jobs ? lefthook_job(inner, stage, command) : lefthook_command(inner, stage, command);
      return inserted(text, lines, stop, wrapped(inner, stage, body));
    }
  }
  // The stage exists but has neither list, so a `commands` of its own goes after the stage's last
  // entry.
  return inserted(text, lines, end,
                  wrapped(child, stage, pad(child) + "commands:\n" + lefthook_command(child + 2, stage, command)));
}

// The pre-commit framework: a `repo: local` last in `repos`, so its hook runs last.
std::optional<std::string> pre_commit_text(const std::string& text, std::string_view stage, std::string_view command,
                                           std::string_view stage_word) {
  const std::vector<Line> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!content(lines[i]) || indent_of(lines[i].body) != 0 || !block_key(lines[i], "repos")) continue;
    const std::optional<std::size_t> item = first_content_after(lines, i, lines.size());
    // An empty `repos:` or one whose first entry is no dash has no list to extend, and the caller
    // falls back to the instructions.
    if (!item || !core::starts_with(trimmed(lines[*item].body), "-")) return std::nullopt;
    const std::size_t inner = indent_of(lines[*item].body);
    // Items at column 0 give a minimum of 1 with dashes at 0 still accepted, so the next top-level
    // key ends the list instead of being swallowed by it.
    const std::size_t stop = block_end(lines, i, std::max<std::size_t>(inner, 1), inner);
    return inserted(text, lines, stop, wrapped(inner, stage, local_repo(inner, stage, command, stage_word)));
  }
  // A file without a `repos` key, a new empty one included, is not given one.
  return std::nullopt;
}

// The configuration with trelbo's step of that stage taken out, to compare with the
// user's own.
Json without_step(Json config, ManagerKind kind, std::string_view stage) {
  const std::string name(step_name(stage));
  if (kind == ManagerKind::pre_commit_framework) {
    Json* repos = config.is_object() && config.contains("repos") ? &config["repos"] : nullptr;
    if (repos != nullptr && repos->is_array() && !repos->empty()) {
      // The step is looked for only as the last repo and as its sole hook, the shape
      // pre_commit_text places, so a repo with several hooks is left whole.
      const Json& last = repos->back();
      const Json* hooks = last.is_object() ? core::find(last, "hooks") : nullptr;
      if (hooks && hooks->is_array() && hooks->size() == 1 && core::get_string((*hooks)[0], "id") == name)
        repos->erase(repos->size() - 1);
    }
    return config;
  }
  if (!config.is_object() || !config.contains(std::string(stage))) return config;
  Json& section = config[std::string(stage)];
  if (!section.is_object()) return config;
  if (section.contains("commands") && section["commands"].is_object()) {
    section["commands"].erase(name);
    // The `commands` key may have come with the step, so it goes once empty.
    if (section["commands"].empty()) section.erase("commands");
  }
  if (section.contains("jobs") && section["jobs"].is_array() && !section["jobs"].empty() &&
      core::get_string(section["jobs"].back(), "name") == name)
    section["jobs"].erase(section["jobs"].size() - 1);
  // For a file that was empty, `{"pre-commit": {"commands": {step}}}` shrinks to `{}` this way and
  // matches the user's side of the comparison.
  if (section.empty()) config.erase(std::string(stage));
  return config;
}

// Whether the manager's configuration in the file's folder runs the script at that
// stage: lefthook merges its files, so a step in any of them counts.
bool runs_step(const fs::path& file, ManagerKind kind, std::string_view stage, std::string_view script) {
  if (kind == ManagerKind::pre_commit_framework) return pre_commit_config_runs(file.parent_path(), stage, script);
  return lefthook_step_file(file.parent_path(), stage, script).has_value();
}

// Keeps the file's mode; a new file gets the usual 0644.
void write_config(const fs::path& file, std::string_view text) {
  core::WriteOptions options;
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  // Permission bits and the set-id and sticky bits are carried over. When the status can't be
  // read, the default mode stays.
  if (!error && fs::exists(status)) options.mode = static_cast<unsigned>(status.permissions()) & 07777u;
  if (!core::atomic_write(file, text, options, &error))
    throw InstallError("Could not write " + file.string() + ": " + error.message());
}

// Only builds the message; each refusal to place a step ends in these words, with the lines the
// user needs.
std::string by_hand(const fs::path& file, ManagerKind kind, std::string_view stage, std::string_view command,
                    std::string_view stage_word) {
  const std::string what = kind == ManagerKind::lefthook
                               ? "a command `" + std::string(step_name(stage)) + "` under " + std::string(stage) +
                                     " (run: " + std::string(command) + ")"
                               : "a `repo: local` hook `" + std::string(step_name(stage)) + "` (entry: " +
                                     std::string(command) + ", language: system, stages: [" +
                                     std::string(stage_word) + "]) last in repos";
  return "trelbo cannot place its step in " + file.string() + " as it is written; add " + what + " by hand";
}

// A block of trelbo's kept where it stands, with its notes: only its command line
// takes the command given; copies after the first go.
std::string rewritten_in_place(const std::string& text, const std::vector<Span>& own, ManagerKind kind,
                               std::string_view command) {
  // `own` must hold at least one span, in file order. The trailing blank in the key keeps other
  // keys that merely begin with the word out of the match.
  const std::string_view key = kind == ManagerKind::lefthook ? "run: " : "entry: ";
  // Copying the remaining lines as they are keeps the created and line-end notes, so a later
  // removal still knows what the first install did.
  std::string block = text.substr(own.front().begin, own.front().end - own.front().begin);
  std::string next_block;
  for (const Line& line : lines_of(block)) {
    const std::string_view body = trimmed(line.body);
    if (core::starts_with(body, key))
      next_block += pad(indent_of(line.body)) + std::string(key) + std::string(command) + "\n";
    else
      next_block.append(block, line.begin, line.end - line.begin);
  }
  // `without` gets only the text after the first block, so offsets are moved back by that block's
  // end: with the first at 10 to 50, a copy at 80 to 120 becomes 30 to 70.
  std::vector<Span> copies(own.begin() + 1, own.end());
  const std::string after = without(text.substr(own.front().end), [&] {
    std::vector<Span> shifted;
    for (Span span : copies) {
      span.begin -= own.front().end;
      span.end -= own.front().end;
      shifted.push_back(span);
    }
    return shifted;
  }());
  return text.substr(0, own.front().begin) + next_block + after;
}

}  // namespace

StepEdit install_manager_step(const fs::path& file, ManagerKind kind, std::string_view stage,
                              std::string_view command, std::string_view stage_word) {
  StepEdit edit;
  // The script is the last blank-separated word of the command. Without a blank, rfind gives npos,
  // adding 1 wraps to 0, and the whole command is taken.
  const std::string script(command.substr(command.rfind(' ') + 1));
  const std::string script_name = fs::path(script).filename().string();
  const bool created = !core::exists(file);
  std::string text;
  if (!created) {
    if (!core::is_file(file)) throw InstallError(file.string() + " is not a regular file; trelbo leaves it alone");
    std::optional<std::string> read = core::read_file(file, kMaxConfigBytes);
    if (!read) throw InstallError("Could not read " + file.string());
    text = *read;
  }
  // trelbo's block is YAML: lefthook's JSON and TOML files get the step by hand, and
  // only the JSON ones can be read back to see it runs.
  if (kind == ManagerKind::lefthook && !created && file.extension() != ".yml" && file.extension() != ".yaml") {
    edit.message = file.extension() == ".toml"
                       ? "trelbo cannot read lefthook's TOML configuration " + file.string() +
                             ", so it cannot see whether lefthook runs its check; write it as " +
                             file.parent_path().string() + "/lefthook.yml (lefthook reads YAML first) and run " +
                             "`trelbo setup hooks` again"
                       : by_hand(file, kind, stage, command, stage_word);
    return edit;
  }
  const std::vector<Span> own = stage_spans(file, text, stage);
  // The user's own configuration, without this stage's block; the other stage's block stays in and
  // counts as the user's for the comparison below.
  const std::string rest = own.empty() ? text : without(text, own);
  const std::optional<Json> user = parsed(rest);
  if (!user) {
    edit.message = by_hand(file, kind, stage, command, stage_word) + " (it does not read as YAML)";
    return edit;
  }
  // The user already wired the script without a block, and adding one would run it twice. With a
  // block present, the code goes on so that its command gets updated.
  if (own.empty() && runs_step(file, kind, stage, script_name)) {
    edit.placed = true;
    edit.message = "already runs " + script + " (" + file.filename().string() + ")";
    return edit;
  }
  std::optional<std::string> next = !own.empty() ? rewritten_in_place(text, own, kind, command)
                                    : kind == ManagerKind::lefthook ? lefthook_text(rest, stage, command, created)
                                                                    : pre_commit_text(rest, stage, command, stage_word);
  // The effect, not the words: the file must read as the user's configuration plus
  // the step, and run it at that stage.
  const std::optional<Json> after = next ? parsed(*next) : std::nullopt;
  // Placement goes by indentation and line starts, which can misjudge valid YAML, for example
  // inside a multi-line string. Comparing the parsed values catches a changed user setting while
  // the file is still untouched.
  if (!after || core::dumps_canonical(without_step(*after, kind, stage)) != core::dumps_canonical(*user)) {
    edit.message = by_hand(file, kind, stage, command, stage_word);
    return edit;
  }
  // Text that comes out the same is not written, so running setup again leaves the file alone and
  // `changed` false.
  if (*next != text) {
    write_config(file, *next);
    edit.changed = true;
  }
  // Asked after the write because the check reads the configuration from the folder, not from
  // `next`. `changed` can therefore be true while `placed` is false.
  edit.placed = runs_step(file, kind, stage, script_name);
  if (!edit.placed) {
    edit.message = by_hand(file, kind, stage, command, stage_word);
    return edit;
  }
  edit.message = std::string(edit.changed ? (own.empty() ? "added to " : "updated in ") : "already up to date in ") +
                 file.filename().string() + " (" + std::string(step_name(stage)) + ")";
  return edit;
}

// Takes out the blocks of both stages in one go. False means there was nothing to remove: no
// regular file, or no block in it.
bool remove_manager_steps(const fs::path& file) {
  if (!core::is_file(file)) return false;
  std::optional<std::string> text = core::read_file(file, kMaxConfigBytes);
  if (!text) throw InstallError("Could not read " + file.string());
  const std::vector<Span> spans = find_spans(file, *text);
  if (spans.empty()) return false;
  const std::string rest = without(*text, spans);
  const bool created = std::any_of(spans.begin(), spans.end(), [](const Span& span) { return span.created; });
  // A created file is deleted only when nothing but white space is left; anything the user added
  // since, even a comment, keeps it.
  if (created && core::py_strip(rest).empty()) {
    if (!core::remove_file(file)) throw InstallError("Could not remove " + file.string());
    return true;
  }
  write_config(file, rest);
  return true;
}

}  // namespace trelbo::services
