#pragma once
// Reading JSON that comes from outside within bounds: a deadline the reading
// counts against, and a cap on the memory the value may take. A parsed value
// costs far more than its text where the text is dense (an empty dict is two
// bytes of text and tens of bytes in memory), so a cap on the text's size alone
// does not bound it.
#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

namespace trelbo::core {

struct JsonReadLimits {
  using Clock = std::chrono::steady_clock;
  // Reading past this instant stops with JsonLimitError (Kind::deadline).
  std::optional<Clock::time_point> deadline;
  // The value's estimated memory (0: no cap); beyond it JsonLimitError (Kind::memory).
  std::size_t max_memory = 0;
  // Texts longer than this are refused before reading (0: no cap).
  std::size_t max_text_bytes = 0;
};

// A limit of JsonReadLimits was reached. A JsonError, so callers that only
// tell good from bad text need nothing new.
struct JsonLimitError : JsonError {
  enum class Kind { deadline, memory };
  JsonLimitError(Kind kind, const std::string& message) : JsonError(message), kind(kind) {}
  Kind kind;
};

// loads() within the limits.
Json loads(std::string_view text, const JsonReadLimits& limits);

}  // namespace trelbo::core
