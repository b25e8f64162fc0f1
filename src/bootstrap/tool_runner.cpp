/*
 * Carries out the reads, listings, searches and document writes the remote agent asks for, and
 * answers each call with one text, failures included. execute_tool checks the tool's name and
 * arguments, sets the call's deadline and hands over to one method per tool. Paths named by the
 * peer go through resolve_path, which confines them to the repository root, while searches walk
 * the tree down from that root. Ignore patterns, loaded once at construction, and the
 * protected-path and content checks decide what is held back. Writes reach three fixed documents
 * in the platform directory.
 */
#include "bootstrap/tool_runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "core/fs.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "core/fnmatch.hpp"
#include "services/constraint_checker.hpp"
#include "tools/io_helpers.hpp"
#include "tools/repo_files.hpp"
#include "tools/search_ops.hpp"
#include "tools/secret_filter.hpp"

namespace trelbo::bootstrap {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRule = "==================================================";

// A required argument the call lacks.
struct MissingArgument {
  // Quoted by execute_tool in its answer. The struct does not derive from std::exception, so it
  // needs a handler of its own there.
  std::string key;
};

// A walk or a search that reached the call's deadline or was cancelled.
struct CallInterrupted : std::runtime_error {
  // Thrown through the walk and the scan up to execute_tool, which puts "Tool '...' failed: " in
  // front of this text. Matches gathered up to then are dropped with the stack.
  CallInterrupted() : std::runtime_error("the call was stopped: its time limit was reached") {}
};

// Returns a reference into args, so args must outlive every use of the result. A key that is
// present with the value null counts as given; the tool's own type check then turns it down.
const Json& required(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end()) throw MissingArgument{key};
  return *found;
}

// Returns a copy, unlike required, because the fallback is a local. The fallback serves only for
// an absent key: an explicit null is passed on as null and does not become the default.
Json optional_arg(const Json& args, const char* key, Json fallback) {
  auto found = args.find(key);
  return found == args.end() ? std::move(fallback) : *found;
}

// The peer's value as a path or a pattern; any other type is a failure whose text
// the calling tool quotes.
const std::string& text_arg(const Json& value, std::string_view what) {
  // The result refers to the string inside value, so a caller may keep it only as long as that
  // Json lives.
  if (!value.is_string()) {
    throw std::runtime_error(std::string(what) + " must be text, not " +
                             std::string(core::py_type_name(value)));
  }
  return value.get_ref<const std::string&>();
}

// An integer argument as Python's int arithmetic takes it (booleans are 0 and 1).
long long int_arg(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  throw std::runtime_error(std::string(what) + " must be an integer, not " +
                           std::string(core::py_type_name(value)));
}

// A result cap as the tools compare it: only ever against a count, so any number
// serves, and anything else fails at the first comparison.
class Cap {
 public:
  // Keeps only a reference, so the Json must outlive the Cap. The temporaries execute_tool passes
  // for max_results last until the tool method has returned, which is long enough.
  explicit Cap(const Json& value) : value_(value) {}
  bool reached(std::size_t count) const {
    // As in Python, true is a cap of 1 and false a cap of 0.
    if (value_.is_boolean()) return count >= (value_.get<bool>() ? 1u : 0u);
    // Compared as long double because the count is unsigned: a cap of -1 in a plain integer
    // comparison would turn into a huge number and never be reached, whereas here 0 >= -1 holds at
    // once.
    if (value_.is_number_integer()) return static_cast<long double>(count) >= value_.get<long long>();
    if (value_.is_number_unsigned()) return count >= value_.get<unsigned long long>();
    if (value_.is_number_float()) return static_cast<double>(count) >= value_.get<double>();
    // The wording follows Python's TypeError. It is raised at the first comparison and not when
    // the Cap is built, so a bad max_results shows only once a search has begun.
    throw std::runtime_error("'>=' not supported between instances of 'int' and '" +
                             std::string(core::py_type_name(value_)) + "'");
  }
  std::string text() const { return core::py_str(value_); }

 private:
  const Json& value_;
};

// Stops the work by throwing, so callers need no result to check. The deadline is tested before
// the callback, and a limit that is unset is skipped.
void check_limits(const CallLimits& limits) {
  if (limits.deadline && Clock::now() >= *limits.deadline) throw CallInterrupted();
  if (limits.cancelled && limits.cancelled()) throw CallInterrupted();
}

// Lexical "." and ".." removal without touching the disk.
fs::path lexical_join(const fs::path& root, const fs::path& relative) {
  // An absolute path is taken as it stands and not placed under root, so the caller's is_within
  // test judges it. With root /r, "a/../../x" becomes /x and fails that test without any disk
  // access. Symbolic links are not seen here, which is why resolve_path tests the canonical path
  // as well.
  return (relative.is_absolute() ? relative : root / relative).lexically_normal();
}

// What the peer reads: bad UTF-8 is marked with U+FFFD, never taken as Latin-1.
std::string decoded_text(std::string_view bytes) {
  return tools::decode_text(bytes, tools::Decoding::replace_invalid);
}

struct FileStat {
  bool exists = false;
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
};

FileStat stat_following(const fs::path& path) {
  struct stat st {};
  FileStat out;
  // Whatever makes stat fail, a dangling link or a directory that may not be searched as much as a
  // missing file, comes back as "does not exist" with size 0.
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

bool is_symlink_entry(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself where stat_following looks at its target; list_directory needs
  // both answers to describe a link.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Shared by the ignore rules, the protected paths and the content check, so the peer cannot tell
// from the answer which of them held the file back.
std::string excluded_text(std::string_view shown) {
  return "Error: File '" + std::string(shown) +
         "' is excluded by .gitignore/.trelboignore or exclude patterns";
}

std::string binary_text(std::string_view shown) {
  return "Error: File '" + std::string(shown) + "' is a binary file and cannot be read as text";
}

// Start offsets of the lines of text (split at "\n").
std::vector<std::size_t> line_starts(std::string_view text) {
  // Begins with one entry, so an empty text has one empty line, and a final newline opens one
  // more: "a\nb\n" gives 0, 2, 4, which is three lines.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

std::string_view line_at(std::string_view text, const std::vector<std::size_t>& starts,
                         std::size_t index) {
  std::size_t begin = starts[index];
  std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : text.size();
  return text.substr(begin, end - begin);
}

std::optional<std::string> read_ignore_file(const fs::path& root, std::string_view name) {
  try {
    // The name is resolved first and then opened confined to root, so root must already be
    // canonical; read_root_ignore_lines sees to that. An absent ignore file and one that cannot be
    // read both give nullopt, and the session goes on without its patterns.
    auto file = tools::ConfinedFile::open(tools::canonical_form(root / std::string(name)), root);
    if (!file.ok()) return std::nullopt;
    auto size = file.size();
    if (!size) return std::nullopt;
    return file.read_at(0, static_cast<std::size_t>(*size));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_alias_limit_error(std::string_view message) {
  // Recognises the error by the opening words of its message, so these two prefixes must stay in
  // step with the texts core::yaml_load throws. If they drift apart, write_cache_file treats the
  // error like any other YAML mistake and writes the document.
  return core::starts_with(message, "too many alias expansions") ||
         core::starts_with(message, "alias expansion too large");
}

}  // namespace

// --- Module functions ---------------------------------------------------------------

std::size_t count_tokens_estimate(std::string_view text) { return core::py_len(text) / 4; }

std::vector<std::string> read_root_ignore_lines(const fs::path& root) {
  std::vector<std::string> lines;
  fs::path canonical_root;
  try {
    canonical_root = tools::canonical_form(root);
  } catch (const std::exception&) {
    return lines;
  }
  // The order matters: .trelboignore's lines follow .gitignore's, and under gitignore rules the
  // last matching pattern decides.
  for (std::string_view name : {".gitignore", ".trelboignore"}) {
    auto bytes = read_ignore_file(canonical_root, name);
    if (!bytes) continue;
    for (auto& line : core::py_splitlines(*bytes)) {
      // A line that is not valid UTF-8 is dropped alone; the other patterns of the file still
      // apply.
      if (core::is_valid_utf8(line)) lines.push_back(std::move(line));
    }
  }
  return lines;
}

// --- Construction and the shared tests -----------------------------------------------

BootstrapToolRunner::BootstrapToolRunner(const fs::path& repo_root)
    : repo_root_(tools::canonical_form(repo_root)),
      root_basename_(repo_root_.filename().string()),
      cache_dir_(paths::platform_dir(repo_root_)) {
  // The initialisers of the name and the platform directory read repo_root_, so that member has to
  // be declared before them in the class. The directory is made here because write_cache_file does
  // not create parents.
  if (!core::make_dirs(cache_dir_)) {
    throw std::runtime_error("cannot create the platform directory " + cache_dir_.string());
  }
  // Loaded once, so every call of this runner is judged by the same patterns, even if an ignore
  // file changes during the session.
  ignore_ = core::GitignoreMatcher(read_root_ignore_lines(repo_root_));
}

fs::path BootstrapToolRunner::resolve_path(std::string_view relative_path) const {
  // Refused before any system call, since a C string would end at the null byte and the path
  // checked would differ from the path opened.
  if (relative_path.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("embedded null byte");
  }
  std::string rel(relative_path);
  const fs::path given(rel);

  // The agent sees the tree headed by the root's own name and often prefixes its
  // paths with it. Only candidates that lie inside the root are looked at on disk,
  // so the choice cannot tell the peer what exists outside.
  try {
    std::vector<fs::path> parts;
    for (const auto& part : given) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    // With a root named app, "app/src/x.cpp" becomes "src/x.cpp" only when app/app/src/x.cpp does
    // not exist and app/src/x.cpp does. A real subdirectory that shares the root's name therefore
    // wins, and if neither exists the path stays as given, so the answer speaks of what was asked.
    if (!given.is_absolute() && !parts.empty() && parts.front() == root_basename_) {
      fs::path stripped;
      for (std::size_t i = 1; i < parts.size(); ++i) stripped /= parts[i];
      // The root's name alone, "app", strips to nothing and stands for the root itself.
      if (stripped.empty()) stripped = ".";
      auto exists_inside = [&](const fs::path& relative) {
        // The lexical test comes first so that a path with ".." leading out is dismissed before
        // canonical_form or stat touches the disk.
        if (!tools::is_within(lexical_join(repo_root_, relative), repo_root_)) return false;
        fs::path real = tools::canonical_form(repo_root_ / relative);
        return tools::is_within(real, repo_root_) && stat_following(real).exists;
      };
      if (!exists_inside(given) && exists_inside(stripped)) rel = stripped.string();
    }
  } catch (const std::exception&) {
    // A failure while guessing the prefix is not an answer of its own: the original text goes
    // through the checks below, which report what is wrong with it.
    rel = std::string(relative_path);
  }

  if (rel == ".") return repo_root_;
  // The two tests catch different escapes. This one stops ".." and foreign absolute paths by their
  // text alone; the one after canonical_form stops a path that looks inside but passes through a
  // symbolic link leading out. The canonical path is what callers receive, so later ignore and
  // protection checks judge the link's target and not its name.
  if (!tools::is_within(lexical_join(repo_root_, rel), repo_root_)) {
    throw PathRejected("Path traversal rejected: " + rel);
  }
  fs::path real = tools::canonical_form(repo_root_ / rel);
  if (!tools::is_within(real, repo_root_)) throw PathRejected("Path traversal rejected: " + rel);
  return real;
}

bool BootstrapToolRunner::is_ignored(std::string_view rel_path) const {
  return ignore_.matches(rel_path);
}

bool BootstrapToolRunner::should_prune_dir(std::string_view dirname) {
  return std::find(ALWAYS_PRUNE_DIRS.begin(), ALWAYS_PRUNE_DIRS.end(), dirname) !=
         ALWAYS_PRUNE_DIRS.end();
}

std::string BootstrapToolRunner::relative_text(const fs::path& real_path) const {
  std::string text = real_path.lexically_relative(repo_root_).generic_string();
  // The root becomes an empty string, which lets callers join names without a leading "./".
  return text == "." ? std::string() : text;
}

bool BootstrapToolRunner::is_hidden_from_peer(const fs::path& real_path) const {
  return tools::is_protected_path(relative_text(real_path));
}

bool BootstrapToolRunner::is_servable_link(const fs::path& link) const {
  try {
    const fs::path real = tools::canonical_form(link);
    return tools::is_within(real, repo_root_) && !is_hidden_from_peer(real);
  } catch (const std::exception&) {
    // A link that cannot be resolved counts as not servable, so a search leaves it out and goes
    // on.
    return false;
  }
}

// --- Dispatch ------------------------------------------------------------------------

std::string BootstrapToolRunner::execute_tool(const Json& tool_name, const Json& args,
                                              const CallLimits& limits) {
  if (!tool_name.is_string()) return "Unknown tool: " + core::py_str(tool_name);
  const std::string& name = tool_name.get_ref<const std::string&>();

  CallLimits call = limits;
  auto own_deadline = Clock::now() + TOOL_CALL_TIME_LIMIT;
  // The earlier deadline wins: a session with 5 seconds left gives the call at most 5 seconds,
  // however long a single call may otherwise take. Only the two searches receive these limits.
  call.deadline = call.deadline ? std::min(*call.deadline, own_deadline) : own_deadline;

  static const char* const kTools[] = {"read_file",     "read_file_chunked", "list_directory",
                                       "grep_search",   "search_files",      "write_state",
                                       "write_map",     "write_rules"};
  // This table and the chain of ifs below must be changed together. The last tool has no test of
  // its own, so a name added here without a branch would end up in write_rules.
  if (std::find_if(std::begin(kTools), std::end(kTools),
                   [&](const char* tool) { return name == tool; }) == std::end(kTools)) {
    return "Unknown tool: " + name;
  }
  try {
    if (!args.is_object()) {
      throw std::runtime_error("the arguments must be an object, not " +
                               std::string(core::py_type_name(args)));
    }
    if (name == "read_file") return read_file(required(args, "file_path"));
    if (name == "read_file_chunked") {
      // Bound before the optional arguments are looked up, so a call without file_path is answered
      // with the missing argument and never reaches the tool.
      const Json& path = required(args, "file_path");
      return read_file_chunked(path, optional_arg(args, "start_line", 1),
                               optional_arg(args, "max_lines", 100));
    }
    if (name == "list_directory") return list_directory(optional_arg(args, "directory_path", "."));
    if (name == "grep_search") {
      const Json& pattern = required(args, "pattern");
      return grep_search(pattern, optional_arg(args, "file_pattern", "*"),
                         optional_arg(args, "max_results", 100), call);
    }
    if (name == "search_files") {
      const Json& pattern = required(args, "pattern");
      return search_files(pattern, optional_arg(args, "max_results", 50), call);
    }
    if (name == "write_state") return write_state(required(args, "content"));
    if (name == "write_map") return write_map(required(args, "content"));
    return write_rules(required(args, "content"));
  } catch (const MissingArgument& missing) {
    return "Missing required argument '" + missing.key + "' for tool '" + name + "'";
  } catch (const std::exception& e) {
    // Catches what the tools let through: wrong argument types in the searches and the writes, an
    // interrupted search and arguments that are not an object. The read and list tools word their
    // own failures.
    return "Tool '" + name + "' failed: " + e.what();
  }
}

// --- Reading -------------------------------------------------------------------------

// The checks both read tools make, in their order: an answer text ends the call,
// otherwise the opened file and its size come back.
std::variant<std::string, tools::ServableFile> BootstrapToolRunner::open_for_reading(
    const Json& file_path, const std::string& shown) const {
  const fs::path abs = resolve_path(text_arg(file_path, "file_path"));
  // Taken only to choose between the first messages. open_servable makes its own decision when it
  // opens the file, so a change between the two calls is not decided by this result.
  const FileStat st = stat_following(abs);
  if (!st.exists) return "Error: File '" + shown + "' does not exist";
  if (!st.regular) return "Error: '" + shown + "' is not a file";
  // Judges the canonical path, so a link with a harmless name that leads to an ignored file is
  // refused too.
  if (is_ignored(relative_text(abs))) return excluded_text(shown);
  tools::ServableFile opened = tools::open_servable(abs, repo_root_);
  switch (opened.status) {
    case tools::ServableFile::Status::ok:
      return opened;
    case tools::ServableFile::Status::protected_file:
      return excluded_text(shown);
    case tools::ServableFile::Status::error:
      // A file that did open but met an error afterwards is reported with the system's text, by
      // way of the caller's handler; one that never opened leaves the switch and gets the binary
      // answer.
      if (opened.file && opened.file->ok()) throw std::runtime_error(tools::os_error_text(opened.file->error()));
      break;
    default:
      break;
  }
  // A file that cannot be opened or sampled counts as binary.
  return binary_text(shown);
}

std::optional<std::string> BootstrapToolRunner::read_text(tools::ServableFile& opened) {
  auto bytes = tools::read_servable(opened, opened.size);
  // Reading everything can itself reveal that the file is protected, which the opening had not
  // shown. This test must precede the next one, or a withheld file would be reported as a read
  // error.
  if (!bytes && opened.status == tools::ServableFile::Status::protected_file) return std::nullopt;
  if (!bytes) throw std::runtime_error(tools::os_error_text(opened.file->error()));
  return decoded_text(*bytes);
}

std::string BootstrapToolRunner::read_file(const Json& file_path) const {
  const std::string shown = core::py_str(file_path);
  try {
    auto opened = open_for_reading(file_path, shown);
    if (auto* answer = std::get_if<std::string>(&opened)) return *answer;
    auto& file = std::get<tools::ServableFile>(opened);
    // Checked on the size from opening, before any content is loaded.
    if (file.size > MAX_FILE_BYTES) {
      return "Error: File '" + shown + "' is too large (" + std::to_string(file.size) +
             " bytes, max: " + std::to_string(MAX_FILE_BYTES) + "). Use read_file_chunked instead.";
    }
    const std::optional<std::string> read = read_text(file);
    if (!read) return excluded_text(shown);
    const std::string& text = *read;
    std::size_t tokens = count_tokens_estimate(text);
    // The warning is put in front of the full text; nothing is cut.
    if (tokens > 10000) {
      return "Warning: File '" + shown + "' is large (~" + std::to_string(tokens) +
             " tokens). Consider using read_file_chunked.\n\n" + text;
    }
    return text;
  } catch (const std::invalid_argument& e) {
    // std::invalid_argument is itself a std::exception, so this handler has to stand first. It
    // serves resolve_path's complaint about a null byte, whose text needs no file name.
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return "Error reading file '" + shown + "': " + e.what();
  }
}

std::string BootstrapToolRunner::read_file_chunked(const Json& file_path, const Json& start_value,
                                                   const Json& max_value) const {
  const std::string shown = core::py_str(file_path);
  try {
    auto opened = open_for_reading(file_path, shown);
    if (auto* answer = std::get_if<std::string>(&opened)) return *answer;
    auto& file = std::get<tools::ServableFile>(opened);
    if (file.size > MAX_CHUNKED_FILE_BYTES) {
      return "Error: File '" + shown + "' is too large (" + std::to_string(file.size) +
             " bytes, max: " + std::to_string(MAX_CHUNKED_FILE_BYTES) +
             ") even for chunked reading.";
    }
    // A larger request is lowered to MAX_CHUNK_LINES without an error; the header and the chunk
    // hints below show the peer the figure in use.
    long long max_lines = std::min<long long>(int_arg(max_value, "max_lines"), MAX_CHUNK_LINES);
    long long start_line = int_arg(start_value, "start_line");

    // The whole file is read and checked, not the window alone: a key further down
    // keeps every window of its file from the peer.
    const std::optional<std::string> read = read_text(file);
    if (!read) return excluded_text(shown);
    const std::string& text = *read;
    const auto starts = line_starts(text);
    const auto total_lines = static_cast<long long>(starts.size());

    if (start_line < 1) start_line = 1;
    // Tested before end_line is worked out, so line_at is never asked for a start past the end.
    if (start_line > total_lines) {
      return "Error: start_line " + std::to_string(start_line) + " is beyond file length (" +
             std::to_string(total_lines) + " lines)";
    }
    // Both ends are inclusive, hence the minus one: start 101 with 100 lines gives 101-200, or
    // 101-150 in a file of 150 lines.
    long long end_line = std::min(start_line + max_lines - 1, total_lines);

    std::string chunk;
    for (long long line = start_line; line <= end_line; ++line) {
      if (line > start_line) chunk += '\n';
      chunk += line_at(text, starts, static_cast<std::size_t>(line - 1));
    }
    std::string out = "File: " + shown + "\n";
    out += "Lines: " + std::to_string(start_line) + "-" + std::to_string(end_line) + " of " +
           std::to_string(total_lines) + "\n";
    out += "Token estimate: ~" + std::to_string(count_tokens_estimate(chunk)) + "\n";
    out += std::string(kRule) + "\n" + chunk + "\n" + std::string(kRule) + "\n";
    // The hints are calls the peer can repeat as they stand. From start 101 with 100 lines the
    // previous chunk starts at 1; from start 50 it is held at 1 too, so the two windows overlap.
    if (start_line > 1) {
      out += "Previous chunk: read_file_chunked('" + shown + "', " +
             std::to_string(std::max(1LL, start_line - max_lines)) + ", " +
             std::to_string(max_lines) + ")\n";
    }
    if (end_line < total_lines) {
      out += "Next chunk: read_file_chunked('" + shown + "', " + std::to_string(end_line + 1) +
             ", " + std::to_string(max_lines) + ")\n";
    }
    return out;
  } catch (const std::invalid_argument& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return "Error reading file chunk '" + shown + "': " + e.what();
  }
}

// --- Listing and walking ---------------------------------------------------------------

std::string BootstrapToolRunner::list_directory(const Json& directory_path) const {
  const std::string shown = core::py_str(directory_path);
  try {
    const fs::path resolved = resolve_path(text_arg(directory_path, "directory_path"));
    const FileStat st = stat_following(resolved);
    if (!st.exists) return "Error: Directory '" + shown + "' does not exist";
    if (!st.directory) return "Error: '" + shown + "' is not a directory";

    std::vector<std::string> lines;
    // A protected directory is not opened, and its empty list yields the same answer as an empty
    // directory, so the peer learns nothing of its contents.
    if (!is_hidden_from_peer(resolved)) {
      std::optional<std::vector<std::string>> listed = tools::DirHandle::at(resolved).names(resolved);
      if (!listed) throw std::runtime_error(tools::os_error_text(std::make_error_code(std::errc::permission_denied)));
      std::vector<std::string> names = std::move(*listed);
      // Directory order differs between file systems; sorting gives the same listing each time.
      std::sort(names.begin(), names.end());

      const std::string base = relative_text(resolved);
      for (const auto& name : names) {
        const fs::path entry = resolved / name;
        const std::string rel = base.empty() ? name : base + "/" + name;
        if (is_ignored(rel) || tools::is_protected_path(rel)) continue;
        const FileStat target = stat_following(entry);
        const bool link = is_symlink_entry(entry);
        std::optional<fs::path> real;
        if (link) {
          try {
            real = tools::canonical_form(entry);
          } catch (const std::exception&) {
            // Leaving the entry out here is what allows *real to be read for directories below: a
            // linked directory that gets that far has been resolved. An unresolved link that is
            // not a directory goes on without real and is listed by size.
            if (target.directory) continue;
          }
        }
        if (target.directory) {
          if (should_prune_dir(name)) continue;
          // A link to the root itself counts as external, as the tree's text does.
          bool external = link && (!tools::is_within(*real, repo_root_) || *real == repo_root_);
          lines.push_back("  " + name + (external ? "/ -> [external symlink]" : "/"));
        } else if (link && real && !tools::is_within(*real, repo_root_)) {
          // The size of a file outside the repository is not the peer's to know.
          lines.push_back("  " + name + " -> [external symlink]");
        } else if (link && real && is_hidden_from_peer(*real)) {
          // Left out without a trace, because even a size would tell the peer that the link leads
          // to something protected.
          continue;
        } else {
          // Reports the target's size for a link; an entry that stat cannot reach shows 0 bytes.
          lines.push_back("  " + name + " (" + std::to_string(target.exists ? target.size : 0) +
                          " bytes)");
        }
      }
    }
    if (lines.empty()) return "Directory '" + shown + "' is empty or all contents excluded";
    return "Contents of '" + shown + "':\n" + core::join(lines, "\n");
  } catch (const std::invalid_argument& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return "Error listing '" + shown + "': " + e.what();
  }
}

// The repository's tree as the peer may see it: the prune set and the protected
// directories are never entered; the call's limits end the walk with an error text.
void BootstrapToolRunner::walk(const CallLimits& limits,
                               const std::function<bool(const tools::WalkedDir&)>& visit) const {
  tools::TreeWalk rules;
  rules.prune = [](std::string_view name) { return should_prune_dir(name); };
  rules.stop = [&limits] {
    // An exhausted limit leaves by exception, so the false below only ever means "go on". limits
    // is captured by reference and outlives the walk, which ends before this method returns.
    check_limits(limits);
    return false;
  };
  tools::walk_tree(repo_root_, rules, visit);
}

std::string BootstrapToolRunner::search_files(const Json& pattern_value, const Json& max_results,
                                              const CallLimits& limits) const {
  const std::string& pattern = text_arg(pattern_value, "pattern");
  const core::FnmatchPattern wildcard(pattern);
  const Cap cap(max_results);
  std::vector<std::string> matches;
  walk(limits, [&](const tools::WalkedDir& dir) {
    for (const auto& [name, link] : dir.files) {
      check_limits(limits);
      const std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      if (is_ignored(rel) || tools::is_protected_path(rel)) continue;
      // The path checks above saw only the link's own name; this one judges where it leads, so the
      // search does not confirm a protected or outside target.
      if (link && !is_servable_link(dir.path / name)) continue;
      if (wildcard.matches(rel) || wildcard.matches(name)) {
        matches.push_back(rel);
        // Leaves only this directory's files; the return value after the loop ends the walk
        // itself.
        if (cap.reached(matches.size())) break;
      }
    }
    return cap.reached(matches.size());
  });
  if (matches.empty()) return "No files matching '" + pattern + "'";
  return "Found " + std::to_string(matches.size()) + " files matching '" + pattern + "':\n" +
         core::join(matches, "\n");
}

std::string BootstrapToolRunner::grep_search(const Json& pattern_value, const Json& file_pattern_value,
                                             const Json& max_results, const CallLimits& limits) const {
  const std::string& pattern = text_arg(pattern_value, "pattern");
  const std::size_t length = core::py_len(pattern);
  // Measured in characters, before compiling, so an overlong pattern costs no compile work.
  if (length > MAX_REGEX_LEN) {
    return "Error: Pattern too long (" + std::to_string(length) + " chars, max " +
           std::to_string(MAX_REGEX_LEN) + ")";
  }
  // The guardrail evaluator's limits: the peer's pattern runs over whole files.
  core::RegexLimits regex_limits;
  regex_limits.total_step_limit = services::constraint_checker::PATTERN_STEP_BUDGET;
  // The regex engine watches the same deadline as the walk, since a single costly match would
  // otherwise run on between two polls.
  regex_limits.deadline = limits.deadline;
  std::string compile_error;
  auto regex = core::Regex::try_compile(pattern, {.ignore_case = true}, regex_limits, &compile_error);
  if (!regex) return "Invalid regex: " + compile_error;

  const Cap cap(max_results);
  std::optional<core::FnmatchPattern> file_wildcard;
  std::vector<std::string> records;
  auto search_file = [&](const std::string& rel, const fs::path& path) {
    const auto bytes = tools::read_walked_file(path, repo_root_, MAX_FILE_BYTES);
    // A file that is withheld, too large or unreadable is passed over without a word, and the
    // search continues.
    if (!bytes) return;
    const std::string text = decoded_text(*bytes);
    std::size_t lines_seen = 0;
    const tools::LineScan scanned = tools::scan_lines(
        text, *regex, tools::LineBreaks::newline_only,
        [&](std::size_t number, std::string_view line) {
          records.push_back(rel + ":" + std::to_string(number) + ": " + core::py_rstrip(line));
          // True means go on here, the opposite of the visitor given to walk, where true means
          // stop.
          return !cap.reached(records.size());
        },
        [&] {
          // The call's own limits are polled every 1024 lines; the regex's deadline
          // bounds the work inside one.
          if (lines_seen++ % 1024 == 0) check_limits(limits);
          return false;
        });
    if (scanned.end == tools::LineScan::End::timed_out) throw CallInterrupted();
    if (scanned.end == tools::LineScan::End::too_complex) {
      // Ends the whole search and not just this file; naming the file and line lets the peer
      // simplify the pattern or narrow the file pattern.
      throw std::runtime_error("the pattern needs more work than a search may spend on one line (" + rel + ":" +
                               std::to_string(scanned.line) + ")");
    }
  };

  walk(limits, [&](const tools::WalkedDir& dir) {
    for (const auto& [name, link] : dir.files) {
      check_limits(limits);
      const std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      if (is_ignored(rel) || tools::is_protected_path(rel)) continue;
      // Built at the first file that passes the filters and reused for the rest. A file_pattern
      // that is not text therefore fails only if there is such a file.
      if (!file_wildcard) file_wildcard.emplace(text_arg(file_pattern_value, "file_pattern"));
      if (!file_wildcard->matches(name) && !file_wildcard->matches(rel)) {
        continue;
      }
      search_file(rel, dir.path / name);
      if (cap.reached(records.size())) break;
    }
    return cap.reached(records.size());
  });

  if (records.empty()) return "No matches for '" + pattern + "'";
  std::string out = "Found " + std::to_string(records.size()) + " matches for '" + pattern + "':\n" +
                    core::join(records, "\n");
  // Appears whenever the count has reached the cap, so exactly 100 matches under a cap of 100
  // carry the note even if no further match exists.
  if (cap.reached(records.size())) out += "\n(limited to " + cap.text() + ")";
  return out;
}

// --- Writing -------------------------------------------------------------------------

std::string BootstrapToolRunner::write_state(const Json& content) const {
  return write_cache_file("trelbostate.yaml", content);
}
std::string BootstrapToolRunner::write_map(const Json& content) const {
  return write_cache_file("trelbomap.yaml", content);
}
std::string BootstrapToolRunner::write_rules(const Json& content) const {
  return write_cache_file("trelborules.yaml", content);
}

std::string BootstrapToolRunner::write_cache_file(std::string_view filename, const Json& content) const {
  // Outside the try block, so content that is not text is answered by execute_tool and not with
  // "Error writing".
  const std::string& text = text_arg(content, "content");
  // The limit is in bytes, while the success message counts characters: "é" in UTF-8 is two of the
  // one and one of the other.
  if (text.size() > MAX_WRITE_BYTES) {
    return "Error: Content too large (" + std::to_string(text.size()) + " bytes, max " +
           std::to_string(MAX_WRITE_BYTES) + "). Reduce output size.";
  }
  const std::string name(filename);
  try {
    // The readers of these documents (the context cache, the rules hook) refuse
    // an alias bomb anyway; refusing it here keeps the old document readable.
    try {
      (void)core::yaml_load(text);
    } catch (const core::YamlError& e) {
      // Other YAML errors pass through on purpose: the document is then written as it came, so
      // success here does not mean that it parses.
      if (is_alias_limit_error(e.what())) {
        return "Error writing " + name + ": the YAML expands aliases beyond what readers accept (" +
               e.what() + ")";
      }
    }
    // Looked up afresh: a platform directory replaced by a link since the start
    // of the session is refused, never written through.
    const fs::path destination = paths::resolve(repo_root_, name);
    core::WriteOptions options;
    // The constructor made the directory, so the write has no parents to create.
    options.make_parents = false;
    std::error_code ec;
    if (!core::atomic_write(destination, text, options, &ec)) {
      throw std::runtime_error(tools::os_error_text(ec));
    }
    return "Wrote " + std::to_string(core::py_len(text)) + " chars to .trelbo/.platform/" + name;
  } catch (const std::exception& e) {
    return "Error writing " + name + ": " + e.what();
  }
}

}  // namespace trelbo::bootstrap
