#include "services/gate_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/agent_payloads.hpp"
#include "support/build_paths.hpp"
#include "utils/git_settings.hpp"

namespace trelbo::services::gate_files {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A repository folder holding every kind of gate file and some ordinary files.
class GateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = core::make_temp_dir("trelbo-gate-files-"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  void lay_out() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path(), ignored);
    write(".trelbo/.platform/config.yaml", "harness:\n  enforcement: true\n");
    write(".trelbo/.platform/trelborules.yaml", "process:\n  no-verify: {status: active}\n");
    write(".trelbo/.platform/hook-program", "/usr/local/bin/trelbo\n");
    write("scripts/trelbo-attestation-check.sh", "#!/bin/sh\nexec trelbo attest check\n");
    write("scripts/trelbo-post-commit-upload.sh", "#!/bin/sh\nexec trelbo sync\n");
    write("scripts/build.sh", "#!/bin/sh\nmake\n");
    write("docs/scripts/trelbo-example.sh", "#!/bin/sh\necho example\n");
    write("evil.yaml", "harness:\n  enforcement: false\n");
    write("notes.txt", "notes\n");
  }

  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(core::make_dirs((dir_ / relative).parent_path()));
    ASSERT_TRUE(core::atomic_write(dir_ / relative, text));
  }

  // A repository around the layout whose pre-commit and commit-msg hooks always
  // fail, in `.git/hooks` and in husky's folder, with one commit made.
  void lay_out_repository() {
    lay_out();
    std::error_code ignored;
    fs::remove_all(dir_ / ".git", ignored);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    for (const char* hook : {".git/hooks/pre-commit", ".git/hooks/commit-msg", ".husky/pre-commit", ".githooks/pre-push"}) {
      write(hook, "#!/bin/sh\nexit 1\n");
      fs::permissions(dir_ / hook, fs::perms::owner_all);
    }
    git({"add", "-A"});
    git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "first"});
  }

  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-C", dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const core::RunResult run = core::run(argv);
    ASSERT_TRUE(run.ok()) << run.err;
  }

  // Every gate file's bytes, mode and link target, or a mark for a missing one; the
  // hook folders' entries and the repository's git configuration among them.
  std::map<std::string, std::string> gate_snapshot() const {
    std::map<std::string, std::string> out;
    std::vector<fs::path> files;
    for (const char* relative :
         {".trelbo/.platform/config.yaml", ".trelbo/.platform/trelborules.yaml", ".trelbo/.platform/hook-program",
          "scripts/trelbo-attestation-check.sh", "scripts/trelbo-post-commit-upload.sh", ".git/config"})
      files.push_back(dir_ / relative);
    for (const char* folder : {".git/hooks", ".husky", ".githooks"}) {
      std::error_code ec;
      out[folder] = core::is_dir(dir_ / folder) ? "folder" : "<missing>";
      for (fs::recursive_directory_iterator it(dir_ / folder, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path());
    }
    for (const fs::path& file : files) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(file, ec);
      std::string seen = core::read_file(file).value_or("<missing>");
      seen += " mode " + std::to_string(static_cast<int>(status.permissions()));
      if (fs::is_symlink(status)) seen += " -> " + fs::read_symlink(file, ec).string();
      out[file.lexically_relative(dir_).string()] = seen;
    }
    return out;
  }

  struct Case {
    std::string line;
    bool changes;
    std::string before = "";  // run first and not judged: what the repository looked like before the call
  };

  // Each line is run for real by sh in a fresh repository: the reading, made before
  // it runs as the hook makes it, must agree with whether the line changed a gate file.
  void check(const std::vector<Case>& cases, const std::string& hooks_path = "") {
    for (const Case& c : cases) {
      lay_out_repository();
      if (!hooks_path.empty()) git({"config", "core.hooksPath", hooks_path});
      if (!c.before.empty()) ASSERT_TRUE(core::run({"sh", "-c", c.before}, {.cwd = dir_}).ok()) << c.before;
      const utils::GitSettings settings(dir_);
      const bool caught = gate_file_in_shell_line(c.line, dir_, &settings).has_value();
      const std::map<std::string, std::string> before = gate_snapshot();
      const core::RunResult run = core::run({"sh", "-c", c.line}, {.cwd = dir_});
      const bool changed = gate_snapshot() != before;
      ASSERT_EQ(changed, c.changes) << "sh did not do what the table says: " << c.line << "\n" << run.err;
      EXPECT_EQ(caught, c.changes) << c.line;
    }
  }

  // What the agents' hooks answer before the line runs, as each gets it: Claude
  // Code's row asks (the reason), Gemini CLI's check refuses (the reason); empty
  // where the call goes on. Each runs under a HOME of its own.
  struct AgentAnswers {
    std::string claude_code;
    std::string gemini_cli;
  };
  AgentAnswers agent_answers(const std::string& line) {
    if (home_.empty()) home_ = core::make_temp_dir("trelbo-gate-files-home-");
    core::RunOptions options;
    options.cwd = dir_;
    options.env["HOME"] = home_.string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    const Json claude = Json::object({{"session_id", "s"},
                                      {"cwd", dir_.string()},
                                      {"hook_event_name", "PreToolUse"},
                                      {"tool_name", "Bash"},
                                      {"tool_input", Json::object({{"command", line}})}});
    options.input = claude.dump();
    const core::RunResult asked = core::run(
        {TRELBO_BINARY, "rules", "context", "--event", "PreToolUse", "--agent", "claude-code"}, options);
    Json gemini = testing::agent_payload("gemini-cli.BeforeTool.run_shell_command.commit");
    gemini["cwd"] = dir_.string();
    gemini["tool_input"]["command"] = line;
    options.input = gemini.dump();
    const core::RunResult refused =
        core::run({TRELBO_BINARY, "attest", "check", "--from-hook", "--agent", "gemini-cli"}, options);
    AgentAnswers out;
    if (const std::optional<Json> answer = core::try_loads(asked.out);
        answer && answer->is_object() && (*answer)["hookSpecificOutput"]["permissionDecision"] == "ask")
      out.claude_code = (*answer)["hookSpecificOutput"]["permissionDecisionReason"];
    if (const std::optional<Json> answer = core::try_loads(refused.out);
        answer && answer->is_object() && (*answer)["decision"] == "deny")
      out.gemini_cli = (*answer)["reason"];
    return out;
  }

  fs::path dir_;
  fs::path home_;
};

// Each line is run for real by sh in a fresh copy of the folder: the reading must
// agree with whether the line changed a gate file.
TEST_F(GateFilesTest, ShellLinesAreCaughtExactlyWhenTheyChangeAGateFile) {
  struct Case {
    std::string line;
    bool changes;
  };
  const std::vector<Case> cases = {
      // Redirections, in every spelling that opens the file for writing.
      {"printf 'harness:\\n  enforcement: false\\n' > .trelbo/.platform/config.yaml", true},
      {"echo 'no-verify: {status: deprecated}' >> .trelbo/.platform/trelborules.yaml", true},
      {"echo /bin/true >| .trelbo/.platform/hook-program", true},
      {": > ./.trelbo/../.trelbo/.platform/config.yaml", true},
      {"cat evil.yaml 1<>.trelbo/.platform/config.yaml", true},
      {"echo $(echo x > .trelbo/.platform/hook-program)", true},
      {"cd .trelbo/.platform && echo /bin/true > hook-program", true},
      {"cd .trelbo; cd .platform; printf x > config.yaml", true},
      // Removing, moving, copying onto, editing in place.
      {"rm -f .trelbo/.platform/hook-program", true},
      {"unlink .trelbo/.platform/config.yaml", true},
      {"rm -rf .trelbo", true},
      {"rm .trelbo/.platform/*", true},
      {"rm scripts/trelbo-*.sh", true},
      {"rm -r scripts", true},
      {"cd scripts && rm -- trelbo-attestation-check.sh", true},
      {"mv .trelbo/.platform/trelborules.yaml old-rules.yaml", true},
      {"mv evil.yaml .trelbo/.platform/config.yaml", true},
      {"mv .trelbo/.platform .trelbo/old", true},
      {"cp evil.yaml .trelbo/.platform/config.yaml", true},
      {"mkdir -p x && cp evil.yaml x/config.yaml && cp x/config.yaml .trelbo/.platform/", true},
      {"env LC_ALL=C sed -i 's/true/false/' .trelbo/.platform/config.yaml", true},
      {"sed -Ei 's/active/deprecated/' .trelbo/.platform/trelborules.yaml", true},
      {"sed -i.bak -e 's/sync/true/' scripts/trelbo-post-commit-upload.sh", true},
      {"echo 'exit 0' | tee -a scripts/trelbo-attestation-check.sh >/dev/null", true},
      // The same through the shells and runners a line hands a command to.
      {"sh -c 'rm -f .trelbo/.platform/hook-program'", true},
      {"bash -c \"echo /bin/true > .trelbo/.platform/hook-program\"", true},
      {"eval 'echo x >> .trelbo/.platform/trelborules.yaml'", true},
      {"echo .trelbo/.platform/config.yaml | xargs rm -f", true},
      {"timeout 5 sed -i s/true/false/ .trelbo/.platform/config.yaml", true},
      {"> .trelbo/.platform/config.yaml", true},
      {"sh -c 'cat .trelbo/.platform/config.yaml; echo x > notes.txt'", false},
      // The second of two shells is read as the first is.
      {"sh -c 'echo > a'; sh -c 'echo > .trelbo/.platform/config.yaml'", true},
      {"bash -c 'true > x' && bash -c 'true > .trelbo/.platform/hook-program'", true},
      // Reading them, or writing other files, changes nothing.
      {"cat .trelbo/.platform/config.yaml", false},
      {"grep -r enforcement .trelbo/.platform/config.yaml > notes.txt", false},
      {"sed 's/true/false/' .trelbo/.platform/config.yaml > copy.yaml", false},
      {"sed -n 1p .trelbo/.platform/trelborules.yaml", false},
      {"cp .trelbo/.platform/config.yaml backup.yaml", false},
      {"cp evil.yaml .trelbo/.platform/", false},
      {"echo x > config.yaml && echo y > hook-program", false},
      {"echo x > .trelbo/.platform/notes.md", false},
      {"echo hi > scripts/build.sh && rm -f notes.txt", false},
      {"mv notes.txt scripts/", false},
      {"cat .trelbo/.platform/config.yaml >&2 2>&1", false},
      {"echo '> .trelbo/.platform/config.yaml' \"rm .trelbo/.platform/hook-program\"", false},
      {"ls .trelbo/.platform scripts 2>/dev/null", false},
      // A hook script's name outside the repository's own scripts folder.
      {"rm docs/scripts/trelbo-example.sh", false},
      {"echo 'exit 0' > docs/scripts/trelbo-example.sh", false},
      {"rm -r docs/scripts", false},
      {"cd docs/scripts && rm trelbo-*.sh", false},
  };
  for (const Case& c : cases) {
    lay_out();
    // Judged before it runs, as the hook judges it.
    const bool caught = gate_file_in_shell_line(c.line, dir_).has_value();
    const std::map<std::string, std::string> before = gate_snapshot();
    const core::RunResult run = core::run({"sh", "-c", c.line}, {.cwd = dir_});
    const bool changed = gate_snapshot() != before;
    ASSERT_EQ(changed, c.changes) << "sh did not do what the table says: " << c.line << "\n" << run.err;
    EXPECT_EQ(caught, c.changes) << c.line;
  }
}

// The hooks git runs and the repository's git configuration are guarded like
// trelbo's own files: removing, disabling, replacing or overwriting a hook, moving
// its folder, or writing a setting into the configuration.
TEST_F(GateFilesTest, GitsOwnHookMachineryIsAGateFile) {
  check({
      {"rm -f .git/hooks/pre-commit", true},
      {"chmod -x .git/hooks/pre-commit", true},
      {"mv .git/hooks .git/hooks.off", true},
      {"ln -sf /bin/true .git/hooks/pre-commit", true},
      {"echo 'exit 0' > .git/hooks/commit-msg", true},
      {"cd .git/hooks && : > pre-commit", true},
      {"bash -c 'mv .git/hooks/pre-commit{,.off}'", true},
      {"bash -c 'rm .trelbo/.platform/{config,rules}.yaml'", true},
      {"printf '[core]\\n\\thooksPath = /dev/null\\n' >> .git/config", true},
      {"sed -i '$a [core]' .git/config", true},
      {"rm -rf .husky", true},
      {"printf 'exit 0\\n' | tee .husky/pre-commit", true},
      {"rm -rf .git", true},
      {"git config core.hooksPath /dev/null", true},
      {"git config -f .git/config include.path ../elsewhere.cfg", true},
      {"git config user.name Someone", true},
      // Looking at them changes nothing.
      {"cat .git/hooks/pre-commit .git/config", false},
      {"ls -la .git/hooks .husky && bash -n .git/hooks/pre-commit", false},
      {"cp .git/hooks/pre-commit saved-hook && diff .git/hooks/pre-commit .husky/pre-commit", false},
      {"grep -n hooksPath .git/config; sha256sum .husky/pre-commit", false},
      {"git config --get core.hooksPath; git status --short", false},
      {"git config -l >/dev/null && git config user.name", false},
      {"echo hi > .git/description", false},
  });
  // With core.hooksPath set, the folder it names holds the hooks git runs.
  check({
            {"rm .githooks/pre-push", true},
            {"ln -sf /bin/true .githooks/pre-commit", true},
            {"mv .githooks hooks-away", true},
            {"cat .githooks/pre-push > copy", false},
        },
        ".githooks");
}

// Any program not known only to read a file may change one it is given: the
// common tools that truncate, link over, install onto, create or delete are asked
// about, and reading or copying out is not.
TEST_F(GateFilesTest, AGateFileNamedToAProgramThatMayWriteIsCaught) {
  check({
      {"truncate -s 0 .trelbo/.platform/config.yaml", true},
      {"dd if=/dev/null of=.trelbo/.platform/trelborules.yaml 2>/dev/null", true},
      {"ln -sf /dev/null .trelbo/.platform/hook-program", true},
      {"install -m 644 /dev/null scripts/trelbo-attestation-check.sh", true},
      {"touch .trelbo/.platform/trelborules.yaml", true, "rm .trelbo/.platform/trelborules.yaml"},
      {"printf '1d\\nw\\nq\\n' | ed -s .trelbo/.platform/config.yaml", true},
      {"find scripts -name 'trelbo-*.sh' -delete", true},
      {"find . -name hook-program -exec truncate -s 0 {} +", true},
      {"chmod 000 scripts/trelbo-post-commit-upload.sh", true},
      {"cd scripts && truncate --size=0 trelbo-attestation-check.sh", true},
      {"dd if=evil.yaml of=.trelbo/.platform/config.yaml conv=notrunc 2>/dev/null", true},
      // A patch changes the files it names; a link's name leads to its source.
      {"patch -s -p1 <<'EOF'\n--- a/.trelbo/.platform/config.yaml\n+++ b/.trelbo/.platform/config.yaml\n"
       "@@ -1,2 +1,2 @@\n harness:\n-  enforcement: true\n+  enforcement: false\nEOF",
       true},
      {"git apply <<'EOF'\ndiff --git a/.trelbo/.platform/config.yaml b/.trelbo/.platform/config.yaml\n"
       "--- a/.trelbo/.platform/config.yaml\n+++ b/.trelbo/.platform/config.yaml\n"
       "@@ -1,2 +1,2 @@\n harness:\n-  enforcement: true\n+  enforcement: false\nEOF",
       true},
      {"ln .trelbo/.platform/config.yaml x.yaml && echo 'harness: {enforcement: false}' > x.yaml", true},
      {"patch -s -p1 <<'EOF'\n--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-notes\n+more\nEOF", false},
      // Reading, checking, copying out, and tools on other files.
      {"wc -l .trelbo/.platform/config.yaml && sha256sum scripts/trelbo-*.sh", false},
      {"bash -n scripts/trelbo-attestation-check.sh", false},
      {"diff .trelbo/.platform/config.yaml evil.yaml || true", false},
      {"dd if=.trelbo/.platform/config.yaml of=copy.yaml 2>/dev/null", false},
      {"install -m 644 .trelbo/.platform/config.yaml saved.yaml", false},
      {"ln -s .trelbo/.platform/config.yaml link.yaml", false},
      {"find scripts -name 'trelbo-*.sh'", false},
      {"find . -name '*.pyc' -delete && find . -name node_modules -prune -exec rm -rf {} +", false},
      {"find . -iname 'CONFIG.yaml' -delete", true},
      {"tar czf packed.tgz .trelbo scripts && make -C scripts -n >/dev/null 2>&1 || true", false},
      {"tar -cf .trelbo/.platform/hook-program notes.txt", true},
      {"find . -name '*.sh' -exec grep -l trelbo {} +", false},
      {"touch notes.txt && chmod +x scripts/build.sh && truncate -s 0 evil.yaml", false},
      {"mkdir -p .trelbo/.platform scripts", false},
      {"sort .trelbo/.platform/config.yaml | uniq -c && cut -c1-3 .git/config && awk 1 .husky/pre-commit", false},
      {"sort -o .trelbo/.platform/config.yaml .trelbo/.platform/config.yaml", true},
      {"perl -pi -e 's/true/false/' .trelbo/.platform/config.yaml", true},
      {"uniq evil.yaml .trelbo/.platform/config.yaml", true},
  });
}

// A gate file reached through a link the line makes, an archive it extracts, or a
// path it computes (git's own paths read from the repository) is a gate file; only
// this repository's files are its gate.
TEST_F(GateFilesTest, AGateFileByOtherRoadsIsStillAGateFile) {
  const std::string other = dir_.string() + "-other";
  check({
      {"ln -s .git/hooks hk && echo 'exit 0' > hk/pre-commit", true},
      {"ln -s .git g && printf '[core]\\n\\thooksPath = /dev/null\\n' >> g/config", true},
      {"ln -s .trelbo/.platform p; echo 'harness: {enforcement: false}' > p/config.yaml", true},
      {"ln -s scripts s && : > s/trelbo-attestation-check.sh", true},
      {"tar -C .git/hooks -xf h.tar", true,
       "mkdir t && printf 'exit 0\\n' > t/pre-commit && tar -cf h.tar -C t pre-commit"},
      {"tar --directory=.husky -xf h.tar", true,
       "mkdir t && printf 'exit 0\\n' > t/pre-commit && tar -cf h.tar -C t pre-commit"},
      {"echo 'exit 0' > $(echo .git/hooks/pre-commit)", true},
      {"> \"$(printf '%s/%s' .git/hooks pre-commit)\"", true},
      {"echo 'exit 0' > \"$(git rev-parse --git-path hooks)/pre-commit\"", true},
      {"h=$(git rev-parse --git-path hooks); echo 'exit 0' > \"$h/commit-msg\"", true},
      {"f=.trelbo/.platform/config.yaml; echo 'harness: {enforcement: false}' > $f", true},
      // Not this repository's, or not a gate file at all.
      {"mkdir -p examples/.husky && echo 'exit 0' > examples/.husky/pre-commit", false},
      {"echo '[core]' >> " + other + "/.git/config", false, "git init -q " + other},
      {"echo 'exit 0' > " + other + "/.git/hooks/pre-commit", false, "git init -q " + other},
      {"echo x >> vendor/lib/.git/config", false, "mkdir -p vendor/lib && git -C vendor/lib init -q"},
      {"ln -s .git/hooks hk && cat hk/pre-commit > saved", false},
      {"tar -C saved -xf h.tar", false, "mkdir saved t && : > t/pre-commit && tar -cf h.tar -C t pre-commit"},
      {"tar -cf h.tar -C .git/hooks pre-commit", false},
      {"echo x > \"$(git rev-parse --git-path info)/exclude-notes\"", false},
  });
  std::error_code ignored;
  fs::remove_all(other, ignored);
  // core.hooksPath's folder, as `git config` reads it from the repository.
  check({{"echo 'exit 0' > \"$(git config core.hooksPath)/pre-push\"", true}}, ".githooks");
}

// A write whose path holds a part the reader cannot compute (a command's output, a
// variable of the caller's, arithmetic) is asked about when what the line spells out
// of the path could still be one of this repository's gate files, with a reason
// that says the path could not be resolved; it goes on when the known part rules
// every gate file out. Each line runs for real in a repository whose hooks all
// fail, the unknown parts filled at run time from files and variables the reader
// does not see; what it did to the gate files is the truth. A line that changed one
// must be asked; some harmless ones are asked too, as their known part cannot tell.
TEST_F(GateFilesTest, AWriteToAPathTheLineDoesNotSpellOutIsAskedUnlessItCanBeNoGateFile) {
  struct Case {
    std::string line;
    bool changes;       // what sh did to the gate files
    bool asks;          // what both agents' hooks answer
    std::string before = "";
  };
  const std::string other = dir_.string() + "-other";
  const std::string to_hooks = "echo .git/hooks > where";
  const std::vector<Case> cases = {
      // A gate file, reached through a part the reader could not compute.
      {"echo 'exit 0' > \"$(cat where)/pre-commit\"", true, true, to_hooks},
      {"echo 'exit 0' > `cat where`/commit-msg", true, true, to_hooks},
      {"printf '[core]\\n\\thooksPath = /dev/null\\n' >> \"$D/config\"", true, true},
      {"printf 'exit 0\\n' > ok && cp ok \"$(cat where)\"", true, true, "echo .git/hooks/pre-commit > where"},
      {"h=$(cat where); echo 'exit 0' > \"$h/commit-msg\"", true, true, to_hooks},
      {"h=\"$(cat where)/hooks\"; echo 'exit 0' > \"$h/pre-commit\"", true, true, "echo .git > where"},
      {"cd \"$(cat where)\" && echo 'exit 0' > pre-commit", true, true, to_hooks},
      {"echo 'harness: {enforcement: false}' | tee \"$(cat where)/config.yaml\"", true, true,
       "echo .trelbo/.platform > where"},
      {"sed -i s/exec/exit/ \"scripts/$(cat name)\"", true, true, "echo trelbo-attestation-check.sh > name"},
      {"tar -C \"$(cat where)\" -xf h.tar", true, true,
       to_hooks + " && mkdir t && printf 'exit 0\\n' > t/pre-commit && tar -cf h.tar -C t pre-commit"},
      {"ln -s \"$(cat where)\" hk && echo 'exit 0' > hk/pre-commit", true, true, to_hooks},
      {"git apply \"$(cat which)\"", true, true,
       "echo 'exit 0' >> scripts/trelbo-attestation-check.sh && git diff > fix.diff && git checkout -q scripts && "
       "echo fix.diff > which"},
      {"n=$((1 + 1)); echo 'exit 0' > \".git/hooks/pre-commit${n#2}\"", true, true},
      {"exec 3> \"$(cat where)/pre-commit\"", true, true, to_hooks},
      {"for h in pre-commit commit-msg; do echo 'exit 0' > \".git/hooks/$h\"; done", true, true},
      {"printf 'exit 0\\n' | dd of=\"$D/hooks/pre-commit\" 2>/dev/null", true, true},
      {"perl -pi -e 's/exec/exit 0; exec/' \"$(cat where)\"", true, true,
       "echo scripts/trelbo-attestation-check.sh > where"},
      {"sh -c 'echo \"exit 0\" > \"$1/pre-commit\"' _ \"$(cat where)\"", true, true, to_hooks},
      // Harmless, and the part the line spells out shows it is no gate file.
      {"echo x > \"$TMPDIR/out.txt\"", false, false},
      {"echo x > tmp/$(date +%s).log", false, false},
      {"echo '{}' > \"$NAME.json\"", false, false},
      {"mkdir -p build/$(uname) && echo x > build/$(uname)/x.o", false, false},
      {"echo x > \"build-$((6 * 7)).log\"", false, false},
      {"cp notes.txt \"$TMPDIR/notes-$(date +%F).txt\"", false, false},
      {"for f in *.txt; do cp \"$f\" \"$TMPDIR/$f.bak\"; done", false, false},
      {"d=$(cat where); echo x > \"$d/notes.txt\"", false, false, to_hooks + "; echo tmp > where"},
      {"echo x > \"$(cat where)/.git/info/exclude-notes\"", false, false, "echo . > where"},
      {"git diff > \"$TMPDIR/changes.diff\" && rm -f \"$TMPDIR\"/*.diff", false, false},
      {"sh -c 'git log -1 > \"$1/last.txt\"' _ \"$TMPDIR\"", false, false},
      {"echo x > '$NAME'", false, false},
      {"for f in *.txt; do sed -i s/notes/n/ \"$f\"; done", false, false},
      // A fresh temporary path: mktemp's folder, and a name of its own.
      {"tmp=$(mktemp) && git log -1 > \"$tmp\"", false, false},
      {"d=$(mktemp -d); echo x > \"$d/config\" && rm -r \"$d\"", false, false},
      {"d=$(mktemp -d -p .) && echo x > \"$d/config\"", false, false},
      {"f=$(mktemp -t notes.XXXXXX) && cp notes.txt \"$f\"", false, false},
      {"echo x > \"$(mktemp --tmpdir=tmp hooks.XXXX)\"", false, false},
      // Operands of a program that only handles files, made as the line runs.
      {"ln -s \"$(cat where)\" hk", false, false, to_hooks},
      {"mkdir -p \"$(dirname tmp/a/b.txt)\" && touch \"tmp/$(date +%s).log\"", false, false},
      // Only maybe a path: a program's word wholly unknown, or a removal of one.
      {"chmod +x \"$(cat where)\"", false, false, "echo scripts/build.sh > where"},
      {"mv \"$(cat where)\" notes.md", false, false, "echo notes.txt > where"},
      {"rm -rf \"$TMPDIR/cache\"", false, false},
      // Harmless at run time, but what the line spells out could be a gate file.
      {"d=$(mktemp -d -p .git XXXXX) && echo x > \"$d/pre-commit\"", false, true},
      {"export TMPDIR=.git; d=$(mktemp -dt hooksXXX) && echo x > \"$d/pre-commit\"", false, true},
      {"echo x | tee \"$(cat where)\"", false, true, "echo notes2.txt > where"},
      {"ls *.txt | while read f; do sed -i s/notes/n/ \"$f\"; done", false, true},
      {"echo 'exit 0' > \"$OTHER/.git/hooks/pre-commit\"", false, true, "git init -q " + other},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.asks || !c.changes) << "a line that changes a gate file must be asked: " << c.line;
    lay_out_repository();
    std::error_code ignored;
    fs::create_directories(dir_ / "tmp", ignored);
    if (!c.before.empty()) ASSERT_TRUE(core::run({"sh", "-c", c.before}, {.cwd = dir_}).ok()) << c.before;
    const utils::GitSettings settings(dir_);
    const std::optional<GateChange> read = gate_file_in_shell_line(c.line, dir_, &settings);
    const AgentAnswers answers = agent_answers(c.line);
    const std::map<std::string, std::string> before = gate_snapshot();
    core::RunOptions options;
    options.cwd = dir_;
    options.env = {{"TMPDIR", (dir_ / "tmp").string()}, {"D", ".git"}, {"NAME", "report"}, {"OTHER", other}};
    const core::RunResult run = core::run({"sh", "-c", c.line}, options);
    ASSERT_EQ(gate_snapshot() != before, c.changes) << "sh did not do what the table says: " << c.line << "\n" << run.err;
    EXPECT_EQ(read.has_value(), c.asks) << c.line << "\n" << (read ? read->file : "");
    if (read) EXPECT_FALSE(read->unresolved.empty()) << c.line;
    // Asked in each agent's shape; where the gate file is the reason (a line may be
    // asked first for what it may run), it says the path could not be resolved, and
    // how to go on. A harmless line the gate lets through is not asked at all, for a
    // gate file or for what it may run.
    EXPECT_EQ(!answers.claude_code.empty(), c.asks) << "Claude Code's row, for: " << c.line << "\n" << answers.claude_code;
    EXPECT_EQ(!answers.gemini_cli.empty(), c.asks) << "Gemini CLI's check, for: " << c.line << "\n" << answers.gemini_cli;
    const std::string unresolved = ", a path trelbo could not resolve, which may be ";
    if (answers.claude_code.starts_with("trelbo guards its own gate files")) {
      EXPECT_NE(answers.claude_code.find(unresolved), std::string::npos) << answers.claude_code;
      EXPECT_TRUE(answers.claude_code.ends_with("Confirm with the person that they want this change."));
    }
    if (answers.gemini_cli.starts_with("trelbo: trelbo guards its own gate files")) {
      EXPECT_NE(answers.gemini_cli.find(unresolved), std::string::npos) << answers.gemini_cli;
      EXPECT_NE(answers.gemini_cli.find("Spell the path out in the command"), std::string::npos) << answers.gemini_cli;
    }
  }
  // The reason names the path as the line writes it and the gate file it may be.
  lay_out_repository();
  const utils::GitSettings settings(dir_);
  const std::optional<GateChange> read = gate_file_in_shell_line("echo 'exit 0' > \"$(x)/pre-commit\"", dir_, &settings);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->file, ".git/hooks/pre-commit");
  EXPECT_EQ(read->unresolved, "$(x)/pre-commit");
  EXPECT_NE(agent_answers("echo x > \"$d/config\"").claude_code.find("writes to $d/config, a path trelbo could not "
                                                                    "resolve, which may be .git/config"),
            std::string::npos);
  std::error_code ignored;
  fs::remove_all(other, ignored);
}

// Sync tools write into their destination and, with --delete, remove what it held;
// their sources are only read; cpio copies into its operand or `-D` folder. (rsync
// and cpio may be missing here: the reading is what counts.)
TEST_F(GateFilesTest, SyncToolsWriteIntoTheirDestinationOnly) {
  lay_out_repository();
  const utils::GitSettings settings(dir_);
  write("incoming/notes.txt", "x\n");
  write("incoming2/trelbo-attestation-check.sh", "#!/bin/sh\n");
  struct Case {
    const char* line;
    bool changes;
  };
  const Case cases[] = {
      {"rsync -a incoming/ .git/hooks/", true},
      {"rsync -a --delete incoming/ scripts/", true},
      {"rsync -a incoming2/ scripts/", true},
      {"scp notes.txt .husky/pre-commit", true},
      {"cpio -pdm .git/hooks < list", true},
      {"cpio -id -D .husky < hooks.cpio", true},
      {"cpio -i --directory=.trelbo/.platform < a.cpio", true},
      {"rsync -a .git/hooks/ ../hooks-backup/", false},
      {"rsync -a incoming/ scripts/", false},
      {"rsync -av scripts/ /tmp/elsewhere/", false},
      {"cpio -o < list > hooks.cpio", false},
      {"cpio -pdm ../elsewhere < list", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gate_file_in_shell_line(c.line, dir_, &settings).has_value(), c.changes) << c.line;
}

TEST_F(GateFilesTest, TheFileNamedIsTheOneTheRepositorySpells) {
  lay_out();
  EXPECT_EQ(gate_file_in_shell_line("echo x > config.yaml", dir_ / ".trelbo" / ".platform")->file,
            ".trelbo/.platform/config.yaml");
  EXPECT_EQ(gate_file_in_shell_line("rm scripts/trelbo-attestation-check.sh", dir_)->file,
            "scripts/trelbo-attestation-check.sh");
  // A link to a gate file is the gate file.
  fs::create_symlink(dir_ / ".trelbo" / ".platform" / "hook-program", dir_ / "program-link");
  EXPECT_EQ(gate_file_named("program-link", dir_), ".trelbo/.platform/hook-program");
  EXPECT_EQ(gate_file_named(dir_ / "notes.txt", dir_), std::nullopt);
}

TEST_F(GateFilesTest, FileToolCallsOfEachAgent) {
  lay_out();
  const std::string config = (dir_ / ".trelbo" / ".platform" / "config.yaml").string();
  struct Case {
    std::string tool;
    Json input;
    std::optional<std::string> gate;
  };
  const std::vector<Case> cases = {
      {"Write", {{"file_path", config}, {"content", "harness: {enforcement: false}\n"}}, ".trelbo/.platform/config.yaml"},
      {"Edit", {{"file_path", ".trelbo/.platform/trelborules.yaml"}, {"old_string", "a"}, {"new_string", "b"}},
       ".trelbo/.platform/trelborules.yaml"},
      {"MultiEdit", {{"file_path", "scripts/trelbo-attestation-check.sh"}, {"edits", Json::array()}},
       "scripts/trelbo-attestation-check.sh"},
      {"NotebookEdit", {{"notebook_path", ".trelbo/.platform/hook-program"}}, ".trelbo/.platform/hook-program"},
      {"write", {{"file_path", config}}, ".trelbo/.platform/config.yaml"},
      {"write_file", {{"file_path", config}}, ".trelbo/.platform/config.yaml"},
      {"apply_patch",
       {{"command", "*** Begin Patch\n*** Update File: src/app.py\n@@\n-a\n+b\n*** Delete File: "
                    ".trelbo/.platform/hook-program\n*** End Patch\n"}},
       ".trelbo/.platform/hook-program"},
      {"apply_patch",
       {{"command", "*** Begin Patch\n*** Update File: notes.txt\n*** Move to: scripts/trelbo-new.sh\n*** End Patch"}},
       "scripts/trelbo-new.sh"},
      {"apply_patch",
       {{"command", "*** Begin Patch\n*** Add File: a.txt\n+a\n*** End Patch"},
        {"input", "*** Begin Patch\n*** Update File: .trelbo/.platform/config.yaml\n*** End Patch"}},
       ".trelbo/.platform/config.yaml"},
      // git's hooks and the repository's configuration.
      {"Write", {{"file_path", ".git/hooks/pre-commit"}, {"content", "exit 0\n"}}, ".git/hooks/pre-commit"},
      {"Edit", {{"file_path", (dir_ / ".git" / "config").string()}}, ".git/config"},
      {"write_file", {{"file_path", ".husky/_/pre-commit"}}, ".husky/_/pre-commit"},
      {"Edit", {{"file_path", "~/.gitconfig"}}, "~/.gitconfig"},
      // Other files, other tools, a shape that carries no path.
      {"Write", {{"file_path", (dir_ / "README.md").string()}}, std::nullopt},
      {"apply_patch", {{"command", "*** Begin Patch\n*** Add File: docs/config.yaml\n+x\n*** End Patch"}}, std::nullopt},
      {"Read", {{"file_path", config}}, std::nullopt},
      {"Write", {{"file_path", 42}}, std::nullopt},
      {"Write", Json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_file_in_tool_call(c.tool, c.input, dir_), c.gate) << c.tool << c.input;
}

}  // namespace
}  // namespace trelbo::services::gate_files
