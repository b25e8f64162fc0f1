#include "services/json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"

namespace trelbo::services {

struct JsonText::Node {
  enum class Kind { object, array, scalar };
  Kind kind = Kind::scalar;
  std::size_t begin = 0;  // first byte of the value
  std::size_t end = 0;    // one past its last byte
  // Objects: the member names, in text order. Both kinds: where each member (its
  // name's opening quote) or element begins, and the values.
  std::vector<std::string> keys;
  std::vector<std::size_t> item_begins;
  std::vector<Node> children;
  // Where the comma after each member or element but the last stands.
  std::vector<std::size_t> commas;
};

namespace {

using Node = JsonText::Node;
using Span = JsonText::Span;

constexpr int kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view text, std::vector<Span>& comments) : s_(text), comments_(comments) {}

  Node parse_document(Json& out) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skip_space();
    if (pos_ >= s_.size()) fail("the file holds no JSON value");
    Node root = parse_value(out, 0);
    skip_space();
    if (pos_ < s_.size()) fail("unexpected text after the JSON value");
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonTextError(what + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")");
  }

  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        // A line comment owns its line break.
        std::size_t eol = s_.find('\n', pos_);
        std::size_t end = eol == std::string_view::npos ? s_.size() : eol + 1;
        comments_.push_back({pos_, end});
        pos_ = end;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        std::size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) fail("unterminated comment");
        comments_.push_back({pos_, close + 2});
        pos_ = close + 2;
      } else {
        return;
      }
    }
  }

  Json decode(std::string_view token) const {
    try {
      return core::loads(token);
    } catch (const core::JsonError& error) {
      fail(std::string("invalid value: ") + error.what());
    }
  }

  std::string_view string_token() {
    std::size_t start = pos_++;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '"') {
        ++pos_;
        return s_.substr(start, pos_ - start);
      } else if (c < 0x20) {
        fail("control character inside a string");
      } else {
        ++pos_;
      }
    }
    pos_ = start;
    fail("unterminated string");
  }

  // After an object member or array element: true when a comma leads to another,
  // false once the closing bracket is passed.
  bool another_item(char close, Node& node) {
    skip_space();
    if (peek() == ',') {
      node.commas.push_back(pos_);
      ++pos_;
      skip_space();
      return true;
    }
    if (peek() != close) fail(std::string("expected ',' or '") + close + "'");
    ++pos_;
    return false;
  }

  Node parse_value(Json& out, int depth) {
    if (depth > kMaxDepth) fail("the document nests too deeply");
    Node node;
    node.begin = pos_;
    char c = s_[pos_];
    if (c == '{') {
      node.kind = Node::Kind::object;
      out = Json::object();
      // Members gathered by key in linear time: an ordered object looks keys up one
      // by one, which a settings file with many members would pay for squared.
      core::JsonObjectBuilder members;
      ++pos_;
      skip_space();
      if (peek() == '}') {
        ++pos_;
      } else {
        do {
          if (peek() != '"') fail(peek() == '}' ? "trailing comma" : "expected a member name");
          std::size_t member_begin = pos_;
          Json key = decode(string_token());
          skip_space();
          if (peek() != ':') fail("expected ':'");
          ++pos_;
          skip_space();
          if (pos_ >= s_.size()) fail("expected a value");
          Json child;
          Node child_node = parse_value(child, depth + 1);
          std::string name = key.get<std::string>();
          members.set(name, std::move(child));
          node.keys.push_back(std::move(name));
          node.item_begins.push_back(member_begin);
          node.children.push_back(std::move(child_node));
        } while (another_item('}', node));
        out = members.take();
      }
    } else if (c == '[') {
      node.kind = Node::Kind::array;
      out = Json::array();
      ++pos_;
      skip_space();
      if (peek() == ']') {
        ++pos_;
      } else {
        do {
          if (peek() == ']') fail("trailing comma");
          if (pos_ >= s_.size()) fail("expected a value");
          std::size_t element_begin = pos_;
          Json child;
          Node child_node = parse_value(child, depth + 1);
          out.push_back(std::move(child));
          node.item_begins.push_back(element_begin);
          node.children.push_back(std::move(child_node));
        } while (another_item(']', node));
      }
    } else if (c == '"') {
      node.kind = Node::Kind::scalar;
      out = decode(string_token());
    } else {
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        char d = s_[pos_];
        bool word = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '+' ||
                    d == '-' || d == '.';
        if (!word) break;
        ++pos_;
      }
      if (pos_ == start) fail("unexpected character");
      out = decode(s_.substr(start, pos_ - start));
    }
    node.end = pos_;
    return node;
  }

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  std::string_view s_;
  std::vector<Span>& comments_;
  std::size_t pos_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Which child of the node a step names: the last member of that name, or the element
// at that index.
std::optional<std::size_t> child_index(const Node& node, const JsonStep& step) {
  if (const auto* key = std::get_if<std::string>(&step)) {
    if (node.kind != Node::Kind::object) return std::nullopt;
    const auto it = std::find(node.keys.rbegin(), node.keys.rend(), *key);
    if (it == node.keys.rend()) return std::nullopt;
    return static_cast<std::size_t>(node.keys.rend() - it - 1);
  }
  const std::size_t index = std::get<std::size_t>(step);
  if (node.kind != Node::Kind::array || index >= node.children.size()) return std::nullopt;
  return index;
}


std::string render_scalar(const Json& value) {
  core::JsonDumpOptions options;
  options.ensure_ascii = false;
  return core::dumps(value, options);
}

void render_into(std::string& out, const Json& value, const std::string& indent, std::string_view unit) {
  if (value.is_object() || value.is_array()) {
    bool object = value.is_object();
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    std::string inner = indent + std::string(unit);
    out += object ? "{\n" : "[\n";
    bool first = true;
    for (const auto& item : value.items()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      if (object) {
        out += render_scalar(Json(item.key()));
        out += ": ";
      }
      render_into(out, item.value(), inner, unit);
    }
    out += "\n";
    out += indent;
    out += object ? "}" : "]";
    return;
  }
  out += render_scalar(value);
}

}  // namespace

std::string render_json(const Json& value, std::string_view indent, std::string_view unit) {
  if (unit.empty()) return render_scalar(value);
  std::string out;
  render_into(out, value, std::string(indent), unit);
  return out;
}

JsonText::JsonText() : JsonText(std::string("{}\n")) { unit_ = "  "; }

JsonText::JsonText(std::string text) : text_(std::move(text)) {
  reparse();
  // Inserted lines end the way the file's lines already do.
  if (std::size_t eol = text_.find('\n'); eol != std::string::npos && eol > 0 && text_[eol - 1] == '\r')
    eol_ = "\r\n";
  // One level of indentation, learned from the first member or element of the
  // outermost value that sits on a line of its own.
  unit_ = "  ";
  const Node& root = *root_;
  if (!root.children.empty()) {
    std::string_view head(text_.data() + root.begin, root.item_begins.front() - root.begin);
    if (head.find('\n') == std::string_view::npos) {
      unit_.clear();
    } else {
      std::string base = line_indent(root.begin);
      std::string child = line_indent(root.item_begins.front());
      if (child.size() > base.size() && child.compare(0, base.size(), base) == 0)
        unit_ = child.substr(base.size());
    }
  }
}

void JsonText::reparse() {
  Json value;
  std::vector<Span> comments;
  Node root = Parser(text_, comments).parse_document(value);
  value_ = std::move(value);
  root_ = std::make_shared<Node>(std::move(root));
  comments_ = std::move(comments);
}

bool JsonText::comment_within(std::size_t begin, std::size_t end) const {
  // Comments do not overlap and are kept in text order: the first one that starts at
  // or after begin is the one that ends soonest.
  const auto first = std::lower_bound(comments_.begin(), comments_.end(), begin,
                                      [](const Span& comment, std::size_t at) { return comment.first < at; });
  return first != comments_.end() && first->second <= end;
}

std::size_t JsonText::comments_within(std::size_t begin, std::size_t end) const {
  // Those that start at or after begin and end by end: a run of the ordered list.
  const auto first = std::lower_bound(comments_.begin(), comments_.end(), begin,
                                      [](const Span& comment, std::size_t at) { return comment.first < at; });
  const auto last = std::upper_bound(first, comments_.end(), end,
                                     [](std::size_t at, const Span& comment) { return at < comment.second; });
  return static_cast<std::size_t>(last - first);
}

std::size_t JsonText::comment_count(const JsonPath& path, bool with_name) const {
  if (path.empty()) return comments_within(root_->begin, root_->end);
  JsonPath parent_path(path.begin(), path.end() - 1);
  const Node* parent = node_at(parent_path);
  const std::optional<std::size_t> index = parent ? child_index(*parent, path.back()) : std::nullopt;
  if (!index) return 0;
  const Node& child = parent->children[*index];
  return comments_within(with_name ? parent->item_begins[*index] : child.begin, child.end);
}

bool JsonText::has_comment(const JsonPath& path) const {
  const Node* node = node_at(path);
  return node && comment_within(node->begin, node->end);
}

std::string JsonText::with_line_ends(std::string text) const {
  return eol_ == "\n" ? text : core::replace_all(text, "\n", eol_);
}

const Json* JsonText::at(const JsonPath& path) const {
  const Json* current = &value_;
  for (const JsonStep& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      current = core::find(*current, *key);
    } else {
      std::size_t index = std::get<std::size_t>(step);
      current = current->is_array() && index < current->size() ? &(*current)[index] : nullptr;
    }
    if (!current) return nullptr;
  }
  return current;
}


const JsonText::Node* JsonText::node_at(const JsonPath& path) const {
  const Node* current = root_.get();
  for (const JsonStep& step : path) {
    const std::optional<std::size_t> index = child_index(*current, step);
    if (!index) return nullptr;
    current = &current->children[*index];
  }
  return current;
}

const JsonText::Node& JsonText::container_at(const JsonPath& path, bool want_object) const {
  const Node* node = node_at(path);
  if (!node || node->kind != (want_object ? Node::Kind::object : Node::Kind::array))
    throw std::invalid_argument(want_object ? "no object at that path" : "no array at that path");
  return *node;
}

std::string JsonText::line_indent(std::size_t offset) const {
  std::size_t start = text_.rfind('\n', offset == 0 ? 0 : offset - 1);
  start = start == std::string::npos ? 0 : start + 1;
  if (start == 0 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  std::size_t end = start;
  while (end < text_.size() && end < offset && (text_[end] == ' ' || text_[end] == '\t')) ++end;
  return text_.substr(start, end - start);
}

void JsonText::splice(std::size_t begin, std::size_t end, std::string_view replacement) {
  std::string next = text_.substr(0, begin);
  next += replacement;
  next += std::string_view(text_).substr(end);
  take_text(std::move(next));
}

void JsonText::take_text(std::string next) {
  std::string previous = std::exchange(text_, std::move(next));
  try {
    reparse();
  } catch (...) {
    text_ = std::move(previous);
    reparse();
    throw;
  }
}

void JsonText::insert_child(const Node& container, const std::string* key, const Json& value) {
  // A container written on one line gets its new item on that line too.
  auto item = [&](const std::string& indent, bool one_line = false) {
    std::string out;
    if (key) out += render_scalar(Json(*key)) + ": ";
    out += one_line ? render_scalar(value) : render_json(value, indent, unit_);
    return out;
  };
  if (!container.children.empty()) {
    std::string_view head(text_.data() + container.begin, container.item_begins.front() - container.begin);
    std::size_t at = container.children.back().end;
    if (head.find('\n') != std::string_view::npos) {
      std::string indent = line_indent(container.item_begins.back());
      splice(at, at, with_line_ends(",\n" + indent + item(indent)));
    } else {
      splice(at, at, ", " + item("", true));
    }
    return;
  }
  std::size_t close = container.end - 1;
  std::string base = line_indent(container.begin);
  std::string indent = base + (unit_.empty() ? std::string("  ") : unit_);
  if (comment_within(container.begin + 1, close)) {
    // The user's comments stay as they are; the item goes after the last of them:
    // on the next line after a line comment, on a line of its own after a block one.
    std::size_t after = container.begin + 1;
    for (const Span& comment : comments_)
      if (comment.first > container.begin && comment.second <= close) after = std::max(after, comment.second);
    if (text_[after - 1] == '\n') {
      splice(after, after, with_line_ends(indent + item(indent) + "\n"));
    } else if (unit_.empty()) {
      splice(after, after, " " + item("", true));
    } else {
      splice(after, after, with_line_ends("\n" + indent + item(indent)));
    }
    return;
  }
  if (unit_.empty()) {
    splice(container.begin + 1, close, item("", true));
    return;
  }
  splice(container.begin + 1, close, with_line_ends("\n" + indent + item(indent) + "\n" + base));
}

void JsonText::set_member(const JsonPath& object_path, const std::string& key, const Json& value) {
  const Node& object = container_at(object_path, true);
  if (std::find(object.keys.begin(), object.keys.end(), key) != object.keys.end()) {
    JsonPath path = object_path;
    path.emplace_back(key);
    replace(path, value);
    return;
  }
  insert_child(object, &key, value);
}

void JsonText::append(const JsonPath& array_path, const Json& value) {
  insert_child(container_at(array_path, false), nullptr, value);
}

void JsonText::replace(const JsonPath& path, const Json& value) {
  const Node* node = node_at(path);
  if (!node) throw std::invalid_argument("no value at that path");
  splice(node->begin, node->end, with_line_ends(render_json(value, line_indent(node->begin), unit_)));
}

void JsonText::erase(const JsonPath& path) { erase_all({path}); }

// The items each container loses.
struct JsonText::Removals {
  std::unordered_map<const Node*, std::vector<bool>> removed;  // by container, one flag per item
  std::unordered_set<const Node*> touched;                     // containers with a removal at or below them
};

void JsonText::erase_all(const std::vector<JsonPath>& paths) {
  Removals removals;
  for (const JsonPath& path : paths) {
    if (path.empty()) throw std::invalid_argument("the outermost value cannot be removed");
    const Node* parent = root_.get();
    for (std::size_t step = 0;; ++step) {
      removals.touched.insert(parent);
      const std::optional<std::size_t> index = child_index(*parent, path[step]);
      if (!index) throw std::invalid_argument("no value at that path");
      if (step + 1 == path.size()) {
        std::vector<bool>& flags = removals.removed[parent];
        flags.resize(parent->children.size());
        flags[*index] = true;
        break;
      }
      parent = &parent->children[*index];
    }
  }
  if (removals.removed.empty()) return;
  std::string next;
  next.reserve(text_.size());
  next.append(text_, 0, root_->begin);
  emit_without(*root_, removals, next);
  next.append(text_, root_->end, std::string::npos);
  take_text(std::move(next));
}

namespace {

// What lies between two items of a container, or between an item and a bracket:
// blanks, comments and at most one comma. No string or value lies in it, so every
// "/" there opens a comment.
bool gap_has_comment(std::string_view gap) { return gap.find('/') != std::string_view::npos; }

// Where each comment of the gap ends, in order.
std::vector<std::size_t> gap_comment_ends(std::string_view gap) {
  std::vector<std::size_t> ends;
  for (std::size_t i = gap.find('/'); i != std::string_view::npos; i = gap.find('/', i)) {
    const bool line = i + 1 < gap.size() && gap[i + 1] == '/';
    const std::size_t close = line ? gap.find('\n', i) : gap.find("*/", i + 2);
    i = close == std::string_view::npos ? gap.size() : close + (line ? 1 : 2);
    ends.push_back(i);
  }
  return ends;
}

// The comma of a gap between two items, comments passed over.
std::size_t gap_comma(std::string_view gap) {
  for (std::size_t i = 0; i < gap.size(); ++i) {
    if (gap[i] == ',') return i;
    if (gap[i] != '/') continue;
    const bool line = i + 1 < gap.size() && gap[i + 1] == '/';
    const std::size_t close = line ? gap.find('\n', i) : gap.find("*/", i + 2);
    if (close == std::string_view::npos) break;
    i = close + (line ? 0 : 1);
  }
  throw std::logic_error("no comma between two items");
}

// The end of the gap's text once the blanks and line breaks that set the next item
// apart are left off; a comment's own line break stays, and nothing before floor goes.
std::size_t keep_before_blanks(std::string_view gap, std::size_t floor) {
  const std::vector<std::size_t> ends = gap_comment_ends(gap);
  std::size_t offset = gap.size();
  while (offset > floor && is_space(gap[offset - 1]) && !std::binary_search(ends.begin(), ends.end(), offset))
    --offset;
  return offset;
}

// Whether an item whose gap before it is kept up to `kept` stood on a line of its own
// after a line comment: then the rest of its line goes with it.
bool after_line_comment(std::string_view gap, std::size_t kept) {
  if (kept == 0 || gap[kept - 1] != '\n') return false;
  const std::vector<std::size_t> ends = gap_comment_ends(gap);
  return std::binary_search(ends.begin(), ends.end(), kept);
}

// Past the blanks and one line break at the start of a gap.
std::size_t through_line_end(std::string_view gap) {
  std::size_t offset = 0;
  while (offset < gap.size() && (gap[offset] == ' ' || gap[offset] == '\t' || gap[offset] == '\r')) ++offset;
  if (offset < gap.size() && gap[offset] == '\n') ++offset;
  return offset;
}

}  // namespace

std::size_t JsonText::live_comments(const Node& node, const Removals& removals) const {
  std::size_t count = comments_within(node.begin, node.end);
  if (!removals.touched.count(&node)) return count;
  const auto found = removals.removed.find(&node);
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const Node& child = node.children[i];
    if (found != removals.removed.end() && found->second[i]) {
      count -= comments_within(node.item_begins[i], child.end);
    } else if (removals.touched.count(&child)) {
      count -= comments_within(child.begin, child.end) - live_comments(child, removals);
    }
  }
  return count;
}

// Writes the node's text with its removed items left out. Items go from the last to
// the first, each removal rewriting only the gaps beside it: the gap before an item
// is still the file's own when the item goes, and `after` is the gap after it as the
// removals behind it left it.
void JsonText::emit_without(const Node& node, const Removals& removals, std::string& out) const {
  if (!removals.touched.count(&node)) {
    out.append(text_, node.begin, node.end - node.begin);
    return;
  }
  const auto found = removals.removed.find(&node);
  const std::size_t count = node.children.size();
  auto removed = [&](std::size_t i) { return found != removals.removed.end() && found->second[i]; };
  auto gap_before = [&](std::size_t i) {
    const std::size_t from = i == 0 ? node.begin + 1 : node.children[i - 1].end;
    return std::string_view(text_).substr(from, node.item_begins[i] - from);
  };

  std::vector<std::string> gaps;     // the gaps kept, from the last to the first
  std::vector<std::size_t> kept;     // the items kept, from the last to the first
  std::string after(std::string_view(text_).substr(node.children.back().end, node.end - 1 - node.children.back().end));
  bool item_after = false;
  for (std::size_t i = count; i-- > 0;) {
    const std::string_view before = gap_before(i);
    if (!removed(i)) {
      gaps.push_back(std::move(after));
      kept.push_back(i);
      after = before;
      item_after = true;
    } else if (item_after) {
      // Its comma goes and the blanks after it; comments before the comma stay.
      const std::size_t comma = gap_comma(after);
      std::size_t next = comma + 1;
      while (next < after.size() && is_space(after[next])) ++next;
      std::string joined(before);
      if (gap_has_comment(std::string_view(after).substr(0, comma))) joined.append(after, 0, comma);
      joined.append(after, next, std::string::npos);
      after = std::move(joined);
    } else if (i > 0) {
      // The last item: the comma before it goes, comments on either side of it stay.
      const std::size_t comma = gap_comma(before);
      const std::size_t end = keep_before_blanks(before, comma + 1);
      std::string joined;
      if (gap_has_comment(before.substr(0, comma))) joined.append(before.substr(0, comma));
      joined.append(before.substr(comma + 1, end - comma - 1));
      const std::size_t cut = after_line_comment(before, end) ? through_line_end(after) : 0;
      joined.append(after, cut, std::string::npos);
      after = std::move(joined);
    } else if (!gap_has_comment(before) && !gap_has_comment(after) &&
               comments_within(node.item_begins[i], node.children[i].begin) +
                       live_comments(node.children[i], removals) == 0) {
      after.clear();  // the only item, nothing of the user's around it: the brackets close up
    } else {
      const std::size_t end = keep_before_blanks(before, 0);
      const std::size_t cut = after_line_comment(before, end) ? through_line_end(after) : 0;
      std::string joined(before.substr(0, end));
      joined.append(after, cut, std::string::npos);
      after = std::move(joined);
    }
  }
  out += text_[node.begin];
  out += after;
  for (std::size_t k = kept.size(); k-- > 0;) {
    const std::size_t i = kept[k];
    out.append(text_, node.item_begins[i], node.children[i].begin - node.item_begins[i]);  // a member's name
    emit_without(node.children[i], removals, out);
    out += gaps[k];
  }
  out += text_[node.end - 1];
}

}  // namespace trelbo::services
