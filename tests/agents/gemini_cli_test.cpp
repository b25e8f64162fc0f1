// The Gemini CLI adapter against a private HOME: detection, the session id from
// telemetry outfiles, chat-file notes and their failure reasons, the hook row and
// the skills folder.
#include "agents/gemini_cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents/agent_home.hpp"
#include "agents/claude_code.hpp"
#include "agents/session_notes.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/build_paths.hpp"

namespace trelbo::agents {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One record as Gemini CLI's exporter writes it: pretty-printed, then a newline.
std::string record(const Json& resource_attributes, const Json& attributes = Json::object()) {
  Json value = Json::object();
  value["hrTime"] = Json::array({1752140000, 118000000});
  // A null argument leaves "resource" out altogether, while an empty object still writes a
  // resource whose attributes are empty. The two are different input for the reader of the
  // outfile.
  if (!resource_attributes.is_null())
    value["resource"] = Json{{"attributes", resource_attributes}, {"asyncAttributesPending", false}};
  value["instrumentationScope"] = Json{{"name", "gemini-cli"}, {"version", "v1"}};
  value["attributes"] = attributes;
  value["body"] = "CLI configuration loaded.";
  // Each record spans several lines, so records joined with + form a stream of JSON values and not
  // one value per line. A reader that split the text at newlines would find no whole record in it.
  return core::dumps_indented(value, 2) + "\n";
}

// Fixture for the tests that need files. It adds Gemini's own layout under home_: one telemetry
// outfile named by an environment variable, and a chat store of project folders. A store test
// calls project() first and hands the folder it returns to chat(), usually with text from
// chat_text(). GoogleTest builds a new fixture object for each test, so adapter_ is new each time
// as well.
class GeminiHome : public testing::AgentHome {
 protected:
  // Every call uses the same path, so a loop over cases changes the text of one outfile, and the
  // variable keeps naming it.
  fs::path outfile(const std::string& text) {
    fs::path file = write_at(home_ / ".gemini" / "telemetry.log", text);
    core::setenv_value("GEMINI_TELEMETRY_OUTFILE", file.string());
    return file;
  }

  // A project folder of the chat store recording `root` as its project root.
  fs::path project(const std::string& name, const std::string& root_text) {
    // The folder's name is free. What ties it to a repository is the path written in
    // .project_root, which tests fill with odd text to probe the matching.
    fs::path dir = home_ / ".gemini" / "tmp" / name;
    write_at(dir / ".project_root", root_text);
    return dir;
  }

  static fs::path chat(const fs::path& project_dir, const std::string& file_name, const std::string& text) {
    return write_at(project_dir / "chats" / file_name, text);
  }

  // Both parameters are Json so that a test can write wrong types, such as the number 7 as an id
  // or an object in place of the message list. Null messages leave the key out instead of writing
  // null.
  static std::string chat_text(const Json& session_id, const Json& messages = Json::array()) {
    Json value = Json::object();
    value["sessionId"] = session_id;
    value["projectHash"] = "9f2c";
    value["startTime"] = "2025-07-10T09:12:31.118Z";
    if (!messages.is_null()) value["messages"] = messages;
    return core::dumps_indented(value, 2);
  }

  GeminiCliAdapter adapter_;
};

// --- Detection ------------------------------------------------------------------------------

TEST_F(GeminiHome, DetectionIsTheVariableItsShellToolSets) {
  // The working directory is one level below the folder that gets a .gemini/settings.json further
  // down, so finding that file takes a walk up through the parents.
  fs::path work = make_dir("work/deep");
  fs::current_path(work);
  EXPECT_FALSE(adapter_.detect());

  // A key in a profile, the telemetry variable and the settings files stay set in a
  // person's terminal.
  core::setenv_value("GEMINI_API_KEY", "k");
  core::setenv_value("GEMINI_TELEMETRY_OUTFILE", "/nowhere/at/all");
  write_at(base_ / "work" / ".gemini" / "settings.json", "{}");
  write_at(home_ / ".gemini" / "settings.json", "{}");
  EXPECT_FALSE(adapter_.detect());
  // Shows that the settings file was there to be found, so the false from detect() above means it
  // does not count as a sign of the agent. The project's file is returned although the home folder
  // has one too.
  EXPECT_EQ(GeminiCliAdapter::find_settings(), base_ / "work" / ".gemini" / "settings.json");
  // An empty value and "0" count as not set, so detection needs more than the variable being
  // present.
  for (const auto& [value, detected] : {std::pair{"", false}, std::pair{"0", false}, std::pair{"1", true}}) {
    core::setenv_value("GEMINI_CLI", value);
    EXPECT_EQ(adapter_.detect(), detected) << value;
  }
  core::unsetenv_value("GEMINI_CLI");
}

TEST_F(GeminiHome, DetectionWithTheWorkingDirectoryRemoved) {
  fs::path gone = make_dir("gone");
  fs::current_path(gone);
  // Linux lets a process remove its own working directory, after which fs::current_path() throws.
  // Detection has to give its answer in that state, both without the variable and with it.
  fs::remove(gone);
  EXPECT_FALSE(adapter_.detect());
  core::setenv_value("GEMINI_CLI", "1");
  EXPECT_TRUE(adapter_.detect());
  core::unsetenv_value("GEMINI_CLI");
}

// --- Session id from the outfile ------------------------------------------------------------------

TEST_F(GeminiHome, TheFirstRecordCarryingASessionIdWins) {
  const Json none = Json::object();
  // The order of records decides first, and the order inside a record second: "own" in record one
  // beats "res" in record two, but within one record the resource's id is taken before the
  // record's own. Ids of 0, false, null and "" are skipped and the search goes on, while 42 comes
  // back as the text "42". In the cut-off case the outer object never closes, yet the object under
  // "resource" is complete and has "attributes" with the id in it.
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"only the third record", record(none) + record({{"service.name", "gemini-cli"}}) + record({{"session.id", "s-3"}}),
       "s-3"},
      {"own attributes before a later resource id", record(none, {{"session.id", "own"}}) + record({{"session.id", "res"}}),
       "own"},
      {"resource before own attributes", record({{"session.id", "res"}}, {{"session.id", "own"}}), "res"},
      {"falsy ids are passed over",
       record({{"session.id", 0}}) + record({{"session.id", false}}) + record({{"session.id", nullptr}}) +
           record({{"session.id", ""}}) + record({{"session.id", "late"}}),
       "late"},
      {"a number in decimal", record({{"session.id", 42}}), "42"},
      {"garbage between records",
       "\xef\xbb\xbf" + record(none) + "stray line\n,\n[1, 2]\n\"text\"\n" + record({{"session.id", "after-garbage"}}),
       "after-garbage"},
      {"a resource that is no object", R"({"resource": null, "attributes": {"session.id": "a"}})", "a"},
      {"a resource string, then a record", R"({"resource": "x"} {"resource": {"attributes": []}} )" +
                                               record({{"session.id", "b"}}),
       "b"},
      {"the cut-off last record's inner object",
       record(none) + "{\n  \"resource\": {\n    \"attributes\": {\n      \"session.id\": \"cut\"\n    }\n  },\n  \"body\": \"tru",
       "cut"},
      {"empty", "", std::nullopt},
      {"white space only", "  \n\n\t", std::nullopt},
      {"no id anywhere", record(none) + record(none), std::nullopt},
  };
  for (const auto& c : cases) {
    outfile(c.text);
    EXPECT_EQ(adapter_.get_session_id(base_), c.id) << c.name;
  }
  // No log is cleared inside the loop, so this covers every case at once: garbage, a cut-off
  // record and an empty file are ordinary input and not failures.
  EXPECT_FALSE(logged("Failed to extract"));
}

TEST_F(GeminiHome, ALargeOutfileKeepsTheIdOfItsFirstRecord) {
  // Far beyond the ceiling: the id sits in the first record, and nothing past it
  // needs to be read.
  const std::string first = record({{"session.id", "early"}});
  fs::path file = home_ / ".gemini" / "telemetry.log";
  {
    fs::create_directories(file.parent_path());
    // The stream lives only in this block. Its destructor flushes and closes the file before the
    // adapter opens it.
    std::ofstream out(file, std::ios::binary);
    out << first;
    const std::string filler = record({{"service.name", "gemini-cli"}});
    // The count starts at the first record's size and the loop stops only once it is above the
    // ceiling plus one, so the finished file is at least two bytes too large. None of the filler
    // records has a session id.
    for (std::uint64_t written = first.size(); written <= GEMINI_MAX_FILE_BYTES + 1; written += filler.size())
      out << filler;
  }
  core::setenv_value("GEMINI_TELEMETRY_OUTFILE", file.string());
  EXPECT_EQ(adapter_.get_session_id(base_), "early");
  // The size alone does not bring the message. It belongs to a search that reaches the ceiling
  // without an id, as in the next test.
  EXPECT_FALSE(logged("exceeds 50 MB ceiling"));
}

TEST_F(GeminiHome, AnIdOnlyBeyondTheCeilingIsNotReached) {
  fs::path file = home_ / ".gemini" / "telemetry.log";
  {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // The blanks end ten bytes before the ceiling, so only the first ten bytes of the record lie
    // below it. That is too little to hold the id, though the record is whole in the file.
    out << std::string(GEMINI_MAX_FILE_BYTES - 10, ' ') << record({{"session.id", "too-late"}});
  }
  core::setenv_value("GEMINI_TELEMETRY_OUTFILE", file.string());
  EXPECT_EQ(adapter_.get_session_id(base_), std::nullopt);
  EXPECT_TRUE(logged("Gemini telemetry outfile exceeds 50 MB ceiling"));

  // A file of exactly the ceiling is read to its end.
  fs::resize_file(file, 0);
  {
    std::ofstream out(file, std::ios::binary);
    const std::string last = record({{"session.id", "at-the-end"}});
    // The padding is the ceiling less the record's own size, so the record's last byte is the last
    // one allowed. A limit that was off by one would cut the closing newline or report the file as
    // too large.
    out << std::string(GEMINI_MAX_FILE_BYTES - last.size(), ' ') << last;
  }
  ASSERT_EQ(fs::file_size(file), GEMINI_MAX_FILE_BYTES);
  EXPECT_EQ(adapter_.get_session_id(base_), "at-the-end");
}

TEST_F(GeminiHome, OutfilesOutsideHomeOrNotFilesGiveNone) {
  const std::string text = record({{"session.id", "s"}});
  // A sibling whose name begins with the home folder's name is outside it.
  fs::path sibling = write_at(base_ / "home-other" / "out.log", text);
  fs::path outside = write_at(base_ / "elsewhere" / "out.log", text);
  fs::path link = home_ / "link.log";
  // The link itself lies in the home folder and only its target is outside. Refusing it takes a
  // check on the resolved path, since a comparison of the path as written would let it through.
  fs::create_symlink(outside, link);
  fs::create_directories(home_ / "a-dir");

  const struct {
    fs::path path;
    // False means that the message must be absent, not merely that it is not checked. The folder
    // and the missing file lie inside home, so they pass the location check and give no id for
    // another reason.
    bool refused_message;
  } cases[] = {{sibling, true}, {link, true}, {home_ / "a-dir", false}, {home_ / "missing.log", false}};
  for (const auto& c : cases) {
    logs_.clear();
    core::setenv_value("GEMINI_TELEMETRY_OUTFILE", c.path.string());
    EXPECT_EQ(adapter_.get_session_id(base_), std::nullopt) << c.path;
    EXPECT_EQ(logged("Gemini telemetry outfile outside home directory: " + c.path.string()), c.refused_message)
        << c.path;
  }
  // The home folder itself passes, and so does a path that does not exist yet. The check is about
  // location only, and whether there is a file to read is settled later.
  EXPECT_TRUE(GeminiCliAdapter::validate_outfile_path(home_));
  EXPECT_TRUE(GeminiCliAdapter::validate_outfile_path(home_ / "not" / "yet"));
  EXPECT_FALSE(GeminiCliAdapter::validate_outfile_path(base_ / "home-other"));
}

TEST_F(GeminiHome, AnUnreadableOutfileIsLoggedAsAFailure) {
  fs::path file = outfile(record({{"session.id", "s"}}));
  fs::permissions(file, fs::perms::none);
  // Permission bits do not hold back a root user. Without this skip the id "s" would be read there
  // and both checks below would fail.
  if (std::ifstream(file).good()) GTEST_SKIP() << "running with rights that read any file";
  EXPECT_EQ(adapter_.get_session_id(base_), std::nullopt);
  EXPECT_TRUE(logged("Failed to extract Gemini CLI session ID"));
}

// --- Chat notes and failure reasons -------------------------------------------------------------

TEST_F(GeminiHome, NoStoreMeansStoreMissing) {
  fs::path repo = make_dir("repo");
  EXPECT_EQ(adapter_.get_session_notes(repo, "s1"), nullptr);
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, "s1"), "store-missing");
  // The store is looked at before the id: with no store, even an empty id gives "store-missing".
  // Once the tmp folder exists, the same empty id gives "session-missing", as does no id at all.
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, ""), "store-missing");
  fs::create_directories(home_ / ".gemini" / "tmp");
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, std::nullopt), "session-missing");
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, ""), "session-missing");
  EXPECT_EQ(adapter_.get_session_notes(repo, std::nullopt), nullptr);
}

TEST_F(GeminiHome, NotesOfTheChatFoundThroughTheProjectRoot) {
  fs::path repo = make_dir("work/repo");
  // The newline at the end of the marker has to be trimmed before the paths are compared.
  fs::path matching = project("p1", repo.string() + "\n");
  chat(matching, "session-2025-07-10T09-12-a1.json", chat_text("abc-1", Json::array({Json{{"type", "user"}}})));
  SessionNotesPtr notes = adapter_.get_session_notes(repo, "abc-1");
  ASSERT_NE(notes, nullptr);
  // The notes equal the empty ones for this id, so the message in the file adds nothing to them. A
  // pointer that is not null tells a caller that the chat was found and read, not that it holds
  // token counts or a trace.
  EXPECT_EQ(core::dumps_compact(notes->to_dict()), core::dumps_compact(SessionNotes::empty("abc-1").to_dict()));
  EXPECT_EQ(notes->context_window, Json::parse(R"({"used": null, "window": null})"));
  EXPECT_FALSE(notes->trace_supported);
  EXPECT_TRUE(notes->tokens.is_null());

  // Reached from a subfolder of the repository too, and through a linked path.
  fs::path linked = base_ / "linked-repo";
  // The marker holds the real path and the query comes in through the link, so the two agree only
  // after the link is resolved.
  fs::create_directory_symlink(repo, linked);
  EXPECT_NE(adapter_.get_session_notes(linked, "abc-1"), nullptr);
}

// A marker matches when it names the repository or a folder above it, but not when it names a
// folder below. Comparison goes by whole path components: "work/rep" is a prefix of "work/repo" as
// text and "work/repository" begins with the same letters, yet neither matches. White space around
// the path and a slash at its end are ignored, and bytes that are not valid UTF-8 match nothing.
TEST_F(GeminiHome, WhichProjectFoldersMatchTheRepository) {
  fs::path repo = make_dir("work/repo");
  make_dir("work/repo/sub");
  make_dir("work/repository");
  const struct {
    std::string root;
    bool matches;
  } cases[] = {
      {(base_ / "work/repo").string() + "\n", true},
      {(base_ / "work").string(), true},
      {"  " + (base_ / "work/repo").string() + "/  ", true},
      {(base_ / "work/repo/sub").string(), false},
      {(base_ / "work/rep").string(), false},
      {(base_ / "work/repository").string(), false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ / ".gemini" / "tmp");
    fs::path dir = project("p", c.root);
    chat(dir, "session-x.json", chat_text("abc-2"));
    EXPECT_EQ(adapter_.get_session_notes(repo, "abc-2") != nullptr, c.matches) << c.root;
    // The matching cases have a good chat and still give "parse-error". The function does not test
    // whether the notes can be read: it rules out a missing store and a missing session, and what
    // remains is this. Its answer has meaning only after get_session_notes() returned null.
    EXPECT_EQ(adapter_.session_notes_failure_reason(repo, "abc-2"), c.matches ? "parse-error" : "session-missing")
        << c.root;
  }
  // A project folder without a marker is skipped by both.
  fs::remove_all(home_ / ".gemini" / "tmp");
  chat(home_ / ".gemini" / "tmp" / "unmarked", "session-x.json", chat_text("abc-2"));
  EXPECT_EQ(adapter_.get_session_notes(repo, "abc-2"), nullptr);
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, "abc-2"), "session-missing");
}

TEST_F(GeminiHome, ChatFilesAreIdentifiedByTheIdInsideThem) {
  fs::path repo = make_dir("repo");
  fs::path dir = project("p", repo.string());
  // None of these four is the chat of "7". The first two have no sessionId to read, and the third
  // holds the number 7, which is not turned into text here as an id in the telemetry outfile is.
  // The fourth has the right id, but its name does not begin with "session-".
  chat(dir, "session-a.json", "{ not json");
  chat(dir, "session-b.json", "[1, 2]");
  chat(dir, "session-c.json", chat_text(7));
  chat(dir, "other-d.json", chat_text("7"));
  EXPECT_EQ(adapter_.get_session_notes(repo, "7"), nullptr);
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, "7"), "session-missing");
  fs::path found = chat(dir, "session-e.json", chat_text("7"));
  // The broken files beside it do not stop the search.
  EXPECT_EQ(adapter_.chat_path(repo, "7"), found);
  EXPECT_NE(adapter_.get_session_notes(repo, "7"), nullptr);

  // A file named after the session that does not read: no notes, "parse-error".
  chat(dir, "session-sid-9.json", "{ broken");
  EXPECT_EQ(adapter_.get_session_notes(repo, "sid-9"), nullptr);
  // The broken session-a.json left "7" at "session-missing". Here the file's name contains the id,
  // which is enough to say that the chat exists but cannot be read.
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, "sid-9"), "parse-error");

  // The chat found, but its messages are missing or no list.
  chat(dir, "session-m1.json", chat_text("m1", Json::object()));
  chat(dir, "session-m2.json", chat_text("m2", nullptr));
  for (const char* id : {"m1", "m2"}) {
    EXPECT_EQ(adapter_.get_session_notes(repo, id), nullptr) << id;
    EXPECT_EQ(adapter_.session_notes_failure_reason(repo, id), "parse-error") << id;
  }
}

TEST_F(GeminiHome, SessionIdsThatCannotNameAChat) {
  const struct {
    std::string id;
    // The limit lies at 128 characters, with 129 refused. Dot, underscore and hyphen are allowed
    // inside an id, but a dot or hyphen may not begin it. A slash, which would lead into another
    // folder, is refused, as are a space and a letter outside ASCII.
    bool accepted;
  } cases[] = {
      {std::string(128, 'a'), true}, {"A9._-z", true},           {std::string(129, 'a'), false},
      {".hidden", false},            {"-dash", false},           {"a/b", false},
      {"a b", false},                {"", false},                {"é", false},
  };
  fs::path repo = make_dir("repo");
  fs::path dir = project("p", repo.string());
  for (const auto& c : cases) {
    EXPECT_EQ(GeminiCliAdapter::is_session_id(c.id), c.accepted) << c.id;
    if (c.id.empty()) continue;
    // The same file is rewritten with each id, so a chat holding exactly the wanted id exists even
    // for the refused ones. A null result therefore comes from the id's form and not from a failed
    // search.
    chat(dir, "session-case.json", chat_text(c.id));
    EXPECT_EQ(adapter_.get_session_notes(repo, c.id) != nullptr, c.accepted) << c.id;
  }
}

TEST_F(GeminiHome, AChatFileAboveTheCeilingIsNotRead) {
  fs::path repo = make_dir("repo");
  fs::path dir = project("p", repo.string());
  fs::path file = chat(dir, "session-big.json", chat_text("big"));
  EXPECT_NE(adapter_.get_session_notes(repo, "big"), nullptr);
  // Refused from its size, before a byte of it is read.
  fs::resize_file(file, GEMINI_MAX_FILE_BYTES + 1);
  EXPECT_EQ(adapter_.get_session_notes(repo, "big"), nullptr);
  // With the content left unread, the id can only come from the file's name, which contains "big".
  // That keeps the reason from being "session-missing".
  EXPECT_EQ(adapter_.session_notes_failure_reason(repo, "big"), "parse-error");
}

// --- Chats of lines, as Gemini CLI writes them now -------------------------------------------------

// A session Gemini CLI 0.72 wrote: three model answers of 100/30/20 tokens (each
// message written again as its tool call runs), the second asking for the
// `git commit` that made 02aec34.
std::string recorded_chat() {
  // If the file cannot be opened, the iterators yield an empty string and no error, and the tests
  // then fail at their first lookup of the chat.
  std::ifstream in(fs::path(TRELBO_SOURCE_DIR) / "tests/fixtures/agent-stores/gemini-cli.session.jsonl");
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The chat file names used below end in the first eight characters of this id.
constexpr const char* kRecordedSession = "3af7b44c-841c-4317-b64e-c17a7efbfbfc";

TEST_F(GeminiHome, AChatOfLinesIsFoundReadAndSummedOncePerMessage) {
  fs::path repo = make_dir("shop");
  fs::path dir = project("shop", repo.string());
  chat(dir, "session-2026-12-27T11-33-3af7b44c.jsonl", recorded_chat());
  EXPECT_EQ(adapter_.chat_path(repo, kRecordedSession), dir / "chats" / "session-2026-12-27T11-33-3af7b44c.jsonl");
  EXPECT_NE(adapter_.get_session_notes(repo, kRecordedSession), nullptr);

  const double commit_time = *parse_iso_time("2026-12-27T11:33:59Z");
  struct Case {
    const char* name;
    std::optional<double> commit_time;
    long long requests;
  };
  // The third case moves the commit a minute back, before any request of the session. Nothing can
  // be counted up to that point, so the whole session is reported, with 3 requests instead of
  // none.
  for (const Case& c : {Case{"the whole session", std::nullopt, 3}, Case{"at the commit", commit_time, 2},
                        Case{"a commit before any call", commit_time - 60, 3}}) {
    const std::optional<AgentTelemetry> record =
        c.commit_time ? adapter_.get_telemetry_for_commit(repo, std::string(kRecordedSession), *c.commit_time)
                      : adapter_.get_telemetry_for_session(repo, std::string(kRecordedSession));
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->api_call_count, c.requests) << c.name;
    // The input count includes the cached part, so the uncached input is 100 - 30 = 70 per
    // request. At the commit, two requests give 200 input, 40 output, 60 cache_read and 140
    // input_uncached. Counting a repeated message line twice would raise all of these.
    EXPECT_EQ(record->tokens, (Json{{"input", 100 * c.requests},
                                    {"output", 20 * c.requests},
                                    {"cache_read", 30 * c.requests},
                                    {"cache_creation", 0},
                                    {"input_uncached", 70 * c.requests}}))
        << c.name;
    EXPECT_EQ(record->model, "gemini-3.1-pro-preview-customtools") << c.name;
  }
  // The session Gemini CLI names for the processes it starts is the current one.
  core::setenv_value("GEMINI_SESSION_ID", kRecordedSession);
  EXPECT_EQ(adapter_.get_session_id(repo), kRecordedSession);
  // Called without an id, it takes the current session, which the variable set above supplies.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo)->api_call_count, 3);
}

TEST_F(GeminiHome, TheScanFindsTheChatThatMadeACommitInEitherFormat) {
  fs::path repo = make_dir("shop");
  fs::path dir = project("shop", repo.string());
  chat(dir, "session-2026-12-27T11-33-3af7b44c.jsonl", recorded_chat());
  chat(dir, "session-old.json",
       chat_text("old-session", Json::array({Json{{"type", "gemini"}, {"content", "see 02aec34 and 1234567"}}})));
  const double committed = *parse_iso_time("2026-12-27T11:33:59Z");
  ScanOptions options;
  // Only 02aec34 gets a commit time. 1234567 has none, so the old chat is credited with it for
  // naming it in its text.
  options.commit_times = CommitTimes{{"02aec34", committed}};
  const ShaSessions found = adapter_.sessions_mentioning(repo, {"02aec34", "1234567", "fedcba9"}, options);
  // The chat that ran the commit is its producer and outvotes the one that only
  // mentions it; the older format is still read for mentions.
  ASSERT_NE(sessions_for(found, "02aec34"), nullptr);
  EXPECT_EQ(*sessions_for(found, "02aec34"), std::vector<std::string>{kRecordedSession});
  ASSERT_NE(sessions_for(found, "1234567"), nullptr);
  EXPECT_EQ(*sessions_for(found, "1234567"), std::vector<std::string>{"old-session"});
  // A sha that no chat accounts for has no entry at all, so callers must test for null before they
  // read the list.
  EXPECT_EQ(sessions_for(found, "fedcba9"), nullptr);
}

// Three commits of one second, two made by one call and the third by the next: each
// is its session's, and each commit's tokens stop at the request that made its call.
TEST_F(GeminiHome, EachCommitOfABusySecondGoesToTheCallThatMadeIt) {
  fs::path repo = make_dir("shop");
  core::RunOptions run;
  run.cwd = repo;
  run.env["GIT_CONFIG_NOSYSTEM"] = "1";
  // Git stores commit times in whole seconds, and fixing both dates gives all three commits the
  // same one. Their times then say nothing about their order.
  for (const char* name : {"GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE"}) run.env[name] = "2026-12-27T11:34:00Z";
  auto git = [&](std::vector<std::string> args) {
    // The -c options must stand before the subcommand, and they supply the identity git needs to
    // commit on a machine where none is configured. The vector is passed by value, so the caller's
    // arguments stay as they were.
    args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"});
    return core::run(args, run);
  };
  ASSERT_TRUE(git({"init", "-q"}).ok());
  std::vector<std::string> shas;
  for (const char* subject : {"one", "two", "three"}) {
    ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", subject}).ok());
    // The output of rev-parse ends in a newline, which would otherwise become part of the sha and
    // keep it from matching.
    shas.push_back(core::py_strip(git({"rev-parse", "HEAD"}).out));
  }
  // `at` is the time of the answer and `ended` in the next lambda that of its tool call. Null
  // calls leave "toolCalls" out, which makes an answer that ran nothing.
  auto answer = [](const char* id, const char* at, Json calls) {
    Json message = {{"id", id}, {"timestamp", at}, {"type", "gemini"}, {"content", ""},
                    {"tokens", {{"input", 100}, {"output", 20}, {"cached", 30}}}, {"model", "gemini-2.5-flash"}};
    if (!calls.is_null()) message["toolCalls"] = std::move(calls);
    return message;
  };
  auto call = [](const char* command, const char* ended) {
    return Json::array({Json{{"name", "run_shell_command"}, {"args", {{"command", command}}}, {"status", "success"},
                             {"timestamp", ended}}});
  };
  // m0 makes two commits with one command, m1 makes the third, and m2 makes none. m2 still falls
  // into the same second, so counting every request of that second would give 3 for each commit.
  const Json lines[] = {
      {{"sessionId", "busy-session"}, {"startTime", "2026-12-27T11:33:59.900Z"}},
      answer("m0", "2026-12-27T11:34:00.100Z",
             call("git commit -q --allow-empty -m one && git commit -q --allow-empty -m two", "2026-12-27T11:34:00.300Z")),
      answer("m1", "2026-12-27T11:34:00.400Z", call("git commit -q --allow-empty -m three", "2026-12-27T11:34:00.600Z")),
      answer("m2", "2026-12-27T11:34:00.700Z", nullptr),
  };
  std::string text;
  for (const Json& line : lines) text += core::dumps_compact(line) + "\n";
  chat(project("shop", repo.string()), "session-2026-12-27T11-33-busy.jsonl", text);

  // This is 11:34:00 sharp, a tenth of a second before m0's own timestamp. Compared by time alone,
  // the commits would come before every request.
  const double second = *parse_iso_time("2026-12-27T11:34:00Z");
  ScanOptions options;
  options.commit_times = CommitTimes{{shas[2], second}, {shas[1], second}, {shas[0], second}};
  const ShaSessions found = adapter_.sessions_mentioning(repo, shas, options);
  // "one" and "two" came from m0, so only that request counts. "three" came from m1, which makes
  // it m0 and m1 together.
  const long long requests_through[] = {1, 1, 2};
  for (std::size_t i = 0; i < shas.size(); ++i) {
    ASSERT_NE(sessions_for(found, shas[i]), nullptr) << i;
    EXPECT_EQ(*sessions_for(found, shas[i]), std::vector<std::string>{"busy-session"}) << i;
    // Session and time are the same in each call, so the sha in the last argument is all that can
    // tell the first two commits from the third.
    const std::optional<AgentTelemetry> record =
        adapter_.get_telemetry_for_commit(repo, std::string("busy-session"), second, shas[i]);
    ASSERT_TRUE(record) << i;
    EXPECT_EQ(record->api_call_count, requests_through[i]) << i;
  }
}

TEST(GeminiCommitCall, OnlyAModelMessageWhoseShellCallCommitsIsDated) {
  // A fragment without the outer braces. Each case puts its own fields before it and closes the
  // object, except the last, which stays open and so is not valid JSON.
  const std::string shell = R"("toolCalls":[{"name":"run_shell_command","args":{"command":"git commit -m x"}}])";
  struct Case {
    std::string line;
    bool dated;
  };
  const std::vector<Case> cases = {
      {R"({"type":"gemini","timestamp":"2026-12-27T11:33:59.244Z",)" + shell + "}", true},
      {R"({"type":"user","timestamp":"2026-12-27T11:33:59.244Z",)" + shell + "}", false},
      {R"({"type":"gemini","timestamp":"2026-12-27T11:33:59.244Z","toolCalls":[{"name":"read_file","args":{"command":"git commit"}}]})",
       false},
      {R"({"type":"gemini","timestamp":"2026-12-27T11:33:59.244Z","content":"run git commit yourself"})", false},
      {R"({"type":"gemini","timestamp":"2026-12-27T11:33:59.244Z",)" + shell, false},  // cut short
  };
  // Each refused line differs from the accepted one in one respect: the message type, the tool's
  // name, a command that stands only in prose, or the missing end. Only the presence of a time is
  // checked, not its value.
  for (const Case& c : cases) EXPECT_EQ(gemini_commit_call_time(c.line).has_value(), c.dated) << c.line;
}

// --- Hook row and skills -----------------------------------------------------------------------

TEST_F(GeminiHome, SessionStartThenTheCommitCheckAndCaptureOnEveryCall) {
  std::vector<Json> rows = adapter_.get_hook_configs();
  ASSERT_EQ(rows.size(), 3u);
  // Comparing the dumped text fixes the order of the keys too, and any further key would fail it.
  EXPECT_EQ(core::dumps_compact(rows[0]),
            R"({"type":"gemini-hook","event":"SessionStart","matcher":"","command":"trelbo rules context --phase session_start --event SessionStart --agent gemini-cli","phase":"session_start"})");
  // The check reads every shell call; the capture starts only for a payload that
  // mentions git.
  const struct {
    const char* event;
    std::string command;
    const char* phase;
  } tool_rows[] = {{"BeforeTool", std::string(GEMINI_COMMIT_CHECK_CLI), "pre_commit"},
                   {"AfterTool", gemini_git_call_filter(GEMINI_COMMIT_CAPTURE_CLI, "linux"), "commit_capture"}};
  // Row 0 is the SessionStart row checked above, hence the offset of one. The ASSERT on the size
  // keeps this index within the vector.
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& row = rows[i + 1];
    EXPECT_EQ(row["event"], tool_rows[i].event);
    EXPECT_EQ(row["matcher"], "run_shell_command");
    EXPECT_EQ(row["phase"], tool_rows[i].phase);
    EXPECT_EQ(row["command"], tool_rows[i].command);
    EXPECT_FALSE(row.contains("user_level"));
  }
  // The caller owns the rows it gets: changing one must not show in the next call.
  rows[0]["command"] = "changed";
  EXPECT_EQ(adapter_.get_hook_configs()[0]["command"], std::string(GEMINI_SESSION_START_COMMAND));
  EXPECT_FALSE(adapter_.session_setting_capabilities().trace);
  EXPECT_EQ(adapter_.session_setting_capabilities().to_json(),
            Json::parse(R"({"tokens": false, "trace": false, "writes": false, "steps": false, "makeup": false})"));
}

TEST_F(GeminiHome, SkillsLandInTheGeminiSkillsFolderAndNeverLeaveTheRepository) {
  const std::vector<Json> skills = {
      Json{{"contextType", "skill:review"}, {"content", "Review it."}, {"metadata", {{"name", "Review"}}}}};
  fs::path repo = make_dir("repo");
  // An empty list of skills still creates the folder.
  adapter_.write_skills(repo, {});
  EXPECT_TRUE(fs::is_directory(repo / ".gemini" / "skills"));
  adapter_.write_skills(repo, skills);
  EXPECT_TRUE(fs::is_regular_file(repo / ".gemini" / "skills" / "trelbo-review" / "SKILL.md"));

  // `.gemini` a regular file: nothing written, nothing raised, one debug line.
  fs::path plain = make_dir("plain");
  write_at(plain / ".gemini", "x");
  adapter_.write_skills(plain, skills);
  EXPECT_TRUE(fs::is_regular_file(plain / ".gemini"));
  EXPECT_TRUE(logged("Skill distribution to Gemini CLI failed (best-effort)"));

  // A cloned `.gemini/skills` (or `.gemini`) leading out of the repository is
  // refused before anything is created or pruned there.
  fs::path outside = make_dir("outside");
  write_at(outside / "trelbo-stale" / "SKILL.md", "keep me");
  // The two links lead to different places. With .gemini/skills linked, the skills folder is
  // `outside` itself; with .gemini linked, it is outside/skills. Each therefore needs a stale
  // folder of its own that a prune through the link would delete.
  write_at(outside / "skills" / "trelbo-stale" / "SKILL.md", "keep me");
  for (const auto& [name, link, target] : std::vector<std::tuple<std::string, fs::path, fs::path>>{
           {"cloned-skills", ".gemini/skills", outside},
           {"cloned-gemini", ".gemini", outside},
       }) {
    fs::path clone = make_dir(name);
    // The npx package ran here, so stale managed folders would be pruned.
    write_at(clone / "skills-lock.json", R"({"skills": {"trelbo-stale": {}}})");
    write_at(clone / ".agents" / "skills" / "trelbo-stale" / "SKILL.md", "platform");
    // For the first link this creates the clone's .gemini folder, which must be there before a
    // link can be put in it. For the second the parent is the clone itself, which already exists.
    fs::create_directories((clone / link).parent_path());
    fs::create_directory_symlink(target, clone / link);
    // The plain-file case and the round before log the same message, so without this the check
    // below would pass on an old line.
    logs_.clear();
    adapter_.write_skills(clone, skills);
    EXPECT_TRUE(logged("Skill distribution to Gemini CLI failed (best-effort)")) << name;
  }
  EXPECT_FALSE(fs::exists(outside / "trelbo-review"));
  EXPECT_FALSE(fs::exists(outside / "skills" / "trelbo-review"));
  EXPECT_TRUE(fs::exists(outside / "trelbo-stale" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(outside / "skills" / "trelbo-stale" / "SKILL.md"));
}

}  // namespace
}  // namespace trelbo::agents
