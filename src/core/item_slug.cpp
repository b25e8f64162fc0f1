#include "core/item_slug.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "core/hash.hpp"
#include "core/text.hpp"

namespace trelbo::core {
namespace {

constexpr std::size_t WHOLE_DIGEST = 12;  // a key that is the digest alone
constexpr std::size_t SHORT_DIGEST = 8;   // a digest that follows what the key kept

// Base letters: compatibility decomposition, combining marks dropped, case folded.
// Text utf8proc cannot read is left as it is, and loses its non-ASCII letters below.
std::string folded(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK |
                                                      UTF8PROC_CASEFOLD);
  const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                               static_cast<utf8proc_ssize_t>(text.size()), &out, options);
  if (length < 0) return std::string(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

// Whether the text holds a letter or digit outside ASCII: one a key cannot hold.
bool holds_foreign_letters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &cp);
    if (used <= 0) return true;  // an unreadable byte: treat it as lost
    at += used;
    if (cp < 0x80) continue;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: return true;
      default: break;
    }
  }
  return false;
}

std::string trimmed(std::string_view slug, std::string_view ends) { return py_strip_chars(slug, ends); }

}  // namespace

std::string item_slug(std::string_view name, const ItemSlugRule& rule) {
  const std::string stripped = py_strip(name);
  const std::string digest = sha256_hex(stripped);
  const std::string base = folded(stripped);
  std::string ends = "-";
  ends += rule.keep;
  std::string slug = trimmed(dash_other_runs(py_lower(base), std::string("-") + std::string(rule.keep)), ends);
  if (slug.empty()) return std::string(rule.kind) + "-" + digest.substr(0, WHOLE_DIGEST);
  const bool lost = holds_foreign_letters(base);
  const bool cut = rule.max_length != 0 && slug.size() > rule.max_length;
  if (!lost && !cut) return slug;
  const std::string suffix = "-" + digest.substr(0, SHORT_DIGEST);
  if (rule.max_length != 0 && slug.size() + suffix.size() > rule.max_length)
    slug = trimmed(slug.substr(0, rule.max_length - suffix.size()), ends);
  return slug + suffix;
}

}  // namespace trelbo::core
