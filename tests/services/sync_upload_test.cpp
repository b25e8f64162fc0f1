#include "services/sync_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/diff_hash.hpp"
#include "protocol/http_client.hpp"
#include "services/sync_core.hpp"
#include "services/sync_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/platform_server.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services {
namespace {

using testing::FakeAdapter;
using testing::SyncTest;

const char* const UPLOAD_PATH = "/api/agent/projects/42/attestations";

// Answers each upload with the batch's size as "inserted" unless told otherwise.
void accept_uploads(support::PlatformServer& platform) {
  platform.on("POST", UPLOAD_PATH, [](const support::RecordedRequest& request, httplib::Response& response) {
    Json body = request.json();
    response.status = 200;
    response.set_content(core::dumps_default({{"inserted", body["attestations"].size()}}), "application/json");
  });
}

std::vector<std::size_t> batch_sizes(const support::PlatformServer& platform) {
  std::vector<std::size_t> sizes;
  for (const auto& request : platform.requests())
    if (request.path == UPLOAD_PATH) sizes.push_back(request.json()["attestations"].size());
  return sizes;
}

// --- Records -----------------------------------------------------------------------------

TEST(SyncRecords, DefaultsAndDerivedValues) {
  UploadResult upload;
  EXPECT_TRUE(upload.ok);
  EXPECT_EQ(upload.uploaded, 0);
  EXPECT_EQ(upload.skipped_invalid, 0);
  EXPECT_FALSE(upload.already_synced);
  EXPECT_FALSE(upload.error.has_value());

  ProjectResolutionFields zero;
  zero.project_id = 0;
  EXPECT_TRUE(ProjectResolution(zero).ok());
  ProjectResolutionFields refused;
  refused.reason = "not signed in";
  refused.code = std::string(NOT_SIGNED_IN);
  ProjectResolution failed(refused);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.reason(), "not signed in");
  EXPECT_FALSE(ProjectResolution().ok());
}

// --- Batching ------------------------------------------------------------------------------

TEST(ChunkAttestations, BatchBoundaries) {
  EXPECT_TRUE(chunk_attestations({}).empty());

  std::vector<Json> many;
  for (int i = 0; i < 250; ++i) many.push_back(Json::object({{"commit", SyncTest::sha(i)}}));
  std::vector<std::vector<Json>> batches = chunk_attestations(many);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[2].back(), many.back());

  EXPECT_EQ(chunk_attestations(std::vector<Json>(3, Json::object()), {.max_count = 1}).size(), 3u);

  // {"s": "xxxx"} is 13 bytes: two fit exactly in 26, a third closes the batch.
  Json small = Json::object({{"s", "xxxx"}});
  ASSERT_EQ(core::dumps_default(small).size(), 13u);
  batches = chunk_attestations({small, small, small}, {.max_bytes = 26});
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 2u);

  // A record over the budget travels alone; the ones around it are not dropped.
  Json big = Json::object({{"s", std::string(100, 'x')}});
  batches = chunk_attestations({small, big, small}, {.max_bytes = 50});
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1][0], big);

  // Non-ASCII text counts in its escaped form.
  Json accented = Json::object({{"s", "\xc3\xa9"}});
  const std::size_t escaped = std::string(R"({"s": "\u00e9"})").size();
  EXPECT_EQ(chunk_attestations({accented, accented}, {.max_bytes = 2 * escaped}).size(), 1u);
  EXPECT_EQ(chunk_attestations({accented, accented}, {.max_bytes = 2 * escaped - 1}).size(), 2u);
}

TEST(ChunkAttestations, UnserializableRecordCountsNothingAndStillGoesOut) {
  Json deep = Json::array();
  Json* cursor = &deep;
  for (std::size_t i = 0; i < core::JSON_MAX_DEPTH + 5; ++i) {
    cursor->push_back(Json::array());
    cursor = &(*cursor)[0];
  }
  std::vector<std::vector<Json>> batches = chunk_attestations({deep, Json::object()}, {.max_bytes = 2});
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 2u);
}

// --- Synced marks ----------------------------------------------------------------------------

class MarkSynced : public SyncTest {};

TEST_F(MarkSynced, MarksSentLinesNormalizesUploadedAndKeepsTheRest) {
  fs::path root = make_repo();
  Json a = log_entry(sha(1));
  Json b = log_entry(sha(2), {{"uploaded", true}});
  Json c = log_entry(sha(3), {{"telemetry", {{"tokens", {{"input", 5}}}}}, {"note", "caf\xc3\xa9"}});
  // The shell fallback writes without the program's spacing; its bytes must survive.
  std::string fallback = R"({"commit":"abc","synced":false})";
  write_log(root, {a, b, c}, "not json\n[1, 2]\n" + fallback + "\n\n\n");

  ASSERT_TRUE(mark_synced(paths::log_jsonl(root), {a, b}));

  std::string text = read_file(paths::log_jsonl(root));
  Json a_marked = a;
  a_marked["synced"] = true;
  Json b_marked = b;
  b_marked.erase("uploaded");
  b_marked["synced"] = true;
  EXPECT_EQ(text, core::dumps_default(a_marked) + "\n" + core::dumps_default(b_marked) + "\n" +
                      core::dumps_default(c) + "\nnot json\n[1, 2]\n" + fallback + "\n");
  // `synced` keeps its place in the line.
  EXPECT_EQ(std::distance(a_marked.begin(), a_marked.find("synced")), 5);
}

TEST_F(MarkSynced, AddsSyncedLastMarksDuplicatesAndEndsWithOneNewline) {
  fs::path root = make_repo();
  Json bare = Json::object({{"commit", sha(1)}, {"summary", "x"}});
  write_log(root, {bare, bare});
  std::string text = read_file(paths::log_jsonl(root));
  write_file(paths::log_jsonl(root), text.substr(0, text.size() - 1));  // no final newline

  ASSERT_TRUE(mark_synced(paths::log_jsonl(root), {bare}));
  std::string line = core::dumps_default(Json::object({{"commit", sha(1)}, {"summary", "x"}, {"synced", true}}));
  EXPECT_EQ(read_file(paths::log_jsonl(root)), line + "\n" + line + "\n");
}

TEST_F(MarkSynced, LineRewrittenAfterTheReadStaysUnsent) {
  fs::path root = make_repo();
  Json as_read = log_entry(sha(1));
  Json enriched = log_entry(sha(1), {{"telemetry", {{"tokens", {{"input", 10}}}}}});
  write_log(root, {enriched});

  ASSERT_TRUE(mark_synced(paths::log_jsonl(root), {as_read}));
  EXPECT_EQ(log_lines(root), std::vector<Json>{enriched});
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 1u);
}

TEST_F(MarkSynced, NeverRewritesWithoutTheLock) {
  fs::path root = make_repo();
  Json a = log_entry(sha(1));
  write_log(root, {a});
  const std::string before = read_file(paths::log_jsonl(root));

  std::promise<bool> held;
  std::promise<void> release;
  std::thread holder([&] {
    utils::SidecarLock lock(paths::log_jsonl(root));
    held.set_value(lock.acquired());
    release.get_future().wait();
  });
  EXPECT_TRUE(held.get_future().get());
  EXPECT_FALSE(mark_synced(paths::log_jsonl(root), {a}, 0.1));
  release.set_value();
  holder.join();
  EXPECT_EQ(read_file(paths::log_jsonl(root)), before);
}

TEST_F(MarkSynced, NothingToMarkAndUnreadableLog) {
  fs::path root = make_repo();
  // No commit in the batch: the log is not even looked at.
  EXPECT_TRUE(mark_synced(paths::log_jsonl(root), {Json::object({{"summary", "x"}})}));
  EXPECT_FALSE(fs::exists(paths::log_jsonl(root)));
  EXPECT_THROW(mark_synced(paths::log_jsonl(root), {log_entry(sha(1))}), fs::filesystem_error);
  for (const auto& entry : fs::directory_iterator(paths::platform_dir(root)))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// --- Upload ------------------------------------------------------------------------------------

class Upload : public SyncTest {
 protected:
  UploadResult upload(const fs::path& root, const Json& project_id = 42,
                      const std::optional<std::string>& key = std::string("key")) {
    return upload_attestations(key, platform_.url(), root, paths::attestations_dir(root), project_id);
  }
  support::PlatformServer platform_;
};

TEST_F(Upload, GuardsInOrder) {
  fs::path bare = make_repo("bare", "", nullptr);
  EXPECT_TRUE(upload(bare).already_synced);

  fs::path empty = make_repo("empty", "", Json::object());
  EXPECT_TRUE(upload(empty).already_synced);

  // No project id is reported even without a log.
  fs::path root = make_repo();
  for (const Json& missing : {Json(nullptr), Json(""), Json(0)}) {
    UploadResult result = upload(root, missing);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "no project id to address the upload to");
  }
  EXPECT_TRUE(upload(root).already_synced);  // no log yet

  write_log(root, {});
  UploadResult no_key = upload(root, 42, std::string());
  EXPECT_FALSE(no_key.ok);
  EXPECT_EQ(no_key.error, "No API key configured");
  EXPECT_EQ(upload(root, 42, std::nullopt).error, "No API key configured");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(Upload, NothingToSend) {
  fs::path root = make_repo();
  write_log(root, {log_entry(sha(1), {{"synced", true}}), log_entry(sha(2), {{"uploaded", true}})});
  UploadResult all_synced = upload(root);
  EXPECT_TRUE(all_synced.ok);
  EXPECT_TRUE(all_synced.already_synced);
  EXPECT_EQ(all_synced.skipped_invalid, 0);

  write_log(root, {log_entry("abc123def456"), log_entry("")});
  UploadResult unaddressable = upload(root);
  EXPECT_TRUE(unaddressable.already_synced);
  EXPECT_EQ(unaddressable.skipped_invalid, 2);
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(Upload, SendsInBatchesWithArchivesAndMarksEverything) {
  fs::path root = make_repo();
  accept_uploads(platform_);
  std::vector<Json> entries;
  for (int i = 0; i < 250; ++i) entries.push_back(log_entry(sha(i)));
  entries.push_back(log_entry("deadbeef"));  // unaddressable: never sent
  write_log(root, entries);
  // The first commit has both archives; the date stays text.
  write_file(paths::attestations_dir(root) / (sha(0) + ".yaml"), "summary: first\nwhen: 2024-05-01\n");
  write_file(paths::attestations_dir(root) / (sha(0) + ".ledger.jsonl"),
             "{\"seq\": 1}\n\n{\"seq\": 2}\n");

  UploadResult result = upload(root);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 250);
  EXPECT_EQ(result.skipped_invalid, 1);
  EXPECT_EQ(batch_sizes(platform_), (std::vector<std::size_t>{100, 100, 50}));

  Json first = platform_.requests()[0].json()["attestations"][0];
  EXPECT_EQ(first["commit"], sha(0));
  EXPECT_EQ(first["attestation"], Json::object({{"summary", "first"}, {"when", "2024-05-01"}}));
  EXPECT_EQ(first["ledger"], Json::array({{{"seq", 1}}, {{"seq", 2}}}));
  EXPECT_EQ(first["synced"], false);
  EXPECT_FALSE(platform_.requests()[0].json()["attestations"][1].contains("attestation"));

  AttestationLog after = read_attestation_log(paths::log_jsonl(root));
  EXPECT_EQ(after.size(), 0u);
  EXPECT_EQ(after.uploaded, 250);
  EXPECT_EQ(after.unaddressable, 1);
}

TEST_F(Upload, LargeRecordTravelsAlone) {
  fs::path root = make_repo();
  accept_uploads(platform_);
  write_log(root, {log_entry(sha(1)), log_entry(sha(2), {{"summary", std::string(ATTESTATION_BATCH_BYTES, 'x')}}),
                   log_entry(sha(3))});
  UploadResult result = upload(root);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(batch_sizes(platform_), (std::vector<std::size_t>{1, 1, 1}));
}

TEST_F(Upload, InsertedCountIsTrustedButTheWholeBatchIsMarked) {
  fs::path root = make_repo();
  int call = 0;
  platform_.on("POST", UPLOAD_PATH, [&](const support::RecordedRequest&, httplib::Response& response) {
    // First answer reports duplicates, the second reports no count at all.
    response.set_content(++call == 1 ? R"({"inserted": 1})" : "{}", "application/json");
  });
  std::vector<Json> entries;
  for (int i = 0; i < 103; ++i) entries.push_back(log_entry(sha(i)));
  write_log(root, entries);

  UploadResult result = upload(root);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 1 + 3);
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 0u);
}

TEST_F(Upload, FailedBatchStopsTheRunAndKeepsLaterLinesPending) {
  fs::path root = make_repo();
  int call = 0;
  platform_.on("POST", UPLOAD_PATH, [&](const support::RecordedRequest& request, httplib::Response& response) {
    if (++call == 2) {
      response.status = 500;
      response.set_content(R"({"error": "database unavailable"})", "application/json");
      return;
    }
    response.set_content(core::dumps_default({{"inserted", request.json()["attestations"].size()}}),
                         "application/json");
  });
  std::vector<Json> entries;
  for (int i = 0; i < 250; ++i) entries.push_back(log_entry(sha(i)));
  write_log(root, entries);

  UploadResult result = upload(root);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.uploaded, 100);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_NE(result.error->find("database unavailable"), std::string::npos);
  EXPECT_EQ(call, 2);
  AttestationLog after = read_attestation_log(paths::log_jsonl(root));
  EXPECT_EQ(after.uploaded, 100);
  ASSERT_EQ(after.size(), 150u);
  EXPECT_EQ(after.pending.front()["commit"], sha(100));
}

TEST_F(Upload, RefusalAndTimeOutAreResultsAndLeaveEverythingPending) {
  fs::path root = make_repo();
  write_log(root, {log_entry(sha(1))});

  platform_.reply("POST", UPLOAD_PATH, 401, {{"error", "API key revoked"}});
  UploadResult refused = upload(root);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "API key revoked");

  core::setenv_value("TRELBO_HTTP_TIMEOUT", "1");
  platform_.on("POST", UPLOAD_PATH, [&](const support::RecordedRequest&, httplib::Response& response) {
    platform_.wait_unless_stopping(std::chrono::seconds(10));
    response.set_content("{}", "application/json");
  });
  UploadResult slow = upload(root);
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.uploaded, 0);
  EXPECT_TRUE(slow.error.has_value());
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 1u);
}

TEST_F(Upload, CorruptArchiveHoldsItsLineBackOnEveryRun) {
  fs::path root = make_repo();
  accept_uploads(platform_);
  write_log(root, {log_entry(sha(1)), log_entry(sha(2)), log_entry(sha(3))});
  write_file(paths::attestations_dir(root) / (sha(1) + ".yaml"), "summary: [unclosed\n");
  // An error in a later document counts although only the first is sent.
  write_file(paths::attestations_dir(root) / (sha(2) + ".yaml"), "summary: ok\n---\nbad: [\n");
  // Not UTF-8.
  write_file(paths::attestations_dir(root) / (sha(3) + ".yaml"), "summary: \xff\xfe\n");

  for (int run = 0; run < 2; ++run) {
    UploadResult result = upload(root);
    // Held back is not uploaded: the lines are still to send, and each file is named.
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.already_synced);
    EXPECT_EQ(result.uploaded, 0);
    EXPECT_EQ(result.skipped_invalid, 0);
    std::vector<fs::path> archives;
    for (const UploadResult::HeldBack& item : result.held_back) {
      archives.push_back(item.archive);
      EXPECT_FALSE(item.problem.empty()) << item.archive;
    }
    EXPECT_EQ(archives, (std::vector<fs::path>{paths::attestations_dir(root) / (sha(1) + ".yaml"),
                                               paths::attestations_dir(root) / (sha(2) + ".yaml"),
                                               paths::attestations_dir(root) / (sha(3) + ".yaml")}));
  }
  EXPECT_EQ(platform_.request_count(), 0u);
  EXPECT_TRUE(logged(core::LogLevel::warning, "Corrupt attestation file " +
                                                  (paths::attestations_dir(root) / (sha(1) + ".yaml")).string()));
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 3u);
}

TEST_F(Upload, LineCarryingItsOwnAttestationAndBrokenLedger) {
  fs::path root = make_repo();
  accept_uploads(platform_);
  write_log(root, {log_entry(sha(1), {{"raw_attestation", "kept"}}), log_entry(sha(2))});
  write_file(paths::attestations_dir(root) / (sha(1) + ".yaml"), "not: [valid\n");
  write_file(paths::attestations_dir(root) / (sha(1) + ".ledger.jsonl"), "{\"seq\": 1}\n");
  write_file(paths::attestations_dir(root) / (sha(2) + ".ledger.jsonl"), "{\"seq\": 1}\n{broken\n");
  write_file(paths::attestations_dir(root) / (sha(2) + ".yaml"), "");  // no document: empty map

  UploadResult result = upload(root);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.skipped_invalid, 0);
  Json sent = platform_.last_request().json()["attestations"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].contains("attestation"));
  EXPECT_EQ(sent[0]["ledger"], Json::array({{{"seq", 1}}}));
  EXPECT_EQ(sent[1]["attestation"], Json::object());
  EXPECT_FALSE(sent[1].contains("ledger"));
  EXPECT_TRUE(messages(core::LogLevel::warning).empty());
}

TEST_F(Upload, TelemetryAddedDuringTheUploadIsSentNextTime) {
  fs::path root = make_repo();
  Json line = log_entry(sha(1));
  Json enriched = log_entry(sha(1), {{"telemetry", {{"tokens", {{"input", 7}}}}}});
  write_log(root, {line});
  platform_.on("POST", UPLOAD_PATH, [&](const support::RecordedRequest&, httplib::Response& response) {
    // A post-commit hook enriches the line while the batch is in flight.
    EXPECT_EQ(replace_log_entry(paths::log_jsonl(root), enriched), ReplaceOutcome::replaced);
    response.set_content(R"({"inserted": 1})", "application/json");
  });
  EXPECT_TRUE(upload(root).ok);
  AttestationLog after = read_attestation_log(paths::log_jsonl(root));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.pending[0], enriched);

  accept_uploads(platform_);
  EXPECT_EQ(upload(root).uploaded, 1);
  EXPECT_EQ(platform_.last_request().json()["attestations"][0]["telemetry"], enriched["telemetry"]);
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 0u);
}

TEST_F(Upload, SessionHeader) {
  fs::path root = make_repo();
  accept_uploads(platform_);
  auto run = [&]() -> std::optional<std::string> {
    write_log(root, {log_entry(sha(1))});
    upload(root);
    return platform_.last_request().header(protocol::SESSION_HEADER);
  };

  EXPECT_EQ(run(), std::nullopt);
  core::setenv_value("AGENT_SESSION_ID", "");
  EXPECT_EQ(run(), std::nullopt);
  core::setenv_value("AGENT_SESSION_ID", "env-session");
  EXPECT_EQ(run(), "env-session");
  core::setenv_value("AGENT_SESSION_ID", "evil\r\nX-Injected: 1");
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_FALSE(platform_.last_request().header("X-Injected").has_value());

  auto agent = std::make_shared<FakeAdapter>("claude-code");
  agent->detected = true;
  agent->session_id = "agent-session";
  agents::ScopedAdapters scoped({agent});
  core::setenv_value("AGENT_SESSION_ID", "env-session");
  EXPECT_EQ(run(), "agent-session");
  // An id with a control character in it falls back to the environment.
  agent->session_id = std::string("bad\x1b[0m");
  EXPECT_EQ(run(), "env-session");
}

// --- Project resolution --------------------------------------------------------------------------

class Resolve : public SyncTest {
 protected:
  const std::string RESOLVE = "/api/agent/projects/resolve";
  ProjectResolution resolve(const fs::path& root, const std::optional<long long>& team = std::nullopt) {
    return resolve_project_id(root, std::string("key"), platform_.url(), team);
  }
  support::PlatformServer platform_;
};

TEST_F(Resolve, NotSignedInAndNoOriginAskNothing) {
  fs::path root = make_repo("repo", "https://user:secret@github.com/acme/app.git", Json::object());
  for (auto [key, url] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"key", ""}, {"key", std::nullopt}, {"", platform_.url()}, {std::nullopt, platform_.url()}}) {
    ProjectResolution result = resolve_project_id(root, key, url);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.reason(), "not signed in");
    EXPECT_EQ(result.code(), std::string(NOT_SIGNED_IN));
  }
  fs::path no_origin = make_repo("plain", "", Json::object());
  ProjectResolution result = resolve(no_origin);
  EXPECT_EQ(result.reason(), "this repo has no origin remote");
  EXPECT_EQ(result.code(), std::string(NO_ORIGIN));
  // Only what resolution would ask counts: a detached walk left by another test may
  // still reach a port this server was given again.
  for (const support::RecordedRequest& request : platform_.requests())
    EXPECT_NE(request.path, RESOLVE) << request.method << " " << request.path;
}

TEST_F(Resolve, SavesTheProjectAndTheTeam) {
  fs::path root = make_repo("repo", "https://user:secret@github.com/acme/app.git",
                            Json::object({{"agents", {"claude-code"}}, {"team_id", 7}}));
  platform_.reply("POST", RESOLVE, 200, {{"projectId", "42"}, {"title", "App"}, {"created", "yes"}});
  ProjectResolution result = resolve(root);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.project_id(), 42);
  EXPECT_EQ(result.title(), "App");
  EXPECT_TRUE(result.created());
  Json body = platform_.last_request().json();
  EXPECT_EQ(body["repositoryRemote"], "https://github.com/acme/app.git");
  EXPECT_EQ(body["teamId"], 7);
  Json config = read_config(root);
  EXPECT_EQ(config, Json::object({{"agents", {"claude-code"}}, {"team_id", 7}, {"project_id", 42}}));

  // An explicit team wins and is saved.
  platform_.reply("POST", RESOLVE, 200, {{"projectId", 43}});
  result = resolve(root, 9);
  EXPECT_EQ(platform_.last_request().json()["teamId"], 9);
  EXPECT_EQ(result.title(), std::nullopt);
  EXPECT_FALSE(result.created());
  EXPECT_EQ(read_config(root)["team_id"], 9);
  EXPECT_EQ(read_config(root)["project_id"], 43);
}

TEST_F(Resolve, UnusableAnswers) {
  fs::path root = make_repo("repo", "git@github.com:acme/app.git", Json::object());
  for (const Json& answer : {Json::object({{"projectId", "abc"}}), Json::object({{"title", "x"}}), Json(nullptr),
                             Json::array({1})}) {
    platform_.reply("POST", RESOLVE, 200, answer);
    ProjectResolution result = resolve(root);
    EXPECT_EQ(result.code(), std::string(CODE_BAD_RESPONSE)) << answer.dump();
    EXPECT_EQ(result.reason(), "the server returned no usable project id");
  }
  EXPECT_FALSE(read_config(root).contains("project_id"));
}

TEST_F(Resolve, RefusalsAndUnreachablePlatform) {
  fs::path root = make_repo("repo", "git@github.com:acme/app.git", Json::object());
  platform_.reply("POST", RESOLVE, 409,
                  {{"error", "You belong to several teams: 3, 5"}, {"code", protocol::CODE_AMBIGUOUS_TEAM}});
  ProjectResolution refused = resolve(root);
  EXPECT_EQ(refused.reason(), "You belong to several teams: 3, 5");
  EXPECT_EQ(refused.code(), std::string(protocol::CODE_AMBIGUOUS_TEAM));

  // A platform that answered with an error status was reached: the reason is its answer.
  for (int status : {404, 502}) {
    platform_.reply("POST", RESOLVE, status, {{"error", "not here"}});
    ProjectResolution answered = resolve(root);
    EXPECT_NE(answered.reason()->find("trelbo API error " + std::to_string(status)), std::string::npos)
        << *answered.reason();
    EXPECT_EQ(answered.reason()->find("could not reach"), std::string::npos);
  }

  core::setenv_value("TRELBO_HTTP_TIMEOUT", "1");
  platform_.on("POST", RESOLVE, [&](const support::RecordedRequest&, httplib::Response& response) {
    platform_.wait_unless_stopping(std::chrono::seconds(10));
    response.set_content("{}", "application/json");
  });
  ProjectResolution slow = resolve(root);
  EXPECT_EQ(slow.reason(), "could not reach trelbo (Timeout)");
  EXPECT_EQ(slow.code(), std::string(CODE_UNREACHABLE));

  // Nothing listens where the platform was: another address than the one that just
  // left a request unanswered, which a run asks nothing more.
  platform_.stop();
  const std::string url = "http://127.0.0.1:" + std::to_string(support::closed_port());
  ProjectResolution gone = resolve_project_id(root, std::string("key"), url);
  EXPECT_EQ(gone.reason(), "could not reach trelbo (ConnectionError)");
}

TEST_F(Resolve, UnwritableConfigurationIsNotResolved) {
  fs::path root = make_repo("repo", "git@github.com:acme/app.git", nullptr);
  write_file(paths::platform_dir(root), "");  // a file where the directory belongs
  platform_.reply("POST", RESOLVE, 200, {{"projectId", 42}});
  ProjectResolution result = resolve(root);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.code(), std::string(CONFIG_UNWRITABLE));
  ASSERT_TRUE(result.reason().has_value());
  EXPECT_EQ(result.reason()->rfind("could not save the project id locally (", 0), 0u);
  EXPECT_EQ(result.reason()->back(), ')');
}

TEST_F(Resolve, ResolveIfUnlinkedFilesFirstAndSkipsLinkedRepositories) {
  fs::path root = make_repo("repo", "git@github.com:acme/app.git", Json::object({{"project_id", 5}}));
  write_file(paths::commit_attestation(root),
             "staged_diff_hash: " + core::commit_diff_hash(root, "HEAD").value() + "\ntimestamp: '2024-05-01T10:00:00Z'\n"
             "agent_model: test-model\nsummary: first\n");
  auto [archived, resolution] = resolve_if_unlinked(root, std::nullopt, std::nullopt);
  EXPECT_TRUE(archived.found);
  EXPECT_FALSE(resolution.has_value());
  EXPECT_EQ(platform_.request_count(), 0u);
  EXPECT_EQ(read_attestation_log(paths::log_jsonl(root)).size(), 1u);

  for (const Json& unlinked : {Json(0), Json("")}) {
    write_config(root, Json::object({{"project_id", unlinked}}));
    platform_.reply("POST", RESOLVE, 200, {{"projectId", 8}});
    auto [again, resolved] = resolve_if_unlinked(root, std::string("key"), platform_.url());
    EXPECT_FALSE(again.found);
    EXPECT_FALSE(again.matched_commit.has_value());
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->project_id(), 8);
  }
}

TEST(Remedy, Table) {
  EXPECT_EQ(remedy(std::string(protocol::CODE_KEY_REJECTED)), "Run `trelbo auth login`.");
  EXPECT_EQ(remedy(std::string(NO_ORIGIN)),
            "trelbo identifies a repo by its origin remote, and this one has none. Add one with `git remote add "
            "origin <url>`.");
  EXPECT_EQ(remedy(std::string(protocol::CODE_AMBIGUOUS_TEAM)),
            "You belong to several teams. Retry naming one of the ids above \xe2\x80\x94 `trelbo sync --team-id "
            "<id>` on the CLI, the `team_id` argument on the MCP sync tool. It is saved, so this is asked once.");
  for (const std::optional<std::string>& code : std::vector<std::optional<std::string>>{
           std::nullopt, "", "unreachable", "bad_response", "invented_later"})
    EXPECT_EQ(remedy(code), REMEDY_UNREACHABLE);
}

}  // namespace
}  // namespace trelbo::services
