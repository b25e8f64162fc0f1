#include "commands/project.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "support/json_answer.hpp"
#include "core/yaml.hpp"

namespace trelbo::testing {
namespace {

using core::Json;

class ProjectCommand : public CommandTest {
 protected:
  support::PlatformServer platform_;
};

// --- create ------------------------------------------------------------------------------

using ProjectCreate = ProjectCommand;

TEST_F(ProjectCreate, CreatesLinksAndKeepsWhatBothConfigurationsHeld) {
  fs::path root = make_repo("repo", "https://alice:s3cret@github.com/acme/web.git");
  write_local_config(root, "project_name: Old\napi_key_env: ''\nproject_id: 3\ncache:\n  ttl: 5\n");
  write_user_config("api_key: stored-key\nprojects:\n  /elsewhere: '9'\nworkspaces:\n- /w\n");
  sign_in(platform_);
  platform_.reply("POST", "/api/agent/projects", 201, Json{{"projectId", 7}, {"title", "Web [beta]"}});
  CommandOutcome outcome = run({"project", "create", "-t", "Web"});
  ASSERT_EQ(outcome.code, 0) << outcome.console_err;

  Json sent = platform_.last_request().json();
  EXPECT_EQ(sent, (Json{{"title", "Web"}, {"description", ""}, {"repositoryRemote", "https://github.com/acme/web.git"}}));
  Json local = core::yaml_load(read_file(root / ".trelbo" / ".platform" / "config.yaml"));
  EXPECT_EQ(local["project_id"], 7);
  EXPECT_EQ(local["api_url"], platform_.url());
  EXPECT_EQ(local["api_key_env"], "");
  EXPECT_EQ(local["project_name"], "Old");
  EXPECT_EQ(local["cache"]["ttl"], 5);
  Json user = core::yaml_load(read_file(home_ / ".trelbo" / "config.yaml"));
  EXPECT_EQ(user["api_key"], "stored-key");
  EXPECT_EQ(user["projects"], (Json{{"/elsewhere", "9"}, {root.string(), "7"}}));
  EXPECT_EQ(user["workspaces"], Json::array({"/w"}));

  EXPECT_EQ(unbox(outcome.console), INFO + "Creating project: Web\n" + OK + "Created project: Web \\[beta] (ID: 7)\n" + OK +
                                 "Updated .trelbo/.platform/config.yaml\n" + OK +
                                 "Saved project mapping to global config\n\n"
                                 "[Done!]\n[green]Project created: Web \\[beta] (ID: 7)[/green]\n\n"
                                 "This repo is now connected. Run [bold]trelbo sync[/bold] to refresh context.\n");
}

TEST_F(ProjectCreate, NoConnectOutsideARepositoryOnlyCreates) {
  sign_in(platform_);
  platform_.reply("POST", "/api/agent/projects", 201, Json{{"projectId", "p-9"}, {"title", "Svc"}});
  CommandOutcome outcome = run({"project", "create", "-t", "Svc", "-d", "Backend", "--no-connect"}, false);
  ASSERT_EQ(outcome.code, 0) << outcome.console_err;
  EXPECT_EQ(platform_.last_request().json(), (Json{{"title", "Svc"}, {"description", "Backend"}}));
  EXPECT_NE(outcome.console.find("To connect this repo: trelbo setup project p-9"), std::string::npos) << outcome.console;
  EXPECT_FALSE(fs::exists(home_ / ".trelbo" / "config.yaml"));
}

TEST_F(ProjectCreate, LinkingOutsideARepositoryFailsBeforeAnythingIsCreated) {
  sign_in(platform_);
  CommandOutcome outcome = run({"project", "create", "-t", "Svc"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.console_err,
            ERR + "Not in a git repository \u2014 cannot connect. Run from a git repo or use --no-connect.\n");
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST_F(ProjectCreate, FailuresWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(support::PlatformServer&)> serve;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", [](auto& p) { p.reply("POST", "/api/agent/projects", 403, Json{{"error", "no seats"}}); },
       "Failed to create project: "},
      {"malformed", [](auto& p) {
         p.on("POST", "/api/agent/projects", [](const auto&, httplib::Response& r) { r.set_content("<html>", "text/html"); });
       }, "Failed to create project: "},
      {"no id", [](auto& p) { p.reply("POST", "/api/agent/projects", 201, Json{{"title", "x"}}); },
       "Failed to create project: the platform's answer names no project id"},
  };
  fs::path root = make_repo();
  for (const Case& c : cases) {
    support::PlatformServer platform;
    sign_in(platform);
    c.serve(platform);
    CommandOutcome outcome = run({"project", "create", "-t", "Svc"});
    EXPECT_EQ(outcome.code, 1) << c.name;
    EXPECT_TRUE(outcome.console_err.starts_with(ERR + c.error)) << c.name << outcome.console_err;
    EXPECT_FALSE(fs::exists(root / ".trelbo")) << c.name;
  }
  core::unsetenv_value("TRELBO_API_KEY");
  CommandOutcome no_key = run({"project", "create", "-t", "Svc"});
  EXPECT_EQ(no_key.code, 1);
  EXPECT_EQ(no_key.console_err,
            ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  EXPECT_EQ(run({"project", "create"}).code, 2);
}

// --- show --------------------------------------------------------------------------------

using ProjectShow = ProjectCommand;

TEST_F(ProjectShow, JsonRecordFromTheLocalConfiguration) {
  struct Case {
    std::string config;
    std::string data;
    int code;  // not linked fails, as the plain view does
  };
  // The URL is the one requests go to: the copy setup left in the config is no say.
  const std::string def = "\"api_url\":\"https://app.trelbo.dev\"";
  const std::vector<Case> cases = {
      {"project_id: 42\n", "{\"project_id\":42,\"project_name\":null," + def + "}", 0},
      {"project_id: '17'\nproject_name: Web\napi_url: https://x.test/\n",
       "{\"project_id\":17,\"project_name\":\"Web\"," + def + "}", 0},
      {"project_id: 0\nproject_name: ''\n", "{\"project_id\":null,\"project_name\":null," + def + "}", 1},
      {"project_name: Caf\u00e9\n", "{\"project_id\":null,\"project_name\":\"Caf\\u00e9\"," + def + "}", 1},
  };
  fs::path root = make_repo();
  for (const Case& c : cases) {
    write_local_config(root, c.config);
    CommandOutcome outcome = run({"project", "show", "--json"});
    EXPECT_EQ(outcome.code, c.code) << c.config;
    EXPECT_EQ(outcome.out, "{\"v\":1,\"data\":" + c.data + "}\n") << c.config;
  }
  core::setenv_value("TRELBO_API_URL", "https://elsewhere.test");
  EXPECT_EQ(core::loads(run({"project", "show", "--json"}).out)["data"]["api_url"], "https://elsewhere.test");
}

TEST_F(ProjectShow, PanelShowsTheUrlOnlyWhenItDiffers) {
  fs::path root = make_repo();
  // The URL setup copied into the config is not where requests go.
  write_local_config(root, "project_id: 42\napi_url: https://copied.test/\n");
  EXPECT_EQ(unbox(run({"project", "show"}).console), "[trelbo Project Config]\n  [bold]Project ID[/bold]: 42\n");
  core::setenv_value("TRELBO_API_URL", "https://app.trelbo.dev/");
  EXPECT_EQ(unbox(run({"project", "show"}).console), "[trelbo Project Config]\n  [bold]Project ID[/bold]: 42\n"
                                              "  [bold]API URL[/bold]: https://app.trelbo.dev/\n");
  core::unsetenv_value("TRELBO_API_URL");
  write_user_config("api_url: https://user.test\n");
  EXPECT_EQ(unbox(run({"project", "show"}).console), "[trelbo Project Config]\n  [bold]Project ID[/bold]: 42\n"
                                              "  [bold]API URL[/bold]: https://user.test\n");
  write_user_config("{}\n");
  // Nothing linked: the view has nothing to show, and says so as a failure.
  write_local_config(root, "project_name: Web\n");
  CommandOutcome unlinked = run({"project", "show"});
  EXPECT_EQ(unlinked.code, 1);
  EXPECT_TRUE(unlinked.console.empty());
  EXPECT_NE(unlinked.console_err.find("not linked"), std::string::npos);
}

TEST_F(ProjectShow, ErrorsAreTheSameWithJson) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // nullopt: no file; "" an empty one
    bool repo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"outside git", std::nullopt, false, "Not in a git repository."},
      {"no config", std::nullopt, true, "No project config found. Run [bold]trelbo setup[/bold] first."},
      {"empty config", "", true, "Invalid project config. Run [bold]trelbo setup[/bold] to recreate."},
  };
  for (const Case& c : cases) {
    if (c.repo) {
      fs::path root = make_repo("r-" + c.name.substr(0, 2));
      if (c.config) write_local_config(root, *c.config);
    } else {
      fs::current_path(base_);
    }
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"project", "show"};
      if (json) args.push_back("--json");
      CommandOutcome outcome = run(args);
      EXPECT_EQ(outcome.code, 1) << c.name;
      EXPECT_EQ(outcome.console_err, ERR + c.error + "\n") << c.name;
      EXPECT_TRUE(support::failed_run_output(args, outcome.out, 1)) << c.name;
    }
  }
}

// --- list --------------------------------------------------------------------------------

using ProjectList = ProjectCommand;

TEST_F(ProjectList, JsonKeepsThePlatformsOrderAndFillsDefaults) {
  sign_in(platform_);
  platform_.reply("GET", "/api/agent/projects", 200,
                  Json::array({Json{{"id", 2}, {"title", nullptr}, {"active", false}},
                               Json{{"id", 1}, {"title", "Web"}, {"description", "d"}, {"githubRepoOwner", "acme"},
                                    {"githubRepoName", "web"}, {"githubBranch", "main"}}}));
  CommandOutcome outcome = run({"project", "list", "--json"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.out,
            R"({"v":1,"data":{"projects":[{"id":2,"title":"","description":"","active":false,"github_owner":null,)"
            R"("github_repo":null,"github_branch":null},{"id":1,"title":"Web","description":"d","active":true,)"
            R"("github_owner":"acme","github_repo":"web","github_branch":"main"}],"reason":null}})"
            "\n");
}

TEST_F(ProjectList, EmptyJsonAnswersSayWhy) {
  struct Case {
    std::string name;
    bool key;
    std::function<void(support::PlatformServer&)> serve;
    std::string reason;  // "null" for a real answer
  };
  const std::vector<Case> cases = {
      {"no key", false, [](auto&) {}, "\"no_api_key\""},
      {"refused", true, [](auto& p) { p.reply("GET", "/api/agent/projects", 401, Json{{"error", "bad key"}}); },
       "\"fetch_failed\""},
      {"malformed", true, [](auto& p) { p.reply("GET", "/api/agent/projects", 200, Json{{"projects", 3}}); },
       "\"fetch_failed\""},
      {"no projects", true, [](auto& p) { p.reply("GET", "/api/agent/projects", 200, Json::array()); }, "null"},
  };
  for (const Case& c : cases) {
    support::PlatformServer platform;
    c.serve(platform);
    if (c.key) sign_in(platform);
    else core::unsetenv_value("TRELBO_API_KEY");
    CommandOutcome outcome = run({"project", "list", "--json"});
    EXPECT_EQ(outcome.code, c.reason == "null" ? 0 : 1) << c.name;
    EXPECT_EQ(outcome.out, "{\"v\":1,\"data\":{\"projects\":[],\"reason\":" + c.reason + "}}\n") << c.name;
  }
}

TEST_F(ProjectList, TableCutsLongDescriptionsAndEscapesPlatformText) {
  sign_in(platform_);
  std::string sixty(60, 'x');
  std::string sixty_one = std::string(57, 'y') + "\u00e9\u00e9\u00e9\u00e9";
  platform_.reply("GET", "/api/agent/projects", 200,
                  Json::array({Json{{"id", 12}, {"title", "[b]Web"}, {"description", sixty}},
                               Json{{"id", 3}, {"title", nullptr}, {"description", sixty_one}}}));
  CommandOutcome outcome = run({"project", "list"}, false);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(outcome.console.find("[b]Web"), std::string::npos) << outcome.console;
  EXPECT_NE(outcome.console.find(sixty), std::string::npos);
  EXPECT_NE(outcome.console.find(std::string(57, 'y') + "..."), std::string::npos) << outcome.console;
  EXPECT_EQ(outcome.console.find("\u00e9"), std::string::npos);
  EXPECT_LT(outcome.console.find("12"), outcome.console.find(" 3 ")) << "platform order";
}

TEST_F(ProjectList, HumanFailures) {
  core::setenv_value("TRELBO_API_URL", platform_.url());
  CommandOutcome no_key = run({"project", "list"});
  EXPECT_EQ(no_key.code, 1);
  EXPECT_EQ(no_key.console_err, ERR + "No API key found. Sign in with `trelbo auth login`.\n");
  sign_in(platform_);
  platform_.reply("GET", "/api/agent/projects", 500, Json{{"error", "x"}});
  CommandOutcome failed = run({"project", "list"});
  EXPECT_EQ(failed.code, 1);
  // The cause, as the platform gave it.
  EXPECT_TRUE(failed.console_err.starts_with(ERR + "Could not fetch projects: ")) << failed.console_err;
  EXPECT_NE(failed.console_err.find("500"), std::string::npos) << failed.console_err;
  platform_.reply("GET", "/api/agent/projects", 200, Json{{"projects", Json::array()}});
  CommandOutcome none = run({"project", "list"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.console, INFO + "No projects found for this API key.\n");
}

// --- metadata ------------------------------------------------------------------------------

using ProjectMetadata = ProjectCommand;

TEST_F(ProjectMetadata, RecordAndPanelFromThePlatformsMap) {
  fs::path root = make_repo();
  write_local_config(root, "project_id: '17'\n");
  sign_in(platform_);
  struct Case {
    std::string name;
    Json metadata;
    std::string data;
    std::string panel;
  };
  const std::vector<Case> cases = {
      {"full",
       Json{{"title", "Web"}, {"active", false}, {"automations", Json{{"github_connected", true}}},
            {"team", Json{{"name", "Core"}}}, {"subscription", Json{{"effective_tier", "pro"}}}},
       R"({"project_id":17,"title":"Web","active":false,"github_connected":true,"team":{"name":"Core"},)"
       R"("subscription":{"effective_tier":"pro"},"automations":{"github_connected":true},"reason":null})",
       "  [bold]Project[/bold]: Web (ID: 17)\n  [bold]GitHub connected[/bold]: yes\n"
       "  [bold]Tier[/bold]: pro\n  [bold]Team[/bold]: Core\n"},
      {"own id and top-level github ignored",
       Json{{"project_id", 99}, {"title", nullptr}, {"github_connected", true}, {"subscription", Json::object()},
            {"team", Json{{"id", 1}}}},
       R"({"project_id":99,"title":"","active":true,"github_connected":false,"team":{"id":1},"subscription":{},)"
       R"("automations":null,"reason":null})",
       "  [bold]Project[/bold]:  (ID: 99)\n  [bold]GitHub connected[/bold]: no\n  [bold]Team[/bold]:\n"},
      {"tier unknown, hostile title",
       Json{{"title", "[red]x\x07"}, {"subscription", Json{{"plan", 1}}}},
       R"({"project_id":17,"title":"[red]x\u0007","active":true,"github_connected":false,"team":null,)"
       R"("subscription":{"plan":1},"automations":null,"reason":null})",
       "  [bold]Project[/bold]: \\[red]x (ID: 17)\n  [bold]GitHub connected[/bold]: no\n  [bold]Tier[/bold]: unknown\n"},
  };
  for (const Case& c : cases) {
    platform_.reply("GET", "/api/agent/projects/17/metadata", 200, c.metadata);
    CommandOutcome json = run({"project", "metadata", "--json"});
    EXPECT_EQ(json.out, "{\"v\":1,\"data\":" + c.data + "}\n") << c.name;
    CommandOutcome human = run({"project", "metadata"});
    EXPECT_EQ(human.code, 0) << c.name;
    EXPECT_EQ(unbox(human.console), "[trelbo Project Metadata]\n" + c.panel) << c.name;
  }
}

TEST_F(ProjectMetadata, FallbackRecordsSayWhy) {
  struct Case {
    std::string name;
    std::string config;
    bool key;
    int status;  // of the platform's answer
    std::string data;
    std::string error;  // without --json
  };
  const std::string defaults = R"("title":"","active":true,"github_connected":false,"team":null,"subscription":null,"automations":null)";
  const std::vector<Case> cases = {
      {"unlinked", "project_id: 0\n", true, 200, "{\"project_id\":0," + defaults + ",\"reason\":\"no_project\"}",
       "this repository is not linked"},
      {"no key", "project_id: 5\n", false, 200, "{\"project_id\":5," + defaults + ",\"reason\":\"no_api_key\"}",
       "No API key found. Sign in with `trelbo auth login`."},
      {"refused", "project_id: 5\n", true, 403, "{\"project_id\":5," + defaults + ",\"reason\":\"fetch_failed\"}",
       "Could not fetch project metadata: trelbo refused the API key (HTTP 403)"},
  };
  for (const Case& c : cases) {
    fs::path root = make_repo("r-" + std::to_string(&c - cases.data()));
    write_local_config(root, c.config);
    support::PlatformServer platform;
    platform.reply("GET", "/api/agent/projects/5/metadata", c.status, Json{{"title", "T"}});
    if (c.key) sign_in(platform);
    else core::unsetenv_value("TRELBO_API_KEY");
    CommandOutcome json = run({"project", "metadata", "--json"});
    EXPECT_EQ(json.code, 1) << c.name;
    EXPECT_EQ(json.out, "{\"v\":1,\"data\":" + c.data + "}\n") << c.name;
    CommandOutcome human = run({"project", "metadata"});
    EXPECT_EQ(human.code, 1) << c.name;
    EXPECT_NE(human.console_err.find(c.error), std::string::npos) << c.name << human.console_err;
    if (c.name == "unlinked") EXPECT_EQ(platform.request_count(), 0u);
  }
}

TEST_F(ProjectMetadata, OutsideARepositoryJsonIsTheUnlinkedFallback) {
  sign_in(platform_);
  CommandOutcome outcome = run({"project", "metadata", "--json"});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_NE(outcome.out.find("\"project_id\":0"), std::string::npos);
  EXPECT_EQ(platform_.request_count(), 0u);
}

TEST(ProjectIdInteger, ReadsIntegersAndTheirText) {
  EXPECT_EQ(commands::project_id_integer(Json(7)), 7);
  EXPECT_EQ(commands::project_id_integer(Json(" 17 ")), 17);
  EXPECT_EQ(commands::project_id_integer(Json("+3")), 3);
  EXPECT_EQ(commands::project_id_integer(Json("p-9")), std::nullopt);
  EXPECT_EQ(commands::project_id_integer(Json("99999999999999999999")), std::nullopt);
  EXPECT_EQ(commands::project_id_integer(Json(1.5)), std::nullopt);
  EXPECT_EQ(commands::project_id_integer(Json()), std::nullopt);
}

}  // namespace
}  // namespace trelbo::testing
