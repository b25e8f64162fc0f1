#pragma once
// The agent hook's payload: the JSON document an agent sends a hook on standard
// input.
#include <iosfwd>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::core {


// The agent hook's JSON document on standard input: the parsed object, or null for
// anything else (no input, a terminal, malformed JSON, an array, more than 16 MiB).
// With `must_contain`, a payload whose text lacks those bytes is not parsed at all
// and counts as no payload: hooks that care about one word only skip the parse of
// the large tool outputs most payloads carry.
Json read_hook_payload(std::string_view must_contain = {});
Json read_hook_payload(std::istream& input, std::string_view must_contain = {});

}  // namespace trelbo::core
