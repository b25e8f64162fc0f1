#include "commands/change_paths.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;

// Git's raw standard output, or nullopt when git could not run to its end. The
// exit status is not consulted: a failing git prints nothing on standard output.
std::optional<std::string> git_output(const fs::path& cwd, const std::vector<std::string>& args) {
  std::error_code ec;
  if (!fs::is_directory(cwd, ec)) return std::nullopt;
  core::RunResult result = core::run_git(cwd, args);
  if (!result.started || result.timed_out) return std::nullopt;
  return std::move(result.out);
}

// The NUL-terminated records of a `-z` listing, decoded as UTF-8 with bad bytes
// replaced; empty records dropped.
std::vector<std::string> git_records(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> records;
  std::optional<std::string> out = git_output(cwd, args);
  if (!out) return records;
  std::size_t start = 0;
  while (start < out->size()) {
    std::size_t end = out->find('\0', start);
    if (end == std::string::npos) end = out->size();
    if (end > start) records.push_back(core::decode_utf8_replace(std::string_view(*out).substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::vector<std::string> untracked_files(const fs::path& repo_root) {
  return git_records(repo_root, {"ls-files", "--others", "--exclude-standard", "-z"});
}

// A status map filled entry by entry: a path stored again keeps its first place
// and takes the later status.
class StatusMapBuilder {
 public:
  explicit StatusMapBuilder(StatusMap map = {}) : map_(std::move(map)) {
    for (std::size_t at = 0; at < map_.size(); ++at) places_.emplace(map_[at].path, at);
  }
  void store(const std::string& path, const std::string& status) {
    const auto [place, added] = places_.emplace(path, map_.size());
    if (added) {
      map_.push_back({path, status});
    } else {
      map_[place->second].status = status;
    }
  }
  StatusMap take() { return std::move(map_); }

 private:
  StatusMap map_;
  std::unordered_map<std::string, std::size_t> places_;
};

StatusMap files_with_status(const fs::path& repo_root, const std::vector<std::string>& ref, bool include_untracked) {
  std::vector<std::string> args = {"diff", "--name-status", "-z"};
  args.insert(args.end(), ref.begin(), ref.end());
  StatusMap map = status_map_of_name_status(git_records(repo_root, args));
  if (!include_untracked) return map;
  StatusMapBuilder builder(std::move(map));
  for (const std::string& path : untracked_files(repo_root)) builder.store(forward_slashes(path), "A");
  return builder.take();
}

std::optional<std::string> diff_text(const fs::path& repo_root, const std::vector<std::string>& ref) {
  // Unquoted path names in the file headers, as in the lists.
  std::vector<std::string> args = {"-c", "core.quotePath=false", "diff"};
  args.insert(args.end(), ref.begin(), ref.end());
  std::optional<std::string> out = git_output(repo_root, args);
  if (!out) return std::nullopt;
  std::string text = core::py_strip(core::replace_all(core::decode_utf8_replace(*out), "\r\n", "\n"));
  if (text.empty()) return std::nullopt;
  return text;
}

// A path split into its components the way the host reads it: repeated
// separators and "." components dropped, ".." kept.
struct PathParts {
  std::string anchor;     // "/" (Windows: "C:\\", "\\" or "C:"), or empty
  bool absolute = false;  // Windows: only a drive with a root
  std::vector<std::string> parts;
};

bool is_separator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

PathParts split_path(std::string_view text) {
  PathParts out;
  std::size_t pos = 0;
#ifdef _WIN32
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    out.anchor = std::string(text.substr(0, 2));
    pos = 2;
  }
  if (pos < text.size() && is_separator(text[pos])) {
    out.anchor += "\\";
    out.absolute = pos == 2;
    ++pos;
  }
#else
  if (!text.empty() && is_separator(text[0])) {
    out.anchor = "/";
    out.absolute = true;
    pos = 1;
  }
#endif
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

bool same_component(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return core::py_lower(a) == core::py_lower(b);
#else
  return a == b;
#endif
}

}  // namespace

StatusMap status_map_of_name_status(const std::vector<std::string>& records) {
  StatusMapBuilder map;
  // Each change is its status record, then one path, or two (old and new) for a
  // rename or copy.
  for (std::size_t i = 0; i < records.size();) {
    const std::string& code = records[i];
    const bool two_paths = !code.empty() && (code[0] == 'R' || code[0] == 'C');
    const std::size_t paths = two_paths ? 2 : 1;
    if (i + paths >= records.size()) break;
    const std::string& path = records[i + paths];
    const std::string status = (code == "M" || code == "A" || code == "D") ? code : "M";
    map.store(forward_slashes(path), status);
    i += paths + 1;
  }
  return map.take();
}

StatusMap status_map_of_pairs(const std::vector<core::StagedPair>& pairs) {
  std::vector<std::string> records;
  for (const core::StagedPair& pair : pairs) {
    records.push_back(pair.status);
    for (const std::string& path : pair.paths) records.push_back(core::decode_utf8_replace(path));
  }
  return status_map_of_name_status(records);
}

std::vector<std::string> get_uncommitted_files(const fs::path& repo_root) {
  std::set<std::string> seen;
  for (std::string& path : git_records(repo_root, {"diff", "--name-only", "-z", "HEAD"})) seen.insert(std::move(path));
  for (std::string& path : untracked_files(repo_root)) seen.insert(std::move(path));
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (const std::string& path : seen) out.push_back(forward_slashes(path));
  std::sort(out.begin(), out.end());
  return out;
}

StatusMap get_uncommitted_files_with_status(const fs::path& repo_root) {
  return files_with_status(repo_root, {"HEAD"}, /*include_untracked=*/true);
}

StatusMap get_staged_files_with_status(const fs::path& repo_root) {
  return files_with_status(repo_root, {"--staged"}, /*include_untracked=*/false);
}

std::optional<std::string> get_uncommitted_diff(const fs::path& repo_root) { return diff_text(repo_root, {"HEAD"}); }

std::optional<std::string> get_staged_diff(const fs::path& repo_root) { return diff_text(repo_root, {"--staged"}); }

std::string _normalize_filepath(std::string_view filepath, const fs::path& repo_root) {
  PathParts path = split_path(filepath);
  const PathParts root = split_path(repo_root.string());
  if (path.absolute && root.absolute && same_component(path.anchor, root.anchor) &&
      root.parts.size() <= path.parts.size() &&
      std::equal(root.parts.begin(), root.parts.end(), path.parts.begin(), same_component)) {
    path.anchor.clear();
    path.absolute = false;
    path.parts.erase(path.parts.begin(), path.parts.begin() + static_cast<std::ptrdiff_t>(root.parts.size()));
  }
  // Lexical folding: a ".." directly under a root is dropped, one that leads a
  // relative path is kept.
  std::vector<std::string> folded;
  for (const std::string& part : path.parts) {
    if (part != "..") {
      folded.push_back(part);
    } else if (!folded.empty() && folded.back() != "..") {
      folded.pop_back();
    } else if (path.anchor.empty()) {
      folded.push_back(part);
    }
  }
  std::string out = path.anchor;
  for (std::size_t i = 0; i < folded.size(); ++i) out += (i ? "/" : "") + folded[i];
  if (out.empty()) out = ".";
  return forward_slashes(out);
}

}  // namespace trelbo::commands
