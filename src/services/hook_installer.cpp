#include "services/hook_installer.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/hook_stages.hpp"
#include "agents/registry.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "hooks/scripts.hpp"
#include "services/hook_wiring.hpp"
#include "services/json_text.hpp"
#include "services/manager_steps.hpp"
#include "utils/gate_record.hpp"

namespace trelbo::services {

namespace {

using core::Json;

// Agent configuration files are small; anything larger is not one.
constexpr std::uint64_t kMaxConfigBytes = 16 * 1024 * 1024;
// Neither are git hook scripts.
constexpr std::uint64_t kMaxHookBytes = 4 * 1024 * 1024;

constexpr std::string_view kCreatedShebang = "#!/bin/sh\n";
// Set on a row that went into an empty "hooks" object ("hooks") or an empty event
// list ("list") of the user's, so that removal leaves that container in place.
constexpr std::string_view kFoundKey = "trelboFound";
constexpr std::string_view kBlockNote = "# Added by `trelbo setup`; `trelbo setup remove` takes this block out.";
// Note lines of a block that came with more than itself, so that removal gives back
// exactly what was there before install: the interpreter line above it (a hook
// trelbo created, or one that held only blank lines), or the line feed that ends the
// user's interpreter line (a hook that was nothing but that line, unterminated).
constexpr std::string_view kShebangNote = "# trelbo wrote the interpreter line above; removal takes it out again.";
constexpr std::string_view kLineEndNote = "# trelbo ended the line above; removal takes that line end out again.";
// An empty hook file of the user's got the interpreter line: removal takes it out
// and leaves the file, empty as it was.
constexpr std::string_view kEmptyFileNote = "# trelbo wrote the interpreter line above into an empty file; removal leaves it empty.";

// What install added around its block.
enum class Around { nothing, shebang, line_end, empty_file };

std::string display(const fs::path& path) { return path.string(); }

[[noreturn]] void fail_write(const fs::path& path, const std::error_code& error) {
  throw InstallError("Could not write " + display(path) + ": " + error.message());
}

// The permission bits of an existing file, or nullopt.
std::optional<unsigned> mode_of(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  return static_cast<unsigned>(status.permissions()) & 07777u;
}

void write_keeping_mode(const fs::path& path, std::string_view text, unsigned new_mode) {
  core::WriteOptions options;
  options.mode = mode_of(path).value_or(new_mode);
  std::error_code error;
  if (!core::atomic_write(path, text, options, &error)) fail_write(path, error);
}

// A git hook holding trelbo's block is a gate file: the record of what trelbo wrote
// learns the text first.
void write_hook_text(const fs::path& repo_root, const fs::path& hook, std::string_view text) {
  utils::gate_record::note_write(hook, text, repo_root);
  write_keeping_mode(hook, text, 0755);
}

std::string read_text(const fs::path& path, std::uint64_t cap) {
  if (!core::is_file(path)) throw InstallError(display(path) + " is not a regular file; trelbo leaves it alone");
  auto text = core::read_file(path, cap);
  if (!text) throw InstallError("Could not read " + display(path) + " (unreadable, or larger than trelbo expects)");
  return *text;
}

// --- Lines -----------------------------------------------------------------------------

struct Line {
  std::size_t begin;
  std::size_t end;  // past the line break
  std::string_view body;  // without the line break and trailing blanks
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t eol = text.find('\n', start);
    std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view body = text.substr(start, (eol == std::string_view::npos ? text.size() : eol) - start);
    while (!body.empty() && (body.back() == '\r' || body.back() == ' ' || body.back() == '\t')) body.remove_suffix(1);
    lines.push_back({start, next, body});
    start = next;
  }
  return lines;
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Whitespace-separated words of an ASCII command line (quotes are not interpreted).
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// --- Git hook blocks ---------------------------------------------------------------------

struct BlockKind {
  std::string_view begin;
  std::string_view end;
  bool gate;  // a refusal of the command stops the commit
};

constexpr BlockKind kPreCommit{TRELBO_MARKER, TRELBO_END_MARKER, true};
constexpr BlockKind kPostCommit{TRELBO_POST_COMMIT_MARKER, TRELBO_POST_COMMIT_END_MARKER, false};

void check_command(std::string_view command) {
  if (command.find_first_of("\r\n") != std::string_view::npos || command.find('\0') != std::string_view::npos)
    throw std::invalid_argument("a hook command must be a single line");
}

std::string block_text(const BlockKind& kind, std::string_view command, Around around) {
  std::string out;
  out += kind.begin;
  out += "\n";
  out += kBlockNote;
  out += "\n";
  if (around != Around::nothing) {
    out += around == Around::shebang ? kShebangNote : around == Around::line_end ? kLineEndNote : kEmptyFileNote;
    out += "\n";
  }
  // trelbo's own commands run a script of the working tree, which a checkout may not
  // hold: the block then does the script's work itself, so no commit goes in
  // unchecked or unrecorded for want of a file.
  const std::string in_place = hooks::missing_script_lines(command, "trelbo_status");
  const std::string script = std::string(command.substr(command.find(' ') + 1));
  if (kind.gate) out += "trelbo_status=0\n";
  if (!in_place.empty()) out += "if [ -f " + script + " ]; then\n";
  // 126 and 127: the command could not run at all (no bash), which must not hold up
  // anybody's commit.
  out += command;
  out += kind.gate ? " || trelbo_status=$?\n" : " || true\n";
  if (!in_place.empty()) out += "else\n" + in_place + "fi\n";
  if (kind.gate) out += "case \"$trelbo_status\" in 0|126|127) ;; *) exit \"$trelbo_status\" ;; esac\n";
  out += kind.end;
  out += "\n";
  return out;
}

// The spans [begin, end) of the blocks of one kind, whole lines. Throws when a block
// has no end line: guessing where it stops could cut the user's own lines.
std::vector<std::pair<std::size_t, std::size_t>> find_blocks(const fs::path& path, std::string_view text,
                                                             const BlockKind& kind) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim_left(lines[i].body) != kind.begin) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && trim_left(lines[j].body) != kind.end) ++j;
    if (j == lines.size())
      throw InstallError(display(path) + " holds a trelbo block without its closing line \"" + std::string(kind.end) +
                         "\"; restore that line or remove the block by hand");
    spans.emplace_back(lines[i].begin, lines[j].end);
    i = j;
  }
  return spans;
}

std::string without_spans(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(at, begin - at));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The interpreter a hook names on its first line ("#!/usr/bin/env bash" -> "bash"),
// or empty without one.
std::string interpreter_of(std::string_view text) {
  if (text.substr(0, 2) != "#!") return "";
  std::string_view first = split_lines(text).front().body.substr(2);
  auto parts = words(first);
  std::size_t i = 0;
  while (i < parts.size()) {
    std::string_view name = base_name(parts[i]);
    if (name == "env" || name == "busybox") {
      ++i;
      while (i < parts.size() && (parts[i].substr(0, 1) == "-" || parts[i].find('=') != std::string_view::npos)) ++i;
      continue;
    }
    return std::string(name);
  }
  return "";
}

bool shell_interpreter(std::string_view name) {
  static const std::set<std::string_view> shells = {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "yash"};
  return name.empty() || shells.count(name) > 0;
}

// A hook that is a compiled program or other binary content, not text a shell runs
// (git hands a hook without an interpreter line to sh, so text without one is a
// shell script): NUL bytes, bytes that are not UTF-8, or control characters no
// script holds.
bool binary_content(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !core::is_valid_utf8(text)) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != '\v' &&
            byte != 0x1b) ||
           byte == 0x7f;
  });
}

// A hook of the user's that was not executable (husky's scripts are committed with
// mode 644 and run through sh) gets its mode back on removal: the block says which.
constexpr std::string_view kModeNote = "# trelbo made this hook executable; removal gives back its mode ";

std::string with_mode_note(std::string block, std::optional<unsigned> prior) {
  if (!prior) return block;
  const std::size_t after = block.find('\n', block.find('\n') + 1) + 1;  // the marker and the note line
  block.insert(after, std::string(kModeNote) + fmt::format("{:04o}", *prior) + "\n");
  return block;
}

std::optional<unsigned> prior_mode_in(std::string_view text, std::pair<std::size_t, std::size_t> span) {
  for (const Line& line : split_lines(text.substr(span.first, span.second - span.first))) {
    std::string_view body = trim_left(line.body);
    if (!core::starts_with(body, kModeNote)) continue;
    const std::string digits(body.substr(kModeNote.size()));
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("01234567") != std::string::npos) return std::nullopt;
    return static_cast<unsigned>(std::stoul(digits, nullptr, 8));
  }
  return std::nullopt;
}

// The mode of a file make_executable is about to change, or nullopt.
std::optional<unsigned> mode_before_executable(const fs::path& path) {
  std::optional<unsigned> mode = mode_of(path);
  if (!mode || (*mode | ((*mode & 0444u) >> 2)) == *mode) return std::nullopt;
  return mode;
}

// What trelbo's block in text says install added around it.
Around added_around(std::string_view text, std::pair<std::size_t, std::size_t> span) {
  for (const Line& line : split_lines(text.substr(span.first, span.second - span.first))) {
    if (trim_left(line.body) == kShebangNote) return Around::shebang;
    if (trim_left(line.body) == kLineEndNote) return Around::line_end;
    if (trim_left(line.body) == kEmptyFileNote) return Around::empty_file;
  }
  return Around::nothing;
}

// A hook that a hook manager writes and may write again, dropping the block.
std::string manager_note(std::string_view text) {
  struct Manager {
    std::string_view signature;
    std::string_view rewrite;
  };
  static const Manager managers[] = {
      {"lefthook", "`lefthook install`"},
      {"File generated by pre-commit", "`pre-commit install`"},
      {"simple-git-hooks", "`npx simple-git-hooks`"},
      {"husky.sh", "husky's install"},
  };
  for (const Manager& manager : managers) {
    if (text.find(manager.signature) != std::string_view::npos)
      return "; " + std::string(manager.rewrite) + " may rewrite this file, so run `trelbo setup hooks` again after it";
  }
  return "";
}

std::string manager_warning(const std::string& shown, std::string_view text) {
  const std::string note = manager_note(text);
  return note.empty() ? "" : shown + " belongs to a hook manager" + note;
}

fs::path real_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved;
}

// Where a hook file really is. Links under the git directory are the user's own and
// are followed; a hook elsewhere in the working tree (core.hooksPath pointing into
// the repository, husky's scripts) comes with the repository, and a link there must
// not lead trelbo to edit a file outside it.
fs::path hook_target(const fs::path& repo_root, const fs::path& hook_path) {
  fs::path relative = hook_path.lexically_relative(repo_root);
  bool inside = !relative.empty() && *relative.begin() != "..";
  if (!inside || *relative.begin() == ".git") return real_path(hook_path);
  auto confined = core::confined_join(repo_root, relative);
  if (!confined)
    throw InstallError(display(hook_path) + " leads outside the repository; trelbo does not edit through it");
  return *confined;
}

// How to run trelbo's command from a hook trelbo cannot edit: in its own language
// where that is one line, else by the exit status rule of the block.
std::string chain_from(std::string_view interpreter, const BlockKind& kind, std::string_view command) {
  const std::string quoted = "\"" + std::string(command) + "\"";
  if (core::starts_with(interpreter, "python")) {
    if (!kind.gate) return "Chain the check from it: `import subprocess; subprocess.call(" + quoted + ", shell=True)`";
    return "Chain the check from it: `import subprocess, sys; s = subprocess.call(" + quoted +
           ", shell=True); s in (0, 126, 127) or sys.exit(s)`";
  }
  if (!kind.gate) return "Chain the check from it: have it run `" + std::string(command) + "`";
  return "Chain the check from it: have it run `" + std::string(command) +
         "` and stop the commit with that status when it is not 0, 126 or 127";
}

std::string chain_by_moving(std::string_view shown, std::string_view command) {
  return "Rename it to " + std::string(shown) + ".local, run `trelbo setup hooks` again, and call it from the new "
         "hook after trelbo's block (`\"$0.local\" \"$@\" || exit $?`); or add `" + std::string(command) +
         "` to its source";
}

// A script with a line that may end it before its last line.
bool may_stop_early(std::string_view text) {
  for (const Line& line : split_lines(text)) {
    const std::string_view body = trim_left(line.body);
    for (std::string_view word : {"exit", "exec"})
      if (core::starts_with(body, word) && (body.size() == word.size() || body[word.size()] == ' ' ||
                                            body[word.size()] == '\t' || body[word.size()] == ';'))
        return true;
  }
  return false;
}

bool remove_block(const fs::path& repo_root, const fs::path& hook_path, const BlockKind& kind);

HookResult install_block(const fs::path& repo_root, const fs::path& hook_path, const BlockKind& kind,
                         const std::string& command) {
  HookResult result;
  result.path = hook_path;
  // The hook as the user knows it: relative to the repository when inside it.
  fs::path relative = hook_path.lexically_relative(repo_root);
  const std::string shown =
      !relative.empty() && *relative.begin() != ".." ? relative.generic_string() : display(hook_path);
  if (command.empty()) {
    result.status = HookStatus::skipped;
    result.message = "no command given; " + shown + " left as it was";
    return result;
  }
  check_command(command);
  std::string block = block_text(kind, command, Around::nothing);
  const std::string block_with_shebang = block_text(kind, command, Around::shebang);
  // A hook that is a link (to a script kept in the repository, say) is edited where
  // it points, so the link stays.
  fs::path target = hook_target(repo_root, hook_path);

  if (!core::exists(target)) {
    write_hook_text(repo_root, target, std::string(kCreatedShebang) + block_with_shebang);
    make_executable(target);
    result.status = HookStatus::installed;
    result.message = "installed (" + shown + ")";
    return result;
  }

  std::string text = read_text(target, kMaxHookBytes);
  auto spans = find_blocks(target, text, kind);
  if (!spans.empty() && may_stop_early(std::string_view(text).substr(0, spans.front().first))) {
    // A block behind a line that may end the script (an `exit` put above it later)
    // never runs: it is taken out, giving the user's bytes back, and added again
    // where it runs whatever the script does.
    remove_block(repo_root, hook_path, kind);
    result = install_block(repo_root, hook_path, kind, command);
    result.message = "moved before the line that may end it (" + shown + ")";
    return result;
  }
  if (!spans.empty()) {
    // The first block is rewritten where it stands; copies after it are dropped.
    std::string next;
    std::size_t at = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      next.append(text, at, spans[i].first - at);
      if (i == 0) {
        std::optional<unsigned> prior = prior_mode_in(text, spans[0]);
        if (!prior) prior = mode_before_executable(target);
        next += with_mode_note(block_text(kind, command, added_around(text, spans[0])), prior);
      }
      at = spans[i].second;
    }
    next.append(text, at);
    result.status = HookStatus::updated;
    result.rewrite_warning = manager_warning(shown, text);
    if (next == text) {
      result.message = "already up to date (" + shown + ")";
    } else {
      write_hook_text(repo_root, target, next);
      result.message = "updated (" + shown + ")";
    }
    make_executable(target);
    return result;
  }

  if (blank(text)) {
    // The blank lines stay after the block, so removal gives them back; an empty
    // file stays a file.
    const std::string with_shebang = with_mode_note(
        text.empty() ? block_text(kind, command, Around::empty_file) : block_with_shebang, mode_before_executable(target));
    write_hook_text(repo_root, target, std::string(kCreatedShebang) + with_shebang + text);
    make_executable(target);
    result.status = HookStatus::installed;
    result.message = "installed (" + shown + ")";
    return result;
  }

  if (binary_content(text)) {
    result.status = HookStatus::not_shell;
    result.message = shown + " is a compiled program or binary file, not a shell script, so trelbo cannot add its "
                     "check to it; leaving it as it is. " + chain_by_moving(shown, command);
    return result;
  }
  std::string interpreter = interpreter_of(text);
  if (!shell_interpreter(interpreter)) {
    result.status = HookStatus::not_shell;
    result.message = shown + " is a " + interpreter + " program, not a shell script, so trelbo cannot add its check "
                     "to it; leaving it as it is. " + chain_from(interpreter, kind, command) + ", or " +
                     chain_by_moving(shown, command);
    return result;
  }

  // The check goes last, so that it judges what the steps before it leave staged
  // (lint-staged, a formatter that adds its fixes again); where the script may stop
  // before its end (an `exit` or `exec` line), and for the post-commit capture, right
  // after the interpreter line, so that it runs whatever the script does.
  std::size_t at = 0;
  std::string prefix;
  if (kind.gate && !may_stop_early(text)) at = text.size();
  else if (text.substr(0, 2) == "#!") at = split_lines(text).front().end;
  if (at > 0 && at == text.size() && text.back() != '\n') {
    prefix = "\n";
    block = block_text(kind, command, Around::line_end);
  }
  std::string next = text.substr(0, at) + prefix + with_mode_note(block, mode_before_executable(target)) + text.substr(at);
  write_hook_text(repo_root, target, next);
  make_executable(target);
  result.status = HookStatus::added_to_existing;
  result.message = "added to existing hook (" + shown + ")" + manager_note(text);
  result.rewrite_warning = manager_warning(shown, text);
  return result;
}

// Takes trelbo's blocks of one kind out of a hook; true when there were any.
bool remove_block(const fs::path& repo_root, const fs::path& hook_path, const BlockKind& kind) {
  fs::path target = hook_target(repo_root, hook_path);
  if (!core::is_file(target)) return false;
  std::string text = read_text(target, kMaxHookBytes);
  auto spans = find_blocks(target, text, kind);
  if (spans.empty()) return false;
  // Only what trelbo wrote goes with the block; a hook the user had before install
  // keeps every byte it held, even when that was only its own interpreter line.
  const Around around = added_around(text, spans.front());
  const std::optional<unsigned> prior_mode = prior_mode_in(text, spans.front());
  if (around == Around::line_end && spans.front().first > 0 && text[spans.front().first - 1] == '\n')
    --spans.front().first;
  std::string rest = without_spans(text, spans);
  if ((around == Around::shebang || around == Around::empty_file) && core::starts_with(rest, kCreatedShebang)) {
    rest.erase(0, kCreatedShebang.size());
    if (rest.empty() && around == Around::shebang) {
      utils::gate_record::note_removed(target, repo_root);
      if (!core::remove_file(target)) throw InstallError("Could not remove " + display(target));
      return true;
    }
  }
  // Without trelbo's block the hook is no gate file of trelbo's any more.
  utils::gate_record::note_removed(target, repo_root);
  write_keeping_mode(target, rest, 0755);
  if (prior_mode && !core::set_mode(target, *prior_mode))
    throw InstallError("Could not give " + display(target) + " back its mode");
  return true;
}

// Where the repository's own files are: its working tree and its git directory (the
// common one, which linked working trees share), links resolved.
std::vector<fs::path> own_places(const fs::path& repo_root) {
  std::vector<fs::path> places;
  if (auto root = core::real_path(repo_root)) places.push_back(*root);
  if (const std::optional<fs::path> common = core::asked_common_dir(repo_root))
    if (auto real = core::real_path(*common)) places.push_back(*real);
  return places;
}

// The hooks directory from the repository's git directory, for when git cannot say.
fs::path fallback_hooks_dir(const fs::path& repo_root) {
  fs::path dot_git = repo_root / ".git";
  if (core::is_file(dot_git)) {
    // A linked working tree or a submodule: ".git" names the git directory, and the
    // hooks are in the common directory that one names.
    auto text = core::read_file(dot_git, 64 * 1024);
    std::string line = text ? core::py_strip(text->substr(0, text->find('\n'))) : "";
    if (core::starts_with(line, "gitdir:")) {
      fs::path git_dir = core::py_strip(line.substr(7));
      if (git_dir.is_relative()) git_dir = repo_root / git_dir;
      if (auto common = core::read_file(git_dir / "commondir", 64 * 1024)) {
        fs::path common_dir = core::py_strip(*common);
        if (common_dir.is_relative()) common_dir = git_dir / common_dir;
        return (common_dir / "hooks").lexically_normal();
      }
      return git_dir / "hooks";
    }
  }
  return dot_git / "hooks";
}

// --- Agent rows ------------------------------------------------------------------------------

// One hook row as an adapter declares it.
struct Row {
  std::string type;
  std::string event;
  std::string command;
  std::string phase;
  std::optional<std::string> matcher;
  std::optional<std::string> condition;  // Claude Code's `if`
  bool user_level = false;
};

std::optional<Row> row_of(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  Row row;
  row.type = core::get_string(map, "type", "claude-code-hook");
  row.event = core::get_string(map, "event", "SessionStart");
  row.command = core::get_string(map, "command");
  row.phase = core::get_string(map, "phase");
  if (const Json* matcher = core::find(map, "matcher"); matcher && matcher->is_string())
    row.matcher = matcher->get<std::string>();
  if (const Json* condition = core::find(map, "if"); condition && condition->is_string())
    row.condition = condition->get<std::string>();
  const Json* user_level = core::find(map, "user_level");
  row.user_level = user_level && user_level->is_boolean() && user_level->get<bool>();
  if (row.command.empty() || row.event.empty() || !agents::is_declared(row.phase)) return std::nullopt;
  return row;
}

// The adapters of the named agents, each once, in the order first named.
std::vector<agents::AdapterPtr> adapters_for(const std::vector<std::string>& names) {
  std::vector<agents::AdapterPtr> out;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    agents::AdapterPtr adapter = agents::get_adapter_by_name(name);
    if (adapter && seen.insert(adapter->name()).second) out.push_back(adapter);
  }
  return out;
}

// Every row of an adapter: the session-start sync row first, then the rows it
// declares, in order.
std::vector<Row> rows_of(const agents::AgentAdapter& adapter) {
  std::vector<Row> rows;
  if (auto row = row_of(adapter.get_session_start_config())) rows.push_back(*row);
  for (const Json& map : adapter.get_hook_configs())
    if (auto row = row_of(map)) rows.push_back(*row);
  return rows;
}

bool flat_layout(std::string_view type) { return type == "cursor-hook"; }

// The user-level form of a session-start context row: only the rules emitter (a row
// may fuse a destructive sync into the same command, which has no place in every
// repository of the machine), told with `--user` to stay quiet where the repository
// has its own row.
std::optional<Row> user_session_start_row(const Row& row) {
  constexpr std::string_view kEmitter = "trelbo rules context";
  std::size_t at = row.command.find(kEmitter);
  if (at == std::string::npos) return std::nullopt;
  Row user = row;
  user.command = core::py_strip(row.command.substr(at));
  auto parts = words(user.command);
  if (std::find(parts.begin(), parts.end(), "--user") == parts.end()) user.command += " --user";
  user.user_level = true;
  return user;
}

fs::path home_directory() {
  fs::path home = core::home_dir();
  if (home.empty()) throw InstallError("Could not tell the home directory, where user-level agent hooks live");
  return home;
}

// The file of a hook type inside the repository, refused when its real location is
// elsewhere.
std::optional<fs::path> repo_file(const fs::path& repo_root, std::string_view type) {
  auto path = agents::hook_file_for(repo_root, type);
  if (!path) return std::nullopt;
  auto confined = core::confined_join(repo_root, path->lexically_relative(repo_root));
  if (!confined)
    throw InstallError(display(*path) + " leads outside the repository; trelbo does not write through it");
  return *confined;
}

std::optional<fs::path> user_file(std::string_view type) {
  auto path = agents::user_hook_file_for(home_directory(), type);
  if (!path) return std::nullopt;
  return real_path(*path);
}

// One agent configuration file being edited.
class AgentFile {
 public:
  AgentFile(fs::path path, bool flat, bool in_repo) : path_(std::move(path)), flat_(flat), in_repo_(in_repo) {
    exists_ = core::exists(path_);
    if (exists_) {
      std::string text = read_text(path_, kMaxConfigBytes);
      if (blank(text)) return;  // nothing to keep: written afresh when rows go in
      try {
        doc_ = JsonText(std::move(text));
      } catch (const JsonTextError& error) {
        throw InstallError(display(path_) + " is not valid JSON (" + error.what() +
                           "); trelbo leaves it as it is. Fix it, then run `trelbo setup hooks` again");
      }
      original_ = doc_.text();
    }
    if (!doc_.value().is_object())
      throw InstallError(display(path_) + " does not hold a JSON object; trelbo leaves it as it is");
    const Json* hooks = doc_.at({"hooks"});
    if (hooks && !hooks->is_object())
      throw InstallError(display(path_) + ": \"hooks\" is not an object; trelbo leaves the file as it is");
  }

  bool exists() const { return exists_; }

  // A place where one of trelbo's rows stands.
  struct Hit {
    std::string event;
    std::size_t group;                // flat layout: the entry's index
    std::optional<std::size_t> entry; // Claude layout: the entry inside the group
  };

  template <class Pred>
  std::vector<Hit> find(Pred&& is_ours) const {
    std::vector<Hit> hits;
    const Json* hooks = doc_.at({"hooks"});
    if (!hooks) return hits;
    for (const auto& [event, list] : hooks->items()) {
      if (!list.is_array()) continue;
      for (std::size_t g = 0; g < list.size(); ++g) {
        const Json& group = list[g];
        if (!group.is_object()) continue;
        if (flat_) {
          if (is_ours(group)) hits.push_back({event, g, std::nullopt});
          continue;
        }
        const Json* entries = core::find(group, "hooks");
        if (!entries || !entries->is_array()) continue;
        for (std::size_t e = 0; e < entries->size(); ++e)
          if ((*entries)[e].is_object() && is_ours((*entries)[e])) hits.push_back({event, g, e});
      }
    }
    return hits;
  }

  std::vector<Hit> find_phase(std::string_view phase) const {
    return find([&](const Json& entry) { return matches(entry, phase); });
  }

  static bool matches(const Json& entry, std::string_view phase) {
    const Json* row_phase = core::find(entry, agents::TRELBO_PHASE_KEY);
    const Json* command = core::find(entry, "command");
    static const Json null_value;
    return agents::row_matches(row_phase ? *row_phase : null_value, command ? *command : null_value, phase);
  }

  void install(const Row& row) {
    Json entry = desired_entry(row);
    std::vector<Hit> hits = find_phase(row.phase);
    if (!hits.empty() && in_place(hits.front(), row)) {
      // Updated where it stands: trelbo's keys take the declared values, keys the
      // user added (a timeout, say) stay.
      JsonPath path = entry_path(hits.front());
      const Json existing = *doc_.at(path);
      Json merged = existing;
      for (const auto& [key, value] : entry.items()) merged[key] = value;
      std::optional<std::string> dropped;
      if (!flat_ && !row.condition) dropped = "if";
      if (flat_ && !row.matcher) dropped = "matcher";
      if (dropped) merged.erase(*dropped);
      if (core::dumps_canonical(merged) != core::dumps_canonical(existing)) {
        for (const auto& [key, value] : entry.items()) doc_.set_member(path, key, value);
        if (dropped && core::find(*doc_.at(path), *dropped)) doc_.erase(with(path, *dropped));
      }
      hits.erase(hits.begin());
      erase_hits(hits);
      return;
    }
    erase_hits(hits);
    add(row.event, flat_ ? entry : desired_group(row, entry));
  }

  // Removes every entry the predicate claims; true when one was removed.
  template <class Pred>
  bool remove(Pred&& is_ours) {
    auto hits = find(std::forward<Pred>(is_ours));
    erase_hits(hits);
    return !hits.empty();
  }

  // Writes the file when it changed; deletes it when nothing but the shell of a file
  // trelbo created is left of a file this pass emptied. True when the file on disk
  // changed.
  bool save() {
    if (doc_.text() == original_) return false;
    if (emptied_ && leftover_shell()) {
      if (!exists_) return false;
      if (!core::remove_file(path_)) throw InstallError("Could not remove " + display(path_));
      if (in_repo_) {
        std::error_code ignored;
        fs::remove(path_.parent_path(), ignored);  // only when empty
      }
      return true;
    }
    write_keeping_mode(path_, doc_.text(), 0644);
    return true;
  }

  bool in_repo() const { return in_repo_; }

 private:
  static JsonPath with(JsonPath path, std::string key) {
    path.emplace_back(std::move(key));
    return path;
  }

  JsonPath entry_path(const Hit& hit) const {
    JsonPath path{std::string("hooks"), hit.event, hit.group};
    if (hit.entry) {
      path.emplace_back(std::string("hooks"));
      path.emplace_back(*hit.entry);
    }
    return path;
  }

  Json desired_entry(const Row& row) const {
    Json entry = Json::object();
    if (flat_) {
      entry["command"] = row.command;
      if (row.matcher) entry["matcher"] = *row.matcher;
    } else {
      entry["type"] = "command";
      entry["command"] = row.command;
      if (row.condition) entry["if"] = *row.condition;
    }
    entry[std::string(agents::TRELBO_PHASE_KEY)] = row.phase;
    return entry;
  }

  static Json desired_group(const Row& row, const Json& entry) {
    Json group = Json::object();
    if (row.matcher) group["matcher"] = *row.matcher;
    group["hooks"] = Json::array({entry});
    return group;
  }

  // Whether the row found at hit can stay where it is: under the row's event and, in
  // the grouped layout, in a group with the row's matcher (no matcher and the empty
  // one both match every call).
  bool in_place(const Hit& hit, const Row& row) const {
    if (hit.event != row.event) return false;
    if (flat_) return true;
    const Json* group = doc_.at({std::string("hooks"), hit.event, hit.group});
    std::string have = core::get_string(*group, "matcher");
    return have == row.matcher.value_or("");
  }

  void add(const std::string& event, Json item) {
    const Json* hooks = doc_.at({"hooks"});
    const Json* found = hooks ? core::find(*hooks, event) : nullptr;
    // An empty container of the user's that the row goes into stays when the row
    // goes again: the row remembers it found one.
    if (hooks && !found && hooks->empty()) mark_found(item, "hooks");
    if (found && found->is_array() && found->empty()) mark_found(item, "list");
    if (!hooks) {
      if (flat_ && !doc_.at({"version"})) doc_.set_member({}, "version", 1);
      doc_.set_member({}, "hooks", Json::object());
    }
    const Json* list = doc_.at({std::string("hooks"), event});
    if (!list) {
      doc_.set_member({"hooks"}, event, Json::array({item}));
    } else if (list->is_array()) {
      doc_.append({std::string("hooks"), event}, item);
    } else {
      throw InstallError(display(path_) + ": \"hooks\"." + event +
                         " is not a list; trelbo leaves the file as it is");
    }
  }

  void mark_found(Json& item, std::string_view container) const {
    Json& entry = flat_ ? item : item["hooks"][0];
    entry[std::string(kFoundKey)] = container;
  }

  // Which empty container of the user's the entry at hit went into, or "".
  std::string found_by(const Hit& hit) const {
    const Json* entry = doc_.at(entry_path(hit));
    return entry ? core::get_string(*entry, kFoundKey) : std::string();
  }

  // Erases the hits (found in document order), and with them the groups, events and
  // the "hooks" member that held nothing else, in one pass over the text. What goes
  // is decided from the last hit to the first, as if each were erased in turn: a
  // container counts the items and the user's comments the hits after it left it.
  void erase_hits(const std::vector<Hit>& hits) {
    if (hits.empty()) return;
    struct Left {
      std::size_t items;
      std::size_t comments;
    };
    std::map<JsonPath, Left> left;  // by container
    auto at = [&](const JsonPath& path) -> Left& {
      return left.try_emplace(path, Left{doc_.at(path)->size(), doc_.comment_count(path)}).first->second;
    };
    std::vector<JsonPath> doomed;
    // Takes the item at path out of the containers above it, which lose its comments.
    auto doom = [&](JsonPath path) {
      // Its own comments, less those of the items it already lost, and any between a
      // member's name and its value.
      const auto own = left.find(path);
      std::size_t comments = doc_.comment_count(path, true);
      if (own != left.end()) comments -= doc_.comment_count(path) - own->second.comments;
      JsonPath above = path;
      for (above.pop_back(); !above.empty(); above.pop_back()) {
        Left& container = at(above);
        if (above.size() + 1 == path.size()) --container.items;
        container.comments -= comments;
      }
      doomed.push_back(std::move(path));
    };
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
      const Hit& hit = *it;
      const std::string found = found_by(hit);
      JsonPath event_path{std::string("hooks"), hit.event};
      JsonPath group_path = event_path;
      group_path.emplace_back(hit.group);
      if (hit.entry && (at(with(group_path, "hooks")).items > 1 || at(group_path).comments > 0)) {
        JsonPath entry = with(group_path, "hooks");
        entry.emplace_back(*hit.entry);
        doom(std::move(entry));
        continue;
      }
      // A container that holds a comment of the user's stays, emptied of the row.
      if (at(event_path).items > 1 || at(event_path).comments > 0 || found == "list") {
        doom(std::move(group_path));
      } else if (at({"hooks"}).items > 1 || at({"hooks"}).comments > 0 || found == "hooks") {
        doom(std::move(event_path));
      } else {
        doomed.push_back({"hooks"});
        emptied_ = true;
      }
    }
    doc_.erase_all(doomed);
  }

  // Byte for byte what a file trelbo created holds once its rows are gone again;
  // anything else (the user's own layout, a comment, a key) means the file was the
  // user's before install.
  bool leftover_shell() const {
    JsonText created;
    // Cursor's file carries its format version beside the hooks.
    if (flat_) created.set_member({}, "version", 1);
    return doc_.text() == created.text();
  }

  fs::path path_;
  bool flat_;
  bool in_repo_;
  bool exists_ = false;
  bool emptied_ = false;
  JsonText doc_;
  std::string original_ = doc_.text();
};

// Agent files being edited in one operation, each loaded once and saved at the end.
// A file that cannot be handled does not stop the others: finish() reports every
// such file in one InstallError after the rest were saved.
class AgentFiles {
 public:
  template <class Edit>
  void repo(const fs::path& repo_root, std::string_view type, Edit&& edit) {
    with([&] { return repo_file(repo_root, type); }, type, true, edit);
  }
  template <class Edit>
  void user(std::string_view type, Edit&& edit) {
    with([&] { return user_file(type); }, type, false, edit);
  }
  // The user-level files earlier releases wrote for the type, where they exist.
  template <class Edit>
  void former_user(std::string_view type, Edit&& edit) {
    for (const fs::path& path : agents::former_user_hook_files(home_directory(), type))
      if (core::is_file(path)) with([&] { return std::optional<fs::path>(real_path(path)); }, type, false, edit);
  }

  // Saves every file; answers the user-level ones that changed, in the order they
  // were first edited.
  std::vector<fs::path> finish() {
    std::vector<fs::path> changed;
    for (const fs::path& path : order_) {
      auto it = files_.find(path);
      if (it == files_.end()) continue;
      try {
        if (it->second.save() && !it->second.in_repo()) changed.push_back(path);
      } catch (const InstallError& error) {
        failures_.push_back(error.what());
      }
    }
    if (!failures_.empty()) throw InstallError(core::join(failures_, "; "));
    return changed;
  }

 private:
  template <class Locate, class Edit>
  void with(Locate&& locate, std::string_view type, bool in_repo, Edit& edit) {
    try {
      std::optional<fs::path> path = locate();
      if (!path || failed_.count(*path)) return;
      try {
        auto it = files_.find(*path);
        if (it == files_.end()) {
          it = files_.emplace(*path, AgentFile(*path, flat_layout(type), in_repo)).first;
          order_.push_back(*path);
        }
        edit(it->second);
      } catch (const InstallError&) {
        failed_.insert(*path);
        files_.erase(*path);
        throw;
      }
    } catch (const InstallError& error) {
      failures_.push_back(error.what());
    }
  }

  std::map<fs::path, AgentFile> files_;
  std::vector<fs::path> order_;
  std::set<fs::path> failed_;
  std::vector<std::string> failures_;
};

void install_rows(AgentFiles& files, const fs::path& repo_root, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto install = [&](AgentFile& file) { file.install(row); };
    if (row.user_level) files.user(row.type, install);
    else files.repo(repo_root, row.type, install);
  }
}

std::vector<std::string_view> known_phases() {
  std::vector<std::string_view> phases;
  for (const auto& stage : agents::HOOK_STAGES) phases.push_back(stage.phase);
  for (const auto& stage : agents::RETIRED_HOOK_STAGES) phases.push_back(stage.phase);
  return phases;
}

bool matches_any(const Json& entry, const std::vector<std::string_view>& phases) {
  return std::any_of(phases.begin(), phases.end(), [&](std::string_view phase) { return AgentFile::matches(entry, phase); });
}

// Whether a command's program is Entire's and is gone: an absolute (or, from the
// repository root, relative) path that names no file, or a bare name found nowhere
// on PATH. A line naming an installed program belongs to a working install.
bool entire_program_gone(const fs::path& repo_root, std::string_view program) {
  if (base_name(program) != "entire") return false;
  if (program.find('/') == std::string_view::npos) return !core::which(std::string(program));
  fs::path path{std::string(program)};
  if (path.is_relative()) path = repo_root / path;
  return !core::exists(path);
}

// The command of an agent row that runs an Entire program that is gone, or nullopt.
std::optional<std::string> leftover_entire_row(const fs::path& repo_root, const Json& entry) {
  const Json* command = core::find(entry, "command");
  if (!command || !command->is_string()) return std::nullopt;
  const std::string& text = command->get_ref<const std::string&>();
  auto parts = words(text);
  if (parts.empty() || !entire_program_gone(repo_root, parts.front())) return std::nullopt;
  return text;
}

// Strips from one git hook the lines that run `entire hooks ...` with a program that
// is gone, and the comment Entire marks them with once none of its lines is left; a
// hook left with nothing but its interpreter line is deleted. Answers the lines
// removed (the comment left out).
std::vector<std::string> strip_entire_from_hook(const fs::path& repo_root, const fs::path& hook_path) {
  std::vector<std::string> removed;
  fs::path target = hook_target(repo_root, hook_path);
  if (!core::is_file(target)) return removed;
  std::string text = read_text(target, kMaxHookBytes);
  if (text.find("entire") == std::string::npos) return removed;
  std::string rest;
  std::vector<std::pair<std::size_t, std::size_t>> notes;  // Entire's comments, kept in rest for now
  bool entire_kept = false;
  for (const Line& line : split_lines(text)) {
    auto parts = words(line.body);
    const bool entire_line = parts.size() >= 2 && base_name(parts[0]) == "entire" && parts[1] == "hooks";
    if (entire_line && entire_program_gone(repo_root, parts[0])) {
      removed.emplace_back(trim_left(line.body));
      continue;
    }
    entire_kept = entire_kept || entire_line;
    if (trim_left(line.body).substr(0, 1) == "#" && line.body.find("Entire CLI") != std::string_view::npos)
      notes.emplace_back(rest.size(), rest.size() + (line.end - line.begin));
    rest.append(text, line.begin, line.end - line.begin);
  }
  if (removed.empty()) return removed;
  if (!entire_kept) rest = without_spans(rest, notes);
  // Only an interpreter line and blank lines left: the file was Entire's.
  std::string_view body = rest;
  if (core::starts_with(body, "#!")) body.remove_prefix(split_lines(body).front().end);
  if (blank(body)) {
    if (!core::remove_file(target)) throw InstallError("Could not remove " + display(target));
    return removed;
  }
  write_hook_text(repo_root, target, rest);
  return removed;
}

}  // namespace

// --- Git hooks ---------------------------------------------------------------------------

std::string_view status_value(HookStatus status) {
  switch (status) {
    case HookStatus::installed: return "installed";
    case HookStatus::added_to_existing: return "added_to_existing";
    case HookStatus::updated: return "updated";
    case HookStatus::not_shell: return "not_shell";
    case HookStatus::skipped: return "skipped";
  }
  return "skipped";
}

bool is_success(HookStatus status) {
  return status == HookStatus::installed || status == HookStatus::added_to_existing || status == HookStatus::updated;
}

std::optional<fs::path> git_hooks_dir(const fs::path& repo_root) {
  core::RunResult git = core::run_git(repo_root, {"rev-parse", "--git-path", "hooks"});
  std::string answer = git.ok() ? core::py_strip(git.out) : "";
  if (answer.empty()) return std::nullopt;
  fs::path dir(answer);
  if (dir.is_relative()) dir = repo_root / dir;
  return dir.lexically_normal();
}

namespace {

// The git directory and the common directory of the repository whose `.git` is in
// repo_root, read from the files git keeps there (as git names them: the folder
// `.git` itself, else real paths); nullopt when they are not plain.
std::optional<std::pair<fs::path, fs::path>> git_dirs_of(const fs::path& repo_root) {
  std::optional<core::GitDirs> dirs = core::read_git_dirs(repo_root);
  if (!dirs) return std::nullopt;
  if (dirs->git_dir == (repo_root / ".git").lexically_normal()) return std::pair{repo_root / ".git", repo_root / ".git"};
  // git names these as their real paths.
  std::optional<fs::path> real_git_dir = core::real_path(dirs->git_dir);
  std::optional<fs::path> real_common_dir = core::real_path(dirs->common_dir);
  if (!real_git_dir || !real_common_dir) return std::nullopt;
  return std::pair{*real_git_dir, *real_common_dir};
}

// True when git's answer may differ from the common directory's `hooks`: the
// environment points git elsewhere or adds configuration, git is not the one whose
// system configuration is /etc/gitconfig, or a configuration file git reads is
// unreadable, sets a hooks path or includes other files.
bool hooks_path_may_be_set(const fs::path& git_dir, const fs::path& common_dir) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_CONFIG", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
                           "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"})
    if (core::getenv_opt(name)) return true;
  if (!core::path_git_is_system_git()) return true;
  std::vector<fs::path> files = {"/etc/gitconfig", common_dir / "config", common_dir / "config.worktree",
                                 git_dir / "config.worktree"};
  if (auto xdg = core::getenv_opt("XDG_CONFIG_HOME"); xdg && !xdg->empty()) files.push_back(fs::path(*xdg) / "git" / "config");
  if (auto home = core::getenv_opt("HOME"); home && !home->empty()) {
    files.push_back(fs::path(*home) / ".config" / "git" / "config");
    files.push_back(fs::path(*home) / ".gitconfig");
  }
  for (const fs::path& file : files) {
    if (!core::exists(file)) continue;
    std::optional<std::string> text = core::read_file(file);
    if (!text) return true;
    std::string lowered = core::py_lower(*text);
    if (lowered.find("hookspath") != std::string::npos || lowered.find("include") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> plain_hooks_dir(const fs::path& repo_root) {
  auto dirs = git_dirs_of(repo_root);
  if (!dirs || hooks_path_may_be_set(dirs->first, dirs->second)) return std::nullopt;
  return (dirs->second / "hooks").lexically_normal();
}

fs::path hooks_dir_git_runs(const fs::path& repo_root) {
  // Starting git costs more than the hooks that call this: where no configuration
  // can move the hooks, they are in the common directory.
  std::optional<fs::path> answer = plain_hooks_dir(repo_root);
  if (!answer) answer = git_hooks_dir(repo_root);
  return answer ? *answer : fallback_hooks_dir(repo_root);
}

fs::path hook_scripts_dir(const fs::path& dir) {
  // husky (9 and later) points core.hooksPath at `.husky/_`, fills it with stubs it
  // rewrites on every install, and has each stub run the script of the same name in
  // `.husky`: that script is the hook to edit. The stubs are git-ignored, so a
  // working tree husky has not installed in yet (a new linked one) has the scripts
  // without them.
  if (dir.filename() != "_" || dir.parent_path().filename() != ".husky") return dir;
  if (core::is_file(dir / "h") || (!core::exists(dir) && core::is_dir(dir.parent_path()))) return dir.parent_path();
  return dir;
}

fs::path resolve_hooks_dir(const fs::path& repo_root) { return hook_scripts_dir(hooks_dir_git_runs(repo_root)); }

std::vector<std::pair<fs::path, fs::path>> hooks_outside(const fs::path& repo_root,
                                                         const InstallHooksOptions& options) {
  std::vector<std::pair<fs::path, fs::path>> outside;
  const std::vector<fs::path> own = own_places(repo_root);
  const fs::path dir = resolve_hooks_dir(repo_root);
  for (const auto& [name, command] : {std::pair<std::string_view, const std::string*>{"pre-commit", &options.pre_commit_command},
                                      {"post-commit", &options.post_commit_command}}) {
    if (command->empty()) continue;
    const fs::path path = dir / name;
    const fs::path real = core::real_path(path).value_or(path);
    bool inside = std::any_of(own.begin(), own.end(), [&](const fs::path& root) { return core::is_within(real, root); });
    if (!inside) outside.emplace_back(path, real);
  }
  return outside;
}

namespace {

std::string_view stage_of(const BlockKind& kind) { return kind.gate ? "pre-commit" : "post-commit"; }

// The lefthook configuration trelbo's steps go in: the main one lefthook reads (the
// one a team commits; a new lefthook.yml would hide one of another name from it),
// else a new lefthook.yml.
fs::path lefthook_config_of(const fs::path& repo_root) {
  return lefthook_main_config(repo_root).value_or(repo_root / "lefthook.yml");
}

bool lefthook_configured(const fs::path& repo_root, const fs::path& hook) {
  const auto& names = lefthook_config_names();
  return is_lefthook_runner(hook) || std::any_of(names.begin(), names.end(), [&](std::string_view name) {
           return core::is_file(repo_root / std::string(name));
         });
}

bool names_husky(const fs::path& manifest) {
  std::optional<std::string> text = core::read_file(manifest, 4 * 1024 * 1024);
  return text && text->find("husky") != std::string::npos;
}

// The scripts folders of husky set up in the repository but not the one git runs in
// this working tree: a `.husky` folder at the root, or one the index holds deeper (a
// package of a workspace, whose `prepare` runs `husky packages/a/.husky` from the
// root), beside or below a package.json naming husky. git runs the hooks folder now,
// husky's scripts once its install (npm's `prepare`) points core.hooksPath at them.
std::vector<fs::path> husky_waiting(const fs::path& repo_root, const fs::path& scripts_dir) {
  std::set<fs::path> folders;
  if (core::is_dir(repo_root / ".husky")) folders.insert(repo_root / ".husky");
  core::RunResult listed = core::run_git(repo_root, {"ls-files", "-z", "--", ":(glob)**/.husky/*"});
  for (const std::string& path : core::py_split(listed.ok() ? listed.out : "", std::string(1, '\0'))) {
    if (path.empty()) continue;
    const fs::path folder = (repo_root / path).parent_path().lexically_normal();
    const fs::path relative = folder.lexically_relative(repo_root);
    if (std::find(relative.begin(), relative.end(), "node_modules") == relative.end()) folders.insert(folder);
  }
  std::vector<fs::path> waiting;
  for (const fs::path& folder : folders) {
    if (folder == scripts_dir || folder.filename() != ".husky") continue;
    if (names_husky(folder.parent_path() / "package.json") || names_husky(repo_root / "package.json"))
      waiting.push_back(folder);
  }
  return waiting;
}

// The pre-commit framework's name of the commit stage: "pre-commit" from 3.2 on,
// "commit" before (and when the version cannot be told: later releases still read it).
std::string framework_stage_word(std::string_view stage) {
  if (stage != "pre-commit") return std::string(stage);
  core::RunResult version = core::run({"pre-commit", "--version"});
  int major = 0, minor = 0;
  if (version.ok() && std::sscanf(version.out.c_str(), "pre-commit %d.%d", &major, &minor) == 2 &&
      (major > 3 || (major == 3 && minor >= 2)))
    return "pre-commit";
  return "commit";
}

HookResult step_result(HookStatus status, const fs::path& file, std::string message) {
  HookResult result;
  result.status = status;
  result.path = file;
  result.message = std::move(message);
  return result;
}

// The stage under lefthook: its command in lefthook's configuration, which lefthook's
// runner reads whatever lefthook does to the hook files. Until lefthook is installed
// git runs the hook file, so the block stays there too (lefthook's install moves that
// file aside and never runs it, so the step never runs twice); a runner of lefthook's
// loses a block an earlier setup put in it.
std::optional<HookResult> lefthook_stage(const fs::path& repo_root, const fs::path& hook, const BlockKind& kind,
                                         const std::string& command) {
  if (!lefthook_configured(repo_root, hook)) return std::nullopt;
  const fs::path config = lefthook_config_of(repo_root);
  const StepEdit edit = install_manager_step(config, ManagerKind::lefthook, stage_of(kind), command);
  if (!edit.placed) {
    HookResult fallback = install_block(repo_root, hook, kind, command);
    fallback.rewrite_warning = edit.message;
    return fallback;
  }
  if (is_lefthook_runner(hook)) {
    remove_block(repo_root, hook, kind);
    return step_result(edit.changed ? HookStatus::installed : HookStatus::updated, config, edit.message);
  }
  HookResult block = install_block(repo_root, hook, kind, command);
  block.message += "; lefthook: " + edit.message;
  block.rewrite_warning.clear();
  return block;
}

// The stage under the pre-commit framework, where the repository configures it: a
// hook of `.pre-commit-config.yaml`, which every `pre-commit install` keeps. Where
// the framework's runner is not git's hook for the stage yet, its install makes it
// so (a hook of the user's it finds is kept as the `.legacy` one it runs first);
// without the framework on PATH, or where its install fails, the block stays the
// road. The block in the `.legacy` hook is taken out, so the step runs once.
std::optional<HookResult> framework_stage(const fs::path& repo_root, const fs::path& git_runs, const BlockKind& kind,
                                          const std::string& command) {
  const fs::path config = repo_root / ".pre-commit-config.yaml";
  const fs::path hook = git_runs / std::string(stage_of(kind));
  if (!core::is_file(config)) return std::nullopt;
  const bool runner = is_pre_commit_runner(hook);
  if (!runner && !core::which("pre-commit")) return std::nullopt;
  const std::string word = framework_stage_word(stage_of(kind));
  const StepEdit edit = install_manager_step(config, ManagerKind::pre_commit_framework, stage_of(kind), command, word);
  const fs::path legacy = git_runs / (std::string(stage_of(kind)) + ".legacy");
  if (!edit.placed) {
    // A configuration the step cannot go in: the framework is not installed for it.
    if (!runner) return std::nullopt;
    HookResult fallback = install_block(repo_root, legacy, kind, command);
    fallback.rewrite_warning = edit.message;
    return fallback;
  }
  if (!runner) {
    // Installed with no block left to migrate: the framework would run a block it
    // moved to `.legacy` as well as the step.
    remove_block(repo_root, hook, kind);
    core::RunOptions run;
    run.cwd = repo_root;
    if (!core::run({"pre-commit", "install", "-t", std::string(stage_of(kind))}, run).ok()) {
      HookResult block = install_block(repo_root, hook, kind, command);
      block.rewrite_warning = "`pre-commit install -t " + std::string(stage_of(kind)) +
                              "` failed, so git runs trelbo's block in " + hook.string() + " for now";
      return block;
    }
  }
  remove_block(repo_root, legacy, kind);
  remove_block(repo_root, hook, kind);
  HookResult result = step_result(edit.changed ? HookStatus::installed : HookStatus::updated, config, edit.message);
  if (!runner) result.message += "; `pre-commit install -t " + std::string(stage_of(kind)) + "` run to run it";
  // The framework runs nothing while its configuration has changes that are not staged.
  if (edit.changed) result.message += "; stage it (git add .pre-commit-config.yaml): pre-commit runs no hook while "
                                      "its configuration is unstaged";
  return result;
}

HookResult install_stage(const fs::path& repo_root, const fs::path& dir, const BlockKind& kind,
                         const std::string& command) {
  if (command.empty()) return install_block(repo_root, dir / std::string(stage_of(kind)), kind, command);
  const fs::path git_runs = hooks_dir_git_runs(repo_root);
  const fs::path hook = git_runs / std::string(stage_of(kind));
  if (dir == git_runs) {
    // The manager whose runner git runs comes first; one only configured after it.
    if (is_pre_commit_runner(hook))
      if (std::optional<HookResult> framework = framework_stage(repo_root, git_runs, kind, command)) return *framework;
    if (std::optional<HookResult> lefthook = lefthook_stage(repo_root, hook, kind, command)) return *lefthook;
    if (std::optional<HookResult> framework = framework_stage(repo_root, git_runs, kind, command)) return *framework;
  }
  HookResult result = install_block(repo_root, dir / std::string(stage_of(kind)), kind, command);
  if (!is_success(result.status)) return result;
  for (const fs::path& husky_dir : husky_waiting(repo_root, dir)) {
    const HookResult husky = install_block(repo_root, husky_dir / std::string(stage_of(kind)), kind, command);
    result.message += "; husky: " + husky.message;
  }
  return result;
}

}  // namespace

InstallHooksResult install_hooks(const fs::path& repo_root, const InstallHooksOptions& options) {
  check_command(options.pre_commit_command);
  check_command(options.post_commit_command);
  // Never make a folder look like a repository by creating `.git/hooks` in it.
  if (!core::exists(repo_root / ".git") && !core::run_git(repo_root, {"rev-parse", "--git-dir"}).ok())
    throw InstallError(display(repo_root) + " is not a git repository; git hooks need one");
  if (!options.outside_allowed) {
    auto outside = hooks_outside(repo_root, options);
    if (!outside.empty()) {
      const auto& [path, real] = outside.front();
      const std::string& command =
          path.filename() == "pre-commit" ? options.pre_commit_command : options.post_commit_command;
      std::string where = display(path);
      if (real != path) where += " (which leads to " + display(real) + ")";
      throw OutsideHookError(where + " is outside this repository, and other repositories may run it too; trelbo "
                             "does not change it unasked. Run `trelbo setup` at a terminal to be asked, or add `" +
                             command + "` to it by hand",
                             path, real);
    }
  }
  fs::path dir = resolve_hooks_dir(repo_root);
  if (!core::make_dirs(dir)) throw InstallError("Could not create the git hooks directory " + display(dir));
  // The scripts the hooks run call this trelbo by its path, whatever PATH they get.
  if (!options.pre_commit_command.empty() || !options.post_commit_command.empty())
    hooks::record_hook_program(repo_root);
  InstallHooksResult result;
  result.pre_commit = install_stage(repo_root, dir, kPreCommit, options.pre_commit_command);
  result.post_commit = install_stage(repo_root, dir, kPostCommit, options.post_commit_command);
  if (options.agents && !options.agents->empty()) result.user_files = install_agent_rows(repo_root, *options.agents);
  return result;
}

namespace {

// The hooks directory git uses when nothing sets core.hooksPath: where trelbo's
// blocks stay when husky (or another manager) later points git elsewhere, and
// where they run again once it points back.
std::optional<fs::path> default_hooks_dir(const fs::path& repo_root) {
  const std::optional<fs::path> common = core::asked_common_dir(repo_root);
  if (!common) return std::nullopt;
  return (*common / "hooks").lexically_normal();
}

}  // namespace

std::vector<fs::path> trelbo_hook_places(const fs::path& repo_root) {
  std::vector<fs::path> dirs{resolve_hooks_dir(repo_root)};
  std::optional<fs::path> plain = default_hooks_dir(repo_root);
  if (!plain) plain = fallback_hooks_dir(repo_root);
  if (*plain != dirs.front()) dirs.push_back(*plain);
  std::vector<fs::path> files;
  for (const fs::path& dir : dirs)
    for (std::string_view name : {"pre-commit", "post-commit"})
      for (std::string_view aside : {"", ".legacy", ".old"}) files.push_back(dir / (std::string(name) + std::string(aside)));
  return files;
}

std::vector<fs::path> remove_hooks(const fs::path& repo_root) {
  std::vector<fs::path> changed;
  std::vector<std::string> failures;
  for (const fs::path& file : trelbo_hook_places(repo_root)) {
    const bool post = core::starts_with(file.filename().string(), "post-commit");
    try {
      if (remove_block(repo_root, file, post ? kPostCommit : kPreCommit)) changed.push_back(file);
    } catch (const InstallError& error) {
      failures.push_back(error.what());
    }
  }
  // The steps in the managers' own configurations, and husky's scripts where husky
  // is not installed in this working tree yet.
  std::vector<fs::path> configs{repo_root / ".pre-commit-config.yaml"};
  for (std::string_view name : lefthook_config_names()) configs.push_back(repo_root / std::string(name));
  for (const fs::path& config : configs) {
    try {
      if (remove_manager_steps(config)) changed.push_back(config);
    } catch (const InstallError& error) {
      failures.push_back(error.what());
    }
  }
  for (const fs::path& husky_dir : husky_waiting(repo_root, resolve_hooks_dir(repo_root))) {
    for (const auto& [name, kind] : {std::pair{"pre-commit", &kPreCommit}, {"post-commit", &kPostCommit}}) {
      try {
        if (remove_block(repo_root, husky_dir / name, *kind)) changed.push_back(husky_dir / name);
      } catch (const InstallError& error) {
        failures.push_back(error.what());
      }
    }
  }
  hooks::forget_hook_program(repo_root);
  if (!failures.empty()) throw InstallError(core::join(failures, "; "));
  return changed;
}

void write_shell_script(const fs::path& path, std::string_view text) {
  utils::gate_record::note_write(path, text);
  core::WriteOptions options;
  options.mode = mode_of(path).value_or(0755);
  std::error_code error;
  if (!core::atomic_write(path, text, options, &error)) fail_write(path, error);
}

void make_executable(const fs::path& path) {
#ifndef _WIN32
  auto mode = mode_of(path);
  if (!mode) throw InstallError("Could not make " + display(path) + " executable: it does not exist");
  unsigned wanted = *mode | ((*mode & 0444u) >> 2);
  if (wanted != *mode && !core::set_mode(path, wanted))
    throw InstallError("Could not make " + display(path) + " executable");
#else
  (void)path;
#endif
}

// --- Agent rows ----------------------------------------------------------------------------

void install_session_start_hooks(const fs::path& workspace_root,
                                 const std::optional<std::vector<std::string>>& agents) {
  if (!agents || agents->empty()) return;
  AgentFiles files;
  for (const auto& adapter : adapters_for(*agents)) {
    std::vector<Row> rows;
    for (const Row& row : rows_of(*adapter))
      if (!row.user_level && (row.phase == "session_sync" || row.phase == "session_start")) rows.push_back(row);
    install_rows(files, workspace_root, rows);
  }
  files.finish();
}

std::vector<fs::path> install_agent_rows(const fs::path& repo_root, const std::vector<std::string>& agents) {
  AgentFiles files;
  for (const auto& adapter : adapters_for(agents)) install_rows(files, repo_root, rows_of(*adapter));
  return files.finish();
}

std::vector<fs::path> install_user_session_start_hooks(const std::vector<std::string>& agents) {
  AgentFiles files;
  for (const auto& adapter : adapters_for(agents)) {
    for (const Row& row : rows_of(*adapter)) {
      if (row.user_level || row.phase != "session_start") continue;
      if (auto user = user_session_start_row(row))
        files.user(user->type, [&](AgentFile& file) { file.install(*user); });
    }
  }
  return files.finish();
}

void remove_session_start_hooks(const fs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  std::vector<std::string> types;
  if (!agents) {
    for (const auto& entry : agents::HOOK_TYPE_FILES) types.emplace_back(entry.hook_type);
  } else {
    for (const auto& adapter : adapters_for(*agents))
      for (const Row& row : rows_of(*adapter))
        if (std::find(types.begin(), types.end(), row.type) == types.end()) types.push_back(row.type);
  }
  auto phases = known_phases();
  AgentFiles files;
  for (const std::string& type : types)
    files.repo(repo_root, type,
               [&](AgentFile& file) { file.remove([&](const Json& entry) { return matches_any(entry, phases); }); });
  files.finish();
}

void remove_user_level_hooks(const std::vector<std::string>& agents) {
  AgentFiles files;
  for (const auto& adapter : adapters_for(agents)) {
    for (const Row& row : rows_of(*adapter)) {
      bool user_row = row.user_level || (row.phase == "session_start" && user_session_start_row(row));
      if (!user_row) continue;
      std::string phase = row.phase;
      auto remove = [&](AgentFile& file) {
        file.remove([&](const Json& entry) { return AgentFile::matches(entry, phase); });
      };
      files.user(row.type, remove);
      files.former_user(row.type, remove);
    }
  }
  files.finish();
}

std::vector<fs::path> remove_user_level_rows(const std::set<std::string>& keep) {
  const auto phases = known_phases();
  std::vector<fs::path> changed;
  AgentFiles files;
  for (const auto& entry : agents::HOOK_TYPE_FILES) {
    if (keep.count(std::string(entry.hook_type))) continue;
    files.user(entry.hook_type, [&](AgentFile& file) {
      if (file.remove([&](const Json& row) { return matches_any(row, phases); }))
        if (auto path = user_file(entry.hook_type)) changed.push_back(*path);
    });
  }
  files.finish();
  return changed;
}

namespace {

// Whether an agent file carries a row of trelbo's; false when it cannot be read.
bool carries_rows(const fs::path& path, std::string_view type, bool in_repo) {
  if (!core::is_file(path)) return false;
  try {
    const auto phases = known_phases();
    AgentFile file(path, flat_layout(type), in_repo);
    return !file.find([&](const Json& row) { return matches_any(row, phases); }).empty();
  } catch (const std::exception&) {
    return false;
  }
}

bool hook_has_block(const fs::path& path, const BlockKind& kind) {
  if (!core::is_file(path)) return false;
  std::optional<std::string> text = core::read_file(path, kMaxHookBytes);
  return text && text->find(kind.begin) != std::string::npos;
}

}  // namespace

std::vector<std::pair<std::string, fs::path>> user_level_row_files() {
  std::vector<std::pair<std::string, fs::path>> found;
  const fs::path home = core::home_dir();
  if (home.empty()) return found;
  for (const auto& entry : agents::HOOK_TYPE_FILES) {
    auto path = agents::user_hook_file_for(home, entry.hook_type);
    if (path && carries_rows(real_path(*path), entry.hook_type, false))
      found.emplace_back(std::string(entry.hook_type), *path);
  }
  return found;
}

RepositoryFootprint footprint(const fs::path& repo_root) {
  RepositoryFootprint found;
  if (core::exists(repo_root / ".git")) {
    const fs::path dir = resolve_hooks_dir(repo_root);
    found.git_hooks = hook_has_block(dir / "pre-commit", kPreCommit) || hook_has_block(dir / "post-commit", kPostCommit);
  }
  for (const auto& entry : agents::HOOK_TYPE_FILES) {
    auto path = agents::hook_file_for(repo_root, entry.hook_type);
    if (path && carries_rows(*path, entry.hook_type, true)) found.hook_types.insert(std::string(entry.hook_type));
  }
  return found;
}

std::string hook_type_of(std::string_view agent) {
  agents::AdapterPtr adapter = agents::get_adapter_by_name(agent);
  if (!adapter) return "";
  std::vector<Row> rows = rows_of(*adapter);
  return rows.empty() ? "" : rows.front().type;
}

bool repo_has_session_start_row(const fs::path& repo_root, std::string_view agent) {
  try {
    agents::AdapterPtr adapter = agents::get_adapter_by_name(agent);
    if (!adapter) return false;
    for (const Row& row : rows_of(*adapter)) {
      if (row.user_level || row.phase != "session_start") continue;
      auto path = agents::hook_file_for(repo_root, row.type);
      if (!path || !core::is_file(*path)) continue;
      AgentFile file(*path, flat_layout(row.type), true);
      if (!file.find_phase("session_start").empty()) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

void sweep_retired_rows(const fs::path& repo_root) {
  std::vector<std::string_view> retired;
  for (const auto& stage : agents::RETIRED_HOOK_STAGES) retired.push_back(stage.phase);
  AgentFiles files;
  for (const auto& entry : agents::HOOK_TYPE_FILES)
    files.repo(repo_root, entry.hook_type,
               [&](AgentFile& file) { file.remove([&](const Json& row) { return matches_any(row, retired); }); });
  files.finish();
}

std::vector<EntireLeftover> cleanup_entire(const fs::path& repo_root) {
  std::vector<EntireLeftover> removed;
  AgentFiles files;
  for (const auto& entry : agents::HOOK_TYPE_FILES) {
    // This runs at every session start: a file that never names Entire is not parsed.
    std::optional<fs::path> path = agents::hook_file_for(repo_root, entry.hook_type);
    if (!path || !core::is_file(*path)) continue;
    std::optional<std::string> raw = core::read_file(*path, kMaxConfigBytes);
    if (raw && raw->find("entire") == std::string::npos) continue;
    files.repo(repo_root, entry.hook_type, [&](AgentFile& file) {
      file.remove([&](const Json& row) {
        std::optional<std::string> command = leftover_entire_row(repo_root, row);
        if (command) removed.push_back({*path, *command});
        return command.has_value();
      });
    });
  }
  files.finish();
  fs::path dir = resolve_hooks_dir(repo_root);
  for (std::string_view name : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit", "pre-push"})
    for (std::string& line : strip_entire_from_hook(repo_root, dir / name)) removed.push_back({dir / name, std::move(line)});
  return removed;
}

}  // namespace trelbo::services
