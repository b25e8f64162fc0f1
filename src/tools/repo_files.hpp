#pragma once
// The files of a repository as every tool that serves them to an agent sees them:
// one servable file opened and checked, and the whole tree walked by directory
// handle. The local tools (file_ops, search_ops) and the bootstrap tool runner,
// which answers a remote peer, both read through here, so confinement, the secret
// filter, the binary test and the walk's rules are kept in one place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/io_helpers.hpp"

namespace trelbo::tools {

// A directory held open by handle. Names below it are looked up from the handle,
// never by path again, so a folder swapped for a link once a walk has reached it
// cannot lead the walk outside the repository.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd) : fd_(fd) {}
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // The directory at an absolute path, links followed (for the trusted root).
  static DirHandle at(const fs::path& path);
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The real directory `name` below this one; a link there is not followed. On
  // failure the handle is not ok() and errno tells why.
  DirHandle child(const std::string& name) const;
  // The real directory at `relative` (no "..", no links) below this one.
  DirHandle descend(const fs::path& relative) const;
  // The names in this directory, in listing order; nullopt when reading it is not
  // permitted. Throws fs::filesystem_error (naming `shown`) for other failures.
  std::optional<std::vector<std::string>> names(const fs::path& shown) const;

 private:
  int fd_ = -1;
};

// A regular file inside the root that may be served: opened by handle and checked
// after opening. Refused: a protected path (is_protected_path on its path relative
// to the root), a file whose content or hard links give it away as a secret
// (is_secret_by_content), and one whose first DEFAULT_BINARY_SAMPLE bytes hold a
// zero byte or cannot be read.
struct ServableFile {
  enum class Status {
    ok,
    protected_file,
    binary,
    not_found,
    permission_denied,
    is_directory,
    not_regular,
    outside,
    error
  };
  Status status = Status::error;
  // Held from the open on (also after a refusal by content, binary test or size).
  std::optional<ConfinedFile> file;
  // The size when opened (ok and binary): the file ends there for this read.
  std::uint64_t size = 0;

  bool ok() const { return status == Status::ok; }
};

// `file` and `canonical_root` should be canonical (see canonical_form).
ServableFile open_servable(const fs::path& file, const fs::path& canonical_root);

// Up to `limit` bytes of an opened servable file, from its start; nullopt on a read
// error (the cause in file.error()), and when the bytes read hold a private key
// (see holds_private_key): the status then turns protected_file.
std::optional<std::string> read_servable(ServableFile& opened, std::uint64_t limit);

// The bytes of a file a tree walk met (`entry`, as walked), when a search may read
// it: a servable file of at most `max_bytes`, and a linked file only when its
// target is one inside the root. nullopt for anything else, or when reading fails
// or finds a private key: a search passes such a file over.
std::optional<std::string> read_walked_file(const fs::path& entry, const fs::path& canonical_root,
                                            std::uint64_t max_bytes);

// One directory a tree walk reached: its path relative to the root ("" for the
// root, "/" separators), its path as walked, and its entries that are not
// directories, with whether each is a symbolic link.
struct WalkedDir {
  struct Entry {
    std::string name;
    bool link = false;
  };
  std::string rel;
  fs::path path;
  std::vector<Entry> files;
};

struct TreeWalk {
  // Directory names (last component) the walk never enters.
  std::function<bool(std::string_view name)> prune;
  // Asked before each directory is read; answering true ends the walk.
  std::function<bool()> stop;
};

// The tree below `start` (a canonical directory inside the root, the root itself
// by default): top-down, depth-first, in the order the system lists entries; a
// directory's files go to visit first, then its subdirectories are walked one
// after another. Pruned and protected directories below the start and linked
// directories are never entered; a directory that cannot be listed is passed
// over. Each directory is opened from its parent's handle, the start from the
// root's along its real path. visit answers true to stop the whole walk.
void walk_tree(const fs::path& canonical_root, const TreeWalk& rules,
               const std::function<bool(const WalkedDir&)>& visit, const fs::path& start = {});

}  // namespace trelbo::tools
