#pragma once
// A scratch world for the command tests: a private HOME, real git repositories in a
// unique temporary directory, the test platform server, and a runner that parses
// a command line against the full root and captures what reached the console,
// standard output (the JSON lines) and standard error.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "commands/command_table.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "display/output.hpp"
#include "support/git_env.hpp"
#include "support/platform_server.hpp"
#include "support/test_tree.hpp"

namespace trelbo::testing {

namespace fs = std::filesystem;

// How the message helpers' lines begin when the console echoes markup.
inline const std::string INFO = "  [cyan]\u2139[/cyan] ";
inline const std::string OK = "  [green]\u2713[/green] ";
inline const std::string WARN = "  [yellow]\u26a0[/yellow] ";
inline const std::string ERR = "  [bold red]\u2717[/bold red] ";

struct CommandOutcome {
  int code = 0;
  std::string console;  // what the console printed on standard output
  std::string console_err;  // messages the console printed on standard error
  std::string out;      // JSON lines and other direct standard output
  std::string err;      // usage errors and command errors
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelbo-command-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    fs::create_directories(home_);
    saved_cwd_ = fs::current_path();
    for (const char* name : kEnv) {
      saved_env_.emplace_back(name, core::getenv_opt(name));
      core::unsetenv_value(name);
    }
    support::use_private_git(home_, base_);
    core::setenv_value("COLUMNS", "100");
    fs::current_path(base_);
  }

  void TearDown() override {
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
    for (const auto& [name, value] : saved_env_) {
      if (value) core::setenv_value(name.c_str(), *value);
      else core::unsetenv_value(name.c_str());
    }
    support::remove_test_tree(base_);
  }

  // A fresh git repository base/<name> (no commit), made the current directory.
  fs::path make_repo(const std::string& name = "repo", const std::string& origin = "") {
    fs::path root = base_ / name;
    fs::create_directories(root);
    git(root, {"init", "-q", "-b", "main"});
    if (!origin.empty()) git(root, {"remote", "add", "origin", origin});
    fs::current_path(root);
    return root;
  }

  void git(const fs::path& root, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = core::run(argv);
    ASSERT_TRUE(result.ok()) << result.err << result.error;
  }

  // Signs in against the test platform: the key and the server's URL.
  void sign_in(const support::PlatformServer& platform, const std::string& key = "test-key") {
    core::setenv_value("TRELBO_API_KEY", key);
    core::setenv_value("TRELBO_API_URL", platform.url());
  }

  static void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  // Console text with each panel box undrawn: the top border becomes "[title]",
  // body lines lose their borders and trailing padding, the bottom border goes.
  static std::string unbox(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    const std::string top = "\u256d", side = "\u2502", bottom = "\u2570", rule = "\u2500";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(bottom)) continue;
      if (line.starts_with(top)) {
        std::size_t open = line.find(rule + " "), close = line.rfind(" " + rule);
        out += "[" + line.substr(open + rule.size() + 1, close - open - rule.size() - 1) + "]\n";
        continue;
      }
      if (line.starts_with(side + " ")) {
        line = line.substr(side.size() + 1);
        if (line.ends_with(side)) line.resize(line.size() - side.size());
        while (!line.empty() && line.back() == ' ') line.pop_back();
      }
      out += line + "\n";
    }
    return out;
  }

  static void write_local_config(const fs::path& root, const std::string& yaml) {
    write_file(root / ".trelbo" / ".platform" / "config.yaml", yaml);
  }
  void write_user_config(const std::string& yaml) { write_file(home_ / ".trelbo" / "config.yaml", yaml); }

  // Runs `trelbo <args>`. With `markup`, the console writes the texts as handed
  // over (tags and all); otherwise it renders them as plain text at 100 columns,
  // colour off, as on a pipe.
  CommandOutcome run(std::vector<std::string> args, bool markup = true) {
    std::ostringstream console_out, console_err, out, err;
    display::Console console({.out = &console_out, .err = merge_streams_ ? &console_out : &console_err, .terminal = false, .width = 100,
                              .no_color = true, .dumb = false, .echo_markup = markup});
    display::ConsoleOverride route(console);
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    CLI::App root{"trelbo"};
    cli::build_root(root, commands::command_table());
    args.insert(args.begin(), "trelbo");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    int code = cli::run_app(root, static_cast<int>(argv.size()), argv.data(), out, err);
    std::cout.rdbuf(saved);
    return {code, console_out.str(), console_err.str(), out.str(), err.str()};
  }

  static constexpr const char* kEnv[] = {"HOME", "TRELBO_API_KEY", "TRELBO_API_URL", "GIT_DIR", "GIT_WORK_TREE",
                                         "GIT_INDEX_FILE", "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES",
                                         "NO_COLOR", "COLUMNS", "TERM"};

  // Both console streams into `console`, to see the order of what a terminal shows.
  bool merge_streams_ = false;
  fs::path base_;
  fs::path home_;
  fs::path saved_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace trelbo::testing
