/*
 * Checks how a shell line is taken apart: into words, into simple commands with their redirections
 * and pipes, and into the commands that end up running once wrappers, nested shells and written
 * scripts are followed. For quoting, the reference is a real sh or bash that prints its words
 * through printf; the other tests compare with fixed tables. The tests hand just the quoting texts
 * to a real shell, so commands such as git push in the tables are text to be parsed.
 */
#include "core/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"

namespace trelbo::core {
namespace {

using Commands = std::vector<ShellWords>;

// The words the real shell hands a program for `text`, one per line of printf.
ShellWords words_of_real_shell(const std::string& text) {
  // The text is appended unquoted so that the shell does the splitting. printf repeats its format
  // for each argument, which ends each word with a newline; a word that itself holds a newline
  // would come back as two, so such texts do not belong in the caller's list.
  const RunResult run = core::run({"sh", "-c", "printf '%s\\n' " + text});
  EXPECT_TRUE(run.ok()) << text << ": " << run.err;
  ShellWords words;
  std::size_t start = 0;
  // The last word ends with a newline too, so nothing is left over when the search fails.
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
    words.push_back(run.out.substr(start, end - start));
  return words;
}

TEST(ShellWords, QuotingAndBackslashesComeOutAsTheShellHandsThemOn) {
  const char* texts[] = {
      "a b   c",         "'a b' c",         "\"a b\"",          "a\\ b",           "\\git commit",
      "\"--no-verify\"",  "'--no-verify'",   "a\"b\"c'd'",       "\"a\\\"b\"",      "\"a\\\\b\"",
      "\"a\\b\"",         "'a\\b'",          "a\\\\b",           "'it'\\''s'",      "\"\"",
      "a \"\" b",         "\"a'b\"",         "'a\"b'",           "\"fix a & b\"",   "\"a;b\"",
      "a#b",              "a #comment",      "\"#x\"",           "\\#x",            "\"\\$x\"",
      "'$HOME'",          "a\\\nb",          "\"a\\\nb\"",       "-m\"x y\"",       "\"a|b\" 'c&&d'",
      "\"\\`x\\`\"",      "--config-env=core.hooksPath=V",       "\"tab\there\"",   "'(' ')'",
  };
  for (const char* text : texts) {
    const Commands commands = shell_simple_commands(text);
    const ShellWords mine = commands.empty() ? ShellWords{} : commands.front();
    // More than one command would mean that a quoted or escaped operator, as in "a;b", was taken
    // for a real one.
    EXPECT_LE(commands.size(), 1u) << text;
    EXPECT_EQ(mine, words_of_real_shell(text)) << text;
  }
}

TEST(ShellWords, ALineIsCutIntoTheSimpleCommandsItRuns) {
  struct Case {
    const char* line;
    Commands commands;
  };
  // A digit names a descriptor just when it touches the operator: "2> err.log" vanishes as a
  // whole, while "echo 2 >x" keeps its 2. Commands inside a substitution come before the one that
  // uses them, which keeps the substitution as raw text in its word. Here-document bodies are not
  // commands, and an open quote runs to the end of the line.
  const Case cases[] = {
      {"cd repo && git commit -m x", {{"cd", "repo"}, {"git", "commit", "-m", "x"}}},
      {"a;b|c||d&e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"a |& b ;; c", {{"a"}, {"b"}, {"c"}}},
      {"git commit -m \"fix a & b\" --no-verify", {{"git", "commit", "-m", "fix a & b", "--no-verify"}}},
      {"git commit -m x 2>&1 | tail -1", {{"git", "commit", "-m", "x"}, {"tail", "-1"}}},
      {"make >out.log 2> err.log <in &>all", {{"make"}}},
      {"echo 2 >x", {{"echo", "2"}}},
      {"cat <<EOF\ngit commit -n\nEOF\necho done", {{"cat"}, {"echo", "done"}}},
      {"cat <<-'END' && ls\n\tgit push --no-verify\n\tEND\npwd", {{"cat"}, {"ls"}, {"pwd"}}},
      {"echo $(git commit -n) x", {{"git", "commit", "-n"}, {"echo", "$(git commit -n)", "x"}}},
      {"echo \"$(cd a; git push)\"", {{"cd", "a"}, {"git", "push"}, {"echo", "$(cd a; git push)"}}},
      {"echo `git push --no-verify`", {{"git", "push", "--no-verify"}, {"echo", "`git push --no-verify`"}}},
      {"echo ${x:-a;b}", {{"echo", "${x:-a;b}"}}},
      {"(cd x; make) && ls", {{"cd", "x"}, {"make"}, {"ls"}}},
      {"ls # git commit -n", {{"ls"}}},
      {"git commit\ngit push\n", {{"git", "commit"}, {"git", "push"}}},
      {"a \\\n b", {{"a", "b"}}},
      {"git commit -m 'unterminated", {{"git", "commit", "-m", "unterminated"}}},
      {"", {}},
      {" ; && ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_simple_commands(c.line), c.commands) << c.line;
}

TEST(ShellWords, TheProgramIsFoundBehindAssignmentsWrappersAndReservedWords) {
  struct Case {
    ShellWords words;
    std::vector<std::string> assignments;
    ShellWords program;  // empty: no program runs
  };
  // Options that take a value must take it along, or the X of "-u X" would pass for the program.
  // "=x" and "1A=x" lack a valid variable name and so are programs themselves, an assignment
  // behind the program is a plain argument, and "command -v" just looks a name up.
  const Case cases[] = {
      {{"git", "status"}, {}, {"git", "status"}},
      {{"FOO=1", "env", "-i", "-u", "X", "BAR=2", "sudo", "-u", "root", "-E", "command", "git", "push"},
       {"FOO=1", "BAR=2"},
       {"git", "push"}},
      {{"exec", "-a", "name", "nohup", "nice", "-n", "5", "/usr/bin/git", "commit"}, {}, {"/usr/bin/git", "commit"}},
      {{"time", "-p", "!", "{", "git", "commit"}, {}, {"git", "commit"}},
      {{"if", "git", "push"}, {}, {"git", "push"}},
      {{"command", "-v", "git"}, {}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}, {}},
      {{"=x", "git"}, {}, {"=x", "git"}},
      {{"1A=x", "git"}, {}, {"1A=x", "git"}},
      {{"echo", "A=1"}, {}, {"echo", "A=1"}},
  };
  for (const Case& c : cases) {
    const std::optional<ShellInvocation> run = invoked_program(c.words);
    const std::string label = core::join(c.words, " ");
    // Such a row expects no invocation at all, so there are no assignments to compare.
    if (c.program.empty()) {
      EXPECT_FALSE(run) << label;
      continue;
    }
    ASSERT_TRUE(run) << label;
    EXPECT_EQ(run->assignments, c.assignments) << label;
    EXPECT_EQ(run->program, c.program) << label;
  }
}

// Bash's $'...' and the quoting around it come out as bash hands the words on.
TEST(ShellWords, AnsiCQuotingIsDecodedAsBashDecodesIt) {
  // An escape takes a bounded number of digits: in $'\0101' the octal part is \010 and the final 1
  // is an ordinary character.
  const char* texts[] = {
      "$'git'",          "$'a\\nb'",      "$'\\x63ommit'",  "$'\\x6'",        "$'\\143'",      "$'\\0101'",
      "$'it\\'s'",       "$'\\\\'",       "$'\\t|\\v'",     "$'\\u00e9'",     "$'\\U0001F600'", "$'\\cA'",
      "a$'b'c",          "\"$'x'\"",      "$'\\q'",         "$'\\e[0m'",      "$'--no-verify'", "$\"x y\"",
  };
  for (const char* text : texts) {
    // bash is asked here because a plain sh need not know $'...'.
    const RunResult run = core::run({"bash", "-c", std::string("printf '%s\\n' ") + text});
    ASSERT_TRUE(run.ok()) << text << ": " << run.err;
    const Commands commands = shell_simple_commands(text);
    ASSERT_EQ(commands.size(), 1u) << text;
    // The words are joined the way printf prints them instead of splitting its output, so a word
    // with a newline inside, as from $'a\nb', can be compared too.
    EXPECT_EQ(core::join(commands.front(), "\n") + "\n", run.out) << text;
  }
}

TEST(ShellWords, RedirectionsHereDocumentsAndPipesAreKeptWithTheirCommand) {
  struct Case {
    const char* line;
    std::vector<std::string> redirections;  // "fd op target|body" of every command, in order
    // The number is an index into the commands of the line. In "a | b || c |& d" b reads from 0
    // and d from 2, while c follows "||" and reads from none. In "echo $(a) | b" the inner a takes
    // index 0, so b reads from 1.
    std::vector<int> piped_from;            // per command, -1 for none
  };
  const Case cases[] = {
      {"echo a > s.sh 2>&1", {"-1 > s.sh|", "2 >& 1|"}, {-1}},
      {"cat >> log <<'EOF' | sh\ngit commit -n\nEOF\nls", {"-1 >> log|", "-1 << EOF|git commit -n\n"}, {-1, 0, -1}},
      {"sh <<< 'git push'", {"-1 <<< git push|"}, {-1}},
      {"a | b || c |& d", {}, {-1, 0, -1, 2}},
      {"echo x | (sh)", {}, {-1, 0}},
      {"> out", {"-1 > out|"}, {-1}},
      {"cat <<-X\n\tone\n\tX\n", {"-1 <<- X|one\n"}, {-1}},
      {"echo $(a) | b", {}, {-1, -1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> redirections;
    std::vector<int> piped;
    for (const ShellCommand& command : shell_commands(c.line)) {
      // Redirections of all commands go into one list; a descriptor of -1 means that the line
      // named none.
      for (const ShellRedirection& r : command.redirections)
        redirections.push_back(std::to_string(r.fd) + " " + r.op + " " + r.target + "|" + r.body);
      piped.push_back(command.piped_from ? static_cast<int>(*command.piped_from) : -1);
    }
    EXPECT_EQ(redirections, c.redirections) << c.line;
    EXPECT_EQ(piped, c.piped_from) << c.line;
  }
}

TEST(ShellWords, WordsThatHoldAnExpansionAreMarked) {
  struct Case {
    const char* line;
    std::vector<bool> expanded;
  };
  const Case cases[] = {
      {"git $X -n", {false, true, false}},
      {"$(which git) commit", {true, false}},
      {"`command -v git` ${X}mit", {true, true}},
      {"'$X' \"$Y\" a$", {false, true, false}},
      {"$'x' \\$X", {false, false}},
  };
  // The last command is the one to look at, since a command inside a substitution is listed before
  // it.
  for (const Case& c : cases) EXPECT_EQ(shell_commands(c.line).back().expanded, c.expanded) << c.line;
}

// Every command a line runs, one line per command: its depth, its environment
// given by the line, and its program words.
std::vector<std::string> runs_of(const std::string& line) {
  std::vector<std::string> out;
  visit_run_commands(line, [&](const RunCommand& run) {
    std::string text = std::to_string(run.depth) + ":";
    for (const std::string& assignment : run.environment) text += " " + assignment;
    // With no environment the text reads "0: | git push", the form used in the table.
    out.push_back(text + " | " + core::join(run.program, " "));
  });
  return out;
}

TEST(ShellWords, TheVisitReadsThroughShellsRunnersAndScriptsTheLineWrote) {
  struct Case {
    const char* line;
    std::vector<std::string> runs;
  };
  // Depth grows by one for each shell, eval, xargs, find -exec or script that is entered, whereas
  // wrappers such as timeout and flock vanish without adding a level. A variable counts as
  // environment once it is exported, set after "set -a", or written in front of the command, so
  // B=2 does not show up. Where the input of xargs is unknown, a placeholder stands for it.
  const Case cases[] = {
      {"bash -lc 'cd x && git commit -n'", {"0: | bash -lc cd x && git commit -n", "1: | cd x", "1: | git commit -n"}},
      {"sh -e -o pipefail -c \"eval 'git push'\"", {"0: | sh -e -o pipefail -c eval 'git push'", "1: | eval git push", "2: | git push"}},
      {"echo x | xargs -0 -n1 git add", {"0: | echo x", "0: | xargs -0 -n1 git add", "1: | git add x"}},
      {"xargs -I{} git add {} < list", {"0: | xargs -I{} git add {}", "1: | git add <the input of xargs>"}},
      {"find . -name '*.c' -exec rm {} \\; -execdir git add {} +",
       {"0: | find . -name *.c -exec rm {} ; -execdir git add {} +", "1: | rm {}", "1: | git add {}"}},
      {"timeout -s KILL 5 stdbuf -o 0 setsid -f ionice -c 3 -n 7 flock -w 3 .lk git gc",
       {"0: | git gc"}},
      {"flock .lk -c 'git gc'", {"0: | sh -c git gc", "1: | git gc"}},
      {"ionice -p 42", {}},
      {"env -i -S 'A=1 git  status' B", {"0: A=1 | git status B"}},
      {"script -qec 'git push' /dev/null", {"0: | script -qec git push /dev/null", "1: | git push"}},
      {"printf 'git %s\\n' push pull | sh", {"0: | printf git %s\\n push pull", "0: | sh", "1: | git push", "1: | git pull"}},
      {"sh -s <<EOF\ngit push\nEOF", {"0: | sh -s", "1: | git push"}},
      {"echo 'git push' > s.sh; chmod +x s.sh; ./s.sh; . s.sh",
       {"0: | echo git push", "0: | chmod +x s.sh", "0: | ./s.sh", "1: | git push", "0: | . s.sh", "1: | git push"}},
      {"echo 'git push' | tee s.sh >/dev/null && bash s.sh",
       {"0: | echo git push", "0: | tee s.sh", "0: | bash s.sh", "1: | git push"}},
      {"A=1; B=2; export A; set -a; C=3; D=4 git status",
       {"0: A=1 | export A", "0: A=1 | set -a", "0: A=1 C=3 D=4 | git status"}},
      {"export A=1; sh -c 'B=2; git status'; X=y sh -c 'git log'",
       {"0: A=1 | export A=1", "0: A=1 | sh -c B=2; git status", "1: A=1 | git status", "0: A=1 X=y | sh -c git log",
        "1: A=1 X=y | git log"}},
      {"alias g='git commit'\ng -n", {"0: | alias g=git commit", "0: | git commit -n"}},
      {"sh -c \"$CMD\"", {"0: | sh -c $CMD", "1: | $CMD"}},
      {"cat s.sh | sh", {"0: | cat s.sh", "0: | sh"}},  // a file the line did not write stays unread
  };
  for (const Case& c : cases) EXPECT_EQ(runs_of(c.line), c.runs) << c.line;
}

TEST(ShellWords, TheVisitIsBoundedInDepth) {
  std::string line = "git push";
  // Unbounded, this would give 41 runs, from depth 0 to the innermost command at depth 40.
  for (int i = 0; i < 40; ++i) line = "eval " + line;
  const std::vector<std::string> runs = runs_of(line);
  EXPECT_LT(runs.size(), 40u);
  // The outer runs also end in "git push", but with eval before it; the bar directly in front
  // would mean that the innermost command was reached.
  for (const std::string& run : runs) EXPECT_FALSE(run.ends_with("| git push")) << run;
}

}  // namespace
}  // namespace trelbo::core
