#pragma once
// The sync command's scratch world: a real repository with an origin, the test
// platform serving project 42, and readers of the attestation log and of what the
// platform was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "support/platform_server.hpp"
#include "support/scoped_env.hpp"

namespace trelbo::testing {

inline const std::string PROJECT = "/api/agent/projects/42";

// Answers every refresh fetch of project 42 with an empty but valid project, so a
// refresh succeeds; the declarative documents are not there (404 leaves them out).
inline void serve_empty_project(support::PlatformServer& platform) {
  platform.reply("GET", PROJECT + "/context", 200, core::Json::object());
  platform.reply("GET", PROJECT + "/guardrails", 200, {{"rules", core::Json::array()}});
  platform.reply("GET", PROJECT + "/skills", 200, core::Json::array());
  platform.reply("GET", PROJECT + "/custom-docs", 200, core::Json::object());
  platform.reply("GET", PROJECT + "/memories", 200, core::Json::array());
  platform.reply("GET", PROJECT + "/specs-batch", 200,
                 {{"specs", core::Json::array()}, {"canonical_docs", core::Json::array()}});
  platform.reply("GET", PROJECT + "/change-specs", 200, core::Json::array());
  platform.reply("GET", PROJECT + "/attestations/stats", 200, core::Json::object());
  // Takes every batch whole.
  platform.on("POST", PROJECT + "/attestations", [](const support::RecordedRequest& request, httplib::Response& response) {
    std::size_t count = request.json().value("attestations", core::Json::array()).size();
    response.set_content(core::dumps_default({{"inserted", count}}), "application/json");
  });
}

// The commits of every attestation batch the platform received, in order.
inline std::vector<std::string> uploaded_commits(const support::PlatformServer& platform) {
  std::vector<std::string> commits;
  for (const support::RecordedRequest& request : platform.requests()) {
    if (request.method != "POST" || request.path != PROJECT + "/attestations") continue;
    const core::Json body = request.json();
    for (const core::Json& record : body.at("attestations")) commits.push_back(record.at("commit"));
  }
  return commits;
}

class SyncCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    root_ = make_repo("repo", "https://github.com/acme/app.git");
  }

  std::string commit(const std::string& file, const std::string& content, const std::string& message) {
    write_file(root_ / file, content);
    git(root_, {"add", "-A"});
    git(root_, {"commit", "-q", "-m", message});
    return head();
  }
  std::string head() {
    core::RunResult result = core::run({"git", "-C", root_.string(), "rev-parse", "HEAD"});
    return core::py_strip(result.out);
  }

  std::vector<core::Json> log_lines() const {
    std::vector<core::Json> lines;
    for (const std::string& line : core::py_splitlines(read_file(paths::log_jsonl(root_))))
      if (!line.empty()) lines.push_back(core::loads(line));
    return lines;
  }

  void link(const std::string& extra = "") { write_local_config(root_, "project_id: 42\n" + extra); }

  // The platform skills package would be fetched from the npm registry.
  support::ScopedEnv no_skills_install_{"TRELBO_SKIP_PLATFORM_SKILLS", "1"};
  support::PlatformServer platform_;
  fs::path root_;
};

}  // namespace trelbo::testing
