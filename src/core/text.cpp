/*
 * Gives UTF-8 strings the behaviour of Python's str methods, and cleans text for display. Input
 * passes through decode_at, which turns ill-formed bytes into U+FFFD and still moves forward. From
 * there the functions take one of two ways. Stripping, splitting and slicing track byte offsets
 * and copy pieces of the original, so ill-formed bytes survive in them; case mapping, repr and
 * control removal work on code points and write them back with append_utf8, so such bytes come out
 * as U+FFFD. Several functions try a cheaper ASCII or byte-level path first, which must give the
 * same result as the full one. No mutable state is shared.
 */
#include "core/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <optional>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace trelbo::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// An ill-formed sequence has U+FFFD as its code_point, and so does a U+FFFD that is really in the
// text; only valid tells the two apart.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; at least 1 when any byte is left
  bool valid;
};

// One step of a UTF-8 decoder that follows the Unicode table of well-formed byte
// sequences. An ill-formed sequence consumes its maximal subpart: the longest prefix
// that could still have begun a valid sequence, or one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  // The caller must make sure that i is inside s; there is no check here.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // The range allowed for the next continuation byte. Only the second byte of a sequence is ever
  // held to a narrower one, set below from the lead byte; this is how overlong forms and
  // surrogates are refused before they are assembled.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // Reached by stray continuation bytes 0x80 to 0xBF, by 0xC0 and 0xC1, which could only begin
    // overlong forms, and by 0xF5 and above, which would lie beyond U+10FFFF.
    return {kReplacement, 1, false};
  }
  std::size_t k = 1;
  // Each round adds six bits. E2 82 AC starts with cp 0x02, becomes 0x82 and then 0x20AC, with
  // length 3. The byte that fails a test is not consumed: E2 82 41 gives an invalid result of
  // length 2, and the 41 is then decoded by itself as "A".
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {kReplacement, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {kReplacement, k, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, k, true};
}

// Calls f(code_point, byte_offset, byte_length) for each code point.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    f(d.code_point, i, d.length);
    // The length is at least 1 even for ill-formed input, so the loop always ends.
    i += d.length;
  }
}

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

// Python's full case mappings that are longer than one code point (SpecialCasing's
// unconditional entries as Python applies them). Generated from CPython's str.upper()
// and str.title(); every other code point maps through utf8proc's simple mapping.
// The only such lower-case mapping is U+0130, handled in py_lower.
struct SpecialCase {
  char32_t code_point;
  std::array<char32_t, 3> mapping;  // 0-terminated when shorter than three
};
// Entries must stay in ascending order of code_point, because find_special bisects the table and
// could miss one that is out of place. U+00DF, for example, maps to 0053 0053, "SS", and the
// unused third element is zero.
constexpr SpecialCase kUpperFull[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552}}, {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}}, {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}},
    {0x1F50, {0x03A5, 0x0313}}, {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}}, {0x1F81, {0x1F09, 0x0399}}, {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}}, {0x1F84, {0x1F0C, 0x0399}}, {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}}, {0x1F87, {0x1F0F, 0x0399}}, {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}}, {0x1F8A, {0x1F0A, 0x0399}}, {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}}, {0x1F8D, {0x1F0D, 0x0399}}, {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}}, {0x1F90, {0x1F28, 0x0399}}, {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}}, {0x1F93, {0x1F2B, 0x0399}}, {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}}, {0x1F96, {0x1F2E, 0x0399}}, {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}}, {0x1F99, {0x1F29, 0x0399}}, {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}}, {0x1F9C, {0x1F2C, 0x0399}}, {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}}, {0x1F9F, {0x1F2F, 0x0399}}, {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}}, {0x1FA2, {0x1F6A, 0x0399}}, {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}}, {0x1FA5, {0x1F6D, 0x0399}}, {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}}, {0x1FA8, {0x1F68, 0x0399}}, {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}}, {0x1FAB, {0x1F6B, 0x0399}}, {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}}, {0x1FAE, {0x1F6E, 0x0399}}, {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}}, {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054}}, {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}}, {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}},
    {0xFB17, {0x0544, 0x053D}},
};
// Needs the same ascending order as kUpperFull. It is shorter, since a code point such as U+1F80
// has a single title-case letter and is left to the simple mapping, though its upper case takes
// two. U+00DF gives "Ss" here.
constexpr SpecialCase kTitleFull[] = {
    {0x00DF, {0x0053, 0x0073}}, {0x0149, {0x02BC, 0x004E}}, {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0582}}, {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}}, {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}},
    {0x1F50, {0x03A5, 0x0313}}, {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB2, {0x1FBA, 0x0345}}, {0x1FB4, {0x0386, 0x0345}}, {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0345}}, {0x1FC2, {0x1FCA, 0x0345}}, {0x1FC4, {0x0389, 0x0345}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0345}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}}, {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0345}}, {0x1FF4, {0x038F, 0x0345}}, {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0345}}, {0xFB00, {0x0046, 0x0066}}, {0xFB01, {0x0046, 0x0069}},
    {0xFB02, {0x0046, 0x006C}}, {0xFB03, {0x0046, 0x0066, 0x0069}},
    {0xFB04, {0x0046, 0x0066, 0x006C}}, {0xFB05, {0x0053, 0x0074}}, {0xFB06, {0x0053, 0x0074}},
    {0xFB13, {0x0544, 0x0576}}, {0xFB14, {0x0544, 0x0565}}, {0xFB15, {0x0544, 0x056B}},
    {0xFB16, {0x054E, 0x0576}}, {0xFB17, {0x0544, 0x056D}},
};

// Finds the first entry not below cp, then checks that it is the one asked for. The result points
// into the static table, or is null when cp has no long mapping.
template <std::size_t N>
const SpecialCase* find_special(const SpecialCase (&table)[N], char32_t cp) {
  const auto* end = table + N;
  const auto* it = std::lower_bound(table, end, cp, [](const SpecialCase& e, char32_t c) {
    return e.code_point < c;
  });
  return it != end && it->code_point == cp ? it : nullptr;
}

void append_special(std::u32string& out, const SpecialCase& e) {
  for (char32_t c : e.mapping) {
    if (c == 0) break;
    out.push_back(c);
  }
}

// Code points with the Unicode Cased property beyond the letter categories Lu, Ll
// and Lt (Other_Lowercase and Other_Uppercase), as Python's tables hold them.
constexpr std::pair<char32_t, char32_t> kOtherCased[] = {
    {0xAA, 0xAA},       {0xBA, 0xBA},       {0x2B0, 0x2B8},     {0x2C0, 0x2C1},
    {0x2E0, 0x2E4},     {0x345, 0x345},     {0x37A, 0x37A},     {0x1D2C, 0x1D6A},
    {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},
    {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},
    {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

bool is_cased(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  // The ranges ascend, so the first one that starts above cp settles the answer. U+00B2 passes the
  // range at 0xAA, meets the one that starts at 0xBA and is reported as not cased. A new range has
  // to go in its sorted place.
  for (const auto& [lo, hi] : kOtherCased) {
    if (cp < lo) return false;
    if (cp <= hi) return true;
  }
  return false;
}

// Unicode Case_Ignorable: the mark, format and modifier categories plus the
// Word_Break classes MidLetter, MidNumLet and Single_Quote.
bool is_case_ignorable(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Capital sigma lowers to final sigma when a cased letter precedes it and none
// follows it (case-ignorable characters skipped on both sides).
char32_t lower_sigma(const std::u32string& s, std::size_t i) {
  // Both scans read the source text, not the lowered output. A character that is both ignorable
  // and cased, such as U+02B0, is skipped, because ignorable is tested first. A sigma that ends a
  // word before a full stop becomes U+03C2, since the stop is skipped and the end of the text
  // follows; a sigma standing alone stays U+03C3.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(s[j - 1])) --j;
  if (j == 0 || !is_cased(s[j - 1])) return 0x3C3;
  std::size_t k = i + 1;
  while (k < s.size() && is_case_ignorable(s[k])) ++k;
  return k == s.size() || !is_cased(s[k]) ? 0x3C2 : 0x3C3;
}

// Takes the whole string and an index, not one character, because the result for a capital sigma
// depends on its neighbours. U+0130 yields two code points, so the output can be longer than the
// source.
void append_lower(std::u32string& out, const std::u32string& s, std::size_t i) {
  const char32_t c = s[i];
  if (c == 0x130) {
    out.push_back(U'i');
    out.push_back(0x307);
  } else if (c == 0x3A3) {
    out.push_back(lower_sigma(s, i));
  } else {
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
}

void append_title(std::u32string& out, char32_t c) {
  if (const auto* e = find_special(kTitleFull, c)) {
    append_special(out, *e);
  } else {
    out.push_back(static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c))));
  }
}

// Narrower than py_isspace: tab, space and U+001F are white space there but do not end a line
// here.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The characters are a set: order and repeats do not matter, and an empty one drops nothing. An
// ill-formed byte in chars becomes U+FFFD and therefore matches ill-formed sequences in the text
// as well.
std::u32string code_point_set(std::string_view chars) { return to_u32(chars); }

bool in_set(const std::u32string& set, char32_t cp) {
  return set.find(cp) != std::u32string::npos;
}

// text without the code points matching `drop` at the chosen ends.
template <typename Pred>
std::string strip_impl(std::string_view text, bool left, bool right, Pred drop) {
  // One forward pass serves both ends. With spaces dropped, "  a b " sets first_kept to 2 and
  // kept_end to 5, so the inner space stays and the result is "a b".
  std::size_t first_kept = std::string_view::npos, kept_end = 0;
  for_each_code_point(text, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (drop(cp)) return;
    if (first_kept == std::string_view::npos) first_kept = at;
    kept_end = at + len;
  });
  // Nothing was kept, so the result is empty, even when only one end was to be stripped.
  if (first_kept == std::string_view::npos) return {};
  const std::size_t begin = left ? first_kept : 0;
  const std::size_t end = right ? kept_end : text.size();
  return std::string(text.substr(begin, end - begin));
}

// Writes the digits from the highest down: prefix x, 0x9B and 2 digits shift by 4 and then 0,
// giving \x9b. The caller picks a digit count wide enough for cp, as higher bits would be lost.
std::string hex_escape(char prefix, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  return out;
}

}  // namespace

// ---- case mapping --------------------------------------------------------------

std::string py_lower(std::string_view text) {
  // ASCII lowers byte by byte in Python too; statuses and names mostly are ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::u32string s = to_u32(text);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) append_lower(out, s, i);
  return to_utf8(out);
}

std::string py_upper(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
    // The long mappings have to be tried first, since the simple mapping can only ever return one
    // code point.
    if (const auto* e = find_special(kUpperFull, c)) {
      append_special(out, *e);
    } else {
      out.push_back(static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    }
  });
  return to_utf8(out);
}

std::string py_title(std::string_view text) {
  // A character after a cased one is lowered, any other is title-cased; so "they're"
  // becomes "They'Re" and "api-server" becomes "Api-Server", as in Python.
  const std::u32string s = to_u32(text);
  std::u32string out;
  out.reserve(s.size());
  bool previous_cased = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (previous_cased) {
      append_lower(out, s, i);
    } else {
      append_title(out, s[i]);
    }
    // Judged on the source character, not on what was written, so a mapping to several code points
    // does not disturb the state. A digit, a space or an apostrophe resets it, and the next letter
    // is title-cased.
    previous_cased = is_cased(s[i]);
  }
  return to_utf8(out);
}

// ---- character classes ---------------------------------------------------------

bool py_isspace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces. The zero width space U+200B lies just outside it and is not
      // white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool py_isprintable(char32_t cp) {
  // The space belongs to category Zs, which is refused below, so it has to be let through first.
  // Other Zs characters, such as U+00A0, are not printable.
  if (cp == ' ') return true;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

bool py_isalpha(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool py_isalnum(char32_t cp) {
  if (py_isalpha(cp)) return true;
  // Wider than py_isdecimal: superscript two (No) and the Roman numeral U+2160 (Nl) are
  // alphanumeric here but are not decimal digits.
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool py_isdecimal(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_ND; }

// ---- strip and split -----------------------------------------------------------

namespace {

// The ASCII characters Python counts as white space.
bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// White space stripped when the kept text starts and ends with ASCII characters
// (what lies outside them is then ASCII white space): byte by byte, without
// decoding. nullopt when an end is not ASCII; the full rule decides then.
std::optional<std::string> strip_ascii_ends(std::string_view text, bool left, bool right) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    // A byte of 0x80 or above may belong to a white space character such as U+00A0, written C2 A0,
    // which this byte test cannot recognise. If the text was all ASCII white space, begin has
    // reached end and the result is simply empty.
    if (begin < end && static_cast<unsigned char>(text[begin]) >= 0x80) return std::nullopt;
  }
  if (right) {
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    if (end > begin && static_cast<unsigned char>(text[end - 1]) >= 0x80) return std::nullopt;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string strip_space(std::string_view text, bool left, bool right) {
  if (std::optional<std::string> stripped = strip_ascii_ends(text, left, right)) return std::move(*stripped);
  // Starts again from the untouched text; whatever the quick path had skipped is passed over once
  // more by the full rule.
  return strip_impl(text, left, right, py_isspace);
}

}  // namespace

std::string py_strip(std::string_view text) { return strip_space(text, true, true); }
std::string py_lstrip(std::string_view text) { return strip_space(text, true, false); }
std::string py_rstrip(std::string_view text) { return strip_space(text, false, true); }

// chars names single characters, not a prefix or suffix: "abcba" stripped of "ab" leaves "c".
std::string py_strip_chars(std::string_view text, std::string_view chars) {
  const auto set = code_point_set(chars);
  return strip_impl(text, true, true, [&](char32_t c) { return in_set(set, c); });
}
std::string py_lstrip_chars(std::string_view text, std::string_view chars) {
  const auto set = code_point_set(chars);
  return strip_impl(text, true, false, [&](char32_t c) { return in_set(set, c); });
}
std::string py_rstrip_chars(std::string_view text, std::string_view chars) {
  const auto set = code_point_set(chars);
  return strip_impl(text, false, true, [&](char32_t c) { return in_set(set, c); });
}

std::string dash_other_runs(std::string_view text, std::string_view keep) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    // Works on bytes. Upper-case letters are not kept, and the bytes of a non-ASCII character
    // count as others, so such a character joins the surrounding run. With "_" in keep, "My
    // App_1" becomes "-y-pp_1": a run at the start leaves its dash too, and so would one at the
    // end.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || keep.find(c) != std::string_view::npos;
    if (kept) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

std::vector<std::string> py_split_ws(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool in_word = false;
  // Driven by the change between space and word: start marks where the current word began, and the
  // word is stored when the first space after it arrives. Runs of white space, also at the ends,
  // therefore never give empty parts. Both loops below share this step, and is_ascii_space agrees
  // with py_isspace below 0x80.
  auto step = [&](bool space, std::size_t at) {
    if (space && in_word) {
      parts.emplace_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  };
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII: byte by byte, without decoding
    for (std::size_t at = 0; at < text.size(); ++at) step(is_ascii_space(text[at]), at);
  } else {
    for_each_code_point(text, [&](char32_t cp, std::size_t at, std::size_t) { step(py_isspace(cp), at); });
  }
  // A word that touches the end of the text has no space after it to store it.
  if (in_word) parts.emplace_back(text.substr(start));
  return parts;
}

std::vector<std::string> py_split(std::string_view text, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A negative maxsplit sets no limit, and 0 leaves the text whole. "a,b,c" split at "," with
  // maxsplit 1 gives "a" and "b,c".
  while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  // The remainder is stored even when it is empty, so there is always at least one part: empty
  // text gives one empty string, and "a," gives "a" and an empty string.
  parts.emplace_back(text.substr(start));
  return parts;
}

std::vector<std::string> py_splitlines(std::string_view text, bool keepends) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (!is_line_break(d.code_point)) {
      i += d.length;
      continue;
    }
    std::size_t eol = i + d.length;
    // CR LF is a single break. Without this step "a\r\nb" would give an extra empty line between
    // "a" and "b".
    if (d.code_point == '\r' && eol < text.size() && text[eol] == '\n') ++eol;
    lines.emplace_back(text.substr(start, (keepends ? eol : i) - start));
    start = i = eol;
  }
  // Only a last line without a break is left over here. "a\n" gives just "a", and empty text gives
  // no lines at all, unlike py_split.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, which has been written already. "a\r\r\nb" therefore becomes
      // "a\n\nb", one newline for the lone CR and one for the pair. Going by bytes is enough,
      // since CR never occurs inside a multi-byte sequence.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- encodings -----------------------------------------------------------------

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) {
      // Same lead byte range that decode_at accepts; anything else could not have begun a
      // sequence.
      const bool starts = lead >= 0xC2 && lead <= 0xF4;
      if (!starts) return Utf8Fault{i, "invalid start byte"};
      // The lead byte was good, so what matters is where the sequence broke off. E2 82 at the end
      // of the input has length 2 and reaches the end, so data is missing; in E2 28 the length is
      // 1 and a byte still follows, so that byte is the fault. The offset reported is that of the
      // lead byte in either case.
      if (i + d.length >= bytes.size()) return Utf8Fault{i, "unexpected end of data"};
      return Utf8Fault{i, "invalid continuation byte"};
    }
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes).has_value(); }

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      // One U+FFFD stands for one consumed sequence, not for one byte: E2 82 41 becomes U+FFFD
      // followed by "A".
      append_utf8(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each byte is the code point of the same number, so E9 becomes C3 A9. The cast matters where
  // char is signed: a byte from 0x80 up would otherwise widen to a huge value, and append_utf8
  // would write U+FFFD.
  for (char b : bytes) append_utf8(out, static_cast<unsigned char>(b));
  return out;
}

// Makes an index mean a code point. The way back through to_utf8 restores well-formed text
// exactly, but an ill-formed sequence has become U+FFFD.
std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for_each_code_point(utf8, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values beyond U+10FFFF cannot be written as UTF-8.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // The lead byte carries the top three bits and each later byte six more: U+1F600 is written F0
    // 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Counts code points, not bytes or visible characters; an ill-formed sequence counts as one.
std::size_t py_len(std::string_view utf8) {
  std::size_t n = 0;
  for_each_code_point(utf8, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

std::string py_prefix(std::string_view utf8, std::size_t code_points) {
  return py_slice(utf8, 0, code_points);
}

std::string py_slice(std::string_view utf8, std::size_t start, std::size_t end) {
  if (start >= end) return {};
  // Both bounds start out at the end of the text. An end beyond the text then means "to the last
  // character", and a start beyond it gives an empty result.
  std::size_t index = 0, begin = utf8.size(), stop = utf8.size();
  for (std::size_t i = 0; i < utf8.size();) {
    // Turns code point positions into byte offsets. For C3 A9 61 62 with start 1 and end 2, begin
    // becomes 2 and stop becomes 3, which leaves 61. The scan stops at end, so the rest of a long
    // text is not decoded.
    if (index == start) begin = i;
    if (index == end) {
      stop = i;
      break;
    }
    i += decode_at(utf8, i).length;
    ++index;
  }
  if (begin >= stop) return {};
  return std::string(utf8.substr(begin, stop - begin));
}

// ---- repr ----------------------------------------------------------------------

std::string py_repr(std::string_view utf8) {
  const std::u32string s = to_u32(utf8);
  const bool has_single = s.find(U'\'') != std::u32string::npos;
  const bool has_double = s.find(U'"') != std::u32string::npos;
  // Single quotes are the rule; double quotes are used only when they spare an escape, as for the
  // text it's. When both kinds occur, single quotes enclose the text and those inside it get a
  // backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : s) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      // Must come after the tests for tab, newline and carriage return, which are below 0x20 too
      // but have short escapes of their own.
      out += hex_escape('x', c, 2);
    } else if (c < 0x7F || py_isprintable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      out += hex_escape('x', c, 2);
    } else if (c <= 0xFFFF) {
      out += hex_escape('u', c, 4);
    } else {
      out += hex_escape('U', c, 8);
    }
  }
  out += quote;
  return out;
}

std::string py_float_str(double value) {
  // Taken out before the layout below, which needs digits and an exponent to work on. The sign of
  // a nan is not shown.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, laid out by Python's repr rule: positional notation
  // while the decimal exponent lies in [-4, 16), scientific with a two-digit
  // exponent otherwise.
  char buf[64];
  // Called without a precision, to_chars gives the fewest digits that read back as the same
  // double, so 1234.5 arrives as 1.2345e+03.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  std::string out;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus has to be stepped over first.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // The number of digits that stand before the decimal point. For 1234.5 the digits are 12345 and
  // the exponent is 3, so decpt is 4 and the last branch writes 1234, a point and 5.
  const int decpt = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());
  // 0.0001 has exponent -4 and decpt -3, so it stays positional; 0.00001 has decpt -4 and becomes
  // 1e-05. At the upper end 1e15 has decpt 16 and is written out in full, while 1e16 has decpt 17
  // and becomes 1e+16.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (decpt <= 0) {
    // The zeros between the point and the first digit: 0.05 has the digit 5 and decpt -1, which
    // adds one zero.
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    // A whole number is filled up with zeros and keeps ".0" to show that it is a float: 1500 has
    // the digits 15 and decpt 4 and gives 1500.0. Zero comes through here as well, as 0.0.
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

// ---- control characters --------------------------------------------------------

namespace {

// Whether valid UTF-8 text holds nothing strip_control removes: no C0 control but
// tab and newline, no ESC or DEL, and no C1 control (U+0080 to U+009F, written
// 0xC2 0x80 to 0xC2 0x9F).
bool has_no_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\n' && byte != '\t') return false;
    if (byte == 0x7F) return false;
    // In valid text 0xC2 is a lead byte and the byte after it is at least 0x80, so the upper bound
    // alone is enough. C2 A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

std::string strip_control(std::string_view text) {
  // Most text shown has nothing to strip.
  if (has_no_controls(text) && is_valid_utf8(text)) return std::string(text);
  // Ill-formed text comes this way even without controls, so the result is well-formed in either
  // case. Working on code points lets a C1 control be matched as one value.
  const std::u32string s = to_u32(text);
  std::u32string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (c != 0x1B) {
      const bool control = (c < 0x20 && c != U'\n' && c != U'\t') || (c >= 0x7F && c <= 0x9F);
      if (!control) out.push_back(c);
      ++i;
      continue;
    }
    ++i;  // ESC
    // An ESC that ends the text is dropped.
    if (i >= n) break;
    // The order of the branches matters: the bracket and the letters that open a string also lie
    // in 0x30 to 0x7E, so the last branch would take them for two-character sequences and leave
    // their contents in the output.
    const char32_t kind = s[i];
    if (kind == U'[') {
      // CSI: parameter bytes, intermediate bytes, one final byte. Anything else
      // ends the sequence early and is read as ordinary text.
      ++i;
      while (i < n && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
      while (i < n && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
      // ESC [ 3 1 m is consumed whole, with m as the final byte. If the next character cannot be a
      // final byte, it is left in place for the outer loop.
      if (i < n && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
    } else if (kind == U']' || kind == U'P' || kind == U'X' || kind == U'^' || kind == U'_') {
      // OSC, DCS, SOS, PM, APC: a string up to BEL or the string terminator. An
      // unterminated string runs to the end, as a terminal would swallow it.
      ++i;
      while (i < n) {
        if (s[i] == 0x07 || s[i] == 0x9C) {
          ++i;
          break;
        }
        if (s[i] == 0x1B) {
          // ESC and a backslash form the string terminator and are consumed together. With any
          // other ESC, i stays on it, so that the outer loop reads it as the start of a sequence.
          if (i + 1 < n && s[i + 1] == U'\\') i += 2;
          break;  // any other ESC starts a new sequence
        }
        ++i;
      }
    } else if (kind >= 0x20 && kind <= 0x2F) {
      // nF: intermediate bytes then a final byte (character-set selection and such).
      while (i < n && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
      // ESC ( B is removed whole: the parenthesis is the intermediate byte and B the final one.
      if (i < n && s[i] >= 0x30 && s[i] <= 0x7E) ++i;
    } else if (kind >= 0x30 && kind <= 0x7E) {
      ++i;  // two-character sequence
    }
    // An ESC before a control or non-ASCII character is dropped on its own.
  }
  return to_utf8(out);
}

// ---- small helpers -------------------------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr shortens itself to what the text holds, so a prefix longer than the text compares
  // unequal without a size check.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size has to be compared first: the subtraction is unsigned and would wrap round for a
  // suffix longer than the text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from matches before, between and after the characters: "ab" with "-" gives "-a-b-".
  // Stepping by code points keeps to from landing inside a multi-byte character.
  if (from.empty()) {
    out += to;
    for_each_code_point(text, [&](char32_t, std::size_t at, std::size_t len) {
      out += text.substr(at, len);
      out += to;
    });
    return out;
  }
  std::size_t start = 0;
  // The search goes on behind each match in the source, so matches do not overlap and inserted
  // text is not searched again. Replacing "aa" by "b" in "aaa" gives "ba".
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;) {
    out += text.substr(start, at - start);
    out += to;
    start = at + from.size();
  }
  out += text.substr(start);
  return out;
}

namespace {

// The white space int() strips: str.isspace() less the four ASCII separators
// U+001C..U+001F, which int() refuses.
bool int_strips(char32_t c) { return py_isspace(c) && (c < 0x1C || c > 0x1F); }

std::u32string strip_for_int(std::string_view text) {
  std::u32string chars = to_u32(text);
  std::size_t end = chars.size();
  while (end > 0 && int_strips(chars[end - 1])) --end;
  std::size_t start = 0;
  while (start < end && int_strips(chars[start])) ++start;
  // Empty when the text held nothing but white space; py_int_is_zero then reports no integer.
  return chars.substr(start, end - start);
}

}  // namespace

// Decides from the digits alone and never builds the number, so a long one cannot overflow. "-0_0"
// gives true, "+10" false, and "1__0" nullopt because it is no integer.
std::optional<bool> py_int_is_zero(std::string_view text) {
  const std::u32string chars = strip_for_int(text);
  std::size_t i = 0;
  if (i < chars.size() && (chars[i] == U'+' || chars[i] == U'-')) ++i;
  // Nothing is left after the optional sign: the text was empty, blank or just a sign.
  if (i == chars.size()) return std::nullopt;
  bool zero = true;
  bool previous_digit = false;
  for (; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'_') {
      // An underscore has to stand between two digits, which rules out one at the start, one at
      // the end and two in a row.
      if (!previous_digit || i + 1 == chars.size()) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (!py_isdecimal(c)) return std::nullopt;
    // Decimal digits come in runs of whole blocks of ten, each starting at its zero.
    char32_t before = 0;
    while (py_isdecimal(c - before - 1)) ++before;
    // before counts the decimal digits directly below c, so its remainder by ten is the value of
    // c. "5" has five below it. U+1D7D8, a zero in the middle of several adjoining blocks, has ten
    // and still counts as zero. The loop goes on after a non-zero digit, because a later character
    // can still make the text no integer.
    if (before % 10 != 0) zero = false;
    previous_digit = true;
  }
  return zero;
}

std::string strip_url_credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Text without "://" is not read as a URL and comes back unchanged.
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_begin = scheme_end + 3;
  // The first slash bounds the search for "@", so that one in the path is not taken for the end of
  // the credentials.
  std::size_t authority_end = url.find('/', authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::size_t host_begin = authority_begin;
  if (std::size_t at = url.substr(0, authority_end).rfind('@'); at != std::string_view::npos && at >= authority_begin)
    host_begin = at + 1;
  std::string out(url.substr(0, authority_begin));
  std::string_view rest = url.substr(host_begin);
  // The query and the fragment are cut off along with the credentials. If there is neither, the
  // search gives npos and the whole rest is kept.
  out += rest.substr(0, rest.find_first_of("?#"));
  return out;
}

std::string clean_text(std::string_view text) {
  if (is_valid_utf8(text)) return strip_control(text);
  // Ill-formed sequences become U+FFFD before controls are looked for; valid text is spared that
  // extra copy.
  return strip_control(decode_utf8_replace(text));
}

std::string escape_markup(std::string_view raw) {
  // Cleaned first: escaping the bracket of an escape sequence would keep the
  // sequence from being recognised and removed later.
  const std::string cleaned = clean_text(raw);
  const std::string_view text = cleaned;
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] == '\\') {
      std::size_t j = i;
      while (j < n && text[j] == '\\') ++j;
      const std::size_t count = j - i;
      // Backslashes matter only where they could act on a bracket. Before "[" the run is doubled,
      // and the bracket then gets a backslash of its own, so \[ becomes \\\[. At the end it is
      // doubled because markup appended later may begin with a bracket. Elsewhere, as in a\b, it
      // stays as it is.
      out.append((j == n || text[j] == '[') ? 2 * count : count, '\\');
      i = j;
      continue;
    }
    if (text[i] == '[') {
      out += "\\[";
    } else {
      out += text[i];
    }
    ++i;
  }
  return out;
}

}  // namespace trelbo::core
