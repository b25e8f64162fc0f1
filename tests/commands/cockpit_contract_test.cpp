/*
 * Pins the JSON lines in which command results are printed, down to key order, number spelling and
 * escapes. Two tables of text cases drive the broad checks: type_named finds the record type for a
 * row, Record::from_map builds and validates the record, and emitted captures what it prints.
 * Valid rows are printed and then read back, and invalid rows must fail with an error that names
 * the field. The remaining tests build records directly in C++ to cover what the tables can't
 * express, such as nested record objects, sets, NaN and a failing stream.
 */
#include "commands/cockpit_contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace trelbo::commands;
using trelbo::core::Json;
using trelbo::core::loads;

// The reference returned is to the listed type itself, not to the loop variable, so it stays valid
// after the loop has ended.
const RecordType& type_named(const std::string& name) {
  for (const RecordType* type : record_types()) {
    if (type->name == name) return *type;
  }
  // A mistyped name in a table ends up here. The exception is not a ValidationError, so the
  // invalid-value test doesn't mistake it for the expected refusal.
  throw std::out_of_range("no record type " + name);
}

// The text includes the line feed that ends the line, which is why the table checks append "\n" to
// their expected value.
std::string emitted(const Record& record) {
  std::ostringstream out;
  emit(record, out);
  return out.str();
}

// Each row serves two tests. The args are turned into a record that must print as the expected
// line, and the data inside that line is later used as input itself, so it has to be valid for the
// same type.
struct GoldenCase {
  const char* name;
  const char* type;
  const char* args;      // the named values, as a JSON object
  const char* expected;  // the envelope line without its line feed
};

// Expected lines were produced once by equivalent validated Python models and
// json.dumps(envelope, separators=(",", ":")).
const std::vector<GoldenCase> GOLDEN = {
    {"rule minimal", "RuleItem",
     R"json({"id": "r1", "owningScope": "team", "ruleType": "check", "name": "Use TLS"})json",
     R"json({"v":1,"data":{"id":"r1","owningScope":"team","scopeId":null,"status":"active","metadata":{},"ruleType":"check","name":"Use TLS","description":"","rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null}})json"},
    {"rule by field names with extras", "RuleItem",
     R"json({"id": "r2", "owning_scope": "project", "scope_id": 42, "rule_type": "principle", "name": "DRY", "slug": "dry", "command_pattern": "git push*", "createdBy": "ana", "applies_at": ["pre_commit", "pre_push"], "applicable_file_patterns": ["src/**"], "check_type": "regex", "metadata": {"weight": 0.5}})json",
     R"json({"v":1,"data":{"id":"r2","owningScope":"project","scopeId":42,"status":"active","metadata":{"weight":0.5},"ruleType":"principle","name":"DRY","description":"","rationale":null,"commandPattern":"git push*","enforcement":null,"appliesAt":["pre_commit","pre_push"],"applicableFilePatterns":["src/**"],"checkType":"regex","slug":"dry","createdBy":"ana"}})json"},
    {"memory scope id number", "MemoryItem",
     R"json({"id": "m1", "owning_scope": "personal", "scopeId": 7, "key": "style"})json",
     R"json({"v":1,"data":{"id":"m1","owningScope":"personal","scopeId":7,"status":"active","metadata":{},"key":"style","content":""}})json"},
    {"memory scope id text", "MemoryItem",
     R"json({"id": "m1", "owningScope": "personal", "scopeId": "7", "key": "style", "content": "caf\u00e9 \ud83d\ude00"})json",
     R"json({"v":1,"data":{"id":"m1","owningScope":"personal","scopeId":"7","status":"active","metadata":{},"key":"style","content":"caf\u00e9 \ud83d\ude00"}})json"},
    {"skill defaults", "SkillItem",
     R"json({"id": "s1", "owningScope": "team", "slug": "review"})json",
     R"json({"v":1,"data":{"id":"s1","owningScope":"team","scopeId":null,"status":"active","metadata":{},"slug":"review","content":"","enabled":true}})json"},
    {"rules empty", "RulesData",
     R"json({"rules": []})json",
     R"json({"v":1,"data":{"rules":[]}})json"},
    {"rules one", "RulesData",
     R"json({"rules": [{"id": "r1", "owningScope": "team", "ruleType": "adr", "name": "Use PostgreSQL", "rationale": "Team expertise", "tag": "db"}], "unknown": 1})json",
     R"json({"v":1,"data":{"rules":[{"id":"r1","owningScope":"team","scopeId":null,"status":"active","metadata":{},"ruleType":"adr","name":"Use PostgreSQL","description":"","rationale":"Team expertise","commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"tag":"db"}]}})json"},
    {"memories without facets", "MemoriesData",
     R"json({"memories": [{"id": "m1", "owningScope": "team", "key": "k"}]})json",
     R"json({"v":1,"data":{"memories":[{"id":"m1","owningScope":"team","scopeId":null,"status":"active","metadata":{},"key":"k","content":""}],"facets":{}}})json"},
    {"skills list", "SkillsData",
     R"json({"skills": [{"id": "s1", "owningScope": "system", "slug": "x", "enabled": false, "content": "line1\nline2\t\"q\" \\"}]})json",
     R"json({"v":1,"data":{"skills":[{"id":"s1","owningScope":"system","scopeId":null,"status":"active","metadata":{},"slug":"x","content":"line1\nline2\t\"q\" \\","enabled":false}]}})json"},
    {"mutation drops unknown", "ContextMutationData",
     R"json({"primitive": "memory", "operation": "archived", "item": {"id": "m1", "owningScope": "team", "status": "archived"}, "extra": true})json",
     R"json({"v":1,"data":{"primitive":"memory","operation":"archived","item":{"id":"m1","owningScope":"team","status":"archived"}}})json"},
    {"project list", "ProjectListData",
     R"json({"projects": [{"id": 5}, {"id": 6, "title": "Web", "description": "d", "active": false, "github_owner": "acme", "github_repo": "web", "github_branch": "main"}]})json",
     R"json({"v":1,"data":{"projects":[{"id":5,"title":"","description":"","active":true,"github_owner":null,"github_repo":null,"github_branch":null},{"id":6,"title":"Web","description":"d","active":false,"github_owner":"acme","github_repo":"web","github_branch":"main"}],"reason":null}})json"},
    {"project show unlinked", "ProjectShowData",
     R"json({"project_id": null, "api_url": "https://api.example.test"})json",
     R"json({"v":1,"data":{"project_id":null,"project_name":null,"api_url":"https://api.example.test"}})json"},
    {"project show linked", "ProjectShowData",
     R"json({"project_id": 12, "project_name": "Web", "api_url": "https://api.example.test"})json",
     R"json({"v":1,"data":{"project_id":12,"project_name":"Web","api_url":"https://api.example.test"}})json"},
    {"project metadata", "ProjectMetadataData",
     R"json({"project_id": 12, "team": {"id": 3, "name": "Core"}, "subscription": null})json",
     R"json({"v":1,"data":{"project_id":12,"title":"","active":true,"github_connected":false,"team":{"id":3,"name":"Core"},"subscription":null,"automations":null,"reason":null}})json"},
    {"context status", "ContextStatusData",
     R"json({"mode": "local", "personal_counts": {}})json",
     R"json({"v":1,"data":{"mode":"local","personal_counts":{"rules":0,"memories":0,"skills":0},"connected":null}})json"},
    {"context status connected", "ContextStatusData",
     R"json({"mode": "connected", "personal_counts": {"rules": 2, "memories": 1, "skills": 0}, "connected": {"team": "Core", "tier": "pro"}})json",
     R"json({"v":1,"data":{"mode":"connected","personal_counts":{"rules":2,"memories":1,"skills":0},"connected":{"team":"Core","tier":"pro","last_answer":null,"answering":false}}})json"},
    {"spec list unavailable", "SpecListData",
     R"json({"available": false, "reason": "no_cache"})json",
     R"json({"v":1,"data":{"available":false,"specs":[],"reason":"no_cache"}})json"},
    {"spec list", "SpecListData",
     R"json({"available": true, "specs": [{"domain": "api", "updated_at": "2024-01-02T03:04:05Z"}, {"domain": "web"}]})json",
     R"json({"v":1,"data":{"available":true,"specs":[{"domain":"api","updated_at":"2024-01-02T03:04:05Z"},{"domain":"web","updated_at":null}],"reason":null}})json"},
    {"spec show unavailable", "SpecShowData",
     R"json({"available": false, "domain": "api", "reason": "not_found"})json",
     R"json({"v":1,"data":{"available":false,"domain":"api","content":null,"updated_at":null,"reason":"not_found"}})json"},
    {"doc unavailable", "CanonicalDocData",
     R"json({"available": false, "name": "architecture", "reason": "not_linked"})json",
     R"json({"v":1,"data":{"available":false,"name":"architecture","content":null,"updated_at":null,"reason":"not_linked"}})json"},
    {"workspaces", "WorkspaceListData",
     R"json({"workspaces": [{"path": "/home/ana/web", "project_id": "12"}, {"path": "/home/ana/tmp"}]})json",
     R"json({"v":1,"data":{"workspaces":[{"path":"/home/ana/web","project_id":"12"},{"path":"/home/ana/tmp","project_id":null}]}})json"},
    {"sessions", "SessionListData",
     R"json({"sessions": [{"slug": "add-login", "agent": "claude-code", "session_id": "abc", "head": "ff00", "chain_verified": true, "updated_at": "2024-05-01T10:00:00Z"}]})json",
     R"json({"v":1,"data":{"sessions":[{"slug":"add-login","agent":"claude-code","session_id":"abc","head":"ff00","chain_verified":true,"updated_at":"2024-05-01T10:00:00Z"}]}})json"},
    {"process without ledger", "ProcessData",
     R"json({"has_ledger": false})json",
     R"json({"v":1,"data":{"has_ledger":false,"tier":null,"slug":null,"ledger":null,"milestones":[],"review_rounds":null,"tests":null,"spec":null}})json"},
    {"process with ledger map", "ProcessData",
     R"json({"has_ledger": true, "tier": "standard", "slug": "add-login", "ledger": {"records": 3, "chain_verified": true}, "milestones": [{"kind": "plan_approved"}], "review_rounds": 2, "tests": [{"passed": 10}], "spec": {"title": "Login"}})json",
     R"json({"v":1,"data":{"has_ledger":true,"tier":"standard","slug":"add-login","ledger":{"records":3,"head":null,"chain_verified":true},"milestones":[{"kind":"plan_approved"}],"review_rounds":2,"tests":[{"passed":10}],"spec":{"title":"Login"}}})json"},
    {"impact sorted", "ImpactData",
     R"json({"affected_elements": {"z.core": ["src/b.md", "src/a.md"], "a.util": [], "api.handlers": ["src/\u00e9.md", "src/Z.md", "src/a.md"]}, "applicable_rules": {"no-secrets": {"slug": "no-secrets", "type": "check", "label": "No secrets"}}, "unmapped_files": ["README.md"], "has_map": true})json",
     R"json({"v":1,"data":{"affected_elements":{"z.core":["src/a.md","src/b.md"],"a.util":[],"api.handlers":["src/Z.md","src/a.md","src/\u00e9.md"]},"applicable_rules":{"no-secrets":{"slug":"no-secrets","type":"check","label":"No secrets"}},"unmapped_files":["README.md"],"has_map":true}})json"},
    {"impact empty", "ImpactData",
     R"json({"affected_elements": {}, "applicable_rules": {}, "unmapped_files": [], "has_map": false})json",
     R"json({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false}})json"},
    {"session show unavailable", "SessionShowData",
     R"json({"available": false, "reason": "no_session"})json",
     R"json({"v":1,"data":{"available":false,"agent":null,"session_id":null,"session_source":null,"facts":null,"process":null,"shipped":[],"impact":null,"reason":"no_session"}})json"},
    {"state category list", "StateCategoryData",
     R"json({"available": true, "category": "capabilities", "data": [{"name": "login"}, 3, 1.5]})json",
     R"json({"v":1,"data":{"available":true,"category":"capabilities","data":[{"name":"login"},3,1.5],"reason":null}})json"},
    {"state category map", "StateCategoryData",
     R"json({"available": true, "category": "architecture", "data": {"api": {"kind": "service"}}})json",
     R"json({"v":1,"data":{"available":true,"category":"architecture","data":{"api":{"kind":"service"}},"reason":null}})json"},
    {"diagram unavailable", "DiagramData",
     R"json({"available": false, "mode": "architecture", "reason": "no_diagram"})json",
     R"json({"v":1,"data":{"available":false,"mode":"architecture","geometry_available":false,"elements":[],"connections":[],"flows":[],"reason":"no_diagram"}})json"},
    {"diagram full", "DiagramData",
     R"json({"available": true, "mode": "data-flow", "geometry_available": true, "elements": [{"slug": "api"}, {"slug": "web", "name": "Web", "type": "container", "position": {"x": 10, "y": 20}, "dimensions": {"width": 120.5, "height": 1e+16}, "parent": "sys", "is_boundary": true}], "connections": [{"source": "web", "target": "api", "type": "calls", "protocol": "https"}], "flows": [{"name": "login"}, {"name": "checkout", "steps": [{"element": "api", "raw_element": "API", "description": "charge"}, {"raw_element": "Payments"}]}]})json",
     R"json({"v":1,"data":{"available":true,"mode":"data-flow","geometry_available":true,"elements":[{"slug":"api","name":null,"type":null,"position":null,"dimensions":null,"parent":null,"is_boundary":false},{"slug":"web","name":"Web","type":"container","position":{"x":10.0,"y":20.0},"dimensions":{"width":120.5,"height":1e+16},"parent":"sys","is_boundary":true}],"connections":[{"source":"web","target":"api","type":"calls","protocol":"https"}],"flows":[{"name":"login","steps":[]},{"name":"checkout","steps":[{"element":"api","raw_element":"API","description":"charge"},{"element":null,"raw_element":"Payments","description":null}]}],"reason":null}})json"},
};

// The rows show what construction adds and changes. Absent optional fields are printed with their
// defaults, "owning_scope" is printed as "owningScope", and a position given as 10 is printed as
// 10.0 because its field holds a floating-point number. In free-form data the integer 3 stays 3.
TEST(CockpitContract, EveryRecordPrintsItsGoldenEnvelopeLine) {
  for (const GoldenCase& c : GOLDEN) {
    SCOPED_TRACE(c.name);
    Record record = Record::from_map(type_named(c.type), loads(c.args));
    EXPECT_EQ(emitted(record), std::string(c.expected) + "\n");
  }
}

// Printed data already has its defaults filled in, its names in JSON spelling and its file lists
// sorted. Building a record from it must therefore change nothing, and a default that the same
// field refused as input would show up here.
TEST(CockpitContract, PrintedDataReadsBackIntoAnEqualRecord) {
  for (const GoldenCase& c : GOLDEN) {
    SCOPED_TRACE(c.name);
    const Json line = loads(c.expected);
    // The version has to be the integer 1, as a reader may tell it apart from 1.0.
    ASSERT_TRUE(line.at("v").is_number_integer());
    Record again = Record::from_map(type_named(c.type), line.at("data"));
    EXPECT_EQ(again.to_map(), line.at("data"));
    // Printing once more checks the exact text on top of the values, so a changed key order or
    // number format is noticed too.
    EXPECT_EQ(emitted(again), std::string(c.expected) + "\n");
  }
}

TEST(CockpitContract, LineIsOneCompactLineWithTheVersionFirst) {
  // The values are chosen so that a blank occurs in the reason alone, and a blank after a comma or
  // colon would be found earlier in the line.
  const std::string line = emitted(SpecShowData({{"available", false}, {"domain", "api"}, {"reason", "not found"}}));
  // Searching backwards from position 0 can match at the very start only, so this is a test for a
  // prefix.
  EXPECT_EQ(line.rfind("{\"v\":1,\"data\":{", 0), 0u);
  // The first line feed found is the last character, so there is exactly one and none inside the
  // data.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The only blank is the one inside the reason text.
  EXPECT_EQ(line.find(' '), line.find("not found") + 3);
  EXPECT_EQ(CONTRACT_VERSION, 1);
}

// Nested values may be given as record objects, as lists of them or as plain maps, and they are
// read back from the outer record in map form.
TEST(CockpitContract, RecordsTakeRecordsAndListsOfRecords) {
  RuleItem rule({{"id", "r1"}, {"owningScope", "team"}, {"ruleType", "check"}, {"name", "TLS"}});
  // The same rule is passed twice on purpose: entries with equal ids are both kept.
  RulesData rules({{"rules", std::vector<RuleItem>{rule, rule}}});
  EXPECT_EQ(rules.get("rules").size(), 2u);
  EXPECT_EQ(rules.get("rules")[1], rule.to_map());

  // One count is given and the other two are filled in as 0 by PersonalCounts, so the outer record
  // receives a complete map. The connected field was left out and reads as null.
  ContextStatusData status({{"mode", "local"}, {"personal_counts", PersonalCounts({{"rules", 3}})}});
  EXPECT_EQ(status.get("personal_counts"), loads(R"({"rules":3,"memories":0,"skills":0})"));
  EXPECT_TRUE(status.get("connected").is_null());

  // x is given as the integer 1. The nested position is converted as well, so it is stored as a
  // float and printed as 1.0.
  DiagramElement element({{"slug", "web"}, {"position", {{"x", 1}, {"y", 2.5}}}});
  EXPECT_TRUE(element.get("position").at("x").is_number_float());
  EXPECT_EQ(trelbo::core::dumps_compact(element.get("position")), R"({"x":1.0,"y":2.5})");
}

// Fields printed in camel case can be given under the JSON key or under the name with underscores.
// Either way the record is the same, and it prints the JSON key.
TEST(CockpitContract, CamelCaseFieldsTakeEitherSpellingAndTheJsonKeyWins) {
  MemoryItem by_name({{"id", "m"}, {"owning_scope", "team"}, {"key", "k"}});
  MemoryItem by_key({{"id", "m"}, {"owningScope", "team"}, {"key", "k"}});
  EXPECT_EQ(by_name.to_map(), by_key.to_map());
  // Reading takes both spellings too, and they lead to one stored value.
  EXPECT_EQ(by_name.get("owning_scope"), "team");
  EXPECT_EQ(by_name.get("owningScope"), "team");

  // Each value says which spelling it came from. Trying both orders shows that the JSON key wins
  // by rule, and not because it was the first or the last argument.
  for (const Record::Args& args :
       {Record::Args{{"id", "m"}, {"owningScope", "key"}, {"owning_scope", "name"}, {"key", "k"}},
        Record::Args{{"id", "m"}, {"owning_scope", "name"}, {"owningScope", "key"}, {"key", "k"}}}) {
    EXPECT_EQ(MemoryItem(args).get("owningScope"), "key");
  }
}

// Rule, memory and skill items carry names they don't know through to the output, so that such
// data isn't lost on the way. Other records, like the workspace below, drop them without an error.
TEST(CockpitContract, OnlyOwnedItemsKeepUnknownNamesInTheOrderGiven) {
  // The unknown names stand between known ones, and "zeta" comes before "alpha", so neither the
  // position given nor alphabetical sorting would produce the expected order by chance.
  SkillItem skill({{"id", "s"}, {"zeta", 1}, {"owningScope", "team"}, {"slug", "x"}, {"alpha", Json::array()}});
  const Json map = skill.to_map();
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  // Declared fields come first in their declared order, with defaults such as scopeId in place.
  // The unknown names follow in the order given: zeta, then alpha.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "owningScope", "scopeId", "status", "metadata", "slug", "content",
                                            "enabled", "zeta", "alpha"}));
  // The unknown values can also be read by themselves, again in the order given.
  EXPECT_EQ(skill.extra(), loads(R"({"zeta":1,"alpha":[]})"));

  Workspace workspace({{"path", "/w"}, {"zeta", 1}});
  EXPECT_EQ(workspace.to_map(), loads(R"({"path":"/w","project_id":null})"));
}

// A default map must be a fresh one for each record. If it were shared, changing the facets of one
// record would change those of others.
TEST(CockpitContract, DefaultContainersAreNotShared) {
  MemoriesData first({{"memories", Json::array()}});
  MemoriesData second({{"memories", Json::array()}});
  // The new value holds a nested map, so the check further down also covers a level below the
  // facets themselves.
  first.set("facets", {{"category", {{"style", 2}}}});
  EXPECT_EQ(second.get("facets"), Json::object());
  EXPECT_EQ(first.get("facets").at("category").at("style"), 2);
  // A record built after the change still starts with an empty map, so the default itself was not
  // altered either.
  EXPECT_EQ(MemoriesData({{"memories", Json::array()}}).get("facets"), Json::object());
}

// Changing a field later applies the same checks and conversions as passing it at construction, so
// a record can't become invalid through set.
TEST(CockpitContract, SetValidatesLikeConstruction) {
  ProcessData process({{"has_ledger", false}});
  // The plain map is completed like a ledger given at construction: head was left out and is
  // stored as null.
  process.set("ledger", {{"records", 1}, {"chain_verified", false}});
  EXPECT_EQ(process.get("ledger"), loads(R"({"records":1,"head":null,"chain_verified":false})"));
  // Two kinds of failure are kept apart. A known field with a wrong value gives a ValidationError,
  // while a name the record doesn't have gives std::out_of_range, for reading as well as for
  // writing.
  EXPECT_THROW(process.set("review_rounds", "two"), ValidationError);
  EXPECT_THROW(process.set("no_such_field", 1), std::out_of_range);
  EXPECT_THROW(process.get("no_such_field"), std::out_of_range);

  RuleItem rule({{"id", "r"}, {"owningScope", "team"}, {"ruleType", "check"}, {"name", "n"}});
  // A rule keeps unknown names, so here set adds a value instead of throwing. It is stored after
  // the declared fields, which makes it the last value of the map.
  rule.set("origin", "platform");
  EXPECT_EQ(rule.to_map().back(), "platform");
}

// The args must be well-formed JSON, since parsing them comes before validation and a parse error
// would not count as the refusal expected here.
struct InvalidCase {
  const char* type;
  const char* args;
  const char* path;  // the field the error names
};

// The path joins field names and list positions with dots, counting from 0. For
// "appliesAt":["pre_commit",3] the number is the second entry, so the error names "appliesAt.1",
// and a rule without a name inside a list gives "rules.0.name". Missing fields are named by their
// JSON key, so it is "owningScope" and not "owning_scope".
TEST(CockpitContract, InvalidValuesFailConstructionNamingTheField) {
  // Values are not converted between kinds: "10" is no number, true is no integer, and 12 is no
  // text. Null passes just where a field allows it, and a field that allows null can still be
  // required: project_id may be null in ProjectShowData but must be present. Two rows on
  // affected_elements differ in depth: ["x",1] is reported at the key "a", while [2,1] is reported
  // at its first entry, "a.0".
  const std::vector<InvalidCase> cases = {
      {"RuleItem", R"({"owningScope":"t","ruleType":"c","name":"n"})", "id"},
      {"RuleItem", R"({"id":"r","ruleType":"c","name":"n"})", "owningScope"},
      {"RuleItem", R"({"id":"r","owningScope":"t","name":"n"})", "ruleType"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c"})", "name"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c","name":5})", "name"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c","name":"n","description":null})", "description"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c","name":"n","metadata":null})", "metadata"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c","name":"n","appliesAt":["pre_commit",3]})",
       "appliesAt.1"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c","name":"n","scopeId":1.5})", "scopeId"},
      {"RuleItem", R"({"id":"r","owningScope":"t","ruleType":"c","name":"n","scopeId":true})", "scopeId"},
      {"MemoryItem", R"({"id":"m","owningScope":"t"})", "key"},
      {"MemoryItem", R"({"id":"m","owningScope":"t","key":"k","content":null})", "content"},
      {"SkillItem", R"({"id":"s","owningScope":"t"})", "slug"},
      {"SkillItem", R"({"id":"s","owningScope":"t","slug":"x","enabled":null})", "enabled"},
      {"SkillItem", R"({"id":"s","owningScope":"t","slug":"x","enabled":"yes"})", "enabled"},
      {"RulesData", R"({})", "rules"},
      {"RulesData", R"({"rules":[{"id":"r","owningScope":"t","ruleType":"c"}]})", "rules.0.name"},
      {"MemoriesData", R"({"facets":{}})", "memories"},
      {"SkillsData", R"({"skills":null})", "skills"},
      {"ContextMutationData", R"({"operation":"created","item":{}})", "primitive"},
      {"ContextMutationData", R"({"primitive":"rule","item":{}})", "operation"},
      {"ContextMutationData", R"({"primitive":"rule","operation":"created"})", "item"},
      {"ContextMutationData", R"({"primitive":"rule","operation":"created","item":[]})", "item"},
      {"ProjectSummary", R"({"id":"five"})", "id"},
      {"ProjectSummary", R"({"id":5,"title":null})", "title"},
      {"ProjectSummary", R"({"id":5,"active":null})", "active"},
      {"ProjectShowData", R"({"api_url":"https://x"})", "project_id"},
      {"ProjectMetadataData", R"({"project_id":1,"team":[]})", "team"},
      {"ContextStatusData", R"({"personal_counts":{}})", "mode"},
      {"ContextStatusData", R"({"mode":null,"personal_counts":{}})", "mode"},
      {"ContextStatusData", R"({"mode":"local"})", "personal_counts"},
      {"ContextStatusData", R"({"mode":"local","personal_counts":null})", "personal_counts"},
      {"ContextStatusData", R"({"mode":"local","personal_counts":{"rules":null}})", "personal_counts.rules"},
      {"SpecListData", R"({"reason":"x"})", "available"},
      {"SpecListData", R"({"available":null})", "available"},
      {"SpecListData", R"({"available":true,"specs":null})", "specs"},
      {"SpecShowData", R"({"available":true})", "domain"},
      {"CanonicalDocData", R"({"available":true})", "name"},
      {"Workspace", R"({"path":"/w","project_id":12})", "project_id"},
      {"WorkspaceListData", R"({"workspaces":null})", "workspaces"},
      {"Session", R"({"chain_verified":true})", "slug"},
      {"Session", R"({"slug":"s"})", "chain_verified"},
      {"ProcessLedger", R"({"chain_verified":true})", "records"},
      {"ProcessData", R"({})", "has_ledger"},
      {"ProcessData", R"({"has_ledger":true,"ledger":{"chain_verified":true}})", "ledger.records"},
      {"ProcessData", R"({"has_ledger":true,"milestones":["plan"]})", "milestones.0"},
      {"SessionShowData", R"({"available":true,"shipped":[1]})", "shipped.0"},
      {"StateCategoryData", R"({"category":"c"})", "available"},
      {"StateCategoryData", R"({"available":true})", "category"},
      {"StateCategoryData", R"({"available":true,"category":"c","data":"text"})", "data"},
      {"ImpactData", R"({"applicable_rules":{},"unmapped_files":[],"has_map":true})", "affected_elements"},
      {"ImpactData", R"({"affected_elements":null,"applicable_rules":{},"unmapped_files":[],"has_map":true})",
       "affected_elements"},
      {"ImpactData", R"({"affected_elements":[],"applicable_rules":{},"unmapped_files":[],"has_map":true})",
       "affected_elements"},
      {"ImpactData", R"({"affected_elements":{"a":3},"applicable_rules":{},"unmapped_files":[],"has_map":true})",
       "affected_elements.a"},
      {"ImpactData",
       R"({"affected_elements":{"a":["x",1]},"applicable_rules":{},"unmapped_files":[],"has_map":true})",
       "affected_elements.a"},
      {"ImpactData",
       R"({"affected_elements":{"a":[2,1]},"applicable_rules":{},"unmapped_files":[],"has_map":true})",
       "affected_elements.a.0"},
      {"ImpactData", R"({"affected_elements":{"a":"src"},"applicable_rules":{},"unmapped_files":[],"has_map":true})",
       "affected_elements.a"},
      {"ImpactData", R"({"affected_elements":{},"applicable_rules":{"r":1},"unmapped_files":[],"has_map":true})",
       "applicable_rules.r"},
      {"ImpactData", R"({"affected_elements":{},"applicable_rules":{},"has_map":true})", "unmapped_files"},
      {"ImpactData", R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[]})", "has_map"},
      {"DiagramPosition", R"({"y":1})", "x"},
      {"DiagramPosition", R"({"x":"10","y":1})", "x"},
      {"DiagramDimensions", R"({"width":1})", "height"},
      {"DiagramElement", R"({"name":"n"})", "slug"},
      {"DiagramElement", R"({"slug":"s","is_boundary":null})", "is_boundary"},
      {"DiagramElement", R"({"slug":"s","position":{"x":1}})", "position.y"},
      {"DiagramConnection", R"({"source":"a","target":"b"})", "type"},
      {"DiagramFlow", R"({"steps":[]})", "name"},
      {"DiagramFlow", R"({"name":"f","steps":["api"]})", "steps.0"},
      {"DiagramData", R"({"mode":"architecture"})", "available"},
      {"DiagramData", R"({"available":true})", "mode"},
      {"DiagramData", R"({"available":true,"mode":"m","geometry_available":null})", "geometry_available"},
      {"DiagramData", R"({"available":true,"mode":"m","elements":null})", "elements"},
  };
  for (const InvalidCase& c : cases) {
    // The rows have no names of their own, so the type and the input identify a failing one.
    SCOPED_TRACE(std::string(c.type) + " " + c.args);
    try {
      // The record is not kept because construction itself has to throw. Reaching the next
      // statement means that the bad value was accepted.
      Record::from_map(type_named(c.type), loads(c.args));
      ADD_FAILURE() << "constructed";
    } catch (const ValidationError& e) {
      // The error names the type that was asked for, not the nested one that failed. For a bad
      // rule within a list this is RulesData, and the path leads down to the rule.
      EXPECT_EQ(e.record, c.type);
      EXPECT_EQ(e.path, c.path) << e.what();
    }
  }
}

// Passing a record object does not bypass validation. Its type has to match the one the field
// declares, and the field has to be one that takes records at all.
TEST(CockpitContract, RecordArgumentsMustFitTheField) {
  MemoryItem memory({{"id", "m"}, {"owningScope", "team"}, {"key", "k"}});
  // A free-form map takes the map form, never the record itself.
  EXPECT_THROW(ContextMutationData({{"primitive", "memory"}, {"operation", "created"}, {"item", memory}}),
               ValidationError);
  // Converting the record with to_map first is the way to place it in a free-form field, and the
  // map then comes back unchanged.
  ContextMutationData ok({{"primitive", "memory"}, {"operation", "created"}, {"item", memory.to_map()}});
  EXPECT_EQ(ok.get("item"), memory.to_map());
  // A record of another type, and records for a field that is no list, are refused.
  EXPECT_THROW(ContextStatusData({{"mode", "local"}, {"personal_counts", ConnectedInfo({})}}), ValidationError);
  // The list of facets is empty, so there is no wrong entry to find. It is refused because a list
  // of records doesn't fit a field that holds a map.
  EXPECT_THROW(MemoriesData({{"memories", std::vector<MemoryItem>{memory}}, {"facets", std::vector<MemoryItem>{}}}),
               ValidationError);
  // The list itself is fine for this field, but its entries are memories where rules are expected.
  EXPECT_THROW(RulesData({{"rules", std::vector<MemoryItem>{memory}}}), ValidationError);
  // The outermost value has to be a map too, so even an empty array is no valid input for a
  // record.
  EXPECT_THROW(Record::from_map(rules_data_type(), Json::array()), ValidationError);
}

// Sets have no order that a reader could rely on, so their members are printed as sorted lists to
// keep the output stable. The keys of the outer map stay as given, with "z.core" before "a.util".
TEST(CockpitContract, ImpactSetsBecomeSortedListsInTheGivenKeyOrder) {
  Json sets = Json::object();
  // A std::set is sorted already when it becomes JSON, so the entry after it is the one that puts
  // the sorting to the test.
  sets["z.core"] = std::set<std::string>{"src/b.md", "src/a.md"};
  // An object can stand for a set: its keys are the members and its values are dropped. The keys
  // are given as y, then x, and must come out as x, then y.
  sets["a.util"] = Json::object({{"lib/y.py", true}, {"lib/x.py", true}});
  ImpactData impact({{"affected_elements", sets},
                     {"applicable_rules", Json::object()},
                     {"unmapped_files", Json::array()},
                     {"has_map", true}});
  EXPECT_EQ(trelbo::core::dumps_compact(impact.get("affected_elements")),
            R"({"z.core":["src/a.md","src/b.md"],"a.util":["lib/x.py","lib/y.py"]})");
  // Sorting applies to the lists inside the map. A plain array in place of the map is handed back
  // untouched, still b before a, and refusing it is left to the field's validation, as the row
  // with "affected_elements":[] shows.
  EXPECT_EQ(_coerce_sets(Json::array({"b", "a"}), "ImpactData", "affected_elements"), Json::array({"b", "a"}));
}

// JSON has no spelling for NaN, infinities or binary data. Printing them as null keeps the line
// readable for any JSON parser, at the price of losing which of them it was.
TEST(CockpitContract, ValuesJsonCannotCarryPrintAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The data field is free-form, so construction accepts these numbers. The list keeps its length:
  // four values go in, three are printed as null and 1.5 stays in fourth place.
  StateCategoryData state({{"available", true}, {"category", "metrics"}, {"data", Json::array({nan, inf, -inf, 1.5})}});
  EXPECT_EQ(emitted(state), R"({"v":1,"data":{"available":true,"category":"metrics","data":[null,null,null,1.5],"reason":null}})"
                            "\n");
  // The replacement reaches into nested maps and covers binary values too. The valid 2.0 next to
  // them keeps its decimal point.
  ContextMutationData mutation(
      {{"primitive", "memory"},
       {"operation", "created"},
       {"item", {{"score", nan}, {"blob", Json::binary({1, 2})}, {"ok", 2.0}}}});
  EXPECT_EQ(emitted(mutation),
            R"({"v":1,"data":{"primitive":"memory","operation":"created","item":{"score":null,"blob":null,"ok":2.0}}})"
            "\n");
  // Data that never was a record goes through the same replacement, and the returned line already
  // ends with its line feed.
  EXPECT_EQ(envelope_line(Json::object({{"rate", inf}})), "{\"v\":1,\"data\":{\"rate\":null}}\n");
  // Typed number fields refuse them, so every printed record reads back.
  EXPECT_THROW(DiagramPosition({{"x", nan}, {"y", 1}}), ValidationError);
  EXPECT_THROW(DiagramDimensions({{"width", 1}, {"height", inf}}), ValidationError);
}

// Data put together by a caller gets the same envelope without being matched against a record
// type, so its keys are printed as given and in the order given.
TEST(CockpitContract, EnvelopeForCallerAssembledData) {
  std::ostringstream out;
  emit_data(loads(R"({"total":{"usd":1.25},"rows":[]})"), out);
  EXPECT_EQ(out.str(), "{\"v\":1,\"data\":{\"total\":{\"usd\":1.25},\"rows\":[]}}\n");
  // The envelope can also be had as a JSON value instead of text, and its data may be an array as
  // well as a map.
  EXPECT_EQ(envelope(Json::array()).dump(), R"({"v":1,"data":[]})");
}

// An output stream normally records a failed write in its state and throws nothing. The exception
// expected here therefore has to come from emit looking at that state, so that a lost line is not
// taken for a printed one.
TEST(CockpitContract, AFailedWriteIsReported) {
  std::ostringstream out;
  // Marking the stream as bad beforehand makes the write fail without needing a full disk or a
  // closed pipe.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(emit(RulesData({{"rules", Json::array()}}), out), std::ios_base::failure);
}

}  // namespace
