/*
 * Turns small YAML documents into a file-to-elements index, joins rules to that index, and checks
 * what lookups, plan parsing, impact analysis and tree building answer from them. The usual path
 * is a YAML literal, then build_file_to_elements, then build_file_to_rules with that index, then a
 * query, so the file index has to exist before the rule index. Many expectations compare ordered
 * lists, which makes the order of keys, rules and elements part of the tested behaviour. The
 * fixture-based tests work on real files below root_, and the last of them also on a git
 * repository, because those functions read from disk instead of taking parsed values.
 */
#include "services/watch_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <random>
#include <string>
#include <vector>

#include "core/diff_hash.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::services::watch_data {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

Json yaml(const std::string& text) { return core::yaml_load(text); }

// The keys of an ordered map, in order.
template <class Value>
Strings keys_of(const Ordered<Value>& map) {
  Strings out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Supplies write, mkdir and root_ from ToolTest, since load_yaml_safe takes a path and not text.
class WatchDataFiles : public tools::testing::ToolTest {};

// --- Loading --------------------------------------------------------------------------

TEST_F(WatchDataFiles, LoadsMappingsAndTellsEmptyFromBroken) {
  // Two outcomes must stay apart. A document that holds nothing (no bytes, comments, a bare
  // marker, null) counts as an empty mapping, while one that holds something other than a single
  // mapping, or that cannot be decoded or parsed, gives nullopt. A caller can then tell "nothing
  // configured" from "unusable".
  struct Case {
    const char* label;
    std::string bytes;
    std::optional<Json> expected;
  } cases[] = {
      {"mapping", "a: 1\nb: [x]\n", Json::object({{"a", 1}, {"b", Json::array({"x"})}})},
      {"no content", "", Json::object()},
      {"only comments", "# nothing\n# here\n", Json::object()},
      {"bare document marker", "---\n", Json::object()},
      {"explicit null", "null\n", Json::object()},
      {"a list", "- a\n- b\n", std::nullopt},
      {"a scalar", "just text\n", std::nullopt},
      {"not UTF-8", "a: \xff\xfe\n", std::nullopt},
      {"syntax error", "a: [1, 2\n", std::nullopt},
      {"two documents", "a: 1\n---\nb: 2\n", std::nullopt},
      {"refused tag", "a: !!python/object:os.system ls\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share one file name, so each result has to come from the bytes just written and
    // not from those of the case before.
    const fs::path file = write("doc.yaml", c.bytes);
    EXPECT_EQ(load_yaml_safe(file), c.expected) << c.label;
  }
  // A path that cannot be read as a file, whether absent or a directory, is reported through the
  // same nullopt and does not throw.
  EXPECT_EQ(load_yaml_safe(root_ / "missing.yaml"), std::nullopt);
  EXPECT_EQ(load_yaml_safe(mkdir("a-directory")), std::nullopt);
}

// --- Map file index -------------------------------------------------------------------

// Keys that end alike over long stretches (so that words of eight bytes compare
// equal), keys shorter than the ending, bytes above 0x7F, keys that are endings of
// other keys, directories: ending_with finds exactly the keys a plain scan finds,
// in key order, also after more keys are added.
TEST(WatchDataPaths, EndingWithFindsWhatAScanFinds) {
  // None of the segments contains a slash, so slashes come only from joining. The empty segment
  // produces keys such as "a//b" or "a/", and file_1.py (9 bytes) and mod_12345678 (12 bytes) are
  // long enough to fill a whole eight-byte word with equal bytes.
  const std::vector<std::string> segments = {"a", "b", "file_1.py", "mod_12345678", "caf\xc3\xa9", "x\x7f", "\xff", ""};
  // The fixed seed gives the same keys on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  PathKeys index;
  // Captures by reference, so the second call sees the keys added since the first.
  const auto check = [&] {
    // Besides real endings these hold edge questions: "" matches keys ending in "/", "/" matches
    // keys ending in "//", and "nowhere" is not a segment, so it must match nothing.
    std::vector<std::string> questions = {"file_1.py", "a", "", "b/file_1.py", "/", "mod_12345678/file_1.py", "nowhere"};
    for (const std::string& key : keys) {
      // Asks for what follows each slash of the key: "a/b/file_1.py" adds the questions
      // "b/file_1.py" and "file_1.py". Keys with a slash are thus sought by all their own tails.
      for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        questions.push_back(key.substr(slash + 1));
      }
    }
    for (const std::string& question : questions) {
      std::vector<std::size_t> scanned;
      for (std::size_t at = 0; at < keys.size(); ++at) {
        // The slash in front is the rule under test: a key ends with a question only at a segment
        // boundary. The key "a" is therefore no match for the question "a", and "xfile_1.py" would
        // be none for "file_1.py".
        if (core::ends_with(keys[at], "/" + question)) scanned.push_back(at);
      }
      ASSERT_EQ(index.ending_with(question), scanned) << question;
    }
  };
  // The second round adds to an index that has already answered questions, so anything prepared
  // for the first round of lookups must be brought up to date.
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 300; ++k) {
      std::string key = segments[rng() % segments.size()];
      // The depth is 0 to 3, which gives keys of one to four segments.
      for (int depth = static_cast<int>(rng() % 4); depth > 0; --depth) key += "/" + segments[rng() % segments.size()];
      // Repeated keys are left out of both containers. ending_with answers with positions, and
      // these equal positions in keys only while the two grow in step.
      if (index.find(key)) continue;
      index.add(key);
      keys.push_back(key);
    }
    check();
  }
}

TEST(WatchDataMap, IndexesFilesInMapOrder) {
  // Entries without a usable file name (an empty string, a number, a mapping without file) are
  // dropped one by one and do not spoil their list. Whole keys drop out too: metadata, a key with
  // ".relationships." inside it, and a key whose value is not a list. A key that merely starts
  // with "relationships." is kept.
  const Json map = yaml(
      "metadata: [{file: meta.py}]\n"
      "architecture.api:\n"
      "  - {file: src/a.py, role: entry, methods: [run]}\n"
      "  - src/b.py\n"
      "  - {file: src/a.py}\n"
      "  - {file: ''}\n"
      "  - {file: 12}\n"
      "  - {role: no file}\n"
      "  - 7\n"
      "  - ''\n"
      "architecture.api.relationships.db: [src/rel.py]\n"
      "relationships.top: [src/kept.py]\n"
      "architecture.db: [src/a.py, src/api/]\n"
      "architecture.scalar: src/ignored.py\n");
  // src/a.py appears twice under architecture.api, so that element is listed twice for it. The
  // index keeps duplicates as written and does not merge them.
  const FileToElements index = build_file_to_elements(map);
  EXPECT_EQ(index.to_json(), Json::parse(R"({"src/a.py":["architecture.api","architecture.api","architecture.db"],
      "src/b.py":["architecture.api"],"src/kept.py":["relationships.top"],"src/api/":["architecture.db"]})"));
  EXPECT_TRUE(build_file_to_elements(Json::object()).empty());
}

TEST(WatchDataMap, LooksUpExactThenBySuffixThenByDirectory) {
  const Json map = yaml(
      "app.cmd: [app/commands/foo.py, src/a.py]\n"
      "lib.cmd: [lib/commands/foo.py, afoo.py]\n"
      "twice: [app/commands/foo.py]\n"
      "root: [src/]\n"
      "api: [src/api/, src/api/own.py]\n"
      "exact: [commands/bar.py]\n"
      "other: [x/commands/bar.py]\n");
  const FileToElements index = build_file_to_elements(map);
  // The first stage that finds something decides. src/api/own.py is a key, so it yields only api
  // although src/ holds it too, while src/api/new.py falls through to the directories and yields
  // root and api. Suffix matches are gathered in key order with repeats removed:
  // app/commands/foo.py gives app.cmd and twice, then lib/commands/foo.py adds lib.cmd. lib/new.py
  // finds nothing, since sharing a directory with a mapped file is not enough; the directory
  // itself must be an entry ending in a slash.
  struct Case {
    const char* path;
    Strings expected;
  } cases[] = {
      {"src/a.py", {"app.cmd"}},
      {"commands/foo.py", {"app.cmd", "twice", "lib.cmd"}},
      {"foo.py", {"app.cmd", "twice", "lib.cmd"}},  // afoo.py is no "/"-suffix
      {"commands/bar.py", {"exact"}},               // the exact key shadows x/commands/bar.py
      {"src/api/new.py", {"root", "api"}},          // every mapped directory that holds it
      {"src/api/own.py", {"api"}},
      {"src/other/new.py", {"root"}},
      {"lib/new.py", {}},
      {"SRC/A.PY", {}},
      {"", {"root", "api"}},  // the suffix "/" ends every directory entry
  };
  for (const Case& c : cases) EXPECT_EQ(lookup_elements(c.path, index), c.expected) << c.path;

  // The exact stage returns the stored list, duplicates included, as a copy.
  const FileToElements dup = build_file_to_elements(yaml("e: [src/a.py, src/a.py]\n"));
  Strings found = lookup_elements("src/a.py", dup);
  EXPECT_EQ(found, (Strings{"e", "e"}));
  found.clear();
  EXPECT_EQ(lookup_elements("src/a.py", dup).size(), 2u);
}

TEST(WatchDataMap, IndexCopiesAnswerLikeTheOriginal) {
  const FileToElements original = build_file_to_elements(yaml("a: [x/y/z.py, d/]\n"));
  FileToElements copy = original;
  // y/z.py is answered by the suffix stage and d/new.py by the directory stage, so the copy is
  // asked by both routes that go beyond a plain key lookup.
  EXPECT_EQ(lookup_elements("y/z.py", copy), Strings{"a"});
  EXPECT_EQ(lookup_elements("d/new.py", copy), Strings{"a"});
}

TEST(WatchDataMap, ResolvesDotPaths) {
  // The empty keys are deliberate: "a..x" splits into "a", "" and "x" and reaches 2, and "."
  // splits into two empty parts and reaches 4.
  const Json data = yaml("a: {b: 1, n: null, '': {x: 2}}\nc.d: 3\n'': {'': 4}\n");
  EXPECT_EQ(*resolve_dot_path(data, "a.b"), 1);
  EXPECT_EQ(resolve_dot_path(data, "a.c"), nullptr);
  // The walk arrives at the number 1 with a part still to go. A value that is not a mapping ends
  // it with nullptr.
  EXPECT_EQ(resolve_dot_path(data, "a.b.c"), nullptr);
  // A key that is present but null looks the same to the caller as a missing one, so a non-null
  // pointer can be used without a further null check.
  EXPECT_EQ(resolve_dot_path(data, "a.n"), nullptr);
  EXPECT_EQ(*resolve_dot_path(data, "a..x"), 2);
  EXPECT_EQ(resolve_dot_path(data, "c.d"), nullptr);  // keys are split at every dot
  EXPECT_EQ(*resolve_dot_path(data, "."), 4);
  EXPECT_TRUE(resolve_dot_path(data, "a")->is_object());
  // Parts name mapping keys only; "0" is not taken as a position in a list.
  EXPECT_EQ(resolve_dot_path(Json::array({1}), "0"), nullptr);
  EXPECT_EQ(resolve_dot_path(Json(), "a"), nullptr);
}

// --- Rules file index -----------------------------------------------------------------

const char* const RULES_MAP =
    "arch.api: [src/api/handlers.py, src/api/]\n"
    "arch.api.child: [src/api/child.py]\n"
    "arch.web: [web/app.ts, src/rapid.py]\n"
    "arch.mono: [app/commands/foo.py, lib/commands/foo.py]\n";

TEST(WatchDataRules, ReachesFilesByScopeAndPattern) {
  // Rules are filed under the keys of this index, so a path the map does not name, such as
  // src/api/new.py, can have no entry of its own in the rule index.
  const FileToElements files = build_file_to_elements(yaml(RULES_MAP));
  // One character over the limit of 80, so the label made from it has to be shortened.
  const std::string long_text(81, 'd');
  const Json rules = yaml(
      "principles: [not, a, mapping]\n"
      "adrs:\n"
      "  use-api: {description: Use the API layer, scope: [arch.api]}\n"
      "  nowhere: {description: Reaches nothing}\n"
      "  bad-kinds: {scope: arch.api, applicable_files: '*.py'}\n"
      "checks:\n"
      "  py-files: {title: Python files, applicable_files: ['*.py', '', 3]}\n"
      "  api-text: {applicable_files: [api]}\n"
      "  dirs: {description: '', title: '', applicable_files: ['src/api/']}\n"
      "  both: {description: '" + long_text + "', scope: [arch.web], applicable_files: ['web/*']}\n"
      "invariants: null\n"
      "constraints:\n"
      "  skipped: just text\n"
      "guardrails:\n"
      "  py-files: {description: Guarded, applicable_files: ['src/api/handlers.py']}\n"
      "process:\n"
      "  not-read: {scope: [arch.api]}\n");
  // A rule reaches a path by scope (the path belongs to a named element) or by pattern. "*.py"
  // reaches src/api/handlers.py, so the star runs across slashes, and "api" without a star matches
  // anywhere, even inside src/rapid.py. Values of the wrong shape are ignored: sections that are
  // not mappings, rules that are plain text, a scope or applicable_files that is not a list, and
  // the items '' and 3. The process section is not read at all.
  const FileToRules index = build_file_to_rules(rules, files);
  // The type goes in front because slugs are unique only within a section: py-files exists both as
  // a check and as a guardrail. A path without rules gives an empty list.
  auto slugs_of = [&](const std::string& path) {
    Strings out;
    if (const auto* list = index.find(path)) {
      for (const RuleInfo& rule : *list) out.push_back(rule.type + ":" + rule.slug);
    }
    return out;
  };
  EXPECT_EQ(slugs_of("src/api/handlers.py"),
            (Strings{"adr:use-api", "check:py-files", "check:api-text", "check:dirs", "guardrail:py-files"}));
  // Scope reaches the element's own files, not those of arch.api.child.
  EXPECT_EQ(slugs_of("src/api/child.py"), (Strings{"check:py-files", "check:api-text", "check:dirs"}));
  // A directory entry is matched like any other key. It belongs to arch.api, contains "api" and
  // matches "src/api/", but "*.py" does not fit it. That py-files is absent also shows that the
  // empty pattern does not match everything.
  EXPECT_EQ(slugs_of("src/api/"), (Strings{"adr:use-api", "check:api-text", "check:dirs"}));
  EXPECT_EQ(slugs_of("src/rapid.py"), (Strings{"check:py-files", "check:api-text", "check:both"}));
  EXPECT_EQ(slugs_of("web/app.ts"), (Strings{"check:both"}));
  // Keys follow the order of the file-to-elements index; unreached paths are absent.
  Strings keys;
  for (std::size_t i = 0; i < index.size(); ++i) keys.emplace_back(index.keys()[i]);
  EXPECT_EQ(keys, (Strings{"src/api/handlers.py", "src/api/", "src/api/child.py", "web/app.ts", "src/rapid.py",
                           "app/commands/foo.py", "lib/commands/foo.py"}));

  const std::vector<RuleInfo>& rapid = *index.find("src/rapid.py");
  // A label comes from the description, then from the title, then from the slug. py-files has only
  // a title, and the rule dirs, whose description and title are both empty, is labelled "dirs".
  EXPECT_EQ(rapid[0].label, "Python files");
  // The 81 characters are cut to 77 and three dots are added, which makes exactly 80.
  EXPECT_EQ(rapid[2].label, std::string(77, 'd') + "...");
  EXPECT_EQ(core::py_len(rapid[2].label), 80u);
  EXPECT_EQ(index.find("src/api/")->at(2).label, "dirs");
  EXPECT_EQ(index.find("src/api/handlers.py")->at(0).to_json(),
            Json::parse(R"({"slug":"use-api","type":"adr","label":"Use the API layer"})"));
}

TEST(WatchDataRules, LabelsKeepEightyCharactersAndCountCodePoints) {
  const FileToElements files = build_file_to_elements(yaml("e: [a.py]\n"));
  // Each accented letter takes two bytes in UTF-8, so this text is 80 characters but 160 bytes. A
  // limit counted in bytes would cut it, and could split a letter in half.
  const std::string eighty_accents = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";
    return s;
  }();
  const Json rules = Json::object(
      {{"checks", Json::object({{"exact", Json::object({{"description", eighty_accents},
                                                         {"applicable_files", Json::array({"a.py"})}})},
                                {"number", Json::object({{"description", 42},
                                                         {"applicable_files", Json::array({"a.py"})}})}})}});
  const FileToRules index = build_file_to_rules(rules, files);
  const std::vector<RuleInfo>& list = *index.find("a.py");
  EXPECT_EQ(list[0].label, eighty_accents);
  // A description that is not text is still used, in its written form, and does not fall back to
  // the slug.
  EXPECT_EQ(list[1].label, "42");
}

TEST(WatchDataRules, LooksUpExactThenBySuffixWithoutADirectoryStage) {
  const FileToElements files = build_file_to_elements(yaml(RULES_MAP));
  // The slug "same" is used in two sections on purpose. The exact lookup returns both rules,
  // whereas the suffix lookup removes repeats by slug alone and so drops the guardrail.
  const Json rules = yaml(
      "checks:\n"
      "  same: {applicable_files: ['app/*']}\n"
      "  mono: {applicable_files: ['*/commands/foo.py']}\n"
      "  dirs: {applicable_files: ['src/api/']}\n"
      "guardrails:\n"
      "  same: {applicable_files: ['*/commands/*']}\n");
  const FileToRules index = build_file_to_rules(rules, files);
  auto slugs = [](const std::vector<RuleInfo>& list) {
    Strings out;
    for (const RuleInfo& rule : list) out.push_back(rule.type + ":" + rule.slug);
    return out;
  };
  // Exact: both rules named "same".
  EXPECT_EQ(slugs(lookup_rules("app/commands/foo.py", index)), (Strings{"check:same", "check:mono", "guardrail:same"}));
  // Suffix: both keys, each slug once, the first one met.
  EXPECT_EQ(slugs(lookup_rules("commands/foo.py", index)), (Strings{"check:same", "check:mono"}));
  // The rule dirs is filed under the key src/api/, but a new file below that directory does not
  // inherit it. lookup_elements differs here, as it would go on to the directories.
  EXPECT_THAT(lookup_rules("src/api/new.py", index), IsEmpty());
  EXPECT_THAT(lookup_rules("foo.py", FileToRules{}), IsEmpty());
}

// The index built for a few files answers for them what the whole index answers,
// whichever way a file reaches its rules (scope, pattern, substring, a directory
// entry, a shortened path matching several keys) and for files the map lacks.
TEST(WatchDataRules, IndexForSomeFilesAnswersAsTheWholeIndex) {
  const FileToElements files = build_file_to_elements(yaml(RULES_MAP));
  const Json rules = yaml(
      "adrs:\n"
      "  use-api: {description: Use the API layer, scope: [arch.api]}\n"
      "  web-and-mono: {scope: [arch.web, arch.mono]}\n"
      "checks:\n"
      "  same: {applicable_files: ['app/*']}\n"
      "  mono: {applicable_files: ['*/commands/foo.py']}\n"
      "  dirs: {applicable_files: ['src/api/']}\n"
      "  substring: {applicable_files: ['rapid']}\n"
      "guardrails:\n"
      "  same: {applicable_files: ['*/commands/*', '*.ts']}\n");
  const FileToRules whole = build_file_to_rules(rules, files);
  // The groups mix exact keys, shortened paths and unknown files, because one partial index must
  // serve a whole group at once. commands/foo.py needs the rules of both the app and the lib key,
  // though neither is named in the question.
  const std::vector<std::vector<std::string>> questions = {
      {"src/api/handlers.py"},
      {"commands/foo.py"},
      {"foo.py", "web/app.ts"},
      {"src/api/", "src/api/new.py", "src/rapid.py", "app/commands/foo.py", "lib/commands/foo.py"},
      {"nowhere.py"},
      {},
  };
  for (const auto& paths : questions) {
    SCOPED_TRACE(testing::PrintToString(paths));
    const FileToRules some = build_file_to_rules_for(rules, files, paths);
    for (const std::string& path : paths) {
      EXPECT_EQ(lookup_rules(path, some), lookup_rules(path, whole)) << path;
      // lookup_rules could give the right answer without the key itself being right, so the stored
      // lists are compared as well.
      const std::vector<RuleInfo>* exact = whole.find(path);
      const std::vector<RuleInfo>* found = some.find(path);
      // Stops the test when only one of the two pointers is null, so that found can be
      // dereferenced below whenever exact is set.
      ASSERT_EQ(found == nullptr, exact == nullptr) << path;
      if (exact) EXPECT_EQ(*found, *exact) << path;
    }
  }
  // A null rules document counts as having no rules and gives an empty index.
  EXPECT_EQ(build_file_to_rules_for(Json(nullptr), files, {"src/api/handlers.py"}).size(), 0u);
}

// --- Element naming and tree ----------------------------------------------------------

TEST(WatchDataNames, LabelsTheLastSegmentInTitleCase) {
  // Each "_" or "-" becomes one space and none are merged or trimmed, hence " Lead  Twice " from
  // "_lead__twice-". A letter is raised when no letter stands before it and lowered otherwise,
  // which turns JSONParser into Jsonparser and oauth2client into Oauth2Client.
  const std::pair<const char*, const char*> cases[] = {
      {"architecture.auth_service", "Auth Service"},
      {"x", "X"},
      {"data_model.entities.user-account", "User Account"},
      {"a.JSONParser-cache", "Jsonparser Cache"},
      {"a.oauth2client", "Oauth2Client"},
      {"a._lead__twice-", " Lead  Twice "},
      {"a.\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [dot_path, label] : cases) EXPECT_EQ(get_element_display_name(dot_path), label) << dot_path;
}

TEST(WatchDataNames, FindsParentsInTheSameCategory) {
  // The quotes around 'null' make it text, not a YAML null. That lower-case word still means "no
  // parent", while 'NULL' is taken as a name.
  const Json state = yaml(
      "architecture:\n"
      "  api: {parent: gateway}\n"
      "  none1: {parent: 'null'}\n"
      "  none2: {parent: ''}\n"
      "  none3: {parent: 5}\n"
      "  none4: {parent: [a]}\n"
      "  caps: {parent: NULL_}\n"
      "  upper: {parent: 'NULL'}\n"
      "  text: not a mapping\n"
      "data_model:\n"
      "  entities:\n"
      "    order: {parent: customer}\n"
      "    dotted: {parent: a.b}\n"
      "top: {parent: x}\n");
  // The parent is formed by swapping the last segment for the parent value:
  // data_model.entities.order becomes data_model.entities.customer. Whether that element exists is
  // not checked, as gateway is nowhere in the state, and a value with dots such as a.b is joined
  // as it stands.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"architecture.api", "architecture.gateway"},
      {"data_model.entities.order", "data_model.entities.customer"},
      {"data_model.entities.dotted", "data_model.entities.a.b"},
      {"architecture.upper", "architecture.NULL"},
      {"architecture.none1", std::nullopt},
      {"architecture.none2", std::nullopt},
      {"architecture.none3", std::nullopt},
      {"architecture.none4", std::nullopt},
      {"architecture.text", std::nullopt},
      {"architecture.missing", std::nullopt},
      {"top", std::nullopt},  // a bare slug has no category
  };
  for (const auto& [dot_path, parent] : cases) EXPECT_EQ(get_element_parent(dot_path, state), parent) << dot_path;
  EXPECT_EQ(get_element_parent("architecture.api", Json()), std::nullopt);
  EXPECT_EQ(get_element_parent("architecture.api", Json::object()), std::nullopt);
}

TEST(WatchDataNames, OrdersElementsIntoATree) {
  const Json state = yaml(
      "architecture:\n"
      "  a: {}\n"
      "  b: {}\n"
      "  c: {parent: a}\n"
      "  d: {parent: c}\n"
      "chain:\n"
      "  a: {}\n"
      "  b: {parent: a}\n"
      "  c: {parent: b}\n");
  using Tree = std::vector<TreeEntry>;
  // The order of the input does not matter. Roots come out sorted, and each is followed at once by
  // its children one level deeper, so c stands between a and b.
  EXPECT_EQ(build_element_tree({"architecture.b", "architecture.a", "architecture.c"}, state),
            (Tree{{"architecture.a", 0}, {"architecture.c", 1}, {"architecture.b", 0}}));
  EXPECT_EQ(build_element_tree({"architecture.d", "architecture.c", "architecture.a"}, state),
            (Tree{{"architecture.a", 0}, {"architecture.c", 1}, {"architecture.d", 2}}));
  // Only immediate parents link: without b, c is a root.
  EXPECT_EQ(build_element_tree({"chain.c", "chain.a"}, state), (Tree{{"chain.a", 0}, {"chain.c", 0}}));
  // Without a state document everything is a sorted root.
  EXPECT_EQ(build_element_tree({"z.b", "A.x", "a.a"}, Json()), (Tree{{"A.x", 0}, {"a.a", 0}, {"z.b", 0}}));
  // A dot path given twice comes twice, each time with its subtree.
  EXPECT_EQ(build_element_tree({"architecture.a", "architecture.c", "architecture.a"}, state),
            (Tree{{"architecture.a", 0}, {"architecture.c", 1}, {"architecture.a", 0}, {"architecture.c", 1}}));
  EXPECT_THAT(build_element_tree({}, state), IsEmpty());
}

TEST(WatchDataNames, ElementsInAParentLoopStayInTheTreeAsRoots) {
  // self is its own parent, a and b form a loop of two, and x, y and z a loop of three. kid and
  // tail hang from a loop without being part of it.
  const Json state = yaml(
      "arch:\n"
      "  self: {parent: self}\n"
      "  a: {parent: b}\n"
      "  b: {parent: a}\n"
      "  kid: {parent: a}\n"
      "  x: {parent: y}\n"
      "  y: {parent: z}\n"
      "  z: {parent: x}\n"
      "  tail: {parent: x}\n");
  using Tree = std::vector<TreeEntry>;
  EXPECT_EQ(build_element_tree({"arch.self"}, state), (Tree{{"arch.self", 0}}));
  // a and b each have their parent in the list, so by the ordinary rule neither would be a root
  // and both would vanish together with kid. Members of a loop are therefore put at depth 0, while
  // kid, outside the loop, still nests under a.
  EXPECT_EQ(build_element_tree({"arch.kid", "arch.b", "arch.a"}, state),
            (Tree{{"arch.a", 0}, {"arch.kid", 1}, {"arch.b", 0}}));
  EXPECT_EQ(build_element_tree({"arch.tail", "arch.z", "arch.y", "arch.x"}, state),
            (Tree{{"arch.x", 0}, {"arch.tail", 1}, {"arch.y", 0}, {"arch.z", 0}}));
}

// --- Tokens and facts -----------------------------------------------------------------

TEST(WatchDataTokens, StemsByTableOrder) {
  // A suffix is cut only when enough of the word is left: ring, nation and stable stay whole, and
  // the shortest stems here have four letters. The results need not be words, nor the same for
  // singular and plural: services gives servic, service stays as it is. Tokens compare equal only
  // by these exact stems.
  const std::pair<const char*, const char*> cases[] = {
      {"authentication", "authentic"}, {"management", "manage"}, {"validation", "valid"},
      {"running", "runn"},             {"caching", "cach"},      {"processes", "process"},
      {"ring", "ring"},                {"nation", "nation"},     {"stable", "stable"},
      {"mission", "mission"},          {"handling", "hand"},     {"various", "vari"},
      {"services", "servic"},          {"service", "service"},   {"tested", "test"},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(stem(word), expected) << word;
}

TEST(WatchDataTokens, TokenizesLikeTheOverlapTestNeeds) {
  using Set = std::set<std::string>;
  // The hyphen separates words, stop words go, and stemming comes last, so validates becomes
  // validat and caching becomes cach. A plain plural s is kept, as in tokens and orders.
  EXPECT_EQ(tokenize("The Auth-Service validates JWT tokens before caching orders (ok)."),
            (Set{"auth", "service", "validat", "jwt", "tokens", "before", "cach", "orders"}));
  // loading and load, and likewise tested and test, fall together once stemmed, so the set holds
  // two tokens and not four.
  EXPECT_EQ(tokenize("loading tested load test"), (Set{"load", "test"}));
  EXPECT_EQ(tokenize("the and of to ok !! ..."), Set{});
  EXPECT_EQ(tokenize(""), Set{});
  // Non-ASCII letters separate words; the Kelvin sign lowers to an ASCII k.
  EXPECT_EQ(tokenize("caf\xc3\xa9ine \xe2\x84\xaa" "ernel"), (Set{"caf", "ine", "kernel"}));
  EXPECT_TRUE(is_stop_word("fetch"));
  EXPECT_FALSE(is_stop_word("fetcher"));
}

TEST(WatchDataTokens, KeepsTheFactsThatShareThreeTokens) {
  const Json state = yaml(
      "architecture:\n"
      "  api:\n"
      "    facts:\n"
      "      - Tokens are cached before orders ship\n"
      "      - Tokens and orders only\n"
      "      - 42\n"
      "      - {a: b}\n"
      "      - Orders orders orders tokens tokens\n"
      "      - JWT tokens guard the orders queue\n"
      "  text-facts: {facts: tokens orders jwt}\n"
      "  no-facts: {}\n"
      "  quiet: {facts: [nothing relevant here]}\n");
  // The source tokens are jwt, tokens, before, orders and cach. The first fact shares four of them
  // and the JWT fact shares three, so both stay. "Tokens and orders only" shares two, and so does
  // the fact that repeats its words, because distinct tokens are counted.
  const std::set<std::string> source = tokenize("JWT tokens before orders are cached");
  // architecture.api is asked for twice but appears once with its facts once. Elements with no
  // fact left get no key, and facts given as one text instead of a list are ignored, although that
  // text holds three matching words.
  EXPECT_EQ(filter_facts_by_tokens(source,
                                   {"architecture.api", "architecture.text-facts", "architecture.no-facts",
                                    "architecture.quiet", "architecture.missing", "architecture.api"},
                                   state),
            Json::parse(R"({"architecture.api":["Tokens are cached before orders ship",
                                                "JWT tokens guard the orders queue"]})"));
  // With no source tokens, no elements or no state there is nothing to match, and the answer is an
  // empty object.
  EXPECT_EQ(filter_facts_by_tokens({}, {"architecture.api"}, state), Json::object());
  EXPECT_EQ(filter_facts_by_tokens(source, {}, state), Json::object());
  EXPECT_EQ(filter_facts_by_tokens(source, {"architecture.api"}, Json()), Json::object());
}

TEST(WatchDataTokens, CollectsTheSimilarityCategoriesThenTheEntities) {
  const Json state = yaml(
      "data_model:\n"
      "  entities:\n"
      "    order: {description: An order, facts: [f1, 2]}\n"
      "tech_stack:\n"
      "  python: {description: Language}\n"
      "architecture:\n"
      "  api: {description: null, facts: {a: b}}\n"
      "  text: just text\n"
      "services:\n"
      "  7: {description: Numbered}\n");
  // The entities come last although data_model is written first, and tech_stack is not collected.
  // Fields are brought to a fixed shape: a null description becomes "", facts that are not a list
  // become [], and the item 2 is dropped because it is not text. The numeric key 7 becomes part of
  // a dot path.
  EXPECT_EQ(collect_state_elements(state), Json::parse(R"({
      "architecture.api":{"description":"","facts":[]},
      "services.7":{"description":"Numbered","facts":[]},
      "data_model.entities.order":{"description":"An order","facts":["f1"]}})"));
  EXPECT_EQ(collect_state_elements(Json::object()), Json::object());
}

// --- Plan paths -----------------------------------------------------------------------

TEST(WatchDataPlan, ExtractsThePathsAPlanNames) {
  // Results are sorted and free of repeats, and a path that is the tail of a longer one found is
  // dropped at a slash boundary: auth.py goes when src/auth.py is there, but stays beside
  // src/oauth.py. A lower-case URL is removed up to the next white space, which takes the glued
  // ",src/b.py" with it. An extension must end at a boundary, so foo.pyc gives nothing while
  // foo.py.bak gives foo.py.
  struct Case {
    const char* label;
    std::string plan;
    Strings expected;
  } cases[] = {
      {"backticks and prose", "Change `src/auth.py` and then auth.py again.", {"src/auth.py"}},
      {"table cell", "| file | why |\n|---|---|\n| src/a.ts | types |", {"src/a.ts"}},
      {"urls removed",
       "See https://example.com/x/y.py, ftp://host/z.sh and file:///tmp/q.c here.",
       {}},
      {"url glued to a path", "https://x.io/a.py,src/b.py", {}},
      {"url then space", "https://x.io/a.py src/b.py", {"src/b.py"}},
      {"letters before a url stay", "seehttps://x.io/a.py", {}},
      {"extension boundaries", "foo.pyc foo.py.bak x.py-y dir/file.h.in", {"dir/file.h", "foo.py", "x.py"}},
      {"case-sensitive extensions", "a.TS A.PY", {}},
      {"upper-case scheme kept", "HTTPS://host.io/p/q.py", {"host.io/p/q.py"}},
      {"punctuation after", "Edit src/a.py. Then src/a.py:12.", {"src/a.py"}},
      {"unknown extensions", "docs/x.md notes.txt setup.py", {"setup.py"}},
      {"several dots", "foo.test.py a.c.cpp lib.min.js", {"a.c.cpp", "foo.test.py", "lib.min.js"}},
      {"relative prefixes go, hidden folders keep their dot",
       "../lib/x.py ./a/b.go /abs/c.rs .github/workflows/ci.yml ../../up.sh .eslintrc.json",
       {".eslintrc.json", ".github/workflows/ci.yml", "a/b.go", "abs/c.rs", "lib/x.py", "up.sh"}},
      {"only dots before the extension", "..py ./.sh", {}},
      {"non-ASCII letters", "\xc3\xa9/\xc3\xbc.py", {"\xc3\xa9/\xc3\xbc.py"}},
      {"tails of longer paths", "a/b/c.py b/c.py x/b/c.py c.py", {"a/b/c.py", "x/b/c.py"}},
      {"no slash before the tail", "src/oauth.py auth.py", {"auth.py", "src/oauth.py"}},
      {"directory only", "src/api/", {}},
      {"empty", "", {}},
      {"nothing recognised", "Just prose, no files.", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_file_paths_from_plan(c.plan), c.expected) << c.label;
}

TEST(WatchDataPlan, GivesUpOnPathologicalRunsWithoutHanging) {
  // A long run of path characters without an extension makes the pattern
  // backtrack at every start; the step budget ends the search.
  const std::string plan = "src/a.py " + std::string(200000, 'a') + " b.py";
  // src/a.py stands before the long run and must survive the early end of the search. Nothing is
  // asserted about b.py, which stands after it.
  const Strings found = extract_file_paths_from_plan(plan);
  EXPECT_THAT(found, ::testing::Contains("src/a.py"));
}

// --- Impact ---------------------------------------------------------------------------

TEST(WatchDataImpact, AnalysesPathsAgainstBothIndexes) {
  const FileToElements files = build_file_to_elements(yaml(
      "arch.a: [src/shared.py, src/api/]\n"
      "arch.b: [src/shared.py, lib/b.py]\n"));
  const FileToRules rules = build_file_to_rules(yaml(
      "checks:\n"
      "  one: {description: First, applicable_files: ['lib/*']}\n"
      "guardrails:\n"
      "  one: {description: Second, applicable_files: ['src/shared.py']}\n"),
                                                files);
  // src/shared.py belongs to both elements by its exact key, and src/api/new.py reaches arch.a
  // through the directory entry. a.py matches no key, because none ends in "/a.py".
  const PlanImpact impact =
      analyze_plan_impact({"src/shared.py", "src/api/new.py", "z.py", "lib/b.py", "a.py"}, files, rules);
  EXPECT_EQ(keys_of(impact.touched), (Strings{"arch.a", "arch.b"}));
  EXPECT_EQ(*impact.touched.find("arch.a"), (std::set<std::string>{"src/shared.py", "src/api/new.py"}));
  EXPECT_EQ(*impact.touched.find("arch.b"), (std::set<std::string>{"src/shared.py", "lib/b.py"}));
  EXPECT_EQ(impact.unmapped, (std::set<std::string>{"a.py", "z.py"}));
  // The slug keeps its first place and the rule met last.
  ASSERT_EQ(impact.triggered_rules.size(), 1u);
  // src/shared.py comes first and brings the guardrail labelled "Second". lib/b.py then brings the
  // check with the same slug, which replaces it, so the surviving entry is "First".
  EXPECT_EQ(impact.triggered_rules.find("one")->label, "First");
  EXPECT_EQ(impact.triggered_rules.find("one")->type, "check");
}

TEST(WatchDataImpact, SuggestsElementsFromTheSameDirectory) {
  std::string five = "", six = "";
  for (int i = 0; i < 5; ++i) five += "e" + std::to_string(i) + ": [five/f" + std::to_string(i) + ".py]\n";
  // Six elements share the directory six, one more than share five. s3 gets a second file there,
  // so it has the highest count.
  for (int i = 0; i < 6; ++i) {
    six += "s" + std::to_string(i) + ": [six/f" + std::to_string(i) + ".py" + (i == 3 ? ", six/g.py" : "") + "]\n";
  }
  const FileToElements files =
      build_file_to_elements(yaml(five + six + "cmd: [src/cmd/a.py]\nroot: [src/a.py, top.py]\ndir: [d/api/]\n"));
  // With up to five elements in a file's directory each of them is suggested; with six only the
  // one with the most files there. The exact directory counts and not its parents:
  // src/other/new.py gets nothing from src/a.py.
  const Suggestions out = suggest_elements_for_unmapped(
      {"five/new.py", "six/new.py", "src/cmd/new.py", "src/other/new.py", "src/cmd/z.py", "new.py", "d/api/x.py",
       "nowhere/x.py"},
      files);
  EXPECT_EQ(*out.suggested.find("e0"), Strings{"five/new.py"});
  EXPECT_EQ(*out.suggested.find("e4"), Strings{"five/new.py"});
  EXPECT_EQ(*out.suggested.find("s3"), Strings{"six/new.py"});  // the dominant one alone
  EXPECT_EQ(out.suggested.find("s0"), nullptr);
  EXPECT_EQ(*out.suggested.find("cmd"), (Strings{"src/cmd/new.py", "src/cmd/z.py"}));
  EXPECT_EQ(*out.suggested.find("dir"), Strings{"d/api/x.py"});  // d/api/ counts toward d/api
  // new.py has no directory part and stays unassigned, although top.py also sits at the top level.
  EXPECT_EQ(out.remaining, (std::set<std::string>{"new.py", "nowhere/x.py", "src/other/new.py"}));

  // On a tie among six or more elements the one counted first wins.
  std::string tie;
  for (int i = 0; i < 6; ++i) tie += "t" + std::to_string(i) + ": [d/f" + std::to_string(i) + ".py]\n";
  const Suggestions tied = suggest_elements_for_unmapped({"d/new.py"}, build_file_to_elements(yaml(tie)));
  EXPECT_EQ(keys_of(tied.suggested), Strings{"t0"});

  const Suggestions none = suggest_elements_for_unmapped({}, files);
  EXPECT_TRUE(none.suggested.empty());
  EXPECT_TRUE(none.remaining.empty());
  const Suggestions no_index = suggest_elements_for_unmapped({"a/b.py"}, FileToElements{});
  EXPECT_EQ(no_index.remaining, std::set<std::string>{"a/b.py"});
}

class WatchDataCache : public tools::testing::ToolTest {
 protected:
  // Puts a document where impact_for_files and derive_staged_impact look for it below root_.
  void cache(const std::string& name, const std::string& text) { write(".trelbo/.platform/" + name, text); }
};

TEST_F(WatchDataCache, ImpactOfFilesFromTheCachedDocuments) {
  EXPECT_EQ(impact_for_files(root_, {}).to_json(), Json::parse(R"({"affected_elements":{},"applicable_rules":{},
      "unmapped_files":[],"has_map":false})"));
  EXPECT_FALSE(impact_for_files(root_, {"src/a.py"}).has_map);  // no map cached

  cache("trelbomap.yaml", "metadata: {version: 1}\narch.api: [src/a.py, src/b.py]\n");
  // The map alone is enough: without a rules document the rules are simply empty. The unmapped
  // files come back sorted, not in the order asked.
  EXPECT_EQ(impact_for_files(root_, {"z.py", "src/a.py", "b.txt", "src/b.py"}).to_json(),
            Json::parse(R"({"affected_elements":{"arch.api":["src/a.py","src/b.py"]},"applicable_rules":{},
                "unmapped_files":["b.txt","z.py"],"has_map":true})"));
  // Empty list: the empty impact, whatever the cache holds.
  EXPECT_FALSE(impact_for_files(root_, {}).has_map);

  // A changed cache is read again.
  cache("trelborules.yaml", "checks:\n  py: {description: Python, applicable_files: ['*.py']}\n");
  EXPECT_EQ(impact_for_files(root_, {"src/a.py"}).to_json()["applicable_rules"],
            Json::parse(R"({"py":{"slug":"py","type":"check","label":"Python"}})"));
  cache("trelbomap.yaml", "arch.web: [src/a.py]\n");
  EXPECT_EQ(impact_for_files(root_, {"src/a.py"}).to_json()["affected_elements"],
            Json::parse(R"({"arch.web":["src/a.py"]})"));

  // has_map tells whether a map with content was found. An empty mapping and a document that is
  // not a mapping both leave it false, as a missing file does.
  cache("trelbomap.yaml", "{}\n");
  EXPECT_FALSE(impact_for_files(root_, {"src/a.py"}).has_map);
  cache("trelbomap.yaml", "- not a mapping\n");
  EXPECT_FALSE(impact_for_files(root_, {"src/a.py"}).has_map);
}

// Documents rewritten in place, at once and with the same size (so possibly within
// one tick of the file system's clock), are read again: what a question answers
// never comes from the bytes before.
TEST_F(WatchDataCache, ADocumentRewrittenInPlaceAtOnceIsReadAgain) {
  const fs::path map = root_ / ".trelbo/.platform/trelbomap.yaml";
  const fs::path rules = root_ / ".trelbo/.platform/trelborules.yaml";
  cache("trelbomap.yaml", "arch.aaa: [src/a.py]\n");
  cache("trelborules.yaml", "checks:\n  one: {description: One, applicable_files: ['*.py']}\n");
  // Truncates and refills the existing file. The temporary stream is destroyed at the end of the
  // statement, so the new bytes are written out before the next query runs.
  const auto rewrite = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  // These names have eight characters, like arch.aaa, so the size of the map never changes and
  // cannot give the rewrite away.
  for (const char* element : {"arch.bbb", "arch.ccc", "arch.ddd"}) {
    // Makes sure the current map has been read just before it is replaced. Without this query
    // there might be no earlier answer that could wrongly be reused.
    ASSERT_TRUE(impact_for_files(root_, {"src/a.py"}).has_map);
    rewrite(map, std::string(element) + ": [src/a.py]\n");
    EXPECT_EQ(impact_for_files(root_, {"src/a.py"}).to_json()["affected_elements"],
              Json::parse(std::string(R"({")") + element + R"(":["src/a.py"]})"));
  }
  // Both slugs have three letters, like "one", which keeps the size the same. The last query of
  // each step has already read the rules, so no extra one is needed before a rewrite.
  for (const char* slug : {"two", "six"}) {
    rewrite(rules, std::string("checks:\n  ") + slug + ": {description: One, applicable_files: ['*.py']}\n");
    EXPECT_TRUE(impact_for_files(root_, {"src/a.py"}).to_json()["applicable_rules"].contains(slug)) << slug;
  }
}

TEST_F(WatchDataCache, StagedImpactReadsGitNamesAsTheyAre) {
  // Outside a repository nothing is staged.
  const StagedImpact outside = derive_staged_impact(root_);
  EXPECT_THAT(outside.staged_files, IsEmpty());
  EXPECT_EQ(outside.staged_diff_hash, std::nullopt);
  EXPECT_EQ(outside.to_json()["staged_diff_hash"], Json());

  init_repo();
  commit_file("README.md", "hello\n", "first");
  // A repository with a commit but an empty index also has no hash, so nullopt stands for "nothing
  // staged" in both situations.
  const StagedImpact clean = derive_staged_impact(root_);
  EXPECT_THAT(clean.staged_files, IsEmpty());
  EXPECT_EQ(clean.staged_diff_hash, std::nullopt);
  EXPECT_FALSE(clean.impact.has_map);

  // By default git prints names with such bytes quoted and escaped. The name must come back as raw
  // UTF-8, or it would not match its key in the map.
  const std::string accented = "src/caf\xc3\xa9.py";
  cache("trelbomap.yaml", "arch.api: ['" + accented + "', 'src/with space.py']\narch.ci: [.github/]\n");
  // The carriage returns put line endings into the staged content that text handling could alter,
  // and the hash must still agree with get_staged_diff_hash.
  write(accented, "x = 1\r\ny = 2\r\n");
  write("src/with space.py", "z = 3\n");
  write(".github/workflows/ci.yml", "on: push\n");
  write("other.txt", "text\n");
  // Only these paths are added. The map below .trelbo stays unstaged and so does not show up among
  // the staged files.
  git({"add", accented, "src/with space.py", ".github", "other.txt"});
  const StagedImpact staged = derive_staged_impact(root_);
  EXPECT_EQ(staged.staged_files, (Strings{".github/workflows/ci.yml", "other.txt", accented, "src/with space.py"}));
  EXPECT_EQ(staged.staged_diff_hash, core::get_staged_diff_hash(root_));
  ASSERT_TRUE(staged.staged_diff_hash.has_value());
  EXPECT_EQ(staged.staged_diff_hash->size(), 64u);
  const Json json = staged.to_json();
  EXPECT_EQ(json["affected_elements"], Json::parse(R"({"arch.ci":[".github/workflows/ci.yml"],
      "arch.api":["src/caf\u00e9.py","src/with space.py"]})"));
  EXPECT_EQ(json["unmapped_files"], Json::array({"other.txt"}));
  EXPECT_EQ(json["has_map"], true);
  // The order of the keys is checked on its own: the four fields of the impact come first, then
  // the two staged ones.
  Strings keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"affected_elements", "applicable_rules", "unmapped_files", "has_map", "staged_files",
                           "staged_diff_hash"}));
}

}  // namespace
}  // namespace trelbo::services::watch_data
