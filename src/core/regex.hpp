#pragma once
// Regular expressions on PCRE2 with UTF and UCP: \s, \d, \w and \b follow Unicode
// as Python's re does for str patterns. Patterns are compiled once; matching has
// match and depth limits so a hostile pattern or subject cannot hang a hook.
#include <cstddef>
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
  unsigned depth_limit = 10'000;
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

  // re.search: the first match anywhere from start.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // re.match: a match that begins at start.
  std::optional<RegexMatch> match(std::string_view subject, std::size_t start = 0) const;
  // re.fullmatch: the whole subject. Unlike "$", a trailing newline does not pass.
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // re.finditer: successive non-overlapping matches (empty matches advance by one code point).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // re.sub with a literal replacement (no group references).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // True when the last match call stopped on a match or depth limit.
  // Such a call answers "no match".
  bool hit_limit() const;

  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const;

 private:
  struct Compiled;
  std::string pattern_;
  std::shared_ptr<Compiled> compiled_;
};

}  // namespace trelbo::core
