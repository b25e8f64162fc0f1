// The line files the program appends to (the attestation log, the ledgers, the
// attention file, the sync log) on a disk that fills while it works, and a data
// folder that a clone made a link leading out of the repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "services/process_ledger.hpp"
#include "support/agent_payloads.hpp"
#include "support/closed_port.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }

// Every line of a line file is whole: blank, or one JSON object (the sync log's
// report lines are text, so only its end is looked at).
void expect_whole_lines(const std::string& text, bool json) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  if (!json) return;
  for (const std::string& line : core::py_split(text, "\n")) {
    if (core::py_strip(line).empty()) continue;
    const std::optional<Json> record = core::try_loads(line);
    EXPECT_TRUE(record && record->is_object()) << "a torn line: " << line;
  }
}

// The files one step left in a folder whose disk was full, then what the step run
// again left once space was free.
struct FullDiskRun {
  std::string before, after_full, recovered;  // the target file's bytes ("<missing>")
  std::string listing_full, listing_recovered;  // the folder's names, one a line
  core::RunResult full, again;
  fs::path final_folder;  // a copy of the folder at the end
};

class LineFilesTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(core::atomic_write(repo_ / ".gitignore", ".trelbo/\n"));
    ASSERT_TRUE(git({"add", "-A"}).ok());
    ASSERT_TRUE(git({"commit", "-q", "-m", "start"}).ok());
  }

  core::RunResult git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.com", "-c",
                               "core.hooksPath=/dev/null"});
    return core::run(args, options());
  }

  // Whether this machine can mount a file system of its own for a test (root, or a
  // user namespace, with unshare): the reason it cannot, else empty.
  std::string why_no_small_disk() {
    if (!core::which("unshare")) return "unshare is not installed";
    const fs::path probe = base_ / "probe";
    fs::create_directories(probe);
    const core::RunResult tried = core::run(
        {"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\"", "sh", probe.string()}, options());
    if (tried.exit_code != 0) return "cannot mount a tmpfs in a private mount namespace: " + tried.err;
    return {};
  }

  // Runs `full` with `folder` (below the repository) on a small disk that holds what
  // it held, the target's last page keeping less room than any record, and the disk
  // filled; then frees the space and runs `again`. Both are shell text run with
  // $T the program, $IN a file holding `input`.
  FullDiskRun on_full_disk(const fs::path& folder, const fs::path& target, const std::string& full,
                           const std::string& again, const std::string& input = "") {
    const fs::path out = base_ / "out";
    fs::remove_all(out);
    fs::create_directories(out / "stash");
    fs::create_directories(folder);
    EXPECT_TRUE(core::atomic_write(out / "in", input));
    const std::string script = R"(
set -u
dir="$1" target="$2" out="$3" T="$4" IN="$3/in"
cp -a "$dir/." "$out/stash/"
mount -t tmpfs -o size=256k tmpfs "$dir" || exit 90
cp -a "$out/stash/." "$dir/"
if [ -f "$target" ]; then
  size=$(stat -c %s "$target")
  pad=$(( (4096 - 16 - size % 4096 + 8192) % 4096 ))
  head -c "$pad" /dev/zero | tr '\0' '\n' >> "$target"
  cp "$target" "$out/before"
fi
dd if=/dev/zero of="$dir/.fill" bs=4096 2>/dev/null
dd if=/dev/zero of="$dir/.fill-small" bs=1 2>/dev/null
( )" + full + R"( ) > "$out/full.out" 2> "$out/full.err" < "$IN"; echo $? > "$out/full.rc"
[ -f "$target" ] && cp "$target" "$out/after-full"
ls -A "$dir" > "$out/listing-full"
rm -f "$dir/.fill" "$dir/.fill-small"
( )" + again + R"( ) > "$out/again.out" 2> "$out/again.err" < "$IN"; echo $? > "$out/again.rc"
[ -f "$target" ] && cp "$target" "$out/recovered"
ls -A "$dir" > "$out/listing-recovered"
cp -a "$dir" "$out/final"
exit 0
)";
    const core::RunResult ran = core::run({"unshare", "-m", "sh", "-c", script, "sh", folder.string(), target.string(),
                                           out.string(), TRELBO_BINARY},
                                          options());
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    auto result = [&](const std::string& name) {
      core::RunResult step;
      step.out = read(out / (name + ".out"));
      step.err = read(out / (name + ".err"));
      step.exit_code = std::stoi(core::py_strip(core::read_file(out / (name + ".rc")).value_or("-1")));
      return step;
    };
    return {read(out / "before"),        read(out / "after-full"),        read(out / "recovered"),
            read(out / "listing-full"), read(out / "listing-recovered"), result("full"),
            result("again"),        out / "final"};
  }

  static std::string plan_payload(const std::string& session, const std::string& plan) {
    return Json({{"session_id", session}, {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", plan}}}}).dump();
  }
};

// An append that does not fit leaves the file as it was; a hook still exits 0 and
// says what was not written; once space is free the record lands on a whole line.
TEST_F(LineFilesTest, AnAppendThatDoesNotFitLeavesTheFileWholeAndIsSaid) {
  if (const std::string why = why_no_small_disk(); !why.empty()) GTEST_SKIP() << why;
  const std::string hook_mark = "\"$T\" ledger mark spec-approved --from-hook --agent claude-code";
  struct Case {
    std::string name;
    std::function<void()> seed;  // the file's first records, written with space to spare
    fs::path folder, target;
    std::string full, again, input;
    int full_exit;  // -1: a sync that fails for want of a platform either way
    std::string said;  // on standard error of the step that did not fit
    bool json = true;
    std::function<void(const FullDiskRun&)> then = [](const FullDiskRun&) {};
  };
  const Json notification = agent_recording("claude-code.Notification.none")["payload"];
  const std::string offline = "TRELBO_DEBUG=1 TRELBO_API_KEY=k TRELBO_API_URL=http://127.0.0.1:" +
                              std::to_string(support::closed_port()) + " ";
  const std::vector<Case> cases = {
      {"the attestation log, from the post-commit hook",
       [&] {
         ASSERT_TRUE(core::atomic_write(paths::config_yaml(repo_), "installed_at: '2020-01-01T00:00:00+00:00'\n"));
         ASSERT_EQ(trelbo({"sync", "--record-commit", "unattested"}).exit_code, 0);
         ASSERT_TRUE(core::atomic_write(repo_ / "f.txt", "one\n"));
         ASSERT_TRUE(git({"add", "f.txt"}).ok());
         ASSERT_TRUE(git({"commit", "-q", "-m", "one"}).ok());
       },
       paths::platform_dir(repo_), paths::log_jsonl(repo_), "\"$T\" sync --hook", "\"$T\" sync --catch-up", "", 0,
       "is not recorded", true,
       [&](const FullDiskRun& run) {
         // The commit the full disk kept out of the log is recorded once space is free,
         // by the walk a session start runs.
         const std::string head = core::py_strip(git({"rev-parse", "HEAD"}).out);
         EXPECT_EQ(core::py_split(run.recovered, "\"commit\": \"" + head + "\"").size(), 2u)
             << run.again.out << run.again.err << run.recovered;
       }},
      {"a ledger, marked by hand",
       [&] { ASSERT_EQ(trelbo({"ledger", "mark", "review-clean", "--slug", "c1"}).exit_code, 0); },
       paths::ledger_dir(repo_), paths::ledger_jsonl(repo_, "c1"), "\"$T\" ledger mark tests-run --slug c1",
       "\"$T\" ledger mark tests-run --slug c1", "", 1, "ledger mark failed"},
      {"a ledger, marked from an agent's hook",
       [&] { ASSERT_EQ(trelbo({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
                              plan_payload("s-1", "first plan")).exit_code, 0); },
       paths::ledger_dir(repo_), {}, hook_mark, hook_mark, plan_payload("s-1", "second plan"), 0,
       "trelbo: ledger mark spec-approved was not written: "},
      {"a ledger not there yet, marked from an agent's hook", [] {}, paths::ledger_dir(repo_), {}, hook_mark,
       hook_mark, plan_payload("s-2", "a plan"), 0, "trelbo: ledger mark spec-approved was not written: "},
      {"the attention file, by hand",
       [&] { ASSERT_EQ(trelbo({"attention", "record", "--text", "first"}).exit_code, 0); },
       paths::attention_jsonl(repo_).parent_path(), paths::attention_jsonl(repo_),
       "\"$T\" attention record --text second", "\"$T\" attention record --text second", "", 1,
       "attention record failed"},
      {"the attention file, from an agent's hook",
       [&] { ASSERT_EQ(trelbo({"attention", "record", "--text", "first"}).exit_code, 0); },
       paths::attention_jsonl(repo_).parent_path(), paths::attention_jsonl(repo_),
       "\"$T\" attention record --from-hook --agent claude-code", "\"$T\" attention record --from-hook --agent claude-code",
       notification.dump(), 0, "trelbo: attention record was not written: "},
      {"the sync log, of a sync that failed",
       [&] {
         ASSERT_TRUE(core::atomic_write(paths::config_yaml(repo_), "project_id: 7\n"));
         core::RunOptions run = options();
         run.env["TRELBO_DEBUG"] = "1";
         run.env["TRELBO_API_KEY"] = "k";
         run.env["TRELBO_API_URL"] = "http://127.0.0.1:" + std::to_string(support::closed_port());
         core::run({TRELBO_BINARY, "sync"}, run);
         ASSERT_TRUE(fs::exists(paths::sync_log(repo_)));
       },
       paths::logs_dir(repo_), paths::sync_log(repo_), offline + "\"$T\" sync", offline + "\"$T\" sync", "", -1, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_ / ".trelbo");
    c.seed();
    const bool fresh_ledger = c.target.empty() && !fs::exists(paths::ledger_dir(repo_));
    fs::path target = c.target;
    if (target.empty() && !fresh_ledger) target = paths::ledger_jsonl(repo_, services::in_flight_slugs(repo_).at(0));
    const FullDiskRun run = on_full_disk(c.folder, target.empty() ? c.folder / "none" : target, c.full, c.again,
                                         c.input);
    if (c.full_exit >= 0) EXPECT_EQ(run.full.exit_code, c.full_exit) << run.full.err;
    if (!c.said.empty()) EXPECT_TRUE(has(run.full.err, c.said)) << run.full.err;
    // Nothing of the record that did not fit stays, and nothing beside it.
    EXPECT_EQ(run.after_full, run.before);
    EXPECT_FALSE(has(run.listing_full, ".reserved-")) << run.listing_full;
    EXPECT_FALSE(has(run.listing_full, ".tmp")) << run.listing_full;
    if (fresh_ledger) EXPECT_FALSE(has(run.listing_full, ".jsonl\n")) << run.listing_full;
    // With space again the record is written whole, after what was there.
    if (c.full_exit >= 0) EXPECT_EQ(run.again.exit_code, 0) << run.again.err;
    EXPECT_FALSE(has(run.listing_recovered, ".reserved-")) << run.listing_recovered;
    if (fresh_ledger) {
      const std::vector<fs::path> ledgers = core::files_with_suffix(run.final_folder, ".jsonl");
      ASSERT_EQ(ledgers.size(), 1u) << run.listing_recovered;
      const std::string text = read(ledgers[0]);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      expect_whole_lines(text, true);
      continue;
    }
    ASSERT_GT(run.recovered.size(), run.before.size());
    EXPECT_EQ(run.recovered.substr(0, run.before.size()), run.before);
    expect_whole_lines(run.recovered, c.json);
    c.then(run);
  }
}

// Every name below a folder, as "name" lines, so a test can tell what a step added.
std::string listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().lexically_relative(folder).generic_string());
  std::sort(names.begin(), names.end());
  return core::join(names, "\n");
}

// A data folder a clone made a link leading out of the repository: no step of the
// program writes through it, a hook says what it did not write, and doctor names it.
TEST_F(LineFilesTest, NothingIsWrittenThroughADataFolderLinkedOutOfTheRepository) {
  ASSERT_TRUE(core::atomic_write(repo_ / "f.txt", "staged\n"));
  ASSERT_TRUE(git({"add", "f.txt"}).ok());
  struct Step {
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Step> steps = {
      {{"attest", "check"}, ""},
      {{"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, plan_payload("s-1", "a plan")},
      {{"attention", "record", "--from-hook", "--agent", "claude-code"},
       agent_recording("claude-code.Notification.none")["payload"].dump()},
      {{"sync", "--hook"}, ""},
      {{"setup", "doctor"}, ""},
  };
  const fs::path outside = base_ / "outside";
  for (const std::string linked : {".trelbo", ".trelbo/.platform", ".trelbo/ledger", ".trelbo/state"}) {
    SCOPED_TRACE(linked);
    fs::remove_all(repo_ / ".trelbo");
    fs::remove_all(outside);
    fs::create_directories(outside / "kept");
    ASSERT_TRUE(core::atomic_write(outside / "kept" / "note.txt", "the user's own\n"));
    fs::create_directories((repo_ / linked).parent_path());
    fs::create_directory_symlink(outside, repo_ / linked);
    const std::string before = listing(outside);
    std::string said;
    for (const Step& step : steps) {
      const core::RunResult ran = trelbo(step.args, step.input);
      said += ran.out + ran.err;
      EXPECT_EQ(listing(outside), before) << core::join(step.args, " ") << "\n" << ran.out << ran.err;
    }
    EXPECT_EQ(read(outside / "kept" / "note.txt"), "the user's own\n");
    EXPECT_TRUE(has(said, (repo_ / linked).string() + " is a symbolic link")) << said;
  }
}

// What the steps above say of the link, each where its reader looks.
TEST_F(LineFilesTest, ALinkedDataFolderIsSaidWhereEachStepSpeaks) {
  ASSERT_TRUE(core::atomic_write(repo_ / "f.txt", "staged\n"));
  ASSERT_TRUE(git({"add", "f.txt"}).ok());
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(repo_ / ".trelbo");
  fs::create_directory_symlink(outside, repo_ / ".trelbo" / "ledger");
  const core::RunResult hook =
      trelbo({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, plan_payload("s-1", "p"));
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");
  EXPECT_TRUE(has(hook.err, "trelbo: ledger mark spec-approved was not written: " + (repo_ / ".trelbo/ledger").string() +
                                " is a symbolic link"))
      << hook.err;
  const core::RunResult doctor = trelbo({"setup", "doctor"});
  EXPECT_TRUE(has(doctor.out, ".trelbo/ledger is a symbolic link")) << doctor.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync", "--session-start"}, {"sync"}}) {
    const core::RunResult sync = trelbo(args);
    EXPECT_TRUE(has(sync.err, (repo_ / ".trelbo/ledger").string() + " is a symbolic link")) << args.size() << sync.err;
  }

  fs::remove(repo_ / ".trelbo" / "ledger");
  fs::remove_all(repo_ / ".trelbo");
  fs::create_directory_symlink(outside, repo_ / ".trelbo");
  const core::RunResult check = trelbo({"attest", "check"});
  EXPECT_NE(check.exit_code, 0);
  EXPECT_TRUE(has(check.err, "no note of this refusal is kept for trelbo attest: " + (repo_ / ".trelbo").string() +
                                 " is a symbolic link"))
      << check.err;
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace trelbo::testing
