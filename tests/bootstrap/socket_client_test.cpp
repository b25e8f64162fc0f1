#include "bootstrap/socket_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bootstrap/tool_runner.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "display/markup.hpp"
#include "protocol/http_transport.hpp"
#include "support/platform_server.hpp"
#include "support/process_wait.hpp"
#include "support/scoped_env.hpp"
#include "support/test_certificate.hpp"
#include "support/websocket_peer.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::bootstrap {
namespace {

using core::Json;
using support::PeerSession;
using support::PlatformServer;
using support::ScopedEnv;
using support::WebSocketPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKey = "tk_live_bootstrap_0123456789";
const std::string kSessionPath = "/api/agent/projects/42/bootstrap/session";

// A list of one-digit numbers whose items alone would take eight times its text.
std::string dense_list(std::size_t items) {
  std::string text = "[1";
  for (std::size_t i = 1; i < items; ++i) text += ",1";
  return text + "]";
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

Json tool_call(const Json& id, const std::string& name, const Json& args) {
  return {{"type", "tool_call"}, {"id", id}, {"name", name}, {"args", args}};
}

class BootstrapSession : public tools::testing::ToolTest {
 protected:
  BootstrapOutcome run(const std::string& api_url,
                       const std::function<void(BootstrapOptions&)>& adjust = {}) {
    BootstrapOptions options;
    options.repo_root = root_;
    options.project_id = 42;
    options.api_url = api_url;
    options.api_key = kKey;
    options.on_line = [this](std::string_view markup) { lines_.push_back(display::markup_to_plain(markup)); };
    if (adjust) adjust(options);
    return run_bootstrap(options);
  }

  void offer_session(PlatformServer& platform, const std::string& ws_url) {
    platform.reply("POST", kSessionPath, 200, {{"ws_url", ws_url}, {"token", "session-token"}, {"extra", 1}});
  }

  // A fresh run against a peer that reads the opening message, runs script, and
  // then waits for the client to close.
  BootstrapOutcome converse_after_init(const std::function<void(PeerSession&)>& script) {
    lines_.clear();
    WebSocketPeer peer([&](PeerSession& session) {
      session.receive();
      script(session);
      session.receive();
    });
    PlatformServer platform;
    offer_session(platform, peer.url());
    auto outcome = run(platform.url());
    peer.stop();
    return outcome;
  }

  // The opening message of a fresh run against a peer that completes at once.
  Json init_of_completed_run(const std::function<void(BootstrapOptions&)>& adjust) {
    lines_.clear();
    Json init;
    WebSocketPeer peer([&](PeerSession& session) {
      init = session.receive().value_or(nullptr);
      session.send({{"type", "complete"}});
      session.receive();
    });
    PlatformServer platform;
    offer_session(platform, peer.url());
    EXPECT_TRUE(run(platform.url(), adjust).completed);
    peer.stop();
    return init;
  }

  // Lines from "Connected..." on.
  std::vector<std::string> conversation_lines() const {
    auto start = std::find(lines_.begin(), lines_.end(),
                           "Connected. Bootstrap agent is analyzing your codebase...");
    return start == lines_.end() ? std::vector<std::string>{} : std::vector<std::string>(start + 1, lines_.end());
  }

  std::vector<std::string> lines_;
};

// --- The whole conversation ----------------------------------------------------------

TEST_F(BootstrapSession, AHappyPathAnswersToolCallsAndWritesTheThreeDocuments) {
  write(".gitignore", ".trelbo/\n");
  write("README.md", "hello\n");
  write("src/app.txt", "x = 1\n");
  std::vector<Json> received;
  WebSocketPeer peer([&](PeerSession& session) {
    received.push_back(*session.receive());
    session.send(tool_call(7, "read_file", {{"file_path", "README.md"}}));
    received.push_back(*session.receive());
    session.send({{"type", "progress"}, {"phase", "analyzing"}, {"message", "reading files"}});
    session.send(tool_call("s", "write_state", {{"content", "state: 1"}}));
    received.push_back(*session.receive());
    session.send(tool_call("m", "write_map", {{"content", "map: 1"}}));
    received.push_back(*session.receive());
    session.send(tool_call(nullptr, "write_rules", {{"content", "rules: 1"}}));
    received.push_back(*session.receive());
    session.send({{"type", "complete"}, {"state_written", true}, {"map_written", 1}, {"rules_written", true}});
    EXPECT_FALSE(session.receive().has_value());  // the client closes
  });
  PlatformServer platform;
  offer_session(platform, peer.url());

  BootstrapOutcome outcome = run(platform.url());
  peer.stop();

  EXPECT_TRUE(outcome.completed);
  EXPECT_EQ(outcome.end, BootstrapEnd::completed);
  EXPECT_TRUE(outcome.state_written && outcome.map_written && outcome.rules_written);
  EXPECT_THAT(lines_, ElementsAre("Creating bootstrap session...", "Scanning directory tree...",
                                  "Connecting to analysis service...",
                                  "Connected. Bootstrap agent is analyzing your codebase...",
                                  "  read_file(file_path=README.md)", "  analyzing reading files",
                                  "  write_state(content=state: 1)", "  write_map(content=map: 1)",
                                  "  write_rules(content=rules: 1)", "", "Bootstrap complete!",
                                  "  .trelbostate written", "  .trelbomap written", "  .trelborules written"));

  auto request = platform.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kSessionPath);
  EXPECT_EQ(request.header("x-api-key"), kKey);
  EXPECT_EQ(request.body, "");

  ASSERT_EQ(received.size(), 5u);
  const Json& init = received[0];
  EXPECT_THAT(keys_of(init), ElementsAre("type", "project_id", "directory_tree", "token"));
  EXPECT_EQ(init["type"], "bootstrap_init");
  EXPECT_EQ(init["project_id"], 42);
  EXPECT_EQ(init["token"], "session-token");
  EXPECT_EQ(init["directory_tree"], "repo/\n|-- .gitignore\n|-- README.md\n+-- src/\n    +-- app.txt");
  EXPECT_EQ(received[1], Json({{"type", "tool_result"}, {"id", 7}, {"result", "hello\n"}}));
  EXPECT_EQ(received[2]["result"], "Wrote 8 chars to .trelbo/.platform/trelbostate.yaml");
  EXPECT_EQ(received[4]["id"], nullptr);
  EXPECT_EQ(core::read_file(root_ / ".trelbo/.platform/trelbostate.yaml"), "state: 1");
  EXPECT_EQ(core::read_file(root_ / ".trelbo/.platform/trelbomap.yaml"), "map: 1");
  EXPECT_EQ(core::read_file(root_ / ".trelbo/.platform/trelborules.yaml"), "rules: 1");
}

TEST_F(BootstrapSession, MessagesTravelAsAsciiJsonWithBlankSeparators) {
  write("caf\xc3\xa9.txt", "");
  std::string init_text;
  Json result;
  WebSocketPeer peer([&](PeerSession& session) {
    init_text = session.receive_text().value_or("");
    // No id, no args: the answer carries the empty text as id.
    session.send({{"type", "tool_call"}, {"name", "list_directory"}});
    result = session.receive().value_or(nullptr);
    session.send({{"type", "complete"}});
    session.receive();
  });
  PlatformServer platform;
  platform.reply("POST", kSessionPath, 200, {{"ws_url", peer.url()}});

  EXPECT_TRUE(run(platform.url()).completed);
  peer.stop();
  EXPECT_THAT(init_text, StartsWith("{\"type\": \"bootstrap_init\", \"project_id\": 42, \"directory_tree\": "));
  EXPECT_THAT(init_text, HasSubstr("caf\\u00e9.txt"));
  EXPECT_THAT(init_text, HasSubstr("\"token\": \"\"}"));
  EXPECT_EQ(result["id"], "");
  EXPECT_EQ(result["result"], "Contents of '.':\n  .trelbo/\n  caf\xc3\xa9.txt (0 bytes)");
  EXPECT_THAT(conversation_lines(), ElementsAre("  list_directory()", "", "Bootstrap complete!"));
}

TEST_F(BootstrapSession, ARefreshSendsTheCachedStateAndTheCloneContextLast) {
  write(".trelbo/.platform/trelbostate.yaml", "state: old\r\n");
  Json init = init_of_completed_run([](BootstrapOptions& options) {
    options.refresh = true;
    options.clone_context = {{"source_project", 7}};
  });
  EXPECT_EQ(lines_.front(), "Loaded existing state for refresh...");
  EXPECT_THAT(keys_of(init),
              ElementsAre("type", "project_id", "directory_tree", "token", "existing_state", "clone_context"));
  EXPECT_EQ(init["existing_state"], "state: old\n");
  EXPECT_EQ(init["clone_context"], Json({{"source_project", 7}}));
}

TEST_F(BootstrapSession, ARefreshNeverSendsAStateDocumentThatIsUnreadableOrLeadsOutside) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> first_lines;
  };
  write("../secret.txt", "outside the repository");
  const std::vector<Case> cases = {
      {"missing", [] {}, {"Creating bootstrap session..."}},
      {"empty", [&] { write(".trelbo/.platform/trelbostate.yaml", ""); },
       {"Loaded existing state for refresh...", "Creating bootstrap session..."}},
      {"not UTF-8", [&] { write(".trelbo/.platform/trelbostate.yaml", "a: \xff\n"); },
       {"Could not read existing state, bootstrapping from scratch", "Creating bootstrap session..."}},
      {"link out", [&] { link(".trelbo/.platform/trelbostate.yaml", base_ / "secret.txt"); },
       {"Could not read existing state, bootstrapping from scratch", "Creating bootstrap session..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / ".trelbo");
    c.prepare();
    Json init = init_of_completed_run([](BootstrapOptions& options) { options.refresh = true; });
    EXPECT_THAT(keys_of(init), ElementsAre("type", "project_id", "directory_tree", "token"));
    ASSERT_GE(lines_.size(), c.first_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines_.begin(), lines_.begin() + c.first_lines.size()), c.first_lines);
  }
}

TEST_F(BootstrapSession, HostileToolCallsOverTheWireGetRefusalsAndNoSecrets) {
  write("../outside/secret.txt", "TOP SECRET");
  write(".git/config", "url = https://user:TOP SECRET@host/x\n");
  write(".env", "TOKEN=TOP SECRET\n");
  write("ok.txt", "fine\n");
  write("credentials.json", "{\"token\": \"TOP SECRET\"}\n");
  write("secrets.yaml", "token: TOP SECRET\n");
  write("deploy_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n");
  write("signing", "-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n");
  write(".ssh/id_rsa", "TOP SECRET");
  write(".aws/credentials", "TOP SECRET");
  write(".npmrc", "TOP SECRET");
  write(".netrc", "TOP SECRET");
  ASSERT_EQ(::link((base_ / "outside/secret.txt").c_str(), (root_ / "hard.txt").c_str()), 0);
  link("leak.txt", base_ / "outside/secret.txt");
  link("zero", "/dev/zero");
  fifo("pipe");
  const std::vector<Json> calls = {
      tool_call(1, "read_file", {{"file_path", "../outside/secret.txt"}}),
      tool_call(2, "read_file", {{"file_path", (base_ / "outside/secret.txt").string()}}),
      tool_call(3, "read_file", {{"file_path", "leak.txt"}}),
      tool_call(4, "read_file_chunked", {{"file_path", ".git/config"}}),
      tool_call(5, "read_file", {{"file_path", ".env"}}),
      tool_call(6, "read_file", {{"file_path", "pipe"}}),
      tool_call(7, "read_file", {{"file_path", "zero"}}),
      tool_call(8, "list_directory", {{"directory_path", "../outside"}}),
      tool_call(9, "grep_search", {{"pattern", "SECRET"}}),
      tool_call(10, "write_state", {{"content", std::string(MAX_WRITE_BYTES + 1, 'x')}}),
      tool_call(11, "read_file", {{"file_path", "credentials.json"}}),
      tool_call(12, "read_file", {{"file_path", "secrets.yaml"}}),
      tool_call(13, "read_file", {{"file_path", "deploy_key"}}),
      tool_call(14, "read_file_chunked", {{"file_path", "signing"}}),
      tool_call(15, "read_file", {{"file_path", "hard.txt"}}),
      tool_call(16, "read_file", {{"file_path", ".ssh/id_rsa"}}),
      tool_call(17, "read_file", {{"file_path", ".aws/credentials"}}),
      tool_call(18, "read_file_chunked", {{"file_path", ".npmrc"}}),
      tool_call(19, "read_file", {{"file_path", ".netrc"}}),
      tool_call(20, "grep_search", {{"pattern", "."}, {"file_pattern", "*"}}),
  };
  std::vector<Json> results;
  Json init;
  WebSocketPeer peer([&](PeerSession& session) {
    init = session.receive().value_or(nullptr);
    for (const auto& call : calls) {
      session.send(call);
      results.push_back(session.receive().value_or(nullptr));
    }
    session.send({{"type", "complete"}});
    session.receive();
  });
  PlatformServer platform;
  offer_session(platform, peer.url());
  EXPECT_TRUE(run(platform.url()).completed);
  peer.stop();
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].dump().substr(0, 120));
    EXPECT_EQ(results[i]["id"], calls[i]["id"]);
    const std::string result = results[i]["result"].get<std::string>();
    EXPECT_EQ(result.find("TOP SECRET"), std::string::npos) << result;
    if (calls[i]["id"] == 20) {
      EXPECT_EQ(result, "Found 1 matches for '.':\nok.txt:1: fine");
    } else {
      EXPECT_TRUE(core::starts_with(result, "Error") || core::starts_with(result, "No matches")) << result;
    }
  }
  EXPECT_FALSE(fs::exists(root_ / ".trelbo/.platform/trelbostate.yaml"));
  // The opening tree names none of the credential files.
  const std::string tree = init["directory_tree"].get<std::string>();
  EXPECT_THAT(tree, HasSubstr("ok.txt"));
  for (std::string_view name : {".ssh", "id_rsa", ".aws", "credentials", ".npmrc", ".netrc", "secrets.yaml",
                                "deploy_key", ".env"}) {
    EXPECT_EQ(tree.find(name), std::string::npos) << name << " in\n" << tree;
  }
}

// --- How the conversation can end -----------------------------------------------------

TEST_F(BootstrapSession, EachEndOfTheConversationGivesItsOutcomeAndLine) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&)> script;
    BootstrapEnd end;
    std::vector<std::string> lines;  // after "Connected..."
  };
  const std::vector<Case> cases = {
      {"agent time-out", [](PeerSession& s) { s.send({{"type", "timeout"}}); }, BootstrapEnd::agent_timeout,
       {"", "Session timed out"}},
      {"agent time-out text", [](PeerSession& s) { s.send({{"type", "timeout"}, {"message", "too slow"}}); },
       BootstrapEnd::agent_timeout, {"", "too slow"}},
      {"agent error", [](PeerSession& s) { s.send({{"type", "error"}}); }, BootstrapEnd::agent_error,
       {"", "Bootstrap error: Unknown error"}},
      {"normal close", [](PeerSession& s) { s.close(1000); }, BootstrapEnd::closed_by_peer, {}},
      {"going away", [](PeerSession& s) { s.close(1001); }, BootstrapEnd::closed_by_peer, {}},
      {"close without code", [](PeerSession& s) { s.close(0); }, BootstrapEnd::closed_by_peer, {}},
      {"unknown types are passed over",
       [](PeerSession& s) {
         s.send({{"type", "Complete"}});
         s.send({{"kind", "complete"}});
         s.send({{"type", 5}});
         s.send({{"type", "complete"}, {"persisted", false}});
       },
       BootstrapEnd::completed,
       {"", "Bootstrap complete!", "",
        "Warning: could not sync  to trelbo servers. Retry with trelbo state bootstrap --refresh."}},
      {"odd persist failures still complete",
       [](PeerSession& s) {
         s.send({{"type", "complete"}, {"persisted", false}, {"persist_failures", {"map", 3, nullptr}}});
       },
       BootstrapEnd::completed,
       {"", "Bootstrap complete!", "",
        "Warning: could not sync map, 3, None to trelbo servers. Retry with trelbo state bootstrap --refresh."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = converse_after_init(c.script);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.completed, c.end == BootstrapEnd::completed);
    EXPECT_EQ(conversation_lines(), c.lines);
  }
}

TEST_F(BootstrapSession, UnusableMessagesAndAbnormalClosesAreConnectionFailures) {
  struct Case {
    std::string name;
    std::function<void(PeerSession&)> script;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](PeerSession& s) { s.send_text("hello"); }, "not JSON"},
      {"a JSON array", [](PeerSession& s) { s.send_text("[1, 2]"); }, "not a JSON object"},
      {"arguments not an object", [](PeerSession& s) { s.send(tool_call(1, "read_file", {1, 2})); },
       "arguments are not a JSON object"},
      {"dropped connection", [](PeerSession& s) { s.drop(); }, "closed abnormally"},
      {"close code 4000", [](PeerSession& s) { s.close(4000); }, "code 4000"},
      {"message over 10 MiB", [](PeerSession& s) { s.send_text(std::string(MAX_INCOMING_MESSAGE_BYTES + 1, 'x')); },
       "larger than 10485760 bytes"},
      {"message too dense to hold", [](PeerSession& s) { s.send_text(dense_list(3'000'000)); },
       "an incoming message is too large to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = converse_after_init(c.script);
    EXPECT_EQ(outcome.end, BootstrapEnd::connection_failed);
    ASSERT_FALSE(lines_.empty());
    EXPECT_THAT(lines_.back(), StartsWith("WebSocket error: "));
    EXPECT_THAT(lines_.back(), HasSubstr(c.message_part));
  }
}

TEST_F(BootstrapSession, APeerThatClosesButKeepsTheConnectionIsLetGo) {
  struct Case {
    int code;
    BootstrapEnd end;
    std::string last_line;  // empty: nothing after "Connected..."
  };
  const std::vector<Case> cases = {
      {1000, BootstrapEnd::closed_by_peer, ""},
      {1001, BootstrapEnd::closed_by_peer, ""},
      {0, BootstrapEnd::closed_by_peer, ""},
      {1011, BootstrapEnd::connection_failed, "WebSocket error: the peer closed the connection with code 1011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    lines_.clear();
    bool client_let_go = false;
    WebSocketPeer peer([&](PeerSession& session) {
      session.receive();
      client_let_go = session.close_and_linger(c.code);
    });
    PlatformServer platform;
    offer_session(platform, peer.url());
    auto outcome = run(platform.url(), [](BootstrapOptions& options) {
      options.close_timeout = std::chrono::milliseconds(200);
    });
    peer.stop();
    EXPECT_EQ(outcome.end, c.end);
    // The run ended because the client gave the connection up, not the peer.
    EXPECT_TRUE(client_let_go);
    if (c.last_line.empty()) {
      EXPECT_TRUE(conversation_lines().empty());
    } else {
      EXPECT_THAT(conversation_lines(), ElementsAre(c.last_line));
    }
  }
}

TEST_F(BootstrapSession, ACancelDuringTheSessionRequestEndsTheRunWithoutItsAnswer) {
  std::atomic<bool> cancel{false};
  PlatformServer platform;
  platform.on("POST", kSessionPath, [&](const support::RecordedRequest&, httplib::Response& response) {
    cancel = true;
    // Answers only when the server stops: the run must not wait for it.
    platform.wait_unless_stopping(std::chrono::minutes(5));
    response.status = 503;
  });
  auto outcome = run(platform.url(), [&](BootstrapOptions& options) { options.cancelled = [&] { return cancel.load(); }; });
  EXPECT_EQ(outcome.end, BootstrapEnd::cancelled);
  EXPECT_EQ(platform.request_count(), 1u);
  EXPECT_THAT(lines_, ElementsAre("Creating bootstrap session..."));
  platform.stop();
}

TEST_F(BootstrapSession, APeerThatNeverCompletesIsEndedByTheSessionBound) {
  // A busy machine may keep the peer's progress from arriving within a short bound:
  // the bound grows until it does.
  const bool heard = support::with_growing_timeout(std::chrono::milliseconds(300), [&](auto bound) {
    lines_.clear();
    bool client_closed = false;
    WebSocketPeer peer([&](PeerSession& session) {
      session.receive();
      session.send({{"type", "progress"}, {"phase", 3}, {"detail", "still working"}});
      client_closed = !session.receive().has_value();
    });
    PlatformServer platform;
    offer_session(platform, peer.url());
    auto outcome = run(platform.url(), [&](BootstrapOptions& options) { options.session_timeout = bound; });
    peer.stop();
    EXPECT_EQ(outcome.end, BootstrapEnd::timed_out);
    EXPECT_TRUE(client_closed);
    return conversation_lines() == std::vector<std::string>{"  3 still working", "Bootstrap timed out after 10 minutes."};
  });
  EXPECT_TRUE(heard) << ::testing::PrintToString(conversation_lines());
}

TEST_F(BootstrapSession, ACancelledRunClosesTheConnectionAndSaysSo) {
  std::atomic<bool> cancel{false};
  WebSocketPeer peer([&](PeerSession& session) {
    session.receive();
    cancel = true;
    session.receive();
  });
  PlatformServer platform;
  offer_session(platform, peer.url());
  auto outcome = run(platform.url(), [&](BootstrapOptions& options) { options.cancelled = [&] { return cancel.load(); }; });
  peer.stop();
  EXPECT_EQ(outcome.end, BootstrapEnd::cancelled);
  EXPECT_TRUE(conversation_lines().empty());
}

TEST_F(BootstrapSession, PeerTextCannotDriveTheTerminal) {
  WebSocketPeer peer([&](PeerSession& session) {
    session.receive();
    session.send({{"type", "progress"}, {"phase", "\x1b]0;owned\x07[bold]x"}, {"message", "a\x1b[2Jb\rc"}});
    session.send({{"type", "error"}, {"message", "\x1b[31mred[/red]"}});
    session.receive();
  });
  PlatformServer platform;
  offer_session(platform, peer.url());
  run(platform.url());
  peer.stop();
  EXPECT_THAT(conversation_lines(), ElementsAre("  [bold]x abc", "", "Bootstrap error: red[/red]"));
}

// --- The session request and the peer's address ------------------------------------------

TEST_F(BootstrapSession, ASessionThatCannotBeUsedEndsBeforeAnyConnection) {
  struct Case {
    std::string name;
    int status;
    Json body;
    BootstrapEnd end;
    std::string last_line_start;
  };
  const std::vector<Case> cases = {
      {"refused key", 401, {{"detail", "bad key"}}, BootstrapEnd::session_failed, "Failed to create session: 401 {"},
      {"empty ws_url", 200, {{"ws_url", ""}}, BootstrapEnd::no_websocket_url, "Server did not return a WebSocket URL."},
      {"no ws_url", 200, {{"token", "t"}}, BootstrapEnd::no_websocket_url, "Server did not return a WebSocket URL."},
      {"another host", 200, {{"ws_url", "wss://evil.example/ws"}}, BootstrapEnd::refused,
       "WebSocket error: the platform named a WebSocket on evil.example, which is not the API host 127.0.0.1; "
       "if that host is yours, add it to TRELBO_WS_HOSTS"},
      {"clear text elsewhere", 200, {{"ws_url", "ws://10.1.2.3/ws"}}, BootstrapEnd::refused,
       "WebSocket error: the platform named an unencrypted WebSocket"},
      {"another scheme", 200, {{"ws_url", "https://127.0.0.1/ws"}}, BootstrapEnd::refused,
       "WebSocket error: the platform's WebSocket address is not a ws:// or wss:// URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    PlatformServer platform;
    platform.reply("POST", kSessionPath, c.status, c.body);
    auto outcome = run(platform.url());
    EXPECT_EQ(outcome.end, c.end);
    ASSERT_FALSE(lines_.empty());
    EXPECT_THAT(lines_.back(), StartsWith(c.last_line_start));
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "Scanning directory tree..."), 0);
  }
}

// The session answer is a platform answer like any other: cut off past the
// answer cap while it arrives, and refused when its value would not fit the
// memory an answer may take.
TEST_F(BootstrapSession, ASessionAnswerBeyondTheAnswerLimitsEndsTheRunUnread) {
  const std::string padded = "{\"ws_url\": \"ws://127.0.0.1/ws\", \"pad\": \"" + std::string(40'000'000, 'x') + "\"}";
  const std::string dense = dense_list(3'000'000);
  const struct {
    const char* name;
    const std::string& body;
    std::string last_line;
  } cases[] = {
      {"past the size cap", padded, "larger than 33554432 bytes"},
      {"too dense to hold", dense, "Failed to create session: the session answer is too large to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    PlatformServer platform;
    platform.on("POST", kSessionPath, [&body = c.body](const support::RecordedRequest&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
    auto outcome = run(platform.url());
    EXPECT_EQ(outcome.end, BootstrapEnd::session_failed);
    ASSERT_FALSE(lines_.empty());
    EXPECT_THAT(lines_.back(), StartsWith("Failed to create session: "));
    EXPECT_THAT(lines_.back(), HasSubstr(c.last_line));
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "Scanning directory tree..."), 0);
  }
}

TEST_F(BootstrapSession, ARefusedSessionQuotesOnlyAShortStrippedStartOfTheBody) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short json", "{\"detail\": \"bad key\"}", "502 {\"detail\": \"bad key\"}"},
      {"blank around", "\n   upstream down  \n", "502 upstream down"},
      {"empty", "", "502"},
      {"echoed key", "invalid key " + kKey + " given", "502 invalid key *** given"},
      {"url with token", "see https://u:TOP-SECRET@proxy.example/p?token=TOP-SECRET now",
       "502 see https://proxy.example/p now"},
      {"later lines", "first line\nAuthorization: TOP-SECRET", "502 first line"},
      {"long page", std::string(500, 'x'), "502 " + std::string(120, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    PlatformServer platform;
    platform.on("POST", kSessionPath, [&](const support::RecordedRequest&, httplib::Response& response) {
      response.status = 502;
      response.set_content(c.body, "text/plain");
    });
    auto outcome = run(platform.url());
    EXPECT_EQ(outcome.end, BootstrapEnd::session_failed);
    EXPECT_EQ(outcome.message, c.message);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), "Failed to create session: " + c.message);
  }
}

TEST_F(BootstrapSession, AWebSocketOnAnotherHostIsTakenOnlyWhenTheUserNamedIt) {
  struct Case {
    std::vector<std::string> hosts;
    BootstrapEnd end;
  };
  for (const Case& c : std::vector<Case>{{{}, BootstrapEnd::refused},
                                         {{"other.example"}, BootstrapEnd::refused},
                                         {{"localhost"}, BootstrapEnd::completed}}) {
    SCOPED_TRACE(c.hosts.empty() ? "no hosts named" : c.hosts.front());
    lines_.clear();
    WebSocketPeer peer([&](PeerSession& session) {
      session.receive();
      session.send({{"type", "complete"}});
      session.receive();
    });
    PlatformServer platform;
    offer_session(platform, peer.url("/ws", "localhost"));
    auto outcome = run(platform.url(), [&](BootstrapOptions& options) { options.websocket_hosts = c.hosts; });
    peer.stop();
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(peer.connected(), c.end == BootstrapEnd::completed);
    if (c.end == BootstrapEnd::refused) {
      EXPECT_EQ(lines_.back(),
                "WebSocket error: the platform named a WebSocket on localhost, which is not the API host 127.0.0.1; "
                "if that host is yours, add it to TRELBO_WS_HOSTS (or `ws_hosts` in ~/.trelbo/config.yaml)");
    }
  }
}

TEST_F(BootstrapSession, TheKeyIsNeverSentToAnApiUrlInClearText) {
  auto outcome = run("http://platform.example");
  EXPECT_EQ(outcome.end, BootstrapEnd::refused);
  EXPECT_THAT(lines_.back(), StartsWith("Failed to create session: Not sending the API key to"));
}

// --- TLS ---------------------------------------------------------------------------------

TEST_F(BootstrapSession, ASecureWebSocketIsVerifiedAgainstTheTrustedCertificates) {
  auto certificate = support::make_certificate(base_, "IP:127.0.0.1");
  ScopedEnv trust(protocol::CA_BUNDLE_ENV, certificate.cert_file);
  WebSocketPeer peer(
      [&](PeerSession& session) {
        session.receive();
        session.send({{"type", "complete"}});
        session.receive();
      },
      certificate);
  PlatformServer platform;
  offer_session(platform, peer.url());
  EXPECT_TRUE(run(platform.url()).completed);
}

TEST_F(BootstrapSession, ACertificateForAnotherHostIsRefused) {
  auto certificate = support::make_certificate(base_, "DNS:elsewhere.example");
  ScopedEnv trust(protocol::CA_BUNDLE_ENV, certificate.cert_file);
  bool received_anything = false;
  WebSocketPeer peer([&](PeerSession& session) { received_anything = session.receive().has_value(); }, certificate);
  PlatformServer platform;
  offer_session(platform, peer.url());
  auto outcome = run(platform.url());
  peer.stop();
  EXPECT_EQ(outcome.end, BootstrapEnd::connection_failed);
  EXPECT_THAT(lines_.back(), StartsWith("WebSocket error: TLS handshake with 127.0.0.1:"));
  EXPECT_FALSE(peer.connected());
  EXPECT_FALSE(received_anything);
}

// --- The argument summary -------------------------------------------------------------------

TEST(SummarizeArgs, ShowsEachValueInItsTextFormCutAtSixtyCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(summarize_args(Json::object()), "");
  EXPECT_EQ(summarize_args({{"v", sixty}}), "v=" + sixty);
  EXPECT_EQ(summarize_args({{"v", sixty + "b"}}), "v=" + std::string(57, 'a') + "...");
  EXPECT_EQ(summarize_args({{"v", std::string(61, 'x')}}), "v=" + std::string(57, 'x') + "...");
  EXPECT_EQ(summarize_args({{"p", "*.md"}, {"n", 5}, {"f", 2.5}, {"b", true}, {"z", nullptr}, {"l", {"a", 1}}}),
            "p=*.md, n=5, f=2.5, b=True, z=None, l=['a', 1]");
  // Characters, not bytes.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xc3\xa9";
    return s;
  }();
  EXPECT_EQ(summarize_args({{"v", accents}}), "v=" + accents);
}

}  // namespace
}  // namespace trelbo::bootstrap
