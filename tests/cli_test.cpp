#include "cli.hpp"
#include "commands/command_table.hpp"
#include "build_info.hpp"
#include "core/process.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>
#include "support/build_paths.hpp"

namespace {

using trelbo::cli::build_root;
using trelbo::cli::run_app;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// A small tree shaped like the real groups: a group with a default command, a
// command with a required argument, a choice, an integer range and a hidden command.
struct DemoTree {
  CLI::App root{"Demo root."};
  std::string slug, mode;
  std::string days = "30";
  std::vector<std::string> ran;

  DemoTree() {
    build_root(root, trelbo::commands::command_table());
    CLI::App* spec = trelbo::cli::add_group(root, "demo", "Change specs.");
    CLI::App* show = spec->add_subcommand("show", "Show specs.");
    show->callback([this] { ran.push_back("show"); });
    trelbo::cli::run_default_when_bare(*spec, [this] { ran.push_back("default"); });
    CLI::App* create = spec->add_subcommand("new", "Scaffold a spec.");
    create->add_option("FEATURE_SLUG", slug)->required();
    create->add_option("--days", days, "Days back.")->check(trelbo::cli::int_range(1, 365));
    create->add_option("--mode", mode)->check(trelbo::cli::choice({"architecture", "data-flow"}));
    create->callback([this] {
      if (slug == "BAD") throw trelbo::cli::UsageError("FEATURE_SLUG must use lowercase letters");
      if (slug == "quit") throw trelbo::cli::Exit{3};
      if (slug == "crash") throw std::runtime_error("disk full");
      ran.push_back("new " + slug);
    });
    CLI::App* secret = spec->add_subcommand("list", "Deprecated alias.");
    trelbo::cli::hide(*secret);
  }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "trelbo");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    int code = run_app(root, static_cast<int>(argv.size()), argv.data(), out, err);
    return {code, out.str(), err.str()};
  }
};

TEST(Cli, UsageErrorsAreReportedWithUsageLineHintAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--frob"}, "Usage: trelbo [OPTIONS] COMMAND [ARGS]...", "Error: No such option: --frob"},
      {{"nope"}, "Usage: trelbo [OPTIONS] COMMAND [ARGS]...", "Error: No such command 'nope'."},
      {{"demo", "new", "x", "--port", "1"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: No such option: --port"},
      {{"demo", "new", "x", "y", "z"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: Got unexpected extra arguments (y z)"},
      {{"demo", "new"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: Missing argument 'FEATURE_SLUG'."},
      {{"demo", "new", "x", "--days", "0"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: Invalid value for '--days': 0 is not in the range 1<=x<=365."},
      {{"demo", "new", "x", "--days", "ten"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: Invalid value for '--days': 'ten' is not a valid integer range."},
      {{"demo", "new", "x", "--mode", "graph"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: Invalid value for '--mode': 'graph' is not one of 'architecture', 'data-flow'."},
      {{"demo", "new", "BAD"}, "Usage: trelbo demo new [OPTIONS] FEATURE_SLUG",
       "Error: FEATURE_SLUG must use lowercase letters"},
  };
  for (const auto& c : cases) {
    DemoTree tree;
    Outcome outcome = tree.run(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    std::string path = c.usage.substr(7, c.usage.find(" [OPTIONS]") - 7);
    EXPECT_EQ(outcome.err, c.usage + "\nTry '" + path + " --help' for help.\n\n" + c.error + "\n");
  }
}

TEST(Cli, CommandsRunAndExitRequestsCarryTheirStatus) {
  DemoTree tree;
  EXPECT_EQ(tree.run({"demo", "new", "feature-x", "--days", "365"}).code, 0);
  EXPECT_EQ(tree.ran, std::vector<std::string>{"new feature-x"});

  DemoTree bare;
  EXPECT_EQ(bare.run({"demo"}).code, 0);
  EXPECT_EQ(bare.ran, std::vector<std::string>{"default"});

  DemoTree quitting;
  EXPECT_EQ(quitting.run({"demo", "new", "quit"}).code, 3);

  DemoTree crashing;
  Outcome crashed = crashing.run({"demo", "new", "crash"});
  EXPECT_EQ(crashed.code, 1);
  EXPECT_EQ(crashed.err, "Error: disk full\n");
}

TEST(Cli, HelpListsVisibleCommandsOnly) {
  DemoTree tree;
  Outcome outcome = tree.run({"demo", "--help"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(outcome.out.find("Usage: trelbo demo [OPTIONS] COMMAND [ARGS]..."), std::string::npos);
  EXPECT_NE(outcome.out.find("  show  Show specs."), std::string::npos);
  EXPECT_EQ(outcome.out.find("list"), std::string::npos);
  EXPECT_NE(outcome.out.find("--help  Show this message and exit."), std::string::npos);
}

TEST(Cli, CommandPathsWalkTheWholeTree) {
  DemoTree tree;
  // The real groups that build_root attaches come along; look at the demo group
  // (named apart from every real group).
  std::vector<std::string> paths;
  for (const auto& path : trelbo::cli::command_paths(tree.root)) {
    if (path.rfind("demo", 0) == 0) paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"demo", "demo show", "demo new", "demo list"}));
}

TEST(Cli, TheProgramAnswersVersionAndUsageErrors) {
  auto version = trelbo::core::run({TRELBO_BINARY, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The same line the library builds, naming the commit of this build.
  EXPECT_EQ(version.out, trelbo::version_line() + "\n");
  const std::string prefix = std::string("trelbo, version ") + TRELBO_VERSION + " (commit ";
  ASSERT_EQ(version.out.rfind(prefix, 0), 0u) << version.out;
  std::string commit = version.out.substr(prefix.size(), version.out.size() - prefix.size() - 2);
  EXPECT_EQ(version.out.substr(version.out.size() - 2), ")\n");
  if (commit != "unknown") {
    if (commit.size() > 12) EXPECT_EQ(commit.substr(12), "-dirty") << commit;
    commit = commit.substr(0, 12);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    EXPECT_EQ(commit.size(), 12u) << commit;
  }

  auto unknown = trelbo::core::run({TRELBO_BINARY, "--frob"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("Error: No such option: --frob\n"), std::string::npos) << unknown.err;
}

// The root listing is answered from each group's summary alone: it reads exactly as
// the listing of the whole command tree.
TEST(Cli, TheRootListingNeedsNoGroupAttached) {
  const std::string description = "trelbo connects your repositories, your coding agents and your team's platform.";
  CLI::App full{description};
  trelbo::cli::build_root(full, trelbo::commands::command_table());
  CLI::App listing{description};
  trelbo::cli::build_listing_root(listing, trelbo::commands::command_table());
  EXPECT_EQ(listing.help(), full.help());
  auto bare = trelbo::core::run({TRELBO_BINARY});
  auto asked = trelbo::core::run({TRELBO_BINARY, "--help"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(asked.out, bare.out);
  EXPECT_NE(bare.out.find("Commands:\n  add "), std::string::npos) << bare.out;
}

}  // namespace

namespace {

void attach_alpha(CLI::App& root) {
  CLI::App* alpha = trelbo::cli::add_group(root, "alpha", "Alpha things.\n\nMore about alpha.");
  alpha->add_subcommand("one", "The first.");
}

void attach_beta(CLI::App& root) { root.add_subcommand("beta", "Beta things."); }

}  // namespace

// The parser knows the commands only through the table it is handed.
TEST(Cli, TheRootHoldsTheGroupsOfTheTableItIsHanded) {
  constexpr trelbo::cli::CommandGroup groups[] = {
      {"alpha", attach_alpha, "Alpha things."},
      {"beta", attach_beta, "Beta things."},
  };
  const trelbo::cli::CommandTable table{groups, {}};
  CLI::App full{"Demo root."};
  trelbo::cli::build_root(full, table);
  EXPECT_EQ(trelbo::cli::command_paths(full), (std::vector<std::string>{"alpha", "alpha one", "beta"}));
  CLI::App listing{"Demo root."};
  trelbo::cli::build_listing_root(listing, table);
  EXPECT_EQ(listing.help(), full.help());
}

// A run builds only the group its first argument names, found by the table's name
// for it: each row must attach the group it names, and that group alone.
TEST(Cli, EveryGroupOfTheProgramsTableAttachesTheGroupItNames) {
  for (const trelbo::cli::CommandGroup& group : trelbo::commands::command_table().groups) {
    const trelbo::cli::CommandGroup alone[] = {group};
    CLI::App root;
    trelbo::cli::build_root(root, trelbo::cli::CommandTable{alone, {}});
    std::vector<std::string> top;
    for (const CLI::App* sub : root.get_subcommands({})) top.push_back(sub->get_name());
    EXPECT_EQ(top, (std::vector<std::string>{std::string(group.name)})) << group.name;
  }
}
