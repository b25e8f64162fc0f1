#pragma once
// Reading single records of JSON-lines stores (agent transcripts and rollouts):
// the line splitting and trimming the walks share, and a simdjson on-demand parser
// with a JSON-library fallback for the lines it refuses.
//
// The hot path reads a line with simdjson's on-demand parser, which checks the
// structure, the UTF-8 and everything the reader asks for. A line it refuses goes
// through the JSON library, which reads exactly what Python's json.loads reads
// (NaN, replaced undecodable bytes, lone surrogates), so the outcome of a bad line
// does not depend on which parser saw it. One difference remains: a malformed
// scalar inside a part of the line that is never read (the text of a message, say)
// is not noticed by the on-demand parser, and such a line counts as readable.
//
// Only the agent adapters include this header: it brings in simdjson.h.
#include "core/jsonl.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace trelbo::core {

// --- Lines --------------------------------------------------------------------------

// str.strip() of one line: ASCII white space cut in place; Unicode white space at
// either end (rare) through the full rule, into scratch.
std::string_view strip_line(std::string_view line, std::string& scratch);

// The text a fallback parse reads: undecodable bytes replaced, as the file is read
// in Python's "replace" mode.
std::string decoded(std::string_view line);

// Calls visit for each line of a raw piece that ends at LF (its CR LF already
// removed): a lone CR inside also ends a line, as universal newlines read it.
template <class Visit>
void split_lone_cr(std::string_view raw, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t cr = raw.find('\r', start);
    if (cr == std::string_view::npos) {
      visit(raw.substr(start));
      return;
    }
    visit(raw.substr(start, cr - start));
    start = cr + 1;
  }
}

// Calls visit with each of the first `limit` lines of a file (blank ones included,
// line ends at LF, CR LF and a lone CR) until it answers true. False when the file
// cannot be opened or read.
template <class Visit>
bool visit_first_lines(const std::filesystem::path& path, std::size_t limit, Visit&& visit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::size_t seen = 0;
  std::string raw;
  bool stop = false;
  while (!stop && seen < limit && std::getline(in, raw)) {
    std::string_view text(raw);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    split_lone_cr(text, [&](std::string_view line) {
      if (stop || seen >= limit) return;
      ++seen;
      stop = visit(line);
    });
  }
  return !in.bad();
}

// --- Parsing one line ---------------------------------------------------------------

class FastParser {
 public:
  FastParser() : enabled_(fast_json_available()) {}

  // Parses text as one JSON object and hands it to read, which must iterate every
  // field it is given. False when simdjson is unavailable or refused the text (not
  // an object, malformed, a leading byte-order mark, text after the object, lists
  // and dicts nested deeper than loads reads); the
  // caller then parses the line with the JSON library. When the bytes up to
  // readable_end may be read and leave simdjson its padding, the text is parsed
  // where it lies; otherwise it is copied first.
  template <class Read>
  bool parse(std::string_view text, Read&& read) {
    return parse(text, nullptr, std::forward<Read>(read));
  }
  template <class Read>
  bool parse(std::string_view text, const char* readable_end, Read&& read) {
    if (!enabled_) return false;
    if (starts_with(text, "\xEF\xBB\xBF")) return false;
    if (!within_json_depth(text)) return false;  // the JSON library refuses it too
    const char* data = text.data();
    std::size_t readable = readable_end ? static_cast<std::size_t>(readable_end - text.data()) : 0;
    if (readable < text.size() + simdjson::SIMDJSON_PADDING) {
      const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
      if (buffer_.size() < needed) buffer_.resize(std::max(needed, buffer_.size() * 2));
      std::memcpy(buffer_.data(), text.data(), text.size());
      std::memset(buffer_.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
      data = buffer_.data();
      readable = buffer_.size();
    }
    try {
      simdjson::ondemand::document doc = parser_.iterate(data, text.size(), readable);
      simdjson::ondemand::object record = doc.get_object();
      read(record);
      // Past the object's end only when nothing follows it.
      return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
    } catch (const simdjson::simdjson_error&) {
      return false;
    } catch (const JsonError&) {
      return false;
    }
  }

 private:
  bool enabled_;
  simdjson::ondemand::parser parser_;
  std::vector<char> buffer_;
};

// --- simdjson readers (a later duplicate of a key wins, as in json.loads) -------------

// Which of `keys` a field's key is, as json.loads reads it, or -1. Keys are
// compared as written, which is what they are unless they hold an escape; a key
// whose first character no wanted key shares is told apart by that one byte.
int match_key(simdjson::ondemand::field& field, std::span<const std::string_view> keys);

// A JSON value of the line as the JSON library holds it. Containers are handed to
// the JSON library as text.
Json fast_value(simdjson::ondemand::value value);
// The same, containers built member by member (faster for the small objects a walk
// keeps). A repeated key keeps its first place and its last value, as json.loads.
Json fast_document(simdjson::ondemand::value value);
// The text a value holds, or nullopt for any other kind. The view lives as long as
// the parser's current document.
std::optional<std::string_view> fast_view(simdjson::ondemand::value value);
std::optional<std::string> fast_text(simdjson::ondemand::value value);

// The object or array a value holds, as a value of its own: a range-for over
// get_object().value() would iterate a reference into a temporary that is gone.
inline simdjson::ondemand::object object_of(simdjson::ondemand::value value) { return value.get_object().value(); }
inline simdjson::ondemand::array array_of(simdjson::ondemand::value value) { return value.get_array().value(); }

// A text that holds a JSON object (tool-call arguments, structured outputs), parsed
// by `parser`, or by the JSON library when simdjson refuses it; nullopt when it is
// not JSON or not an object. With keys, only those members are kept.
std::optional<Json> parse_object_text(FastParser& parser, std::string_view text,
                                      std::span<const std::string_view> keys = {});

// --- The same from a document the JSON library parsed ----------------------------------

std::optional<std::string_view> json_view(const Json& object, std::string_view key);
std::optional<std::string> json_text(const Json& object, std::string_view key);

}  // namespace trelbo::core
