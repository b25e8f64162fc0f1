#pragma once
// Reading a shell command line the way a POSIX shell reads it before running it:
// the simple commands it holds and each one's words after quote removal; then the
// commands it runs, read through the shells, `eval`s and runners that take a
// command.
//
// Judging the raw text instead would be fooled both ways: a separator inside a
// quoted message ends nothing, a quoted or backslashed option is still the option,
// and a word inside a message is no command. Parameter expansion and globbing are
// not performed: a word keeps its `$NAME` text as written, and says that it did.
// Bash's `$'...'` is decoded as bash decodes it.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

// The words of one simple command, quoting and backslashes undone. Redirections
// (`>file`, `2>&1`, `<<EOF` and its body) are not words and are left out.
using ShellWords = std::vector<std::string>;

// One redirection of a simple command.
struct ShellRedirection {
  int fd = -1;          // the descriptor written before the operator, -1 when none was
  std::string op;       // "<", ">", ">>", ">|", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"
  std::string target;   // the word after it: a path, a descriptor, a here-document's delimiter, a here-string
  std::string body;     // a here-document's lines (delimiter left out), each ending in a newline
  bool target_expanded = false;  // the target holds an expansion, so its text is not the path
  std::string raw_target;        // the target as written, quotes and all, when it holds one
};

// A process substitution a command holds (`<(...)`, `>(...)`): its text as written,
// and the indices, in the same list, of the commands it runs itself.
struct ShellSubstitution {
  std::string text;
  std::vector<std::size_t> commands;
};

// One simple command as the line writes it.
struct ShellCommand {
  ShellWords words;
  std::vector<bool> expanded;  // per word: it holds `$...`, `${...}`, `$(...)` or backquotes
  std::vector<std::string> raw;  // per word: as written, quotes and all, for a word that holds one or braces
  std::vector<ShellRedirection> redirections;
  // The command whose output this one reads through a pipe, as an index into the same list.
  std::optional<std::size_t> piped_from;
  // Its process and command substitutions: a word or a `<` target that is one, or
  // holds one, has its text.
  std::vector<ShellSubstitution> substitutions;
};

// The simple commands of a command line, in the order they appear: the line is cut
// at `;`, `&`, `&&`, `|`, `||`, `|&`, newlines and parentheses outside quotes, and
// the commands inside `$(...)` and backquotes are simple commands of the line too
// (they run as well; they are listed before the command that holds them). Comments
// are dropped. Unterminated quotes run to the end of the line. A command made of
// redirections alone (`> file`) is listed with no words. Substitutions nested past a
// fixed depth are kept as words only; `cut`, when given, is set when one was.
std::vector<ShellCommand> shell_commands(std::string_view line, bool* cut = nullptr);

// The words of shell_commands, the commands without words left out.
std::vector<ShellWords> shell_simple_commands(std::string_view line);

// The files the line's redirections open for writing (`>f`, `>>f`, `>|f`, `&>f`,
// `&>>f`, `<>f`, `2>f`), quoting undone, in the order they appear, those inside
// command substitutions included. A descriptor copy (`>&2`, `2>&-`) names no file.
std::vector<std::string> shell_redirection_targets(std::string_view line);
// Whether the redirection opens the file it names for writing (`>`, `>>`, `>|`,
// `<>`, `&>`, `&>>`, `>& file`), not a descriptor it copies or closes.
bool opens_file_for_writing(const ShellRedirection& redirection);

// The program a simple command runs, seen through the words in front of it that
// only set its environment or run it: `NAME=value` assignments, the reserved words
// `!`, `{`, `if`, `then`, `else`, `elif`, `do`, `while`, `until`, `time`, and the
// wrappers `env` (`-S` split as env splits it), `command`, `exec`, `sudo`, `nohup`,
// `nice`, `timeout`, `stdbuf`, `setsid`, `ionice` and `flock` with their options.
struct ShellInvocation {
  std::vector<std::string> assignments;  // every `NAME=value` given to the program
  ShellWords program;                    // the program word, then its arguments
};
// Nothing when the command runs no program (assignments alone, `command -v NAME`,
// `ionice -p PID`, `flock FD`).
std::optional<ShellInvocation> invoked_program(const ShellWords& words);

// True for a word of the form NAME=value, NAME a shell variable name.
bool is_assignment(std::string_view word);

// --- The commands a line runs ------------------------------------------------------

// Stands, in what is known of a word, for a part the reader could not compute: a
// command's output it does not know, a variable the line does not set, arithmetic.
// It may stand for any text, separators included.
inline constexpr char UNKNOWN_PART = '\x1f';
// Stands for a part of one file name the reader could not compute: any text but a
// separator (the random letters of a name mktemp makes).
inline constexpr char UNKNOWN_NAME = '\x1e';
inline constexpr std::string_view UNKNOWN_PARTS = "\x1f\x1e";
// Stands, among the words a runner hands on, for the words it reads from an input
// the reader cannot know (xargs's): text made only as the line runs.
inline constexpr std::string_view RUNTIME_INPUT = "<the input of xargs>";

// One command the line runs, found by reading through what runs commands given to
// it: `sh|bash|zsh|dash|ksh [options] -c STRING`, `eval WORDS`, `script -c STRING`,
// `flock FILE -c STRING`, `su -c STRING`, a shell reading a here-document, a
// here-string or a pipe from `echo`/`printf`/`cat`, `xargs` (with the words piped
// to it, when they are known), `find ... -exec|-execdir|-ok|-okdir ... ;|+`, the
// wrappers of invoked_program, a shell alias defined earlier in the line, a
// script the line itself wrote (`printf ... > s.sh && bash s.sh`, `./s.sh`,
// `. s.sh`), a script a search path finds: git's `git-NAME` for a subcommand
// that is none of git's own, and a program word on a line that sets PATH; the
// start-up files and prompts a shell reads before its commands (BASH_ENV, ENV,
// --rcfile, a `.bashrc` or profile the line wrote, PS1 and PROMPT_COMMAND when
// interactive, PS4 under -x), tmux's commands and the keys it sends, the words
// bash's brace expansion makes, and the commands of the build files cmake, ninja
// and go generate read.
struct RunCommand {
  // The environment given to the program: the variables exported earlier in the
  // line (by `export`, `declare -x`, `set -a`, or a parent shell's command), then
  // the command's own assignments.
  std::vector<std::string> environment;
  ShellWords program;          // the program word, then its arguments
  std::vector<bool> expanded;  // per program word: its text is an expansion's, not what runs
  // The simple command as written at its own depth: its redirections and raw words.
  const ShellCommand* written = nullptr;
  // Per program word that is an expansion the reader could not compute, what is known
  // of it: the parts the line spells out, each part it cannot as UNKNOWN_PART
  // (`"$TMPDIR/out.txt"` is UNKNOWN_PART + "/out.txt"); empty for every other word.
  std::vector<std::string> unresolved;
  // The files its redirections open for writing, expansions the line spells out
  // resolved (`> "$(printf .git/x)"`), each part it cannot as UNKNOWN_PART.
  std::vector<std::string> writes;
  int depth = 0;               // 0 for the line's own commands, one more per shell or runner read through
  // Where it runs, relative to where the line starts (or absolute), as `cd` moved it.
  std::filesystem::path cwd;
};

// Calls `visit` for every command the line runs, in order: each runner and shell
// itself, then the commands it runs; a command of redirections alone is visited
// with no program word. Bounded: nesting stops at a fixed depth, the
// visit at a fixed number of commands, and a script too large to have been kept
// whole is not read. Answers the first of those limits the line reached, in words
// ("it runs more than 2048 commands"), or nothing when it was read to its end: what
// lies past a limit was not seen, so a gate cannot vouch for the line.
struct ReadOptions {
  // A file the line runs that it did not write (a script, a makefile, a package's
  // scripts) is read from disk, where the line would find it from here; with none,
  // it is not read.
  std::filesystem::path start;
  // What a program prints, where the caller knows it (git's paths and settings of
  // the repository): nothing when it does not.
  std::function<std::optional<std::string>(const ShellWords& program)> known_output;
};
std::optional<std::string> visit_run_commands(std::string_view line,
                                              const std::function<void(const RunCommand&)>& visit,
                                              const ReadOptions& options = {});

// Bash's reading of the body of `$'...'` (without the quotes): the escapes \a \b \e
// \E \f \n \r \t \v \\ \' \" \? \NNN \xHH \uHHHH \UHHHHHHHH \cX.
std::string decode_ansi_c(std::string_view body);

}  // namespace trelbo::core
