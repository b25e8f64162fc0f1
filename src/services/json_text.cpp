#include "services/json_text.hpp"

#include <algorithm>
#include <cstdint>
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
  return std::any_of(comments_.begin(), comments_.end(),
                     [&](const Span& comment) { return comment.first >= begin && comment.second <= end; });
}

bool JsonText::comment_ends_at(std::size_t offset) const {
  return std::any_of(comments_.begin(), comments_.end(), [&](const Span& comment) { return comment.second == offset; });
}

bool JsonText::has_comment(const JsonPath& path) const {
  const Node* node = node_at(path);
  return node && comment_within(node->begin, node->end);
}

std::size_t JsonText::space_before(std::size_t offset, std::size_t floor) const {
  while (offset > floor && is_space(text_[offset - 1]) && !comment_ends_at(offset)) --offset;
  return offset;
}

std::size_t JsonText::through_line_end(std::size_t offset, std::size_t ceiling) const {
  while (offset < ceiling && (text_[offset] == ' ' || text_[offset] == '\t' || text_[offset] == '\r')) ++offset;
  if (offset < ceiling && text_[offset] == '\n') ++offset;
  return offset;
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
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (current->kind != Node::Kind::object) return nullptr;
      auto it = std::find(current->keys.rbegin(), current->keys.rend(), *key);
      if (it == current->keys.rend()) return nullptr;
      current = &current->children[static_cast<std::size_t>(current->keys.rend() - it - 1)];
    } else {
      std::size_t index = std::get<std::size_t>(step);
      if (current->kind != Node::Kind::array || index >= current->children.size()) return nullptr;
      current = &current->children[index];
    }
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

void JsonText::erase(const JsonPath& path) {
  if (path.empty()) throw std::invalid_argument("the outermost value cannot be removed");
  JsonPath parent_path(path.begin(), path.end() - 1);
  const Node* parent = node_at(parent_path);
  if (!parent || !node_at(path)) throw std::invalid_argument("no value at that path");
  std::size_t index;
  if (const auto* key = std::get_if<std::string>(&path.back())) {
    auto it = std::find(parent->keys.rbegin(), parent->keys.rend(), *key);
    index = static_cast<std::size_t>(parent->keys.rend() - it - 1);
  } else {
    index = std::get<std::size_t>(path.back());
  }
  // Comments around the item stay byte for byte; only the item, its separator and
  // the blanks that set it apart go.
  const std::size_t count = parent->children.size();
  const std::size_t item_begin = parent->item_begins[index];
  const std::size_t item_end = parent->children[index].end;
  // After a line comment the item had a line of its own: its line break goes too.
  auto end_after = [&](std::size_t begin, std::size_t ceiling) {
    return text_[begin - 1] == '\n' && comment_ends_at(begin) ? through_line_end(item_end, ceiling) : item_end;
  };
  if (count == 1) {
    const std::size_t open = parent->begin + 1, close = parent->end - 1;
    if (!comment_within(open, close)) {
      splice(open, close, "");
      return;
    }
    const std::size_t begin = space_before(item_begin, open);
    splice(begin, end_after(begin, close), "");
  } else if (index + 1 < count) {
    const std::size_t comma = parent->commas[index];
    std::string kept;  // comments between the item and its comma
    if (comment_within(item_end, comma)) kept = text_.substr(item_end, comma - item_end);
    std::size_t next = comma + 1;
    while (next < parent->item_begins[index + 1] && is_space(text_[next])) ++next;
    splice(item_begin, next, kept);
  } else {
    const std::size_t previous_end = parent->children[index - 1].end;
    const std::size_t comma = parent->commas[index - 1];
    std::string kept;  // comments before the comma, then between it and the item
    if (comment_within(previous_end, comma)) kept = text_.substr(previous_end, comma - previous_end);
    const std::size_t begin = space_before(item_begin, comma + 1);
    kept += text_.substr(comma + 1, begin - comma - 1);
    splice(previous_end, end_after(begin, parent->end - 1), kept);
  }
}

}  // namespace trelbo::services
