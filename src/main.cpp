#include "cli.hpp"
#include "commands/command_table.hpp"

int main(int argc, char** argv) { return trelbo::cli::main_entry(argc, argv, trelbo::commands::command_table()); }
