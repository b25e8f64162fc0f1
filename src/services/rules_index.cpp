#include "services/rules_index.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "services/sync_state.hpp"

namespace trelbo::services::rules_index {
namespace {

// Raised when what the index holds changes shape.
constexpr int INDEX_FORMAT = 3;

// A cache rewritten this soon after the index was taken from it could keep its size
// and modification time: such an index is trusted only after its hash is checked.
constexpr std::chrono::seconds RACY_WINDOW{2};

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_from(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

bool missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Whether the cache is there (missing) and its stamp (stamp_of), from one lstat when
// the cache is no link: the hooks ask both on every call.
struct Presence {
  bool missing = false;
  std::optional<Stamp> stamp;
};

Presence presence_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {.missing = true};
    return {.stamp = stamp_of(path)};
  }
  return {.stamp = S_ISLNK(st.st_mode) ? stamp_of(path) : stamp_from(st)};
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where a section's block sits in a rules document that a block-style writer laid
// out: every line at the left margin is a top-level key, and a section runs from its
// key line to the next one.
struct SectionBlock {
  enum class Found { block, absent, unsure } found = Found::unsure;
  std::string_view text;  // the section's key line and its indented lines, in the document
};

bool starts_top_level_key(std::string_view line, std::string_view key) {
  if (!core::starts_with(line, key)) return false;
  std::size_t at = key.size();
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size() || line[at] != ':') return false;
  ++at;
  return at == line.size() || line[at] == ' ' || line[at] == '\t' || line[at] == '\r';
}

constexpr std::size_t NONE = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Where the quoted scalar that `quote` opened ends in `line`, scanning from `from`:
// just past its closing quote, or NONE when it goes on past the line.
std::size_t quoted_end(std::string_view line, std::size_t from, char quote) {
  for (std::size_t i = from; i < line.size(); ++i) {
    if (quote == '"' && line[i] == '\\') {
      ++i;
    } else if (line[i] == quote) {
      if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return NONE;
}

// Where the flow collection opening at `at` ends in `line`, or NONE when it does not
// end there (or holds a comment, which this reading does not follow).
std::size_t flow_end(std::string_view line, std::size_t at) {
  int depth = 0;
  bool token_start = true;
  for (std::size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if ((c == '"' || c == '\'') && token_start) {
      i = quoted_end(line, i + 1, c);
      if (i == NONE) return NONE;
      --i;
      token_start = false;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    } else if (c == '#' && i > 0 && is_space(line[i - 1])) {
      return NONE;
    }
    token_start = c == '[' || c == '{' || c == ',' || c == ':' || is_space(c);
  }
  return NONE;
}

// Where the key indicator after a plain scalar starting at `at` sits, or NONE when
// the scalar runs to the line's end or its comment.
std::size_t plain_key_end(std::string_view line, std::size_t at) {
  for (std::size_t i = at; i < line.size(); ++i) {
    if (line[i] == '#' && i > at && is_space(line[i - 1])) return NONE;
    if (line[i] == ':' && (i + 1 == line.size() || is_space(line[i + 1]))) return i;
  }
  return NONE;
}

// How a line leaves the nodes it starts: all ended, a quoted scalar still open (its
// quote), or a flow collection still open (which this reading does not follow).
// `open_quote` holds the quote of a scalar an earlier line left open, and is
// updated. PyYAML reads the lines of a quoted scalar wherever they begin, the left
// margin included, so such lines are no keys.
enum class LineEnd { settled, unsure };

LineEnd scan_nodes(std::string_view line, char& open_quote) {
  std::size_t at = 0;
  if (open_quote != 0) {
    at = quoted_end(line, 0, open_quote);
    if (at == NONE) return LineEnd::settled;  // the scalar goes on
    open_quote = 0;
  }
  while (at < line.size()) {
    // Blank space, sequence and key indicators, anchors and tags come before a node.
    const char c = line[at];
    if (is_space(c) ||
        ((c == '-' || c == '?' || c == ':') && (at + 1 == line.size() || is_space(line[at + 1])))) {
      ++at;
      continue;
    }
    if (c == '&' || c == '!') {
      while (at < line.size() && !is_space(line[at])) ++at;
      continue;
    }
    if (c == '#' || c == '|' || c == '>') return LineEnd::settled;  // a comment; a block scalar's lines are indented
    if (c == '"' || c == '\'') {
      at = quoted_end(line, at + 1, c);
      if (at == NONE) {
        open_quote = c;
        return LineEnd::settled;
      }
    } else if (c == '[' || c == '{') {
      at = flow_end(line, at);
      if (at == NONE) return LineEnd::unsure;
    } else {
      at = plain_key_end(line, at);
      if (at == NONE) return LineEnd::settled;
    }
  }
  return LineEnd::settled;
}

// The last top-level block of `key` (PyYAML keeps the last of repeated keys), or
// unsure for a document whose layout this reading cannot vouch for (flow style, a
// list, several documents, a complex or quoted key at the margin, a flow collection
// over several lines); the caller then parses the whole document. The lines of a
// quoted scalar over several lines are never taken for keys.
SectionBlock top_level_block(std::string_view document, std::string_view key) {
  SectionBlock result;
  result.found = SectionBlock::Found::absent;
  bool inside = false;
  bool first_content = true;
  std::size_t block_start = 0;
  std::size_t block_end = 0;
  char open_quote = 0;
  for (std::size_t start = 0; start < document.size();) {
    const std::size_t line_start = start;
    std::size_t end = document.find('\n', start);
    if (end == std::string_view::npos) end = document.size();
    const std::string_view line = document.substr(start, end - start);
    start = end + 1;
    const bool in_quote = open_quote != 0;
    if (scan_nodes(line, open_quote) == LineEnd::unsure) return {};
    const bool margin = !in_quote && !line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#' &&
                        line[0] != '\r';
    if (margin) {
      const bool marker = core::starts_with(line, "---") || core::starts_with(line, "...");
      if (marker && first_content && core::py_strip(line) == "---") {
        first_content = false;
        continue;
      }
      first_content = false;
      if (marker || std::string_view("-[{?!&*|>\"'%@`\xef").find(line[0]) != std::string_view::npos ||
          line.find(':') == std::string_view::npos)
        return {};
      inside = starts_top_level_key(line, key);
      if (inside) {
        block_start = line_start;  // a key given again: the last one holds
        result.found = SectionBlock::Found::block;
      }
    }
    if (inside) block_end = std::min(start, document.size());
  }
  if (open_quote != 0) return {};  // a scalar never closed: the whole document decides
  result.text = document.substr(block_start, block_end - block_start);
  return result;
}

// The process view of the cache's text: only the process section's lines are parsed
// when the document's layout allows, the whole document otherwise.
ProcessView process_view_of(const std::optional<std::string>& text) {
  ProcessView view;
  if (!text) {
    view.unreadable = true;
    return view;
  }
  const SectionBlock block = top_level_block(*text, "process");
  if (block.found == SectionBlock::Found::absent) {
    view.document = Json::object();
    return view;
  }
  if (block.found == SectionBlock::Found::block) {
    try {
      Json section = core::yaml_load(block.text);
      if (section.is_object()) {
        view.document = std::move(section);
        return view;
      }
    } catch (const std::exception&) {
      // An alias to an anchor elsewhere, say: the whole document decides.
    }
  }
  try {
    Json document = core::yaml_load(*text);
    if (document.is_object()) {
      Json only = Json::object();
      if (const Json* process = core::find(document, "process")) only["process"] = *process;
      view.document = std::move(only);
    }
  } catch (const std::exception&) {
    view.unreadable = true;
  }
  return view;
}

// The whole cache document as YAML gives it: null with `unreadable` when the text
// is there but is no YAML; null alone when there is no text.
RulesDocument whole_of(const std::optional<std::string>& text) {
  RulesDocument whole;
  if (!text) return whole;
  try {
    whole.document = core::yaml_load(*text);
  } catch (const std::exception&) {
    whole.unreadable = true;
  }
  return whole;
}

// The rule count of the cache's text: the rules of every rule section of a mapping.
RuleCount rule_count_of(const std::optional<std::string>& text, const RulesDocument& whole) {
  RuleCount count;
  const Json& document = whole.document;
  if (!text || whole.unreadable || !core::is_valid_utf8(*text) || !(document.is_null() || document.is_object())) {
    count.unreadable = true;
    return count;
  }
  long long rules = 0;
  if (document.is_object())
    for (std::string_view section : RULE_SECTIONS) {
      const Json* value = core::find(document, section);
      if (value != nullptr && value->is_object()) rules += static_cast<long long>(value->size());
    }
  count.count = rules;
  return count;
}

struct Derived {
  ProcessView process;
  RuleCount count;
  RulesDocument whole;
};

// The index is three lines: a header (the key, the count and the process line's
// length), the process view and the whole document, so a reader that wants the count
// reads and parses a few bytes and a hook the process section alone. Once a reader
// made a text of the document, the text comes after the process view, so that reader
// reads no more than the two; the YAML's index is written without one, so a cache
// read again keeps no old text.
Json index_header(const Derived& derived, const Stamp& stamp, const std::string& text) {
  Json header = Json::object();
  header["format"] = INDEX_FORMAT;
  header["size"] = stamp.size;
  header["mtime_ns"] = stamp.mtime_ns;
  header["sha256"] = core::sha256_hex(text);
  header["racy"] = now_ns() - stamp.mtime_ns < std::chrono::nanoseconds(RACY_WINDOW).count();
  header["process_unreadable"] = derived.process.unreadable;
  header["count"] = derived.count.count ? Json(*derived.count.count) : Json(nullptr);
  header["count_unreadable"] = derived.count.unreadable;
  header["document_unreadable"] = derived.whole.unreadable;
  return header;
}

// Reads asking for a digest: its name and function.
struct DigestRequest {
  const std::string& name;
  const Digest& make;
  bool suffices;
  bool asked() const { return !name.empty() && make; }
};

// The digest the header holds for the request, or nullptr.
const Json* digest_of(const Json& header, const DigestRequest& request) {
  const Json* digests = core::find(header, "digests");
  return request.asked() && digests && digests->is_object() ? core::find(*digests, request.name) : nullptr;
}

void put_digest(Json& header, const DigestRequest& request, const Json& digest) {
  if (request.asked()) header["digests"] = Json::object({{request.name, digest}});
}

// What follows the header, as it is written and read back: the process view's line,
// the kept text as it was made (no JSON: it is handed out without a parse; the
// header gives its length) and the whole document's line.
struct IndexBody {
  std::string_view process;
  std::string_view kept_text;
  std::string_view whole;
};

// True when the header names a kept text, which then follows the process view.
bool keeps_text(const Json& header) { return header.contains("kept_text_bytes"); }

bool write_index(const fs::path& rules_path, const Json& header, const IndexBody& body) {
  core::WriteOptions options;
  options.make_parents = false;
  Json written = header;
  written["process_bytes"] = body.process.size();
  std::string bytes = core::dumps_compact(written) + "\n" + std::string(body.process) + "\n";
  if (keeps_text(header)) bytes += std::string(body.kept_text) + "\n";
  bytes += std::string(body.whole) + "\n";
  return core::atomic_write(index_path(rules_path.parent_path()), bytes, options);
}

// The next line of `rest` (without its newline), taken off it; nothing when no
// newline ends it.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// The next `size` bytes of `rest` and the newline after them, taken off it.
std::optional<std::string_view> take_bytes(std::string_view& rest, std::uint64_t size) {
  if (rest.size() <= size || rest[size] != '\n') return std::nullopt;
  const std::string_view bytes = rest.substr(0, size);
  rest.remove_prefix(size + 1);
  return bytes;
}

// How far into the index a reader reads: to the end of its header, of the process
// view, of the kept text, or all of it. Only a reader of all of it writes it back.
enum class Reading { header, process, kept_text, all };

// The index as read, once its key matched the cache: `settled` is the header to
// write back (null while it is the one read: most reads write nothing back, and
// need no copy of it), `rewrite` says it differs from the one read.
struct ReadIndex {
  std::string bytes;  // what `body` views
  Json header;
  IndexBody body;
  Reading reading = Reading::all;
  Json settled;
  bool rewrite = false;
};

// The header to write back, to be changed in place.
Json& settled(ReadIndex& read) {
  if (read.settled.is_null()) read.settled = read.header;
  return read.settled;
}

const Json& settled_header(const ReadIndex& read) { return read.settled.is_null() ? read.header : read.settled; }

// What a reader of less than the whole index reads first: a common cache's header,
// in one page, which is all a hook's read then touches; a longer header is read
// again, up to HEADER_READ_BYTES, before the whole index is.
constexpr std::uint64_t HEADER_FIRST_READ_BYTES = 4 << 10;
constexpr std::uint64_t HEADER_READ_BYTES = 16 << 10;

std::optional<std::string> read_header_prefix(const fs::path& index) {
  std::optional<std::string> bytes = core::read_prefix(index, HEADER_FIRST_READ_BYTES);
  if (bytes && bytes->size() == HEADER_FIRST_READ_BYTES && bytes->find('\n') == std::string::npos)
    return core::read_prefix(index, HEADER_READ_BYTES);
  return bytes;
}

std::uint64_t process_bytes(const Json& header) { return header.at("process_bytes").get<std::uint64_t>(); }
std::uint64_t kept_text_bytes(const Json& header) { return header.at("kept_text_bytes").get<std::uint64_t>(); }

// How many bytes from the index's start `reading` needs, from its header (of
// `header_bytes`); nothing when that is all of it.
std::optional<std::uint64_t> bytes_needed(Reading reading, std::size_t header_bytes, const Json& header) {
  std::uint64_t needed = header_bytes + 1;
  if (reading == Reading::header) return needed;
  needed += process_bytes(header) + 1;
  if (reading == Reading::process) return needed;
  if (reading == Reading::kept_text && keeps_text(header)) return needed + kept_text_bytes(header) + 1;
  return std::nullopt;
}

// The body's parts that `read.reading` covers, from `rest` (what follows the header).
bool take_body(ReadIndex& read, std::string_view rest) {
  if (read.reading == Reading::header) return true;
  const std::optional<std::string_view> process = take_bytes(rest, process_bytes(read.header));
  if (!process) return false;
  read.body.process = *process;
  if (read.reading == Reading::process) return true;
  if (keeps_text(read.header)) {
    const std::optional<std::string_view> text = take_bytes(rest, kept_text_bytes(read.header));
    if (!text) return false;
    read.body.kept_text = *text;
  }
  if (read.reading == Reading::kept_text) return true;
  // The whole document's line is read with or without its newline.
  read.body.whole = take_line(rest).value_or(rest);
  return true;
}

// The index of the cache at `rules_path`, when it was taken from the cache as it
// stands (`stamp`), read as far as `reading` needs. Throws on a header of another
// shape.
std::optional<ReadIndex> read_index(const fs::path& rules_path, const Stamp& stamp, Reading reading = Reading::all) {
  // The index steers the gate as the cache does, and it is derived: one that is a
  // link (a clone can carry one leading anywhere) is not read but made again, and
  // writing it replaces the link.
  const fs::path index = index_path(rules_path.parent_path());
  if (core::is_symlink(index)) return std::nullopt;
  const bool partial = reading != Reading::all;
  std::optional<std::string> bytes = partial ? read_header_prefix(index) : core::read_file(index);
  if (!bytes) return std::nullopt;
  ReadIndex read;
  read.bytes = std::move(*bytes);
  std::string_view rest = read.bytes;
  const std::optional<std::string_view> header_line = take_line(rest);
  if (!header_line) return partial ? read_index(rules_path, stamp) : std::nullopt;
  std::optional<Json> header = core::try_loads(*header_line);
  if (!header || !header->is_object()) return std::nullopt;
  if (header->at("format") != INDEX_FORMAT || header->at("size") != stamp.size ||
      header->at("mtime_ns") != stamp.mtime_ns)
    return std::nullopt;
  if (partial) {
    // A racy index may be written back without its flag, which needs all of it.
    const std::optional<std::uint64_t> needed = bytes_needed(reading, header_line->size(), *header);
    if (!needed || header->at("racy").get<bool>()) return read_index(rules_path, stamp);
    if (*needed > read.bytes.size()) {
      // What the reader wants goes on past the first read: read again as far as it
      // ends, from the same index (a header written since is another index).
      const std::string first_header = std::string(*header_line) + "\n";
      bytes = core::read_prefix(index, *needed);
      if (!bytes || !core::starts_with(*bytes, first_header)) return std::nullopt;
      read.bytes = std::move(*bytes);
      rest = std::string_view(read.bytes).substr(first_header.size());
    }
  }
  read.header = std::move(*header);
  read.reading = reading;
  if (!take_body(read, rest)) return std::nullopt;
  if (read.header.at("racy").get<bool>()) {
    const std::optional<std::string> cache = core::read_file(rules_path);
    if (!cache || core::sha256_hex(*cache) != read.header.at("sha256").get<std::string>()) return std::nullopt;
    // Once the window has passed, a same-size rewrite would show in the time:
    // the index is written again without the flag, and later reads skip the hash.
    if (now_ns() - stamp.mtime_ns >= std::chrono::nanoseconds(RACY_WINDOW).count()) {
      settled(read)["racy"] = false;
      read.rewrite = true;
    }
  }
  return read;
}

// Writes the index back with its settled header; one read in part is read whole
// first, and left as it is when it changed meanwhile.
void write_back(const fs::path& rules_path, const Stamp& stamp, const ReadIndex& read) {
  if (read.reading == Reading::all) {
    write_index(rules_path, settled_header(read), read.body);
    return;
  }
  const std::optional<ReadIndex> whole = read_index(rules_path, stamp);
  if (whole && whole->header == read.header) write_index(rules_path, settled_header(read), whole->body);
}

// What the index says of the cache, when it was taken from the cache as it stands;
// the process view only when asked for (and not answered by the digest), the whole
// document only with `with_whole`.
std::optional<Derived> from_index(const fs::path& rules_path, const Stamp& stamp, bool with_process,
                                  const DigestRequest& request, bool with_whole = false) {
  try {
    // The header alone answers a reader of the count, and a hook its digest holds;
    // the process view needs no more than the lines up to it.
    const bool header_may_answer = !with_process || (request.asked() && request.suffices);
    const Reading reading = with_whole ? Reading::all : header_may_answer ? Reading::header : Reading::process;
    std::optional<ReadIndex> read = read_index(rules_path, stamp, reading);
    if (read && read->reading == Reading::header && with_process && !digest_of(read->header, request))
      read = read_index(rules_path, stamp, Reading::process);
    if (!read) return std::nullopt;
    const Json& header = read->header;
    Derived derived;
    derived.process.unreadable = header.at("process_unreadable").get<bool>();
    if (!header.at("count").is_null()) derived.count.count = header.at("count").get<long long>();
    derived.count.unreadable = header.at("count_unreadable").get<bool>();
    derived.whole.unreadable = header.at("document_unreadable").get<bool>();
    if (with_whole) {
      std::optional<Json> whole = core::try_loads(read->body.whole);
      if (!whole) return std::nullopt;
      derived.whole.document = std::move(*whole);
    }
    const Json* digest = digest_of(header, request);
    if (with_process && !(digest && request.suffices)) {
      std::optional<Json> document = core::try_loads(read->body.process);
      if (!document) return std::nullopt;
      derived.process.document = std::move(*document);
      if (request.asked() && !digest) {
        // An index written without this digest (by the refresh) gets it now.
        derived.process.digest = request.make(derived.process);
        put_digest(settled(*read), request, derived.process.digest);
        read->rewrite = true;
      }
    } else {
      derived.process.document_read = false;
    }
    if (read->rewrite) write_back(rules_path, stamp, *read);
    // The header is done with: the digest it holds is moved out, not copied.
    if (digest) derived.process.digest = std::move(read->header["digests"][request.name]);
    return derived;
  } catch (const std::exception&) {
    return std::nullopt;  // a record of another shape is no index
  }
}

// The text the index keeps under `key`, when it keeps one.
std::optional<DocumentText> kept_text(const ReadIndex& read, const std::string& key) {
  const Json* kept_key = core::find(read.header, "kept_text_key");
  if (key.empty() || !kept_key || *kept_key != key || !keeps_text(read.header)) return std::nullopt;
  return DocumentText{std::string(read.body.kept_text), read.header.at("document_unreadable").get<bool>()};
}

// Writes the index back as it was read (all of it), keeping `text` under `key` in
// place of any text it kept before. Never throws.
void keep_text(const fs::path& rules_path, ReadIndex& read, const std::string& key, const std::string& text) {
  if (key.empty() || read.reading != Reading::all) return;
  try {
    settled(read)["kept_text_key"] = key;
    settled(read)["kept_text_bytes"] = text.size();
    read.body.kept_text = text;
    write_index(rules_path, settled_header(read), read.body);
  } catch (const std::exception&) {
    // Not kept: the text is made again on the next call.
  }
}

// Reads the cache's YAML and, when the cache held still meanwhile, writes the index.
Derived from_yaml(const fs::path& rules_path, const std::optional<Stamp>& before, const DigestRequest& request,
                  bool* written = nullptr) {
  const std::optional<std::string> text = core::read_file(rules_path);
  Derived derived{process_view_of(text), {}, whole_of(text)};
  derived.count = rule_count_of(text, derived.whole);
  if (request.asked()) derived.process.digest = request.make(derived.process);
  const std::optional<Stamp> after = stamp_of(rules_path);
  if (text && before && after == before) {
    const std::string document_line = core::dumps_compact(derived.process.document);
    const std::string whole_line = core::dumps_compact(derived.whole.document);
    // A value JSON cannot carry back unchanged would make the index answer otherwise
    // than the YAML: such a cache is always read from the YAML.
    if (core::try_loads(document_line) == derived.process.document &&
        core::try_loads(whole_line) == derived.whole.document) {
      Json header = index_header(derived, *before, *text);
      put_digest(header, request, derived.process.digest);
      const bool ok = write_index(rules_path, header, {.process = document_line, .whole = whole_line});
      if (written) *written = ok;
    } else {
      core::remove_file(index_path(rules_path.parent_path()));
    }
  }
  return derived;
}

std::optional<Derived> derived_of(const fs::path& rules_path, bool for_hook, const DigestRequest& request) {
  const Presence presence = presence_of(rules_path);
  if (presence.missing) return std::nullopt;
  const std::optional<Stamp>& stamp = presence.stamp;
  if (stamp)
    if (std::optional<Derived> indexed = from_index(rules_path, *stamp, for_hook, request)) return indexed;
  // A cache past the cap is refused by the hooks from its size, without a read:
  // only the refresh reads one that large, into the index.
  if (for_hook && stamp && stamp->size > MAX_HOOK_DOCUMENT_BYTES) {
    Derived refused;
    refused.process.unreadable = true;
    refused.process.oversize = true;
    if (request.asked()) refused.process.digest = request.make(refused.process);
    return refused;
  }
  return from_yaml(rules_path, stamp, request);
}

const std::string NO_NAME;
const Digest NO_DIGEST;

}  // namespace

fs::path index_path(const fs::path& cache_dir) { return cache_dir / "trelborules.index.json"; }

ProcessView process_view(const fs::path& rules_path, const std::string& digest_name, const Digest& digest,
                         bool digest_suffices) {
  const DigestRequest request{digest_name, digest, digest_suffices};
  std::optional<Derived> derived = derived_of(rules_path, true, request);
  if (derived) return std::move(derived->process);
  ProcessView none;
  if (request.asked()) none.digest = digest(none);
  return none;
}

RuleCount rule_count(const fs::path& rules_path) {
  std::optional<Derived> derived = derived_of(rules_path, false, {NO_NAME, NO_DIGEST, false});
  return derived ? derived->count : RuleCount{};
}

RulesDocument rules_document(const fs::path& rules_path) {
  try {
    if (missing(rules_path)) return {};
    const std::optional<Stamp> stamp = stamp_of(rules_path);
    if (stamp)
      if (std::optional<Derived> indexed = from_index(rules_path, *stamp, false, {NO_NAME, NO_DIGEST, false}, true))
        return indexed->whole;
    return from_yaml(rules_path, stamp, {NO_NAME, NO_DIGEST, false}).whole;
  } catch (const std::exception&) {
    return {.unreadable = true};
  }
}

DocumentText document_text(const fs::path& rules_path, const std::string& key, const TextMaker& make) {
  std::optional<ReadIndex> read;
  std::optional<RulesDocument> whole;
  try {
    const std::optional<Stamp> stamp = stamp_of(rules_path);
    if (stamp) read = read_index(rules_path, *stamp, Reading::kept_text);
    if (read)
      if (std::optional<DocumentText> kept = kept_text(*read, key)) return std::move(*kept);
    // No text kept under this key: the document makes it, and the index keeps it.
    if (read && read->reading != Reading::all) read = read_index(rules_path, *stamp);
    if (read)
      if (std::optional<Json> document = core::try_loads(read->body.whole))
        whole = RulesDocument{std::move(*document), read->header.at("document_unreadable").get<bool>()};
  } catch (const std::exception&) {
    whole.reset();  // a record of another shape is no index
  }
  if (!whole) {
    const RulesDocument document = rules_document(rules_path);
    return {make(document), document.unreadable};
  }
  DocumentText made{make(*whole), whole->unreadable};
  keep_text(rules_path, *read, key, made.text);
  return made;
}

bool rebuild(const fs::path& rules_path) {
  try {
    if (missing(rules_path)) return core::remove_file(index_path(rules_path.parent_path()));
    bool written = false;
    from_yaml(rules_path, stamp_of(rules_path), {NO_NAME, NO_DIGEST, false}, &written);
    return written;
  } catch (const std::exception&) {
    return false;
  }
}

bool index_matches(const fs::path& rules_path) {
  try {
    const std::optional<Stamp> stamp = stamp_of(rules_path);
    return stamp && from_index(rules_path, *stamp, false, {NO_NAME, NO_DIGEST, false}).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace trelbo::services::rules_index
