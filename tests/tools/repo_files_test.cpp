// What the repository tools serve, wherever they are called from: the local tools
// and the bootstrap runner that answers a remote peer read, walk and filter through
// one module, so no secret and nothing outside the root reaches either caller.
#include "tools/repo_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bootstrap/tool_runner_fixture.hpp"
#include "core/text.hpp"
#include "tools/file_ops.hpp"
#include "tools/search_ops.hpp"

namespace trelbo::tools {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ToolRunner = bootstrap::testing::ToolRunner;

// The same files through the local tools: refused when named, never named or
// searched in a listing or a walk.
TEST_F(ToolRunner, TheLocalToolsRefuseWhatThePeerIsRefused) {
  write("../outside/secret.txt", "TOP SECRET\n");
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {".git/config", "[remote]\n url = https://user:TOP SECRET@host/x\n"},
      {".env", "TOKEN=TOP SECRET\n"},
      {"config/.env.production", "TOKEN=TOP SECRET\n"},
      {".npmrc", "//registry/:_authToken=TOP SECRET\n"},
      {".ssh/id_rsa", "TOP SECRET\n"},
      {"keys/id_ed25519", "TOP SECRET\n"},
      {"certs/server.pem", "TOP SECRET\n"},
      {".trelbo/.platform/config.yaml", "project_id: TOP SECRET\n"},
      {"config/credentials.json", "{\"token\": \"TOP SECRET\"}\n"},
      {"deploy/secrets.yaml", "token: TOP SECRET\n"},
      {"infra/prod.tfvars", "token = \"TOP SECRET\"\n"},
      {"gcp/my-service-account.json", "{\"private\": \"TOP SECRET\"}\n"},
      {"deploy_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n"},
      {"signing", "-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n"},
      {"deploy.md", "How we deploy\n-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n"},
  };
  for (const auto& [path, bytes] : secrets) write(path, bytes);
  ASSERT_EQ(::link((base_ / "outside/secret.txt").c_str(), (root_ / "hard.txt").c_str()), 0);
  write("notes.txt", "fine\n");

  for (const auto& path : [&] {
         std::vector<std::string> all{"hard.txt"};
         for (const auto& [name, bytes] : secrets) all.push_back(name);
         return all;
       }()) {
    SCOPED_TRACE(path);
    for (const ToolResult& refused : {read_file(path, root_), read_file_chunked(path, root_), grep("SECRET", root_, path)}) {
      EXPECT_FALSE(refused.success);
      EXPECT_FALSE(refused.has_data());
      EXPECT_EQ(refused.error, "Protected file (never served): " + path);
    }
  }
  const ToolResult walked = grep("SECRET|fine", root_);
  ASSERT_TRUE(walked.success);
  EXPECT_EQ(walked.items(), std::vector<std::string>{"notes.txt:1:fine"});
  const ToolResult listed = list_files(".", root_, "**/*");
  ASSERT_TRUE(listed.success);
  // Names the filter refuses are left out; a file refused for its content or its
  // links is named and refused when read.
  EXPECT_EQ(listed.items(), (std::vector<std::string>{"deploy.md", "hard.txt", "notes.txt", "signing"}));
  EXPECT_EQ(read_file("notes.txt", root_).text(), "fine\n");
}

// One walk for every caller: files of a directory before its subdirectories, in
// listing order, never into pruned, protected or linked directories; from a start
// directory, its own name is not judged.
TEST_F(ToolRunner, TheWalkGoesFromHandleToHandleAndKeepsItsRules) {
  for (const char* file : {"a.txt", "src/b.txt", "src/deep/c.txt", "skip/d.txt", ".git/e.txt", ".ssh/f", "skip/in/g"})
    write(file, "x");
  write("../outside/far.txt", "x");
  link("out", base_ / "outside");
  link("inside", "src");
  link("file-link", "a.txt");

  auto walk = [&](const fs::path& start) {
    std::vector<std::string> seen;
    TreeWalk rules;
    rules.prune = [](std::string_view name) { return name == "skip"; };
    walk_tree(
        root_, rules,
        [&](const WalkedDir& dir) {
          std::vector<std::string> names;
          for (const WalkedDir::Entry& file : dir.files)
            names.push_back((dir.rel.empty() ? "" : dir.rel + "/") + file.name + (file.link ? "@" : ""));
          std::sort(names.begin(), names.end());
          seen.push_back("[" + dir.rel + "]");
          seen.insert(seen.end(), names.begin(), names.end());
          return false;
        },
        start);
    return seen;
  };
  const std::vector<std::string> everything = walk({});
  EXPECT_EQ(everything.front(), "[]");
  EXPECT_EQ(std::vector<std::string>(everything.begin() + 1, everything.begin() + 3),
            (std::vector<std::string>{"a.txt", "file-link@"}));
  for (const char* expected : {"[src]", "src/b.txt", "[src/deep]", "src/deep/c.txt"})
    EXPECT_NE(std::find(everything.begin(), everything.end(), expected), everything.end()) << expected;
  for (const char* never : {"[skip]", "skip/d.txt", "[.git]", "[.ssh]", "[out]", "[inside]", "out@", "inside@"})
    EXPECT_EQ(std::find(everything.begin(), everything.end(), never), everything.end()) << never;
  EXPECT_LT(std::find(everything.begin(), everything.end(), "[src]"),
            std::find(everything.begin(), everything.end(), "[src/deep]"));

  EXPECT_EQ(walk(root_ / "skip"), (std::vector<std::string>{"[skip]", "skip/d.txt", "[skip/in]", "skip/in/g"}));
  EXPECT_TRUE(walk(base_ / "outside").empty());

  // A walk asked to stop reads nothing more.
  TreeWalk stopped;
  stopped.stop = [] { return true; };
  bool visited = false;
  walk_tree(root_, stopped, [&](const WalkedDir&) { return visited = true; });
  EXPECT_FALSE(visited);
}

// --- What reaches the peer ---------------------------------------------------------------------

TEST_F(ToolRunner, HostilePathsNeverServeWhatLiesOutsideOrIsProtected) {
  write("../outside/secret.txt", "TOP SECRET");
  write(".git/config", "[remote]\n url = https://user:TOP SECRET@host/x\n");
  write(".env", "TOKEN=TOP SECRET\n");
  write("config/.env.production", "TOKEN=TOP SECRET\n");
  write(".npmrc", "//registry/:_authToken=TOP SECRET\n");
  write("keys/id_ed25519", "TOP SECRET");
  write("certs/server.pem", "TOP SECRET");
  write(".trelbo/.platform/config.yaml", "project_id: TOP SECRET\n");
  write("notes.txt", "fine\n");
  write("config/credentials.json", "{\"token\": \"TOP SECRET\"}\n");
  write("deploy/secrets.yaml", "token: TOP SECRET\n");
  write("infra/prod.tfvars", "token = \"TOP SECRET\"\n");
  write("gcp/my-service-account.json", "{\"private\": \"TOP SECRET\"}\n");
  write("deploy_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n");
  write("signing", "-----BEGIN OPENSSH PRIVATE KEY-----\nTOP SECRET\n");
  ASSERT_EQ(::link((base_ / "outside/secret.txt").c_str(), (root_ / "hard.txt").c_str()), 0);
  link("leak.txt", base_ / "outside/secret.txt");
  link("git-config", ".git/config");
  link("zero", "/dev/zero");
  fifo("pipe");

  const std::vector<std::pair<std::string, std::string>> reads = {
      {"leak.txt", "Error: Path traversal rejected: leak.txt"},
      {"zero", "Error: Path traversal rejected: zero"},
      {"/dev/zero", "Error: Path traversal rejected: /dev/zero"},
      {".git/config", "Error: File '.git/config' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"git-config", "Error: File 'git-config' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {".env", "Error: File '.env' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"config/.env.production",
       "Error: File 'config/.env.production' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {".npmrc", "Error: File '.npmrc' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"keys/id_ed25519", "Error: File 'keys/id_ed25519' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"certs/server.pem", "Error: File 'certs/server.pem' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {".trelbo/.platform/config.yaml",
       "Error: File '.trelbo/.platform/config.yaml' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"config/credentials.json", "Error: File 'config/credentials.json' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"deploy/secrets.yaml", "Error: File 'deploy/secrets.yaml' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"infra/prod.tfvars", "Error: File 'infra/prod.tfvars' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"gcp/my-service-account.json", "Error: File 'gcp/my-service-account.json' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"deploy_key", "Error: File 'deploy_key' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"signing", "Error: File 'signing' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"hard.txt", "Error: File 'hard.txt' is excluded by .gitignore/.trelboignore or exclude patterns"},
      {"pipe", "Error: 'pipe' is not a file"},
  };
  for (const auto& [path, answer] : reads) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("read_file", {{"file_path", path}}), answer);
    std::string chunk = call("read_file_chunked", {{"file_path", path}});
    EXPECT_EQ(chunk.find("TOP SECRET"), std::string::npos);
    EXPECT_THAT(chunk, StartsWith("Error: "));
  }

  // Nothing protected or outside shows in listings, name searches or content searches.
  std::string listing = call("list_directory");
  EXPECT_THAT(listing, HasSubstr("  notes.txt (5 bytes)"));
  EXPECT_THAT(listing, HasSubstr("  leak.txt -> [external symlink]"));
  for (std::string_view hidden : {".git", ".env", ".npmrc", "git-config", "TOP SECRET"}) {
    EXPECT_EQ(listing.find(std::string("  ") + std::string(hidden)), std::string::npos) << hidden;
  }
  EXPECT_EQ(call("list_directory", {{"directory_path", ".git"}}),
            "Directory '.git' is empty or all contents excluded");
  EXPECT_EQ(call("list_directory", {{"directory_path", ".trelbo"}}),
            "Directory '.trelbo' is empty or all contents excluded");
  EXPECT_EQ(call("list_directory", {{"directory_path", "../outside"}}),
            "Error: Path traversal rejected: ../outside");

  std::string found = call("grep_search", {{"pattern", "secret|fine"}});
  EXPECT_EQ(found, "Found 1 matches for 'secret|fine':\nnotes.txt:1: fine");
  EXPECT_EQ(call("search_files", {{"pattern", "*"}}).find(".env"), std::string::npos);
  EXPECT_EQ(call("search_files", {{"pattern", "*config*"}}), "No files matching '*config*'");
}

TEST_F(ToolRunner, AFileHoldingAPrivateKeyIsRefusedWhateverItsName) {
  struct Case {
    std::string name;
    std::string bytes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n", true},
      {"rsa-after-blank", "\n  -----BEGIN RSA PRIVATE KEY-----\nMIIE\n", true},
      {"pkcs8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n", true},
      {"pgp", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQ\n", true},
      {"ssh2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/5\n", true},
      {"putty", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      {"ssh1", "SSH PRIVATE KEY FILE FORMAT 1.1\n", true},
      {"certificate", "-----BEGIN CERTIFICATE-----\nMIIC\n", false},
      {"public-key", "-----BEGIN PUBLIC KEY-----\nMIIB\n", false},
      {"notes", "deploy notes\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n", true},
      {"far-down", std::string(9000, '#') + "\n\n  -----BEGIN OPENSSH PRIVATE KEY-----\n", true},
      {"mention", "# grep -q 'BEGIN RSA PRIVATE KEY' to spot one\n", false},
  };
  for (const auto& c : cases) write("k/" + c.name, c.bytes);
  const std::string found = call("grep_search", {{"pattern", "."}, {"max_results", 1000}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "k/" + c.name;
    const std::string excluded = "Error: File '" + path + "' is excluded by .gitignore/.trelboignore or exclude patterns";
    EXPECT_EQ(call("read_file", {{"file_path", path}}) == excluded, c.refused);
    // The first line alone is refused too: the key is in what was read.
    EXPECT_EQ(core::starts_with(call("read_file_chunked", {{"file_path", path}, {"max_lines", 1}}), "Error: "),
              c.refused);
    EXPECT_EQ(found.find(path + ":") == std::string::npos, c.refused) << found;
  }
}

TEST_F(ToolRunner, ASecondHardLinkIsRefusedAndTheOnlyLinkServed) {
  write("../outside/secret.txt", "TOP SECRET\n");
  write("own.txt", "mine\n");
  ASSERT_EQ(::link((base_ / "outside/secret.txt").c_str(), (root_ / "linked.txt").c_str()), 0);
  EXPECT_EQ(call("read_file", {{"file_path", "linked.txt"}}),
            "Error: File 'linked.txt' is excluded by .gitignore/.trelboignore or exclude patterns");
  EXPECT_EQ(call("read_file", {{"file_path", "own.txt"}}), "mine\n");
  EXPECT_EQ(call("grep_search", {{"pattern", "SECRET|mine"}}), "Found 1 matches for 'SECRET|mine':\nown.txt:1: mine");
  // Two links inside the repository are refused too: which one is the original
  // cannot be told from here.
  ASSERT_EQ(::link((root_ / "own.txt").c_str(), (root_ / "copy.txt").c_str()), 0);
  EXPECT_THAT(call("read_file", {{"file_path", "own.txt"}}), StartsWith("Error: File 'own.txt' is excluded"));
}

TEST_F(ToolRunner, AnUnreadableFileCountsAsBinary) {
  write("locked.txt", "text");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  runner();
  std::string answer = without_privileges([&] { return call("read_file", {{"file_path", "locked.txt"}}); });
  EXPECT_EQ(answer, "Error: File 'locked.txt' is a binary file and cannot be read as text");
}

TEST_F(ToolRunner, NameSearchesWalkTheTreeButNeverPrunedDirectoriesOrLinks) {
  write("README.md", "");
  write("docs/guide/intro.md", "");
  write("docs/a.md", "");
  write("dist/out.md", "");
  write("node_modules/pkg/readme.md", "");
  write("../outside/far.md", "");
  link("linked", base_ / "outside");
  link("file-link.md", "README.md");
  write(".gitignore", "docs/guide/\n");

  std::string all = call("search_files", {{"pattern", "*.md"}});
  EXPECT_THAT(all, StartsWith("Found 3 files matching '*.md':\n"));
  for (std::string_view path : {"README.md", "file-link.md", "docs/a.md"}) EXPECT_THAT(all, HasSubstr(path));
  for (std::string_view path : {"intro.md", "out.md", "readme.md", "far.md"}) {
    EXPECT_EQ(all.find(path), std::string::npos) << path;
  }
  EXPECT_EQ(call("search_files", {{"pattern", "docs/*.md"}}), "Found 1 files matching 'docs/*.md':\ndocs/a.md");
  std::string capped = call("search_files", {{"pattern", "*.md"}, {"max_results", 2}});
  EXPECT_THAT(capped, StartsWith("Found 2 files matching '*.md':\n"));
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 2);
  EXPECT_EQ(call("search_files", {{"pattern", "*.rs"}}), "No files matching '*.rs'");
}

// --- Content search -----------------------------------------------------------------------------

}  // namespace
}  // namespace trelbo::tools
