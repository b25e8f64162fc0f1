/*
 * Pins down how a person's own context items are laid over those of a repository: the repository's
 * items come first, followed by the personal items whose key the repository does not use. The
 * generic list merge is tested with a simple id function, then the memory, skill, doc and rule
 * merges are tested with their own ways of deriving a key. Rule sections are handled differently,
 * as a map whose sections are combined one by one. Skill merging also logs what it drops, so those
 * tests put a recorder in place of the process-wide log sink.
 */
#include "services/context_merge.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/log.hpp"

namespace trelbo::services::context_merge {
namespace {

using core::Json;

Json parse(const char* text) { return Json::parse(text); }

// The sink holds a pointer to the fixture and is global, so TearDown has to remove it before the
// fixture is destroyed. The stderr writer is replaced by one that discards its text, which keeps
// the expected warnings out of the test output.
class MergeSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_log_sink([this](core::LogLevel level, std::string_view logger, std::string_view message) {
      if (level == core::LogLevel::warning) records_.emplace_back(std::string(logger), std::string(message));
    });
    core::set_stderr_writer([](std::string_view) {});
  }
  void TearDown() override {
    core::set_log_sink(nullptr);
    core::set_stderr_writer(nullptr);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [logger, message] : records_) out.push_back(message);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> records_;
};

// Items that are not objects, and objects without an id, get the empty key, which the merge treats
// as no key.
std::string by_id(const Json& item) { return item.is_object() ? item.value("id", "") : ""; }

// The repository holds "a" twice, so both personal "a" items (v 2 and 4) are dropped. The personal
// item with the empty id stays although the repository has one too, and both "b" items stay
// because duplicates within one side are not collapsed.
TEST(MergeByKey, RepositoryFirstThenSurvivingPersonalItems) {
  Json repo = parse(R"([{"id": "a", "v": "r1"}, {"id": ""}, {"id": "a", "v": "r2"}, null])");
  Json personal = parse(R"([{"id": "b", "v": 1}, {"id": "a", "v": 2}, {"id": ""}, {"id": "b", "v": 3}, {"id": "a", "v": 4}])");
  const Json repo_before = repo, personal_before = personal;
  std::vector<std::string> shadowed;
  // The callback runs once for each dropped personal item, in personal order, and receives the
  // item itself.
  Json merged = merge_by_key(personal, repo, by_id,
                             [&](const std::string& key, const Json& item) { shadowed.push_back(key + "=" + item["v"].dump()); });
  EXPECT_EQ(merged, parse(R"([{"id": "a", "v": "r1"}, {"id": ""}, {"id": "a", "v": "r2"}, null,
                              {"id": "b", "v": 1}, {"id": ""}, {"id": "b", "v": 3}])"));
  EXPECT_EQ(shadowed, (std::vector<std::string>{"a=2", "a=4"}));
  EXPECT_EQ(repo, repo_before);
  EXPECT_EQ(personal, personal_before);
}

TEST(MergeByKey, EmptySides) {
  Json some = parse(R"([{"id": "x"}, {"id": "y"}])");
  EXPECT_EQ(merge_by_key(Json::array(), Json::array(), by_id), Json::array());
  EXPECT_EQ(merge_by_key(some, Json::array(), by_id), some);
  EXPECT_EQ(merge_by_key(Json::array(), some, by_id), some);
}

// A null item is accepted inside a list, but null in place of the list is not. The error names the
// type in Python terms, for example NoneType for null and dict for an object.
TEST(MergeByKey, ItemsMustBeMapsOrNull) {
  const std::vector<std::tuple<Json, Json, std::string>> cases = {
      {parse(R"(["text"])"), Json::array(), "got str"},
      {Json::array(), parse("[1]"), "got int"},
      {Json::array(), parse("[[1]]"), "got list"},
      {nullptr, Json::array(), "got NoneType"},
      {Json::array(), Json::object(), "got dict"},
  };
  for (const auto& [personal, repo, fragment] : cases) {
    try {
      merge_by_key(personal, repo, by_id);
      // Reached only when nothing was thrown; without it, a merge that accepted the bad input
      // would pass unnoticed.
      ADD_FAILURE() << "no error for " << personal.dump() << " / " << repo.dump();
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
    }
  }
}

// The part after "memory:" is the key, and the plain "key" field serves when no context type is
// given. The third personal item shows the precedence: its type "memory:" leaves an empty key, so
// its "deploy" field is not consulted and the item survives.
TEST(MergeMemories, KeysByMemoryKey) {
  Json repo = parse(R"([{"contextType": "memory:deploy", "content": "repo"}, {"key": "style"}])");
  Json personal = parse(R"([
      {"key": "deploy", "content": "mine"},
      {"context_type": "memory:style"},
      {"contextType": "memory:", "key": "deploy"},
      {"contextType": "memory:Deploy"},
      {"key": "fresh"}])");
  Json merged = merge_memories(personal, repo);
  EXPECT_EQ(merged, parse(R"([{"contextType": "memory:deploy", "content": "repo"}, {"key": "style"},
                              {"contextType": "memory:", "key": "deploy"},
                              {"contextType": "memory:Deploy"}, {"key": "fresh"}])"));
  // Null items are refused here, although merge_by_key lets them through.
  EXPECT_THROW(merge_memories(parse("[null]"), Json::array()), std::invalid_argument);
}

// Slugs are normalised, so the repository's "My Skill" shadows "my-skill", but "skill:Review"
// stays distinct from "skill:review". Items without any identity share the slug "unknown" and
// therefore shadow each other, while an explicitly empty slug matches nothing.
TEST_F(MergeSkills, SkillsShadowingIsReported) {
  Json repo = parse(R"([
      {"contextType": "skill:review", "source": "platform"},
      {"slug": "My Skill"},
      {"metadata": {"name": "tidy", "scope": "team"}},
      {"contextType": "skill:review", "source": "system"},
      {"note": "no identity at all"}])");
  Json personal = parse(R"([
      {"contextType": "skill:review", "source": "personal-tree"},
      {"slug": "my-skill"},
      {"contextType": "skill:tidy"},
      {"note": "also unknown"},
      {"contextType": "skill:Review"},
      {"slug": ""},
      {"slug": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"slug": "valid", "metadata": "not a map"},
      null])");
  Json merged = merge_skills(personal, repo);
  // Four of the nine personal items are shadowed, which leaves five behind the five repository
  // items; index 5 is the first survivor.
  ASSERT_EQ(merged.size(), 5u + 5u);
  EXPECT_EQ(merged[5], parse(R"({"contextType": "skill:Review"})"));
  EXPECT_EQ(merged[6], parse(R"({"slug": ""})"));
  EXPECT_EQ(merged[8], parse(R"({"slug": "valid", "metadata": "not a map"})"));
  EXPECT_EQ(merged[9], nullptr);
  // When the repository has a slug twice, the later item supplies the reported source: review says
  // system, not platform. Without a source the metadata scope is used, as with team, and failing
  // that personal or project.
  EXPECT_EQ(messages(), (std::vector<std::string>{
      "personal skill 'review' (source=personal-tree) is shadowed by a repo skill of the same slug "
      "(source=system) — the repo version wins",
      "personal skill 'my-skill' (source=personal) is shadowed by a repo skill of the same slug "
      "(source=project) — the repo version wins",
      "personal skill 'tidy' (source=personal) is shadowed by a repo skill of the same slug "
      "(source=team) — the repo version wins",
      "personal skill 'unknown' (source=personal) is shadowed by a repo skill of the same slug "
      "(source=project) — the repo version wins",
  }));
  EXPECT_EQ(records_.front().first, "trelbo.services.context_merge");
}

// An empty scope falls back to project, and a source that is a number is printed as text.
TEST_F(MergeSkills, RepoSkillWithOddMetadataDoesNotEndTheMerge) {
  Json repo = parse(R"([{"slug": "x", "metadata": {"scope": ""}}])");
  Json personal = parse(R"([{"slug": "x", "source": 7}])");
  EXPECT_EQ(merge_skills(personal, repo), repo);
  EXPECT_EQ(messages(), std::vector<std::string>{
      "personal skill 'x' (source=7) is shadowed by a repo skill of the same slug (source=project) — the repo version wins"});
}

// The "doc:" prefix is matched with its case and the whole remainder is the key, so "doc:a:b" has
// the key "a:b". An empty remainder or a missing type matches nothing.
TEST(MergeDocs, KeysByDocPrefix) {
  Json repo = parse(R"([{"contextType": "doc:guide", "v": "repo"}, {"contextType": "doc:a:b"}])");
  Json personal = parse(R"([{"contextType": "doc:guide"}, {"contextType": "Doc:guide"}, {"contextType": "doc:"},
                            {"contextType": "doc:a:b"}, {"title": "no type"}])");
  EXPECT_EQ(merge_docs(personal, repo),
            parse(R"([{"contextType": "doc:guide", "v": "repo"}, {"contextType": "doc:a:b"},
                      {"contextType": "Doc:guide"}, {"contextType": "doc:"}, {"title": "no type"}])"));
  EXPECT_THROW(merge_docs(parse("[null]"), Json::array()), std::invalid_argument);
  EXPECT_THROW(merge_docs(parse(R"([{"contextType": 3}])"), Json::array()), std::invalid_argument);
}

// Type and name together form the key and are compared exactly, so a capital letter or a trailing
// space makes another rule. A missing name equals a null one, and two rules with neither field
// count as the same rule.
TEST(MergeRulesList, KeysByTypeAndName) {
  Json repo = parse(R"([{"ruleType": "check", "name": "lint"}, {"ruleType": 3, "name": null}, {"other": 1}])");
  Json personal = parse(R"([
      {"ruleType": "check", "name": "lint", "mine": true},
      {"ruleType": "check", "name": "Lint"},
      {"ruleType": "check", "name": "lint "},
      {"ruleType": 3},
      {"note": "no identity"}])");
  EXPECT_EQ(merge_rules_list(personal, repo),
            parse(R"([{"ruleType": "check", "name": "lint"}, {"ruleType": 3, "name": null}, {"other": 1},
                      {"ruleType": "check", "name": "Lint"}, {"ruleType": "check", "name": "lint "}])"));
  EXPECT_THROW(merge_rules_list(parse("[null]"), Json::array()), std::invalid_argument);
}

// In "checks", both sides are maps and merge by key: b takes the repository's B2 in its old place
// and c is appended. The repository's empty guardrails list gives way to the personal map, while
// its principles map replaces the personal list. Sections that are null or empty on both sides
// become empty maps.
TEST(MergeRuleSections, SectionByDefinedOrder) {
  Json personal = parse(R"({"mine_only": {"p": 1}, "checks": {"a": "A", "b": "B"},
                            "principles": [1], "guardrails": {"g": 1}, "adrs": null, "empty": []})");
  Json repo = parse(R"({"checks": {"b": "B2", "c": "C"}, "principles": {"x": 1},
                        "guardrails": [], "adrs": null, "constraints": ["keep"]})");
  Json merged = merge_rule_sections(personal, repo);
  // Compared as text so that order counts too: repository sections first in their own order, then
  // the sections found only on the personal side.
  EXPECT_EQ(merged.dump(),
            R"({"checks":{"a":"A","b":"B2","c":"C"},"principles":{"x":1},"guardrails":{"g":1},)"
            R"("adrs":{},"constraints":["keep"],"mine_only":{"p":1},"empty":{}})");

  // The repository's non-empty list wins whole over a personal map.
  EXPECT_EQ(merge_rule_sections(parse(R"({"s": {"a": 1}})"), parse(R"({"s": ["r"]})")), parse(R"({"s": ["r"]})"));
  EXPECT_THROW(merge_rule_sections(nullptr, Json::object()), std::invalid_argument);
  EXPECT_THROW(merge_rule_sections(Json::object(), Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace trelbo::services::context_merge
