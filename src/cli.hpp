#pragma once
// The program's entry and root command group.
//
// Command groups attach themselves through a register function listed in cli.cpp.
// Their bodies report wrong usage by throwing UsageError / BadParameter (printed
// like a usage error of the parser, exit 2) and ask for a specific exit status by
// throwing Exit.
#include <CLI/CLI.hpp>

#include <stdexcept>
#include <string>

namespace trelbo::cli {

// Wrong usage found by a command body. Printed as
//   Usage: trelbo <command> [OPTIONS]
//   Try 'trelbo <command> --help' for help.
//
//   Error: <message>
// on standard error, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bad option or argument value: "Error: Invalid value for '<param>': <message>".
struct BadParameter : UsageError {
  BadParameter(const std::string& message, std::string param_hint = {})
      : UsageError(message), param(std::move(param_hint)) {}
  std::string param;
};

// A request to end the program with this status. Passes through the fail-open
// wrappers untouched.
struct Exit {
  int code = 0;
};

// Builds the root group with every command group attached.
void build_root(CLI::App& root);

// Parses argv, runs the chosen command and answers the exit status.
int main_entry(int argc, char** argv);

}  // namespace trelbo::cli
