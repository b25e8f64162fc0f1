#pragma once
// JSON values and the text forms the stored files, hashes and the platform rely on.
//
// Documents are nlohmann::ordered_json so keys keep the order they were written or
// read in. The writers reproduce Python's json.dumps byte for byte, because logs,
// ledgers and contract lines written by earlier releases must stay readable and
// hash-identical.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

using Json = nlohmann::ordered_json;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strings in a Json are UTF-8. The writers never fail on bad bytes: each invalid
// sequence is written as U+FFFD, as Python's decode(errors="replace") would read it.
struct JsonDumpOptions {
  // Python's indent: negative for indent=None (one line), otherwise spaces per level.
  int indent = -1;
  bool sort_keys = false;
  // true: every character outside printable ASCII (so DEL too) as a lowercase
  // \uXXXX escape, surrogate pairs beyond the BMP; false: UTF-8 as it stands.
  bool ensure_ascii = true;
  // Unset: Python's default, ", " on one line and "," when indent is set.
  std::optional<std::string> item_separator;
  std::string key_separator = ": ";
  // NaN and the infinities are written as NaN / Infinity / -Infinity when true;
  // otherwise dumping them throws JsonError (Python's allow_nan=False).
  bool allow_nan = true;
};

// json.dumps(value, **options). Floats use Python's repr (1e+16, 1e-05, 1.0).
std::string dumps(const Json& value, const JsonDumpOptions& options = {});

// json.dumps(value): ", " and ": ", ASCII only.
std::string dumps_default(const Json& value);
// json.dumps(value, separators=(",", ":")): the compact ASCII form of contract lines.
std::string dumps_compact(const Json& value);
// json.dumps(value, sort_keys=True, separators=(",", ":")): the canonical text
// that record hashes are computed over.
std::string dumps_canonical(const Json& value);
// json.dumps(value, indent=indent, sort_keys=sort_keys) ("," at line ends).
std::string dumps_indented(const Json& value, int indent = 2, bool sort_keys = false,
                           bool ensure_ascii = true);

// Python's repr() of a float: shortest round-trip digits, "1.0", "1e+16", "1e-05",
// "nan", "inf". (JSON writes NaN/Infinity instead of nan/inf.)
std::string float_repr(double value);

// Python's str() of the value json.loads gives: text as it is, "None", "True" /
// "False", integers in decimal, floats by float_repr, and lists and dicts in their
// repr form (['a', 1, None], {'k': "it's"}), the way messages and keys print values.
std::string py_str(const Json& value);

// How messages and rows print a value: py_str() of a scalar, but lists and dicts in
// their JSON form (json.dumps) rather than Python's repr.
std::string py_str_json_form(const Json& value);

// Python's bool() of the value: null, false, zero, and empty text, lists and dicts
// are false.
bool py_truthy(const Json& value);

// The name Python's type() gives the value json.loads gives ("NoneType", "bool",
// "int", "float", "str", "list", "dict"), for type errors.
std::string_view py_type_name(const Json& value);

// Gathers an object's members in time linear in the members: a key met again
// replaces the value at that key's first place, which is how json.loads and
// yaml.safe_load treat duplicate keys. Keeps a hash index beside the members
// once there are more than a few. The members are held here and moved into the
// object once, by take(): an ordered_json's members have const keys, so growing
// them in place would deep-copy every value each time their storage grows.
class JsonObjectBuilder {
 public:
  void reserve(std::size_t members) { members_.reserve(members); }
  void set(std::string key, Json value);
  std::size_t size() const { return members_.size(); }
  std::size_t capacity() const { return members_.capacity(); }
  std::size_t index_bytes() const { return slots_.capacity() * sizeof(std::uint32_t); }
  // The object, members in the order their keys were first set; leaves the
  // builder empty, its storage freed.
  Json take();

 private:
  std::size_t find(std::string_view key) const;  // members_.size() when absent
  void index_member(std::size_t member);
  void rebuild_index();

  std::vector<std::pair<std::string, Json>> members_;
  std::vector<std::uint32_t> slots_;  // member + 1, 0 for a free slot
};

// Containers nested deeper than this are refused by loads and the writers (Python
// gives up with RecursionError at about the same depth).
inline constexpr std::size_t JSON_MAX_DEPTH = 1000;

// json.loads: accepts what Python accepts (NaN, Infinity, -Infinity, numbers that
// overflow to infinity, surrounding white space), rejects trailing garbage and a
// leading BOM. Duplicate keys: the last value wins at the first key's place.
// Where the value model differs from Python's: integers beyond 64 bits become
// floats, and an unpaired surrogate escape ("\ud83d") becomes U+FFFD instead of
// failing. Text that is not UTF-8 is refused. Throws JsonError.
Json loads(std::string_view text);
// Same, but answers nullopt instead of throwing.
std::optional<Json> try_loads(std::string_view text);

// Small typed accessors for loosely shaped documents: the value at key when it has
// the asked type, else the fallback. Never throw.
std::string get_string(const Json& object, std::string_view key, std::string_view fallback = "");
long long get_int(const Json& object, std::string_view key, long long fallback = 0);
double get_number(const Json& object, std::string_view key, double fallback = 0.0);
bool get_bool(const Json& object, std::string_view key, bool fallback = false);
// The member at key if object is an object holding it, else nullptr.
const Json* find(const Json& object, std::string_view key);

}  // namespace trelbo::core
