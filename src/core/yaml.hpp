#pragma once
// YAML documents as PyYAML's safe loader and safe dumper see them.
//
// Loading types plain scalars by the YAML 1.1 rules PyYAML applies (null forms,
// yes/no/on/off booleans, 0x/0b/leading-0 octal/underscore/sexagesimal integers,
// floats that carry a dot, .inf/.nan, timestamps); quoted scalars stay text.
// Dumping writes block style the way yaml.safe_dump does, so cache and
// configuration files keep their bytes.
//
// The rules for values JSON cannot carry directly (they follow json.dumps with
// default=str, the form the stored records have always had):
// - A timestamp becomes the text Python's str() gives the date or datetime PyYAML
//   builds: "2024-01-02", "2024-01-02 03:04:05", "2024-01-02 03:04:05.500000",
//   "2024-01-02 03:04:05+00:00" (Z and numeric offsets alike).
// - A mapping key that is not text becomes the text json.dumps writes for it:
//   1 -> "1", 1.5 -> "1.5", true -> "true", null -> "null", .inf -> "Infinity",
//   .nan -> "NaN"; a timestamp key as above. Keys equal in Python (1, 1.0, true)
//   are one key; the first spelling is kept and the last value wins.
// - An integer beyond the 64-bit range becomes a float.
// - !!binary, !!set, !!omap, !!pairs and tags outside the YAML core schema are
//   refused, as are sequence or mapping keys (PyYAML: "unhashable key").
// - A lone surrogate escape ("\ud83d") becomes U+FFFD, as json.loads does here:
//   text holds UTF-8 only, and a lone surrogate has no UTF-8 form. A pair
//   ("\ud83d\ude00") is the one character it stands for.
//
// Where this reader is more lenient than PyYAML, and harmless: it reads
// "urls: [http://x.com/a?b=1]", "k: |-\t# c", "k: |#" (a comment that touches
// the block scalar's indicator), "[!, a]" (PyYAML takes "!," for a tag it has no
// constructor for) and nesting of 400 to 1,000 levels, which PyYAML refuses.
// Where it is stricter: it refuses "[?]", "!!int ' 65'", a tagged block scalar
// ("!!int |"), "%YAML 1.61" and unknown directives, which PyYAML reads.
// Where it reads otherwise: a byte-order mark is skipped at the start of any
// line, as libyaml does, where PyYAML skips only the stream's first and reads
// any other as a character of the text ("a: 1\n<BOM>b: 2" has the key "b" here,
// "\ufeffb" in PyYAML; after "---" it may also be refused here). The writer
// never puts one there: a byte-order mark in text is written escaped.
#include "core/json.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct YamlLoadOptions {
  // Alias expansions allowed before the document is refused (billion-laughs
  // guard). An alias met again inside an expanded alias counts again.
  std::size_t max_alias_expansions = 100000;
  // Bytes the expanded copies may take (each node counts 32 bytes plus its
  // text), so one alias to a large subtree repeated many times is refused too.
  std::size_t max_alias_bytes = std::size_t{16} << 20;
  // A text this long or longer whose top is one long block sequence (or a key
  // holding one) is read in parts of at least a quarter of this, on several
  // threads, by yaml_load.
  std::size_t parts_from_bytes = std::size_t{1} << 20;
};

// yaml.safe_load: one document (an empty text or one of only comments is null).
// Several documents, bad syntax, characters PyYAML's reader refuses (control
// characters, invalid UTF-8), duplicate anchors, recursive aliases or too much
// alias expansion throw YamlError.
Json yaml_load(std::string_view text, const YamlLoadOptions& options = {});
// yaml.safe_load_all: every document of the stream (none for an empty text).
std::vector<Json> yaml_load_all(std::string_view text, const YamlLoadOptions& options = {});

struct YamlDumpOptions {
  bool sort_keys = true;        // PyYAML's default
  bool allow_unicode = false;   // false: non-ASCII text is written escaped in double quotes
  int indent = 2;               // PyYAML keeps 2 unless 1 < indent < 10
  int width = 80;               // line folding width of long scalars (kept when > 2 * indent)
  bool default_flow_style = false;  // true: every collection in flow style ("{a: 1}")
  bool explicit_start = false;  // a leading "---"
};

// yaml.safe_dump(value, **options): block style, text quoted whenever it would
// read back as another type, a bare plain scalar followed by "...". Text that is
// not valid UTF-8 throws YamlError.
std::string yaml_dump(const Json& value, const YamlDumpOptions& options = {});

}  // namespace trelbo::core
