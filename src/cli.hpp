#pragma once
// The program's entry and root command group.
//
// The parser names no command: the program hands it a table of its command groups
// (each attaches itself through a register function) and of the hooks that are
// answered before any group is built.
//
// Command bodies report wrong usage by throwing UsageError / BadParameter (printed
// like a usage error of the parser, exit 2) and ask for a specific exit status by
// throwing Exit. Help screens and usage errors follow the conventions people know
// from Click-based tools:
//
//   Usage: trelbo sync [OPTIONS]
//   Try 'trelbo sync --help' for help.
//
//   Error: No such option: --frobnicate

#include <functional>
#include <iosfwd>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_errors.hpp"

// CLI11 builds eight validator objects in every file that includes it, at each
// start of the program; files that only throw these errors do without it.
namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace trelbo::cli {

// The errors command bodies throw (see core/command_errors.hpp), by the names the
// commands know them by.
using core::BadParameter;
using core::Exit;
using core::Failure;
using core::INTERRUPT_EXIT_CODE;
using core::USAGE_EXIT_CODE;
using core::UsageError;

// Value checks with the usual wording ("'ten' is not a valid integer.",
// "0 is not in the range 1<=x<=365.", "'graph' is not one of 'a', 'b'.").
CLI::Validator integer();
CLI::Validator int_range(long long low, long long high);
// A whole number from 1, as ids are: "'0' is not a project id (a whole number from 1)."
// with `what` "a project id".
CLI::Validator positive_id(std::string what);
CLI::Validator choice(std::vector<std::string> choices, bool case_sensitive = true);
// A path that exists and is a directory ("Directory 'x' does not exist.",
// "Directory 'x' is a file.").
CLI::Validator existing_directory();

// Adds a subcommand group whose help lists its commands; with a default, a bare
// `trelbo <group>` runs that subcommand's callback with its defaults.
CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help);
void run_default_when_bare(CLI::App& group, std::function<void()> run_default);

// Hides a command or option from help screens.
void hide(CLI::App& command);
void hide(CLI::Option& option);

// The names of every command and subcommand in the tree below app, as
// "group sub" paths (for the tool-usage allow-list).
std::vector<std::string> command_paths(const CLI::App& app);

// "trelbo rules context": the names from the root down to app.
std::string command_path(const CLI::App& app);

// One top-level command group: the name it is attached under, how it attaches
// itself, and the first paragraph of its help (all the root listing shows of it).
struct CommandGroup {
  std::string_view name;
  void (*attach)(CLI::App& root);
  std::string_view summary;
};

// A hook's own way in, ahead of the parser: when the arguments name its hook it
// runs it and ends the process; otherwise it returns and the run goes on.
using FastPath = void (*)(int argc, const char* const* argv);

// What the program offers the parser.
struct CommandTable {
  std::span<const CommandGroup> groups;
  std::span<const FastPath> fast_paths;
};

// Builds the root group with every command group of the table attached.
void build_root(CLI::App& root, const CommandTable& table);
// The root as its listing shows it: every group by name and summary, without their
// commands (the listing's text is the same as build_root's).
void build_listing_root(CLI::App& root, const CommandTable& table);

// Parses argv against root, runs the chosen command and answers the exit status;
// help goes to out, usage errors to err.
int run_app(CLI::App& root, int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The program's main over the standard streams. The version line and the root
// listing build no group; a run of a fast path's hook builds none either; any other
// run builds only the group its first argument names (else all of them).
int main_entry(int argc, char** argv, const CommandTable& table);

}  // namespace trelbo::cli
