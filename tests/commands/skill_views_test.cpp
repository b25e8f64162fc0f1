/*
 * Checks skill listing and saving at two levels: direct calls into skill_views for cached rows,
 * public records and rendered text, and whole program runs judged by exit code, standard output
 * and standard error. The fixture supplies the paths of the repository cache, the personal skills
 * and the legacy list, plus helpers that link a repository and sign in. Within one test the steps
 * build on each other: files, environment entries and platform replies left by earlier steps
 * decide what later runs show. Reordering steps inside a test therefore changes the expected
 * output.
 */
#include "commands/skill_views.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/json_answer.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Adds path and set-up helpers to the program fixture. Nothing is written until a test calls one
// of them, so a test that skips link() runs in an unlinked repository, and one that skips
// sign_in() runs without a key from this class.
class SkillViewsTest : public trelbo::testing::ProgramTest {
 protected:
  // The cache is flat, one <slug>.md file per skill, while personal skills use one folder per slug
  // with a SKILL.md inside. The two trees are separate, so a test can put the same slug in both.
  fs::path cache_dir() const { return repo_ / ".trelbo" / "skills"; }
  fs::path personal_dir() const { return base_ / "home" / ".trelbo" / "user" / "skills"; }
  // This file is consulted only while cache_dir() does not exist, so checks on it must come before
  // the first write into the cache.
  fs::path legacy_file() const { return repo_ / ".trelbo" / ".platform" / "skills.json"; }

  // ASSERT_TRUE returns only from this helper. A failed write marks the test as failed, but the
  // calling test still runs its next statements.
  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(core::atomic_write(path, text)); }
  void personal(const std::string& slug, const std::string& text) { write(personal_dir() / slug / "SKILL.md", text); }
  // The id 42 reappears in the expected scopeId values and in the request paths served by the
  // platform stub, so those must change together with it.
  void link() { write(repo_ / ".trelbo" / ".platform" / "config.yaml", "project_id: 42\n"); }
  // Affects only program runs started afterwards. Tests search standard error for this exact key
  // to check that it is not printed, and those searches would pass without proving anything if the
  // key changed here alone.
  void sign_in(const std::string& url) {
    env_["TRELBO_API_KEY"] = "secret-key-123";
    env_["TRELBO_API_URL"] = url;
  }

  // Returns the payload inside the versioned envelope. EXPECT is used because ASSERT cannot be
  // used in a function that returns a value; after a failed run the parse still happens and throws
  // if the output is not JSON.
  Json json_data(const core::RunResult& result) const {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Json::parse(result.out)["data"];
  }

};

// Keeps the order of the rows, so one comparison checks both which rows exist and how they are
// sorted. A row without a text contextType throws and fails the test.
std::vector<std::string> context_types(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(row["contextType"].get<std::string>());
  return out;
}

// The reader separates two outcomes: an empty optional means nothing is cached, an empty array
// means a cached list with no skills. The legacy checks come first because creating the cache
// directory ends the use of the legacy file.
TEST_F(SkillViewsTest, CacheReaderRowsOrderAndBadFiles) {
  EXPECT_FALSE(skill_views::read_skills_from_cache(repo_));
  // Without a skills directory the legacy file is read; a BOM or a non-list is nothing cached.
  write(legacy_file(), "[]");
  // Comparing the optional with a value also requires that it holds one, so "nothing cached" would
  // fail here.
  EXPECT_EQ(skill_views::read_skills_from_cache(repo_), Json::array());
  write(legacy_file(), "\xef\xbb\xbf[]");
  EXPECT_FALSE(skill_views::read_skills_from_cache(repo_));
  write(legacy_file(), R"({"skills": []})");
  EXPECT_FALSE(skill_views::read_skills_from_cache(repo_));
  // One bad element does not spoil the list: the number 3 is dropped and the object stays. Had the
  // number been kept, context_types would throw on it.
  write(legacy_file(), R"([{"contextType": "skill:old"}, 3])");
  EXPECT_EQ(context_types(*skill_views::read_skills_from_cache(repo_)), std::vector<std::string>{"skill:old"});
  // A skills directory without Markdown files: nothing cached, the legacy file is ignored.
  fs::create_directories(cache_dir() / "sub");
  // The legacy file still holds skill:old at this point, so an empty result shows that the mere
  // existence of the directory blocks the fallback, and that a Markdown file one level down does
  // not count.
  write(cache_dir() / "sub" / "SKILL.md", "nested");
  EXPECT_FALSE(skill_views::read_skills_from_cache(repo_));

  struct Case {
    std::string file;
    std::string text;
    Json row;  // null: the file is skipped
  };
  // The slug comes from the file name without its last ".md", not from the name field: crlf.md
  // says "name: w" yet becomes skill:crlf. The source is copied from the scope in the front matter
  // and is null without one. Once front matter is split off the body is trimmed, so "\nBody\n\n"
  // becomes "Body", while a file without usable front matter keeps its text exactly, as "#
  // Heading\n" does.
  const std::vector<Case> cases = {
      {"b.md", "---\nname: b\nscope: project\n---\n\nBody\n\n",
       {{"contextType", "skill:b"}, {"content", "Body"}, {"metadata", {{"name", "b"}, {"scope", "project"}}},
        {"enabled", true}, {"source", "project"}}},
      {"a.md", "# Heading\n", {{"contextType", "skill:a"}, {"content", "# Heading\n"}, {"metadata", Json::object()},
                               {"enabled", true}, {"source", nullptr}}},
      {"C.md", "---\nname: C\n---\nx", {{"contextType", "skill:C"}, {"content", "x"}, {"metadata", {{"name", "C"}}},
                                        {"enabled", true}, {"source", nullptr}}},
      // A "---" inside a value does not end the front matter.
      {"dash.md", "---\ndescription: a --- b\n---\nrest",
       {{"contextType", "skill:dash"}, {"content", "rest"}, {"metadata", {{"description", "a --- b"}}},
        {"enabled", true}, {"source", nullptr}}},
      {"release.notes.md", "x", {{"contextType", "skill:release.notes"}, {"content", "x"},
                                 {"metadata", Json::object()}, {"enabled", true}, {"source", nullptr}}},
      {"bom.md", "\xef\xbb\xbf---\nname: x\n---\nB",
       {{"contextType", "skill:bom"}, {"content", "\xef\xbb\xbf---\nname: x\n---\nB"}, {"metadata", Json::object()},
        {"enabled", true}, {"source", nullptr}}},
      {"crlf.md", "---\r\nname: w\r\n---\r\nline\r\n",
       {{"contextType", "skill:crlf"}, {"content", "line"}, {"metadata", {{"name", "w"}}}, {"enabled", true},
        {"source", nullptr}}},
      // Unusable front matter keeps the whole text as the body.
      {"broken.md", "---\nname: [unclosed\n---\nB\n",
       {{"contextType", "skill:broken"}, {"content", "---\nname: [unclosed\n---\nB\n"}, {"metadata", Json::object()},
        {"enabled", true}, {"source", nullptr}}},
      {"list.md", "---\n- a\n---\nB", {{"contextType", "skill:list"}, {"content", "---\n- a\n---\nB"},
                                       {"metadata", Json::object()}, {"enabled", true}, {"source", nullptr}}},
      {"open.md", "---\nname: x\n", {{"contextType", "skill:open"}, {"content", "---\nname: x\n"},
                                     {"metadata", Json::object()}, {"enabled", true}, {"source", nullptr}}},
      {"latin.md", "caf\xe9", nullptr},
  };
  // The files join the "sub" folder created above, whose nested SKILL.md must still be absent from
  // the rows.
  for (const Case& c : cases) write(cache_dir() / c.file, c.text);
  const std::optional<Json> rows = skill_views::read_skills_from_cache(repo_);
  ASSERT_TRUE(rows);
  // Sorting goes by character code, so the capital C comes before a. The comparison covers the
  // whole list, which also proves that latin.md produced no row.
  EXPECT_EQ(context_types(*rows),
            (std::vector<std::string>{"skill:C", "skill:a", "skill:b", "skill:bom", "skill:broken", "skill:crlf",
                                      "skill:dash", "skill:list", "skill:open", "skill:release.notes"}));
  for (const Case& c : cases) {
    if (c.row.is_null()) continue;
    // Rows are looked up by contextType because the cases are not in output order. Without this
    // flag a missing row would go unnoticed, since the comparison inside the loop would never run.
    bool found = false;
    for (const Json& row : *rows) {
      if (row["contextType"] == c.row["contextType"]) {
        EXPECT_EQ(row.dump(), c.row.dump()) << c.file;
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.file;
  }

  // Through the command, the bad files are named on standard error and the listing goes on.
  const core::RunResult listed = trelbo({"skills", "show", "--json"});
  EXPECT_EQ(listed.exit_code, 0);
  // The two warnings differ in effect: latin.md is left out altogether, while list.md is reported
  // but still listed with its whole text as the body.
  EXPECT_NE(listed.err.find("skipping cached skill latin.md: it is not UTF-8 text"), std::string::npos) << listed.err;
  EXPECT_NE(listed.err.find("cached skill list.md: front matter is not a mapping"), std::string::npos) << listed.err;
  // Eleven files were written and only latin.md is dropped, which leaves ten.
  EXPECT_EQ(Json::parse(listed.out)["data"]["skills"].size(), 10u);
}

// Checks how an incomplete raw row becomes a full public record. A usable field of the row wins,
// and the scope and scope id passed by the caller fill the gaps.
TEST_F(SkillViewsTest, PublicRecordsFallBackFieldByField) {
  struct Case {
    Json raw;
    std::string scope;
    Json scope_id;
    std::string dump;
  };
  // The id is built as scope, "skill" and slug unless the row has its own, which is turned into
  // text: 17 becomes "17". A personal source overrides the caller's project scope and clears the
  // id 42. An explicit null scopeId stays null instead of falling back to 42. Only a real false
  // disables a skill, so the text "false" leaves it enabled. Metadata that is not an object
  // becomes {}. A slug field beats the contextType, which is then rebuilt: skill:skill:x with slug
  // real gives skill:real.
  const std::vector<Case> cases = {
      {{{"contextType", "skill:spec"}, {"metadata", {{"name", "Spec"}}}, {"enabled", true}, {"source", "project"}},
       "project", 42,
       R"({"id":"project:skill:spec","owningScope":"project","scopeId":42,"status":"active","metadata":{"name":"Spec"},"slug":"spec","content":"","enabled":true,"contextType":"skill:spec","source":"project"})"},
      {{{"contextType", "skill:mine"}, {"source", "personal"}}, "project", 42,
       R"({"id":"personal:skill:mine","owningScope":"personal","scopeId":null,"status":"active","metadata":{},"slug":"mine","content":"","enabled":true,"contextType":"skill:mine","source":"personal"})"},
      {{{"contextType", "skill:n"}, {"scopeId", nullptr}}, "project", 42,
       R"({"id":"project:skill:n","owningScope":"project","scopeId":null,"status":"active","metadata":{},"slug":"n","content":"","enabled":true,"contextType":"skill:n"})"},
      {{{"contextType", "skill:off"}, {"enabled", false}, {"metadata", Json::array({1})}}, "team", 3,
       R"({"id":"team:skill:off","owningScope":"team","scopeId":3,"status":"disabled","metadata":{},"slug":"off","content":"","enabled":false,"contextType":"skill:off"})"},
      {{{"contextType", "skill:t"}, {"enabled", "false"}, {"status", "draft"}, {"id", 17}, {"content", 5}}, "team", 3,
       R"({"id":"17","owningScope":"team","scopeId":3,"status":"draft","metadata":{},"slug":"t","content":"5","enabled":true,"contextType":"skill:t"})"},
      {{{"contextType", "skill:skill:x"}, {"slug", "real"}, {"owningScope", "system"}}, "system", 9,
       R"({"id":"system:skill:real","owningScope":"system","scopeId":9,"status":"active","metadata":{},"slug":"real","content":"","enabled":true,"contextType":"skill:real","source":"system"})"},
      {{{"contextType", "bare"}}, "personal", nullptr,
       R"({"id":"personal:skill:bare","owningScope":"personal","scopeId":null,"status":"active","metadata":{},"slug":"bare","content":"","enabled":true,"contextType":"skill:bare"})"},
      {Json::object(), "personal", nullptr,
       R"({"id":"personal:skill:","owningScope":"personal","scopeId":null,"status":"active","metadata":{},"slug":"","content":"","enabled":true,"contextType":"skill:"})"},
  };
  for (const Case& c : cases) {
    // The expected strings are not in alphabetical key order, so the order of the fields is part
    // of what is checked, as is leaving source out when the row gives nothing to derive it from.
    EXPECT_EQ(core::dumps_compact(skill_views::public_skill(c.raw, c.scope, c.scope_id).to_map()), c.dump)
        << c.raw.dump();
  }
}

// The texts are console markup: a bracket that comes from skill data is escaped, as in "\\[/api]",
// so that it cannot close the bold tag around the name.
TEST_F(SkillViewsTest, ListAndDetailTexts) {
  // The rows walk down the fallbacks for the title. A name is used if present, even when empty;
  // then the contextType; then "?" in the list or "Unknown" in the detail view. The second row has
  // no source, so its badge comes from the scope in its metadata.
  const Json skills = Json::array({
      {{"metadata", {{"name", "Spec [/api] writer"}, {"category", "quality"}, {"personas", {"dev", "qa"}}}},
       {"source", "project"}},
      {{"contextType", "skill:bare"}, {"metadata", {{"scope", "personal"}}}, {"enabled", false}},
      {{"source", "team"}, {"metadata", {{"name", ""}}}},
      Json::object(),
  });
  EXPECT_EQ(skill_views::skills_list_text(skills),
            "  [bold]Spec \\[/api] writer[/bold] [dim](quality)[/dim] [dim](custom)[/dim] [dim]\u2192 dev, qa[/dim]\n"
            "  [bold]skill:bare[/bold] [dim](personal)[/dim] [dim]\\[disabled][/dim]\n"
            "  [bold][/bold]\n"
            "  [bold]?[/bold]");
  EXPECT_EQ(skill_views::skill_detail_text(skills[0]),
            "[bold]Spec \\[/api] writer[/bold]\n  [dim]source:[/dim] custom\n  [dim]category:[/dim] quality\n"
            "  [dim]personas:[/dim] dev, qa");
  EXPECT_EQ(skill_views::skill_detail_text(skills[1]),
            "[bold]skill:bare[/bold]\n  [dim]source:[/dim] personal\n  [dim]status:[/dim] disabled");
  EXPECT_EQ(skill_views::skill_detail_text(Json::object()), "[bold]Unknown[/bold]");
  // Badge and label differ for sources without a badge: "team" adds nothing to a list line but is
  // still named in the detail view. Empty and null sources both give the label "unknown".
  for (const auto& [source, badge, label] : std::vector<std::tuple<Json, std::string, std::string>>{
           {"platform", " [dim](trelbo)[/dim]", "trelbo"},
           {"system", " [dim](system)[/dim]", "system"},
           {"project", " [dim](custom)[/dim]", "custom"},
           {"personal", " [dim](personal)[/dim]", "personal"},
           {"team", "", "team"},
           {"", "", "unknown"},
           {nullptr, "", "unknown"}}) {
    EXPECT_EQ(skill_views::source_badge(source), badge) << source.dump();
    EXPECT_EQ(skill_views::source_label(source), label) << source.dump();
  }
}

// Follows one set of skills from an unlinked repository to a linked one with a cache. The slug
// "spec" exists in both places, so the cached skill has to hide the personal one.
TEST_F(SkillViewsTest, ShowMergesCacheAndPersonalSkills) {
  personal("debug-flow", "---\nname: Debug flow\ndescription: d\n---\nSteps\n");
  personal("spec", "---\nname: My spec\n---\nmine\n");
  // Outside a linked repository: the personal skills, all of them in JSON too.
  const core::RunResult plain = trelbo({"skills", "show"});
  // Neither personal file sets a category, and the listing shows "skill" in its place.
  EXPECT_EQ(plain.out, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n"
                       "  Debug flow (skill) (personal)\n  My spec (skill) (personal)\n");
  const Json mine = json_data(trelbo({"skills", "show", "--json"}))["skills"];
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["id"], "personal:skill:debug-flow");

  link();
  // The scope in the front matter decides the badge: platform is shown as "trelbo" and project as
  // "custom".
  write(cache_dir() / "spec.md", "---\nname: Spec\ncategory: context\npersonas: [dev]\nscope: platform\n---\n# Spec\n");
  write(cache_dir() / "check.md", "---\nname: Check\ncategory: quality\nscope: project\n---\nx\n");
  const core::RunResult merged = trelbo({"skills", "show"});
  // Cached skills come first and personal ones follow. "My spec" is gone because its slug is taken
  // by the cached spec.md, although the names differ.
  EXPECT_EQ(merged.out, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n"
                        "  Check (quality) (custom)\n  Spec (context) (trelbo) \u2192 dev\n"
                        "  Debug flow (skill) (personal)\n");
  // JSON of a linked repository: the repository's skills only.
  const Json repo = json_data(trelbo({"skills", "show", "--json"}))["skills"];
  ASSERT_EQ(repo.size(), 2u);
  // The first row is check.md, whose project scope takes the linked project's id. The second is
  // spec.md, which keeps its own platform scope even though it was read from this project's cache.
  EXPECT_EQ(repo[0]["scopeId"], 42);
  EXPECT_EQ(repo[1]["owningScope"], "platform");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The category filter is case-sensitive: "quality" finds Check and "Quality" finds nothing.
  // Filters cover personal skills too, so Debug flow drops out under both -c and -p. With --local
  // the cache is ignored, and the shadowed "My spec" shows up again.
  const std::vector<Case> cases = {
      {{"skills", "show", "-c", "quality"}, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  Check (quality) (custom)\n"},
      {{"skills", "show", "-c", "Quality"}, "  \u2139 No skills found.\n"},
      {{"skills", "show", "-p", "dev"}, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  Spec (context) (trelbo) \u2192 dev\n"},
      {{"skills", "show", "spec"}, "\nSkill\n\u2500\u2500\u2500\u2500\u2500\nSpec\n  source: trelbo\n  category: context\n"
                                   "  personas: dev\n  status: enabled\n\nSpec\n"},
      {{"skills", "show", "--local"}, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n"
                                      "  Debug flow (skill) (personal)\n  My spec (skill) (personal)\n"},
  };
  for (const Case& c : cases) {
    const core::RunResult result = trelbo(c.args);
    // A filter that matches nothing still ends with 0, unlike asking for one skill by a slug that
    // does not exist, which ends with 1 below.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
  }
  const core::RunResult missing = trelbo({"skills", "show", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  // The hint goes to standard output and the error to standard error, so each stream is checked
  // separately.
  EXPECT_EQ(missing.out, "  \u2139 Run trelbo skills show to list available skills.\n");
  // The personal "spec" shadowed by the cached one is named on standard error first.
  EXPECT_TRUE(missing.err.starts_with("personal skill 'spec' (source=personal) is shadowed")) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("\n  \u2717 Skill not found: nope\n")) << missing.err;
  const core::RunResult missing_json = trelbo({"skills", "show", "nope", "--json"});
  // In JSON form the same missing slug gives an ordinary envelope with an empty list, without the
  // hint.
  EXPECT_EQ(missing_json.out, "{\"v\":1,\"data\":{\"skills\":[]}}\n");
}

// Goes from no key, to a served reply, to a stopped server. No cache file is ever written here, so
// repository skills can come only from the platform.
TEST_F(SkillViewsTest, ShowWithoutCacheAsksThePlatformAndSurvivesItsAbsence) {
  personal("debug-flow", "---\nname: Debug flow\n---\nSteps\n");
  link();
  // Linked, no cache, no key: personal skills in text, an empty JSON list.
  EXPECT_EQ(trelbo({"skills", "show"}).out, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  Debug flow (skill) (personal)\n");
  // JSON in a linked repository leaves out personal skills, which is why the list is empty
  // although the text form shows Debug flow.
  EXPECT_EQ(trelbo({"skills", "show", "--json"}).out, "{\"v\":1,\"data\":{\"skills\":[]}}\n");

  support::PlatformServer platform;
  sign_in(platform.url());
  platform.reply("GET", "/api/agent/projects/42/skills", 200,
                 {{"skills", Json::array({{{"contextType", "skill:remote"}, {"metadata", {{"name", "Remote"}}}}})}});
  // The category holds a space and an ampersand. Unless both are encoded in the query, the server
  // would read the value as ending at "a b". The stub returns Remote whatever the query says, so
  // the empty result shows that the reply is filtered again after it arrives.
  EXPECT_EQ(trelbo({"skills", "show", "-c", "a b&c"}).out, "  \u2139 No skills found.\n");
  EXPECT_EQ(platform.last_request().query_value("category"), "a b&c");
  EXPECT_EQ(trelbo({"skills", "show"}).out,
            "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  Remote\n  Debug flow (skill) (personal)\n");

  // Unreachable platform: the personal skills, with a warning that never carries the key.
  platform.stop();
  const core::RunResult offline = trelbo({"skills", "show"});
  // A failed fetch only costs the project skills, so the run still counts as a success and the
  // cause goes to standard error.
  EXPECT_EQ(offline.exit_code, 0);
  EXPECT_EQ(offline.out, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  Debug flow (skill) (personal)\n");
  EXPECT_NE(offline.err.find("project skills unavailable ("), std::string::npos) << offline.err;
  EXPECT_EQ(offline.err.find("secret-key-123"), std::string::npos);
}

// The repository is not linked here, so the ids for team and system must come from the command
// line, and the project scope is refused.
TEST_F(SkillViewsTest, ExplicitScopesAndRefusals) {
  support::PlatformServer platform;
  sign_in(platform.url());
  // This reply is a bare array, while the project route in the previous test wraps its list in an
  // object under "skills". Both shapes are read.
  platform.reply("GET", "/api/agent/context/team/skills", 200,
                 Json::array({{{"contextType", "skill:t1"}, {"enabled", false}, {"metadata", {{"name", "T1"}}}}}));
  const core::RunResult team = trelbo({"skills", "show", "--scope", "team", "--team-id", "12"});
  EXPECT_EQ(team.out, "\nSkills\n\u2500\u2500\u2500\u2500\u2500\u2500\n  T1 [disabled]\n");
  EXPECT_EQ(platform.last_request().query_value("scopeId"), "12");
  const Json data = json_data(trelbo({"skills", "show", "--scope", "team", "--team-id", "12", "--json"}));
  EXPECT_EQ(data["skills"][0]["id"], "team:skill:t1");
  // The id given as the text "12" comes back as a number in the public record.
  EXPECT_EQ(data["skills"][0]["scopeId"], 12);
  // An object without a "skills" key counts as an empty list and is not reported as an error.
  platform.reply("GET", "/api/agent/context/system/skills", 200, {{"other", 1}});
  EXPECT_EQ(trelbo({"skills", "show", "--scope", "system", "--system-id", "5"}).out, "  \u2139 No skills found.\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // These are usage errors and end with 2, in contrast to the status 1 of a command that was
  // understood but could not be carried out. Scope names are matched by case, so "Team" is
  // refused.
  const std::vector<Case> cases = {
      {{"skills", "show", "--local", "--scope", "team"}, "Error: --local cannot be combined with a hosted --scope"},
      {{"skills", "show", "--scope", "system"}, "Error: scope 'system' requires a system id"},
      {{"skills", "show", "--scope", "project"}, "Error: scope 'project' requires a connected project"},
      {{"skills", "show", "--scope", "Team"}, "Invalid value for '--scope'"},
      {{"skills", "--json"}, "No such option: --json"},
      {{"skills", "add", "x.md"}, "Missing option"},
      {{"skills", "add", "-", "-n", "n", "--local", "--scope", "team"},
       "Error: --local cannot be combined with a hosted --scope"},
  };
  for (const Case& c : cases) {
    // Each run gets text on standard input, so "add -" has content to read and its refusal comes
    // from the conflicting flags.
    const core::RunResult result = trelbo(c.args, std::string("text"));
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  const core::RunResult help = trelbo({"skills"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("      trelbo skills show -p feature-developer # Filter by persona\n"), std::string::npos);
}

// Covers saving in three situations: an unlinked repository, a linked one without a key, and a
// linked one with a key. The first save creates the debug-flow skill that the refusal and --force
// checks below rely on.
TEST_F(SkillViewsTest, AddWritesPersonalOrPlatformSkills) {
  write(base_ / "flow.md", "\n# Debug\r\n\nStep [x]\n");
  // Without --slug the slug is derived from the name: "Debug flow" becomes debug-flow, which is
  // also the folder name.
  const core::RunResult saved = trelbo({"skills", "add", (base_ / "flow.md").string(), "-n", "Debug flow", "-d", "How"});
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "  \u2713 Skill saved: Debug flow (debug-flow)\n  saved to your personal (local) context \u2014 " +
                           (personal_dir() / "debug-flow" / "SKILL.md").string() + "\n");
  // The source file mixes CRLF and LF line ends, and the saved text has LF only. A substring
  // search is used, so whatever precedes the body in the file is not fixed by this check.
  EXPECT_NE(core::read_file(personal_dir() / "debug-flow" / "SKILL.md")->find("# Debug\n\nStep [x]"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  };
  // The first case needs the skill saved above. A directory given as the file is reported as not
  // found, and content made only of white space counts as empty.
  const std::vector<Case> refusals = {
      {{"skills", "add", (base_ / "flow.md").string(), "-n", "Debug flow", "--json"}, std::nullopt,
       "a skill 'debug-flow' already exists \u2014 use --force to overwrite\n"},
      {{"skills", "add", (base_ / "missing.md").string(), "-n", "x", "--json"}, std::nullopt,
       "File not found: " + (base_ / "missing.md").string() + "\n"},
      {{"skills", "add", base_.string(), "-n", "x", "--json"}, std::nullopt, "File not found: " + base_.string() + "\n"},
      {{"skills", "add", "-", "-n", "x", "--json"}, " \n\t\n", "Skill content is empty.\n"},
      {{"skills", "add", "-", "-n", "x", "--slug", "Bad_Slug", "--json"}, "text",
       "invalid skill slug 'Bad_Slug': use lowercase letters, digits or hyphen (1-40 chars)\n"},
  };
  for (const Case& c : refusals) {
    const core::RunResult result = trelbo(c.args, c.input);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(support::failed_run_output(c.args, result.out, 1));
    EXPECT_EQ(result.err, c.err);
  }
  // The operation reflects what was there before: forcing a save over debug-flow gives "updated",
  // and the new slug release gives "created". The created record keeps the final newline of its
  // content and has an empty description when none is given.
  EXPECT_EQ(json_data(trelbo({"skills", "add", "-", "-n", "Debug flow", "--force", "--json"}, "new"))["operation"],
            "updated");
  EXPECT_EQ(core::dumps_compact(json_data(trelbo({"skills", "add", "-", "-n", "Release", "--json"}, "Body\n"))),
            R"({"primitive":"skill","operation":"created","item":{"id":"personal:skill:release","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"Release","description":""},"slug":"release","content":"Body\n","enabled":true,"contextType":"skill:release"}})");

  // Linked without a credential: saved locally with the fallback warning.
  link();
  // The warning goes to standard error and the status stays 0, so standard output remains clean
  // JSON for a caller that parses it.
  const core::RunResult fallback = trelbo({"skills", "add", "-", "-n", "Local one", "--json"}, "x");
  EXPECT_EQ(fallback.exit_code, 0);
  EXPECT_EQ(fallback.err,
            "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.\n");

  // Signed in: the platform gets exactly the given keys.
  support::PlatformServer platform;
  sign_in(platform.url());
  platform.reply("POST", "/api/agent/context/project/skills", 200, {{"slug", "remote"}, {"operation", "updated"}});
  const core::RunResult hosted = trelbo({"skills", "add", "-", "-n", "Remote"}, "\nText\n");
  EXPECT_EQ(hosted.out, "  \u2139 Creating skill: Remote\n  \u2713 Skill created: Remote\n"
                        "  trelbo sync to update your local cache\n");
  // Neither slug nor force is sent unless given on the command line, and the content keeps its
  // leading and trailing newlines. The scope id comes from the linked project.
  EXPECT_EQ(platform.last_request().json(), Json({{"name", "Remote"}, {"content", "\nText\n"}}));
  EXPECT_EQ(platform.last_request().query_value("scopeId"), "42");
  const Json answer = json_data(trelbo({"skills", "add", "-", "-n", "Remote", "--slug", "r", "--force", "--json"}, "T"));
  EXPECT_EQ(platform.last_request().json(), Json({{"name", "Remote"}, {"content", "T"}, {"slug", "r"}, {"force", true}}));
  EXPECT_EQ(answer["operation"], "updated");
  // The slug in the answer is taken from the platform's reply: "r" was sent, but the reply says
  // "remote", so the id ends in remote.
  EXPECT_EQ(answer["item"]["id"], "project:skill:remote");
  // Replaces the earlier successful reply for this route. A refusal by the platform ends with 1,
  // whereas the missing key above ended with 0 and a warning.
  platform.reply("POST", "/api/agent/context/project/skills", 500, {{"error", "boom"}});
  const core::RunResult failed = trelbo({"skills", "add", "-", "-n", "Remote", "--json"}, "T");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(support::failed_run_output({"--json"}, failed.out, 1));
  EXPECT_TRUE(failed.err.starts_with("Failed to create skill: ")) << failed.err;
  EXPECT_EQ(failed.err.find("secret-key-123"), std::string::npos);
}

}  // namespace
}  // namespace trelbo::commands
