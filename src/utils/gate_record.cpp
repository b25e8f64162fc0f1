#include "utils/gate_record.hpp"

#include <algorithm>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::utils::gate_record {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view RECORD_NAME = "trelbo-gate.json";
// A gate file larger than this is not trelbo's: its hash is of the first bytes.
constexpr std::uint64_t MAX_GATE_FILE_BYTES = 64ull << 20;
// The record holds a few dozen entries; anything larger is not ours.
constexpr std::uint64_t MAX_RECORD_BYTES = 4ull << 20;
// How long a writer waits for another to finish with the record.
constexpr double RECORD_LOCK_SECONDS = 2.0;

Json stamp_json(const std::optional<core::FileStamp>& stamp) {
  if (!stamp) return nullptr;
  return Json::array({stamp->size, stamp->device, stamp->inode, stamp->modified_ns, stamp->changed_ns});
}

std::optional<std::string> hash_of_file(const fs::path& file) {
  const std::optional<std::string> text = core::read_file(file, MAX_GATE_FILE_BYTES);
  if (!text) return std::nullopt;
  return content_hash(*text);
}

// Whether a kept stamp is `stamp`, compared in place: most checks find every file's
// stamp as kept, and need build nothing to say so.
bool same_stamp(const Json* kept, const core::FileStamp& stamp) {
  if (!kept || !kept->is_array() || kept->size() != 5) return false;
  const auto is = [&](std::size_t at, auto value) {
    const Json& part = (*kept)[at];
    return part.is_number_integer() && part == value;
  };
  return is(0, stamp.size) && is(1, stamp.device) && is(2, stamp.inode) && is(3, stamp.modified_ns) &&
         is(4, stamp.changed_ns);
}

bool holds_block(std::string_view text) { return text.find(BLOCK_END_PREFIX) != std::string_view::npos; }

// An entry for bytes trelbo wrote (`text`), as a check compares with it.
Json entry_for(std::string_view text) {
  Json entry = Json{{"hashes", Json::array({content_hash(text)})}, {"stamp", nullptr}};
  if (holds_block(text)) entry["block"] = true;
  return entry;
}

bool accepted(const Json& entry, const std::string& hash) {
  const Json* hashes = core::find(entry, "hashes");
  if (!hashes || !hashes->is_array()) return false;
  for (const Json& known : *hashes)
    if (known.is_string() && known.get_ref<const std::string&>() == hash) return true;
  return false;
}

Json& files_of(Json& content) {
  if (!content.is_object()) content = Json::object();
  Json& files = content["files"];
  if (!files.is_object()) files = Json::object();
  return files;
}

// The working tree a gate file belongs to, when the caller did not say.
fs::path tree_of(const fs::path& file, const fs::path& repo_root) {
  if (!repo_root.empty()) return repo_root;
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (core::exists(dir / ".git")) return dir;
    if (dir == dir.root_path()) break;
  }
  return {};
}

// Where the first line beginning with `prefix` starts; npos without one.
std::size_t line_starting(std::string_view text, std::string_view prefix) {
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(prefix)) return at;
    const std::size_t next = text.find('\n', at);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return std::string_view::npos;
}

// Words that end the script or open a construct that may swallow what follows.
bool controls_flow(std::string_view word) {
  static constexpr std::string_view words[] = {"exit", "exec", "return", "kill", "trap", "if", "then", "else",
                                               "elif", "fi", "case", "esac", "for", "while", "until", "do",
                                               "done", "select", "function", "break", "continue", "eval"};
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// Commands that change what later lines run, or run another file in this shell.
bool changes_the_shell(std::string_view first_word) {
  static constexpr std::string_view words[] = {".", "source", "export", "unset", "alias", "unalias", "set",
                                               "cd", "pushd", "popd", "umask", "shopt", "hash", "readonly",
                                               "local", "declare", "typeset", "builtin", "command", "enable"};
  return first_word.find('=') != std::string_view::npos ||
         std::find(std::begin(words), std::end(words), first_word) != std::end(words);
}

// A line that runs plain commands only; a line it cannot read plainly is none.
bool plain_line(std::string_view line) {
  const std::string trimmed = core::py_strip(line);
  if (trimmed.empty() || trimmed.front() == '#') return true;
  if (trimmed.back() == '\\' || trimmed.find_first_of("<>{}()`") != std::string_view::npos) return false;
  if (std::count(trimmed.begin(), trimmed.end(), '\'') % 2 || std::count(trimmed.begin(), trimmed.end(), '"') % 2)
    return false;
  std::string spaced(trimmed);
  for (char& c : spaced)
    if (c == ';' || c == '&' || c == '|') c = '\n';
  for (const std::string& command : core::py_splitlines(spaced)) {
    const std::vector<std::string> words = core::py_split_ws(command);
    if (!words.empty() && changes_the_shell(words.front())) return false;
    if (std::any_of(words.begin(), words.end(), [](const std::string& word) { return controls_flow(word); }))
      return false;
  }
  return true;
}

bool all_plain(std::string_view lines) {
  const std::vector<std::string> each = core::py_splitlines(lines);
  return std::all_of(each.begin(), each.end(), [](const std::string& line) { return plain_line(line); });
}

}  // namespace

std::optional<fs::path> record_path(const fs::path& repo_root) {
  const std::optional<core::GitDirs> dirs = core::read_git_dirs(repo_root);
  if (!dirs) return std::nullopt;
  return record_in(dirs->common_dir);
}

fs::path record_in(const fs::path& common_dir) { return common_dir / std::string(RECORD_NAME); }

Json parse(std::string_view text) {
  std::optional<Json> parsed = core::try_loads(text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

Json load(const fs::path& record, std::string* text) {
  std::optional<std::string> read = core::read_file(record, MAX_RECORD_BYTES);
  if (text) *text = read.value_or("");
  return read ? parse(*read) : Json::object();
}

bool save(const fs::path& record, const Json& content) {
  std::error_code error;
  return core::atomic_write(record, core::dumps_compact(content) + "\n", {.mode = 0644, .make_parents = false}, &error);
}

void update(const fs::path& repo_root, const std::function<bool(Json&)>& change) {
  const std::optional<fs::path> record = record_path(repo_root);
  if (!record) return;
  const SidecarLock lock(*record, RECORD_LOCK_SECONDS);
  if (!lock) return;
  Json content = load(*record);
  if (change(content)) save(*record, content);
}

std::string counted_text(std::string_view text) {
  const std::size_t last = text.rfind(BLOCK_END_PREFIX);
  if (last == std::string_view::npos || (last > 0 && text[last - 1] != '\n')) return std::string(text);
  const std::size_t end = text.find('\n', last);
  const std::string_view through = end == std::string_view::npos ? text : text.substr(0, end + 1);
  const std::size_t first = line_starting(through, BLOCK_START_PREFIX);
  if (first == std::string_view::npos || !all_plain(through.substr(0, first))) return std::string(through);
  const std::string_view shebang = core::starts_with(through, "#!") ? through.substr(0, through.find('\n') + 1) : "";
  return std::string(shebang) + std::string(through.substr(first));
}

std::string content_hash(std::string_view text) { return core::sha256_hex(counted_text(text)); }

void note_write(const fs::path& file, std::string_view text, const fs::path& repo_root) {
  const fs::path tree = tree_of(file, repo_root);
  if (tree.empty()) return;
  const std::string key = file.lexically_normal().string();
  update(tree, [&](Json& content) {
    Json& files = files_of(content);
    Json entry = entry_for(text);
    if (const Json* earlier = core::find(files, key); earlier && earlier->is_object()) {
      // Readers may still see the bytes now there: they stay trelbo's when they were.
      const std::optional<std::string> now = hash_of_file(file);
      const bool outside = core::get_bool(*earlier, "outside") || core::get_bool(*earlier, "carried") ||
                           (now && !accepted(*earlier, *now)) || (!now && core::exists(file));
      if (now && !outside) entry["hashes"].push_back(*now);
      // A write that starts from bytes trelbo did not write may carry their change on.
      if (outside) entry["carried"] = true;
    }
    files[key] = std::move(entry);
    return true;
  });
}

void note_removed(const fs::path& file, const fs::path& repo_root) {
  const fs::path tree = tree_of(file, repo_root);
  if (tree.empty()) return;
  const std::string key = file.lexically_normal().string();
  update(tree, [&](Json& content) { return files_of(content).erase(key) > 0; });
}

void forget(const fs::path& repo_root) {
  const std::optional<fs::path> record = record_path(repo_root);
  if (!record) return;
  {
    const SidecarLock lock(*record, RECORD_LOCK_SECONDS);
    core::remove_file(*record);
  }
  core::remove_file(lock_path_for(*record));
}

std::vector<ChangedFile> changed_files(Json& content, bool& touched) {
  std::vector<ChangedFile> changed;
  for (auto& [key, entry] : files_of(content).items()) {
    if (!entry.is_object()) continue;
    const fs::path file(key);
    const std::optional<core::FileStamp> stamp = core::path_stamp(file);
    const bool absent = core::get_bool(entry, "absent");
    if (!stamp) {
      if (!absent) changed.push_back({file, true});
      continue;
    }
    if (!same_stamp(core::find(entry, "stamp"), *stamp)) {
      const std::optional<std::string> text = core::read_file(file, MAX_GATE_FILE_BYTES);
      // A hook that no longer holds trelbo's block was taken over (a hook manager's
      // install): whether git still runs the check is the wiring's question.
      const bool taken_over = text && core::get_bool(entry, "block") && !holds_block(*text);
      entry["outside"] = !taken_over && (!text || !accepted(entry, content_hash(*text)));
      entry["stamp"] = stamp_json(stamp);
      touched = true;
    }
    if (core::get_bool(entry, "outside") || core::get_bool(entry, "carried")) changed.push_back({file, false});
  }
  return changed;
}

void accept_files(Json& content, const std::vector<fs::path>& files) {
  Json& entries = files_of(content);
  entries = Json::object();
  for (const fs::path& file : files) {
    const std::optional<core::FileStamp> stamp = core::path_stamp(file);
    const std::optional<std::string> text = stamp ? core::read_file(file, MAX_GATE_FILE_BYTES) : std::nullopt;
    if (text) {
      Json entry = entry_for(*text);
      entry["stamp"] = stamp_json(stamp);
      entries[file.lexically_normal().string()] = std::move(entry);
    } else if (!stamp) {
      // Not there: one that appears was not written by trelbo either.
      entries[file.lexically_normal().string()] = Json{{"hashes", Json::array()}, {"stamp", nullptr}, {"absent", true}};
    }
  }
}

}  // namespace trelbo::utils::gate_record
