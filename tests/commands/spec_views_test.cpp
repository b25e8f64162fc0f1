/*
 * Exercises the spec commands: scaffolding a change folder, describing affected architecture
 * elements from cached state, renaming old specs folders to deltas, and showing specs as text or
 * JSON. Most tests build a repository, run the command in it and compare exit status, captured
 * output and files on disk. The show tests share a stub platform and project id 42, and the JSON
 * fixture builds on the text one by adding cache files and a batch reply. Counting the stub's
 * requests is how these tests prove that an answer came without the network.
 */
#include "commands/spec_views.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "core/json.hpp"
#include "services/spec_stubs.hpp"

namespace trelbo::testing {
namespace {

using core::Json;
namespace stubs = trelbo::services;

// Two error channels matter in these tests: usage errors end with 2 and are read from err, while
// failures reported by the command itself end with 1 and are read from console_err.
class SpecNew : public CommandTest {};

// File contents are compared with the template constants, so rewording a template needs no change
// here. The console text is spelled out and must be edited along with the command's messages.
TEST_F(SpecNew, ScaffoldsTheThreeDocumentsAndEightDeltasAndSaysWhatEachIs) {
  fs::path root = make_repo();
  CommandOutcome outcome = run({"spec", "new", "add-payments"});
  ASSERT_EQ(outcome.code, 0) << outcome.err << outcome.console_err;
  fs::path folder = root / ".trelbo" / "changes" / "add-payments";
  EXPECT_EQ(read_file(folder / "proposal.md"), stubs::PROPOSAL_TEMPLATE);
  // No state document was cached in this repository, so the design uses the variant without
  // architectural context.
  EXPECT_EQ(read_file(folder / "design.md"), stubs::DESIGN_TEMPLATE_NO_CONTEXT);
  EXPECT_EQ(read_file(folder / "tasks.md"), stubs::TASKS_TEMPLATE);
  for (const auto& [key, text] : stubs::TECHNICAL_DELTA_TEMPLATES)
    EXPECT_EQ(read_file(folder / "deltas" / (std::string(key) + ".md")), text) << key;
  // The capability file is named after the slug, and every {domain} placeholder in its text must
  // have been filled in.
  std::string capability = read_file(folder / "deltas" / "add-payments.md");
  EXPECT_EQ(capability, stubs::capability_delta_for("add-payments"));
  EXPECT_EQ(capability.find("{domain}"), std::string::npos);
  // Directory iteration also returns entries whose names start with a dot, so a hidden leftover
  // folder would show up in this list.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"add-payments"}) << "no staging folder is left beside it";
  EXPECT_EQ(outcome.console,
            OK + "Created change spec: .trelbo/changes/add-payments\n"
            "  [dim]proposal.md \u2014 what and why[/dim]\n"
            "  [dim]design.md \u2014 architectural approach[/dim]\n"
            "  [dim]tasks.md \u2014 implementation checklist[/dim]\n"
            "  [dim]deltas/<primitive-type>.md \u2014 declared intent per primitive type[/dim]\n"
            "  [dim]deltas/add-payments.md \u2014 capabilities for this domain[/dim]\n"
            "\n"
            "  [dim]Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename "
            "add-payments.md or add more <domain>.md files for capability domains beyond 'add-payments'.[/dim]\n");
}

TEST_F(SpecNew, GoldenPlainOutput) {
  make_repo();
  // The second argument switches off markup echo. The text is the same as in the previous test,
  // but the [dim] tags are gone and the success prefix appears in its rendered form.
  CommandOutcome outcome = run({"spec", "new", "add-payments"}, false);
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.console,
            "  \u2713 Created change spec: .trelbo/changes/add-payments\n"
            "  proposal.md \u2014 what and why\n"
            "  design.md \u2014 architectural approach\n"
            "  tasks.md \u2014 implementation checklist\n"
            "  deltas/<primitive-type>.md \u2014 declared intent per primitive type\n"
            "  deltas/add-payments.md \u2014 capabilities for this domain\n"
            "\n"
            "  Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename add-payments.md "
            "or add more <domain>.md files for capability domains beyond 'add-payments'.\n");
}

// The slug becomes a folder under changes and a file under deltas, so it must satisfy two rules:
// the character pattern and a list of reserved names.
TEST_F(SpecNew, RefusesBadAndReservedSlugsBeforeTouchingAnything) {
  fs::path root = make_repo();
  struct Case {
    std::string slug;
    std::string message;
  };
  const std::string pattern = "FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores";
  // Path forms such as ../x and a/b fail the pattern, as do a leading underscore and an empty
  // slug. Names like data_model pass the pattern but would land on the path of a delta file, since
  // the capability file is written as deltas/<slug>.md.
  const std::vector<Case> cases = {
      {"Add-Payments", pattern}, {"add payments", pattern}, {"a.b", pattern},       {"../x", pattern},
      {"a/b", pattern},          {"_lead", pattern},        {"", pattern},          {"rules", "names a delta file"},
      {"data_model", "names a delta file"},                 {"delta", "names a delta file"},
      {"tech_stack", "names a delta file"},
  };
  for (const Case& c : cases) {
    CommandOutcome outcome = run({"spec", "new", c.slug});
    EXPECT_EQ(outcome.code, 2) << c.slug;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.slug << ": " << outcome.err;
  }
  // Checked once after all the cases, so a single refused slug that created even the top folder
  // would fail here.
  EXPECT_FALSE(fs::exists(root / ".trelbo")) << "nothing written for a refused slug";
}

// The edited proposal must survive a second run with the same slug. This ends with 1 because the
// command line itself is valid.
TEST_F(SpecNew, AnExistingChangeIsReportedAndLeftAsItWas) {
  fs::path root = make_repo();
  ASSERT_EQ(run({"spec", "new", "billing"}).code, 0);
  fs::path proposal = root / ".trelbo" / "changes" / "billing" / "proposal.md";
  write_file(proposal, "edited\n");
  CommandOutcome again = run({"spec", "new", "billing"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.console_err, ERR + "Change spec already exists: .trelbo/changes/billing\n");
  EXPECT_EQ(read_file(proposal), "edited\n");
  // A plain file of that name blocks the scaffold too.
  write_file(root / ".trelbo" / "changes" / "notes", "x");
  EXPECT_EQ(run({"spec", "new", "notes"}).code, 1);
  EXPECT_EQ(read_file(root / ".trelbo" / "changes" / "notes"), "x");
}

// make_repo() is deliberately not called, so the command finds no repository around the working
// directory.
TEST_F(SpecNew, OutsideARepositoryIsAUsageError) {
  CommandOutcome outcome = run({"spec", "new", "billing"});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_NE(outcome.err.find("Not inside a git repository"), std::string::npos) << outcome.err;
}

class AffectedElements : public CommandTest {};

// Calls the text builder directly, without running the command. An empty string means there is no
// block to insert, and unusable state leads to that result instead of an error.
TEST_F(AffectedElements, BuildsTheBlockFromTheCachedArchitecture) {
  const std::string d80(80, 'd');
  // The limit counts characters, not bytes. The first string has exactly 80 and stays whole; this
  // one has 81, so it is cut to its first 80 and "..." is appended, which also removes the
  // two-byte character at its end.
  const std::string u81 = std::string(80, 'e') + "\u00e9";  // 81 code points, 82 bytes
  struct Case {
    std::string name;
    // An empty text means that the file is not written at all, which is a different case from a
    // file holding the empty map {}.
    std::string state;  // trelbostate.yaml; empty: no file
    std::string expected;
  };
  const std::string header = "The following architecture elements may be affected:\n\n";
  // Elements that are plain text are skipped, and the others keep document order. A missing type
  // reads "unknown" and a missing description leaves the line ending in a space. A description
  // that is present but null is treated differently: it drops the whole block, including element
  // b, which is valid on its own.
  const std::vector<Case> cases = {
      {"no state document", "", ""},
      {"two maps and a text, in document order",
       "architecture:\n  web:\n    type: container\n    description: The UI\n  note: just text\n"
       "  api:\n    type: service\n    description: REST\n",
       header + "- **web** (container): The UI\n- **api** (service): REST"},
      {"missing type and description", "architecture:\n  db: {}\n", header + "- **db** (unknown): "},
      {"numbers in key and type", "architecture:\n  7:\n    type: 3\n", header + "- **7** (3): "},
      {"80 code points stay whole", "architecture:\n  a:\n    description: " + d80 + "\n", header + "- **a** (unknown): " + d80},
      {"81 code points are cut", "architecture:\n  a:\n    description: " + u81 + "\n",
       header + "- **a** (unknown): " + std::string(80, 'e') + "..."},
      {"a null description drops the block", "architecture:\n  a:\n    description: \n  b:\n    type: x\n", ""},
      {"a list document", "- a\n- b\n", ""},
      {"an empty map", "{}\n", ""},
      {"no architecture", "data_model: {}\n", ""},
      {"architecture a list", "architecture: [a, b]\n", ""},
      {"only text elements", "architecture:\n  a: text\n", ""},
      {"broken YAML", "architecture: [unclosed\n", ""},
  };
  for (const Case& c : cases) {
    // The index is computed from the address of c, which works only because c is a reference into
    // the vector; a copy would give a meaningless number. Each case gets its own repository, so no
    // state file carries over to the next.
    fs::path root = make_repo("r-" + std::to_string(&c - cases.data()));
    if (!c.state.empty()) write_file(root / ".trelbo" / ".platform" / "trelbostate.yaml", c.state);
    EXPECT_EQ(commands::affected_elements_text(root), c.expected) << c.name;
  }
}

// The description contains markup, which must reach the design file unchanged because that file is
// plain Markdown and is not printed to the console.
TEST_F(AffectedElements, GoIntoTheDesignAndTheOutputSaysSo) {
  fs::path root = make_repo();
  write_file(root / ".trelbo" / ".platform" / "trelbostate.yaml",
             "architecture:\n  web:\n    type: container\n    description: '[red]UI[/red]'\n");
  CommandOutcome outcome = run({"spec", "new", "ui-work"});
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(read_file(root / ".trelbo" / "changes" / "ui-work" / "design.md"),
            stubs::design_with_context("The following architecture elements may be affected:\n\n"
                                       "- **web** (container): [red]UI[/red]"));
  // The notice comes last, after the tip, and appears only when a block was inserted; the scaffold
  // test above expects its output to end with the tip.
  EXPECT_TRUE(outcome.console.ends_with("'.[/dim]\n\n" + INFO + "Architectural context injected into design.md from cached state\n"))
      << outcome.console;
}

class SpecMigration : public CommandTest {};

// Sets up one folder for each state: two with only specs, one with only deltas, one with both, and
// one with neither. The folder b-feature is written before a-feature, so the expected order of
// messages shows sorting by name and not by creation.
TEST_F(SpecMigration, RenamesLegacyFoldersInNameOrderAndCountsEveryState) {
  fs::path root = make_repo();
  fs::path changes = root / ".trelbo" / "changes";
  write_file(changes / "b-feature" / "specs" / "auth.md", "b");
  write_file(changes / "a-feature" / "specs" / "auth.md", "a");
  write_file(changes / "current" / "deltas" / "x.md", "c");
  write_file(changes / "both" / "specs" / "x.md", "old");
  write_file(changes / "both" / "deltas" / "x.md", "new");
  fs::create_directories(changes / "bare");
  // A hidden folder and a loose file are neither migrated nor counted, and the same goes for the
  // bare folder: the counts of 2, 1 and 1 cover only the other four.
  write_file(changes / ".hidden" / "specs" / "x.md", "h");
  write_file(changes / "loose-file", "f");

  std::ostringstream out, err;
  display::Console console({.out = &out, .err = &err, .terminal = false, .echo_markup = true});
  // The override has to be a named object so that it stays in force for both migration calls. The
  // streams are declared before the console that points to them and therefore outlive it.
  display::ConsoleOverride route(console);
  commands::MigrationCounts counts = commands::auto_migrate_specs_to_deltas(root);
  EXPECT_EQ(counts.upgraded, 2);
  EXPECT_EQ(counts.skipped_already, 1);
  EXPECT_EQ(counts.skipped_conflict, 1);
  EXPECT_EQ(out.str(),
            "  [green]auto-migrated[/green] a-feature/specs \u2192 deltas\n"
            "  [green]auto-migrated[/green] b-feature/specs \u2192 deltas\n");
  EXPECT_TRUE(err.str().starts_with(WARN + "both: both specs/ and deltas/ exist \u2014 manual merge required"))
      << err.str();
  EXPECT_EQ(read_file(changes / "a-feature" / "deltas" / "auth.md"), "a");
  EXPECT_FALSE(fs::exists(changes / "a-feature" / "specs"));
  // In a conflict both folders keep their contents. Neither side is merged or overwritten, and the
  // warning leaves the choice to the user.
  EXPECT_EQ(read_file(changes / "both" / "specs" / "x.md"), "old");
  EXPECT_EQ(read_file(changes / "both" / "deltas" / "x.md"), "new");
  EXPECT_TRUE(fs::exists(changes / ".hidden" / "specs"));

  // A second run finds nothing left to rename. The two folders just upgraded now count as already
  // done together with "current", which makes 3, and the conflict is reported again.
  commands::MigrationCounts second = commands::auto_migrate_specs_to_deltas(root);
  EXPECT_EQ(second.upgraded, 0);
  EXPECT_EQ(second.skipped_already, 3);
  EXPECT_EQ(second.skipped_conflict, 1);
}

// A repository without a changes folder is a normal state, so no message is expected on either
// stream.
TEST_F(SpecMigration, NoChangesDirectoryIsSilent) {
  fs::path root = make_repo();
  std::ostringstream out, err;
  display::Console console({.out = &out, .err = &err, .terminal = false, .echo_markup = true});
  display::ConsoleOverride route(console);
  commands::MigrationCounts counts = commands::auto_migrate_specs_to_deltas(root);
  EXPECT_EQ(counts.upgraded + counts.skipped_already + counts.skipped_conflict, 0);
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(err.str().empty());
}

// --- spec show: the human views ---------------------------------------------------------

class SpecShow : public CommandTest {
 protected:
  // Sets up everything a successful fetch needs. The project id must match the 42 in the served
  // paths, and a test that wants a missing key or project builds its repository by hand instead.
  fs::path linked_repo() {
    fs::path root = make_repo();
    write_local_config(root, "project_id: 42\n");
    sign_in(platform_);
    return root;
  }
  // The test framework creates a new fixture object for each test, so replies and the request
  // count start afresh every time.
  support::PlatformServer platform_;
};

// The rows keep the order of the reply, with billing before auth. A missing domain is shown as
// "unknown" and a missing date leaves the two separating spaces. In the last row the markup tag is
// printed as ordinary text, while the terminal colour sequence is removed.
TEST_F(SpecShow, IndexListsEntriesInThePlatformsOrderWithHostileTextEscaped) {
  linked_repo();
  platform_.reply("GET", "/api/agent/projects/42/specs", 200,
                  Json{{"specs", Json::array({Json{{"domain", "billing"}, {"updated_at", "2024-05-01"}},
                                              Json{{"domain", "auth"}},
                                              Json{{"updated_at", "[red]x\x1b[31m"}}})}});
  CommandOutcome outcome = run({"spec", "show"}, false);
  ASSERT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_EQ(outcome.console,
            "\n"
            "  Domain Specs  (3 domains)\n"
            "\n"
            "    billing  2024-05-01\n"
            "    auth  \n"
            "    unknown  [red]x\n"
            "\n"
            "  trelbo spec show <domain> to view full spec\n");
  EXPECT_EQ(platform_.last_request().header("x-api-key"), "test-key");
  // `spec list` is the same view.
  CommandOutcome alias = run({"spec", "list"}, false);
  EXPECT_EQ(alias.code, 0);
  EXPECT_EQ(alias.console, outcome.console);
  // The alias takes no domain, so an extra argument is a usage error where "spec show auth" would
  // be accepted.
  EXPECT_EQ(run({"spec", "list", "auth"}).code, 2);
}

// The content is framed by one newline before and one after. Its brackets must not be read as
// markup, or the "[x]" and the closing tag would be lost from the output.
TEST_F(SpecShow, OneDomainPrintsTheContentAsItCame) {
  linked_repo();
  platform_.reply("GET", "/api/agent/projects/42/specs/auth", 200,
                  Json{{"content", "# Auth\n- [x] done [/bold]\n"}});
  CommandOutcome outcome = run({"spec", "show", "auth"}, false);
  ASSERT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_EQ(outcome.console, "\n# Auth\n- [x] done [/bold]\n\n");
}

// Covers refused, malformed and empty answers. A successful status is not enough: a "specs" value
// that is not a list and a missing or empty "content" count as failures too.
TEST_F(SpecShow, FailuresEndWithStatusOneAndOneErrorLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(support::PlatformServer&)> serve;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"index refused", {"spec", "show"},
       [](auto& p) { p.reply("GET", "/api/agent/projects/42/specs", 500, Json{{"error", "boom"}}); },
       "Failed to fetch specs: "},
      {"index malformed", {"spec", "show"},
       [](auto& p) {
         // The reply helper takes a JSON value and so cannot produce a broken body. A raw handler
         // is registered to send text that does not parse.
         p.on("GET", "/api/agent/projects/42/specs", [](const auto&, httplib::Response& r) {
           r.set_content("{not json", "application/json");
         });
       },
       "Failed to fetch specs: "},
      {"index not a list", {"spec", "show"},
       [](auto& p) { p.reply("GET", "/api/agent/projects/42/specs", 200, Json{{"specs", "x"}}); },
       "Failed to fetch specs: "},
      {"domain refused", {"spec", "show", "auth"},
       [](auto& p) { p.reply("GET", "/api/agent/projects/42/specs/auth", 404, Json{{"error", "nope"}}); },
       "Failed to fetch spec: "},
      {"domain empty", {"spec", "show", "auth"},
       [](auto& p) { p.reply("GET", "/api/agent/projects/42/specs/auth", 200, Json{{"content", ""}}); },
       "No spec found for domain: auth"},
      {"domain without content", {"spec", "show", "auth"},
       [](auto& p) { p.reply("GET", "/api/agent/projects/42/specs/auth", 200, Json::object()); },
       "No spec found for domain: auth"},
  };
  linked_repo();
  for (const Case& c : cases) {
    // Each case gets its own server, so a reply from an earlier case cannot answer a later one.
    // Only the address is replaced; the key set by linked_repo() stays in place.
    support::PlatformServer platform;
    core::setenv_value("TRELBO_API_URL", platform.url());
    c.serve(platform);
    CommandOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.code, 1) << c.name;
    // The failure must leave the normal console empty. Only the start of the error line is
    // compared, because the detail after it depends on the cause.
    EXPECT_TRUE(outcome.console.empty()) << c.name << ": " << outcome.console;
    EXPECT_TRUE(outcome.console_err.starts_with(ERR + c.error)) << c.name << ": " << outcome.console_err;
  }
}

TEST_F(SpecShow, AnUnreachablePlatformIsAFetchFailure) {
  linked_repo();
  std::string dead_url;
  {
    // The server is destroyed at the end of this block and only its address is kept, so the
    // command connects to a port where it no longer listens.
    support::PlatformServer gone;
    dead_url = gone.url();
  }
  core::setenv_value("TRELBO_API_URL", dead_url);
  CommandOutcome outcome = run({"spec", "show"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_TRUE(outcome.console_err.starts_with(ERR + "Failed to fetch specs: ")) << outcome.console_err;
}

// The address is set in both halves, so the absence of requests comes from the missing key in the
// first and from the project id 0 in the second. The single count at the end covers both runs.
TEST_F(SpecShow, WithoutKeyOrProjectNothingIsSent) {
  fs::path root = make_repo();
  write_local_config(root, "project_id: 42\n");
  core::setenv_value("TRELBO_API_URL", platform_.url());
  CommandOutcome no_key = run({"spec", "show"});
  EXPECT_EQ(no_key.code, 1);
  EXPECT_EQ(no_key.console_err, ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  write_local_config(root, "project_id: 0\n");
  sign_in(platform_);
  CommandOutcome unlinked = run({"spec", "show", "auth"});
  EXPECT_EQ(unlinked.code, 1);
  EXPECT_NE(unlinked.console_err.find("Specs: this repository is not linked"), std::string::npos);
  EXPECT_EQ(platform_.request_count(), 0u);
}

// The domain becomes part of a request path, so a slash, a parent step or an encoded slash is
// refused before anything is sent.
TEST_F(SpecShow, ADomainThatIsNoSlugIsRefusedUnsent) {
  linked_repo();
  for (std::string domain : {"../etc", "a/b", "A%2Fb"}) {
    EXPECT_EQ(run({"spec", "show", domain}).code, 2) << domain;
    CommandOutcome json = run({"spec", "show", domain, "--json"});
    EXPECT_EQ(json.code, 2);
    // Even a usage error prints a complete JSON line in this mode, with the domain echoed back.
    // The domains used here contain nothing that JSON would have to escape, so plain joining gives
    // the right text.
    EXPECT_EQ(json.out, "{\"v\":1,\"data\":{\"available\":false,\"domain\":\"" + domain +
                            "\",\"content\":null,\"updated_at\":null,\"reason\":\"not_found\"}}\n");
  }
  EXPECT_EQ(platform_.request_count(), 0u);
}

// --- spec show --json: the cache-first producers --------------------------------------------

class SpecJson : public SpecShow {
 protected:
  // Hydration reads all specs from one batch route instead of the route for a single domain, so
  // replies for the JSON tests must be registered here.
  void serve_batch(const Json& specs) {
    platform_.reply("GET", "/api/agent/projects/42/specs-batch", 200,
                    Json{{"specs", specs}, {"canonical_docs", Json::array()}});
  }
  // The modification time is set because updated_at is taken from it: 4 March 2024 plus five hours
  // gives 2024-03-04T05:00:00Z. It has to be set after the write, which would otherwise reset it.
  // The conversion is needed because file times may use a different epoch from system time.
  void cache_spec(const fs::path& root, const std::string& domain, const std::string& text) {
    write_file(root / ".trelbo" / "specs" / domain / "spec.md", text);
    fs::last_write_time(root / ".trelbo" / "specs" / domain / "spec.md",
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                            std::chrono::sys_days{std::chrono::year{2024} / 3 / 4} + std::chrono::hours{5}}));
  }
};

// The files are written as web, then auth, but listed by name. An empty cached file still counts
// as available with empty content, unlike an empty reply from the platform in the text view.
TEST_F(SpecJson, CachedSpecsAnswerWithoutTheNetwork) {
  fs::path root = linked_repo();
  cache_spec(root, "web", "W");
  cache_spec(root, "auth", "");
  EXPECT_EQ(run({"spec", "show", "--json"}).out,
            R"({"v":1,"data":{"available":true,"specs":[{"domain":"auth","updated_at":"2024-03-04T05:00:00Z"},)"
            R"({"domain":"web","updated_at":"2024-03-04T05:00:00Z"}],"reason":null}})"
            "\n");
  EXPECT_EQ(run({"spec", "list", "--json"}).out, run({"spec", "show", "--json"}).out);
  EXPECT_EQ(run({"spec", "show", "auth", "--json"}).out,
            R"({"v":1,"data":{"available":true,"domain":"auth","content":"","updated_at":"2024-03-04T05:00:00Z","reason":null}})"
            "\n");
  // The repository is linked and signed in, so nothing but the cache explains why no request was
  // made.
  EXPECT_EQ(platform_.request_count(), 0u);
}

// Starts with an empty cache, so the command has to fetch the batch and then answer from what it
// received, all within one run and one request.
TEST_F(SpecJson, AMissingSpecIsHydratedOnceThenRead) {
  fs::path root = linked_repo();
  serve_batch(Json::array({Json{{"domain", "auth"}, {"content", "caf\u00e9"}}}));
  CommandOutcome outcome = run({"spec", "show", "auth", "--json"});
  Json line = core::loads(outcome.out);
  EXPECT_EQ(line["data"]["available"], true);
  EXPECT_EQ(line["data"]["content"], "caf\u00e9");
  // Looks at the raw output, since parsing turns the escape back into the character and would hide
  // the difference.
  EXPECT_NE(outcome.out.find("caf\\u00e9"), std::string::npos) << "non-ASCII is escaped";
  EXPECT_EQ(platform_.request_count(), 1u);
}

// One reason is expected for each missing piece: no usable project id, nothing synced yet, or a
// domain that the platform does not have.
TEST_F(SpecJson, ReasonsTellTheMissingPieceApart) {
  struct Case {
    std::string name;
    std::string config;  // empty: none
    bool key;
    std::vector<std::string> args;
    std::string reason;
  };
  // The ids 0, '' and false all count as unlinked, just like a missing file. For a linked domain
  // the key makes the difference: without one nothing could be fetched, so the reason is
  // not_synced; with one the batch was asked and lacked auth, so it is not_found.
  const std::vector<Case> cases = {
      {"list unlinked", "", true, {"spec", "show", "--json"}, "no_project"},
      {"list id zero", "project_id: 0\n", true, {"spec", "show", "--json"}, "no_project"},
      {"list linked, nothing served", "project_id: 42\n", true, {"spec", "show", "--json"}, "not_synced"},
      {"list linked, no key", "project_id: 42\n", false, {"spec", "show", "--json"}, "not_synced"},
      {"domain unlinked", "project_id: ''\n", true, {"spec", "show", "auth", "--json"}, "no_project"},
      {"domain false id", "project_id: false\n", true, {"spec", "show", "auth", "--json"}, "no_project"},
      {"domain linked, no key", "project_id: 42\n", false, {"spec", "show", "auth", "--json"}, "not_synced"},
      {"domain linked, not served", "project_id: 42\n", true, {"spec", "show", "auth", "--json"}, "not_found"},
  };
  // The batch holds only "other", so looking up auth gets a valid reply that does not contain it.
  serve_batch(Json::array({Json{{"domain", "other"}, {"content", ""}}}));
  for (const Case& c : cases) {
    fs::path root = make_repo("r-" + std::to_string(&c - cases.data()));
    if (!c.config.empty()) write_local_config(root, c.config);
    // Both branches are needed because the environment carries over between cases; without the
    // second, the cases without a key would inherit the one set just before them.
    if (c.key) sign_in(platform_);
    else core::unsetenv_value("TRELBO_API_KEY");
    CommandOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.code, 1) << c.name;
    Json line = core::loads(outcome.out);
    EXPECT_EQ(line["data"]["available"], false) << c.name;
    EXPECT_EQ(line["data"]["reason"], c.reason) << c.name;
    // In JSON mode the reason travels only in the output line, and both consoles stay silent even
    // though the status is 1.
    EXPECT_TRUE(outcome.console.empty() && outcome.console_err.empty()) << c.name;
  }
}

// Both runs use the same repository and follow each other at once, so the second falls within the
// waiting time after the first failure.
TEST_F(SpecJson, AFailedHydrationIsNotRepeatedWithinTheMinute) {
  linked_repo();
  platform_.reply("GET", "/api/agent/projects/42/specs-batch", 503, Json{{"error", "down"}});
  EXPECT_NE(run({"spec", "show", "auth", "--json"}).out.find("\"reason\":\"not_found\""), std::string::npos);
  // The count is taken after the first run instead of being fixed to a number, so the test does
  // not depend on how many requests one failed attempt makes.
  std::size_t after_first = platform_.request_count();
  EXPECT_NE(run({"spec", "show", "auth", "--json"}).out.find("\"reason\":\"not_found\""), std::string::npos);
  EXPECT_EQ(platform_.request_count(), after_first);
}

}  // namespace
}  // namespace trelbo::testing
