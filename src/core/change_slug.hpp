#pragma once
// Change slugs: the names of change specs, safe as one path component, and the
// slugs an attestation's provenance names.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace trelbo::core {


// The shared change-slug pattern: a lowercase letter or digit, then up to 127
// lowercase letters, digits, "-" or "_". Anchored at both ends, so a match at the
// start of a text (Regex::match) is already a full match; a trailing newline fails.
inline constexpr std::string_view CHANGE_SPEC_SLUG_PATTERN = R"(^[a-z0-9][a-z0-9_-]{0,127}\Z)";
// The compiled pattern (CHANGE_SPEC_SLUG_RE of the other modules).
const core::Regex& change_spec_slug_re();
// True when the whole text is a change slug, safe as one path component.
bool is_change_slug(std::string_view text);
// The change-spec slugs an attestation's provenance names, in order and without
// repeats: for a provenance of type "spec" (or a list of such provenance maps), each
// text of `ref` / `refs` that is a change slug or a path through `changes/<slug>`.
std::vector<std::string> extract_change_spec_slugs(const Json& attestation);

}  // namespace trelbo::core
