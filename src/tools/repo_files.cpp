/*
 * Turns paths into open descriptors and decides what may be read through them, so a caller ends up
 * with either checked bytes or a refusal. A single file is judged by name before it is opened,
 * then by content and a binary sample on that one open file, and once more when its bytes are
 * read. A tree is walked with an explicit stack of directory handles instead of recursion. The
 * walk hands out only names and paths; read_walked_file later takes such a path through the same
 * single-file checks.
 */
#include "tools/repo_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tools/secret_filter.hpp"

namespace trelbo::tools {

namespace {

#ifdef O_PATH
constexpr int SEARCH_ONLY = O_PATH;  // lookups below it need no read permission
#else
constexpr int SEARCH_ONLY = O_RDONLY;
#endif

std::error_code errno_code(int value) { return std::error_code(value, std::generic_category()); }

ServableFile::Status opened_status(ConfinedFile::Status status) {
  switch (status) {
    case ConfinedFile::Status::ok: return ServableFile::Status::ok;
    case ConfinedFile::Status::not_found: return ServableFile::Status::not_found;
    case ConfinedFile::Status::permission_denied: return ServableFile::Status::permission_denied;
    case ConfinedFile::Status::is_directory: return ServableFile::Status::is_directory;
    case ConfinedFile::Status::not_regular: return ServableFile::Status::not_regular;
    case ConfinedFile::Status::outside: return ServableFile::Status::outside;
    case ConfinedFile::Status::error: break;
  }
  return ServableFile::Status::error;
}

}  // namespace

// --- DirHandle ------------------------------------------------------------------------

DirHandle::DirHandle(DirHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Swapping leaves this handle's old descriptor in `other`, whose destructor closes it. In `dir =
// dir.child(name)` that is the temporary, so the parent is closed once the child has been opened.
DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

DirHandle DirHandle::at(const fs::path& path) {
  return DirHandle(::open(path.c_str(), SEARCH_ONLY | O_DIRECTORY | O_CLOEXEC));
}

DirHandle DirHandle::child(const std::string& name) const {
  return DirHandle(::openat(fd_, name.c_str(), SEARCH_ONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DirHandle DirHandle::descend(const fs::path& relative) const {
  // Starts from a duplicate so that the result owns its own descriptor; an empty path or "."
  // returns just that. For "src/tools" it opens "src", then "tools" below it, and the first
  // failure ends the loop with a handle that is not ok().
  DirHandle dir(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  for (const fs::path& part : relative) {
    if (!dir.ok()) break;
    if (part.empty() || part == ".") continue;
    dir = dir.child(part.string());
  }
  return dir;
}

std::optional<std::vector<std::string>> DirHandle::names(const fs::path& shown) const {
  // Opened afresh through "." because an O_PATH descriptor cannot be listed. fdopendir takes the
  // new descriptor over, so closedir closes that one and fd_ stays open for later lookups.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return std::nullopt;
    throw fs::filesystem_error("cannot list directory", shown, errno_code(errno));
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    throw fs::filesystem_error("cannot list directory", shown, errno_code(err));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because the work in the loop may leave a value in it.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) throw fs::filesystem_error("cannot list directory", shown, errno_code(err));
  return out;
}

// --- One servable file ---------------------------------------------------------------

ServableFile open_servable(const fs::path& file, const fs::path& canonical_root) {
  ServableFile opened;
  // Needs only the name, so a protected path is never opened and `file` stays empty.
  if (is_protected_path(file.lexically_relative(canonical_root).generic_string())) {
    opened.status = ServableFile::Status::protected_file;
    return opened;
  }
  opened.file.emplace(ConfinedFile::open(file, canonical_root));
  opened.status = opened_status(opened.file->status());
  if (!opened.ok()) return opened;
  if (is_secret_by_content(*opened.file)) {
    opened.status = ServableFile::Status::protected_file;
    return opened;
  }
  const std::optional<std::uint64_t> size = opened.file->size();
  if (!size) {
    opened.status = ServableFile::Status::error;
    return opened;
  }
  opened.size = *size;
  const std::optional<std::string> sample = opened.file->read_at(0, DEFAULT_BINARY_SAMPLE);
  if (!sample || sample->find('\0') != std::string::npos) opened.status = ServableFile::Status::binary;
  return opened;
}

std::optional<std::string> read_servable(ServableFile& opened, std::uint64_t limit) {
  // The size at opening bounds the read, so bytes appended since then are left out. The key test
  // is repeated here because the one at opening saw only the start of the file. `opened.file` must
  // hold a value.
  std::optional<std::string> bytes = opened.file->read_at(0, static_cast<std::size_t>(std::min(opened.size, limit)));
  if (bytes && holds_private_key(*bytes)) {
    opened.status = ServableFile::Status::protected_file;
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> read_walked_file(const fs::path& entry, const fs::path& canonical_root,
                                            std::uint64_t max_bytes) {
  fs::path real;
  try {
    // With links resolved first, the name rules judge the target: a link "notes.txt" to ".env"
    // inside the root is refused as ".env".
    real = canonical_form(entry);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!is_within(real, canonical_root)) return std::nullopt;
  ServableFile opened = open_servable(real, canonical_root);
  if (!opened.ok() || opened.size > max_bytes) return std::nullopt;
  return read_servable(opened, opened.size);
}

// --- The tree --------------------------------------------------------------------------

void walk_tree(const fs::path& canonical_root, const TreeWalk& rules,
               const std::function<bool(const WalkedDir&)>& visit, const fs::path& start) {
  struct Frame {
    DirHandle handle;
    WalkedDir dir;
  };
  const fs::path first = start.empty() ? canonical_root : start;
  if (!is_within(first, canonical_root)) return;
  const fs::path relative = first.lexically_relative(canonical_root);
  // The root becomes "" so that its entries read "src" and not "./src".
  const std::string rel = relative == "." ? std::string() : relative.generic_string();
  const DirHandle root = DirHandle::at(canonical_root);
  if (!root.ok()) return;
  std::vector<Frame> pending;
  pending.push_back({root.descend(relative), {rel, first, {}}});
  while (!pending.empty()) {
    if (rules.stop && rules.stop()) return;
    Frame frame = std::move(pending.back());
    pending.pop_back();
    if (!frame.handle.ok()) continue;
    std::optional<std::vector<std::string>> names;
    try {
      names = frame.handle.names(frame.dir.path);
    } catch (const fs::filesystem_error&) {
      continue;
    }
    if (!names) continue;
    std::vector<Frame> subdirs;
    for (const std::string& name : *names) {
      const std::string rel = frame.dir.rel.empty() ? name : frame.dir.rel + "/" + name;
      struct stat own {};
      if (::fstatat(frame.handle.fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(own.st_mode)) {
        if ((rules.prune && rules.prune(name)) || is_protected_path(rel)) continue;
        // Opened while the parent's handle is at hand, so each waiting frame holds a descriptor. A
        // directory swapped for a link since the fstatat fails to open under O_NOFOLLOW, and its
        // frame is dropped when popped.
        subdirs.push_back({frame.handle.child(name), {rel, frame.dir.path / name, {}}});
        continue;
      }
      if (S_ISLNK(own.st_mode)) {
        // A link to a directory is never entered, and is no file either.
        struct stat target {};
        // Flag 0 follows the link. A broken link fails this call and so stays listed among the
        // files, marked as a link.
        if (::fstatat(frame.handle.fd(), name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
      }
      frame.dir.files.push_back({name, S_ISLNK(own.st_mode)});
    }
    if (visit(frame.dir)) return;
    // Reversed onto the stack so the first subdirectory is walked first.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
}

}  // namespace trelbo::tools
