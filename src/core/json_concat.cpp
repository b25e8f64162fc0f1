#include "core/json_concat.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace trelbo::core {

namespace {

constexpr std::size_t kFirstPiece = 64 * 1024;

enum class Extent { complete, damaged, unfinished };

struct Scanned {
  Extent kind;
  // complete: one past the value; damaged: where the damage was found; unfinished:
  // the buffer's end.
  std::size_t end;
};

// A complete container nested in the value being scanned. Nodes are kept in the
// order they close, so the nodes nested in one node are the run just before it.
struct Node {
  std::size_t begin;
  std::size_t end;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string starting at the quote at `at`. A raw control character ends it as
// damage, as JSON allows none inside a string.
Scanned scan_string(std::string_view buffer, std::size_t at) {
  bool escaped = false;
  for (std::size_t i = at + 1; i < buffer.size(); ++i) {
    const auto c = static_cast<unsigned char>(buffer[i]);
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      return {Extent::complete, i + 1};
    } else if (c < 0x20) {
      return {Extent::damaged, i};
    }
  }
  return {Extent::unfinished, buffer.size()};
}

// The extent of the array or object opening at `at`, collecting its complete
// nested containers (and, when complete, itself last) into nodes.
Scanned scan_container(std::string_view buffer, std::size_t at, std::vector<Node>& nodes) {
  std::vector<std::pair<char, std::size_t>> open;  // closing bracket, start
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = at; i < buffer.size(); ++i) {
    const char c = buffer[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return {Extent::damaged, i};
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (open.size() >= JSON_CONCAT_MAX_DEPTH) return {Extent::damaged, i};
        open.emplace_back(c == '{' ? '}' : ']', i);
        break;
      case '}':
      case ']':
        if (open.back().first != c) return {Extent::damaged, i};
        nodes.push_back({open.back().second, i + 1});
        open.pop_back();
        if (open.empty()) return {Extent::complete, i + 1};
        break;
      default:
        break;
    }
  }
  return {Extent::unfinished, buffer.size()};
}

bool emit_forest(std::string_view buffer, const std::vector<Node>& nodes, std::size_t lo, std::size_t hi,
                 const JsonObjectSink& sink);

// The value [begin, end) when it decodes; otherwise the complete values nested in
// it, nodes[lo, hi). False when the sink asked to stop.
bool emit_value(std::string_view buffer, std::size_t begin, std::size_t end, const std::vector<Node>& nodes,
                std::size_t lo, std::size_t hi, const JsonObjectSink& sink) {
  if (std::optional<Json> value = try_loads(decode_utf8_replace(buffer.substr(begin, end - begin)))) {
    return !value->is_object() || sink(std::move(*value));
  }
  return emit_forest(buffer, nodes, lo, hi, sink);
}

// The outermost nodes of nodes[lo, hi), in text order, each tried as a value.
bool emit_forest(std::string_view buffer, const std::vector<Node>& nodes, std::size_t lo, std::size_t hi,
                 const JsonObjectSink& sink) {
  std::vector<std::pair<std::size_t, std::size_t>> roots;  // node, first node nested in it
  for (std::size_t k = hi; k > lo;) {
    const std::size_t root = k - 1;
    std::size_t first = root;
    while (first > lo && nodes[first - 1].begin > nodes[root].begin) --first;
    roots.emplace_back(root, first);
    k = first;
  }
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    const Node& node = nodes[it->first];
    if (!emit_value(buffer, node.begin, node.end, nodes, it->second, it->first, sink)) return false;
  }
  return true;
}

}  // namespace

std::size_t scan_concatenated_json(std::string_view buffer, bool final, const JsonObjectSink& sink, bool* stopped) {
  if (stopped) *stopped = false;
  std::vector<Node> nodes;
  std::size_t at = 0;
  while (true) {
    while (at < buffer.size() && is_space(buffer[at])) ++at;
    if (at >= buffer.size()) return buffer.size();
    const char c = buffer[at];
    if (c == '"') {
      // A string is dropped whole: text inside it is never read as a record.
      const Scanned string = scan_string(buffer, at);
      if (string.kind == Extent::unfinished && !final) return at;
      at = string.end;
    } else if (c == '{' || c == '[') {
      nodes.clear();
      const Scanned value = scan_container(buffer, at, nodes);
      if (value.kind == Extent::unfinished && !final) return at;
      const bool go = value.kind == Extent::complete
                          ? emit_value(buffer, at, value.end, nodes, 0, nodes.size() - 1, sink)
                          : emit_forest(buffer, nodes, 0, nodes.size(), sink);
      if (!go) {
        if (stopped) *stopped = true;
        return value.end;
      }
      at = std::max(value.end, at + 1);
    } else {
      // A number, a literal or garbage: nothing inside it can be a record.
      ++at;
    }
  }
}

std::vector<Json> concatenated_json_objects(std::string_view text) {
  std::vector<Json> objects;
  scan_concatenated_json(text, true, [&](Json&& object) {
    objects.push_back(std::move(object));
    return true;
  });
  return objects;
}

ConcatenatedFileScan scan_concatenated_json_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                 const JsonObjectSink& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + path.string());
  ConcatenatedFileScan scan;
  std::string buffer;
  while (true) {
    // A value still open at the buffer's end is scanned again with the next piece;
    // pieces at least as large as what is pending keep those rescans linear overall.
    const std::uint64_t room = max_bytes - scan.bytes_read;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, std::max(kFirstPiece, buffer.size())));
    const std::size_t old = buffer.size();
    buffer.resize(old + want);
    in.read(buffer.data() + old, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    buffer.resize(old + got);
    scan.bytes_read += got;
    const bool at_end = got < want || in.peek() == std::ifstream::traits_type::eof();
    const bool final = at_end || scan.bytes_read >= max_bytes;
    scan.capped = final && !at_end;
    const std::size_t settled = scan_concatenated_json(buffer, final, sink, &scan.stopped);
    if (scan.stopped || final) return scan;
    buffer.erase(0, settled);
  }
}

}  // namespace trelbo::core
