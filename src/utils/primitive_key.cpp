#include "utils/primitive_key.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include "core/text.hpp"

namespace trelbo::utils {

namespace {

constexpr std::array<std::string_view, 8> VALID_TYPES{
    "element",     "connection", "surface_entry",    "capability",
    "data_entity", "data_flow",  "external_service", "tech_stack_entry"};

constexpr std::size_t SLUG_MAX = 80;
constexpr std::string_view UNNAMED = "unnamed";

// The platform's slug: lower-case (full Unicode mapping), "." and "/" and white space
// become separators, everything but a-z, 0-9 and "-" is dropped (so underscores and
// non-ASCII letters vanish), separator runs become one "-", no "-" at either end, cut
// at 80 characters after the trimming (so a cut slug may end with "-").
std::string slugify(std::string_view text) {
  std::string slug;
  for (char32_t c : core::to_u32(core::py_lower(text))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '/' || core::py_isspace(c)) {
      if (!slug.empty() && slug.back() != '-') slug += '-';
    }
  }
  if (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > SLUG_MAX) slug.resize(SLUG_MAX);
  return slug.empty() ? std::string(UNNAMED) : slug;
}

// The text under key when it holds something other than white space; numbers,
// booleans, lists, maps and null count as absent, as a missing key does.
std::optional<std::string_view> string_field(const core::Json& payload, std::string_view key) {
  auto found = payload.find(std::string(key));
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  if (core::py_strip(text).empty()) return std::nullopt;
  return std::string_view(text);
}

std::string slug_of(const core::Json& payload, std::string_view key) {
  return slugify(string_field(payload, key).value_or(""));
}

std::string normalize_element(const core::Json& payload) {
  if (auto id = string_field(payload, "descriptiveId")) return core::py_strip(*id);
  return slug_of(payload, "name");
}

std::string normalize_connection(const core::Json& payload) {
  return slug_of(payload, "sourceElementName") + "::" + slug_of(payload, "targetElementName");
}

std::string normalize_surface_entry(const core::Json& payload) {
  if (auto identifier = string_field(payload, "identifier")) return slugify(*identifier);
  auto method = string_field(payload, "method");
  auto path = string_field(payload, "path");
  if (method && path) return slugify(std::string(*method) + " " + std::string(*path));
  if (path) return slugify(*path);
  if (auto name = string_field(payload, "name")) return slugify(*name);
  return std::string(UNNAMED);
}

std::string normalize_capability(const core::Json& payload) {
  if (auto id = string_field(payload, "capability_id")) return core::py_strip(*id);
  if (auto id = string_field(payload, "capabilityId")) return core::py_strip(*id);
  if (auto name = string_field(payload, "capability_name")) return slugify(*name);
  return slug_of(payload, "capabilityName");
}

std::string normalize_tech_stack_entry(const core::Json& payload) {
  if (auto slug = string_field(payload, "slug")) return core::py_strip(*slug);
  return slug_of(payload, "name");
}

}  // namespace

std::string normalize_primitive_key(std::string_view primitive_type, const core::Json& payload) {
  bool known = false;
  for (std::string_view type : VALID_TYPES) known = known || type == primitive_type;
  if (!known) return std::string(UNNAMED);
  if (!payload.is_object()) {
    throw std::invalid_argument("payload of a " + std::string(primitive_type) + " primitive is not a mapping");
  }
  if (primitive_type == "element") return normalize_element(payload);
  if (primitive_type == "connection") return normalize_connection(payload);
  if (primitive_type == "surface_entry") return normalize_surface_entry(payload);
  if (primitive_type == "capability") return normalize_capability(payload);
  if (primitive_type == "tech_stack_entry") return normalize_tech_stack_entry(payload);
  return slug_of(payload, "name");  // data_entity, data_flow, external_service
}

}  // namespace trelbo::utils
