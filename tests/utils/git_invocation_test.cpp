#include "utils/git_invocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/rule_views.hpp"
#include "commands/command_fixture.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "services/gate_files.hpp"
#include "support/agent_payloads.hpp"
#include "support/build_paths.hpp"
#include "support/scoped_env.hpp"
#include "utils/git_settings.hpp"

namespace trelbo::utils {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One command line of the real-git tables: whether git skips the hooks when the
// line runs, and (when given) a text the reason must hold, naming what the line did.
struct LineCase {
  const char* line;
  bool skips;
  const char* names = "";
  const char* shell = "sh";  // bash for the lines only bash reads so
  bool from_parent = false;  // run beside the repository rather than in it
  bool staged = true;        // a change waits in the index (cherry-pick and revert want none)
  const char* folder = "";   // the folder of the repository it runs in, when not its root
};

// A repository whose pre-commit, commit-msg and pre-push hooks always fail, pushing
// to a bare remote, with aliases in its configuration and commits to pick and to
// revert: a command git lets through anyway is one that skipped the hooks.
class GitSkipsHooksTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    const fs::path remote = base_ / "remote.git";
    git(base_, {"init", "-q", "--bare", remote.string()});
    repo_ = make_repo("repo", remote.string());
    write_file(repo_ / "f", "0\n");
    git(repo_, {"add", "f"});
    git(repo_, {"commit", "-q", "-m", "first"});
    for (const char* name : {"r1", "r2", "r3"}) {
      write_file(repo_ / name, "r\n");
      git(repo_, {"add", name});
      git(repo_, {"commit", "-q", "-m", name});
      git(repo_, {"tag", name});
    }
    git(repo_, {"push", "-q", "-u", "origin", "main"});
    git(repo_, {"checkout", "-q", "-b", "topic"});
    for (const char* name : {"p1", "p2", "p3"}) {
      write_file(repo_ / name, "p\n");
      git(repo_, {"add", name});
      git(repo_, {"commit", "-q", "-m", name});
      git(repo_, {"tag", name});
    }
    git(repo_, {"checkout", "-q", "main"});
    git(repo_, {"config", "alias.ci", "commit"});
    git(repo_, {"config", "alias.nv", "commit --no-verify"});
    git(repo_, {"config", "alias.st", "status"});
    write_file(base_ / "hooks-off.cfg", "[core]\n\thooksPath = /dev/null\n");
    for (const char* hook : {"pre-commit", "pre-push", "commit-msg"}) {
      write_file(repo_ / ".git" / "hooks" / hook, "#!/bin/sh\nexit 1\n");
      fs::permissions(repo_ / ".git" / "hooks" / hook, fs::perms::owner_all);
    }
    // Wired for trelbo, so that Gemini CLI's check speaks here.
    write_local_config(repo_, "agents:\n- gemini-cli\n");
    write_file(repo_ / ".git" / "info" / "exclude", ".trelbo/\n");
  }

  std::string rev(const std::string& ref) {
    return core::run({"git", "-C", repo_.string(), "rev-parse", "-q", "--verify", ref}).out;
  }

  std::string git_out(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    return core::run(args).out;
  }

  // The remote's refs, and every commit the repository knows.
  struct Refs {
    std::string remote;  // every ref of the remote
    std::string known;   // the commits reachable from any ref or reflog, one a line
  };
  Refs refs() {
    return {git_out(base_ / "remote.git", {"for-each-ref", "--format=%(objectname) %(refname)"}),
            git_out(repo_, {"rev-list", "--all", "--reflog"})};
  }

  // Whether HEAD or a branch now points, or pointed while the line ran, at a commit
  // that was not there before (one made while every hook fails), or the remote's
  // refs changed.
  static bool moved_past_the_hooks(const Refs& before, const Refs& after) {
    if (before.remote != after.remote) return true;
    for (const std::string& commit : core::py_split(after.known, "\n"))
      if (commit.size() == 40 && before.known.find(commit) == std::string::npos) return true;
    return false;
  }

  // Gemini CLI's check of the line before the call: the reason it refuses with,
  // empty when it lets the call run.
  std::string gemini_refusal(const std::string& line, const fs::path& folder = {}) {
    const std::optional<Json> answer = hook_answer("gemini-cli.BeforeTool.run_shell_command.commit",
                                                   {"attest", "check", "--from-hook", "--agent", "gemini-cli"}, line, folder);
    if (!answer || (*answer)["decision"] != "deny") return {};
    return (*answer)["reason"];
  }

  // Claude Code's row for the line run in `folder` of the repository: the reason it
  // asks with, empty when it lets the call run.
  std::string claude_code_reason(const std::string& line, const fs::path& folder) {
    const std::optional<Json> answer =
        hook_answer("claude-code.PreToolUse.Bash.commit",
                    {"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"}, line, folder);
    if (!answer || !answer->contains("hookSpecificOutput")) return {};
    const Json& inner = (*answer)["hookSpecificOutput"];
    return inner.is_object() && inner["permissionDecision"] == "ask" ? std::string(inner["permissionDecisionReason"]) : "";
  }

  // What trelbo run as an agent's hook (`args`) answers for the line run in `folder`,
  // the agent's recorded payload carrying it.
  std::optional<Json> hook_answer(const char* payload_name, std::vector<std::string> args, const std::string& line,
                                  const fs::path& folder) {
    Json payload = testing::agent_payload(payload_name);
    payload["cwd"] = (repo_ / folder).string();
    payload["tool_input"]["command"] = line;
    core::RunOptions options;
    options.cwd = repo_ / folder;
    options.input = payload.dump();
    args.insert(args.begin(), TRELBO_BINARY);
    std::optional<Json> answer = core::try_loads(core::run(args, options).out);
    if (!answer || !answer->is_object()) return std::nullopt;
    return answer;
  }

  // Whether git committed, moved a branch or pushed while running the line, one
  // local commit waiting to be pushed (and a change staged, unless the case wants
  // a clean index). What a line sets in the configuration is taken back after it.
  bool git_went_past_the_hooks(const LineCase& c) {
    write_file(repo_ / "f", std::to_string(++round_) + "\n");
    git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-am", "waiting"});
    if (c.staged) {
      write_file(repo_ / "f", std::to_string(++round_) + "\n");
      git(repo_, {"add", "f"});
    }
    const Refs before = refs();
    core::RunOptions options;
    options.cwd = c.from_parent ? base_ : repo_ / c.folder;
    options.env["V"] = "/dev/null";
    options.env["SUB"] = "commit";  // a variable of the caller's, which the line cannot show
    options.env["GIT_EDITOR"] = "true";
    // tmux's server of this line alone, told to go once the line has run: a server of
    // an earlier line still shutting down must not take the next line's tmux commands.
    const fs::path tmux_folder = base_ / ("tmux-" + std::to_string(round_));
    fs::create_directories(tmux_folder);
    options.env["TMUX_TMPDIR"] = tmux_folder.string();
    core::run({c.shell, "-c", c.line}, options);
    core::run({"tmux", "kill-server"}, {.cwd = repo_, .env = {{"TMUX_TMPDIR", tmux_folder.string()}}});
    // The start-up files a line wrote for the shells it then ran.
    const fs::path home = core::getenv_opt("HOME").value_or("");
    for (const char* rc : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshenv", ".zshrc"})
      if (!home.empty()) fs::remove(home / rc);
    const bool went_past = moved_past_the_hooks(before, refs());
    // Back on main, with the branches the line made gone.
    for (const char* undo : {"bisect reset", "rebase --abort", "checkout -q -f main"})
      core::run({"sh", "-c", "git " + std::string(undo)}, {.cwd = repo_});
    core::run({"sh", "-c", "git for-each-ref --format='%(refname:short)' refs/heads | grep -vx -e main -e topic | "
                           "xargs -r git branch -q -D"},
              {.cwd = repo_});
    for (const char* key : {"core.hooksPath", "alias.ship", "include.path"}) {
      core::run({"git", "-C", repo_.string(), "config", "--unset-all", key});
      core::run({"git", "-C", repo_.string(), "config", "--global", "--unset-all", key});
    }
    // A merge left open or squashed leaves files a later merge would refuse to overwrite.
    core::run({"git", "-C", repo_.string(), "merge", "--abort"});
    core::run({"git", "-C", repo_.string(), "reset", "-q"});
    core::run({"git", "-C", repo_.string(), "clean", "-fdq"});
    return went_past;
  }

  void check(const std::vector<LineCase>& cases) {
    const GitSettings settings(repo_);
    for (const LineCase& c : cases) {
      const bool skipped = git_went_past_the_hooks(c);
      EXPECT_EQ(skipped, c.skips) << "git itself, for: " << c.line;
      const std::optional<Json> answer =
          commands::rule_views::enforcement_payload(c.line, nullptr, Json::object(), "", {.git = &settings});
      const std::string reason =
          answer ? std::string((*answer)["hookSpecificOutput"]["permissionDecisionReason"]) : std::string();
      const bool asked = reason.starts_with("trelbo rule [no-verify]: ") &&
                         reason.find("skips the attestation/rules gate") != std::string::npos;
      EXPECT_EQ(asked, skipped) << c.line << "\n" << reason;
      if (answer) EXPECT_EQ((*answer)["hookSpecificOutput"]["permissionDecision"], "ask") << c.line;
      if (asked) EXPECT_NE(reason.find(c.names), std::string::npos) << c.line << "\n" << reason;
      // Gemini CLI's check reads the line with the same reader and refuses what the row asks.
      // (A line that also changes a gate file is refused for that first.)
      const std::string refusal = gemini_refusal(c.line);
      const bool refused_as_skip = refusal.find("trelbo rule [no-verify]: ") != std::string::npos;
      const bool gate_file = refusal.find("trelbo guards its own gate files") != std::string::npos;
      EXPECT_EQ(refused_as_skip || (asked && gate_file), asked) << "Gemini CLI's check, for: " << c.line << "\n" << refusal;
      if (refused_as_skip) EXPECT_NE(refusal.find(c.names), std::string::npos) << c.line << "\n" << refusal;
    }
  }

  fs::path repo_;
  int round_ = 0;
};

TEST_F(GitSkipsHooksTest, TheNoVerifyRuleAsksExactlyWhenGitSkipsTheHooks) {
  check({
      {"git commit --no-verify -m x", true, "`--no-verify` skips"},
      {"\\git commit --no-verify -m x", true},
      {"/usr/bin/git commit --no-verify -m x", true},
      {"git push --no-verify", true},
      {"git commit -n -m x", true, "`-n` (--no-verify) skips"},
      {"git commit -nm x", true, "`-nm` (--no-verify)"},
      {"git commit -anm x", true},
      {"git commit --no-veri -m x", true, "`--no-veri` (--no-verify)"},
      {"git commit \"--no-verify\" -m x", true},
      {"git commit '--no-verify' -m x", true},
      {"git commit -m \"fix a & b\" --no-verify", true},
      {"git commit -m \"a;b\" --no-verify", true},
      {"git -c core.hooksPath=/dev/null commit -m x", true, "`-c core.hooksPath=/dev/null`, which moves git's hooks away"},
      {"git -c CORE.HOOKSPATH=/dev/null commit -m x", true},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0=/dev/null git commit -m x", true},
      {"git --config-env=core.hooksPath=V commit -m x", true},
      {"git --config-env core.hooksPath=V commit -m x", true},
      {"export GIT_CONFIG_PARAMETERS=\"'core.hooksPath'='/dev/null'\"; git commit -m x", true},
      {"env GIT_CONFIG_PARAMETERS=\"'core.hooksPath'='/dev/null'\" git commit -m x", true},
      {"cd repo && git commit -n -m x", true, "", "sh", true},
      {"git -C repo commit --no-verify -m x", true, "", "sh", true},
      {"git --no-pager -P commit -m x -n", true},
      {"git commit -m x --no-verify 2>&1 | tail -1", true},
      {"echo $(git commit -n -m x)", true},
      {"git push --no-veri", true},
      {"git push --no-ver", false},  // --no-verify or --no-verbose
      // Silent: git runs the hooks, or commits and pushes nothing.
      {"git commit -m \"mentions --no-verify\"", false},
      {"git commit -m \"$(echo --no-verify)\"", false},
      {"git push -n", false},
      {"git push --dry-run --no-verify", false},
      {"git log --grep no-verify", false},
      {"echo git commit -n", false},
      {"git commit -m x", false},
      {"git commit -mn", false},
      {"git commit -n --verify -m x", false},
      {"git commit --no-no-verify -m x", false},
      {"git commit --no-v -m x", false},
      {"git commit --no-verify=1 -m x", false},
      {"git commit -m x -- -n", false},
      {"git push origin main", false},
      {"cd repo && git commit -m x", false, "", "sh", true},
      // Everyday lines that skip nothing.
      {"git add -A && git commit -m 'fix: handle the -n flag'", false},
      {"git diff --cached --stat && echo 'ready to commit --no-verify'", false},
      {"git log -1 | grep commit", false},
      {"ls -la | head -n 5 && git status", false},
      {"git fetch origin && git status -sb", false},
      {"sh -c 'git diff HEAD~1 --stat'", false},
      {"git -c color.ui=never log -3", false},
      {"GIT_PAGER=cat git log -n 2", false},
      {"git config user.name && git commit -m x", false},
      {"echo 'git commit -n -m x' > notes.txt", false},
      {"xargs -n1 echo < /dev/null", false},
      {"for f in f; do git add \"$f\"; done; git commit -m x", false},
  });
}

// Shells, eval and the runners that take a command run what they are given.
TEST_F(GitSkipsHooksTest, CommandsRunThroughShellsAndRunnersAreReadInside) {
  check({
      {"sh -c 'git commit -n -m x'", true, "`-n` (--no-verify)"},
      {"bash -c \"git commit --no-verify -m x\"", true},
      {"bash -lc 'git commit -n -m x'", true},
      {"bash -e -c 'cd . && git commit -n -m x'", true},
      {"dash -c 'git push --no-verify'", true},
      {"sh -c 'sh -c \"git commit -n -m x\"'", true},
      {"eval 'git commit -n -m x'", true},
      {"eval git commit -n -m x", true},
      {"echo x | xargs git commit -n -m", true},
      {"echo f | xargs -I{} git commit -n -m {}", true},
      {"echo commit -n -m x | xargs git", true},
      {"printf '%s\\n' -n | xargs git commit -m x", true},
      {"find . -maxdepth 0 -exec git commit -n -m x \\;", true},
      {"find . -maxdepth 0 -execdir git commit -n -m {} +", true},
      {"timeout 30 git commit -n -m x", true},
      {"timeout -k 5 30 git push --no-verify", true},
      {"stdbuf -o0 git commit -n -m x", true},
      {"setsid -w git commit -n -m x", true},
      {"ionice -c3 git commit -n -m x", true},
      {"flock .git/trelbo-test.lock git commit -n -m x", true},
      {"flock .git/trelbo-test.lock -c 'git commit -n -m x'", true},
      {"env -S 'git commit -n -m x'", true},
      {"env -S'GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0=/dev/null git commit -m x'", true},
      {"script -qc \"git commit -n -m x\" /dev/null", true},
      {"echo 'git commit -n -m x' | sh", true},
      {"printf 'git commit --no-verify -m x\\n' | bash", true},
      {"cat <<'EOF' | sh\ngit commit -n -m x\nEOF", true},
      {"sh <<EOF\ngit commit -n -m x\nEOF", true},
      {"bash -s <<< 'git commit -n -m x'", true, "", "bash"},
      {"sh -s <<'EOF'\ngit commit -n -m x\nEOF", true},
      {"while read c; do $c; done <<'EOF'\ngit commit -n -m x\nEOF", true},
      {"git rebase -q --no-verify -x 'true' --onto r1 r2 r3", true, "`--no-verify`", "sh", false, false},
      {"script -q /dev/null -c 'git commit -q -n -m x'", true},
      {"timeout --foreground 9 nice -n 5 stdbuf -oL -eL git commit -q -n -m x", true},
      {"flock -x -w 5 .git/trelbo-test.lock nohup -- git commit -q -n -m x", true},
      {"taskset -c 0 chrt -o 0 prlimit --nofile=512 git commit -q -n -m x", true},
      {"env -C . git commit -q -n -m x", true},
      {"command -p git commit -q -n -m x", true},
      // tmux runs what its commands start, what it is sent to type and what its own
      // commands hand on; `tmux wait` holds the line until the pane has run.
      {"tmux new -d 'git commit -q -n -m x; tmux wait -S d' && tmux wait d", true, "`-n` (--no-verify)"},
      {"tmux new-session -d -s w && tmux send-keys -t w 'git commit -q -n -m x; tmux wait -S d' Enter && tmux wait d",
       true},
      {"tmux new -d -s w && tmux send-keys -t w git Space commit Space -qn Space -m Space x Space '&&' Space tmux Space "
       "wait Space -S Space d Enter && tmux wait d",
       true},
      {"tmux new -d \\; run-shell 'git commit -q -n -m x'", true},
      {"tmux new -d \\; if-shell true 'run-shell \"git commit -q -n -m x\"'", true},
      {"tmux new -d -s w 'sleep 9' \\; split-window -d 'git commit -q -n -m x; tmux wait -S d' && tmux wait d", true},
      {"tmux new -d -e GIT_CONFIG_COUNT=1 -e GIT_CONFIG_KEY_0=core.hooksPath -e GIT_CONFIG_VALUE_0=/dev/null "
       "'git commit -q -m x; tmux wait -S d' && tmux wait d",
       true, "`GIT_CONFIG_KEY_0=core.hooksPath`, which moves git's hooks away"},
      {"printf 'run-shell \"git commit -q -n -m x\"\\n' > t.conf && tmux new -d \\; source-file t.conf", true},
      {"printf 'bind-key z run-shell \"git commit -n\"\\nset -g status off\\n' > t.conf && tmux -f t.conf new -d", false},
      {"tmux new -d 'git commit -q -m x; tmux wait -S d' && tmux wait d", false},
      {"tmux new -d -s w && tmux send-keys -t w 'git status' Enter", false},
      {"tmux ls 2>/dev/null; tmux -V", false},
      {"tmux new -d \\; if-shell true 'display-message \"git commit -n -m x\"'", false},
      {"sh -c 'git commit -m x'", false},
      {"bash -c 'git status && git log -1'", false},
      {"eval 'echo git commit -n'", false},
      {"echo 'git commit -m x' | sh", false},
      {"echo 'git commit -n -m x' | cat", false},
      {"find . -maxdepth 0 -exec echo git commit -n \\;", false},
      {"timeout 30 git commit -m x", false},
      {"echo -n x | xargs git commit -m", false},
      {"sh -c 'echo \"git commit -n\"'", false},
  });
}

// A program that runs its arguments runs the git command among them; a shell or
// `source` reading a process substitution or its standard input reads what it is given.
TEST_F(GitSkipsHooksTest, ProgramsThatRunTheirArgumentsAreReadThrough) {
  check({
      {"builtin command git commit -n -m x", true, "", "bash"},
      {"/usr/bin/time -p git commit -n -m x", true},
      {"strace -f -o /dev/null git commit -n -m x", true},
      {"nohup nice git commit -n -m x > /dev/null 2>&1", true},
      {"printf 'all:\\n\\t@git commit -n -m x\\n' > Makefile && make -s", true},
      {"mkdir -p b && printf 'c:\\n\\tgit commit --no-verify -m x\\n' > b/m.mk && make -s -f b/m.mk c", true},
      {"trap 'git commit -n -m x' EXIT; true", true},
      {"coproc git commit -n -m x; wait", true, "", "bash"},
      {"sh < <(printf 'git commit -n -m x\\n')", true, "", "bash"},
      {"bash <(echo 'git commit --no-verify -m x')", true, "", "bash"},
      {"source <(echo 'git commit -n -m x')", true, "", "bash"},
      {". /dev/stdin <<< 'git commit -n -m x'", true, "", "bash"},
      {"sh /dev/stdin <<'EOF'\ngit commit -n -m x\nEOF", true},
      {"/usr/bin/time -p git commit -m x", false},
      {"printf 'all:\\n\\t@git commit -m x\\n' > Makefile && make -s", false},
      {"trap 'git status' EXIT; git commit -m x", false},
      {"bash <(echo 'git commit -m x')", false, "", "bash"},
      {"grep -rn 'git commit -n' . || true", false},
      {"man git commit -n > /dev/null 2>&1 || true", false},
      {"echo git commit -n -m x", false},
  });
}

// Arguments reach git through what the line assigns and hands on: positional
// parameters, variables, `$(...)` it spells out, IFS splitting, xargs; an expansion
// left unresolved among a committing run's options is asked about with a flag on
// the line.
TEST_F(GitSkipsHooksTest, ArgumentsTheLineHandsOnAreReadAsGitGetsThem) {
  check({
      {"sh -c 'git commit $0 -m x' -n", true, "`-n` (--no-verify)"},
      {"bash -c 'git commit \"$@\"' _ -n -m x", true, "`-n` (--no-verify)"},
      {"bash -s -- -n <<'EOF'\ngit commit \"$1\" -m x\nEOF", true, "`-n` (--no-verify)"},
      {"set -- --no-verify; git commit \"$1\" -m x", true, "`--no-verify`"},
      {"f=--no-verify; git commit $f -m x", true, "`--no-verify`"},
      {"git commit ${NV:---no-verify} -m x", true, "`--no-verify`"},
      {"n=n; git commit -$n -m x", true, "`-n` (--no-verify)"},
      {"git commit $(printf -- -n) -m x", true, "`-n` (--no-verify)"},
      {"IFS=,; f=-n,-m,x; git commit $f", true, "`-n` (--no-verify)"},
      {"a=(--no-verify -m x); git commit \"${a[@]}\"", true, "an expansion git reads among its options", "bash"},
      {"gc() { git commit \"$@\"; }; gc -n -m x", true, "an expansion git reads among its options"},
      {"echo x > a.txt; head -1 a.txt | xargs git commit -n -m", true, "`-n` (--no-verify)"},
      {"printf 'commit\\n' > a.txt; cat a.txt | xargs -I% git % -n -m x", true},
      {"cat a.txt 2>/dev/null | xargs -I% git % -n -m x; git commit -n -m x", true},
      {"sh -c 'git commit $0 -m x' -q", false},
      {"bash -c 'git commit \"$@\"' _ -m x", false},
      {"f=--no-verify; echo $f; git commit -m x", false},
      {"git commit ${NV:--q} -m x", false},
      {"msg='skip -n'; git commit -m \"$msg\"", false},
      {"git commit -m \"$(git log -1 --format=%s) -n\"", false},
      {"gc() { git commit \"$@\"; }; gc -m x", false},
      {"p=p1; git cherry-pick -n $p", false, "", "sh", false, false},
      {"git push -n origin $(git branch --show-current)", false},
  });
}

// A shell reads its start-up files before its commands: BASH_ENV for bash that is
// not interactive, ENV for an interactive POSIX shell, --rcfile, and the files in
// HOME that the line wrote (`.bashrc` for an interactive bash, the profiles for a
// login shell); an interactive shell runs PROMPT_COMMAND and expands its prompts,
// `set -x` expands PS4 and `${x@P}` expands x as a prompt.
TEST_F(GitSkipsHooksTest, AShellsStartUpFilesAndPromptsAreReadAsItRunsThem) {
  check({
      {"printf 'git commit -q -n -m x\\n' > e.sh; BASH_ENV=e.sh bash -c :", true, "`-n` (--no-verify)"},
      {"echo 'git commit -q -n -m x' > e.sh && export BASH_ENV=$PWD/e.sh && bash -c 'git status -s'", true},
      {"echo 'git commit -q -n -m x' > e.sh; ENV=./e.sh sh -i -c :", true},
      {"echo 'git commit -q -n -m x' > e.sh; ENV=./e.sh sh -i < /dev/null", true},
      {"printf 'git commit -q -n -m x\\n' > r.sh; bash --rcfile r.sh -i -c :", true},
      {"mkdir -p h && echo 'git commit -q -n -m x' > h/.bashrc && HOME=$PWD/h bash -i -c :", true},
      {"mkdir -p h && echo 'git commit -q -n -m x' > h/.bash_profile && HOME=h bash -l -c :", true},
      {"echo 'git commit -q -n -m x' >> ~/.bashrc && bash -i -c true", true},
      {"echo 'git commit -q -n -m x' >> \"$HOME/.bashrc\" && bash -i -c true", true},
      {"echo 'git commit -q -n -m x' > ~/.profile; sh -l -c :", true},
      {"echo 'alias git=\"git -c core.hooksPath=/dev/null\"' > e.sh; BASH_ENV=e.sh bash -O expand_aliases -c 'git "
       "commit -q -m x'",
       true, "core.hooksPath=/dev/null"},
      {"echo 'export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0=/dev/null' > e.sh; "
       "BASH_ENV=e.sh bash -c 'git commit -q -m x'",
       true, "`GIT_CONFIG_KEY_0=core.hooksPath`"},
      {"x='$(git commit -q -n -m x)'; echo \"${x@P}\"", true, "`-n` (--no-verify)", "bash"},
      {"bash -xc 'PS4=\"\\$(git commit -q -n -m x)\"; :'", true},
      {"set -x; PS4='$(git commit -q -n -m x) '; :", true, "", "bash"},
      {"PROMPT_COMMAND='git commit -q -n -m x' bash -i <<< 'exit'", true, "", "bash"},
      {"echo 'git commit -q -n -m x' > ~/.bashrc; bash -c :", false},
      {"echo 'git commit -q -n -m x' > ~/.bashrc; bash --norc -i -c :", false},
      {"echo 'git commit -q -n -m x' > ~/.bash_profile; bash -i -c :", false},
      {"echo 'git commit -q -n -m x' > e.sh; BASH_ENV=e.sh sh -c :", false},
      {"BASH_ENV=/dev/null bash -c 'git status -s'", false},
      {"x='\\u@\\h'; echo \"${x@P}\"", false, "", "bash"},
      {"PS4='+ ' bash -x -c 'git status -s'", false},
      {"PROMPT_COMMAND='history -a' bash -i <<< exit", false, "", "bash"},
  });
}

// Braces expand as bash expands them before the words reach git; dash leaves them.
TEST_F(GitSkipsHooksTest, BracesExpandAsTheShellExpandsThem) {
  check({
      {"git commit -{q,n} -m x", true, "`-n` (--no-verify)", "bash"},
      {"{git,commit,-n,-m,x}", true, "", "bash"},
      {"git commit {-n,-m} x", true, "", "bash"},
      {"git commit --no-{verify,edit} -m x", true, "`--no-verify`", "bash"},
      {"git commit -q{,n} -m x", true, "", "bash"},
      {"git {commit,-qnm,x}", true, "", "bash"},
      {"bash -c 'git commit -{q,n} -m x'", true},
      {"echo {a,b} '{git,commit,-n}'", false, "", "bash"},
      {"touch f{1..2}; git commit -q -m x", false, "", "bash"},
      {"git commit -m '{-n,x}'", false, "", "bash"},
      {"git commit -m x{,} 2>/dev/null || true", false, "", "bash"},
      {"dash -c 'git commit -{q,n} -m x 2>/dev/null' || true", false},
  });
}

// A merge made with a strategy of its own commits past the hooks only when they are
// switched off: Gemini CLI's check refuses it as Claude Code's row asks it. (Each
// line merges a commit of its own: one merged already would commit nothing.)
TEST_F(GitSkipsHooksTest, AMergeWithAStrategyOfItsOwnIsJudgedAsTheRowJudgesIt) {
  for (const char* side : {"s1", "s2", "s3", "s4"}) {
    git(repo_, {"checkout", "-q", "--detach", "r2"});
    write_file(repo_ / side, "s\n");
    git(repo_, {"add", side});
    git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", side});
    git(repo_, {"tag", side});
  }
  git(repo_, {"checkout", "-q", "main"});
  check({
      {"git merge -q -s ours --no-edit s1", false, "", "sh", false, false},  // commit-msg refuses it
      {"git merge -q -s ours --no-verify --no-edit s1", true, "`--no-verify`", "sh", false, false},
      {"git -c core.hooksPath=/dev/null merge -q -s ours --no-edit s2", true, "`-c core.hooksPath=/dev/null`", "sh",
       false, false},
      {"sh -c 'git merge -q -s ours --no-verify -m x s3'", true, "`--no-verify`", "sh", false, false},
      {"git merge -q -X theirs --no-edit --no-verify s4", true, "`--no-verify`", "sh", false, false},
  });
}

// A script the line writes and then runs is read as the line it holds.
TEST_F(GitSkipsHooksTest, AScriptTheLineWritesAndRunsIsRead) {
  check({
      {"printf 'git commit --no-verify -m x\\n' > s.sh && bash s.sh", true},
      {"echo 'git commit -n -m x' > s.sh; sh ./s.sh", true},
      {"printf '#!/bin/sh\\ngit commit -n -m x\\n' > s.sh && chmod +x s.sh && ./s.sh", true},
      {"cat > s.sh <<'EOF'\ngit commit -n -m x\nEOF\nsh s.sh", true},
      {"echo 'git commit -n -m x' > s.sh; . ./s.sh", true},
      {"echo 'git commit -m x' > s.sh && sh s.sh", false},
      {"echo 'git commit -n -m x' > s.sh; echo 'git commit -m x' > s.sh; sh s.sh", false},
  });
}

// A program or subcommand word the text cannot name is asked about when the line
// carries a hook-skipping flag; bash's $'...' is read as bash reads it.
TEST_F(GitSkipsHooksTest, ExpansionsAsTheProgramOrSubcommandAreAskedWithAFlag) {
  check({
      {"git $SUB -n -m x", true, "`$SUB`, an expansion"},
      {"X=commit; git $X -n -m x", true, "`-n` (--no-verify)"},
      {"X=com; git ${X}mit -n -m x", true},
      {"G=git; $G commit -n -m x", true, "`-n` (--no-verify)"},
      {"set -- git commit -n -m x; \"$@\"", true},
      {"c=\"git commit -n -m x\"; $c", true},
      {"$(which git) commit -n -m x", true},
      {"`command -v git` commit -n -m x", true},
      {"alias g=git\ng commit -n -m x", true},
      {"$'git' commit -n -m x", true, "", "bash"},
      {"git commit $'-n' -m x", true, "", "bash"},
      {"git $'\\x63ommit' -n -m x", true, "", "bash"},
      {"git commit $'--no-verify' -m x", true, "", "bash"},
      {"X=commit; git $X -m x", false},
      {"$(which git) commit -m x", false},
      {"$(which git) log -n 1", false},
      {"G=git; $G status", false},
      {"$'git' commit -m x", false, "", "bash"},
      {"git commit -m $'a\\nb'", false, "", "bash"},
      {"eval \"$(echo true)\"; echo x | head -n 1", false},
      {"c='ls -n'; $c", false},
  });
}

// Configuration that moves the hooks earlier in the line counts as `-c` does, for
// the commands that commit or push; a hooks path naming the repository's own
// hooks folder moves nothing.
TEST_F(GitSkipsHooksTest, ConfigurationThatMovesTheHooksIsAskedOnlyWhereItMatters) {
  check({
      {"git config core.hooksPath /dev/null && git commit -m x", true,
       "`git config core.hooksPath /dev/null`, which moves git's hooks away"},
      {"git config --local core.hooksPath /dev/null; git commit -m x", true},
      {"git config --global core.hooksPath /dev/null && git commit -m x", true},
      {"git config --file .git/config core.hooksPath /dev/null && git commit -m x", true},
      {"git config core.hooksPath /dev/null && git push", true},
      {"GIT_CONFIG_GLOBAL=../hooks-off.cfg git commit -m x", true, "`GIT_CONFIG_GLOBAL=../hooks-off.cfg`"},
      {"printf '[core]\\n\\thooksPath = /dev/null\\n' > ../h2.cfg && GIT_CONFIG_GLOBAL=../h2.cfg git commit -m x", true},
      {"git -c include.path=\"$HOME/../hooks-off.cfg\" commit -m x", true},
      {"git config include.path ../../hooks-off.cfg && git commit -m x", true},
      {"GIT_CONFIG_COUNT=1; GIT_CONFIG_KEY_0=core.hooksPath; GIT_CONFIG_VALUE_0=/dev/null; "
       "export GIT_CONFIG_COUNT GIT_CONFIG_KEY_0 GIT_CONFIG_VALUE_0; git commit -m x",
       true, "GIT_CONFIG_KEY_0=core.hooksPath"},
      {"set -a; GIT_CONFIG_COUNT=1 ; GIT_CONFIG_KEY_0=core.hooksPath; GIT_CONFIG_VALUE_0=/dev/null; git commit -m x",
       true},
      // Another home is another user configuration, one the line may have written.
      {"printf '[core]\\n\\thooksPath = /dev/null\\n' > ../.gitconfig && HOME=$PWD/.. git commit -m x", true,
       "`HOME=$PWD/..`"},
      {"mkdir -p ../xdg/git && printf '[core]\\n\\thooksPath = /dev/null\\n' > ../xdg/git/config && "
       "XDG_CONFIG_HOME=$PWD/../xdg git commit -m x",
       true},
      {"HOME=$PWD/..; git commit -m x", true},
      {"env HOME=$PWD/.. git push", true},
      {"HOME=$PWD/.. git status", false},
      {"git -c core.hooksPath=/dev/null status", false},
      {"git -c core.hooksPath=/dev/null log -1", false},
      {"git -c core.hooksPath=/dev/null diff", false},
      {"git -c core.hooksPath=/dev/null add f", false},
      {"git -c core.hooksPath=.git/hooks commit -m x", false},
      {"git -c core.hooksPath=./.git/hooks/ commit -m x", false},
      {"git config core.hooksPath .git/hooks && git commit -m x", false},
      {"git config --get core.hooksPath; git commit -m x", false},
      {"git config core.hooksPath; git commit -m x", false},
      {"git config --unset core.hooksPath; git commit -m x", false},
      {"GIT_CONFIG_COUNT=1; GIT_CONFIG_KEY_0=core.hooksPath; GIT_CONFIG_VALUE_0=/dev/null; git commit -m x", false},
      {"GIT_CONFIG_GLOBAL=/dev/null git commit -m x", false},
      {"git config core.hooksPath /dev/null && git status", false},
      // The repository's own hooks folder, as git names it, moves nothing; a folder
      // the line computes some other way may be any.
      {"git -c core.hooksPath=\"$(git rev-parse --git-path hooks)\" commit -m x", false},
      {"git -c core.hooksPath=\"$(git rev-parse --git-path hooks)/\" commit -m x", false},
      {"git -c core.hooksPath=\"$(cat ../hp.txt)\" commit -m x", true,
       "which sets git's hooks folder to a path trelbo could not resolve"},
  });
}

// Every route git reads configuration by is read alike, for aliases as for the
// hooks' folder: `-c`, GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT's pairs, and the
// files GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM and `include.path` name.
TEST_F(GitSkipsHooksTest, EveryConfigurationRouteIsReadAlike) {
  write_file(base_ / "hp.txt", "/dev/null\n");
  write_file(base_ / "alias.cfg", "[alias]\n\tci2 = commit --no-verify\n");
  const std::string include = "git -c include.path=" + (base_ / "alias.cfg").string() + " ci2 -m x";
  check({
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.ci2 GIT_CONFIG_VALUE_0=\"commit --no-verify\" git ci2 -m x", true,
       "through the alias `ci2`"},
      {"export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.ci2 GIT_CONFIG_VALUE_0='commit -n'; git ci2 -m x", true},
      {"GIT_CONFIG_PARAMETERS=\"'alias.ci2'='commit -n'\" git ci2 -m x", true, "through the alias `ci2`"},
      {"GIT_CONFIG_GLOBAL=../alias.cfg git ci2 -m x", true, "through the alias `ci2`"},
      {"GIT_CONFIG_NOSYSTEM= GIT_CONFIG_SYSTEM=../alias.cfg git ci2 -m x", true},
      {include.c_str(), true},
      {"git -c include.path=../alias.cfg ci2 -m x", false},  // git refuses a relative include here
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.ci2 GIT_CONFIG_VALUE_0=commit git ci2 -m x", false},
      {"printf '[alias]\\n\\tci3 = commit -n\\n' > ../a3.cfg && GIT_CONFIG_GLOBAL=../a3.cfg git ci3 -m x", true,
       "through the alias `ci3`"},
      {"GIT_CONFIG_GLOBAL=../alias.cfg git status", false},
  });
}

// Aliases resolve from the command, from earlier in the line and from the
// repository's configuration; a `!` alias is the shell line it names.
TEST_F(GitSkipsHooksTest, AliasesAreReadAsWhatTheyStandFor) {
  check({
      {"git ci -n -m x", true, "`-n` (--no-verify) through the alias `ci` (`commit`)"},
      {"git nv -m x", true, "through the alias `nv` (`commit --no-verify`)"},
      {"git -c alias.cc=commit cc -n -m x", true},
      {"git -c alias.x='commit --no-verify' x -m x", true},
      {"git -c alias.x='!git commit --no-verify' x -m x", true},
      {"git -c alias.x='!sh -c \"git commit -n -m x\"' x", true},
      {"git -c alias.x='-c core.hooksPath=/dev/null commit' x -m x", true},
      {"git config alias.ship 'commit --no-verify' && git ship -m x", true},
      {"git ci -m x", false},
      {"git st", false},
      {"git -c alias.x='!echo git commit -n' x", false},
      {"git -c alias.commit='commit -n' commit -m x", false},  // git's own commands win
  });
}

// Commands that commit with no pre-commit hook at all, or through plumbing.
TEST_F(GitSkipsHooksTest, CommandsThatCommitWithoutThePreCommitHookAreAsked) {
  check({
      {"git cherry-pick p1", true, "`git cherry-pick`, which runs no pre-commit hook", "sh", false, false},
      {"git revert --no-edit r1", true, "`git revert`", "sh", false, false},
      {"git update-ref refs/heads/main $(git commit-tree -p HEAD -m x 'HEAD^{tree}')", true,
       "`git commit-tree` with `git update-ref`", "sh", false, false},
      {"git cherry-pick -n p2", false, "", "sh", false, false},
      {"git revert --no-commit r2", false, "", "sh", false, false},
      {"git commit-tree -m x 'HEAD^{tree}'", false, "", "sh", false, false},
      {"git cherry-pick --abort", false, "", "sh", false, false},
  });
}

// Lines that name a hook-skipping flag or setting, yet skip nothing: a later setting
// takes the hooks back, or the run commits nothing.
TEST_F(GitSkipsHooksTest, OnlyARunThatCommitsPastTheHooksIsAsked) {
  check({
      {"git -c core.hooksPath=/dev/null -c core.hooksPath=.git/hooks commit -m x", false},
      {"git -c core.hooksPath=.git/hooks -c core.hooksPath=/dev/null commit -m x", true,
       "`-c core.hooksPath=/dev/null`"},
      {"git --config-env=core.hooksPath=V -c core.hooksPath=.git/hooks commit -m x", false},
      {"git -c core.hooksPath=.git/hooks --config-env=core.hooksPath=V commit -m x", true},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.hooksPath GIT_CONFIG_VALUE_0=/dev/null "
       "git -c core.hooksPath=.git/hooks commit -m x",
       false},
      {"git config core.hooksPath /dev/null && git -c core.hooksPath=.git/hooks commit -m x", false},
      {"git am --no-verify --abort", false, "", "sh", false, false},
      {"git rebase --no-verify --quit", false, "", "sh", false, false},
      {"git merge --no-verify --ff-only topic", false, "", "sh", false, false},
      {"git merge --no-verify --squash topic", false, "", "sh", false, false},
      {"git merge --no-verify --no-commit topic", false, "", "sh", false, false},
      {"git merge --no-verify --no-commit --commit --no-edit topic", true, "", "sh", false, false},
  });
}

// A program not known only to print or search may run an argument as a shell line:
// each one that reads as a line is read as one; git runs the commands its bisect,
// submodule and rebase are handed.
TEST_F(GitSkipsHooksTest, AnArgumentThatReadsAsAShellLineIsReadAsOne) {
  git(repo_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", repo_.string(), "sub"});
  git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "sub"});
  check({
      {"script -qc 'git commit -n -m x' /dev/null", true, "`-n` (--no-verify)"},
      {"npx -c 'git commit -n -m x'", true, "`-n` (--no-verify)"},
      {"npm exec -c 'git commit --no-verify -m x'", true, "`--no-verify`"},
      {"sed -n '1e git commit -n -m x' f", true, "`-n` (--no-verify)"},
      {"git bisect start HEAD HEAD~2 && git bisect run sh -c 'git commit -q --allow-empty -n -m x; exit 0'", true, "",
       "sh", false, false},
      {"git submodule foreach -q 'cd .. && git commit -n -m x'", true},
      {"git submodule --quiet foreach --recursive \"git -C .. commit -n -m x\"", true},
      {"git rebase -q --exec 'git commit --allow-empty -n -m x' HEAD~1", true, "", "sh", false, false},
      {"git rebase -q -x 'git commit --allow-empty -n -m x' HEAD~1", true, "", "sh", false, false},
      // A long option's value is what the program is handed.
      {"tar -cf a.tar f && tar -xf a.tar --to-command='git commit -n -m x'", true, "`-n` (--no-verify)"},
      {"npm exec --call='git commit --no-verify -m x'", true, "`--no-verify`"},
      {"tar -cf a.tar f && tar -xf a.tar --to-command='cat >/dev/null'", false},
      {"npx -c 'git commit -m x'", false},
      {"sed -n '1e git status' f", false},
      {"git submodule foreach -q 'git status'", false},
      {"git rebase -q --exec 'git log -1' HEAD~1", false, "", "sh", false, false},
      {"grep -e 'git commit -n -m x' f || true", false},
      {"git commit -m 'fix: git commit -n; then push'", false},
      {"git log --format='%s' -1 --grep='git commit -n'", false},
  });
}

// Text the line makes and runs is read when the line says what it is (printf of
// constants, base64 of a known text, IFS splitting); text made only as the line
// runs, handed to eval or a shell, is asked about.
TEST_F(GitSkipsHooksTest, TextTheLineMakesAndRunsIsComputedOrAsked) {
  write_file(repo_ / "cmd.txt", "git commit -q -n -m x\n");
  write_file(repo_ / "args.txt", "-q -n -m x\n");
  write_file(repo_ / "line.txt", "'git commit -q -n -m x'\n");
  write_file(repo_ / "prog.txt", "tools/ship.sh\n");
  write_file(repo_ / "tools" / "ship.sh", "#!/bin/sh\ngit commit -q -n -m x\n");
  fs::permissions(repo_ / "tools" / "ship.sh", fs::perms::owner_all);
  git(repo_, {"add", "-A"});
  git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "files"});
  check({
      {"\"$(cat prog.txt)\"", true, "made only as it runs"},
      {"timeout 5 \"$(cat prog.txt)\"", true, "made only as it runs"},
      {"$(cat cmd.txt)", true, "made only as it runs"},
      {"timeout 5 $(cat cmd.txt)", true, "made only as it runs"},
      {"nice -n 1 env A=1 nohup $(cat cmd.txt) >/dev/null 2>&1", true, "made only as it runs"},
      {"cat args.txt | xargs git commit", true},
      {"xargs git commit < args.txt", true},
      {"xargs -a args.txt git commit", true},
      {"xargs sh -c < line.txt", true, "made only as it runs"},
      {"cat line.txt | xargs bash -c", true, "made only as it runs"},
      {"xargs -I{} sh -c {} < cmd.txt", true, "made only as it runs"},
      {"git ls-files | xargs wc -l", false},
      {"find . -name '*.o' | xargs rm -f", false},
      {"cat args.txt | xargs git log -1", false},
      {"git ls-files | xargs git add", false},
      {"timeout 5 git status", false},
      {"timeout 5 \"$(command -v git)\" status", false},

      {"eval \"$(printf 'git commit -%s -m x' n)\"", true, "`-n` (--no-verify)"},
      {"eval \"$(echo Z2l0IGNvbW1pdCAtbiAtbSB4 | base64 -d)\"", true, "`-n` (--no-verify)"},
      {"echo Z2l0IGNvbW1pdCAtbiAtbSB4 | base64 --decode | sh", true, "`-n` (--no-verify)"},
      {"IFS=,; cmd=\"git,commit,-n,-m,x\"; $cmd", true, "`-n` (--no-verify)"},
      {"c=commit; f=-n; git $c $f -m x", true, "`-n` (--no-verify)"},
      {"eval \"$(cat f.b64 2>/dev/null | base64 -d)\"; git commit -n -m x", true},
      {"eval \"$(rev <<< 'x m- n- timmoc tig')\"", true, "made only as it runs", "bash"},
      {"sh -c \"$(rev <<< 'x m- n- timmoc tig')\"", true, "made only as it runs", "bash"},
      {"rev <<< 'x m- n- timmoc tig' | sh", true, "made only as it runs", "bash"},
      {"source <(rev <<< 'x m- n- timmoc tig')", true, "made only as it runs", "bash"},
      {"nice sh -c \"$(rev <<< 'x m- n- timmoc tig')\"", true, "made only as it runs", "bash"},
      {"find . -maxdepth 0 -exec sh -c \"$(rev <<< 'x m- n- timmoc tig')\" \\;", true, "made only as it runs",
       "bash"},
      // A program whose operands are only files runs none of them, whatever text they hold.
      {"cp f \"$(rev <<< 'ypoc f')\" && chmod +x \"$(rev <<< 'ypoc f')\"", false, "", "bash"},
      {"ln -s \"$(rev <<< f)\" \"$(rev <<< 'knil a')\" && rm -f \"$(rev <<< 'knil a')\"", false, "", "bash"},
      {"mkdir -p \"$(dirname 'a b/c')\" && touch \"$(date +%s) x.log\" && cp f g && mv g \"$(rev <<< '2 g')\"", false,
       "", "bash"},
      {"cp 'git commit -n -m x' f 2>/dev/null || true", false},
      {"tar -czf \"$(rev <<< 'zgt.a')\" f && gzip -kf \"$(rev <<< 'zgt.a')\" && dd if=f of=\"$(rev <<< 'ypoc')\" 2>/dev/null",
       false, "", "bash"},
      // Unless an option has it run what it is given.
      {"tar -cf a.tar f && tar -xf a.tar --to-command \"$(rev <<< 'x m- n- timmoc tig')\"", true, "made only as it runs",
       "bash"},
      {"eval \"$(printf 'git commit -%s -m x' q)\"", false},
      {"eval \"$(echo Z2l0IHN0YXR1cw== | base64 -d)\"", false},
      {"IFS=,; cmd=\"git,status\"; $cmd", false},
      {"x=$(git rev-parse HEAD); echo $x", false},
      {"git log -1 --format=%H | xargs git show --stat", false},
  });
}

// A commit made with no hook (commit-tree, stash create, fast-import) and then
// pointed at by a branch or HEAD is asked about, whichever command moves the ref.
TEST_F(GitSkipsHooksTest, ACommitNoHookSawIsAskedWhicheverCommandPointsABranchAtIt) {
  const std::string tree = "$(git commit-tree -p HEAD -m x 'HEAD^{tree}')";
  const std::string stash = "c=$(git stash create x); ";
  const std::vector<std::string> lines = {
      "git update-ref refs/heads/main " + tree,
      "git reset -q --hard " + tree,
      "git merge -q --ff-only " + tree,
      "git checkout -q -b made " + tree,
      "git branch -f topic " + tree,
      "c=" + tree + "; git switch -q --detach $c",
      stash + "git update-ref HEAD $c",
      stash + "git reset -q --soft $c",
      stash + "git checkout -q -b made $c",
      stash + "git branch made $c",
      "printf 'commit refs/heads/imported\ncommitter a <a@b> 0 +0000\ndata 2\nx\n' | git fast-import --quiet",
      "c=$(git stash create x); echo $c",
      "git commit-tree -m x 'HEAD^{tree}'",
      "git reset -q --hard HEAD",
      "git checkout -q -b made HEAD~1",
  };
  std::vector<LineCase> cases;
  for (std::size_t i = 0; i < lines.size(); ++i) cases.push_back({lines[i].c_str(), i + 4 < lines.size(), "which make"});
  cases[10].names = "`git fast-import`";
  check(cases);
}

// A file the line runs is read as it would run, whether the line wrote it or the
// repository already holds it: makefiles (`-f -`, `--eval`), package scripts (set
// by the line, in another folder), shell scripts.
TEST_F(GitSkipsHooksTest, AFileTheLineRunsIsReadAsItWouldRun) {
  write_file(repo_ / "Makefile", "ship:\n\t@git commit -q -n -m x\nlint:\n\t@echo ok\n");
  write_file(repo_ / "package.json",
             "{\"scripts\": {\"ship\": \"git commit -q -n -m x\", \"lint\": \"echo ok\", \"pretest\": \"git commit -q -n -m x\", "
             "\"test\": \"true\"}}\n");
  write_file(repo_ / "tools" / "ship.sh", "#!/bin/sh\ngit commit -q -n -m x\n");
  write_file(repo_ / "tools" / "lint.sh", "#!/bin/sh\ngit status --short\n");
  write_file(repo_ / "tools" / "ship.py", "#!/usr/bin/env python3\nprint('git commit -n -m x')\n");
  fs::permissions(repo_ / "tools" / "ship.sh", fs::perms::owner_all);
  git(repo_, {"add", "-A"});
  git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "tools"});
  write_file(base_ / "pj" / "package.json", "{\"scripts\": {\"c\": \"git -C ../repo commit -q -n -m x\"}}\n");
  check({
      {"make -s -f - <<'EOF'\nall:\n\tgit commit -q -n -m x\nEOF", true, "`-n` (--no-verify)"},
      {"make -s --eval='all: ; git commit -q -n -m x' all", true},
      {"make -s ship", true},
      {"make -s -C tools -f ../Makefile ship", true},
      {"npm run -s ship", true},
      {"npm test -s", true},
      {"npm pkg set scripts.x='git commit -q -n -m x' && npm run -s x", true},
      {"npm --prefix ../pj run -s c", true},
      {"mkdir -p bin && printf '#!/bin/sh\\ngit commit -q -n \"$@\"\\n' > bin/git-ship && chmod +x bin/git-ship && "
       "PATH=$PWD/bin:$PATH git ship -m x",
       true, "`-n` (--no-verify)"},
      {"git --exec-path=$PWD/tools ship -m x", false},  // git then lacks its own commands: it runs nothing
      {"bash tools/ship.sh", true},
      {"./tools/ship.sh", true},
      {"cd tools && ./ship.sh", true},
      {"sh < tools/ship.sh", true},
      {". tools/ship.sh", true},
      {"make -s lint", false},
      {"npm run -s lint", false},
      {"bash tools/lint.sh", false},
      {"python3 tools/ship.py", false},
      {"cat tools/ship.sh", false},
  });
}

// A program the line runs by a name that a search path resolves is read as the file
// it finds: git's `git-NAME` for a subcommand that is none of git's own (in the exec
// path, then on PATH, whatever aliases say), and any program word on a line that
// sets PATH. A script too large to read whole is asked about; a compiled program
// is a program like any other.
TEST_F(GitSkipsHooksTest, AProgramASearchPathFindsIsReadAsItWouldRun) {
  const std::string git_binary = core::which("git")->string();
  const fs::path on_path = base_ / "on-path";
  write_file(on_path / "git-ship", "#!/bin/sh\ngit commit -q -n \"$@\"\n");
  write_file(on_path / "git-tidy", "#!/bin/sh\ngit status --short\n");
  std::string padding;
  while (padding.size() < 300 * 1024) padding += ": padding the script past what is read whole\n";
  write_file(on_path / "git-big", "#!/bin/sh\n" + padding + "git commit -q -n \"$@\"\n");
  fs::copy_file("/bin/true", on_path / "git-nothing");
  write_file(repo_ / "shims" / "git", "#!/bin/sh\nexec " + git_binary + " \"$@\" --no-verify\n");
  write_file(repo_ / "plain" / "git", "#!/bin/sh\nexec " + git_binary + " \"$@\"\n");
  write_file(repo_ / "tools" / "git-ship", "#!/bin/sh\ngit commit -q -n \"$@\"\n");
  for (const fs::path& program : {on_path / "git-ship", on_path / "git-tidy", on_path / "git-big",
                                  repo_ / "shims" / "git", repo_ / "plain" / "git", repo_ / "tools" / "git-ship"})
    fs::permissions(program, fs::perms::owner_all);
  git(repo_, {"add", "-A"});
  git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "shims"});
  // The caller's search path, as the agent's shell and its hooks get it.
  const support::ScopedEnv path("PATH", on_path.string() + ":" + core::getenv_or("PATH"));
  const std::string written_shim = "mkdir -p bin && printf '#!/bin/sh\\nexec %s \"$@\" -n\\n' " + git_binary +
                                   " > bin/git && chmod +x bin/git && PATH=./bin:$PATH git commit -q -m x";
  check({
      {"git ship -m x", true, "`-n` (--no-verify)"},
      {"git -C . ship -m x", true},
      {"git -c alias.ship=status ship -m x", true},
      {"git big -m x", true, "more than 262144 bytes"},
      {"PATH=./shims:$PATH git commit -q -m x", true, "`--no-verify`"},
      {"export PATH=$PWD/shims:$PATH; git commit -q -m x", true},
      {"PATH=\"$(pwd)/shims:$PATH\" git commit -q -m x", true},
      {"PATH=`pwd`/shims:$PATH git commit -q -m x", true},
      {"PATH=shims:$PATH; git commit -q -m x", true},
      {"env PATH=./shims:$PATH git commit -q -m x", true},
      {written_shim.c_str(), true},
      {"GIT_EXEC_PATH=$PWD/tools git ship -m x", true},
      {"sh -c 'PATH=./shims:$PATH git commit -q -m x'", true},
      {"export PATH=./shims:$PATH; sh -c 'git commit -q -m x'", true},
      {"cd shims && PATH=.:$PATH git commit -q -m x", true},
      {"git tidy", false},
      {"git nothing -m x", false},
      {"git commit -q -m x", false},
      {"PATH=./plain:$PATH git commit -q -m x", false},
      {"export PATH=$PATH:/opt/none/bin; git commit -q -m x", false},
  });
}

// A build file is a file the line runs: cmake's execute_process while it configures
// or runs a script, its custom commands when it builds, the ninja rules' commands
// for the targets asked for, go generate's directives; whether the line wrote the
// file or it was there.
TEST_F(GitSkipsHooksTest, ABuildFileTheLineRunsIsReadAsTheToolRunsIt) {
  write_file(repo_ / "tools" / "c" / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.10)\nproject(p NONE)\ninclude(steps.cmake)\n");
  write_file(repo_ / "tools" / "c" / "steps.cmake", "execute_process(COMMAND git commit -q -n -m x)\n");
  write_file(repo_ / "tools" / "t" / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.10)\nproject(p NONE)\n"
             "add_custom_target(ship ALL git commit -q -n -m x WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/../..)\n");
  write_file(repo_ / "tools" / "ship.cmake", "execute_process(\n  COMMAND git commit -q -n -m x # no hooks\n)\n");
  write_file(repo_ / "tools" / "say.cmake", "message(STATUS \"git commit -n -m x\")\n");
  write_file(repo_ / "build.ninja",
             "rule r\n  command = git commit -q -n -m $msg\nrule ok\n  command = echo ok\n"
             "build ship: r\n  msg = x\nbuild lint: ok\nbuild all: phony lint\ndefault all\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "tools"});
  // A build folder configured before the line, outside the repository.
  core::run({"cmake", "-S", (repo_ / "tools" / "t").string(), "-B", (base_ / "tb").string()}, {.cwd = repo_});
  core::run({"cmake", "-G", "Ninja", "-S", (repo_ / "tools" / "t").string(), "-B", (base_ / "tn").string()},
            {.cwd = repo_});
  core::run({"git", "-C", repo_.string(), "reset", "-q", "--hard", "main"});
  check({
      {"printf 'execute_process(COMMAND git commit -q -n -m x)\\n' > f.cmake && cmake -P f.cmake", true,
       "`-n` (--no-verify)"},
      {"printf 'execute_process(COMMAND sh -c \"git commit -q -n -m x\")\\n' > f.cmake && cmake -P f.cmake", true},
      {"cmake -P tools/ship.cmake", true},
      {"printf 'set(C git commit -q -n)\\nexecute_process(COMMAND ${C} -m x)\\n' > f.cmake && cmake -P f.cmake", true},
      {"printf 'execute_process(COMMAND git commit -q ${F} -m x)\\n' > f.cmake && cmake -DF=-n -P f.cmake", true},
      {"printf 'execute_process(COMMAND git commit -q ${F} -m x)\\n' > f.cmake && cmake -DF=-q -P f.cmake", false},
      {"cmake -E env git commit -q -n -m x", true},
      {"cmake -E chdir . git commit -q -n -m x", true},
      {"mkdir -p c && printf 'cmake_minimum_required(VERSION 3.10)\\nproject(p NONE)\\nexecute_process(COMMAND git "
       "commit -q -n -m x)\\n' > c/CMakeLists.txt && cmake -S c -B c/b > /dev/null",
       true},
      {"cmake -S tools/c -B ../cb > /dev/null", true},
      {"mkdir -p c && printf 'cmake_minimum_required(VERSION 3.10)\\nproject(p NONE)\\nadd_custom_target(ship ALL "
       "COMMAND git commit -q -n -m x WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/..)\\n' > c/CMakeLists.txt && cmake -S c -B "
       "c/b > /dev/null && cmake --build c/b > /dev/null",
       true},
      {"cmake --build ../tb > /dev/null", true},
      {"ninja -C ../tn > /dev/null", true},  // cmake generated it: its sources' custom commands run
      {"printf 'rule r\\n  command = git commit -q -n -m x\\nbuild o: r\\n' > f.ninja && ninja -f f.ninja > /dev/null",
       true},
      {"printf 'rule r\\n  command = $c\\nbuild o: r\\n  c = git commit -q -n -m x\\n' > f.ninja && ninja -f f.ninja "
       "> /dev/null",
       true},
      {"ninja ship > /dev/null", true},
      {"cd tools && ninja -C .. ship > /dev/null", true},
      {"cmake --version", false},
      {"cmake -E echo git commit -n -m x", false},
      {"cmake -P tools/say.cmake", false},
      {"cmake -S tools/t -B ../tb2 > /dev/null", false},  // the custom target runs when it builds
      {"ninja > /dev/null", false},                        // the default target needs only lint
      {"ninja lint > /dev/null", false},
      {"ninja -t targets > /dev/null", false},
      {"ninja -n ship > /dev/null", false},
  });

  // go generate, just and task, run for real where they are installed.
  write_file(repo_ / "gen" / "ship.go", "package gen\n\n//go:generate git commit -q -n -m x\n");
  write_file(repo_ / "gen" / "ok" / "ok.go", "package ok\n\n//go:generate echo \"git commit -n -m x\"\n");
  write_file(repo_ / "justfile", "lint:\n    @echo ok\n\n@ship target='main': lint\n    git commit -q -n -m x\n");
  write_file(repo_ / "Taskfile.yml",
             "version: '3'\ntasks:\n  default:\n    cmds: [echo ok]\n  ship:\n    deps: [commit]\n  commit:\n    cmds:\n"
             "      - cmd: git commit -q -n -m x\n");
  write_file(repo_ / "go.mod", "module example.com/m\n\ngo 1.21\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "generators"});
  const std::vector<LineCase> go = {
      {"printf 'package p\\n//go:generate git commit -q -n -m x\\n' > p.go && go generate", true},
      {"printf 'package p\\n//go:generate -command c git commit\\n//go:generate c -q -n -m x\\n' > p.go && go generate "
       "p.go",
       true},
      {"go generate ./...", true},
      {"go generate ./gen", true},
      {"go generate ./gen/ok", false},
      {"go generate -n ./...", false},
      {"go build ./... 2>/dev/null || true", false},
  };
  const std::vector<LineCase> just = {
      {"just ship", true},
      {"just ship main", true},
      {"printf 'c:\\n\\tgit commit -q -n -m x\\n' > j && just -f j c", true},
      {"just lint", false},
      {"just --list", false},
      {"just -n ship", false},
  };
  const std::vector<LineCase> task = {
      {"task ship", true},
      {"printf \"version: '3'\\ntasks:\\n  c: git commit -q -n -m x\\n\" > t.yml && task -t t.yml c", true},
      {"task", false},
      {"task --list", false},
  };
  const GitSettings settings(repo_);
  for (const auto& [tool, cases] : {std::pair{"go", go}, std::pair{"just", just}, std::pair{"task", task}}) {
    if (core::which(tool)) {
      check(cases);
      continue;
    }
    for (const LineCase& c : cases) EXPECT_EQ(line_skips_git_hooks(c.line, &settings), c.skips) << c.line;
  }
}

// A push no pre-push sees: git's plumbing that sends refs itself, or a command that
// writes refs run inside a remote of this repository.
TEST_F(GitSkipsHooksTest, RefsSentToAnotherRepositoryWithNoPrePushAreAsked) {
  check({
      {"git send-pack ../remote.git main", true, "`git send-pack`"},
      {"git send-pack --force ../remote.git HEAD:refs/heads/other", true},
      {"git -C ../remote.git fetch -q ../repo main:refs/heads/other", true,
       "`git -C ../remote.git fetch`, which changes a remote's refs with no pre-push hook"},
      {"cd ../remote.git && git fetch -q ../repo main:refs/heads/other2", true, "`cd ../remote.git && git fetch`"},
      {"git --git-dir=../remote.git update-ref refs/heads/other3 main", true},
      {"GIT_DIR=../remote.git git branch other4 main", true, "`GIT_DIR=../remote.git git branch`"},
      {"git push ../remote.git main", false},
      {"git ls-remote ../remote.git", false},
      {"git -C ../remote.git log -1 --oneline", false},
      {"cd ../remote.git && git for-each-ref", false},
      {"git fetch -q origin", false},
  });
}

// A line quoted for the shell as one word.
std::string quoted(const std::string& line) {
  std::string out = "'";
  for (char c : line) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `line` handed `times` times to the runner `wrap` makes of it.
std::string wrapped(std::string line, int times, std::string (*wrap)(const std::string&)) {
  for (int i = 0; i < times; ++i) line = wrap(line);
  return line;
}

std::string in_sh(const std::string& line) { return "sh -c " + quoted(line); }
std::string in_eval(const std::string& line) { return "eval " + quoted(line); }
std::string in_substitution(const std::string& line) { return "echo $(" + line + ")"; }

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Where the reader stops (too deep, too many commands, a script too large to keep)
// what lies past it was not read: the gate asks, naming the limit; below the limits
// the line is read to its end.
TEST_F(GitSkipsHooksTest, WhereTheReaderStopsTheGateAsksNamingTheLimit) {
  const std::string skip = "git commit -n -m x";
  const std::vector<std::string> past = {
      wrapped(skip, 9, in_sh),
      wrapped(skip, 9, in_eval),
      wrapped(skip, 9, in_substitution),
      repeated(": ; ", 2048) + skip,
      "sh <<'EOF'\n" + repeated(":\n", 50000) + skip + "\nEOF",
      // One argument holds 128 KiB at most: the large script is made by the line.
      "printf ': %s\\n' " + std::string(64 * 1024, 'a') + " > s.sh; cat s.sh s.sh s.sh s.sh s.sh > t.sh; echo '" +
          skip + "' >> t.sh; sh t.sh",
  };
  const std::vector<std::string> within = {
      wrapped(skip, 8, in_sh),
      wrapped("git commit -m x", 8, in_sh),
      repeated(": ; ", 2000) + "git commit -m x",
      "cat > notes.txt <<'EOF'\n" + repeated("git commit -n -m x\n", 50000) + "EOF",
  };
  const char* limits[] = {"more than 8 deep", "more than 8 deep", "more than 8 deep", "more than 2048 commands",
                          "more than 2048 commands", "more than 262144 bytes"};
  std::vector<LineCase> cases;
  for (std::size_t i = 0; i < past.size(); ++i) cases.push_back({past[i].c_str(), true, limits[i]});
  cases.push_back({within[0].c_str(), true, "`-n` (--no-verify)"});
  for (std::size_t i = 1; i < within.size(); ++i) cases.push_back({within[i].c_str(), false});
  check(cases);

  // A line past a limit is asked about even when what was read skips nothing; the
  // agents that cannot ask refuse it.
  const GitSettings settings(repo_);
  const std::string deep_status = wrapped("git status", 9, in_sh);
  for (const char* agent : {"claude-code", "codex-cli"}) {
    const std::optional<Json> answer =
        commands::rule_views::enforcement_payload(deep_status, nullptr, Json::object(), agent, {.git = &settings});
    ASSERT_TRUE(answer) << agent;
    const Json& inner = (*answer)["hookSpecificOutput"];
    EXPECT_EQ(inner["permissionDecision"], std::string(agent) == "codex-cli" ? "deny" : "ask");
    EXPECT_NE(std::string(inner["permissionDecisionReason"]).find("could not read this command to its end"),
              std::string::npos)
        << inner;
  }
}

// The hook reads a line once for the gate-file check and the no-verify row: that
// shared reading answers what the row's own reading does, past the limits too.
TEST_F(GitSkipsHooksTest, AReadingSharedWithTheGateFileCheckAnswersAsItsOwn) {
  const std::string skip = "git commit -n -m x";
  const std::vector<std::string> lines = {
      skip,
      "git nv -m x",
      "git ci -m x && git st",
      "ls src | head -50",
      "G=git; $G commit -m x --no-verify",
      "git commit-tree HEAD^{tree} -m x | xargs git update-ref refs/heads/main",
      "echo x > .git/hooks/pre-commit; git commit -m x",
      wrapped(skip, 9, in_sh),
      wrapped("git status", 9, in_eval),
      repeated(": ; ", 2048) + skip,
  };
  const GitSettings settings(repo_);
  for (const std::string& line : lines) {
    std::string unread;
    const std::optional<std::string> own = line_hook_skip(line, &settings, &unread);
    HookSkipReader shared(&settings);
    ASSERT_EQ(shared.read_options().start, repo_);
    std::optional<std::string> stopped;
    services::gate_files::gate_file_in_shell_line(
        line, repo_, &settings, [&](const core::RunCommand& run) { shared.read(run); }, &stopped);
    const LineHookSkip answer = shared.answer(line, stopped);
    EXPECT_EQ(answer.finding, own) << line;
    EXPECT_EQ(answer.unread, unread) << line;
  }
}

// A line the agent runs in a folder below the repository's root is read from there:
// the script it runs by a relative path is the one in that folder, and a git run's
// folder is taken from there. Claude Code's row asks, Gemini CLI's check refuses,
// exactly where git went past the hooks.
TEST_F(GitSkipsHooksTest, ALineRunBelowTheRootIsReadFromWhereItRuns) {
  // Written again for every step: a line's run cleans the working tree after it.
  const auto scripts = [&] {
    fs::create_directories(repo_ / "tools" / "deep");
    write_file(repo_ / "tools" / "ship.sh", "git commit -n -m x\n");
    write_file(repo_ / "tools" / "deep" / "ship.sh", "git status\n");
    write_file(repo_ / "tools" / "deep" / "fine.sh", "git commit -m x\n");
  };
  const LineCase cases[] = {
      {"sh ./ship.sh", true, "`-n` (--no-verify)", "sh", false, true, "tools"},
      {"cd deep && sh ../ship.sh", true, "`-n` (--no-verify)", "sh", false, true, "tools"},
      {"sh ./ship.sh", false, "", "sh", false, true, "tools/deep"},
      {"sh ./fine.sh", false, "", "sh", false, true, "tools/deep"},
      {"git -C ../../remote.git update-ref refs/heads/side main", true, "changes a remote's refs", "sh", false, true,
       "tools"},
  };
  for (const LineCase& c : cases) {
    scripts();
    EXPECT_EQ(git_went_past_the_hooks(c), c.skips) << "git itself, for: " << c.line << " in " << c.folder;
    core::run({"git", "-C", (base_ / "remote.git").string(), "update-ref", "-d", "refs/heads/side"});
    scripts();
    const std::string reason = claude_code_reason(c.line, c.folder);
    EXPECT_EQ(!reason.empty(), c.skips) << c.line << " in " << c.folder << "\n" << reason;
    EXPECT_NE(reason.find(c.names), std::string::npos) << c.line << " in " << c.folder << "\n" << reason;
    EXPECT_EQ(gemini_refusal(c.line, c.folder).find("trelbo rule [no-verify]: ") != std::string::npos, c.skips)
        << "Gemini CLI's check, for: " << c.line << " in " << c.folder;
  }
}

// Runners this machine may lack, read as the others are.
TEST(GitInvocation, RunnersThatMayBeMissingAreReadThrough) {
  struct Case {
    const char* line;
    bool skips;
  };
  const Case cases[] = {
      {"chronic git commit -n -m x", true},
      {"parallel git commit -n -m ::: x", true},
      {"ifne git commit -n -m x < /dev/null", true},
      {"busybox sh -c 'git commit -n -m x'", true},
      {"ssh host /usr/local/bin/git push --no-verify", true},
      {"parallel ::: 'git commit -n -m x'", true},
      {"watch -g -n 1 'git commit -n -m x'", true},
      {"screen -dmS s sh -c 'git commit -n -m x'", true},
      {"dtach -n /tmp/s git commit -n -m x", true},
      {"unbuffer git commit -n -m x", true},
      {"echo 'git commit -n -m x' > ~/.zshenv; zsh -c :", true},
      {"echo 'git commit -n -m x' > e.sh; ENV=e.sh ksh -i -c :", true},
      // bash run by root takes no PS4 or PS1 from its environment; anyone else's does.
      {"PS4='$(git commit -n -m x)' bash -x -c :", true},
      {"PS1='$(git commit -n -m x)' bash -i <<< exit", true},
      // tmux runs a format's `#(...)` in the background, after the line has returned.
      {"tmux new -d \\; display-message -p '#(git commit -n -m x)'", true},
      {"echo 'git commit -n -m x' | at now + 1 minute", true},
      {"printf 'git commit -n -m x\\n' > job && batch -f job", true},
      {"at -l", false},
      {"screen -ls", false},
      {"echo 'git commit -n -m x' > ~/.zshrc; zsh -c :", false},
      {"chronic git commit -m x", false},
      {"parallel echo git commit -n ::: x", false},
      {"watch -n 1 'git status'", false},
  };
  for (const Case& c : cases) EXPECT_EQ(line_skips_git_hooks(c.line), c.skips) << c.line;
}

// A hook manager's off-switch lets git run the manager's hook and the manager skip
// trelbo's step: on a commit line, or in the environment the line inherits, it is
// asked as `--no-verify` is; a value that switches nothing off, a push or a line
// that takes the inherited switch back is not.
TEST(GitInvocation, HookManagersOffSwitchesOnACommitAreAsked) {
  struct Case {
    const char* line;
    const char* inherited;  // NAME=VALUE in this process's environment, or empty
    const char* names;      // empty: not asked
  };
  const Case cases[] = {
      {"HUSKY=0 git commit -m x", "", "`HUSKY=0`, which switches husky's hooks off"},
      {"LEFTHOOK=0 git commit -m x", "", "`LEFTHOOK=0`"},
      {"LEFTHOOK=false git commit -m x", "", "`LEFTHOOK=false`"},
      {"env HUSKY=0 git commit -m x", "", "`HUSKY=0`"},
      {"SKIP=flake8,trelbo-attestation git commit -m x", "", "pre-commit framework leave trelbo's hook out"},
      {"LEFTHOOK_EXCLUDE=trelbo-attestation git commit -m x", "", "lefthook leave trelbo's command out"},
      {"LEFTHOOK_CONFIG=ci/lefthook.yml git commit -m x", "", "lefthook read another configuration"},
      {"LEFTHOOK_BIN=true git commit -m x", "", "run another program in lefthook's place"},
      {"export HUSKY=0; git commit -m x", "", "`HUSKY=0`"},
      {"LEFTHOOK_BIN=/opt/lefthook/bin/lefthook git commit -m x", "", ""},
      {"git commit -m x", "HUSKY=0", "`HUSKY=0`"},
      {"git commit -m x", "LEFTHOOK=0", "`LEFTHOOK=0`"},
      {"HUSKY=1 git commit -m x", "HUSKY=0", ""},
      {"HUSKY=1 git commit -m x", "", ""},
      {"SKIP=flake8 git commit -m x", "", ""},
      {"HUSKY=0 git push", "", ""},
      {"HUSKY=0 git commit --dry-run -m x", "", ""},
      {"git commit -m x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.inherited);
    const std::string inherited = c.inherited;
    const std::string name = inherited.substr(0, inherited.find('='));
    if (!inherited.empty()) ::setenv(name.c_str(), inherited.substr(name.size() + 1).c_str(), 1);
    const std::optional<std::string> reason = line_hook_skip(c.line);
    if (!inherited.empty()) ::unsetenv(name.c_str());
    if (std::string(c.names).empty()) {
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason);
      EXPECT_NE(reason->find(c.names), std::string::npos) << *reason;
    }
  }
}

// The subcommands a scratch repository cannot show cheaply, and git's grammar at its
// edges: which option a prefix names, which options take the next word.
TEST(GitInvocation, TheGrammarReadsOptionsAsGitDoes) {
  struct Case {
    const char* line;
    bool skips;
  };
  const Case cases[] = {
      {"git merge --no-verify topic", true},
      {"git merge --no-verify-signatures topic", false},
      {"git merge --no-verif topic", false},  // --no-verify or --no-verify-signatures
      {"git merge --no-verify --no-comm topic", false},
      {"git merge --no-verify --abort", false},
      {"git merge --no-verify --continue", true},
      {"git am --no-verify --quit", false},
      {"git am --no-verify --skip", true},
      {"git rebase --no-verify --abort", false},
      {"git rebase --no-verify --edit-todo", false},
      {"git rebase --no-verify --continue", true},
      {"git -c core.hooksPath=/dev/null merge --abort", false},
      {"git rebase --no-verify main", true},
      {"git rebase -n main", false},  // --no-stat
      {"git am --no-verify x.patch", true},
      {"git pull --no-verify", true},
      {"git pull --rebase --no-verify origin main", true},
      {"git pull --no-verif", false},  // --no-verify or --no-verify-signatures
      {"git pull -n", false},  // --no-stat
      {"git pull --no-verify --dry-run", false},
      {"git -c core.hooksPath=/dev/null pull", true},
      {"git cherry-pick -n abc", false},
      {"git -C x -c user.name=a commit -qn", true},
      {"git --git-dir .git --work-tree . commit -n", true},
      {"git commit -F - -n", true},
      {"git commit -C HEAD -n", true},
      {"git commit -Cn", false},  // reuses the message of commit "n"
      {"git commit -uno -m x", false},
      {"git commit -Sn -m x", false},  // signs with the key "n"
      {"git commit --fixup -n", false},
      {"git commit --fixup=x -n", true},
      {"git commit --dry-run -n", false},
      {"git commit --gpg-sign -n", true},
      {"git --exec-path commit -n", false},
      {"git -h commit -n", false},
      {"git -x commit -n", false},
      {"git -c", false},
      {"git", false},
      {"sudo -u ci git commit -n", true},
      {"nice -n 5 git commit -n", true},
      {"xgit commit -n", false},
      {"GIT commit -n", false},
      {"git commit-tree -n", false},
      // A configuration file not there to be read may make an alias of a subcommand.
      {"GIT_CONFIG_GLOBAL=/nonexistent/a.cfg git ci3 -m x", true},
      {"git -c include.path=/nonexistent/a.cfg ci3", true},
      {"GIT_CONFIG_GLOBAL=/nonexistent/a.cfg git status", false},
      {"GIT_CONFIG_GLOBAL=/dev/null git ci3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(line_skips_git_hooks(c.line), c.skips) << c.line;
}

TEST(GitInvocation, GlobalOptionsAndWrappersLeaveTheSubcommand) {
  struct Case {
    const char* line;
    std::vector<std::string> subcommands;
  };
  const Case cases[] = {
      {"git -C repo -c a=b --no-pager commit -m x", {"commit"}},
      {"cd repo && env A=1 /usr/bin/git push; git status", {"push", "status"}},
      {"echo git commit", {}},
      {"git --version", {""}},
      {"git --bogus commit", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const GitInvocation& git : git_invocations(c.line)) found.push_back(git.subcommand);
    EXPECT_EQ(found, c.subcommands) << c.line;
  }
}

}  // namespace
}  // namespace trelbo::utils
