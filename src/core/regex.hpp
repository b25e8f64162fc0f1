#pragma once
// Regular expressions on PCRE2 with UTF and UCP: \s, \d, \w and \b follow Unicode
// as Python's re does for str patterns. Patterns are compiled once; matching has
// match, depth and heap limits so a hostile pattern or subject cannot hang a hook.
//
// Python syntax PCRE2 lacks is translated when the pattern is compiled: \Z (end of
// text, PCRE2's \z), \uXXXX and \UXXXXXXXX, x{,n}, and \s / \S outside classes and
// \s inside them take Python's white-space set (which adds \x1c-\x1f and \x85 to
// PCRE2's). "$" keeps Python's meaning: the end or before a final "\n".
//
// match_limit counts afresh at every start position a search tries, so on its own
// it does not bound a pattern that is merely quadratic: (?:a|ab)+$ over 20000
// letters stays under it at each position and still runs for seconds. Callers
// that run outside patterns over large subjects also set total_step_limit
// (SEARCH_STEP_BUDGET unless they have a reason of their own), and those with a
// time budget a deadline, which is checked inside one long subject too.
//
// A Regex is immutable once built: copies share the compiled code and any number
// of threads may match with it at once. Subjects must be valid UTF-8; an invalid
// subject (or a start offset inside a character) answers no match.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RegexFlags {
  bool ignore_case = false;  // re.IGNORECASE
  bool multiline = false;    // re.MULTILINE
  bool dotall = false;       // re.DOTALL
  bool verbose = false;      // re.VERBOSE
};

struct RegexLimits {
  unsigned match_limit = 1'000'000;
  unsigned depth_limit = 100'000;  // frames on the heap, bounded by heap_limit_kib
  unsigned heap_limit_kib = 64 * 1024;
  // Cap on the work of one search, match or fullmatch call (for find_all and
  // replace_all: of each match they look for), summed over all the start positions
  // it tries, in pattern items entered. 0: no cap. Setting it costs some speed.
  std::uint64_t total_step_limit = 0;
  // A match call still running at this point of the monotonic clock gives up (the
  // clock is read every few thousand pattern items). None: no deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The total_step_limit of searches that run outside patterns over large subjects
// (the guardrail evaluator, the repository search): about a quarter of a second.
inline constexpr std::uint64_t SEARCH_STEP_BUDGET = 10'000'000;

// How a match call ended, for callers that must tell "no match" from "gave up".
struct MatchStatus {
  bool hit_limit = false;        // a match, depth, heap, step limit or the deadline stopped the search
  bool timed_out = false;        // of those, the deadline
  bool invalid_subject = false;  // the subject was not valid UTF-8
};

// One match: group 0 is the whole match. Offsets are byte offsets into the subject.
struct RegexMatch {
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool matched = false;
  };
  std::string_view subject;
  std::vector<Group> groups;

  std::string_view group(std::size_t index = 0) const;
  bool has(std::size_t index) const { return index < groups.size() && groups[index].matched; }
  std::size_t begin(std::size_t index = 0) const { return groups.at(index).begin; }
  std::size_t end(std::size_t index = 0) const { return groups.at(index).end; }
};

class Regex {
 public:
  // Throws RegexError naming the offset and PCRE2's message for a bad pattern.
  explicit Regex(std::string_view pattern, RegexFlags flags = {}, RegexLimits limits = {});
  // nullopt (and the message in *error when given) for a bad pattern.
  static std::optional<Regex> try_compile(std::string_view pattern, RegexFlags flags = {},
                                          RegexLimits limits = {}, std::string* error = nullptr);

  // re.search: the first match anywhere from start (a byte offset, clipped to the
  // subject; "^" still means the start of the subject, as with Python's pos).
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start,
                                   MatchStatus* status) const;
  // re.match: a match that begins at start.
  std::optional<RegexMatch> match(std::string_view subject, std::size_t start = 0) const;
  std::optional<RegexMatch> match(std::string_view subject, std::size_t start,
                                  MatchStatus* status) const;
  // re.fullmatch: the whole subject. Unlike "$", a trailing newline does not pass.
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  std::optional<RegexMatch> fullmatch(std::string_view subject, MatchStatus* status) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // re.finditer: successive non-overlapping matches. As in Python 3.7+, a match may
  // be empty, but not at the position where the previous empty match ended. A limit
  // hit ends the list early.
  std::vector<RegexMatch> find_all(std::string_view subject, MatchStatus* status = nullptr) const;
  // re.sub with a literal replacement (no group references). When a limit is hit the
  // text after the last replaced match is kept as it was.
  std::string replace_all(std::string_view subject, std::string_view replacement,
                          MatchStatus* status = nullptr) const;
  // True when the last match call made on this thread with this pattern (or a copy
  // of it) stopped on a limit. Such a call answers "no match".
  bool hit_limit() const;

  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const;
  // The number of the group named name, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;

 private:
  struct Compiled;
  std::string pattern_;
  std::shared_ptr<Compiled> compiled_;
};

// re.escape: a backslash before every character that is special in a pattern.
std::string regex_escape(std::string_view text);

}  // namespace trelbo::core
