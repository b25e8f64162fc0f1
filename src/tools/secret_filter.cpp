#include "tools/secret_filter.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/text.hpp"

namespace trelbo::tools {

namespace {

// Checked when the file is opened, before anything is served; the reads check the
// rest of what they take.
constexpr std::size_t kKeySampleBytes = 8192;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The line around `at`: from its first character after blank space to its end.
struct Line {
  std::string_view text;
  std::size_t end;  // where the line ends in the whole text
};

Line line_around(std::string_view text, std::size_t at) {
  const std::size_t before = text.find_last_of("\n\r", at);
  std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  while (start < at && is_blank(text[start])) ++start;
  std::size_t end = text.find_first_of("\n\r", at);
  if (end == std::string_view::npos) end = text.size();
  return {text.substr(start, end - start), end};
}

bool is_armour_line(std::string_view line) {
  if (core::starts_with(line, "SSH PRIVATE KEY FILE FORMAT")) return true;
  return (core::starts_with(line, "-----BEGIN ") || core::starts_with(line, "---- BEGIN ")) &&
         line.find("PRIVATE KEY") != std::string_view::npos;
}

// True when some occurrence of `marker` lies on a line that `is_key_line` accepts.
// Each line is looked at once, however often it holds the marker.
template <class Accept>
bool marked_line(std::string_view text, std::string_view marker, Accept&& is_key_line) {
  for (std::size_t at = text.find(marker); at != std::string_view::npos;) {
    const Line line = line_around(text, at);
    if (is_key_line(line.text)) return true;
    at = text.find(marker, line.end);
  }
  return false;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return core::ends_with(name, suffix); });
}

bool is_credential_name(std::string_view given) {
  static constexpr std::string_view kNames[] = {
      ".npmrc",  ".netrc",   "_netrc", ".pypirc", ".pgpass", ".git-credentials", ".htpasswd",
      ".dockercfg"};
  // Compared in lower case: "Credentials.json" is as secret as "credentials.json".
  const std::string name = core::py_lower(given);
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  for (std::string_view prefix : {".env", "credentials", "secrets"}) {
    if (core::starts_with(name, prefix)) return true;
  }
  // SSH keys (id_rsa, id_ed25519, ...) but not the public halves beside them.
  if (core::starts_with(name, "id_") && !core::ends_with(name, ".pub")) return true;
  if (core::ends_with(name, ".json") &&
      (name.find("service-account") != std::string::npos ||
       name.find("service_account") != std::string::npos ||
       name.find("serviceaccount") != std::string::npos)) {
    return true;
  }
  return ends_with_any(name, {"_key", ".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".ppk",
                              ".tfvars", ".tfvars.json"});
}

bool is_credential_dir(std::string_view name) {
  return name == ".git" || name == ".ssh" || name == ".gnupg" || name == ".aws" || name == ".docker";
}

}  // namespace

bool is_protected_path(std::string_view rel_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    std::size_t slash = rel_path.find('/', start);
    if (slash == std::string_view::npos) slash = rel_path.size();
    std::string_view part = rel_path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  if (parts.size() >= 2 && parts[0] == ".trelbo" && parts[1] == ".platform") return true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_credential_dir(parts[i])) return true;
  }
  return !parts.empty() && is_credential_name(parts.back());
}

bool holds_private_key(std::string_view text) {
  // Every armour names "PRIVATE KEY" but PuTTY's, which opens with its own word:
  // the text is searched for the two markers, and only their lines are looked at.
  if (marked_line(text, "PRIVATE KEY", is_armour_line)) return true;
  return marked_line(text, "PuTTY-User-Key-File-",
                     [](std::string_view line) { return core::starts_with(line, "PuTTY-User-Key-File-"); });
}

bool is_secret_by_content(ConfinedFile& file) {
  if (!file.ok()) return false;
  auto links = file.link_count();
  if (!links || *links > 1) return true;
  auto sample = file.read_at(0, kKeySampleBytes);
  return !sample || holds_private_key(*sample);
}

}  // namespace trelbo::tools
