/*
 * Checks how Markdown docs are read, merged and shown. The first test calls the cache reader and
 * the slug lookup directly; the others run the built program and compare its output, exit code and
 * JSON envelope. The docs are files written below the fixture's temporary repository and home
 * directories, so what a later step sees depends on what the earlier steps of the same test have
 * written. The project lookup also needs a linked config, a key and a local platform server.
 */
#include "commands/doc_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "support/platform_server.hpp"
#include "support/program_fixture.hpp"

namespace trelbo::commands {
namespace {

namespace fs = std::filesystem;
using core::Json;

class DocsTest : public trelbo::testing::ProgramTest {
 protected:
  fs::path cache() const { return repo_ / ".trelbo" / ".platform"; }
  // The program run by the fixture lists docs from here as the user's own, marked with the source
  // "personal".
  fs::path personal() const { return base_ / "home" / ".trelbo" / "user" / "docs"; }
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it, so the test goes on
  // and its later checks fail too.
  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(core::atomic_write(path, text)); }
};

TEST_F(DocsTest, CacheFilesBecomeRows) {
  // No docs directory gives no value at all, which differs from an empty list of rows.
  EXPECT_FALSE(doc_views::read_docs_from_cache(cache()));
  fs::create_directories(cache() / "docs" / "sub");
  write(cache() / "docs" / "notes.txt", "not a doc");
  write(cache() / "docs" / "sub" / "x.md", "nested");
  // The directory exists now but still yields nothing: only .md files directly inside it count, so
  // notes.txt and the nested sub/x.md are both passed over.
  EXPECT_FALSE(doc_views::read_docs_from_cache(cache()));

  struct Case {
    std::string file;
    std::string text;
    Json row;
  };
  // Front matter is cut off and the body trimmed, while a file without it keeps its content, final
  // line break included. A missing name falls back to the file stem and a missing description to
  // "", but a name key without a value stays null. CRLF becomes LF. When the YAML does not parse,
  // as with the unclosed bracket, the whole file is the content and the stem is the name.
  const std::vector<Case> cases = {
      {"guide.md", "---\nname: Guide\ndescription: How to\n---\n\nBody text\n",
       {{"contextType", "doc:guide"}, {"content", "Body text"}, {"metadata", {{"name", "Guide"}, {"description", "How to"}}}}},
      {"plain.md", "Just text\n",
       {{"contextType", "doc:plain"}, {"content", "Just text\n"}, {"metadata", {{"name", "plain"}, {"description", ""}}}}},
      // "---" inside a line does not close the front matter.
      {"dashes.md", "---\ndescription: a --- b\n---\nBody\n",
       {{"contextType", "doc:dashes"}, {"content", "Body"}, {"metadata", {{"name", "dashes"}, {"description", "a --- b"}}}}},
      {"nulls.md", "---\nname:\n---\nB\n",
       {{"contextType", "doc:nulls"}, {"content", "B"}, {"metadata", {{"name", nullptr}, {"description", ""}}}}},
      {"crlf.md", "line one\r\nline two\r\n",
       {{"contextType", "doc:crlf"}, {"content", "line one\nline two\n"}, {"metadata", {{"name", "crlf"}, {"description", ""}}}}},
      {"broken.md", "---\nname: [unclosed\n---\nB\n",
       {{"contextType", "doc:broken"},
        {"content", "---\nname: [unclosed\n---\nB\n"},
        {"metadata", {{"name", "broken"}, {"description", ""}}}}},
      {"A.md", "upper", {{"contextType", "doc:A"}, {"content", "upper"}, {"metadata", {{"name", "A"}, {"description", ""}}}}},
  };
  for (const Case& c : cases) write(cache() / "docs" / c.file, c.text);
  const std::optional<Json> rows = doc_views::read_docs_from_cache(cache());
  ASSERT_TRUE(rows);
  // The files were written in another order than this, so the rows must come sorted by file name
  // and not as the directory happens to list them.
  std::vector<std::string> order;
  for (const Json& row : *rows) order.push_back(row["contextType"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"doc:A", "doc:broken", "doc:crlf", "doc:dashes", "doc:guide", "doc:nulls",
                                             "doc:plain"}));
  for (const Case& c : cases) {
    // Dropping the 3 characters of ".md" gives the slug: "guide.md" is looked up as "guide" and
    // matches contextType "doc:guide".
    const std::optional<Json> found = doc_views::find_doc_by_slug(*rows, c.file.substr(0, c.file.size() - 3));
    ASSERT_TRUE(found) << c.file;
    EXPECT_EQ(found->dump(), c.row.dump()) << c.file;
  }
  // A lookup by metadata name wins when it comes first; names are compared exactly.
  EXPECT_EQ((*doc_views::find_doc_by_slug(*rows, "Guide"))["contextType"], "doc:guide");
  EXPECT_FALSE(doc_views::find_doc_by_slug(*rows, "GUIDE"));
  // Both rows answer to "setup", the first by metadata name and the second by contextType. The
  // earlier row wins whichever way it matches, and a row without metadata does no harm.
  const Json shadow = Json::array({{{"metadata", {{"name", "setup"}}}, {"contextType", "doc:first"}},
                                   {{"contextType", "doc:setup"}}});
  EXPECT_EQ((*doc_views::find_doc_by_slug(shadow, "setup"))["contextType"], "doc:first");
}

TEST_F(DocsTest, ShowListsMergesAndPrints) {
  EXPECT_EQ(trelbo({"docs", "show"}).out, "  \u2139 No docs found.\n");
  EXPECT_EQ(trelbo({"docs", "show", "--json"}).out, "{\"v\":1,\"data\":{\"items\":[]}}\n");

  // Both places hold a guide.md. The team's copy from the cache replaces the personal one in the
  // listing and in the single view, while tips exists only as a personal doc and is still listed,
  // under its file stem because it has no name.
  write(personal() / "guide.md", "---\nname: Personal guide\n---\nmine\n");
  write(personal() / "tips.md", "---\ndescription: Small [x] tips\n---\nTip \x1b[31mred\x1b[0m body\n");
  write(cache() / "docs" / "guide.md", "---\nname: Team guide\ndescription: The team's\n---\nteam text\n");

  const core::RunResult list = trelbo({"docs", "show"});
  EXPECT_EQ(list.out,
            "\nDocs\n\u2500\u2500\u2500\u2500\n"
            "  Team guide (guide)  \u2014 The team's\n"
            "  tips (tips)  \u2014 Small [x] tips\n");

  const core::RunResult one = trelbo({"docs", "show", "guide"});
  EXPECT_EQ(one.out, "team text\n");
  // Terminal escape sequences in a doc are dropped before printing, so the red colour codes vanish
  // and the word stays.
  EXPECT_EQ(trelbo({"docs", "show", "tips"}).out, "Tip red body\n");

  const Json items = Json::parse(trelbo({"docs", "show", "tips", "--json"}).out)["data"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["source"], "personal");

  // With --json a failure is reported twice: as an error envelope on stdout for programs and as
  // readable lines on stderr.
  const core::RunResult missing = trelbo({"docs", "show", "nope", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "{\"v\":1,\"error\":{\"exit_code\":1,\"message\":\"Doc not found: nope\"}}\n");
  EXPECT_EQ(missing.err, "  \u2717 Doc not found: nope\n  \u2139 Run trelbo docs show to list available docs.\n");
}

TEST_F(DocsTest, ProjectDocsAnswerAContractRecord) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_part;
  };
  // Exit code 2 marks wrong usage. The first case lacks both the name and --json and is told about
  // the name, so that check comes first.
  for (const Case& c : std::vector<Case>{{{"docs", "show", "--project"}, 2, "--project requires NAME."},
                                         {{"docs", "show", "--project", "--json"}, 2, "--project requires NAME."},
                                         {{"docs", "show", "architecture", "--project"}, 2,
                                          "--project currently requires --json."}}) {
    const core::RunResult run = trelbo(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
  // Without a linked project the answer is still a full record, with available false and a reason,
  // not an error envelope.
  const std::vector<std::string> ask = {"docs", "show", "architecture", "--project", "--json"};
  EXPECT_EQ(trelbo(ask).out,
            R"({"v":1,"data":{"available":false,"name":"architecture","content":null,"updated_at":null,"reason":"no_project"}})"
            "\n");

  // A linked project whose doc the platform does not deliver: not found.
  support::PlatformServer platform;
  write(repo_ / ".trelbo" / ".platform" / "config.yaml", "project_id: 42\n");
  platform.reply("GET", "/**", 200, {{"specs", Json::array()}, {"canonical_docs", Json::array()}});
  // These runs need a key and the server's address in their environment, so the argument list is
  // built by hand. The binary comes first, which puts the doc name at argv[3].
  core::RunOptions run = options();
  run.env["TRELBO_API_KEY"] = "k";
  run.env["TRELBO_API_URL"] = platform.url();
  std::vector<std::string> argv{TRELBO_BINARY};
  argv.insert(argv.end(), ask.begin(), ask.end());
  EXPECT_EQ(Json::parse(core::run(argv, run).out)["data"]["reason"], "not_found");

  // The server still delivers nothing, so this content can only come from the repository's own
  // docs directory.
  write(repo_ / ".trelbo" / "docs" / "architecture.md", "# Architecture\n");
  const Json found = Json::parse(core::run(argv, run).out)["data"];
  EXPECT_EQ(found["available"], true);
  EXPECT_EQ(found["content"], "# Architecture\n");
  EXPECT_TRUE(found["updated_at"].is_string());

  // A name that is no doc name never reaches a path.
  argv[3] = "../config";
  EXPECT_EQ(Json::parse(core::run(argv, run).out)["data"]["available"], false);
}

}  // namespace
}  // namespace trelbo::commands
