#pragma once
// The agent hook's payload: the JSON document an agent sends a hook on standard
// input.
#include <cstddef>
#include <iosfwd>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::core {

// The most a hook reads of its payload.
inline constexpr std::size_t MAX_HOOK_PAYLOAD_BYTES = 16 * 1024 * 1024;

// The agent hook's JSON document on standard input: the parsed object, or null for
// anything else (no input, a terminal, malformed JSON, an array, more than
// MAX_HOOK_PAYLOAD_BYTES, which sets *oversize when given: a gate must not take a
// payload it could not read for none).
// With `must_contain`, a payload whose text lacks those bytes is not parsed at all
// and counts as no payload: hooks that care about one word only skip the parse of
// the large tool outputs most payloads carry.
Json read_hook_payload(std::string_view must_contain = {}, bool* oversize = nullptr);
Json read_hook_payload(std::istream& input, std::string_view must_contain = {}, bool* oversize = nullptr);

}  // namespace trelbo::core
