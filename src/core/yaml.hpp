#pragma once
// YAML documents as PyYAML's safe loader and safe dumper see them.
//
// Loading types plain scalars by the YAML 1.1 rules PyYAML applies (null forms,
// yes/no/on/off booleans, 0x/0o/underscore integers, .inf/.nan floats,
// timestamps); quoted scalars stay text. Dumping writes block style the way
// yaml.safe_dump does, so cache and configuration files keep their bytes.
#include "core/json.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trelbo::core {

struct YamlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct YamlLoadOptions {
  // Alias expansions allowed before the document is refused (billion-laughs guard).
  std::size_t max_alias_expansions = 10000;
};

// yaml.safe_load: one document (an empty text is null). Several documents, bad
// syntax, or too many alias expansions throw YamlError. Timestamps become text in
// ISO form ("2024-01-02" or "2024-01-02T03:04:05Z"), the one rule for values JSON
// cannot carry.
Json yaml_load(std::string_view text, const YamlLoadOptions& options = {});
// yaml.safe_load_all.
std::vector<Json> yaml_load_all(std::string_view text, const YamlLoadOptions& options = {});

struct YamlDumpOptions {
  bool sort_keys = true;        // PyYAML's default
  bool allow_unicode = false;   // false: non-ASCII text is written escaped in double quotes
  int indent = 2;
  int width = 80;               // line folding width of long scalars
  bool default_flow_style = false;
  bool explicit_start = false;  // a leading "---"
};

// yaml.safe_dump(value, **options): block style, text quoted whenever it would
// read back as another type.
std::string yaml_dump(const Json& value, const YamlDumpOptions& options = {});

}  // namespace trelbo::core
