#include "tools/secret_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace trelbo::tools {
namespace {

TEST(ProtectedPaths, CoverRepositoryInternalsAndCredentialFiles) {
  for (std::string_view path : {".git", ".git/config", "sub/.git/HEAD", ".trelbo/.platform", ".trelbo/.platform/x.yaml",
                                ".env", ".env.local", "app/.envrc", ".npmrc", "home/.netrc", ".ssh/config",
                                "deploy/id_rsa", "tls/server.key", "a/b.p12", ".aws/credentials", ".git-credentials",
                                "credentials.json", "config/Credentials.yml", "secrets.yaml", "k8s/secrets",
                                "prod.tfvars", "x/prod.tfvars.json", "keys/id_ecdsa_backup", "deploy_key",
                                "ci/api_key", "gcp/service-account.json", "svc_Service_Account-prod.json",
                                "SERVER.PEM", ".ENV"}) {
    EXPECT_TRUE(is_protected_path(path)) << path;
  }
  for (std::string_view path : {"", ".github/workflows/ci.yml", ".gitignore", ".trelbo/docs/a.md", "env/a.txt",
                                "src/key.ts", "id_rsa.pub", "environment.md", "docs/pem.md", "docs/credential-guide.md",
                                "src/secret_sharing.py", "keyboard_keys.txt", "monkey", "service-account.md"}) {
    EXPECT_FALSE(is_protected_path(path)) << path;
  }
}

TEST(PrivateKeyArmour, IsKnownAtTheStartOfAnyLine) {
  const std::string far_down = std::string(20000, 'x') + "\n-----BEGIN EC PRIVATE KEY-----\n";
  struct Case {
    std::string_view text;
    bool key;
  } cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},
      {"\n\t -----BEGIN RSA PRIVATE KEY-----\n", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n", true},
      {"PuTTY-User-Key-File-2: ssh-rsa\n", true},
      {"SSH PRIVATE KEY FILE FORMAT 1.1\n", true},
      {"notes\n-----BEGIN RSA PRIVATE KEY-----\n", true},
      {"deploy:\r  key: |\r    -----BEGIN PRIVATE KEY-----\r", true},
      {"a\nb\n  PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {far_down, true},
      {"-----BEGIN CERTIFICATE-----\n", false},
      {"-----BEGIN PUBLIC KEY-----\nPRIVATE KEY\n", false},
      {"grep -q '-----BEGIN RSA PRIVATE KEY-----' id_rsa\n", false},
      {"PRIVATE KEY PRIVATE KEY PRIVATE KEY\n-----BEGIN PUBLIC KEY-----\n", false},
      {"see PuTTY-User-Key-File-2 in the manual\n", false},
      {"", false},
      {"   \n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_private_key(c.text), c.key) << c.text.substr(0, 80);
}

}  // namespace
}  // namespace trelbo::tools
