#pragma once
// Reading a shell command line the way a POSIX shell reads it before running it:
// the simple commands it holds and each one's words after quote removal.
//
// Judging the raw text instead would be fooled both ways: a separator inside a
// quoted message ends nothing, a quoted or backslashed option is still the option,
// and a word inside a message is no command. Parameter expansion, globbing and
// aliases are not performed: a word keeps its `$NAME` text as written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

// The words of one simple command, quoting and backslashes undone. Redirections
// (`>file`, `2>&1`, `<<EOF` and its body) are not words and are left out.
using ShellWords = std::vector<std::string>;

// The simple commands of a command line, in the order they appear: the line is cut
// at `;`, `&`, `&&`, `|`, `||`, `|&`, newlines and parentheses outside quotes, and
// the commands inside `$(...)` and backquotes are simple commands of the line too
// (they run as well; they are listed before the command that holds them). Comments
// are dropped. Unterminated quotes run to the end of the line. Empty commands are
// not listed.
std::vector<ShellWords> shell_simple_commands(std::string_view line);

// The files the line's redirections open for writing (`>f`, `>>f`, `>|f`, `&>f`,
// `&>>f`, `<>f`, `2>f`), quoting undone, in the order they appear, those inside
// command substitutions included. A descriptor copy (`>&2`, `2>&-`) names no file.
std::vector<std::string> shell_redirection_targets(std::string_view line);

// The program a simple command runs, seen through the words in front of it that
// only set its environment or run it: `NAME=value` assignments, the reserved words
// `!`, `{`, `if`, `then`, `else`, `elif`, `do`, `while`, `until`, `time`, and the
// wrappers `env`, `command`, `exec`, `sudo`, `nohup` and `nice` with their options.
struct ShellInvocation {
  std::vector<std::string> assignments;  // every `NAME=value` given to the program
  ShellWords program;                    // the program word, then its arguments
};
// Nothing when the command runs no program (assignments alone, `command -v NAME`).
std::optional<ShellInvocation> invoked_program(const ShellWords& words);

// True for a word of the form NAME=value, NAME a shell variable name.
bool is_assignment(std::string_view word);

}  // namespace trelbo::core
