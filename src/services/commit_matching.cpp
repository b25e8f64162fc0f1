#include "services/commit_matching.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>

#include "config/local_config.hpp"
#include "core/attestation_fields.hpp"
#include "core/diff_hash.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "utils/soft_fail.hpp"

namespace trelbo::services {

namespace {

// Archived records are small; the rewrite match reads none larger.
constexpr std::uint64_t kMaxArchiveScanBytes = 16 * 1024 * 1024;

const core::Logger& logger() {
  static const core::Logger instance = core::get_logger("trelbo.services.commit_matching");
  return instance;
}

std::string current_trace() { return utils::failure_trace(std::current_exception()); }

std::string kind_and_message(const std::exception& error) {
  return utils::error_kind_name(error) + ": " + utils::error_message(error);
}

BackfillResult make_result(std::string commit, bool written, std::string reason = {}) {
  BackfillResult result;
  result.commit = std::move(commit);
  result.written = written;
  result.reason = std::move(reason);
  return result;
}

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

bool is_unattested_line(const std::optional<Json>& line) {
  if (!line) return false;
  const Json* event = core::find(*line, "event");
  return event != nullptr && (*event == EVENT_UNATTESTED || *event == EVENT_SKIPPED);
}

std::optional<std::string> read_bytes_or_none(const fs::path& path) {
  return core::read_file(path, kMaxArchiveScanBytes);
}

}  // namespace

namespace {

// Reflog actions by which git writes again a commit that existed already.
bool rewrite_action(std::string_view action) {
  return action == "commit (amend)" || action == "cherry-pick" || core::starts_with(action, "rebase");
}

// The first command a rebase has still to run.
std::string next_rebase_command(const fs::path& git_dir) {
  std::optional<std::string> todo = core::read_file(git_dir / "rebase-merge" / "git-rebase-todo", 4 * 1024 * 1024);
  if (!todo) return {};
  for (const std::string& line : core::py_split(*todo, "\n")) {
    const std::string text = core::py_strip(line);
    if (text.empty() || text.front() == '#') continue;
    return text.substr(0, text.find(' '));
  }
  return {};
}

// The first document of an archived record, when it is a map.
std::optional<Json> archived_record(const fs::path& path) {
  try {
    std::optional<std::string> text = read_bytes_or_none(path);
    if (!text) return std::nullopt;
    std::vector<Json> documents = core::yaml_load_all(*text);
    if (documents.empty() || !documents.front().is_object()) return std::nullopt;
    return documents.front();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_event_free(const fs::path& repo_root, std::string_view commit) {
  std::optional<Json> line = logged_entry(paths::log_jsonl(repo_root), commit);
  return line && !is_unattested_line(line);
}

// The filed attestation whose staged-diff hash is `patch_hash`: the one of `hint`
// when it has it, else any archived record that does. Only attested commits count.
std::optional<std::pair<std::string, Json>> filed_attestation(const fs::path& repo_root, const std::string& patch_hash,
                                                              const std::optional<std::string>& hint) {
  auto attested_with = [&](const std::string& commit) -> std::optional<Json> {
    std::optional<Json> record = archived_record(paths::archived_attestation(repo_root, commit));
    if (!record || pending_diff_hash(*record) != patch_hash || !is_event_free(repo_root, commit)) return std::nullopt;
    return record;
  };
  if (hint)
    if (std::optional<Json> record = attested_with(*hint)) return std::pair{*hint, std::move(*record)};
  std::error_code ec;
  fs::directory_iterator it(paths::attestations_dir(repo_root), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (!core::ends_with(name, ".yaml")) continue;
    const std::string commit = name.substr(0, name.size() - 5);
    if (!is_valid_commit_hash(commit) || (hint && commit == *hint)) continue;
    // Most records do not name the hash at all: read those no further.
    std::optional<std::string> text = core::read_file(it->path(), kMaxArchiveScanBytes);
    if (!text || text->find(patch_hash) == std::string::npos) continue;
    if (std::optional<Json> record = attested_with(commit)) return std::pair{commit, std::move(*record)};
  }
  return std::nullopt;
}

}  // namespace

bool replaced_later_in_rebase(const fs::path& repo_root) {
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return false;
  const std::string next = next_rebase_command(*git_dir);
  return next == "fixup" || next == "f" || next == "squash" || next == "s";
}

std::optional<std::string> rewrite_origin(const fs::path& repo_root, const HeadStep& step) {
  if (step.action == "commit (amend)") return step.previous;
  std::optional<fs::path> git_dir = git_dir_of(repo_root);
  if (!git_dir) return std::nullopt;
  // A pick names what it picks while it commits; a rebase's done list ends with it.
  if (std::optional<std::string> picked = core::read_file(*git_dir / "CHERRY_PICK_HEAD", 4096)) {
    const std::string name = core::py_strip(*picked);
    if (is_valid_commit_hash(name)) return name;
  }
  if (std::optional<std::string> done = core::read_file(*git_dir / "rebase-merge" / "done", 4 * 1024 * 1024)) {
    std::vector<std::string> lines = core::py_split(core::py_strip(*done), "\n");
    if (!lines.empty()) {
      std::vector<std::string> words = core::py_split(core::py_strip(lines.back()), " ");
      if (words.size() >= 2)
        if (std::optional<std::string> full = resolve_full_sha(repo_root, words[1])) return full;
    }
  }
  return std::nullopt;
}

BackfillResult record_rewritten_commit(const fs::path& repo_root, const HeadStep& step) {
  try {
    if (!rewrite_action(step.action) || step.parents.size() > 1)
      return make_result(step.commit, false, "not a rewrite");
    const std::optional<std::string> patch = core::commit_diff_hash(repo_root, step.commit);
    if (!patch) return make_result(step.commit, false, "no patch of its own");
    const std::optional<std::string> origin = rewrite_origin(repo_root, step);
    std::optional<std::pair<std::string, Json>> filed = filed_attestation(repo_root, *patch, origin);
    if (!filed) return make_result(step.commit, false, "no filed attestation for its patch");
    Json record = std::move(filed->second);
    record["rewritten_from"] = origin && *origin != step.commit ? *origin : filed->first;
    LogAttestationOptions options;
    options.commit_override = step.commit;
    options.repo_root = repo_root;
    options.archive_ledger = false;  // the change's ledger went with the first commit
    if (log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), record, options) ==
        LogOutcome::already_recorded)
      return make_result(step.commit, false, std::string(REASON_ALREADY_RECORDED));
    BackfillResult result = make_result(step.commit, true);
    result.attested = true;
    return result;
  } catch (const std::exception& error) {
    logger().debug("rewritten commit not matched (best-effort)\n" + current_trace());
    return make_result(step.commit, false, kind_and_message(error));
  }
}

std::vector<BackfillResult> record_hookless_commits(const fs::path& repo_root, int limit) {
  std::vector<BackfillResult> results;
  try {
    // As the catch-up walk: only where trelbo is set up, and never below its setup.
    if (!config::local_config_exists(repo_root)) return results;
    const std::optional<double> anchor = config_anchor(repo_root);
    const std::string listing = git_output(
        {"log", "-g", "-n" + std::to_string(limit), "--format=%H%x00%P%x00%ct%x00%gs", "HEAD"}, repo_root);
    if (listing.empty()) return results;
    struct Entry {
      std::string commit, first_parent, action, subject;
      std::optional<double> time;
    };
    std::vector<Entry> entries;
    for (const std::string& line : core::py_split(listing, "\n")) {
      std::vector<std::string> fields = core::py_split(line, std::string_view("\0", 1), 3);
      if (fields.size() != 4 || !is_valid_commit_hash(fields[0])) continue;
      const std::size_t colon = fields[3].find(": ");
      entries.push_back({fields[0], fields[1].substr(0, fields[1].find(' ')), fields[3].substr(0, colon),
                         colon == std::string::npos ? std::string() : fields[3].substr(colon + 2),
                         parse_number(fields[2])});
    }
    std::set<std::string> seen;
    std::vector<std::string> unseen;
    bool reached_recorded = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      if (!seen.insert(entry.commit).second) continue;
      // Back to the last commit trelbo saw: what lies before it was seen then.
      if (i > 0 && already_recorded(repo_root, entry.commit)) {
        reached_recorded = true;
        break;
      }
      // Commit times are whole seconds: one made in the setup's own second counts.
      if (anchor && (!entry.time || *entry.time < std::floor(*anchor))) break;
      const std::string_view action = entry.action;
      bool made_here = core::starts_with(action, "commit") || action == "am" || action == "cherry-pick" ||
                       action == "revert" ||
                       (core::starts_with(action, "rebase") && action != "rebase (start)" &&
                        action != "rebase (finish)" && action != "rebase (abort)" && action != "rebase -i (start)" &&
                        action != "rebase -i (finish)");
      // A merge git made itself; a fast-forward brings commits made elsewhere.
      if ((core::starts_with(action, "merge ") || core::starts_with(action, "pull")) &&
          core::starts_with(entry.subject, "Merge made by"))
        made_here = true;
      // Plumbing (update-ref without a message) that put a child of the old HEAD there.
      if (action.empty() && i + 1 < entries.size() && entry.first_parent == entries[i + 1].commit) made_here = true;
      // Past the first entry the look-up above has answered already.
      if (!made_here || (i == 0 && already_recorded(repo_root, entry.commit))) continue;
      // One replaced later (amended, rebased again, reset away) is not in HEAD's history.
      if (!core::run_git(repo_root, {"merge-base", "--is-ancestor", entry.commit, "HEAD"}).ok()) continue;
      unseen.push_back(entry.commit);
    }
    // Only between two events trelbo saw: before the first one after the setup (or
    // past the window) lie commits nobody can place, which the catch-up walk judges.
    if (!reached_recorded) return results;
    for (const std::string& commit : unseen) {
      CaptureOptions capture;
      capture.source = "reflog";
      capture.consume_pending = false;
      capture.attribute_ambient = false;
      results.push_back(capture_commit(repo_root, commit, capture));
    }
  } catch (const std::exception&) {
    logger().debug("hookless commits not recorded (best-effort)\n" + current_trace());
  }
  return results;
}

}  // namespace trelbo::services
