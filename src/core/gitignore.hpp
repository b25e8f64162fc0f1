#pragma once
// Gitignore patterns over an explicit list of lines, matched against paths
// relative to a root.
//
// Each line follows git's gitignore format: blank lines and lines beginning with
// "#" are no patterns, trailing blanks are dropped unless escaped, "!" negates,
// a trailing "/" limits a pattern to directories, a pattern without an inner "/"
// matches a name at any depth, otherwise it is anchored at the root, and the
// glob itself is git's wildmatch ("*" and "?" stay inside one component, "**"
// spans components, "[...]" sets with ranges and [:classes:], "\" escapes).
//
// A path is excluded by the last pattern that matches it or one of its parent
// directories. Directories are passed with a trailing "/"; a path without one is
// taken as a file, so a directory-only pattern matches the entries below such a
// directory but not its own bare path.
//
// A line that cannot be a pattern (a trailing lone "\", nothing left after "!" or
// "/") is passed over on its own: the other lines keep working.
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

// git's wildmatch of a whole text; with `pathname`, "*", "?" and sets never match
// "/" and only "**" between separators spans directories.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname = true);

class GitignoreMatcher {
 public:
  GitignoreMatcher() = default;
  explicit GitignoreMatcher(const std::vector<std::string>& lines);

  // True when the last pattern matching rel_path (or a parent directory of it)
  // excludes it. rel_path uses "/" separators; a trailing "/" marks a directory.
  bool matches(std::string_view rel_path) const;
  // No usable pattern at all.
  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool directory_only = false;
    bool basename_only = false;  // no inner "/": matched against each name alone
  };
  static bool parse(std::string_view line, Pattern& out);
  static bool matches_one(const Pattern& pattern, std::string_view path, std::string_view name,
                          bool is_directory);

  std::vector<Pattern> patterns_;
};

}  // namespace trelbo::core
