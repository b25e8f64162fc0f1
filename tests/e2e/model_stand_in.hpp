#pragma once
// The model APIs the real agents talk to, played by one test server on 127.0.0.1 at
// a port the system picks: Anthropic's Messages API (Claude Code), OpenAI's Responses
// API (Codex CLI) and chat completions (OpenCode), all streamed as server-sent
// events, and Gemini's generateContent / streamGenerateContent (Gemini CLI).
//
// The agent's own loop (a request that offers the agent's shell tool) is answered
// from a script of turns, in order: a shell call of a command, or a text (the last
// turn repeats once the script is spent). Side requests (titles, routing, token
// counts) get a short text and take no turn. Every answer reports the same usage;
// the stand-in keeps the request bodies of the loop, so a test can tell what reached
// the model and how many requests the session had made by a given turn.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/platform_server.hpp"

namespace trelbo::e2e {

struct Turn {
  std::optional<std::string> shell;  // a shell tool call running this command
  std::string text = "done";        // otherwise a text answer
  std::optional<std::string> tool;   // or a call of this tool (named as the agent offers it)
  core::Json input = core::Json::object();  // with these arguments
};

inline Turn shell(std::string command) { return Turn{std::move(command), {}}; }
inline Turn say(std::string text) { return Turn{std::nullopt, std::move(text)}; }
inline Turn call(std::string tool, core::Json input = core::Json::object()) {
  return Turn{std::nullopt, {}, std::move(tool), std::move(input)};
}

// The names of the tools a request offers, in any of the APIs' shapes; the tools of
// a namespace as <namespace>__<tool>.
std::vector<std::string> offered_tools(const core::Json& body);

// What every answer reports. `input` counts the whole prompt, `cached` the part of it
// read from the cache.
struct Usage {
  long long input = 100;
  long long cached = 30;
  long long output = 20;
};

class ModelStandIn {
 public:
  explicit ModelStandIn(std::vector<Turn> script, Usage usage = {});

  // "http://127.0.0.1:<port>".
  std::string url() const { return server_.url(); }
  const Usage& usage() const { return usage_; }

  // The bodies of the agent's own requests, in order.
  std::vector<core::Json> loop_requests() const;
  // How many loop requests had been answered when the turn running `command` was
  // handed out (that request included); nullopt when no turn ran it.
  std::optional<std::size_t> requests_through(const std::string& command) const;
  // Every request received, side requests included.
  std::vector<support::RecordedRequest> all_requests() const { return server_.requests(); }

 private:
  // The next turn of the loop, its body kept.
  Turn take_turn(const core::Json& body);

  void anthropic(const support::RecordedRequest& request, httplib::Response& response);
  void responses(const support::RecordedRequest& request, httplib::Response& response);
  void gemini(const support::RecordedRequest& request, httplib::Response& response);
  void chat(const support::RecordedRequest& request, httplib::Response& response);

  std::vector<Turn> script_;
  Usage usage_;
  mutable std::mutex mutex_;
  std::vector<core::Json> loop_;
  std::vector<std::string> handed_;  // the shell command of each loop answer ("" for a text)
  support::PlatformServer server_;
};

}  // namespace trelbo::e2e
