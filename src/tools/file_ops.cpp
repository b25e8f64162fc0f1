#include "tools/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fnmatch.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tools/repo_files.hpp"
#include "tools/secret_filter.hpp"

namespace trelbo::tools {

namespace fs = std::filesystem;
using namespace file_ops;

namespace {

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger(std::string(LOGGER_NAME));
  return instance;
}

bool is_permission_error(const std::error_code& ec) {
  return ec.value() == EACCES || ec.value() == EPERM;
}

// ---------------------------------------------------------------------------
// Encodings

enum class Encoding { utf8, ascii, latin1 };

Encoding parse_encoding(const std::string& name) {
  std::string key = core::py_lower(core::py_strip(name));
  for (char& c : key)
    if (c == '-' || c == ' ') c = '_';
  static const std::set<std::string> utf8 = {"utf_8", "utf8", "u8", "utf", "cp65001"};
  static const std::set<std::string> latin1 = {"latin_1", "latin1", "latin", "l1", "iso_8859_1",
                                               "iso8859_1", "8859", "cp819", "iso_ir_100"};
  static const std::set<std::string> ascii = {"ascii", "us_ascii", "646", "us"};
  if (utf8.count(key)) return Encoding::utf8;
  if (latin1.count(key)) return Encoding::latin1;
  if (ascii.count(key)) return Encoding::ascii;
  throw std::invalid_argument("unknown encoding: " + name);
}

// Length of the longest prefix of `bytes` that does not end inside a UTF-8
// sequence (the rest may be completed by bytes that follow).
std::size_t complete_utf8_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    auto b = static_cast<unsigned char>(bytes[n - k]);
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC0) {
      std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (len > k) return n - k;
    }
    break;
  }
  return n;
}

constexpr std::size_t STREAM_CHUNK = 1 << 16;

// Enough bytes for MAX_CHARS + 1 characters in any encoding (at most four bytes
// per character; CR LF is two bytes for one).
constexpr std::size_t DECODE_WINDOW = 4 * (static_cast<std::size_t>(MAX_CHARS) + 1) + 4;

// Whether the file's first `limit` bytes decode in `encoding`, read as a stream.
// When `limit` is the file's end a sequence cut by it is invalid; when it falls
// short of the end, the bytes after it may complete the sequence. nullopt on a
// read error.
std::optional<bool> decodes_up_to(ConfinedFile& file, Encoding encoding, std::uint64_t limit, bool limit_is_end) {
  if (encoding == Encoding::latin1) return true;
  std::uint64_t offset = 0;
  std::string pending;
  while (offset < limit) {
    auto chunk = file.read_at(offset, static_cast<std::size_t>(std::min<std::uint64_t>(STREAM_CHUNK, limit - offset)));
    if (!chunk) return std::nullopt;
    if (chunk->empty()) break;  // shorter than when it was opened
    offset += chunk->size();
    if (encoding == Encoding::ascii) {
      for (char c : *chunk)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      continue;
    }
    pending += *chunk;
    std::size_t split = complete_utf8_prefix(pending);
    if (!core::is_valid_utf8(std::string_view(pending).substr(0, split))) return false;
    pending.erase(0, split);
  }
  return pending.empty() || !limit_is_end || core::is_valid_utf8(pending);
}

// The start of the decoded, newline-normalised text of the file's first `size`
// bytes: all of it when that is short, else a prefix holding more than MAX_CHARS
// characters. A CR at the cut becomes LF exactly as CR LF would, so the prefix is
// always a true prefix of the full text.
std::optional<std::string> decoded_prefix(ConfinedFile& file, std::uint64_t size, bool as_latin1) {
  auto bytes = file.read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(DECODE_WINDOW, size)));
  if (!bytes) return std::nullopt;
  if (as_latin1) return core::universal_newlines(core::decode_latin1(*bytes));
  if (bytes->size() == DECODE_WINDOW) bytes->resize(complete_utf8_prefix(*bytes));
  return core::universal_newlines(*bytes);
}

// ---------------------------------------------------------------------------
// Glob matching (core::fnmatch within a component)

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

struct GlobPattern {
  std::vector<std::string> parts;
  bool dirs_only = false;
};

GlobPattern parse_glob(std::string_view pattern) {
  if (pattern.empty()) throw std::invalid_argument("Unacceptable pattern: ''");
  if (pattern.front() == '/') throw std::invalid_argument("Non-relative patterns are unsupported");
  GlobPattern glob;
  glob.dirs_only = pattern.back() == '/';
  for (const std::string& part : core::py_split(pattern, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..")
      throw std::invalid_argument("Invalid pattern: '..' would leave the listed directory");
    if (part != "**" && part.find("**") != std::string::npos)
      throw std::invalid_argument("Invalid pattern: '**' can only be an entire path component");
    glob.parts.push_back(part);
  }
  if (glob.parts.empty() && !glob.dirs_only)
    throw std::invalid_argument("Unacceptable pattern: " + core::py_repr(pattern));
  return glob;
}

// A directory the walk has reached: its handle, and the path it is shown under
// (built from the names walked, link names kept).
struct Walked {
  DirHandle handle;
  fs::path path;
};

class GlobMatcher {
 public:
  GlobMatcher(const GlobPattern& glob, const fs::path& root, const DirHandle& root_handle)
      : glob_(glob), root_(root), root_handle_(root_handle) {
    for (const auto& part : glob.parts) compiled_.emplace_back(part);
  }

  // Matched regular files below `dir`, as paths built from the names walked.
  void select(const Walked& dir, std::size_t index, std::set<fs::path>& out) {
    if (index == glob_.parts.size()) return;  // a directory is never a match
    const std::string& part = glob_.parts[index];
    const bool last = index + 1 == glob_.parts.size();
    const bool need_dir = !last || glob_.dirs_only;

    if (part == "**") {
      select_each_dir(dir, index, out);
      return;
    }
    const auto take = [&](const std::string& name) {
      if (!need_dir) {
        keep_if_file(dir, name, out);
      } else if (std::optional<Walked> child = enter(dir, name)) {
        select(*child, index + 1, out);
      }
    };
    if (!has_wildcard(part)) {
      take(part);
      return;
    }
    std::optional<std::vector<std::string>> names = dir.handle.names(dir.path);
    if (!names) return;
    for (const std::string& name : *names)
      if (compiled_[index].matches(name)) take(name);
  }

 private:
  // "**": the directory itself and every directory below it, without passing
  // through linked directories; unreadable directories are passed over.
  void select_each_dir(const Walked& dir, std::size_t index, std::set<fs::path>& out) {
    select(dir, index + 1, out);
    std::optional<std::vector<std::string>> names = dir.handle.names(dir.path);
    if (!names) return;
    for (const std::string& name : *names) {
      Walked sub{dir.handle.child(name), dir.path / name};
      if (sub.handle.ok()) select_each_dir(sub, index, out);
    }
  }

  // The directory `name` below `dir` the matcher may go into: a real directory, or
  // a linked one whose target is a directory inside the repository, which is then
  // opened from the root along its real path.
  std::optional<Walked> enter(const Walked& dir, const std::string& name) const {
    Walked child{dir.handle.child(name), dir.path / name};
    if (child.handle.ok()) return child;
    struct stat own {};
    if (::fstatat(dir.handle.fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(own.st_mode))
      return std::nullopt;
    fs::path real;
    try {
      real = canonical_form(child.path);
    } catch (const PathError&) {
      return std::nullopt;
    }
    if (!is_within(real, root_)) return std::nullopt;
    child.handle = root_handle_.descend(real.lexically_relative(root_));
    if (!child.handle.ok()) return std::nullopt;
    return child;
  }

  bool inside(const fs::path& path) const {
    try {
      return is_within(canonical_form(path), root_);
    } catch (const PathError&) {
      return false;
    }
  }

  // A regular file, or a link to one inside the repository, named in `dir`.
  void keep_if_file(const Walked& dir, const std::string& name, std::set<fs::path>& out) const {
    struct stat st {};
    if (::fstatat(dir.handle.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const fs::path path = dir.path / name;
    if (S_ISLNK(st.st_mode)) {
      if (::fstatat(dir.handle.fd(), name.c_str(), &st, 0) != 0 || !inside(path)) return;
    }
    if (S_ISREG(st.st_mode)) out.insert(path);
  }

  const GlobPattern& glob_;
  fs::path root_;
  const DirHandle& root_handle_;
  std::vector<core::FnmatchPattern> compiled_;
};

}  // namespace

// ---------------------------------------------------------------------------
// read_file

ToolResult read_file(std::string_view path, const fs::path& repo_root,
                     const ReadFileOptions& options) {
  const std::string shown(path);
  auto log = [&](core::LogLevel level, const std::string& message) {
    if (!options.silent) logger().log(level, message);
  };
  auto fail_logged = [&](core::LogLevel level, const std::string& message) {
    log(level, message);
    return ToolResult::fail(message);
  };

  // Confinement (never logged).
  SafePath safe = resolve_safe_path(shown, repo_root);
  if (!safe) {
    if (safe.refusal == PathRefusal::absolute_outside)
      return ToolResult::fail("Absolute path outside repository: " + shown);
    std::string message = core::replace_all(safe.error, "Error: ", "");
    std::string lowered = core::py_lower(message);
    if (lowered.find("outside") != std::string::npos || lowered.find("traversal") != std::string::npos)
      return ToolResult::fail("Path outside repository: " + shown);
    return ToolResult::fail(message);
  }
  const fs::path& resolved = *safe.path;

  // Existence and kind, links followed.
  const PathKind kind = stat_path_kind(resolved, shown);
  if (kind.found == PathKind::Found::missing) return fail_logged(core::LogLevel::warning, "File not found: " + shown);
  if (kind.found == PathKind::Found::failed) return ToolResult::fail(kind.error);
  if (!S_ISREG(kind.mode)) return fail_logged(core::LogLevel::warning, "Not a file: " + shown);
  if (::access(resolved.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM))
    return fail_logged(core::LogLevel::warning, "Permission denied: " + shown);

  if (is_hidden_file(resolved)) log(core::LogLevel::warning, "Reading hidden file: " + shown);
  if (is_image_file(resolved.native())) {
    log(core::LogLevel::info, "Image file detected: " + shown);
    return ToolResult::fail("Image file detected (use image handler): " + shown);
  }

  // One handle for the checks and the reads, checked to lie inside the root; what
  // the secret filter refuses is never read, whatever the caller asks.
  ServableFile opened = open_servable(resolved, safe.root);
  switch (opened.status) {
    case ServableFile::Status::ok:
      break;
    case ServableFile::Status::protected_file:
      return fail_logged(core::LogLevel::warning, "Protected file (never served): " + shown);
    case ServableFile::Status::binary:
      log(core::LogLevel::info, "Binary file detected: " + shown);
      return ToolResult::fail("Binary file detected: " + shown);
    case ServableFile::Status::not_found:
      return fail_logged(core::LogLevel::warning, "File not found: " + shown);
    case ServableFile::Status::permission_denied:
      return fail_logged(core::LogLevel::warning, "Permission denied: " + shown);
    case ServableFile::Status::is_directory:
      return fail_logged(core::LogLevel::warning, "Is a directory: " + shown);
    case ServableFile::Status::not_regular:
      return fail_logged(core::LogLevel::warning, "Not a file: " + shown);
    case ServableFile::Status::outside:
      return ToolResult::fail("Path outside repository: " + shown);
    case ServableFile::Status::error:
      if (opened.file && opened.file->ok() && is_permission_error(opened.file->error()))
        return fail_logged(core::LogLevel::warning, "Permission denied: " + shown);
      return fail_logged(core::LogLevel::error, "Cannot read file '" + shown + "': " +
                                                    os_error_text(opened.file ? opened.file->error() : std::error_code()));
  }
  ConfinedFile& file = *opened.file;
  const std::optional<std::uint64_t> size = opened.size;

  auto read_failure = [&]() {
    if (is_permission_error(file.error()))
      return fail_logged(core::LogLevel::warning, "Permission denied: " + shown);
    return fail_logged(core::LogLevel::error,
                       "Cannot read file '" + shown + "': " + os_error_text(file.error()));
  };
  const Encoding encoding = parse_encoding(options.encoding);
  const std::uint64_t checked = std::min<std::uint64_t>(*size, DECODE_WINDOW + ENCODING_LOOKAHEAD);
  std::optional<bool> valid = decodes_up_to(file, encoding, checked, checked == *size);
  if (!valid) return read_failure();
  // Latin-1 when asked for, or as the fallback; ASCII that decoded is UTF-8 too.
  std::optional<std::string> text = decoded_prefix(file, *size, encoding == Encoding::latin1 || !*valid);
  if (!text) return read_failure();
  // Checked on all that was read, before any cut: a key anywhere in it keeps the
  // file from the caller, as a key file's own first line does.
  if (holds_private_key(*text)) return fail_logged(core::LogLevel::warning, "Protected file (never served): " + shown);

  std::optional<std::string> note;
  if (core::py_len(*text) > static_cast<std::size_t>(MAX_CHARS)) {
    *text = core::py_prefix(*text, static_cast<std::size_t>(MAX_CHARS));
    note = fmt::format("Truncated at {} characters", MAX_CHARS);
  }

  std::vector<std::string> lines = core::py_splitlines(*text, true);
  const auto count = static_cast<std::int64_t>(lines.size());
  if (count > options.max_lines) {
    // Slice semantics: a negative bound keeps all but that many lines at the end.
    std::int64_t keep = options.max_lines >= 0 ? options.max_lines
                                               : std::max<std::int64_t>(0, count + options.max_lines);
    std::string cut;
    for (std::int64_t i = 0; i < keep; ++i) cut += lines[static_cast<std::size_t>(i)];
    *text = std::move(cut);
    note = fmt::format("Truncated at {} lines", options.max_lines);
  }
  return ToolResult::ok(std::move(*text), std::move(note));
}

// ---------------------------------------------------------------------------
// read_file_chunked

ToolResult read_file_chunked(std::string_view path, const fs::path& repo_root,
                             const ChunkOptions& options) {
  constexpr auto LIMIT = std::numeric_limits<std::int64_t>::max();
  auto saturating_add = [](std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? LIMIT : sum;
  };
  const std::int64_t start_line = std::max<std::int64_t>(1, options.start_line);
  // A window of no lines would offer a "next chunk" that never advances.
  const std::int64_t max_lines = std::max<std::int64_t>(1, options.max_lines);

  ReadFileOptions read_options;
  read_options.max_lines = saturating_add(saturating_add(start_line, max_lines), 100);
  read_options.encoding = options.encoding;
  read_options.silent = options.silent;
  ToolResult read = read_file(path, repo_root, read_options);
  if (!read.success) return read;

  std::vector<std::string> lines = core::py_splitlines(read.text(), false);
  const auto total_lines = static_cast<std::int64_t>(lines.size());
  if (start_line > total_lines) {
    return ToolResult::fail(fmt::format("start_line {} is beyond file length ({} lines)",
                                        start_line, total_lines));
  }
  const std::int64_t end_line = std::min(saturating_add(start_line - 1, max_lines), total_lines);

  const std::string separator(50, '=');
  const std::string shown(path);
  std::string chunk = "# File: " + shown + "\n";
  chunk += fmt::format("# Lines {}-{} of {}\n", start_line, end_line, total_lines);
  chunk += separator + "\n";
  for (std::int64_t n = start_line; n <= end_line; ++n) {
    if (n > start_line) chunk += "\n";
    chunk += fmt::format("{:>6}| {}", n, lines[static_cast<std::size_t>(n - 1)]);
  }
  chunk += "\n" + separator + "\n";
  // The path is quoted as a literal, so a quote in a file name cannot break the
  // suggested call.
  const std::string quoted = core::py_repr(shown);
  if (start_line > 1) {
    chunk += fmt::format("Previous chunk: read_file_chunked({}, start_line={}, max_lines={})\n",
                         quoted, std::max<std::int64_t>(1, start_line - max_lines), max_lines);
  }
  if (end_line < total_lines) {
    chunk += fmt::format("Next chunk: read_file_chunked({}, start_line={}, max_lines={})\n", quoted,
                         end_line + 1, max_lines);
  }
  return ToolResult::ok(std::move(chunk));
}

// ---------------------------------------------------------------------------
// list_files and the name tests

ToolResult list_files(std::string_view path, const fs::path& repo_root, std::string_view pattern) {
  const std::string shown(path);
  SafePath safe = resolve_safe_path(shown, repo_root);
  if (!safe) return ToolResult::fail(core::replace_all(safe.error, "Error: ", ""));
  const fs::path& resolved = *safe.path;

  const PathKind kind = stat_path_kind(resolved, shown);
  if (kind.found == PathKind::Found::missing) return ToolResult::fail("Directory not found: " + shown);
  if (kind.found == PathKind::Found::failed) return ToolResult::fail(kind.error);
  if (!S_ISDIR(kind.mode)) return ToolResult::fail("Not a directory: " + shown);

  try {
    const fs::path& root = safe.root;
    GlobPattern glob = parse_glob(pattern);
    // The walk starts from the root's handle, along the listed directory's real
    // path, and goes on from handle to handle.
    const DirHandle root_handle = DirHandle::at(root);
    Walked start{root_handle.ok() ? root_handle.descend(resolved.lexically_relative(root)) : DirHandle(), resolved};
    if (!start.handle.ok()) return ToolResult::fail("Directory not found: " + shown);
    GlobMatcher matcher(glob, root, root_handle);
    std::set<fs::path> matches;
    matcher.select(start, 0, matches);

    std::vector<std::string> listed;
    for (const auto& match : matches) {
      if (!is_within(match, root)) continue;
      std::string rel = match.lexically_relative(root).string();
      // What no tool serves is not named either.
      if (is_protected_path(rel)) continue;
      listed.push_back(std::move(rel));
    }
    std::sort(listed.begin(), listed.end());
    return ToolResult::ok(std::move(listed));
  } catch (const std::exception& e) {
    return ToolResult::fail("Cannot list directory '" + shown + "': " + e.what());
  }
}

bool is_image_file(std::string_view path) {
  std::string name;
  for (const std::string& part : core::py_split(path, "/"))
    if (!part.empty() && part != ".") name = part;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string extension = core::py_lower(std::string_view(name).substr(dot));
  return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) !=
         IMAGE_EXTENSIONS.end();
}

bool is_hidden_file(const fs::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view prefix : HIDDEN_FILE_PREFIXES)
    if (core::starts_with(name, prefix)) return true;
  return false;
}

}  // namespace trelbo::tools
