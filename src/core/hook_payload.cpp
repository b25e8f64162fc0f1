/*
 * Reads one JSON object from a stream and returns null for everything else. Input is gathered in
 * blocks up to a size limit, then passes the cheap tests (blank, required bytes) before the parse.
 * The overload without a stream hands standard input to the other unless it is a terminal.
 */
#include "core/hook_payload.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#ifdef _WIN32
#include <io.h>
#define TRELBO_ISATTY _isatty
#define TRELBO_FILENO _fileno
#else
#include <unistd.h>
#define TRELBO_ISATTY isatty
#define TRELBO_FILENO fileno
#endif

namespace trelbo::core {
namespace {

bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

}  // namespace

Json read_hook_payload(std::istream& input, std::string_view must_contain, bool* oversize) {
  std::string text;
  char buffer[64 * 1024];
  // A short last block makes read() fail, but gcount() still tells how many bytes arrived.
  while (input.read(buffer, sizeof buffer) || input.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(input.gcount()));
    if (text.size() > MAX_HOOK_PAYLOAD_BYTES) {
      // Only ever set to true, so the caller must clear it beforehand.
      if (oversize) *oversize = true;
      return nullptr;
    }
  }
  if (is_blank(text)) return nullptr;
  if (!must_contain.empty() && text.find(must_contain) == std::string::npos) return nullptr;
  auto parsed = try_loads(text);
  if (!parsed || !parsed->is_object()) return nullptr;
  return std::move(*parsed);
}

Json read_hook_payload(std::string_view must_contain, bool* oversize) {
  // A person at a terminal sends no payload; waiting for one would hang the command.
  if (TRELBO_ISATTY(TRELBO_FILENO(stdin))) return nullptr;
  return read_hook_payload(std::cin, must_contain, oversize);
}

}  // namespace trelbo::core
