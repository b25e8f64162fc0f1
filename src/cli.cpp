#include "cli.hpp"

#include <cstdio>

namespace trelbo::cli {

void build_root(CLI::App& root) {
  root.set_version_flag("--version", std::string("trelbo, version ") + TRELBO_VERSION);
}

int main_entry(int argc, char** argv) {
  CLI::App root{"trelbo", "trelbo"};
  build_root(root);
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return root.exit(e);
  }
  return 0;
}

}  // namespace trelbo::cli
