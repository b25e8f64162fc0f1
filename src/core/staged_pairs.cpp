#include "core/staged_pairs.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>

#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::core {
namespace {

constexpr std::string_view kGitlinkMode = "160000";

// The raw listing of the pairs the patch is written for.
std::vector<std::string> staged_raw_command() {
  return pinned_diff_command({"diff", "--cached", "--raw", "-z", "--no-abbrev"}, diff_pair_options());
}

std::vector<std::string_view> nul_fields(std::string_view out) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    fields.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// ":100644 100644 <old> <new> M" into the pair's modes, objects and status.
std::optional<StagedPair> parse_header(std::string_view header) {
  if (header.empty() || header[0] != ':') return std::nullopt;
  const std::vector<std::string> parts = py_split(header.substr(1), " ");
  if (parts.size() != 5 || parts[4].empty()) return std::nullopt;
  StagedPair pair;
  pair.old_mode = parts[0];
  pair.new_mode = parts[1];
  pair.old_object = parts[2];
  pair.new_object = parts[3];
  pair.status = parts[4];
  return pair;
}

std::optional<std::vector<StagedPair>> parse_raw_listing(std::string_view out) {
  const std::vector<std::string_view> fields = nul_fields(out);
  std::vector<StagedPair> pairs;
  for (std::size_t i = 0; i < fields.size();) {
    std::optional<StagedPair> pair = parse_header(fields[i]);
    if (!pair) return std::nullopt;
    const std::size_t names = pair->status[0] == 'R' || pair->status[0] == 'C' ? 2 : 1;
    if (i + names >= fields.size()) return std::nullopt;
    for (std::size_t n = 1; n <= names; ++n) pair->paths.emplace_back(fields[i + n]);
    pairs.push_back(std::move(*pair));
    i += names + 1;
  }
  return pairs;
}

bool is_absent(std::string_view object) {
  return object.find_first_not_of('0') == std::string_view::npos;
}

bool is_gitlink(const StagedPair& pair) { return pair.old_mode == kGitlinkMode || pair.new_mode == kGitlinkMode; }

// Pairs whose patch text the bound does not describe: submodules (their lines
// depend on the submodule's own history) and unmerged or unknown entries.
bool bound_covers(const StagedPair& pair) {
  return !is_gitlink(pair) && std::string_view("MADTRC").find(pair.status[0]) != std::string_view::npos;
}

// Whether a diff.renames value turns rename detection on without copies, as git
// reads it; a value git would read otherwise, or one we cannot tell, is no.
bool renames_only(const std::optional<std::string>& value) {
  if (!value) return true;  // a bare "renames" is true
  const std::string lowered = py_lower(*value);
  return lowered == "true" || lowered == "yes" || lowered == "on" || lowered == "1";
}

using ObjectSizes = std::map<std::string, std::uint64_t, std::less<>>;

// The sizes of the pairs' blobs from one `git cat-file --batch-check`; nullopt
// when git fails or an object is missing or no blob.
std::optional<ObjectSizes> blob_sizes(const fs::path& cwd, const std::vector<StagedPair>& pairs) {
  std::set<std::string> objects;
  for (const StagedPair& pair : pairs) {
    for (const std::string* object : {&pair.old_object, &pair.new_object}) {
      if (!is_absent(*object)) objects.insert(*object);
    }
  }
  ObjectSizes sizes;
  if (objects.empty()) return sizes;
  std::string input;
  for (const std::string& object : objects) input += object + "\n";
  const RunResult result = run_git(cwd, {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"},
                                   std::chrono::milliseconds(0), input);
  if (!result.ok()) return std::nullopt;
  for (const std::string& line : py_splitlines(result.out)) {
    const std::vector<std::string> parts = py_split(line, " ");
    std::uint64_t size = 0;
    if (parts.size() != 3 || parts[1] != "blob") return std::nullopt;
    const auto [end, error] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), size);
    if (error != std::errc() || end != parts[2].data() + parts[2].size()) return std::nullopt;
    sizes[parts[0]] = size;
  }
  if (sizes.size() != objects.size()) return std::nullopt;
  return sizes;
}

std::uint64_t size_of(const ObjectSizes& sizes, const std::string& object) {
  if (is_absent(object)) return 0;
  const auto found = sizes.find(object);
  return found == sizes.end() ? 0 : found->second;
}

}  // namespace

std::optional<std::vector<StagedPair>> read_staged_pairs(const fs::path& cwd) {
  const RunResult result = run_pinned_diff(cwd, staged_raw_command(), std::chrono::milliseconds(0));
  // A listing at run's cap on captured output was cut.
  if (!result.ok() || result.out.size() >= RunOptions{}.max_output_bytes) return std::nullopt;
  return parse_raw_listing(result.out);
}

bool has_submodule(const std::vector<StagedPair>& pairs) { return std::any_of(pairs.begin(), pairs.end(), is_gitlink); }

bool name_status_settings_match(const fs::path& cwd) {
  const RunResult result = run_git(cwd, {"config", "-z", "--get-regexp", "^diff\\.(renames|orderfile|renamelimit)$"});
  // git config exits 1 when no key matches.
  if (result.started && !result.timed_out && result.exit_code == 1 && result.out.empty()) return true;
  if (!result.ok()) return false;
  std::optional<std::string> renames;
  for (std::string_view entry : nul_fields(result.out)) {
    const std::size_t newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    // An order file, a rename limit the pairs' listing overrides, or a key we did not ask for.
    if (key != "diff.renames") return false;
    renames = newline == std::string_view::npos ? std::nullopt : std::optional(std::string(entry.substr(newline + 1)));
  }
  return renames_only(renames);
}

std::uint64_t patch_bytes_bound(const StagedPair& pair, std::uint64_t old_size, std::uint64_t new_size) {
  std::uint64_t longest_name = 0;
  for (const std::string& path : pair.paths) longest_name = std::max<std::uint64_t>(longest_name, path.size());
  // Every byte of a quoted name can become "\ooo"; then the quotes, "a/" and a tab.
  const std::uint64_t quoted_name = 4 * longest_name + 8;
  // "diff --git", the mode, similarity, rename and index lines, "---" and "+++",
  // "Binary files ... differ": under sixteen names and 512 bytes besides, written
  // twice when a type change is shown as a deletion and an addition.
  const std::uint64_t headers = 2 * (16 * quoted_name + 512);
  // A line is at least one byte, and none is written twice.
  const std::uint64_t lines = 2 * old_size + 2 * new_size;
  // "@@ -a,b +c,d @@" with up to 80 bytes of function name stays under 200 bytes.
  const std::uint64_t hunk_headers = 200 * (old_size / 7 + 4);
  // "\ No newline at end of file", after either side's last line, on both halves of a type change.
  const std::uint64_t no_newline_marks = 4 * 32;
  return headers + lines + hunk_headers + no_newline_marks;
}

std::optional<std::uint64_t> staged_patch_bound(const fs::path& cwd, const std::vector<StagedPair>& pairs) {
  if (!std::all_of(pairs.begin(), pairs.end(), bound_covers)) return std::nullopt;
  const std::optional<ObjectSizes> sizes = blob_sizes(cwd, pairs);
  if (!sizes) return std::nullopt;
  std::uint64_t total = 0;
  for (const StagedPair& pair : pairs) {
    total += patch_bytes_bound(pair, size_of(*sizes, pair.old_object), size_of(*sizes, pair.new_object));
  }
  return total;
}

StagedDiffReading classify_staged_diff(const fs::path& cwd, const std::optional<std::vector<StagedPair>>& pairs) {
  StagedDiffReading reading;
  if (pairs && pairs->empty()) {
    reading.outcome = StagedDiffReading::Outcome::nothing_staged;
    return reading;
  }
  if (pairs) {
    const std::optional<std::uint64_t> bound = staged_patch_bound(cwd, *pairs);
    if (bound && *bound < MAX_HASHED_DIFF_BYTES) {
      reading.outcome = StagedDiffReading::Outcome::hashed;
      return reading;
    }
  }
  const StagedDiffReading patch = read_staged_diff(cwd);
  reading.outcome = patch.outcome;
  reading.git_error = patch.git_error;
  return reading;
}

}  // namespace trelbo::core
