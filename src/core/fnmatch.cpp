#include "core/fnmatch.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstdint>

namespace trelbo::core {
namespace {

// The characters of text: each well-formed UTF-8 sequence is one code point, and
// every other byte stands for itself as a lone surrogate (U+DC80 to U+DCFF), as
// Python's surrogateescape decodes it, so two different names never read alike.
std::u32string characters(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > 1 && i + length <= text.size() && is_valid_utf8(text.substr(i, length))) {
      char32_t code_point = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      out.push_back(code_point);
      i += length;
    } else {
      out.push_back(0xDC00 + lead);
      ++i;
    }
  }
  return out;
}

// os.path.normcase: only Windows folds.
std::string normcase(std::string_view text) {
#ifdef _WIN32
  std::string folded = py_lower(text);
  std::replace(folded.begin(), folded.end(), '/', '\\');
  return folded;
#else
  return std::string(text);
#endif
}

}  // namespace

bool FnmatchPattern::Token::accepts(char32_t c) const {
  switch (kind) {
    case literal:
      return c == ch;
    case any:
      return true;
    case set: {
      const bool in = std::any_of(ranges.begin(), ranges.end(),
                                  [c](const auto& range) { return range.first <= c && c <= range.second; });
      return in != negate;
    }
    case star:
      break;
  }
  return false;
}

FnmatchPattern::FnmatchPattern(std::string_view pattern) {
  const std::string folded = normcase(pattern);
  const std::u32string pat = characters(folded);
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = pat[i++];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Token::star) tokens_.emplace_back(Token::star);
      continue;
    }
    if (c == U'?') {
      tokens_.emplace_back(Token::any);
      continue;
    }
    if (c == U'[') {
      std::size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j < n) {
        Token token(Token::set);
        std::size_t k = i;
        if (pat[k] == U'!') {
          token.negate = true;
          ++k;
        }
        // A "-" between two members makes a range; first or last it is a member.
        while (k < j) {
          if (k + 2 < j && pat[k + 1] == U'-') {
            if (pat[k] <= pat[k + 2]) token.ranges.emplace_back(pat[k], pat[k + 2]);
            k += 3;
          } else {
            token.ranges.emplace_back(pat[k], pat[k]);
            ++k;
          }
        }
        tokens_.push_back(std::move(token));
        i = j + 1;
        continue;
      }
      // No closing bracket: an ordinary character.
    }
    tokens_.emplace_back(Token::literal, c);
  }

  // Literal runs of well-formed UTF-8 sit on character boundaries wherever their
  // bytes occur in a name, so byte search gives the same answer as code points.
  bytes_only_ = is_valid_utf8(folded) &&
                std::all_of(tokens_.begin(), tokens_.end(),
                            [](const Token& t) { return t.kind == Token::literal || t.kind == Token::star; });
  if (!bytes_only_) return;
  starts_with_star_ = !tokens_.empty() && tokens_.front().kind == Token::star;
  ends_with_star_ = !tokens_.empty() && tokens_.back().kind == Token::star;
  std::u32string run;
  for (const Token& token : tokens_) {
    if (token.kind == Token::literal) {
      run.push_back(token.ch);
    } else if (!run.empty()) {
      literal_runs_.push_back(to_utf8(run));
      run.clear();
    }
  }
  if (!run.empty()) literal_runs_.push_back(to_utf8(run));
}

bool FnmatchPattern::matches(std::string_view name) const {
#ifdef _WIN32
  const std::string folded = normcase(name);
  name = folded;
#endif
  return bytes_only_ ? match_bytes(name) : match_code_points(characters(name));
}

bool FnmatchPattern::match_bytes(std::string_view name) const {
  if (tokens_.empty()) return name.empty();
  if (literal_runs_.empty()) return true;  // only "*"
  if (literal_runs_.size() == 1 && !starts_with_star_ && !ends_with_star_) return name == literal_runs_.front();
  std::size_t first = 0;
  std::size_t last = literal_runs_.size();
  std::size_t begin = 0;
  std::size_t end = name.size();
  if (!starts_with_star_) {
    const std::string& head = literal_runs_.front();
    if (!starts_with(name, head)) return false;
    begin = head.size();
    ++first;
  }
  if (!ends_with_star_) {
    const std::string& tail = literal_runs_.back();
    if (end - begin < tail.size() || !ends_with(name, tail)) return false;
    end -= tail.size();
    --last;
  }
  // Between the anchored ends, each run taken at its leftmost place leaves the
  // most room for the runs after it.
  for (std::size_t r = first; r < last; ++r) {
    const std::string& run = literal_runs_[r];
    const std::size_t at = name.substr(0, end).find(run, begin);
    if (at == std::string_view::npos) return false;
    begin = at + run.size();
  }
  return true;
}

// Every token but "*" takes exactly one character, so going back to the latest
// star is enough: the cost stays within the name's length times the pattern's.
bool FnmatchPattern::match_code_points(std::u32string_view name) const {
  std::size_t p = 0, n = 0;
  std::size_t star = SIZE_MAX, mark = 0;
  while (n < name.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::star) {
      star = p++;
      mark = n;
      continue;
    }
    if (p < tokens_.size() && tokens_[p].accepts(name[n])) {
      ++p;
      ++n;
      continue;
    }
    if (star == SIZE_MAX) return false;
    p = star + 1;
    n = ++mark;
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::star) ++p;
  return p == tokens_.size();
}

bool fnmatch(std::string_view name, std::string_view pattern) { return FnmatchPattern(pattern).matches(name); }

}  // namespace trelbo::core
