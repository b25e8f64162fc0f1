#pragma once
// A self-signed certificate (its own trust anchor) and its key, written as PEM
// files, for TLS servers in tests. Point TRELBO_CA_BUNDLE at cert_file to make the
// program trust it.
#include <filesystem>
#include <string>

namespace trelbo::support {

struct TestCertificate {
  std::string cert_file;
  std::string key_file;
};

// subject_alt_names in OpenSSL's form, e.g. "IP:127.0.0.1,DNS:localhost".
TestCertificate make_certificate(const std::filesystem::path& dir, const std::string& subject_alt_names);

}  // namespace trelbo::support
