#include "tools/io_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "core/text.hpp"

namespace trelbo::tools {

namespace {

// The kernel gives up after 40 links in one lookup; a longer chain is a loop for
// every practical purpose.
constexpr int MAX_SYMLINKS = 40;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::optional<std::string> read_link(const fs::path& link) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// Reads the whole of an open descriptor.
bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

fs::path canonical_form(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) throw PathError("embedded null byte");

  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw PathError(os_error_text(ec));
    absolute = cwd / path;
  }

  std::deque<fs::path> pending;
  for (const auto& part : absolute.relative_path()) pending.push_back(part);
  const fs::path root = absolute.root_path();
  fs::path resolved = root;
  int links = 0;

  while (!pending.empty()) {
    fs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved != root) resolved = resolved.parent_path();
      continue;
    }
    fs::path candidate = resolved / part;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      // Missing names (and anything lstat cannot see) are kept as written.
      resolved = std::move(candidate);
      continue;
    }
    if (++links > MAX_SYMLINKS) throw PathError("Symlink loop from " + quoted(absolute));
    auto target = read_link(candidate);
    if (!target) {
      resolved = std::move(candidate);
      continue;
    }
    fs::path target_path(*target);
    const fs::path relative = target_path.relative_path();
    std::vector<fs::path> parts(relative.begin(), relative.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(*it);
    if (target_path.is_absolute()) resolved = target_path.root_path();
  }
  return resolved;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

SafePath resolve_safe_path(std::string_view path, const fs::path& repo_root) {
  const std::string text(path);
  SafePath answer;
  try {
    const fs::path root = canonical_form(repo_root);
    answer.root = root;
    const fs::path given = text.empty() ? fs::path(".") : fs::path(text);
    if (given.is_absolute()) {
      fs::path resolved = canonical_form(given);
      if (is_within(resolved, root)) {
        answer.path = std::move(resolved);
      } else {
        answer.refusal = PathRefusal::absolute_outside;
        answer.error = "Error: Absolute path outside repository: " + text;
      }
    } else {
      fs::path resolved = canonical_form(root / given);
      if (is_within(resolved, root)) {
        answer.path = std::move(resolved);
      } else {
        answer.refusal = PathRefusal::outside;
        answer.error = "Error: Path outside repository: " + text;
      }
    }
  } catch (const std::exception& e) {
    answer.path.reset();
    answer.refusal = PathRefusal::invalid;
    answer.error = "Error: Invalid path '" + text + "': " + e.what();
  }
  return answer;
}

bool is_binary_file(const fs::path& path, std::size_t sample_size) {
  // O_NONBLOCK: a named pipe must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  std::string sample(sample_size, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < sample_size) {
    ssize_t n = ::read(fd, sample.data() + got, sample_size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return false;
  return std::memchr(sample.data(), 0, got) != nullptr;
}

std::string decode_text(std::string_view bytes, Decoding rule) {
  if (core::is_valid_utf8(bytes)) return core::universal_newlines(bytes);
  if (rule == Decoding::replace_invalid) return core::universal_newlines(core::decode_utf8_replace(bytes));
  return core::universal_newlines(core::decode_latin1(bytes));
}

std::string decode_with_fallback(std::string_view bytes) { return decode_text(bytes, Decoding::latin1_fallback); }

std::optional<std::string> read_file_with_fallback(const fs::path& file_path) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  // Only regular files: a device or a pipe could stream for ever.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, bytes);
  ::close(fd);
  if (!ok) return std::nullopt;
  return decode_with_fallback(bytes);
}

// ---------------------------------------------------------------------------
// ConfinedFile

ConfinedFile ConfinedFile::open(const fs::path& file, const fs::path& canonical_root) {
  ConfinedFile handle;
  // The path is canonical, so its last component is never a link unless one was
  // swapped in after the check: O_NOFOLLOW turns that into ELOOP.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    handle.error_ = last_error();
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        handle.status_ = Status::not_found;
        break;
      case EACCES:
      case EPERM:
        handle.status_ = Status::permission_denied;
        break;
      case EISDIR:
        handle.status_ = Status::is_directory;
        break;
      case ELOOP:
        handle.status_ = Status::outside;
        break;
      default:
        handle.status_ = Status::error;
    }
    return handle;
  }
  handle.fd_ = fd;

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    handle.error_ = last_error();
    handle.status_ = Status::error;
    return handle;
  }
  if (S_ISDIR(st.st_mode)) {
    handle.error_ = std::make_error_code(std::errc::is_a_directory);
    handle.status_ = Status::is_directory;
    return handle;
  }
  if (!S_ISREG(st.st_mode)) {
    handle.error_ = std::make_error_code(std::errc::invalid_argument);
    handle.status_ = Status::not_regular;
    return handle;
  }
#ifdef __linux__
  // Where the descriptor really points: catches a directory on the way that was
  // replaced by a link after the check.
  if (auto real = read_link("/proc/self/fd/" + std::to_string(fd))) {
    if (!real->empty() && (*real)[0] == '/' && !is_within(fs::path(*real), canonical_root)) {
      handle.error_ = std::make_error_code(std::errc::permission_denied);
      handle.status_ = Status::outside;
      return handle;
    }
  }
#endif
  // Reads on a regular file do not care, but leave the descriptor blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  handle.status_ = Status::ok;
  return handle;
}

ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept
    : fd_(other.fd_), status_(other.status_), error_(other.error_) {
  other.fd_ = -1;
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    status_ = other.status_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

ConfinedFile::~ConfinedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> ConfinedFile::size() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error_ = fd_ < 0 ? std::make_error_code(std::errc::bad_file_descriptor) : last_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> ConfinedFile::link_count() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error_ = fd_ < 0 ? std::make_error_code(std::errc::bad_file_descriptor) : last_error();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_nlink);
}

std::optional<std::string> ConfinedFile::read_at(std::uint64_t offset, std::size_t count) {
  if (fd_ < 0) {
    error_ = std::make_error_code(std::errc::bad_file_descriptor);
    return std::nullopt;
  }
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::pread(fd_, out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = last_error();
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

PathKind stat_path_kind(const fs::path& resolved, std::string_view shown) {
  PathKind kind;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    kind.found = PathKind::Found::ok;
    kind.mode = st.st_mode;
    return kind;
  }
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    kind.found = PathKind::Found::missing;
  } else {
    kind.error = "Invalid path '" + std::string(shown) +
                 "': " + os_error_text(std::error_code(err, std::generic_category()));
  }
  return kind;
}

std::string os_error_text(const std::error_code& error) {
  return "[Errno " + std::to_string(error.value()) + "] " + std::strerror(error.value());
}

}  // namespace trelbo::tools
