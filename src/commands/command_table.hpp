#pragma once
// Every command group of the program and the hooks answered ahead of the parser:
// what main hands the parser.

#include "cli.hpp"

namespace trelbo::commands {

const cli::CommandTable& command_table();

}  // namespace trelbo::commands
