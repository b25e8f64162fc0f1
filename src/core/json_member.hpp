#pragma once
// Reading records whose members may be missing: platform answers, ledger lines,
// configuration maps.
#include <string_view>

#include "core/json.hpp"

namespace trelbo::core {

// The member at key, or null when object is no object or does not hold it.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  const Json* found = find(object, key);
  return found ? *found : null_value;
}

// The value when it is a mapping, else an empty mapping.
inline const Json& map_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

}  // namespace trelbo::core
