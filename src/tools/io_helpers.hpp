#pragma once
// Path confinement and text decoding shared by the repository tools and the
// process ledger. Paths come from agents (some of them remote), so every file a
// tool touches is first confined to the repository root here.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace trelbo::tools {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_ENCODING = "utf-8";
inline constexpr std::string_view FALLBACK_ENCODING = "latin-1";
inline constexpr std::size_t DEFAULT_BINARY_SAMPLE = 8192;

// Raised by canonical_form when a path cannot be made canonical; what() is the
// text quoted in "Invalid path" messages.
struct PathError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The real path of `path` without requiring it to exist: relative paths are taken
// from the working directory, "." is dropped, ".." goes to the parent of what has
// been resolved so far, an existing symbolic link is replaced by its (resolved)
// target and any other name is appended as written. Throws PathError on a NUL
// character or a symbolic-link loop.
fs::path canonical_form(const fs::path& path);

// True when `path` equals `root` or lies below it, comparing whole components
// (so /work/repo2 is not inside /work/repo). Both should be canonical.
bool is_within(const fs::path& path, const fs::path& root);

enum class PathRefusal {
  none,
  absolute_outside,  // "Error: Absolute path outside repository: {path}"
  outside,           // "Error: Path outside repository: {path}"
  invalid,           // "Error: Invalid path '{path}': {e}"
};

// The answer of resolve_safe_path: a canonical path inside the root, or a refusal
// with its error text. Tell the two apart by ok() / refusal, never by the text.
struct SafePath {
  std::optional<fs::path> path;
  PathRefusal refusal = PathRefusal::none;
  std::string error;  // set only when refused; always begins with "Error: "
  fs::path root;      // the canonical root the path was checked against (when computed)

  bool ok() const { return path.has_value(); }
  explicit operator bool() const { return ok(); }
};

// Confines a caller-supplied path (absolute, or relative to the repository root)
// to repo_root. The root is canonicalised anew on every call. An empty path
// names the root itself.
SafePath resolve_safe_path(std::string_view path, const fs::path& repo_root);

// What stat() of a resolved path (links followed) found, for a tool's answer: its
// mode; or that nothing is there (no such entry, a file where a folder should be,
// a link loop, a name too long), which each tool words its own way; or another
// failure, with its text "Invalid path '<shown>': <cause>".
struct PathKind {
  enum class Found { ok, missing, failed };
  Found found = Found::failed;
  mode_t mode = 0;
  std::string error;
};
PathKind stat_path_kind(const fs::path& resolved, std::string_view shown);

// True when the first sample_size bytes of the file hold a zero byte; false for
// anything that cannot be read (missing, a directory, no permission).
bool is_binary_file(const fs::path& path, std::size_t sample_size = DEFAULT_BINARY_SAMPLE);

// The whole file as text: UTF-8 when it is valid, else Latin-1, with CR LF and a
// lone CR turned into LF; nullopt when it cannot be read. Holds the whole file in
// memory: callers bound what they pass.
std::optional<std::string> read_file_with_fallback(const fs::path& file_path);

// How bytes that are not valid UTF-8 become text. The local tools fall back to
// Latin-1 for the whole text (a file in a legacy encoding stays readable); what goes
// to a remote peer keeps every valid character and marks each bad sequence with
// U+FFFD, so the peer never reads one character as another.
enum class Decoding { latin1_fallback, replace_invalid };

// The text of `bytes` by that rule, with CR LF and a lone CR turned into LF.
std::string decode_text(std::string_view bytes, Decoding rule);

// The decoding rule of read_file_with_fallback applied to bytes already read.
std::string decode_with_fallback(std::string_view bytes);

// A read-only handle on a regular file that was checked, after opening, to lie
// inside a root: a symbolic link swapped in between a path check and the open
// cannot lead a tool outside the repository. Opening never blocks (FIFOs and
// devices are refused, not read).
class ConfinedFile {
 public:
  enum class Status { ok, not_found, permission_denied, is_directory, not_regular, outside, error };

  // `file` should be canonical (see canonical_form); `canonical_root` must be.
  static ConfinedFile open(const fs::path& file, const fs::path& canonical_root);

  ConfinedFile(ConfinedFile&& other) noexcept;
  ConfinedFile& operator=(ConfinedFile&& other) noexcept;
  ConfinedFile(const ConfinedFile&) = delete;
  ConfinedFile& operator=(const ConfinedFile&) = delete;
  ~ConfinedFile();

  Status status() const { return status_; }
  bool ok() const { return status_ == Status::ok; }
  // The cause of a failed open or of the last failed call.
  const std::error_code& error() const { return error_; }

  // Size of the opened file now; nullopt (cause in error()) when fstat fails.
  std::optional<std::uint64_t> size();
  // How many directory entries name the opened file; nullopt (cause in error())
  // when fstat fails.
  std::optional<std::uint64_t> link_count();
  // Up to `count` bytes from `offset`; fewer at the end of the file; nullopt on a
  // read error (cause in error()).
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t count);

 private:
  ConfinedFile() = default;
  int fd_ = -1;
  Status status_ = Status::error;
  std::error_code error_;
};

// The message of an operating-system error as tool messages quote it.
std::string os_error_text(const std::error_code& error);

}  // namespace trelbo::tools
