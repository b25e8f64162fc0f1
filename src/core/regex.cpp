#include "core/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/text.hpp"

namespace trelbo::core {
namespace {

// Python's \s beyond PCRE2's UCP set (Unicode Z plus \t \n \v \f \r).
constexpr std::string_view kExtraSpace = "\\x1c-\\x1f\\x85";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pattern PCRE2 compiles, and for each of its bytes the offset in the pattern
// the caller wrote, so compile errors point at the caller's text.
struct Translated {
  std::string text;
  std::vector<std::size_t> origin;

  void emit(std::string_view piece, std::size_t at) {
    text += piece;
    origin.insert(origin.end(), piece.size(), at);
  }
};

Translated translate(std::string_view p, bool verbose) {
  Translated out;
  out.text.reserve(p.size() + 16);
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Z') {
        out.emit("\\z", i);
        i += 2;
      } else if (e == 's') {
        // The extra ranges go first so that a "-" after \s still follows \s.
        if (!in_class) out.emit("[", i);
        out.emit(kExtraSpace, i);
        out.emit("\\s", i);
        if (!in_class) out.emit("]", i);
        i += 2;
      } else if (e == 'S' && !in_class) {
        // Inside a class \S keeps PCRE2's meaning: a negated set cannot be spliced in.
        out.emit("[^", i);
        out.emit(kExtraSpace, i);
        out.emit("\\s]", i);
        i += 2;
      } else if ((e == 'u' || e == 'U') && i + (e == 'u' ? 6 : 10) <= p.size() &&
                 std::all_of(p.begin() + i + 2, p.begin() + i + (e == 'u' ? 6 : 10), is_hex)) {
        const std::size_t digits = e == 'u' ? 4 : 8;
        out.emit("\\x{", i);
        out.emit(p.substr(i + 2, digits), i);
        out.emit("}", i);
        i += 2 + digits;
      } else {
        out.emit(p.substr(i, 2), i);
        i += 2;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.emit(p.substr(i, 1), i);
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading ] is a literal
      out.emit(p.substr(i, j - i), i);
      i = j;
      continue;
    }
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      // Python reads x{,n} as x{0,n}; PCRE2 10.42 would take it literally.
      std::size_t j = i + 2;
      while (j < p.size() && is_digit(p[j])) ++j;
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        out.emit("{0", i);
        out.emit(p.substr(i + 1, j - i), i + 1);
        i = j + 1;
        continue;
      }
    }
    if (c == '#' && verbose) {
      std::size_t j = p.find('\n', i);
      if (j == std::string_view::npos) j = p.size();
      out.emit(p.substr(i, j - i), i);
      i = j;
      continue;
    }
    out.emit(p.substr(i, 1), i);
    ++i;
  }
  return out;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::atomic<std::uint64_t> next_id{1};

// Ids of the patterns whose last match call on this thread hit a limit. Ids are
// never reused, so a pattern that is gone leaves at most a harmless stale entry.
thread_local std::vector<std::uint64_t> limit_hits;

void record_limit(std::uint64_t id, bool hit) {
  const auto it = std::find(limit_hits.begin(), limit_hits.end(), id);
  if (hit && it == limit_hits.end()) {
    limit_hits.push_back(id);
  } else if (!hit && it != limit_hits.end()) {
    limit_hits.erase(it);
  }
}

bool is_limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_CALLOUT;
}

// The step counter of one pcre2_match call under a total_step_limit or a deadline.
// The pattern is compiled with automatic callouts, so this runs before every item
// it enters; the clock is read on the first step and every CLOCK_STEPS after it.
constexpr unsigned CLOCK_STEPS = 4096;

struct StepBudget {
  std::uint64_t left;  // steps; unlimited when there is no total_step_limit
  std::optional<std::chrono::steady_clock::time_point> deadline;
  unsigned until_clock = 0;
  bool timed_out = false;
};

int count_step(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<StepBudget*>(data);
  if (budget->left == 0) return PCRE2_ERROR_CALLOUT;
  --budget->left;
  if (budget->deadline && budget->until_clock-- == 0) {
    budget->until_clock = CLOCK_STEPS;
    if (std::chrono::steady_clock::now() >= *budget->deadline) {
      budget->timed_out = true;
      return PCRE2_ERROR_CALLOUT;
    }
  }
  return 0;
}

bool is_utf_error(int rc) {
  return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) ||
         rc == PCRE2_ERROR_BADUTFOFFSET;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  // Read-only once built, so every thread may pass it to pcre2_match at once.
  pcre2_match_context* context = nullptr;
  std::uint64_t id = next_id.fetch_add(1);
  std::uint32_t captures = 0;
  std::uint64_t total_step_limit = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }

  // One pcre2_match call. rc as PCRE2 answers it; limit and UTF failures are noted
  // in status (when given) and in the thread's limit record.
  int run(std::string_view subject, std::size_t start, std::uint32_t options,
          pcre2_match_data* data, MatchStatus* status) const {
    int rc = 0;
    bool timed_out = false;
    if (total_step_limit == 0 && !deadline) {
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, data, context);
    } else {
      // The counter belongs to this call: the shared context stays untouched, so
      // threads matching with one pattern keep separate budgets.
      StepBudget budget{total_step_limit > 0 ? total_step_limit : UINT64_MAX, deadline};
      pcre2_match_context* own = pcre2_match_context_copy(context);
      pcre2_set_callout(own, count_step, &budget);
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, data, own);
      pcre2_match_context_free(own);
      timed_out = budget.timed_out;
    }
    if (status) {
      status->hit_limit = status->hit_limit || is_limit_error(rc);
      status->timed_out = status->timed_out || timed_out;
      status->invalid_subject = status->invalid_subject || is_utf_error(rc);
    }
    return rc;
  }

  RegexMatch make_match(std::string_view subject, pcre2_match_data* data) const {
    RegexMatch m;
    m.subject = subject;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    m.groups.resize(captures + 1);
    for (std::uint32_t g = 0; g <= captures && g < pairs; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) continue;
      m.groups[g] = {ov[2 * g], ov[2 * g + 1], true};
    }
    return m;
  }

  std::optional<RegexMatch> once(std::string_view subject, std::size_t start,
                                 std::uint32_t options, MatchStatus* status) const {
    MatchStatus local;
    MatchStatus* st = status ? status : &local;
    *st = {};
    MatchData data(code);
    const int rc = run(subject, std::min(start, subject.size()), options, data.data, st);
    record_limit(id, st->hit_limit);
    if (rc < 0) return std::nullopt;
    return make_match(subject, data.data);
  }
};

std::string_view RegexMatch::group(std::size_t index) const {
  if (!has(index)) return {};
  const Group& g = groups[index];
  return subject.substr(g.begin, g.end - g.begin);
}

Regex::Regex(std::string_view pattern, RegexFlags flags, RegexLimits limits)
    : pattern_(pattern), compiled_(std::make_shared<Compiled>()) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (flags.ignore_case) options |= PCRE2_CASELESS;
  if (flags.multiline) options |= PCRE2_MULTILINE;
  if (flags.dotall) options |= PCRE2_DOTALL;
  if (flags.verbose) options |= PCRE2_EXTENDED;
  if (limits.total_step_limit > 0 || limits.deadline) options |= PCRE2_AUTO_CALLOUT;

  const Translated t = translate(pattern, flags.verbose);
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  // Python's "." and "$" know only "\n" as a line end, whatever PCRE2 was built with.
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.text.data()), t.text.size(),
                                  options, &error, &offset, cc);
  pcre2_compile_context_free(cc);
  if (!compiled_->code) {
    const std::size_t at = offset < t.origin.size() ? t.origin[offset] : pattern.size();
    throw RegexError(pcre2_message(error) + " at position " + std::to_string(at));
  }
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &compiled_->captures);
  compiled_->total_step_limit = limits.total_step_limit;
  compiled_->deadline = limits.deadline;

  compiled_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(compiled_->context, limits.match_limit);
  pcre2_set_depth_limit(compiled_->context, limits.depth_limit);
  pcre2_set_heap_limit(compiled_->context, limits.heap_limit_kib);
}

std::optional<Regex> Regex::try_compile(std::string_view pattern, RegexFlags flags,
                                        RegexLimits limits, std::string* error) {
  try {
    return Regex(pattern, flags, limits);
  } catch (const RegexError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return search(subject, start, nullptr);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start,
                                        MatchStatus* status) const {
  return compiled_->once(subject, start, 0, status);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t start) const {
  return match(subject, start, nullptr);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t start,
                                       MatchStatus* status) const {
  return compiled_->once(subject, start, PCRE2_ANCHORED, status);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  return fullmatch(subject, nullptr);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject, MatchStatus* status) const {
  return compiled_->once(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, status);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject, MatchStatus* status) const {
  MatchStatus local;
  MatchStatus* st = status ? status : &local;
  *st = {};
  std::vector<RegexMatch> matches;
  if (!is_valid_utf8(subject)) {
    st->invalid_subject = true;
    record_limit(compiled_->id, false);
    return matches;
  }
  // Validated once here, so the calls below skip PCRE2's own check of the subject.
  MatchData data(compiled_->code);
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // After an empty match the next one may start at the same place only if it is
    // not empty there; PCRE2 then moves on by whole code points, as Python does.
    const std::uint32_t options = PCRE2_NO_UTF_CHECK | (after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    const int rc = compiled_->run(subject, pos, options, data.data, st);
    if (rc < 0) break;
    RegexMatch m = compiled_->make_match(subject, data.data);
    const std::size_t begin = m.groups[0].begin, end = m.groups[0].end;
    matches.push_back(std::move(m));
    if (end < pos) break;  // cannot happen without \K tricks; never loop
    after_empty = begin == end;
    pos = end;
  }
  record_limit(compiled_->id, st->hit_limit);
  return matches;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement,
                               MatchStatus* status) const {
  const auto matches = find_all(subject, status);
  std::string out;
  std::size_t last = 0;
  for (const auto& m : matches) {
    out += subject.substr(last, m.begin() - last);
    out += replacement;
    last = m.end();
  }
  out += subject.substr(last);
  return out;
}

bool Regex::hit_limit() const {
  return std::find(limit_hits.begin(), limit_hits.end(), compiled_->id) != limit_hits.end();
}

std::size_t Regex::group_count() const { return compiled_->captures; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const std::string key(name);
  const int n = pcre2_substring_number_from_name(compiled_->code,
                                                 reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace trelbo::core
