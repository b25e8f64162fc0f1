// The installer and its JSON text editor against what users and other tools really
// leave in hook files and agent settings: compiled hooks, hooks that are only an
// interpreter line, comments in every place, CR LF line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "services/hook_installer.hpp"
#include "services/hook_installer_fixture.hpp"
#include "services/json_text.hpp"

namespace trelbo::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::InstallerWorld;

// These strings serve twice: they are the commands put into the hooks, and kPre is also the text
// looked for in the message of a refused install.
const std::string kPre = "bash scripts/trelbo-attestation-check.sh";
const std::string kPost = "bash scripts/trelbo-post-commit-upload.sh";

class InstallerHostile : public InstallerWorld {
 protected:
  fs::path hooks() const { return repo_ / ".git" / "hooks"; }
  fs::path claude() const { return repo_ / ".claude" / "settings.json"; }
  // Puts both hooks in with one call, so tests of removal cover pre-commit and post-commit
  // together. The result is dropped; callers look at the files.
  void install_git_hooks() { install_hooks(repo_, {.pre_commit_command = kPre, .post_commit_command = kPost}); }
};

TEST_F(InstallerHostile, HooksThatAreNotShellScriptsAreLeftUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Bytes with NULs need the constructor that takes a length, since the one for plain C strings
  // stops at the first NUL; the ELF head counts 20 bytes. Its \x7f stands in a literal of its own
  // because the E after it is a hex digit and would be read into the escape.
  const std::vector<Case> cases = {
      {"ELF program", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20) + "machine code"},
      {"Mach-O program", std::string("\xcf\xfa\xed\xfe\x07\0\0\x01", 8) + "machine code"},
      {"NUL bytes in text", std::string("echo start\n\0\0\0echo end\n", 24)},
      {"not UTF-8", "echo \xff\xfe\xfd\n"},
      {"control bytes", "echo \x01\x02\x03\n"},
      {"another interpreter", "#!/usr/bin/env node\nprocess.exit(0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(hooks() / "pre-commit", c.bytes, 0755);
    InstallHooksResult result = install_hooks(repo_, {.pre_commit_command = kPre});
    // A refusal is reported in the status, not thrown, and the message must name the command, so
    // the user can see what was not installed.
    EXPECT_EQ(status_value(result.pre_commit.status), "not_shell");
    EXPECT_NE(result.pre_commit.message.find(kPre), std::string::npos) << result.pre_commit.message;
    EXPECT_EQ(read(hooks() / "pre-commit"), c.bytes);
    // Removal must pass over the file as well: the install did not change it, so there is nothing
    // of trelbo's in it to take out.
    remove_hooks(repo_);
    EXPECT_EQ(read(hooks() / "pre-commit"), c.bytes);
  }
}

TEST_F(InstallerHostile, RemovalGivesBackTheHookBytesFromBeforeInstall) {
  struct Case {
    const char* name;
    std::string before;  // "<none>": there was no hook file
  };
  const std::vector<Case> cases = {
      {"only an interpreter line", "#!/bin/sh\n"},
      {"only another shell's interpreter line", "#!/usr/bin/env bash\n"},
      {"an interpreter line without line end", "#!/bin/bash"},
      {"blank lines", "\n\n"},
      {"a script without interpreter line", "make lint\n"},
      {"no hook at all", "<none>"},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* hook : {"pre-commit", "post-commit"}) {
      // The error code overload keeps a failed removal from throwing; in the first round there may
      // be no hook to delete.
      std::error_code ignored;
      fs::remove(hooks() / hook, ignored);
      if (c.before != "<none>") write(hooks() / hook, c.before, 0755);
    }
    install_git_hooks();
    // Without this check the comparison below would also pass for an installer that did nothing at
    // all.
    ASSERT_NE(read(hooks() / "pre-commit").find(TRELBO_MARKER), std::string::npos);
    install_git_hooks();  // reinstalling keeps what removal needs to know
    remove_hooks(repo_);
    for (const char* hook : {"pre-commit", "post-commit"}) {
      if (c.before == "<none>") {
        EXPECT_FALSE(fs::exists(hooks() / hook)) << hook;
      } else {
        ASSERT_TRUE(fs::exists(hooks() / hook)) << hook;
        EXPECT_EQ(read(hooks() / hook), c.before) << hook;
      }
    }
  }
}

TEST_F(InstallerHostile, SettingsFilesKeepCommentsLineEndsAndExistence) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> kept;  // texts that must survive the install
    // Left empty, it means that removal must give back the bytes of before exactly. Only the "{ }"
    // case sets it, to "{}".
    std::string after = "";         // what removal leaves, when not the bytes from before
  };
  const std::vector<Case> cases = {
      {"comment in an empty hooks object", "{\"hooks\": { /* keep this note */ }}\n", {"/* keep this note */"}},
      {"line comment in an empty hooks object", "{\n  \"hooks\": {\n    // keep this note\n  }\n}\n",
       {"    // keep this note\n"}},
      // Empty containers of the user's stay when trelbo's rows go again.
      {"comment before the next member",
       "{\n  \"hooks\": {},\n  // keep: the model\n  \"model\": \"opus\"\n}\n", {"  // keep: the model\n"}},
      {"an empty event list, then a comment before the next member",
       "{\n  \"hooks\": {\n    \"SessionStart\": []\n  },\n  // keep: the model\n  \"model\": \"opus\"\n}\n",
       {"  // keep: the model\n"}},
      // The shadowed first "hooks" must not come back to life.
      {"hooks twice", "{\"hooks\": {\"Stop\": [1]}, \"hooks\": {}}", {"\"Stop\": [1]"}},
      {"comment at the end of the hooks", "{\n  \"hooks\": {\n    \"Stop\": []\n    // keep at the end\n  }\n}\n",
       {"// keep at the end\n"}},
      {"CR LF line ends", "{\r\n  \"model\": \"opus\"\r\n}\r\n", {}},
      {"CR LF with a comment", "{\r\n  // keep\r\n  \"hooks\": {}\r\n}\r\n", {"  // keep\r\n"}},
      // Files the user had stay, though the blanks of an empty object are not kept.
      {"an empty object of the user's", "{ }", {}, "{}"},
      {"an empty hooks object of the user's", "{\"hooks\": {}}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(claude(), c.before);
    install_hooks(repo_, {.agents = std::vector<std::string>{"claude-code"}});
    const std::string installed = read(claude());
    // Shows that the install really wrote its row; otherwise the later comparison of bytes would
    // prove nothing.
    ASSERT_NE(installed.find("trelboPhase"), std::string::npos) << installed;
    for (const std::string& text : c.kept) EXPECT_NE(installed.find(text), std::string::npos) << installed;
    // Taking out each CR LF pair must leave no LF behind. A line added with a bare LF would show:
    // "a\r\nb\n" becomes "ab\n", where find still meets an LF.
    if (c.before.find("\r\n") != std::string::npos)
      EXPECT_EQ(core::replace_all(installed, "\r\n", "").find('\n'), std::string::npos) << installed;
    remove_session_start_hooks(repo_, std::vector<std::string>{"claude-code"});
    ASSERT_TRUE(fs::exists(claude())) << "removal deleted the user's file";
    EXPECT_EQ(read(claude()), c.after.empty() ? c.before : c.after);
  }
}

TEST(JsonTextHostile, EditsKeepEveryCommentByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    // Names and indexes from the root down to the one item that is to go; a string picks a member,
    // a std::size_t an array element.
    JsonPath erase;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"line comment before the next member", "{\n  \"a\": 1,\n  // keep\n  \"b\": 2\n}\n", {std::string("a")},
       "{\n  // keep\n  \"b\": 2\n}\n"},
      {"line comment before the last member", "{\n  \"a\": 1,\n  // keep\n  \"b\": 2\n}\n", {std::string("b")},
       "{\n  \"a\": 1\n  // keep\n}\n"},
      {"block comment before the comma", "{\"a\": 1 /* keep */, \"b\": 2}", {std::string("a")},
       "{ /* keep */\"b\": 2}"},
      {"comment beside the only member", "{\n  // keep\n  \"a\": 1\n}\n", {std::string("a")},
       "{\n  // keep\n}\n"},
      {"comment after an array element", "[1, /* keep */ 2]", {std::size_t{1}}, "[1 /* keep */]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonText doc(c.text);
    doc.erase(c.erase);
    EXPECT_EQ(doc.text(), c.expected);
  }
}

TEST(JsonTextHostile, InsertingAndRemovingAroundCommentsGivesBackTheText) {
  struct Case {
    const char* name;
    std::string text;
    // The container the member is added to; an empty path is the root object.
    JsonPath object;
  };
  const std::vector<Case> cases = {
      {"block comment in an empty object", "{\"hooks\": { /* keep this note */ }}\n", {std::string("hooks")}},
      {"line comment in an empty object", "{\n  \"hooks\": {\n    // keep\n  }\n}\n", {std::string("hooks")}},
      {"CR LF, line comment in an empty object", "{\r\n  \"hooks\": {\r\n    // keep\r\n  }\r\n}\r\n",
       {std::string("hooks")}},
      {"CR LF, members", "{\r\n  \"a\": 1\r\n}\r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonText doc(c.text);
    // The value is a nested one, {"x": [1, 2]}, so an insert may spread over several lines and has
    // to choose line ends and indentation for each.
    doc.set_member(c.object, "added", Json{{"x", Json::array({1, 2})}});
    EXPECT_EQ(doc.at(c.object)->at("added")["x"][1], 2);
    if (c.text.find("\r\n") != std::string::npos)
      EXPECT_EQ(core::replace_all(doc.text(), "\r\n", "").find('\n'), std::string::npos) << doc.text();
    JsonPath added = c.object;
    // erase wants the full path of the member, while set_member takes the object and the name
    // apart, so the name is added to a copy of the path.
    added.emplace_back(std::string("added"));
    doc.erase(added);
    EXPECT_EQ(doc.text(), c.text);
  }
}

}  // namespace
}  // namespace trelbo::services
