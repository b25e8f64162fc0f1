/*
 * Covers the personal layer kept under the home folder: rules in one YAML file, and memories,
 * skills and docs as Markdown files with YAML front matter. Most tests write through the save
 * functions or place files by hand, then load them back and compare both the rows and the bytes on
 * disk. Loaders skip what they cannot read and log it, while writers refuse with a
 * PersonalLayerError and leave the file as it was. The fixture fixes the clock, so written
 * timestamps can be compared exactly.
 */
#include "config/personal_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "services/identity_fixture.hpp"

namespace trelbo::config {
namespace {

namespace fs = std::filesystem;

class PersonalLayer : public trelbo::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    user_ = home_ / ".trelbo" / "user";
    // This is 2025-03-04 05:06:07.5 UTC. The half second shows that fractions reach the stored
    // timestamp.
    clock_.set(core::from_unix_seconds(1741064767.5));
    core::set_clock(&clock_);
  }
  void TearDown() override {
    // The global clock points at a member of this fixture, so it has to be reset before the
    // fixture is destroyed.
    core::set_clock(nullptr);
    IdentityTest::TearDown();
  }
  // Returns the message of the refusal, or "(accepted)" when nothing was thrown, so a missing
  // refusal shows up as a plain text mismatch. Exceptions of other types pass through and fail the
  // test.
  std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const PersonalLayerError& error) {
      return error.what();
    }
    return "(accepted)";
  }
  static std::vector<std::string> context_types(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["contextType"].get<std::string>());
    return out;
  }
  fs::path user_;
  core::FixedClock clock_{core::from_unix_seconds(0)};
};

TEST_F(PersonalLayer, UserDirResolution) {
  EXPECT_EQ(user_dir(), user_);
  EXPECT_EQ(skills_dir(), user_ / "skills");
  EXPECT_EQ(memory_dir(), user_ / "memory");
  EXPECT_EQ(rules_file(), user_ / "rules.yaml");
  EXPECT_FALSE(fs::exists(home_ / ".trelbo"));  // nothing is created by resolving

  // The first touch moves a legacy tree into place.
  write_file(home_ / ".trelbo" / "context" / "memory" / "old-note.md", "---\nname: Old\n---\nkept\n");
  // Loading is enough to trigger the move. No explicit call is needed before the first read.
  EXPECT_EQ(load_personal_memories().size(), 1u);
  EXPECT_TRUE(fs::exists(user_ / "memory" / "old-note.md"));
  EXPECT_FALSE(fs::exists(home_ / ".trelbo" / "context"));

  // A failing move is reported and the legacy path is used.
  fs::remove_all(user_);
  // A regular file in place of the tree makes the move fail. The lookup must still return a usable
  // path instead of throwing.
  write_file(user_, "a file where the tree should be");
  write_file(home_ / ".trelbo" / "context" / "rules.yaml", "checks: {}\n");
  EXPECT_EQ(user_dir(), home_ / ".trelbo" / "context");
  EXPECT_NE(stderr_.find("trelbo: personal-tree resolution failed ("), std::string::npos);
  EXPECT_NE(stderr_.find("); using legacy path"), std::string::npos);
}

TEST_F(PersonalLayer, FrontMatterSplit) {
  struct Case {
    std::string text;
    Json metadata;
    std::string body;
    // True only when a front matter block was found and read as a map.
    bool present;
    // Whether a reason is expected: the block is properly closed, but its YAML is broken or is not
    // a map. Text that merely lacks a valid block is no problem.
    bool problem;
  };
  // With front matter, the blank lines around the body are trimmed; without it, the text comes
  // back unchanged, down to the last newline. A marker line may end in spaces or tabs, but it must
  // not be indented or have a fourth hyphen. When the block is rejected, the body is the whole
  // input, so nothing the user wrote disappears.
  std::vector<Case> cases = {
      {"---\nname: Guide\ndescription: How to\n---\n\nBody text\n", {{"name", "Guide"}, {"description", "How to"}},
       "Body text", true, false},
      {"No front matter\n", Json::object(), "No front matter\n", false, false},
      {"---\n---\nBody", Json::object(), "Body", true, false},
      // Three hyphens inside a value do not close the front matter.
      {"---\ndescription: a --- b\n---\nbody\n", {{"description", "a --- b"}}, "body", true, false},
      {"---  \nname: x\n---\t\nbody", {{"name", "x"}}, "body", true, false},
      {"---\nname: x\nno closing line\n", Json::object(), "---\nname: x\nno closing line\n", false, false},
      {" ---\nname: x\n---\nbody", Json::object(), " ---\nname: x\n---\nbody", false, false},
      {"----\nname: x\n----\nbody", Json::object(), "----\nname: x\n----\nbody", false, false},
      {"---\nname: [unclosed\n---\nbody", Json::object(), "---\nname: [unclosed\n---\nbody", false, true},
      {"---\n- a list\n---\nbody", Json::object(), "---\n- a list\n---\nbody", false, true},
      {"---\nname:\n---\nbody", {{"name", nullptr}}, "body", true, false},
  };
  for (const auto& c : cases) {
    FrontMatter split = split_front_matter(c.text);
    EXPECT_EQ(split.metadata, c.metadata) << c.text;
    EXPECT_EQ(split.body, c.body) << c.text;
    EXPECT_EQ(split.present, c.present) << c.text;
    EXPECT_EQ(split.problem.has_value(), c.problem) << c.text;
  }
}

TEST_F(PersonalLayer, RulesReadAndFlatten) {
  EXPECT_EQ(load_personal_rules(), Json::object());
  EXPECT_EQ(personal_rules_as_list(), Json::array());
  // One section for each way of reading: `guardrails` has an empty rule, `custom` is an unknown
  // section with a value that is not a map, and `checks` is itself not a map.
  write_file(user_ / "rules.yaml",
             "principles:\n"
             "  small-prs:\n"
             "    title: Small PRs\n"
             "    description: Keep them small\n"
             "process:\n"
             "  run-tests:\n"
             "    command_pattern: '^git push'\n"
             "    enforcement: ask\n"
             "    applies_at: [pre_push]\n"
             "    status: draft\n"
             "    rationale: CI is slow\n"
             "guardrails:\n"
             "  no-secrets: {}\n"
             "custom:\n"
             "  odd: not-a-map\n"
             "checks: [not, a, map]\n");
  Json sections = load_personal_rules();
  std::vector<std::string> names;
  for (const auto& item : sections.items()) names.push_back(item.key());
  // Sections keep the order of the file. `checks` is dropped as a whole because it is a list.
  EXPECT_EQ(names, (std::vector<std::string>{"principles", "process", "guardrails", "custom"}));

  // Known sections give a singular type, so `principles` becomes principle and `guardrails`
  // becomes constraint, while `custom` keeps its name. A missing title falls back to the slug and
  // a missing status to active. The entry `odd` stays in the list with defaults only.
  Json expected = core::loads(R"([
    {"slug": "small-prs", "ruleType": "principle", "name": "Small PRs", "description": "Keep them small",
     "status": "active", "rationale": null, "source": "personal", "commandPattern": null, "enforcement": null,
     "appliesAt": null},
    {"slug": "run-tests", "ruleType": "process", "name": "run-tests", "description": "", "status": "draft",
     "rationale": "CI is slow", "source": "personal", "commandPattern": "^git push", "enforcement": "ask",
     "appliesAt": ["pre_push"]},
    {"slug": "no-secrets", "ruleType": "constraint", "name": "no-secrets", "description": "", "status": "active",
     "rationale": null, "source": "personal", "commandPattern": null, "enforcement": null, "appliesAt": null},
    {"slug": "odd", "ruleType": "custom", "name": "odd", "description": "", "status": "active",
     "rationale": null, "source": "personal", "commandPattern": null, "enforcement": null, "appliesAt": null}])");
  // Comparing the dumped text also checks the order of the keys, not just their values.
  EXPECT_EQ(personal_rules_as_list().dump(), expected.dump());
  EXPECT_EQ(personal_counts()["rules"], 4);

  // A broken file reads as no rules, is reported, and stays as it was.
  write_file(user_ / "rules.yaml", "checks: [unclosed\n");
  EXPECT_EQ(load_personal_rules(), Json::object());
  EXPECT_EQ(personal_rules_as_list(), Json::array());
  EXPECT_TRUE(logged("skipping malformed personal file"));
  // This is valid YAML, but a list at the top level holds no sections and so reads as no rules.
  write_file(user_ / "rules.yaml", "- a\n- list\n");
  EXPECT_EQ(load_personal_rules(), Json::object());
}

TEST_F(PersonalLayer, SlugifyRuleAndSkillNames) {
  // Accents are stripped, "ß" becomes "ss" and the ends are trimmed. Underscores turn into a
  // hyphen, a run of them into just one, while existing double hyphens stay: "A--B__C" gives
  // "a--b-c". The hash part is the same for rules and skills; only the prefix differs.
  std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Token refresh", "token-refresh", "token-refresh"},
      {"  \u00dcn\u00efcode Stra\u00dfe  ", "unicode-strasse", "unicode-strasse"},
      {"__init__ values", "init-values", "init-values"},
      {"A--B__C", "a--b-c", "a--b-c"},
      // A name a slug keeps nothing of takes its id from a hash of the name, so two
      // such names never share one.
      {"---", "rule-cb3f91d54eee", "skill-cb3f91d54eee"},
      {"\u65e5\u672c\u8a9e", "rule-77710aedc74e", "skill-77710aedc74e"},
      {"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", "rule-25d77ab928cd", "skill-25d77ab928cd"},
      {"", "rule-e3b0c44298fc", "skill-e3b0c44298fc"},
  };
  for (const auto& [name, rule, skill] : cases) {
    EXPECT_EQ(slugify_rule_name(name), rule) << name;
    EXPECT_EQ(slugify_skill_name(name), skill) << name;
  }
  // A rule's slug has no length limit; a skill's is cut at 40, with a digest of the name.
  const std::string long_name = std::string(45, 'a') + "-b";
  EXPECT_EQ(slugify_rule_name(long_name), long_name);
  EXPECT_EQ(slugify_skill_name(long_name).size(), 40u);
  // The two names have 47 characters and differ only in the last one, which lies beyond the cut.
  // Without the digest, both skills would get the same slug.
  EXPECT_NE(slugify_skill_name(long_name), slugify_skill_name(std::string(45, 'a') + "-c"));
}

TEST_F(PersonalLayer, AddPersonalRule) {
  EXPECT_EQ(add_personal_rule({.rule_type = "check", .name = "No force push", .description = "Never",
                               .applies_at = {"pre_push"}}),
            "no-force-push");
  // The type `check` is stored under the section `checks`, the name becomes the title, and options
  // that were not given, such as the rationale, are left out instead of written as null.
  EXPECT_EQ(read_file(rules_file()),
            "checks:\n  no-force-push:\n    title: No force push\n    description: Never\n    status: active\n"
            "    applies_at:\n    - pre_push\n");
  EXPECT_EQ(mode_of(rules_file()), 0600u);
  EXPECT_EQ(mode_of(user_), 0700u);

  // Different capitals give the same slug, so this counts as the same rule. The message quotes the
  // stored title, not the name just passed in.
  EXPECT_EQ(refusal([] { add_personal_rule({.rule_type = "check", .name = "No Force Push", .description = "x"}); }),
            "a check rule 'no-force-push' (No force push) already exists — use --force to overwrite");
  // The same slug under another type is another rule.
  add_personal_rule({.rule_type = "process", .name = "No force push", .description = "p", .rationale = "why",
                     .command_pattern = "git push -f", .enforcement = "block"});
  // Force replaces the rule in its own section only. The checks below show that the process rule
  // with the same slug is untouched.
  add_personal_rule({.rule_type = "check", .name = "No force push", .description = "Replaced", .force = true});
  Json rules = load_personal_rules();
  EXPECT_EQ(rules["checks"]["no-force-push"]["description"], "Replaced");
  EXPECT_EQ(rules["process"]["no-force-push"]["enforcement"], "block");
  EXPECT_EQ(rules["process"]["no-force-push"]["command_pattern"], "git push -f");

  // Names in other scripts are rules of their own, and adding one again is refused
  // naming the rule it would replace.
  const std::string japanese = add_personal_rule({.rule_type = "check", .name = "日本語のルール", .description = "j"});
  const std::string greek = add_personal_rule({.rule_type = "check", .name = "Ελληνικά", .description = "g"});
  EXPECT_NE(japanese, greek);
  rules = load_personal_rules();
  EXPECT_EQ(rules["checks"][japanese]["description"], "j");
  EXPECT_EQ(rules["checks"][greek]["description"], "g");
  EXPECT_EQ(refusal([] { add_personal_rule({.rule_type = "check", .name = "Ελληνικά", .description = "again"}); }),
            "a check rule '" + greek + "' (Ελληνικά) already exists — use --force to overwrite");

  // `guardrails` is accepted as a section when reading, but `guardrail` is not a type that can be
  // added.
  EXPECT_EQ(refusal([] { add_personal_rule({.rule_type = "guardrail", .name = "x", .description = "x"}); }),
            "unknown rule type 'guardrail': one of principle, process, adr, check, constraint");

  // A file that is not valid YAML, or not shaped as rules, is refused and left alone.
  for (std::string broken : std::vector<std::string>{"checks: [unclosed\n", "- a list\n", "checks:\n- a\n- list\n"}) {
    write_file(rules_file(), broken);
    std::string message = refusal([] { add_personal_rule({.rule_type = "check", .name = "x", .description = "x"}); });
    // Only the start is compared, since the rest of the message depends on the kind of damage.
    EXPECT_EQ(message.rfind("personal rules.yaml is not valid YAML — fix it before adding rules: ", 0), 0u) << message;
    EXPECT_EQ(read_file(rules_file()), broken);
  }
}

TEST_F(PersonalLayer, SaveAndLoadMemories) {
  std::string key = save_personal_memory({.name = "Token refresh", .content = "Refresh hourly.", .source_tool = "cli",
                                          .source_agent = "claude-code", .description = "How: tokens",
                                          .tags = {"auth", "ü"}});
  EXPECT_EQ(key, "token-refresh");
  fs::path file = user_ / "memory" / "token-refresh.md";
  // The category defaults to project and the time comes from the fixed clock. The description is
  // quoted because a colon followed by a space would otherwise read as a nested key, while "ü" is
  // written as it is and not escaped.
  EXPECT_EQ(read_file(file),
            "---\nname: Token refresh\ncategory: project\nsource_agent: claude-code\nsource_tool: cli\n"
            "updated_at: '2025-03-04T05:06:07.500000+00:00'\ndescription: 'How: tokens'\ntags:\n- auth\n- ü\n"
            "---\n\nRefresh hourly.\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(user_ / "memory"), 0700u);

  save_personal_memory({.name = "Other", .content = "c", .source_tool = "mcp", .source_agent = "a",
                        .category = "user", .key = "a_first"});
  // This and the next few files test what the loader skips: a name that is not a valid key,
  // another extension, broken front matter and bytes that are not UTF-8. The file with Windows
  // line ends is a good one and must load.
  write_file(user_ / "memory" / "Not-A-Key.md", "x");
  write_file(user_ / "memory" / "notes.txt", "x");
  write_file(user_ / "memory" / "broken.md", "---\nname: [unclosed\n---\nbody\n");
  write_file(user_ / "memory" / "latin1.md", std::string("caf\xe9\n"));
  write_file(user_ / "memory" / "crlf.md", "---\r\nname: Windows\r\n---\r\n\r\nline one\r\nline two\r\n");
  Json rows = load_personal_memories();
  // Rows come sorted by key, which is what lets the checks below use fixed indexes.
  EXPECT_EQ(context_types(rows), (std::vector<std::string>{"memory:a_first", "memory:crlf", "memory:token-refresh"}));
  // Windows line ends become plain newlines, and the blank line and final newline around the body
  // are gone.
  EXPECT_EQ(rows[1]["content"], "line one\nline two");
  EXPECT_EQ(rows[1]["metadata"], Json({{"name", "Windows"}}));
  EXPECT_EQ(rows[2]["content"], "Refresh hourly.");
  EXPECT_EQ(rows[2]["scope"], "personal");
  EXPECT_EQ(rows[2]["status"], "active");
  EXPECT_EQ(rows[2]["metadata"]["tags"], Json::array({"auth", "ü"}));
  EXPECT_TRUE(logged("broken.md"));
  EXPECT_TRUE(logged("latin1.md"));
  // Readers never rewrite what they skip.
  EXPECT_EQ(read_file(user_ / "memory" / "broken.md"), "---\nname: [unclosed\n---\nbody\n");
  // The count agrees with the rows that load, not with the number of files in the folder.
  EXPECT_EQ(personal_counts()["memories"], 3);
}

TEST_F(PersonalLayer, MemoryRefusalsAndArchive) {
  EXPECT_EQ(refusal([] { save_personal_memory({.name = "n", .category = "notes"}); }),
            "invalid category 'notes': one of user, feedback, project, reference");
  // Each value breaks the key rule in its own way: a parent path, a capital, a slash, 41
  // characters, a space and a dot.
  for (std::string bad : std::vector<std::string>{"../escape", "Upper", "a/b", std::string(41, 'a'), "with space", "dot.md"}) {
    EXPECT_EQ(refusal([&] { save_personal_memory({.name = "n", .key = bad}); }),
              "invalid memory key '" + bad + "': use lowercase letters, digits, hyphen or underscore (1-40 chars)");
    // Archiving applies the same rule to the key as saving does, with the same message.
    EXPECT_EQ(refusal([&] { set_personal_memory_archived(bad, true); }),
              "invalid memory key '" + bad + "': use lowercase letters, digits, hyphen or underscore (1-40 chars)");
  }
  EXPECT_FALSE(fs::exists(home_ / ".trelbo" / "escape.md"));

  save_personal_memory({.name = "Note", .content = "v1"});
  // With overwrite off, an existing memory is kept, as the content check below confirms.
  EXPECT_EQ(refusal([] { save_personal_memory({.name = "Note", .content = "v2", .overwrite = false}); }),
            "a memory 'note' already exists — use --force to overwrite");
  EXPECT_EQ(load_personal_memories()[0]["content"], "v1");

  set_personal_memory_archived("note", true);
  EXPECT_TRUE(load_personal_memories().empty());
  // The archived memory is returned only when asked for, and its status tells it apart from an
  // active one.
  Json archived = load_personal_memories(true);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["status"], "archived");
  // Saving under an archived key is refused, so an active memory with the same key does not appear
  // beside the archived one.
  EXPECT_EQ(refusal([] { save_personal_memory({.name = "Note", .content = "v3"}); }),
            "memory 'note' is archived — restore it before saving");
  // The message names the state that was looked for: archiving needs an active memory, and
  // restoring needs an archived one.
  EXPECT_EQ(refusal([] { set_personal_memory_archived("note", true); }), "active memory 'note' does not exist");
  EXPECT_EQ(refusal([] { set_personal_memory_archived("ghost", false); }), "archived memory 'ghost' does not exist");

  save_personal_memory({.name = "Twin", .content = "active"});
  // Written by hand, because saving refuses to create an active and an archived memory under one
  // key. Archiving must then stop instead of replacing the archived file.
  write_file(user_ / "memory" / ".archive" / "twin.md", "archived twin");
  EXPECT_EQ(refusal([] { set_personal_memory_archived("twin", true); }), "memory 'twin' already exists at the destination");
  EXPECT_EQ(read_file(user_ / "memory" / "twin.md").find("active") != std::string::npos, true);

  set_personal_memory_archived("note", false);
  // Index 0 is the restored memory, since "note" sorts before the still active "twin".
  EXPECT_EQ(load_personal_memories()[0]["contextType"], "memory:note");
}

TEST_F(PersonalLayer, SaveAndLoadSkills) {
  // Content without front matter gets a generated block. An empty description is still written, as
  // two quotes.
  EXPECT_EQ(save_personal_skill({.name = "Deploy helper", .content = "# Deploy\n\nSteps."}), "deploy-helper");
  fs::path file = user_ / "skills" / "deploy-helper" / "SKILL.md";
  EXPECT_EQ(read_file(file), "---\nname: Deploy helper\ndescription: ''\nsource: trelbo-personal\n---\n\n# Deploy\n\nSteps.\n");
  EXPECT_EQ(mode_of(file), 0600u);

  std::string own = "---\nname: Review\ntype: workflow\nallowed-tools: Read\n---\nReview carefully.";
  // Content that brings its own front matter is stored as given, with only a final newline added.
  // The name and description passed here do not reach the file; the slug just picks the folder.
  EXPECT_EQ(save_personal_skill({.name = "ignored", .content = own, .slug = "review", .description = "x"}), "review");
  EXPECT_EQ(read_file(user_ / "skills" / "review" / "SKILL.md"), own + "\n");
  // Leading blank lines before an own front matter are kept as given.
  save_personal_skill({.name = "x", .content = "\n  ---\nname: Lead\n---\nbody\n", .slug = "lead"});
  EXPECT_EQ(read_file(user_ / "skills" / "lead" / "SKILL.md"), "\n  ---\nname: Lead\n---\nbody\n");
  // Removed so that the listing further down holds just the two skills it expects.
  fs::remove_all(user_ / "skills" / "lead");

  EXPECT_EQ(refusal([] { save_personal_skill({.name = "Deploy helper", .content = "again"}); }),
            "a skill 'deploy-helper' already exists — use --force to overwrite");
  save_personal_skill({.name = "Deploy helper", .content = "v2", .description = "Ships", .force = true});
  EXPECT_EQ(read_file(file), "---\nname: Deploy helper\ndescription: Ships\nsource: trelbo-personal\n---\n\nv2\n");
  // Unlike a memory key, a skill slug may not contain an underscore, which is why "a_b" is refused
  // here.
  for (std::string bad : std::vector<std::string>{"../up", "Upper", "a_b", std::string(41, 'a')}) {
    EXPECT_EQ(refusal([&] { save_personal_skill({.name = "n", .content = "c", .slug = bad}); }),
              "invalid skill slug '" + bad + "': use lowercase letters, digits or hyphen (1-40 chars)");
  }

  // None of the next four may appear in the listing: a folder without SKILL.md, a folder whose
  // name is no valid slug, a file that is not UTF-8, and a loose file beside the folders.
  fs::create_directories(user_ / "skills" / "no-file");
  write_file(user_ / "skills" / "Bad_Name" / "SKILL.md", "x");
  write_file(user_ / "skills" / "latin1" / "SKILL.md", std::string("caf\xe9"));
  write_file(user_ / "skills" / "loose.md", "x");
  Json rows = load_personal_skills();
  EXPECT_EQ(context_types(rows), (std::vector<std::string>{"skill:deploy-helper", "skill:review"}));
  // The content is the text after the front matter; the front matter is the metadata.
  EXPECT_EQ(rows[0]["content"], "v2");
  EXPECT_EQ(rows[1]["content"], "Review carefully.");
  EXPECT_EQ(rows[0]["source"], "personal");
  // The category is not in the file. It is added while loading and goes before the source, as the
  // comparison of dumped text requires.
  EXPECT_EQ(rows[0]["metadata"].dump(),
            Json({{"name", "Deploy helper"}, {"description", "Ships"}, {"category", "skill"}, {"source", "trelbo-personal"}})
                .dump());
  // The category comes from `type` in the skill's own front matter; "skill" is what a skill
  // without one gets.
  EXPECT_EQ(rows[1]["metadata"]["category"], "workflow");
  EXPECT_EQ(rows[1]["metadata"]["allowed-tools"], "Read");
  EXPECT_EQ(rows[1]["name"], "Review");
  // The description "x" given when saving was not stored, so a front matter without a description
  // loads as an empty string.
  EXPECT_EQ(rows[1]["description"], "");
  EXPECT_TRUE(logged("latin1"));
  EXPECT_EQ(personal_counts(), Json({{"rules", 0}, {"memories", 0}, {"skills", 2}}));
}

TEST_F(PersonalLayer, LoadDocs) {
  EXPECT_EQ(load_personal_docs(), Json::array());
  write_file(user_ / "docs" / "guide.md", "---\nname: Guide\ndescription: How to\n---\n\nBody text\n");
  write_file(user_ / "docs" / "plain.md", "Just text\n");
  write_file(user_ / "docs" / "nameless.md", "---\nname:\n---\nx");
  // The capital makes this name invalid, the next file has the wrong extension, and the one in
  // `sub` shows that folders below `docs` are not searched.
  write_file(user_ / "docs" / "Upper.md", "x");
  write_file(user_ / "docs" / "notes.txt", "x");
  write_file(user_ / "docs" / "sub" / "deep.md", "x");
  Json rows = load_personal_docs();
  // A name that is present but empty stays null; only a missing one is replaced by the file name,
  // as for `plain`. That file has no front matter, so its content also keeps the final newline.
  EXPECT_EQ(rows.dump(), core::loads(R"([
      {"contextType": "doc:guide", "content": "Body text", "source": "personal",
       "metadata": {"name": "Guide", "description": "How to"}},
      {"contextType": "doc:nameless", "content": "x", "source": "personal",
       "metadata": {"name": null, "description": ""}},
      {"contextType": "doc:plain", "content": "Just text\n", "source": "personal",
       "metadata": {"name": "plain", "description": ""}}])")
                             .dump());
}

TEST_F(PersonalLayer, MetaRecord) {
  // Without a file the defaults are returned, with local mode and no import time.
  EXPECT_EQ(read_meta().dump(), R"({"mode":"local","imported_at":null})");
  write_meta("connected", "2025-03-04T05:06:07.123456+00:00");
  // The quotes keep the time a string in YAML; without them it could be read as a timestamp.
  EXPECT_EQ(read_file(user_ / ".meta.yaml"), "mode: connected\nimported_at: '2025-03-04T05:06:07.123456+00:00'\n");
  EXPECT_EQ(mode_of(user_ / ".meta.yaml"), 0600u);
  EXPECT_EQ(read_meta(), Json({{"mode", "connected"}, {"imported_at", "2025-03-04T05:06:07.123456+00:00"}}));

  write_file(user_ / ".meta.yaml", "mode: connected\nextra: 1\n");
  // A missing field is filled from the defaults, while an unknown one is kept and comes after the
  // known ones.
  EXPECT_EQ(read_meta().dump(), R"({"mode":"connected","imported_at":null,"extra":1})");
  // Broken YAML, a list and invalid UTF-8 all read as the defaults instead of raising an error.
  for (std::string bad : std::vector<std::string>{"[unclosed", "- a list\n", std::string("mode: \xff\n")}) {
    write_file(user_ / ".meta.yaml", bad);
    EXPECT_EQ(read_meta().dump(), R"({"mode":"local","imported_at":null})") << bad;
  }
}

}  // namespace
}  // namespace trelbo::config
