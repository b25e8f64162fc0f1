#pragma once
// JSON values and the text forms the stored files, hashes and the platform rely on.
//
// Documents are nlohmann::ordered_json so keys keep the order they were written or
// read in. The writers reproduce Python's json.dumps byte for byte, because logs,
// ledgers and contract lines written by earlier releases must stay readable and
// hash-identical.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trelbo::core {

using Json = nlohmann::ordered_json;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct JsonDumpOptions {
  // Python's indent: negative for a single line, otherwise spaces per level.
  int indent = -1;
  bool sort_keys = false;
  // true: every non-ASCII character as a lowercase \uXXXX escape (surrogate pairs
  // beyond the BMP); false: UTF-8 as it stands.
  bool ensure_ascii = true;
  std::string item_separator = ", ";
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

// json.loads: accepts what Python accepts (NaN, Infinity, -Infinity, surrounding
// white space), rejects trailing garbage. Duplicate keys: the last one wins.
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
