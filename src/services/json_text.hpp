#pragma once
// A JSON configuration file that people and other tools also edit, changed in place
// as text.
//
// The installer adds its rows to files such as `.claude/settings.json` and takes them
// out again. Parsing the file into a value and writing the value back would reflow
// every line the user wrote (indentation, spacing, escapes, comments), so each edit
// here changes only the bytes of the member or element it touches: an insertion
// copies the indentation of its neighbours, and removing what was inserted gives back
// the text that was there before, byte for byte.
//
// The reader accepts strict JSON plus `//` and `/* */` comments (which the JSON files
// of some agents allow) and a leading byte-order mark; comments and the mark are kept
// byte for byte, also around what is inserted or removed, and inserted lines end the
// way the file's own lines do (CR LF or LF).
// Anything else, a trailing comma included, is a parse error: a file that does not
// parse is never rewritten.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace trelbo::services {

using core::Json;

// The text is not a JSON document this reader accepts; what() says where and why.
struct JsonTextError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One step into a document: a member name or an array index.
using JsonStep = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<JsonStep>;

class JsonText {
 public:
  // An empty object ("{}" and a newline); members added to it are indented by two
  // spaces, as json.dumps(indent=2) lays them out.
  JsonText();
  // Parses text; throws JsonTextError.
  explicit JsonText(std::string text);

  const std::string& text() const { return text_; }
  // The document as a value (duplicate member names: the last one counts).
  const Json& value() const { return value_; }
  // The value at path, or nullptr.
  const Json* at(const JsonPath& path) const;

  // Sets member `key` of the object at path: a new member goes after the last one,
  // an existing one has its value replaced where it stands. Throws
  // std::invalid_argument when path does not lead to an object.
  void set_member(const JsonPath& object_path, const std::string& key, const Json& value);
  // Appends an element to the array at path. Throws std::invalid_argument when path
  // does not lead to an array.
  void append(const JsonPath& array_path, const Json& value);
  // Replaces the value at path. Throws std::invalid_argument when there is none.
  void replace(const JsonPath& path, const Json& value);
  // Removes the member or element at path, with its separator; comments around it
  // stay. Throws std::invalid_argument when there is none (the root cannot be
  // removed).
  void erase(const JsonPath& path);
  // Removes every member and element the paths name in one pass over the text, with
  // the result of erasing them one at a time from the last in the text to the
  // first; a path inside another one removed goes with it. Throws
  // std::invalid_argument, removing nothing, when a path leads nowhere.
  void erase_all(const std::vector<JsonPath>& paths);
  // True when the value at path (its text, nested values included) holds a comment.
  bool has_comment(const JsonPath& path) const;
  // How many comments the value at path holds; with_name: for a member, from its
  // name on (what erasing it takes away). 0 when there is no value there.
  std::size_t comment_count(const JsonPath& path, bool with_name = false) const;

  struct Node;
  using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of a comment

 private:
  void reparse();
  // Takes `next` as the text, or keeps the current one when it does not parse.
  void take_text(std::string next);
  const Node* node_at(const JsonPath& path) const;
  struct Removals;
  void emit_without(const Node& node, const Removals& removals, std::string& out) const;
  const Node& container_at(const JsonPath& path, bool want_object) const;
  void splice(std::size_t begin, std::size_t end, std::string_view replacement);
  void insert_child(const Node& container, const std::string* key, const Json& value);
  std::string line_indent(std::size_t offset) const;
  bool comment_within(std::size_t begin, std::size_t end) const;
  std::size_t comments_within(std::size_t begin, std::size_t end) const;
  // The comments of the node that the removals leave.
  std::size_t live_comments(const Node& node, const Removals& removals) const;
  // Rendered text (which breaks lines with LF) with the file's own line ends.
  std::string with_line_ends(std::string text) const;

  std::string text_;
  Json value_;
  std::shared_ptr<Node> root_;
  std::string unit_;  // one level of indentation; empty for a single-line document
  std::string eol_ = "\n";  // the file's line end: CR LF when its first line ends so
  std::vector<Span> comments_;  // in text order
};

// The value written out on one line with ", " and ": " (an empty unit) or with one
// line per member or element, each level indented by `unit` more than `indent`.
// Non-ASCII text is kept as UTF-8.
std::string render_json(const Json& value, std::string_view indent, std::string_view unit);

}  // namespace trelbo::services
