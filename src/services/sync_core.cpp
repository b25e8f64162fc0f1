#include "services/sync_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include "agents/aider.hpp"
#include "agents/registry.hpp"
#include "agents/session_finder.hpp"
#include "agents/session_walk.hpp"
#include "config/local_config.hpp"
#include "build_info.hpp"
#include "core/attestation_fields.hpp"
#include "core/change_slug.hpp"
#include "core/clock.hpp"
#include "core/commit_parents.hpp"
#include "core/diff_hash.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "services/commit_gate.hpp"
#include "services/head_names.hpp"
#include "services/log_tally.hpp"
#include "services/process_ledger.hpp"
#include "services/shared.hpp"
#include "utils/sidecar_lock.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {

namespace {

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.services.sync_core");
  return instance;
}

// "<Kind>: <message>" of the failure being handled, for debug records.
std::string current_trace() { return utils::failure_trace(std::current_exception()); }

using utils::kind_and_message;

const Json* member(const Json& object, std::string_view key) { return core::find(object, key); }

bool text_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// The text of a value an agent or a store wrote: text as it is, numbers in their JSON
// form; nullopt for anything else.
std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return core::dumps_default(*value);
  return std::nullopt;
}

// --- Files ------------------------------------------------------------------------------

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

// A file of the log's that is not a regular file (a FIFO, a device) is left alone,
// and the person whose commit or session meets it is told why, once.
void warn_if_refused(const fs::path& path, const std::error_code& error) {
  if (core::is_not_regular(error)) logger().warning_once(core::refusal_line(path, error));
}

// The whole file as bytes; throws filesystem_error (the operating system's reason,
// or the refusal of what is not a regular file) when it cannot be read.
std::string read_bytes(const fs::path& path) {
  std::error_code error;
  std::optional<std::string> bytes = core::read_file(path, 0, &error);
  if (!bytes) {
    warn_if_refused(path, error);
    throw fs::filesystem_error("cannot read", path, error ? error : std::make_error_code(std::errc::io_error));
  }
  return std::move(*bytes);
}

std::optional<std::string> read_bytes_or_none(const fs::path& path) {
  try {
    return read_bytes(path);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !core::is_dir(dir)) throw fs::filesystem_error("cannot create directory", dir, ec);
}

// One line as JSON, or nullopt when it is not UTF-8 or does not parse. A line is
// decoded on its own, so one damaged line never hides the others.
std::optional<Json> parse_log_line(std::string_view line) {
  if (!core::is_valid_utf8(line)) return std::nullopt;
  return core::try_loads(line);
}

// The stripped line, or empty for a blank one (or one that is not UTF-8, which
// parse_log_line refuses anyway).
std::string_view trimmed(std::string_view line, std::string& storage) {
  if (!core::is_valid_utf8(line)) return line;
  storage = core::py_strip(line);
  return storage;
}

// Appends one line; the caller has dealt with the lock.
void append_line_now(const fs::path& log_path, const Json& entry) {
  std::error_code ec;
  if (!core::append_line(log_path, log_line(entry), 0644, &ec)) {
    warn_if_refused(log_path, ec);
    throw fs::filesystem_error("cannot append to the attestation log", log_path,
                               ec ? ec : std::make_error_code(std::errc::io_error));
  }
}

// Creates `path` holding `bytes` only when nothing is there yet: it appears whole or
// not at all, and of two writers exactly one wins. False when the file exists
// already; throws filesystem_error for other failures.
bool create_exclusively(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  switch (core::create_new_file(path, bytes, &error)) {
    case core::CreateOutcome::created: return true;
    case core::CreateOutcome::exists: return false;
    case core::CreateOutcome::failed: break;
  }
  throw fs::filesystem_error("cannot create", path, error ? error : std::make_error_code(std::errc::io_error));
}

void overwrite_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  core::WriteOptions options;
  options.make_parents = false;
  if (!core::atomic_write(path, bytes, options, &ec))
    throw fs::filesystem_error("cannot write", path, ec ? ec : std::make_error_code(std::errc::io_error));
}

std::string archive_text(const Json& parsed) {
  core::YamlDumpOptions options;
  options.sort_keys = false;
  return core::yaml_dump(parsed, options);
}

// --- Numbers and times ---------------------------------------------------------------------

std::optional<double> parse_number(std::string_view text) {
  std::string stripped = core::py_strip(text);
  if (stripped.empty()) return std::nullopt;
  double value = 0;
  const char* begin = stripped.data();
  const char* end = begin + stripped.size();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

void replace_attestation_log(const fs::path& log_path, const std::string& text) {
  core::WriteOptions options;
  options.mode = 0600;
  options.make_parents = false;
  std::error_code ec;
  if (!core::atomic_write(log_path, text, options, &ec))
    throw fs::filesystem_error("cannot replace the attestation log", log_path,
                               ec ? ec : std::make_error_code(std::errc::io_error));
  index_replaced_log(log_path, text);
}

std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Each hook reads the whole log: breaks are found with memchr (string_view::find),
  // the next LF once for all the lone CRs before it.
  std::size_t start = 0;
  std::size_t lf = std::min(text.find('\n'), text.size());
  while (start < text.size()) {
    if (lf < start) lf = std::min(text.find('\n', start), text.size());
    const std::size_t cr = text.substr(0, lf).find('\r', start);
    const std::size_t end = std::min(cr, lf);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (end == cr && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

// --- Records ---------------------------------------------------------------------------------

std::optional<std::string_view> record_reason_event(std::string_view reason) {
  for (const auto& [name, event] : RECORD_REASON_EVENTS)
    if (name == reason) return event;
  return std::nullopt;
}

// --- Git access ------------------------------------------------------------------------------

std::string git_output(const std::vector<std::string>& args, const fs::path& cwd, std::optional<std::string> input) {
  core::RunResult result = core::run_git(cwd, args, std::chrono::seconds(GIT_TIMEOUT_SECONDS), std::move(input));
  if (!result.ok()) return {};
  return core::py_strip(core::decode_utf8_replace(result.out));
}

std::string git_rev_parse(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv{"rev-parse"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string answer = git_output(argv, cwd);
  return answer.empty() ? std::string("unknown") : answer;
}

namespace {

// The repository's git directory when no git call is needed to find it: the one git
// hands its hooks (GIT_DIR is relative to the root the hook runs in), else the root's
// own `.git` folder while no variable points git elsewhere.
std::optional<fs::path> plain_git_dir(const fs::path& repo_root) {
  if (repo_root.empty()) return std::nullopt;
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (!error && cwd.lexically_normal() == repo_root.lexically_normal())
    if (std::optional<GitPlaces> places = git_hook_places(cwd)) return places->git_dir;
  if (core::getenv_opt("GIT_DIR") || core::getenv_opt("GIT_WORK_TREE")) return std::nullopt;
  if (!core::is_dir(repo_root / ".git")) return std::nullopt;
  return repo_root / ".git";
}

// Where the refs shared by every working tree live: a linked tree's git directory
// names it in `commondir`.
fs::path common_git_dir(const fs::path& git_dir) {
  std::optional<std::string> named = core::read_file(git_dir / "commondir", 4096);
  if (!named) return git_dir;
  const fs::path common(core::py_rstrip(*named));
  return (common.is_absolute() ? common : git_dir / common).lexically_normal();
}

}  // namespace

bool plain_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos) return false;
  if (name == ".invalid" || name.find("/.") != std::string_view::npos || name.front() == '.') return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || std::string_view("\\~^:?*[").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

std::optional<std::string_view> packed_ref_object(std::string_view packed, std::string_view ref) {
  const std::string wanted = " " + std::string(ref);
  for (std::size_t at = packed.find(wanted); at != std::string_view::npos; at = packed.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    if (end != packed.size() && packed[end] != '\n' && packed[end] != '\r') continue;
    const std::size_t newline = packed.rfind('\n', at);
    const std::size_t line = newline == std::string_view::npos ? 0 : newline + 1;
    return packed.substr(line, at - line);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> branch_from_files(const fs::path& git_dir) {
  std::optional<std::string> head = core::read_file(git_dir / "HEAD", 4096);
  if (!head || head->empty() || head->back() != '\n') return std::nullopt;
  const std::string_view text = std::string_view(*head).substr(0, head->size() - 1);
  if (is_valid_commit_hash(text)) return std::string("HEAD");  // detached
  constexpr std::string_view kBranchRef = "ref: refs/heads/";
  if (!core::starts_with(text, kBranchRef)) return std::nullopt;
  const std::string name(text.substr(kBranchRef.size()));
  if (!plain_branch_name(name)) return std::nullopt;
  const fs::path common = common_git_dir(git_dir);
  if (core::exists(common / "reftable")) return std::nullopt;
  const std::optional<std::string> packed = core::read_file(common / "packed-refs", 64 * 1024 * 1024);
  if (!packed && core::exists(common / "packed-refs")) return std::nullopt;
  auto known = [&](const std::string& ref) {
    return core::exists(common / ref) || (packed && packed_ref_object(*packed, ref));
  };
  // An unborn branch is git's to describe.
  if (!known("refs/heads/" + name)) return std::nullopt;
  // git shortens a branch that shares its name with another ref ("heads/main" beside
  // a tag "main"): then git says it.
  for (const std::string& other : {"refs/" + name, "refs/tags/" + name, "refs/remotes/" + name,
                                   "refs/remotes/" + name + "/HEAD"})
    if (known(other)) return std::nullopt;
  if (core::exists(git_dir / name) || core::exists(common / name)) return std::nullopt;
  return name;
}

}  // namespace

fs::path common_dir_of(const fs::path& git_dir) { return common_git_dir(git_dir); }

std::optional<fs::path> git_dir_of(const fs::path& repo_root) {
  if (std::optional<fs::path> git_dir = plain_git_dir(repo_root)) return git_dir;
  const std::string asked = git_output({"rev-parse", "--absolute-git-dir"}, repo_root);
  if (asked.empty()) return std::nullopt;
  return fs::path(asked);
}

std::optional<std::string> rebased_branch(const fs::path& git_dir) {
  for (const char* state : {"rebase-merge", "rebase-apply"}) {
    std::optional<std::string> named = core::read_file(git_dir / state / "head-name", 4096);
    if (!named) continue;
    const std::string ref = core::py_strip(*named);
    constexpr std::string_view kBranchRef = "refs/heads/";
    if (core::starts_with(ref, kBranchRef) && plain_branch_name(std::string_view(ref).substr(kBranchRef.size())))
      return ref.substr(kBranchRef.size());
  }
  return std::nullopt;
}

std::string head_branch(const fs::path& repo_root) {
  const std::optional<fs::path> git_dir = plain_git_dir(repo_root);
  std::string branch;
  if (git_dir) branch = branch_from_files(*git_dir).value_or("");
  if (branch.empty()) branch = git_rev_parse({"--abbrev-ref", "HEAD"}, repo_root);
  // A rebase works on a detached HEAD: its commits belong to the branch it rebases.
  if (branch == "HEAD")
    if (std::optional<fs::path> dir = git_dir ? git_dir : git_dir_of(repo_root))
      if (std::optional<std::string> rebased = rebased_branch(*dir)) return *rebased;
  return branch;
}

bool is_valid_commit_hash(std::string_view value) {
  if (value.size() != 40 && value.size() != 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> resolve_full_sha(const fs::path& repo_root, std::string_view commit) {
  // A revision that starts like an option would be read as one.
  if (commit.empty() || commit.front() == '-') return std::nullopt;
  std::string answer = git_rev_parse({"--verify", "--quiet", std::string(commit) + "^{commit}"}, repo_root);
  if (!is_valid_commit_hash(answer)) return std::nullopt;
  return answer;
}

std::optional<HeadStep> head_step(const fs::path& repo_root) {
  // HEAD's newest two reflog entries, HEAD's parents with the first.
  std::string listing = git_output({"log", "-g", "-2", "--format=%H%x00%P%x00%gs", "HEAD"}, repo_root);
  std::vector<std::string> lines = core::py_split(listing, "\n");
  std::string head_line = lines.empty() ? std::string() : lines.front();
  if (head_line.empty()) head_line = git_output({"log", "-1", "--format=%H%x00%P%x00", "HEAD"}, repo_root);
  std::vector<std::string> fields = core::py_split(head_line, std::string_view("\0", 1));
  if (fields.size() != 3 || !is_valid_commit_hash(fields[0])) return std::nullopt;
  HeadStep step;
  step.commit = fields[0];
  for (const std::string& parent : core::py_split(fields[1], " "))
    if (is_valid_commit_hash(parent)) step.parents.push_back(parent);
  step.action = fields[2].substr(0, fields[2].find(": "));
  if (lines.size() > 1) {
    const std::string previous = lines[1].substr(0, lines[1].find('\0'));
    if (is_valid_commit_hash(previous)) step.previous = previous;
  }
  return step;
}

std::optional<std::string> amended_from(const fs::path& repo_root, std::string_view commit) {
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return std::nullopt;
  // The newest entry is the file's last line: its tail is enough.
  constexpr std::uint64_t kTail = 8192;
  const fs::path reflog = *git_dir / "logs" / "HEAD";
  const std::uint64_t size = core::file_size(reflog).value_or(0);
  if (size < 2) return std::nullopt;
  std::FILE* file = open_file(reflog, "rb");
  if (file == nullptr) return std::nullopt;
  std::string tail(std::min(size, kTail), '\0');
  const bool read = std::fseek(file, static_cast<long>(size - tail.size()), SEEK_SET) == 0 &&
                    std::fread(tail.data(), 1, tail.size(), file) == tail.size();
  std::fclose(file);
  if (!read) return std::nullopt;
  const std::string last = core::py_strip(tail.substr(tail.rfind('\n', tail.size() - 2) + 1));
  // "<old> <new> <who> <time> <zone>\t<message>"
  const std::vector<std::string> words = core::py_split(last.substr(0, last.find(' ', last.find(' ') + 1)), " ");
  const std::size_t tab = last.find('\t');
  if (words.size() != 2 || words[1] != commit || tab == std::string::npos ||
      !core::starts_with(std::string_view(last).substr(tab + 1), "commit (amend):") ||
      !is_valid_commit_hash(words[0]) || words[0] == words[1])
    return std::nullopt;
  return words[0];
}

std::optional<std::string> staged_hash_of_head(const fs::path& repo_root, const HeadStep& step) {
  if (step.parents.size() > 1) return core::tree_diff_hash(repo_root, step.parents.front(), step.commit);
  if (step.action == "commit (amend)" && step.previous) return core::tree_diff_hash(repo_root, *step.previous, step.commit);
  return std::nullopt;
}

std::optional<std::string> find_commit_by_diff_hash(const fs::path& repo_root, std::string_view diff_hash,
                                                    int max_commits, std::optional<std::string>* head_seen,
                                                    std::optional<std::vector<std::string>>* head_parents) {
  if (diff_hash.empty() || max_commits <= 0) return std::nullopt;
  // The check noted the tree of the index it hashed: a HEAD with that tree is the
  // commit it let in, matched without diffing it again.
  if (const std::string tree = checked_tree_of_attempt(repo_root);
      !tree.empty() && checked_hash_of_attempt(repo_root) == diff_hash) {
    if (const std::optional<HeadNames> head = head_names(repo_root); head && head->tree == tree) {
      core::remember_parents(head->commit, head->parents);
      if (head_seen) *head_seen = head->commit;
      if (head_parents) *head_parents = head->parents;
      return head->commit;
    }
  }
  // The commit just made is the usual match: HEAD first, in one git call.
  std::optional<core::NamedPatchHash> head = core::head_diff_hash(repo_root);
  if (head && head_seen) *head_seen = head->commit;
  if (head && head->hash == diff_hash) return head->commit;
  // A merge, or a commit that replaced HEAD (an amend): what was staged for it is its
  // change from its first parent, or from the commit it replaced.
  if (std::optional<HeadStep> step = head_step(repo_root)) {
    if (head_seen && !*head_seen) *head_seen = step->commit;
    if (staged_hash_of_head(repo_root, *step) == std::optional<std::string>(diff_hash)) return step->commit;
  }
  std::string listing = git_output({"log", "--format=%H", "-" + std::to_string(max_commits)}, repo_root);
  if (listing.empty()) return std::nullopt;
  for (const std::string& candidate : core::py_split(listing, "\n")) {
    std::string name = core::py_strip(candidate);
    if (!is_valid_commit_hash(name) || (head && name == head->commit)) continue;
    std::optional<std::string> hash = core::commit_diff_hash(repo_root, name);
    if (hash && *hash == diff_hash) return name;
  }
  return std::nullopt;
}

// --- The attestation log -----------------------------------------------------------------------

std::string log_line(const Json& entry) { return core::dumps_default(entry); }

bool is_set(const Json& value) { return core::py_truthy(value); }

bool is_set(const Json* value) { return value != nullptr && is_set(*value); }

void append_log_entry(const fs::path& log_path, const Json& entry, double lock_timeout) {
  ensure_dir(log_path.parent_path());
  // Fail-open: a record written without the lock risks an interleaved line at worst;
  // a record not written is lost for certain.
  utils::locked(log_path, [&](bool) { append_line_now(log_path, entry); }, lock_timeout);
}

ReplaceOutcome replace_log_entry(const fs::path& log_path, const Json& entry, double lock_timeout) {
  if (!entry_exists(log_path)) return ReplaceOutcome::not_found;
  const Json* wanted = member(entry, "commit");
  std::optional<ReplaceOutcome> outcome = utils::locked_or_skip(log_path, [&]() -> ReplaceOutcome {
    std::string text = read_bytes(log_path);
    std::string out;
    out.reserve(text.size() + 256);
    bool replaced = false;
    for (std::string_view line : split_log_lines(text)) {
      if (!replaced && wanted != nullptr) {
        std::optional<Json> parsed = parse_log_line(line);
        if (parsed && parsed->is_object()) {
          const Json* commit = member(*parsed, "commit");
          if (commit != nullptr && *commit == *wanted) {
            out += log_line(entry);
            out += '\n';
            replaced = true;
            continue;
          }
        }
      }
      out.append(line);
      out += '\n';
    }
    if (!replaced) return ReplaceOutcome::not_found;
    replace_attestation_log(log_path, out);
    return ReplaceOutcome::replaced;
  }, lock_timeout);
  return outcome.value_or(ReplaceOutcome::busy);
}

ReplaceOutcome amend_log_entry(const fs::path& log_path, std::string_view commit,
                               const std::function<bool(Json&)>& change, double lock_timeout) {
  if (!entry_exists(log_path)) return ReplaceOutcome::not_found;
  std::optional<ReplaceOutcome> outcome = utils::locked_or_skip(log_path, [&]() -> ReplaceOutcome {
    std::string text = read_bytes(log_path);
    std::string out;
    out.reserve(text.size() + 256);
    bool amended = false;
    bool found = false;
    for (std::string_view line : split_log_lines(text)) {
      if (!found) {
        std::optional<Json> parsed = parse_log_line(line);
        const Json* logged = parsed && parsed->is_object() ? member(*parsed, "commit") : nullptr;
        if (logged != nullptr && logged->is_string() && logged->get_ref<const std::string&>() == commit) {
          found = true;
          if (change(*parsed)) {
            out += log_line(*parsed);
            out += '\n';
            amended = true;
            continue;
          }
        }
      }
      out.append(line);
      out += '\n';
    }
    if (!found) return ReplaceOutcome::not_found;
    if (amended) replace_attestation_log(log_path, out);
    return ReplaceOutcome::replaced;
  }, lock_timeout);
  return outcome.value_or(ReplaceOutcome::busy);
}

namespace {

// Whether a log line (or the whole log) could name `commit`: a name of letters and
// digits is written in JSON either as it is or with \u escapes, so a line holding
// neither cannot, and is not parsed. The log holds a line per commit; each commit
// made reads it.
bool may_name(std::string_view raw, std::string_view commit) {
  const bool plain_name = !commit.empty() && std::all_of(commit.begin(), commit.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!plain_name) return true;
  return raw.find(commit) != std::string_view::npos || raw.find("\\u") != std::string_view::npos;
}

// A search of a long history holds one piece at a time, never the log.
constexpr std::size_t LOG_PIECE_BYTES = 1 << 20;

}  // namespace

bool for_each_log_piece(const fs::path& log_path, std::uint64_t from, const LogPieceVisitor& visit) {
  std::string carried;             // the start of a line the last piece cut
  std::uint64_t carried_at = from;  // where it starts in the log
  bool skipping = false;           // inside a line too long to hold, passed over as it is read
  bool stopped = false;
  std::uint64_t offset = from;
  const std::error_code why =
      core::for_each_file_piece(log_path, from, LOG_PIECE_BYTES, [&](std::string_view piece, bool last) {
        std::uint64_t at = offset;
        offset += piece.size();
        // Where the line that runs into this piece ends, looked for in this piece only.
        if (skipping || !carried.empty()) {
          const std::size_t end = std::min(piece.find_first_of("\r\n"), piece.size());
          if (skipping || carried.size() + end > core::STORE_LINE_MAX_BYTES) {
            carried.clear();
            skipping = end == piece.size() && !last;
            piece.remove_prefix(end);
            at += end;
          }
        }
        const std::size_t cut = last ? piece.size() : piece.find_last_of("\r\n");
        if (cut == std::string_view::npos) {
          if (carried.empty()) carried_at = at;
          carried += piece;
          return true;  // one line so far
        }
        const std::size_t keep = last ? piece.size() : cut + 1;
        std::string_view whole = piece.substr(0, keep);
        std::uint64_t whole_at = at;
        if (!carried.empty()) {
          carried += whole;
          whole = carried;
          whole_at = carried_at;
        }
        if (!whole.empty() && !visit(whole, whole_at)) return !(stopped = true);
        carried.assign(piece.substr(keep));
        carried_at = at + keep;
        return true;
      });
  if (why) {
    warn_if_refused(log_path, why);
    return false;
  }
  if (!stopped && !carried.empty()) visit(std::string_view(carried), carried_at);
  return true;
}

std::optional<Json> read_logged_line(std::string_view raw) {
  std::string storage;
  std::string_view line = trimmed(raw, storage);
  if (line.empty()) return std::nullopt;
  std::optional<Json> parsed = parse_log_line(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<Json> logged_entry(const fs::path& log_path, std::string_view commit) {
  std::optional<Json> found;
  // The lines before the start the index of logged commits gives cannot name it.
  for_each_log_piece(log_path, log_search_start(log_path, commit), [&](std::string_view text, std::uint64_t) {
    // Most commits are not in the log yet: one search of each piece says so.
    if (!may_name(text, commit)) return true;
    for (std::string_view raw : split_log_lines(text)) {
      if (!may_name(raw, commit)) continue;
      std::optional<Json> parsed = read_logged_line(raw);
      if (!parsed) continue;
      const Json* value = member(*parsed, "commit");
      if (value != nullptr && value->is_string() && value->get_ref<const std::string&>() == commit) {
        found = std::move(parsed);
        return false;
      }
    }
    return true;
  });
  return found;
}

bool commit_already_logged(const fs::path& log_path, std::string_view commit) {
  return logged_entry(log_path, commit).has_value();
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether a line could name one of `names`, by the test may_name makes for one: a
// name written as it is stands as a run of hex digits, one with \u escapes is not
// looked for by its letters.
bool may_name_any(std::string_view raw, const std::set<std::string>& names) {
  if (raw.find("\\u") != std::string_view::npos) return true;
  for (std::size_t at = 0; at < raw.size();) {
    if (!hex_digit(raw[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < raw.size() && hex_digit(raw[end])) ++end;
    // The run inside a longer name is no name of its own, but one may start there.
    for (std::size_t length : {std::size_t{40}, std::size_t{64}})
      for (std::size_t from = at; from + length <= end; ++from)
        if (names.count(std::string(raw.substr(from, length)))) return true;
    at = end;
  }
  return false;
}

}  // namespace

std::set<std::string> logged_among(const fs::path& log_path, const std::set<std::string>& candidates) {
  std::set<std::string> found;
  if (candidates.empty()) return found;
  // A short log is read whole; a grown one from where its index first leaves a
  // candidate to the search.
  std::uint64_t from = core::file_size(log_path).value_or(0) < LOG_INDEX_FROM_BYTES ? 0 : UINT64_MAX;
  for (auto commit = candidates.begin(); from > 0 && commit != candidates.end(); ++commit)
    from = std::min(from, log_search_start(log_path, *commit));
  for_each_log_piece(log_path, from, [&](std::string_view text, std::uint64_t) {
    for (std::string_view raw : split_log_lines(text)) {
      if (!may_name_any(raw, candidates)) continue;
      std::optional<Json> parsed = read_logged_line(raw);
      const Json* value = parsed ? member(*parsed, "commit") : nullptr;
      if (value != nullptr && value->is_string() && candidates.count(value->get_ref<const std::string&>()))
        found.insert(value->get<std::string>());
    }
    return found.size() < candidates.size();
  });
  return found;
}

bool already_recorded(const fs::path& repo_root, std::string_view full) {
  if (entry_exists(paths::archived_attestation(repo_root, full))) return true;
  return commit_already_logged(paths::log_jsonl(repo_root), full);
}

void AttestationLogCounts::add(const LogLineClass& line) {
  if (line.kind == LogLineClass::Kind::blank) return;
  if (line.kind == LogLineClass::Kind::corrupt) {
    ++corrupt;
    return;
  }
  switch (line.event) {
    case LogLineClass::Event::skipped: ++skipped; break;
    case LogLineClass::Event::unattested: ++unattested; break;
    case LogLineClass::Event::attested: ++attested; break;
  }
  if (line.sent) ++uploaded;
  else if (line.addressable) ++waiting;
  else ++unaddressable;
}

namespace {

LogLineClass classify_entry(const Json& entry) {
  LogLineClass line{.kind = LogLineClass::Kind::entry};
  const Json* event = member(entry, "event");
  if (event != nullptr && *event == EVENT_SKIPPED) line.event = LogLineClass::Event::skipped;
  else if (event != nullptr && *event == EVENT_UNATTESTED) line.event = LogLineClass::Event::unattested;
  line.sent = is_set(member(entry, "synced")) || is_set(member(entry, "uploaded"));
  const Json* commit = member(entry, "commit");
  line.addressable = commit != nullptr && commit->is_string() &&
                     is_valid_commit_hash(commit->get_ref<const std::string&>());
  return line;
}

// The line's class and, for an entry, the entry itself.
LogLineClass read_log_line(std::string_view raw, std::string& storage, std::optional<Json>& parsed) {
  std::string_view line = trimmed(raw, storage);
  if (line.empty()) return {};
  parsed = parse_log_line(line);
  if (!parsed || !parsed->is_object()) return {.kind = LogLineClass::Kind::corrupt};
  return classify_entry(*parsed);
}

}  // namespace

LogLineClass classify_log_line(std::string_view raw) {
  std::string storage;
  std::optional<Json> parsed;
  return read_log_line(raw, storage, parsed);
}

AttestationLog read_attestation_log(const fs::path& log_path) {
  AttestationLog log;
  std::optional<std::string> text = read_bytes_or_none(log_path);
  if (!text) return log;
  AttestationLogCounts counts;
  std::string storage;
  for (std::string_view raw : split_log_lines(*text)) {
    std::optional<Json> parsed;
    const LogLineClass line = read_log_line(raw, storage, parsed);
    counts.add(line);
    if (line.kind == LogLineClass::Kind::entry && !line.sent && line.addressable)
      log.pending.push_back(std::move(*parsed));
  }
  log.uploaded = counts.uploaded;
  log.skipped = counts.skipped;
  log.unaddressable = counts.unaddressable;
  log.corrupt = counts.corrupt;
  log.attested = counts.attested;
  log.unattested = counts.unattested;
  return log;
}

// --- The archive and log-line writer ---------------------------------------------------------------

void archive_ledger_segment(const fs::path& repo_root, const fs::path& attestations_dir, const Json& parsed,
                            std::string_view commit) {
  try {
    std::string slug;
    if (const Json* process = member(parsed, "process"); process != nullptr && process->is_object()) {
      if (const Json* value = member(*process, "slug"); value != nullptr && value->is_string())
        slug = value->get<std::string>();
    }
    if (slug.empty()) {
      std::vector<std::string> slugs = core::extract_change_spec_slugs(parsed);
      if (!slugs.empty()) slug = slugs.front();
    }
    if (slug.empty()) return;
    fs::path live = paths::ledger_jsonl(repo_root, slug);
    ensure_dir(attestations_dir);
    if (core::is_file(live)) {
      try {
        if (!is_sealed(repo_root, slug)) {
          MarkOptions options;
          options.evidence = Json{{"commit", std::string(commit)}};
          mark_milestone(repo_root, slug, "sealed", options);
        }
      } catch (const std::exception&) {
        // The seal is evidence, not a condition: the ledger moves all the same.
      }
      fs::rename(live, paths::archived_ledger(repo_root, commit));
    }
    // The ledger's sidecar lock file stays: another process may hold or be waiting
    // for it, and a fresh lock file would let two holders in at once.
    clear_pointers_for_slug(repo_root, slug);
  } catch (const std::exception&) {
    logger().debug("Ledger segment archival skipped (best-effort)\n" + current_trace());
  }
}

namespace {

Json build_log_entry(const Json& parsed, const std::string& commit, const std::string& branch,
                     const std::optional<std::string>& event) {
  Json entry = Json::object();
  entry["commit"] = commit;
  entry["branch"] = branch;
  for (const char* key : {"timestamp", "agent", "summary"}) {
    const Json* value = member(parsed, key);
    entry[key] = value != nullptr ? *value : Json("");
  }
  entry["synced"] = false;
  if (text_set(event)) entry["event"] = *event;
  for (const char* key :
       {"agent_provider", "agent_id", "agent_session_id", "developer", "telemetry", "rewritten_from", "merge"}) {
    const Json* value = member(parsed, key);
    if (is_set(value)) entry[key] = *value;
  }
  if (!is_set(member(parsed, "telemetry")))
    if (const Json* gap = member(parsed, std::string(TELEMETRY_MISSING_KEY)); is_set(gap))
      entry[std::string(TELEMETRY_MISSING_KEY)] = *gap;
  return entry;
}

}  // namespace

void LogBatch::add(const fs::path& archive, const std::string& commit, std::string line) {
  archives_.push_back(archive);
  commits_.push_back(commit);
  lines_ += line;
  lines_ += '\n';
}

void LogBatch::write() {
  if (lines_.empty()) return;
  std::error_code ec;
  if (core::append_line(log_path_, lines_, 0644, &ec)) {
    lines_.clear();
    archives_.clear();
    commits_.clear();
    return;
  }
  warn_if_refused(log_path_, ec);
  std::error_code ignored;
  for (const fs::path& archive : archives_) fs::remove(archive, ignored);
  throw LogWriteError("the attestation log could not be written (" + (ec ? ec.message() : std::string("I/O error")) +
                      "), so " + std::to_string(commits_.size()) + " commits are not recorded");
}

LogOutcome log_attestation(const fs::path& log_path, const fs::path& attestations_dir, const Json& parsed,
                           const LogAttestationOptions& options) {
  const fs::path cwd = options.repo_root.value_or(fs::path{});
  std::string commit = text_set(options.commit_override) ? *options.commit_override : git_rev_parse({"HEAD"}, cwd);
  if (!is_valid_commit_hash(commit)) {
    // A record filed under a made-up name could never be uploaded, and the next one
    // would overwrite it.
    if (commit == "unknown") throw LogWriteError("git could not name the commit; nothing was filed");
    throw LogWriteError("not a full commit hash: " + core::py_repr(commit));
  }
  std::string branch = text_set(options.branch) ? *options.branch : head_branch(cwd);
  const fs::path archive = attestations_dir / (commit + ".yaml");
  const Json entry = build_log_entry(parsed, commit, branch, options.event);
  const std::string yaml = archive_text(parsed);
  auto archive_ledger = [&] {
    if (options.repo_root && options.archive_ledger)
      archive_ledger_segment(*options.repo_root, attestations_dir, parsed, commit);
  };

  if (options.replace_existing) {
    // A rewrite must not race another writer's read-modify-replace, so it runs only
    // under the lock; the nested replace and append re-enter it.
    bool ran = utils::locked_or_skip(log_path, [&] {
      ensure_dir(attestations_dir);
      overwrite_file(archive, yaml);
      archive_ledger();
      if (replace_log_entry(log_path, entry) != ReplaceOutcome::replaced) append_line_now(log_path, entry);
    }, options.lock_timeout);
    if (!ran) throw LogWriteError("the attestation log is locked by another process; nothing was rewritten");
    return LogOutcome::written;
  }

  if (options.batch != nullptr) {
    ensure_dir(attestations_dir);
    if (!create_exclusively(archive, yaml)) return LogOutcome::already_recorded;
    archive_ledger();
    options.batch->add(archive, commit, log_line(entry));
    return LogOutcome::written;
  }
  ensure_dir(log_path.parent_path());
  // fail-open: the exclusive archive still files the commit once
  utils::SidecarLock lock(log_path, options.lock_timeout);
  if (entry_exists(archive) || commit_already_logged(log_path, commit)) return LogOutcome::already_recorded;
  ensure_dir(attestations_dir);
  if (!create_exclusively(archive, yaml)) return LogOutcome::already_recorded;
  try {
    archive_ledger();
    append_line_now(log_path, entry);
  } catch (const std::exception& error) {
    // The archive without its log line would count as a record that is never
    // uploaded, and every later try would take the commit for recorded already.
    std::error_code ignored;
    fs::remove(archive, ignored);
    throw LogWriteError("the attestation log could not be written (" + utils::error_message(error) + "), so commit " +
                        commit + " is not recorded");
  }
  return LogOutcome::written;
}

// --- Pending attestation ------------------------------------------------------------------------

namespace {

// Moves a pending file that cannot be filed out of the way of later commits, keeping
// it for a person to look at. The path it went to, or nullopt when it could not move.
std::optional<fs::path> set_pending_aside(const fs::path& pending) {
  std::string stamp = core::format_utc(core::now(), "%Y%m%dT%H%M%SZ");
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pending.filename().string() + ".rejected-" + stamp;
    if (attempt > 0) name += "-" + std::to_string(attempt);
    fs::path target = pending.parent_path() / name;
    if (entry_exists(target)) continue;
    std::error_code ec;
    fs::rename(pending, target, ec);
    if (ec) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

bool is_unattested_line(const std::optional<Json>& line) {
  if (!line) return false;
  const Json* event = member(*line, "event");
  return event != nullptr && (*event == EVENT_UNATTESTED || *event == EVENT_SKIPPED);
}

// The legacy log of old releases joins the current one once, under the log's lock,
// with a line break between the two texts whatever their ends.
void merge_legacy_log(const fs::path& repo_root, const fs::path& log_path) {
  fs::path legacy;
  try {
    legacy = paths::legacy_log(repo_root);
  } catch (const paths::UnsafePathError& error) {
    // A clone can carry .trelbolog as a link to any file of the user's: it is not
    // merged into the log that gets uploaded; the commit is recorded all the same.
    logger().warning(error.what());
    return;
  }
  if (!entry_exists(legacy)) return;
  std::string text = core::universal_newlines(read_bytes(legacy));
  ensure_dir(log_path.parent_path());
  utils::locked(log_path, [&](bool) {
    if (text.empty()) return;
    std::error_code ec;
    if (!core::append_line(log_path, text, 0644, &ec))
      throw fs::filesystem_error("cannot append to the attestation log", log_path,
                                 ec ? ec : std::make_error_code(std::errc::io_error));
  });
  std::error_code ec;
  if (!fs::remove(legacy, ec) && ec) throw fs::filesystem_error("cannot remove", legacy, ec);
}

// What the commit's existing record answered and the attestation leaves blank (the
// agent, its session and telemetry that a hook captured, the developer, the
// trigger) stays: attaching an account of the change must not erase who made it.
void keep_what_the_record_answered(Json& parsed, const fs::path& repo_root, const std::string& commit) {
  std::vector<Json> documents;
  try {
    std::optional<std::string> text = read_bytes_or_none(paths::archived_attestation(repo_root, commit));
    if (!text) return;
    documents = core::yaml_load_all(*text);
  } catch (const std::exception&) {
    return;
  }
  if (documents.empty() || !documents.front().is_object()) return;
  const Json& record = documents.front();
  for (const char* key :
       {"agent", "agent_provider", "agent_model", "agent_session_id", "telemetry", "developer", "source"}) {
    const Json* answered = member(record, key);
    if (!is_set(answered) || (answered->is_string() && *answered == "unknown")) continue;
    const Json* given = member(parsed, key);
    if (!is_set(given) || (given->is_string() && *given == "unknown")) parsed[key] = *answered;
  }
}

}  // namespace

namespace {

// The branch a commit's line was recorded on, if it has a line that names one.
std::optional<std::string> logged_branch(const fs::path& log_path, std::string_view commit) {
  const std::optional<Json> line = logged_entry(log_path, commit);
  if (!line) return std::nullopt;
  const Json* branch = member(*line, "branch");
  if (branch == nullptr || !branch->is_string()) return std::nullopt;
  return branch->get<std::string>();
}

}  // namespace

AttestationResult process_pending_attestation(const fs::path& repo_root,
                                              const std::optional<std::string>& commit_override,
                                              bool replace_existing, const AgentHint& hint) {
  AttestationResult result;
  const fs::path pending = paths::commit_attestation(repo_root);
  if (!entry_exists(pending)) return result;
  result.found = true;
  const fs::path log_path = paths::log_jsonl(repo_root);
  const fs::path archive_dir = paths::attestations_dir(repo_root);

  merge_legacy_log(repo_root, log_path);

  std::string content;
  try {
    content = read_bytes(pending);
  } catch (const fs::filesystem_error& e) {
    logger().warning("Could not read attestation file: " + utils::error_message(e));
    result.error = utils::error_message(e);
    return result;
  }

  std::string parse_error;
  std::optional<Json> loaded = parse_attestation_yaml(content, &parse_error);
  if (!loaded) {
    // Filing it empty and deleting it would lose the attestation for good.
    result.set_aside = set_pending_aside(pending);
    std::string message = "Could not parse attestation file: " + parse_error;
    if (result.set_aside) message += "; it was kept as " + result.set_aside->string();
    logger().warning(message);
    result.error = message;
    return result;
  }
  Json parsed = std::move(*loaded);
  result.diff_hash = pending_diff_hash(parsed);

  // The committer's identity is asked of git while git finds the commit: two waits on
  // git at once, not one after the other.
  std::future<std::optional<Json>> developer_lookup;
  if (!is_set(member(parsed, "developer")))
    developer_lookup = std::async(std::launch::async, [&repo_root] { return detect_git_author(repo_root); });

  // One rule on every road: an attestation belongs to the commit whose patch hashes
  // to its staged-diff hash. Only a person naming the commit (attest add --commit)
  // files it elsewhere; without either it stays for the change it describes.
  std::optional<std::string> by_hash =
      find_commit_by_diff_hash(repo_root, pending_diff_hash(parsed), DIFF_HASH_WINDOW, &result.head_commit,
                               &result.head_parents);
  // The same patch can be two commits' (a change picked onto another branch): a commit
  // the person names whose own patch it is, is the one they mean.
  if (by_hash && text_set(commit_override) && *by_hash != *commit_override &&
      core::commit_diff_hash(repo_root, *commit_override) == std::optional(result.diff_hash.value_or("")))
    by_hash = commit_override;
  std::optional<std::string> matched = by_hash ? by_hash : (text_set(commit_override) ? commit_override : std::nullopt);
  if (!matched) {
    result.unmatched = true;
    return result;
  }
  const std::string target = *matched;
  // An attestation is never replaced by another: an upgrade in place is for a
  // record made without one.
  if (replace_existing && attested_summary(repo_root, target)) {
    result.attested_already = target;
    result.already_recorded = true;
    result.error = "commit " + target + " is attested already; the pending attestation was kept";
    return result;
  }
  // A commit a person attaches to is attested only by an attestation of its own patch.
  if (replace_existing && !by_hash && core::commit_diff_hash(repo_root, target) != std::optional(result.diff_hash.value_or(""))) {
    result.other_changes = true;
    result.error = "commit " + target + " is not the change the pending attestation was written for";
    return result;
  }
  // An amend's attestation is of its change against the commit it replaced; its record
  // names that commit, so the attested line stands for both.
  if (by_hash && target == result.head_commit)
    if (std::optional<std::string> replaced = amended_from(repo_root, target)) parsed["rewritten_from"] = *replaced;

  keep_what_the_record_answered(parsed, repo_root, target);
  enrich_attestation(parsed, repo_root, hint, &developer_lookup);

  try {
    std::vector<std::string> slugs = core::extract_change_spec_slugs(parsed);
    std::string slug = slugs.empty() ? std::string() : slugs.front();
    if (slug.empty()) {
      if (const Json* process = member(parsed, "process"); process != nullptr && process->is_object())
        slug = text_of(member(*process, "slug")).value_or("");
    }
    if (!slug.empty()) {
      if (std::optional<Json> section = derive_process_section(repo_root, slug)) {
        parsed["process"] = std::move(*section);
      } else if (!(is_valid_commit_hash(target) && core::is_file(paths::archived_ledger(repo_root, target)))) {
        parsed.erase("process");
      }
    }
  } catch (const std::exception&) {
    logger().debug("Process section derivation skipped (best-effort)\n" + current_trace());
  }

  result.change_spec_slugs = core::extract_change_spec_slugs(parsed);

  try {
    LogAttestationOptions options;
    options.commit_override = target;
    options.repo_root = repo_root;
    options.replace_existing = replace_existing;
    // A line attached to by hand keeps the branch it was recorded on: the branch checked
    // out now may be another one.
    if (replace_existing) options.branch = logged_branch(log_path, target);
    LogOutcome outcome = log_attestation(log_path, archive_dir, parsed, options);
    if (outcome == LogOutcome::already_recorded) {
      std::optional<Json> line = logged_entry(log_path, target);
      if (by_hash && is_unattested_line(line)) {
        // The commit this attestation was written for got recorded without it (a
        // catch-up ran first): upgrade that record in place, as attaching would.
        options.replace_existing = true;
        options.branch = logged_branch(log_path, target);
        log_attestation(log_path, archive_dir, parsed, options);
      } else {
        result.already_recorded = true;
        result.error = "commit " + target + " already has a record; the pending attestation was kept";
        logger().warning_once("Could not archive attestation: " + *result.error, *result.error);
        return result;
      }
    }
  } catch (const LogWriteError& e) {
    // One run files the pending attestation more than once (the post-commit, then
    // the project lookup): the same failure is said once.
    logger().warning_once(std::string("Could not archive attestation: ") + e.what(), e.what());
    result.error = e.what();
    return result;
  } catch (const std::system_error& e) {
    result.error = utils::error_message(e);
    logger().warning_once("Could not archive attestation: " + *result.error, *result.error);
    return result;
  }

  std::error_code ec;
  fs::remove(pending, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot remove", pending, ec);
  result.matched_commit = matched;
  return result;
}

// --- Enrichment ---------------------------------------------------------------------------------------

namespace {

// The cached rule count when it can be trusted: the rules document exists, reads as
// a mapping, and its last fetch did not fail. nullopt otherwise.
std::optional<long long> trustworthy_rule_count(const fs::path& cache_dir) {
  std::optional<long long> status;
  try {
    if (std::optional<std::string> text = core::read_file(cache_dir / "config.yaml")) {
      Json config = core::yaml_load(*text);
      const Json* cache = config.is_object() ? member(config, "cache") : nullptr;
      const Json* statuses = cache != nullptr && cache->is_object() ? member(*cache, "fetch_status") : nullptr;
      const Json* rules = statuses != nullptr && statuses->is_object() ? member(*statuses, "trelborules") : nullptr;
      if (rules != nullptr && rules->is_number_integer()) status = rules->get<long long>();
    }
  } catch (const std::exception&) {
    status.reset();
  }
  if (status && *status != 200 && *status != 304) return std::nullopt;
  fs::path document = cache_dir / "trelborules.yaml";
  if (!entry_exists(document)) return std::nullopt;
  Json rules;
  try {
    rules = core::yaml_load(read_bytes(document));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (rules.is_null()) return 0;
  if (!rules.is_object()) return std::nullopt;
  long long count = 0;
  for (const char* section : {"principles", "adrs", "checks", "invariants", "constraints", "guardrails"}) {
    const Json* value = member(rules, section);
    if (value != nullptr && value->is_object()) count += static_cast<long long>(value->size());
  }
  return count;
}

}  // namespace

std::optional<Json> adapter_telemetry(const agents::AgentAdapter& adapter, const fs::path& repo_root,
                                      const std::optional<std::string>& session_id, std::string_view source,
                                      std::optional<double> commit_time, const std::string& commit) {
  if (session_id && !agents::is_safe_session_id(*session_id)) return std::nullopt;
  std::optional<agents::AgentTelemetry> telemetry;
  try {
    telemetry = commit_time ? adapter.get_telemetry_for_commit(repo_root, session_id, *commit_time, commit)
                            : adapter.get_telemetry_for_session(repo_root, session_id);
  } catch (const std::exception&) {
    logger().debug(fmt::format("Adapter telemetry failed for {}\n{}", session_id.value_or("None"), current_trace()));
    return std::nullopt;
  }
  if (!telemetry) return std::nullopt;
  Json map = telemetry->to_dict();
  if (map.empty()) return std::nullopt;
  map["source"] = std::string(source);
  map["agent_runtime"] = adapter.name();
  return map;
}

namespace {

bool is_partial(const Json* telemetry) {
  const Json* completeness =
      telemetry != nullptr && telemetry->is_object() ? member(*telemetry, "completeness") : nullptr;
  return completeness != nullptr && *completeness == "partial";
}

std::optional<std::string> text_of(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

bool complete_partial_telemetry(const fs::path& repo_root, const std::string& commit) {
  try {
    const fs::path log_path = paths::log_jsonl(repo_root);
    const std::optional<Json> line = logged_entry(log_path, commit);
    if (!line || !is_partial(member(*line, "telemetry"))) return false;
    const std::optional<std::string> agent = text_of(*line, "agent");
    const std::optional<std::string> session = text_of(*line, "agent_session_id");
    const agents::AdapterPtr adapter = agent ? agents::get_adapter_by_name(*agent) : nullptr;
    if (!adapter || !session) return false;
    const Json& old = (*line)["telemetry"];
    std::optional<Json> fresh =
        adapter_telemetry(*adapter, repo_root, session, text_of(old, "source").value_or("post_commit"));
    if (!fresh || is_partial(&*fresh) || !is_set(member(*fresh, "tokens"))) return false;
    if (const Json* id = member(old, "session_id"); id != nullptr && !fresh->contains("session_id"))
      (*fresh)["session_id"] = *id;
    bool completed = false;
    amend_log_entry(log_path, commit, [&](Json& entry) {
      // Read again under the lock: only a line still partial is completed.
      if (!is_partial(member(entry, "telemetry"))) return false;
      entry["telemetry"] = *fresh;
      completed = true;
      return true;
    });
    return completed;
  } catch (const std::exception&) {
    logger().debug("complete_partial_telemetry failed (best-effort)\n" + current_trace());
    return false;
  }
}

std::optional<std::string> telemetry_gap(const agents::AgentAdapter& adapter, const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
  if (!text_set(session_id)) return std::nullopt;
  try {
    std::optional<std::string> reason = adapter.session_notes_failure_reason(repo_root, session_id);
    if (reason == agents::SESSION_TOO_LARGE) return reason;
  } catch (const std::exception&) {
    logger().debug("Telemetry gap lookup failed\n" + current_trace());
  }
  return std::nullopt;
}

std::string telemetry_gap_text(std::string_view gap) {
  if (gap == agents::SESSION_TOO_LARGE)
    return "the session transcript is larger than 50 MB, the most a session's telemetry is read from";
  return std::string(gap);
}

void enrich_attestation(Json& parsed, const fs::path& repo_root, const AgentHint& hint,
                        std::future<std::optional<Json>>* developer_lookup) {
  try {
    std::optional<long long> count = trustworthy_rule_count(paths::platform_dir(repo_root));
    Json* rules = parsed.contains("rules") ? &parsed["rules"] : nullptr;
    if (rules == nullptr || !rules->is_object()) {
      parsed["rules"] = Json::object();
      rules = &parsed["rules"];
    }
    (*rules)["available"] = count ? Json(*count) : Json(nullptr);
  } catch (const std::exception&) {
    logger().debug("rules.available enrichment skipped\n" + current_trace());
  }

  if (!is_set(member(parsed, "developer"))) {
    try {
      std::optional<Json> developer = developer_lookup && developer_lookup->valid() ? developer_lookup->get()
                                                                                    : detect_git_author(repo_root);
      if (developer && is_set(*developer)) parsed["developer"] = *developer;
    } catch (const std::exception&) {
      logger().debug("Developer identity detection failed\n" + current_trace());
    }
  }

  agents::AdapterPtr adapter;
  try {
    adapter = agents::detect_active_agent();
  } catch (const std::exception&) {
    logger().debug("Agent detection failed\n" + current_trace());
  }
  if (!adapter && text_set(hint.agent)) adapter = agents::get_adapter_by_name(*hint.agent);
  if (!adapter) return;

  if (is_set(member(parsed, "agent"))) {
    try {
      const Json& agent = parsed["agent"];
      if (!agent.is_string()) throw std::invalid_argument("agent name is not text");
      parsed["agent"] = agents::normalize_agent_name(agent.get<std::string>());
    } catch (const std::exception&) {
      logger().debug("Agent name normalization failed\n" + current_trace());
    }
  } else if (std::string name = adapter->name(); !name.empty()) {
    parsed["agent"] = name;
    if (std::string provider = adapter->provider(); !provider.empty() && !is_set(member(parsed, "agent_provider")))
      parsed["agent_provider"] = provider;
  }

  if (is_set(member(parsed, "telemetry")) && is_set(member(parsed, "agent_session_id"))) return;

  const bool hinted_session = text_set(hint.session_id) && hint.agent == adapter->name() &&
                              agents::is_safe_session_id(*hint.session_id);
  if (!is_set(member(parsed, "agent_session_id")) && hinted_session) parsed["agent_session_id"] = *hint.session_id;
  if (!is_set(member(parsed, "agent_session_id"))) {
    try {
      if (std::optional<std::string> id = agents::resolve_session(adapter, repo_root).session_id;
          text_set(id) && agents::is_safe_session_id(*id))
        parsed["agent_session_id"] = *id;
    } catch (const std::exception&) {
      logger().debug("Per-adapter session id lookup failed\n" + current_trace());
    }
  }

  const std::optional<std::string> session = text_of(member(parsed, "agent_session_id"));
  if (!is_set(member(parsed, "telemetry")) && text_set(session)) {
    std::optional<Json> telemetry = adapter_telemetry(*adapter, repo_root, session, "adapter_direct");
    if (telemetry && is_set(*telemetry)) parsed["telemetry"] = std::move(*telemetry);
  }
  if (!is_set(member(parsed, "telemetry"))) {
    const std::optional<std::string> gap = telemetry_gap(*adapter, repo_root, session);
    if (gap) parsed[std::string(TELEMETRY_MISSING_KEY)] = *gap;
    logger().warning("No telemetry source for " + adapter->name() + (gap ? ": " + telemetry_gap_text(*gap) : ""));
  }
}

// --- Unattested records -------------------------------------------------------------------------------

std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch) {
  static const core::Regex subject_prefix(R"(^\s*([A-Za-z]+)(?:\([^)]*\))?!?:)");
  static const core::Regex branch_prefix(R"(^([A-Za-z]+)/)");
  static const std::map<std::string, std::string, std::less<>> prefixes = {
      {"feat", "feature"}, {"feature", "feature"}, {"fix", "bug-fix"}, {"bugfix", "bug-fix"},
      {"hotfix", "bug-fix"}, {"refactor", "refactor"}, {"docs", "docs"}, {"doc", "docs"},
      {"test", "test"}, {"tests", "test"}, {"chore", "chore"}, {"perf", "chore"},
      {"build", "chore"}, {"ci", "chore"},
  };
  auto lookup = [&](const core::Regex& pattern, const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    std::optional<core::RegexMatch> m = pattern.match(*text);
    if (!m) return std::nullopt;
    auto it = prefixes.find(core::py_lower(m->group(1)));
    if (it == prefixes.end()) return std::nullopt;
    return it->second;
  };
  if (auto type = lookup(subject_prefix, subject)) return type;
  return lookup(branch_prefix, branch);
}

namespace {

// NUL between fields (no name, subject or message holds one), the message last: only
// its trailing space is trimmed, as from each field read on its own. No signature
// check: its report would come before the fields. Names and messages in UTF-8
// whatever encoding the commit was written in (i18n.commitEncoding). `log --no-walk`
// rather than `show`, whose cost grows faster than the number of commits named.
std::vector<std::string> facts_listing(std::vector<std::string> selection) {
  std::vector<std::string> args{"log"};
  args.insert(args.end(), selection.begin(), selection.end());
  for (const char* option : {"--no-show-signature", "--encoding=UTF-8",
                             "--format=%H%x00%aI%x00%an%x00%ae%x00%cn%x00%P%x00%ct%x00%s%x00%B%x00%S%x00"})
    args.emplace_back(option);
  return args;
}

std::vector<std::string> facts_command(const std::vector<std::string>& revisions) {
  std::vector<std::string> args = facts_listing({"--no-walk=unsorted"});
  for (const std::string& revision : revisions) args.push_back(revision + "^{commit}");
  args.emplace_back("--");
  return args;
}

// The facts of each commit git showed, in its order; git ends every commit's text
// with a line break after the format's closing NUL.
std::vector<CommitFacts> parse_facts(const std::string& shown) {
  std::vector<CommitFacts> all;
  const std::vector<std::string> fields = core::py_split(shown, std::string_view("\0", 1));
  for (std::size_t at = 0; at + 10 <= fields.size(); at += 10) {
    const std::string name = core::py_strip(fields[at]);
    if (!is_valid_commit_hash(name)) break;
    std::vector<std::string> parents;
    for (const std::string& parent : core::py_split(fields[at + 5], " "))
      if (is_valid_commit_hash(parent)) parents.push_back(parent);
    all.push_back(CommitFacts{.commit = name,
                              .date = fields[at + 1],
                              .author_name = fields[at + 2],
                              .author_email = fields[at + 3],
                              .committer_name = fields[at + 4],
                              .subject = core::py_rstrip(fields[at + 7]),
                              .message = core::py_rstrip(fields[at + 8]),
                              .parents = std::move(parents),
                              .time = parse_number(fields[at + 6]).value_or(0)});
    all.back().reached_by = fields[at + 9];
  }
  return all;
}

}  // namespace

std::optional<CommitFacts> read_commit_facts(const fs::path& repo_root, std::string_view revision) {
  // A revision that starts like an option would be read as one.
  if (revision.empty() || revision.front() == '-') return std::nullopt;
  std::vector<CommitFacts> facts = parse_facts(git_output(facts_command({std::string(revision)}), repo_root));
  if (facts.size() != 1) return std::nullopt;
  return std::move(facts.front());
}

std::vector<CommitFacts> read_commits_facts(const fs::path& repo_root, const std::vector<std::string>& commits) {
  std::string asked;
  for (const std::string& commit : commits) {
    if (!is_valid_commit_hash(commit)) return {};
    asked += commit + "^{commit}\n";
  }
  if (commits.empty()) return {};
  // On standard input, so that no number of them meets the command line's limit.
  // A commit git no longer has is left out rather than spoiling the others.
  std::vector<std::string> args = facts_listing({"--no-walk=unsorted", "--ignore-missing", "--stdin"});
  args.emplace_back("--");
  return parse_facts(git_output(args, repo_root, std::move(asked)));
}

std::vector<CommitFacts> read_newest_commits_facts(const fs::path& repo_root, const std::vector<std::string>& starts,
                                                   std::size_t count) {
  std::string asked;
  for (const std::string& start : starts)
    if (is_valid_commit_hash(start)) asked += start + "\n";
  if (asked.empty() || count == 0) return {};
  // No commit to leave out: git walks only as far as the count, whatever lies below.
  std::vector<std::string> args =
      facts_listing({"--source", "--ignore-missing", "--max-count=" + std::to_string(count), "--stdin"});
  args.emplace_back("--");
  return parse_facts(git_output(args, repo_root, std::move(asked)));
}

std::vector<CommitFacts> read_new_commits_facts(const fs::path& repo_root, const std::vector<std::string>& tips,
                                                const std::vector<std::string>& stops, long long since,
                                                std::size_t most) {
  std::string asked;
  for (const std::string& tip : tips)
    if (!tip.empty() && tip.front() != '-' && tip.front() != '^') asked += tip + "\n";
  if (asked.empty()) return {};
  for (const std::string& stop : stops)
    if (is_valid_commit_hash(stop)) asked += "^" + stop + "\n";
  std::vector<std::string> args = facts_listing({"--source", "--date-order", "--reverse", "--ignore-missing", "--stdin"});
  // git reads "@0" as no date at all, and lists nothing.
  if (since > 0) args.push_back("--since=@" + std::to_string(since));
  if (most > 0) args.push_back("--max-count=" + std::to_string(most));
  args.emplace_back("--");
  return parse_facts(git_output(args, repo_root, std::move(asked)));
}

BackfillResult write_commit_record(const fs::path& repo_root, const std::string& commit, CommitRecordOptions options) {
  const fs::path log_path = options.batch ? options.batch->log_path() : paths::log_jsonl(repo_root);
  const fs::path archive_dir = options.batch ? options.batch->attestations_dir() : paths::attestations_dir(repo_root);
  const CommitFacts facts =
      options.facts ? *options.facts : read_commit_facts(repo_root, commit).value_or(CommitFacts{});
  const std::string& date = facts.date;
  const std::string& author_name = facts.author_name;
  const std::string& author_email = facts.author_email;
  const std::string& subject = facts.subject;

  std::optional<Json> developer = options.developer;
  if (options.developer_from_commit) {
    Json from_commit = Json::object();
    if (!author_name.empty()) from_commit["git_author_name"] = author_name;
    if (!author_email.empty()) from_commit["git_author_email"] = author_email;
    developer = from_commit.empty() ? std::nullopt : std::optional<Json>(from_commit);
  }
  const bool has_telemetry = options.telemetry && is_set(*options.telemetry);

  Json record = Json::object();
  record["source"] = options.source;
  record["timestamp"] = date;
  record["agent"] = options.agent_name;
  if (text_set(options.agent_provider)) record["agent_provider"] = *options.agent_provider;
  if (has_telemetry) {
    if (const Json* model = member(*options.telemetry, "model"); is_set(model)) record["agent_model"] = *model;
  }
  if (text_set(options.session_id)) record["agent_session_id"] = *options.session_id;
  if (developer && is_set(*developer)) record["developer"] = *developer;
  if (options.source == "backfill") record["provenance"] = Json{{"type", "ad-hoc"}, {"ref", "backfill"}};
  if (text_set(options.task_type)) {
    record["task_type"] = *options.task_type;
    record["task_type_source"] = "declared";
  } else if (std::optional<std::string> inferred = infer_task_type(subject, options.branch)) {
    record["task_type"] = *inferred;
    record["task_type_source"] = "inferred";
  }
  record["summary"] = subject;
  if (text_set(options.merge)) record["merge"] = *options.merge;
  if (options.rewritten_from && is_set(*options.rewritten_from)) record["rewritten_from"] = *options.rewritten_from;
  if (has_telemetry) {
    if (text_set(options.session_id) && !options.telemetry->contains("session_id"))
      (*options.telemetry)["session_id"] = *options.session_id;
    record["telemetry"] = *options.telemetry;
  } else if (text_set(options.telemetry_missing)) {
    record[std::string(TELEMETRY_MISSING_KEY)] = *options.telemetry_missing;
  }

  LogAttestationOptions write;
  write.commit_override = commit;
  write.repo_root = repo_root;
  write.archive_ledger = options.archive_ledger;
  write.event = options.event;
  write.branch = options.branch;  // already asked of git for the task type: not again
  write.batch = options.batch;
  if (log_attestation(log_path, archive_dir, record, write) == LogOutcome::already_recorded)
    return backfill_result(commit, false, std::string(REASON_ALREADY_RECORDED));

  BackfillResult result = backfill_result(commit, true);
  result.tokens = has_telemetry && is_set(member(*options.telemetry, "tokens"));
  return result;
}

// --- Capture ----------------------------------------------------------------------------------------------

// What a merge commit holds besides what it merged: nothing when its tree is the one
// git's own merge of its two parents gives, cleanly (`merge-tree --write-tree`);
// anything else (a conflict resolved, a strategy option such as `-X theirs` choosing a
// side, an edit) is changes of its own. Where git cannot make that merge (an octopus,
// a git before 2.38) the combined diff tells: empty is nothing of its own.
std::string merge_label(const fs::path& repo_root, const std::string& commit, const std::vector<std::string>& parents) {
  if (parents.size() == 2) {
    const core::RunResult merged =
        core::run_git(repo_root, {"merge-tree", "--write-tree", "--no-messages", parents[0], parents[1]});
    if (merged.exit_code == 0 || merged.exit_code == 1) {
      const std::string tree = core::py_strip(merged.out.substr(0, merged.out.find('\n')));
      const bool clean = merged.exit_code == 0 && tree == git_rev_parse({commit + "^{tree}"}, repo_root);
      return std::string(clean ? MERGE_LABEL_NOTHING_OWN : MERGE_LABEL_OWN_CHANGES);
    }
  }
  core::RunResult combined = core::run_git(repo_root, {"diff-tree", "--cc", "--no-commit-id", "--no-ext-diff",
                                                       "--no-textconv", "--no-color", commit});
  if (!combined.ok()) return std::string(MERGE_LABEL_OWN_CHANGES);
  return core::py_strip(combined.out).empty() ? std::string(MERGE_LABEL_NOTHING_OWN)
                                              : std::string(MERGE_LABEL_OWN_CHANGES);
}

namespace {

bool commit_signed_by_aider(const CommitFacts& facts) {
  return agents::AiderAdapter::made_commit(facts.author_name, facts.committer_name, facts.message);
}

}  // namespace

BackfillResult capture_commit(const fs::path& repo_root, const std::string& sha, const CaptureOptions& options) {
  try {
    // The committer's identity is a git call of its own: it runs beside the one that
    // names the commit and reads its facts, and beside the agent lookup below.
    std::future<std::optional<Json>> developer_lookup;
    if (options.attribute_ambient)
      developer_lookup = std::async(std::launch::async, [&repo_root] { return detect_git_author(repo_root); });
    const std::optional<CommitFacts> facts =
        options.facts && options.facts->commit == sha ? options.facts : read_commit_facts(repo_root, sha);
    if (!facts) return backfill_result(sha, false, std::string(REASON_NO_SUCH_COMMIT));
    const std::optional<std::string> full = facts->commit;
    if (options.batch == nullptr && already_recorded(repo_root, *full))
      return backfill_result(*full, false, std::string(REASON_ALREADY_RECORDED));

    if (options.consume_pending && entry_exists(paths::commit_attestation(repo_root))) {
      AttestationResult pending =
          process_pending_attestation(repo_root, std::nullopt, false, {options.agent, options.session_id});
      if (pending.error && !pending.set_aside && !pending.already_recorded)
        return backfill_result(*full, false, *pending.error);
      if (!pending.error && pending.matched_commit == *full) {
        BackfillResult attested = backfill_result(*full, true);
        attested.attested = true;
        return attested;
      }
      if (already_recorded(repo_root, *full))
        return backfill_result(*full, false, std::string(REASON_ALREADY_RECORDED));
      // The attestation belonged to another commit, to none yet, or could not be read
      // (it was set aside): this commit is recorded on its own, without it.
    }


    // A payload's session id is recorded only when it passes the one session-id check.
    const std::optional<std::string> session_id =
        text_set(options.session_id) && agents::is_safe_session_id(*options.session_id) ? options.session_id
                                                                                         : std::nullopt;
    agents::AdapterPtr hint = text_set(options.agent) ? agents::get_adapter_by_name(*options.agent) : nullptr;
    agents::AdapterPtr adapter;
    std::optional<Json> telemetry;
    std::optional<std::string> session;

    if (session_id) {
      std::vector<agents::AdapterPtr> candidates;
      if (hint) candidates.push_back(hint);
      for (const agents::AdapterPtr& candidate : agents::iter_adapters())
        if (!hint || candidate->name() != hint->name()) candidates.push_back(candidate);
      for (const agents::AdapterPtr& candidate : candidates) {
        std::optional<Json> answer =
            adapter_telemetry(*candidate, repo_root, session_id, options.source, options.commit_time, *full);
        if (answer && is_set(*answer)) {
          adapter = candidate;
          telemetry = std::move(answer);
          break;
        }
      }
      if (!adapter) adapter = hint;
      if (adapter) session = session_id;
    } else if (options.attribute_ambient) {
      try {
        adapter = agents::detect_active_agent();
      } catch (const std::exception&) {
        adapter = nullptr;
      }
      if (adapter) {
        // The agent's own variable names its session exactly; the store lookup is the
        // fallback for agents that export none.
        const agents::ResolvedSession resolved = agents::resolve_session(adapter, repo_root);
        session = resolved.session_id;
        if (session && !agents::is_safe_session_id(*session)) session.reset();
        // Tokens are the named session's or none: without a session that passed the
        // check there is nothing to tie them to this commit.
        if (session) telemetry = adapter_telemetry(*adapter, repo_root, session, options.source);
        // A session found in the agent's store is a guess, whatever the adapter says
        // of the id it was handed.
        if (telemetry && resolved.source == "detected" && telemetry->contains("session_id_match"))
          (*telemetry)["session_id_match"] = "heuristic";
      }
    }
    // aider runs without a variable of its own, but signs the commits it makes.
    if (!adapter && commit_signed_by_aider(*facts)) adapter = agents::get_adapter_by_name("aider");

    std::optional<Json> developer;
    if (options.attribute_ambient) {
      try {
        developer = developer_lookup.get();
      } catch (const std::exception&) {
        logger().debug("Developer identity detection failed\n" + current_trace());
      }
    }

    CommitRecordOptions record;
    record.source = options.source;
    record.agent_name = adapter ? adapter->name() : std::string("unknown");
    if (adapter) record.agent_provider = adapter->provider();
    if (adapter) record.session_id = session;
    if (!telemetry && adapter) record.telemetry_missing = telemetry_gap(*adapter, repo_root, session);
    record.telemetry = std::move(telemetry);
    if (options.branch) record.branch = options.branch;
    else if (options.attribute_ambient) record.branch = head_branch(repo_root);
    record.developer = std::move(developer);
    record.developer_from_commit = !options.attribute_ambient;
    record.event = options.event;
    record.archive_ledger = true;
    if (facts->parents.size() > 1) record.merge = merge_label(repo_root, *full, facts->parents);
    record.facts = facts;
    record.rewritten_from = options.rewritten_from;
    record.batch = options.batch;
    return write_commit_record(repo_root, *full, std::move(record));
  } catch (const std::exception& error) {
    // A data file linked out of the repository is refused in one line the person
    // committing sees; everything else stays a debug record.
    if (dynamic_cast<const paths::UnsafePathError*>(&error) != nullptr ||
        dynamic_cast<const LogWriteError*>(&error) != nullptr)
      logger().warning_once(error.what());
    logger().debug(fmt::format("capture_commit failed for {} (best-effort)\n{}", sha, current_trace()));
    return backfill_result(sha, false, kind_and_message(error));
  }
}

std::optional<std::string> record_commit(const fs::path& repo_root, std::string_view event,
                                         bool consume_pending) {
  CaptureOptions options;
  options.source = "post_commit";
  options.event = std::string(event);
  // A pending attestation is filed only under the commit its hash matches, so one
  // written for changes still to be committed stays for them.
  options.consume_pending = consume_pending;
  BackfillResult result = capture_commit(repo_root, "HEAD", options);
  if (result.written || result.reason == REASON_ALREADY_RECORDED) return result.commit;
  return std::nullopt;
}

BackfillResult attach_pending_attestation(const fs::path& repo_root, const std::string& commit) {
  std::optional<std::string> full = resolve_full_sha(repo_root, commit);
  if (!full) return backfill_result(commit, false, std::string(REASON_NO_SUCH_COMMIT));
  if (!entry_exists(paths::commit_attestation(repo_root)))
    return backfill_result(*full, false, std::string(REASON_NOTHING_PENDING));
  AttestationResult pending = process_pending_attestation(repo_root, *full, true);
  if (pending.attested_already) return backfill_result(*pending.attested_already, false, std::string(REASON_ALREADY_ATTESTED));
  if (pending.other_changes) return backfill_result(*full, false, std::string(REASON_OTHER_CHANGES));
  if (pending.error) return backfill_result(*full, false, *pending.error);
  // The staged-diff hash outranks the caller's commit: name the commit it went to.
  BackfillResult result = backfill_result(pending.matched_commit.value_or(*full), true);
  result.attested = true;
  return result;
}

std::optional<std::string> attested_summary(const fs::path& repo_root, std::string_view commit) {
  const std::optional<Json> line = logged_entry(paths::log_jsonl(repo_root), commit);
  if (!line || is_unattested_line(line)) return std::nullopt;
  return text_of(member(*line, "summary")).value_or("");
}

// --- Backfill ----------------------------------------------------------------------------------------------

std::optional<std::pair<Json, Json>> enrichable_record(const fs::path& repo_root, std::string_view commit) {
  std::vector<Json> documents;
  try {
    std::string text = read_bytes(paths::archived_attestation(repo_root, commit));
    documents = core::yaml_load_all(text);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  } catch (const core::YamlError&) {
    return std::nullopt;
  }
  if (documents.empty() || !documents.front().is_object()) return std::nullopt;
  if (is_set(member(documents.front(), "telemetry"))) return std::nullopt;
  std::optional<Json> line = logged_entry(paths::log_jsonl(repo_root), commit);
  if (!line) return std::nullopt;
  return std::pair<Json, Json>{std::move(documents.front()), std::move(*line)};
}

namespace {

bool blank_field(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && (value->get_ref<const std::string&>().empty() ||
                                                                          value->get_ref<const std::string&>() == "unknown"));
}

BackfillResult attach_session_telemetry(const fs::path& repo_root, const std::string& commit, Json record,
                                        const Json& logged, const std::string& agent_name,
                                        const std::optional<std::string>& agent_provider,
                                        const std::string& session_id, Json telemetry,
                                        const std::optional<std::string>& task_type) {
  if (!telemetry.contains("session_id")) telemetry["session_id"] = session_id;
  record["telemetry"] = telemetry;
  const std::pair<const char*, Json> fills[] = {
      {"agent", Json(agent_name)},
      {"agent_provider", agent_provider ? Json(*agent_provider) : Json(nullptr)},
      {"agent_model", telemetry.contains("model") ? telemetry["model"] : Json(nullptr)},
      {"agent_session_id", Json(session_id)},
  };
  for (const auto& [key, value] : fills)
    if (is_set(value) && blank_field(member(record, key))) record[key] = value;
  if (text_set(task_type) && !is_set(member(record, "task_type"))) {
    record["task_type"] = *task_type;
    record["task_type_source"] = "declared";
  }
  LogAttestationOptions write;
  write.commit_override = commit;
  write.repo_root = repo_root;
  write.archive_ledger = false;
  write.replace_existing = true;
  if (const Json* branch = member(logged, "branch"); branch != nullptr && branch->is_string())
    write.branch = branch->get<std::string>();
  if (const Json* event = member(logged, "event"); event != nullptr && event->is_string())
    write.event = event->get<std::string>();
  log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), record, write);
  BackfillResult result = backfill_result(commit, true);
  result.enriched = true;
  result.tokens = is_set(member(telemetry, "tokens"));
  return result;
}

}  // namespace

BackfillResult record_backfill(const fs::path& repo_root, const std::string& commit, const std::string& session_id,
                               const std::optional<std::string>& task_type) {
  std::optional<std::string> full = resolve_full_sha(repo_root, commit);
  if (!full) return backfill_result(commit, false, std::string(REASON_NO_SUCH_COMMIT));
  std::optional<std::pair<Json, Json>> enrichable;
  if (already_recorded(repo_root, *full)) {
    enrichable = enrichable_record(repo_root, *full);
    if (!enrichable) return backfill_result(*full, false, std::string(REASON_ALREADY_RECORDED));
  }
  agents::AdapterPtr adapter;
  std::optional<Json> telemetry;
  for (const agents::AdapterPtr& candidate : agents::iter_adapters()) {
    std::optional<Json> answer = adapter_telemetry(*candidate, repo_root, session_id, "backfill");
    if (answer && is_set(*answer)) {
      adapter = candidate;
      telemetry = std::move(answer);
      break;
    }
  }
  if (!adapter) return backfill_result(*full, false, "no agent transcript found for session " + session_id);
  if (!is_set(member(*telemetry, "model")))
    return backfill_result(*full, false, "transcript for session " + session_id + " names no model");

  if (!enrichable) {
    CommitRecordOptions record;
    record.source = "backfill";
    record.agent_name = adapter->name();
    record.agent_provider = adapter->provider();
    record.session_id = session_id;
    record.telemetry = std::move(telemetry);
    record.task_type = task_type;
    record.archive_ledger = false;
    return write_commit_record(repo_root, *full, std::move(record));
  }
  return attach_session_telemetry(repo_root, *full, std::move(enrichable->first), enrichable->second, adapter->name(),
                                  adapter->provider(), session_id, std::move(*telemetry), task_type);
}

// --- Catch-up walk -------------------------------------------------------------------------------------------

bool nothing_recorded_yet(const fs::path& repo_root) {
  if (std::optional<std::uint64_t> size = core::file_size(paths::log_jsonl(repo_root)); size && *size > 0) return false;
  std::error_code ec;
  fs::directory_iterator it(paths::attestations_dir(repo_root), ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (core::ends_with(it->path().filename().string(), ".yaml")) return false;
  }
  return true;
}

namespace {

std::optional<double> stamp_in(const Json& config) {
  const Json* raw = config.is_object() ? member(config, "installed_at") : nullptr;
  if (raw == nullptr || !raw->is_string()) return std::nullopt;
  std::string text = core::replace_all(raw->get_ref<const std::string&>(), "Z", "+00:00");
  std::optional<core::IsoDateTime> fields = core::parse_iso8601_fields(text);
  if (!fields) return std::nullopt;
  return core::unix_seconds(fields->utc());
}

Json load_config_or_empty(const fs::path& repo_root) {
  try {
    return config::load_local_config(repo_root);
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::optional<double> config_file_time(const fs::path& repo_root) {
  const fs::path legacy = paths::legacy_dir(repo_root);
  for (const fs::path& candidate : {paths::config_yaml(repo_root), legacy / "config.yaml", legacy / "config.json"}) {
    if (std::optional<double> seconds = core::mtime_seconds(candidate)) return std::trunc(*seconds);
  }
  return std::nullopt;
}

// The commits a configuration names as existing at its setup; nullopt when it names
// none (written before setup recorded them) or the list is not one of names.
std::optional<std::set<std::string>> existing_at_install(const Json& config) {
  const Json* raw = config.is_object() ? member(config, COMMITS_AT_INSTALL_KEY) : nullptr;
  if (raw == nullptr || !raw->is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const Json& name : *raw) {
    if (!name.is_string()) return std::nullopt;
    names.insert(name.get<std::string>());
  }
  return names;
}

}  // namespace

std::optional<double> installed_at(const fs::path& repo_root) {
  try {
    return stamp_in(config::load_local_config(repo_root));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> config_anchor(const fs::path& repo_root) {
  if (std::optional<double> stamped = installed_at(repo_root)) return stamped;
  return config_file_time(repo_root);
}

std::optional<bool> SetupFloor::made_since(const std::string& commit, double time) const {
  if (time < std::floor(at)) return false;
  if (existing) return existing->count(commit) == 0;
  if (time >= at) return true;
  return std::nullopt;
}

std::optional<SetupFloor> setup_floor(const fs::path& repo_root) {
  const Json config = load_config_or_empty(repo_root);
  SetupFloor floor;
  if (std::optional<double> stamp = stamp_in(config)) {
    floor.at = *stamp;
    floor.stamped = true;
    floor.existing = existing_at_install(config);
    return floor;
  }
  std::optional<double> file_time = config_file_time(repo_root);
  if (!file_time) return std::nullopt;
  floor.at = *file_time;
  return floor;
}

void stamp_installation(const fs::path& repo_root, Json& config) {
  const core::TimePoint now = core::now();
  config["installed_at"] = core::isoformat_utc(now);
  // Listed after the stamp is taken: a commit made meanwhile counts as existing, as
  // the moment of the setup is the listing's.
  const long long second = static_cast<long long>(std::floor(core::unix_seconds(now)));
  const core::RunResult listing =
      core::run_git(repo_root, {"rev-list", "--all", "--since=@" + std::to_string(second)});
  if (!listing.ok()) return;
  Json names = Json::array();
  for (const std::string& line : core::py_split(listing.out, "\n"))
    if (is_valid_commit_hash(core::py_strip(line))) names.push_back(core::py_strip(line));
  config[std::string(COMMITS_AT_INSTALL_KEY)] = std::move(names);
}

namespace {

std::vector<BackfillResult> walk_and_record(const fs::path& repo_root, int limit) {
  std::vector<BackfillResult> results;
  try {
    if (!config::local_config_exists(repo_root)) return results;
    const std::optional<SetupFloor> floor = setup_floor(repo_root);
    const bool first_run = floor && nothing_recorded_yet(repo_root);
    // With the installation's own stamp the walk also looks past recorded commits (one
    // that every trigger missed between two recorded ones still gets its line), but
    // there never below the installation; without it, it stops at the newest
    // recorded commit.
    const bool stamped = floor && floor->stamped;
    bool past_recorded = false;

    std::string listing = git_output({"log", "--format=%H %ct", "-n" + std::to_string(limit)}, repo_root);
    std::vector<std::string> pending;
    agents::CommitTimes commit_times;
    bool walked_past_recorded = false;
    if (!listing.empty()) {
      for (const std::string& line : core::py_split(listing, "\n")) {
        std::size_t blank = line.find(' ');
        std::string hash = blank == std::string::npos ? line : line.substr(0, blank);
        std::string time_text = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (hash.empty()) continue;
        if (!is_valid_commit_hash(hash)) continue;
        std::optional<double> time = parse_number(time_text);
        // Recorded commits are dated too: a `git commit` call made one commit, and the
        // one it made may be recorded already, so the next one is not handed to it.
        if (time) commit_times.emplace_back(hash, *time);
        if (walked_past_recorded) continue;
        if (already_recorded(repo_root, hash)) {
          past_recorded = true;
          walked_past_recorded = !stamped;
          continue;
        }
        // A time that does not parse never skips a commit on a first run.
        if (first_run && time && !floor->made_since(hash, *time).value_or(false)) continue;
        if (past_recorded && (!time || !floor->made_since(hash, *time).value_or(false))) continue;
        pending.push_back(hash);
      }
    }
    if (pending.empty()) return results;

    std::optional<double> since = parse_number(git_output({"log", "-1", "--format=%ct", pending.back()}, repo_root));

    std::map<std::string, std::vector<std::pair<std::string, std::string>>> hits;
    for (const agents::AdapterPtr& adapter : agents::iter_adapters()) {
      try {
        agents::ScanOptions scan;
        scan.since = since;
        scan.commit_times = commit_times;
        for (const auto& [hash, sessions] : adapter->sessions_mentioning(repo_root, pending, scan))
          for (const std::string& session : sessions) hits[hash].emplace_back(adapter->name(), session);
      } catch (const std::exception&) {
        logger().debug(fmt::format("{} session scan failed (best-effort)\n{}", adapter->name(), current_trace()));
      }
    }

    for (const std::string& hash : pending) {
      CaptureOptions capture;
      if (auto it = hits.find(hash); it != hits.end() && it->second.size() == 1) {
        capture.agent = it->second.front().first;
        capture.session_id = it->second.front().second;
      }
      for (const auto& [listed, time] : commit_times)
        if (listed == hash) capture.commit_time = time;
      capture.source = "catch_up";
      capture.consume_pending = false;
      capture.attribute_ambient = false;
      results.push_back(capture_commit(repo_root, hash, capture));
    }
  } catch (const std::exception&) {
    logger().debug("catch-up walk failed (best-effort)\n" + current_trace());
  }
  return results;
}

}  // namespace

std::vector<BackfillResult> catch_up_commits(const fs::path& repo_root, int limit, double lock_timeout) {
  try {
    // Before the lock: taking it would create `.trelbo/` in a repository the agent
    // merely opened.
    if (!config::local_config_exists(repo_root)) return {};
    utils::SidecarLock lock(paths::log_jsonl(repo_root), lock_timeout);
    // Never without the lock: a second walk would capture the same backlog again.
    if (!lock) return {};
    return walk_and_record(repo_root, limit);
  } catch (const std::exception&) {
    logger().debug("catch_up_commits failed (best-effort)\n" + current_trace());
    return {};
  }
}

bool start_sync_detached(const fs::path& repo_root, const std::vector<std::string>& sync_args, const fs::path& program) {
  // Only the trelbo program starts itself: a process that merely links this code (a
  // test runner) has no sync command to start.
  fs::path executable = program.empty() ? running_program() : program;
  if (executable.empty()) return false;
  core::RunOptions options;
  options.cwd = repo_root;
  // A hook's git may name an index of its own that is gone once the hook returns.
  options.env["GIT_INDEX_FILE"] = std::nullopt;
  std::vector<std::string> argv = {executable.string(), "sync"};
  argv.insert(argv.end(), sync_args.begin(), sync_args.end());
  // One spawn: the hook that calls this ends right after.
  return core::spawn_unwaited(argv, options);
}

bool start_catch_up_detached(const fs::path& repo_root, const fs::path& program) {
  return start_sync_detached(repo_root, {"--catch-up"}, program);
}

}  // namespace trelbo::services
