#include "core/change_slug.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace trelbo::core {
namespace {

std::optional<std::string> slug_of_ref(const std::string& ref) {
  std::string text = py_strip(ref);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (is_change_slug(text)) return text;
  // A path through the changes directory: ".trelbo/changes/<slug>/proposal.md".
  std::vector<std::string> parts = py_split(replace_all(text, "\\", "/"), "/");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "changes" && is_change_slug(parts[i + 1])) return parts[i + 1];
  return std::nullopt;
}

void collect_from_provenance(const Json& provenance, std::vector<std::string>& slugs) {
  if (!provenance.is_object()) return;
  const Json* type = find(provenance, "type");
  if (!type || !type->is_string() || type->get<std::string>() != "spec") return;
  auto take = [&](const Json& value) {
    if (!value.is_string()) return;
    if (auto slug = slug_of_ref(value.get<std::string>());
        slug && std::find(slugs.begin(), slugs.end(), *slug) == slugs.end())
      slugs.push_back(*slug);
  };
  for (const char* key : {"ref", "refs"}) {
    const Json* value = find(provenance, key);
    if (!value) continue;
    if (value->is_array())
      for (const Json& item : *value) take(item);
    else
      take(*value);
  }
}

}  // namespace

const Regex& change_spec_slug_re() {
  static const Regex re{std::string(CHANGE_SPEC_SLUG_PATTERN)};
  return re;
}

bool is_change_slug(std::string_view text) { return change_spec_slug_re().fullmatch(text).has_value(); }

std::vector<std::string> extract_change_spec_slugs(const Json& attestation) {
  std::vector<std::string> slugs;
  const Json* provenance = find(attestation, "provenance");
  if (!provenance) return slugs;
  if (provenance->is_array())
    for (const Json& item : *provenance) collect_from_provenance(item, slugs);
  else
    collect_from_provenance(*provenance, slugs);
  return slugs;
}

}  // namespace trelbo::core
