#include "services/branch_tips.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "services/sync_core.hpp"

namespace trelbo::services {

namespace {

constexpr std::uint64_t kMaxRefFileBytes = 4096;
constexpr std::uint64_t kMaxPackedRefsBytes = 64 * 1024 * 1024;
// A remote-tracking ref's newest steps are at the end of its reflog.
constexpr std::uint64_t kReflogTailBytes = 64 * 1024;
// A reflog line is two hashes, a name, a date and a message's first line.
constexpr std::uint64_t kStepTailBytes = 8 * 1024;
constexpr std::string_view kWalkedTipsFile = "walked-tips";
constexpr std::string_view kRecorded = "recorded";
constexpr std::string_view kBound = "bound";

bool all_zeros(std::string_view commit) { return std::all_of(commit.begin(), commit.end(), [](char c) { return c == '0'; }); }

// The refs below `prefix` ("refs/heads/", "refs/remotes/"): packed first, loose files
// over them. False when a file there is one only git can judge.
bool read_refs(const fs::path& common, std::string_view prefix, const std::optional<std::string>& packed,
               RefTips& refs) {
  if (packed) {
    for (std::string_view line : split_log_lines(*packed)) {
      if (line.empty() || line.front() == '#' || line.front() == '^') continue;
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return false;
      const std::string_view name = line.substr(space + 1);
      if (core::starts_with(name, prefix) && is_valid_commit_hash(line.substr(0, space)))
        refs[std::string(name)] = std::string(line.substr(0, space));
    }
  }
  std::error_code error;
  const fs::path folder = common / std::string(prefix);
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const std::string name = it->path().lexically_relative(common).generic_string();
    if (core::ends_with(name, ".lock")) continue;  // a ref being written: its old value stands
    const std::optional<std::string> text = core::read_file(it->path(), kMaxRefFileBytes);
    if (!text) return false;
    const std::string value = core::py_strip(*text);
    if (is_valid_commit_hash(value)) refs[name] = value;
    else if (!core::starts_with(value, "ref: ")) return false;  // a symbolic ref names one read anyway
  }
  return !error || error == std::errc::no_such_file_or_directory;
}

// A remote-tracking ref as its reflog's tail tells it: the bound the walk stops at, the
// commit the newest push from here moved it to when that commit has no record, and
// the values of the fetches since.
struct RemoteReach {
  std::optional<std::string> bound;
  std::optional<std::string> pushed_unrecorded;
  std::vector<std::string> fetched;
};

// Newest line first: the values of the fetches (any step but a push) since the newest
// run of pushes, and the ref before that run. Without a push, the bound is the newest
// value; with pushes last, the ref before them, so what they carried stays new; with
// fetches after them, the newest fetched value when the newest push's commit has its
// record (what it carried was recorded), else the ref before the pushes. Nothing when
// the reflog does not say.
RemoteReach remote_reach(const fs::path& repo_root, const fs::path& reflog) {
  RemoteReach reach;
  const std::uint64_t size = core::file_size(reflog).value_or(0);
  if (size == 0) return reach;
  std::optional<std::string> text = core::read_file(reflog, 0);
  if (!text) return reach;
  if (text->size() > kReflogTailBytes) text->erase(0, text->size() - kReflogTailBytes);
  std::vector<std::string_view> lines = split_log_lines(*text);
  std::optional<std::string> pushed;
  std::optional<std::string> before;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::size_t tab = line->find('\t');
    const std::vector<std::string> names = core::py_split(line->substr(0, 83), " ");
    if (names.size() < 2 || !is_valid_commit_hash(names[1])) break;
    // git writes this for every ref a push moved; no other command does.
    const bool push = tab != std::string_view::npos && core::starts_with(line->substr(tab + 1), "update by push");
    if (!pushed && !push) {
      reach.fetched.push_back(names[1]);
      continue;
    }
    if (pushed && !push) break;
    if (!pushed) pushed = names[1];
    before = names[0];
  }
  if (pushed && !core::exists(paths::archived_attestation(repo_root, *pushed))) reach.pushed_unrecorded = pushed;
  if (pushed && (reach.fetched.empty() || reach.pushed_unrecorded)) reach.bound = before;
  else if (!reach.fetched.empty()) reach.bound = reach.fetched.front();
  return reach;
}

// What came from the remotes: each remote-tracking ref as its reflog tells it.
void remote_bounds(const fs::path& repo_root, const fs::path& common, const RefTips& remotes, Tips& tips) {
  std::vector<std::string> fetched;
  for (const auto& [name, commit] : remotes) {
    RemoteReach reach = remote_reach(repo_root, common / "logs" / name);
    const std::string bound = reach.bound.value_or(reach.pushed_unrecorded ? std::string() : commit);
    if (!bound.empty() && !all_zeros(bound)) tips.from_remotes.push_back(bound);
    if (reach.pushed_unrecorded) {
      tips.pushed_unrecorded.push_back(*reach.pushed_unrecorded);
      fetched.insert(fetched.end(), reach.fetched.begin(), reach.fetched.end());
    }
  }
  tips.fetched_over_pushes = std::move(fetched);
}

// A HEAD file: nullopt for an attached HEAD, its commit when detached. False in `ok`
// when it is neither.
std::optional<std::string> detached_at(const fs::path& head_file, bool& ok) {
  const std::optional<std::string> text = core::read_file(head_file, kMaxRefFileBytes);
  if (!text) {
    ok = false;
    return std::nullopt;
  }
  const std::string value = core::py_strip(*text);
  if (is_valid_commit_hash(value)) return value;
  if (!core::starts_with(value, "ref: refs/heads/")) ok = false;
  return std::nullopt;
}

// What the last fetch brought, remote-tracking ref or none (`git pull <url> <branch>`):
// stops, or, while a commit a push carried has no record, fetched over it.
// Each line is "<object>\t[not-for-merge]\t<what> '<name>' of <url>".
void fetched(const fs::path& git_dir, Tips& tips) {
  const std::optional<std::string> text = core::read_file(git_dir / "FETCH_HEAD", kMaxPackedRefsBytes);
  if (!text) return;
  for (std::string_view line : split_log_lines(*text)) {
    const std::string_view commit = line.substr(0, line.find('\t'));
    if (!is_valid_commit_hash(commit)) continue;
    (tips.pushed_unrecorded.empty() ? tips.from_remotes : tips.fetched_over_pushes).emplace_back(commit);
    const std::size_t described = line.find('\t', commit.size() + 1);
    if (described != std::string_view::npos && core::starts_with(line.substr(described + 1), "tag "))
      tips.fetched_tag = true;
  }
}

fs::path walked_tips_path(const fs::path& repo_root) { return paths::resolve(repo_root, kWalkedTipsFile); }

}  // namespace

std::optional<Tips> read_tips_from_files(const fs::path& repo_root) {
  const std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return std::nullopt;
  const fs::path common = common_dir_of(*git_dir);
  if (core::exists(common / "reftable")) return std::nullopt;
  const std::optional<std::string> packed = core::read_file(common / "packed-refs", kMaxPackedRefsBytes);
  if (!packed && core::exists(common / "packed-refs")) return std::nullopt;
  Tips tips;
  RefTips remotes;
  if (!read_refs(common, "refs/heads/", packed, tips.local) || !read_refs(common, "refs/remotes/", packed, remotes))
    return std::nullopt;
  remote_bounds(repo_root, common, remotes, tips);
  fetched(*git_dir, tips);
  std::set<fs::path> heads{common / "HEAD", *git_dir / "HEAD"};
  std::error_code error;
  for (fs::directory_iterator it(common / "worktrees", error), end; !error && it != end; it.increment(error))
    if (core::exists(it->path() / "HEAD")) heads.insert(it->path() / "HEAD");
  bool ok = true;
  for (const fs::path& head : heads) {
    const std::string key = head.lexically_relative(common).generic_string();
    if (std::optional<std::string> commit = detached_at(head, ok)) tips.local[key] = *commit;
  }
  if (!ok) return std::nullopt;
  const std::string own_head = (*git_dir / "HEAD").lexically_relative(common).generic_string();
  if (tips.local.count(own_head)) {
    tips.head_key = own_head;
  } else {
    const std::optional<std::string> text = core::read_file(*git_dir / "HEAD", kMaxRefFileBytes);
    tips.head_key = core::py_strip(text.value_or("")).substr(std::string_view("ref: ").size());
  }
  return tips;
}

std::optional<Tips> read_tips(const fs::path& repo_root) {
  if (std::optional<Tips> tips = read_tips_from_files(repo_root)) return tips;
  const std::string listed =
      git_output({"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/remotes/"}, repo_root);
  const std::string head = git_output({"rev-parse", "--verify", "--quiet", "HEAD"}, repo_root);
  if (listed.empty() && head.empty()) return std::nullopt;
  Tips tips;
  for (const std::string& line : core::py_split(listed, "\n")) {
    const std::vector<std::string> words = core::py_split(core::py_strip(line), " ");
    if (words.size() != 2 || !is_valid_commit_hash(words[0])) continue;
    if (core::starts_with(words[1], "refs/heads/")) tips.local[words[1]] = words[0];
    else tips.from_remotes.push_back(words[0]);
  }
  tips.head_key = "HEAD";
  if (is_valid_commit_hash(head)) tips.local["HEAD"] = head;
  if (const std::optional<fs::path> git_dir = git_dir_of(repo_root)) fetched(*git_dir, tips);
  return tips;
}

std::set<std::string> brought_over_pushes(const fs::path& repo_root, const Tips& tips) {
  std::set<std::string> brought;
  if (tips.fetched_over_pushes.empty()) return brought;
  std::string asked;
  for (const std::string& commit : tips.pushed_unrecorded) asked += "^" + commit + "\n";
  for (const std::string& commit : tips.fetched_over_pushes) asked += commit + "\n";
  for (const std::string& line :
       core::py_split(git_output({"rev-list", "--ignore-missing", "--stdin"}, repo_root, asked), "\n"))
    if (is_valid_commit_hash(core::py_strip(line))) brought.insert(core::py_strip(line));
  return brought;
}

RefTips walked_tips(const fs::path& repo_root) {
  RefTips walked;
  const std::optional<std::string> text = core::read_file(walked_tips_path(repo_root), kMaxPackedRefsBytes);
  if (!text) return walked;
  for (std::string_view line : split_log_lines(*text)) {
    const std::vector<std::string> words = core::py_split(line, " ");
    if (words.size() != 3 || !is_valid_commit_hash(words[0])) continue;
    // A recorded tip whose record is gone (the data folder lost, a log reset) no
    // longer says that what it reaches was recorded.
    if (words[2] == kBound || (words[2] == kRecorded && core::exists(paths::archived_attestation(repo_root, words[0]))))
      walked[words[1]] = words[0];
  }
  return walked;
}

void store_walked_tips(const fs::path& repo_root, const RefTips& tips) {
  std::string text;
  for (const auto& [name, commit] : tips) {
    if (name.find_first_of(" \n\r") != std::string::npos) continue;
    const bool recorded = core::exists(paths::archived_attestation(repo_root, commit));
    text += commit + " " + name + " " + std::string(recorded ? kRecorded : kBound) + "\n";
  }
  core::write_if_changed(walked_tips_path(repo_root), text);
}

std::optional<std::string> stepped_from(const fs::path& repo_root, const std::string& key) {
  const std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir || key.empty()) return std::nullopt;
  const fs::path common = common_dir_of(*git_dir);
  // A linked working tree's detached HEAD keeps its reflog in that tree's folder.
  const fs::path reflog = core::starts_with(key, "worktrees/") ? common / fs::path(key).parent_path() / "logs" / "HEAD"
                                                                : common / "logs" / key;
  // Only a regular file is opened: a FIFO would never answer.
  if (!core::is_file(reflog) || core::is_symlink(reflog)) return std::nullopt;
  const std::uint64_t size = core::file_size(reflog).value_or(0);
  std::ifstream in(reflog, std::ios::binary);
  if (!in || size == 0) return std::nullopt;
  const std::uint64_t from = size > kStepTailBytes ? size - kStepTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail(size - from, '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(in.gcount()));
  const std::vector<std::string_view> lines = split_log_lines(tail);
  if (lines.empty() || (from > 0 && lines.size() < 2)) return std::nullopt;  // the one line cut part-way
  const std::vector<std::string> names = core::py_split(lines.back().substr(0, 83), " ");
  if (names.size() < 2 || !is_valid_commit_hash(names[0])) return std::nullopt;
  return names[0];
}

bool only_this_commit_since(const Tips& tips, const RefTips& walked, const std::string& commit,
                            const std::vector<std::string>& parents) {
  if (parents.size() != 1 || tips.head_key.empty()) return false;
  const auto head = tips.local.find(tips.head_key);
  if (head == tips.local.end() || head->second != commit) return false;
  const bool parent_walked = std::any_of(walked.begin(), walked.end(),
                                         [&](const auto& tip) { return tip.second == parents.front(); });
  if (!parent_walked) return false;
  for (const auto& [name, at] : tips.local) {
    if (name == tips.head_key) continue;
    const auto before = walked.find(name);
    if (before == walked.end() || before->second != at) return false;
  }
  return true;
}

}  // namespace trelbo::services
