#include "cli.hpp"

int main(int argc, char** argv) { return trelbo::cli::main_entry(argc, argv); }
