#include "core/jsonl.hpp"

#include <simdjson.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

static_assert(std::is_same_v<simdjson::ondemand::object,
                             simdjson::SIMDJSON_BUILTIN_IMPLEMENTATION::ondemand::object>,
              "jsonl.hpp must name simdjson's on-demand object type");

// ---- simdjson, loaded on first use ----
//
// The program links libstdc++ statically to start fast, and libsimdjson.so would
// pull the shared libstdc++ back in on every run. The on-demand parser is inlined
// from the header; what that inline code needs from the library is defined here:
// get_active_implementation() and from_chars() forward to the library, which is
// dlopen'ed on the first call, and the lookup tables the inline code reads are
// copies filled from the library at that moment (before any parser can exist).
// This covers the on-demand API in any file of the program; using another part of
// simdjson (the DOM API, minify) fails to link until its symbols are added here.

namespace trelbo::core::simdjson_tables {

// Writable stand-ins under the library's symbol names; sizes are those of
// libsimdjson.so.14 and are checked against the library's own symbol sizes.
#define TRELBO_SIMDJSON_TABLE(name, bytes, symbol) \
  alignas(64) unsigned char name[bytes] __asm__(symbol);
TRELBO_SIMDJSON_TABLE(structural_or_whitespace_negated, 256,
                      "_ZN8simdjson8internal32structural_or_whitespace_negatedE")
TRELBO_SIMDJSON_TABLE(structural_or_whitespace, 256, "_ZN8simdjson8internal24structural_or_whitespaceE")
TRELBO_SIMDJSON_TABLE(digit_to_val32, 886 * 4, "_ZN8simdjson8internal14digit_to_val32E")
TRELBO_SIMDJSON_TABLE(power_of_ten, 23 * 8, "_ZN8simdjson8internal12power_of_tenE")
TRELBO_SIMDJSON_TABLE(power_of_five_128, 1302 * 8, "_ZN8simdjson8internal17power_of_five_128E")
TRELBO_SIMDJSON_TABLE(bits_set_table_256_mul2, 256, "_ZN8simdjson8internal19BitsSetTable256mul2E")
TRELBO_SIMDJSON_TABLE(pshufb_combine_table, 272, "_ZN8simdjson8internal20pshufb_combine_tableE")
TRELBO_SIMDJSON_TABLE(thintable_epi8, 256 * 8, "_ZN8simdjson8internal14thintable_epi8E")
TRELBO_SIMDJSON_TABLE(error_codes,
                      simdjson::error_code::NUM_ERROR_CODES * sizeof(simdjson::internal::error_code_info),
                      "_ZN8simdjson8internal11error_codesE")
#undef TRELBO_SIMDJSON_TABLE

}  // namespace trelbo::core::simdjson_tables

namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>;

struct SimdjsonLibrary {
  bool loaded = false;
  ActiveImplementation* active = nullptr;
  double (*from_chars)(const char*) noexcept = nullptr;
  double (*from_chars_bounded)(const char*, const char*) noexcept = nullptr;
};

bool copy_table(void* handle, const char* symbol, unsigned char* target, std::size_t size) {
  void* source = dlsym(handle, symbol);
  if (source == nullptr) return false;
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(source, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
      static_cast<const ElfW(Sym)*>(entry)->st_size != size) {
    return false;
  }
  std::memcpy(target, source, size);
  return true;
}

SimdjsonLibrary load_simdjson() {
  SimdjsonLibrary library;
  // Never closed: the implementation objects live in the library.
  void* handle = dlopen("libsimdjson.so.14", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return library;

  namespace t = trelbo::core::simdjson_tables;
  const struct {
    const char* symbol;
    unsigned char* target;
    std::size_t size;
  } tables[] = {
      {"_ZN8simdjson8internal32structural_or_whitespace_negatedE", t::structural_or_whitespace_negated,
       sizeof t::structural_or_whitespace_negated},
      {"_ZN8simdjson8internal24structural_or_whitespaceE", t::structural_or_whitespace,
       sizeof t::structural_or_whitespace},
      {"_ZN8simdjson8internal14digit_to_val32E", t::digit_to_val32, sizeof t::digit_to_val32},
      {"_ZN8simdjson8internal12power_of_tenE", t::power_of_ten, sizeof t::power_of_ten},
      {"_ZN8simdjson8internal17power_of_five_128E", t::power_of_five_128, sizeof t::power_of_five_128},
      {"_ZN8simdjson8internal19BitsSetTable256mul2E", t::bits_set_table_256_mul2,
       sizeof t::bits_set_table_256_mul2},
      {"_ZN8simdjson8internal20pshufb_combine_tableE", t::pshufb_combine_table,
       sizeof t::pshufb_combine_table},
      {"_ZN8simdjson8internal14thintable_epi8E", t::thintable_epi8, sizeof t::thintable_epi8},
      {"_ZN8simdjson8internal11error_codesE", t::error_codes, sizeof t::error_codes},
  };
  for (const auto& table : tables) {
    if (!copy_table(handle, table.symbol, table.target, table.size)) return library;
  }

  using ActiveFunction = ActiveImplementation& (*)();
  auto* active = reinterpret_cast<ActiveFunction>(dlsym(handle, "_ZN8simdjson25get_active_implementationEv"));
  library.from_chars = reinterpret_cast<double (*)(const char*) noexcept>(
      dlsym(handle, "_ZN8simdjson8internal10from_charsEPKc"));
  library.from_chars_bounded = reinterpret_cast<double (*)(const char*, const char*) noexcept>(
      dlsym(handle, "_ZN8simdjson8internal10from_charsEPKcS2_"));
  if (active == nullptr || library.from_chars == nullptr || library.from_chars_bounded == nullptr) {
    return library;
  }
  library.active = &active();
  library.loaded = library.active != nullptr && *library.active != nullptr;
  return library;
}

const SimdjsonLibrary& simdjson_library() {
  static const SimdjsonLibrary library = load_simdjson();
  return library;
}

}  // namespace

namespace simdjson {

// Only reached through a parser, which for_each_object creates only when the
// library loaded; without it the pointer is null.
internal::atomic_ptr<const implementation>& get_active_implementation() {
  static internal::atomic_ptr<const implementation> none{nullptr};
  const SimdjsonLibrary& library = simdjson_library();
  return library.loaded ? *library.active : none;
}

namespace internal {
double from_chars(const char* first) noexcept { return simdjson_library().from_chars(first); }
double from_chars(const char* first, const char* end) noexcept {
  return simdjson_library().from_chars_bounded(first, end);
}
}  // namespace internal

}  // namespace simdjson

// ---- line reading ----

namespace trelbo::core {
namespace {

constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
// Every line handed on has this many readable bytes after it, as simdjson needs.
constexpr std::size_t PADDING = simdjson::SIMDJSON_PADDING;

bool is_blank_byte(char c) {
  // ASCII white space as str.strip() sees it.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

bool is_blank(std::string_view line) { return std::all_of(line.begin(), line.end(), is_blank_byte); }

class FileHandle {
 public:
  explicit FileHandle(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }
  // Bytes read, 0 at the end or on an error.
  std::size_t read(char* into, std::size_t size) {
    for (;;) {
      const ssize_t got = ::read(fd_, into, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

 private:
  int fd_;
};

// Calls on_line(line, capacity) for each non-blank line, without its line end;
// capacity is the number of readable bytes from line.data() (at least
// line.size() + PADDING). on_line answers false to stop. Counts lines, long lines
// (as bad) and bytes into stats; on_line counts records and its own bad lines.
template <typename OnLine>
void read_lines(const std::filesystem::path& path, const JsonlOptions& options, JsonlStats& stats,
                OnLine&& on_line) {
  FileHandle file(path);
  if (!file.is_open()) {
    stats.open_failed = true;
    return;
  }
  const std::uint64_t budget =
      options.max_bytes > 0 ? options.max_bytes : std::numeric_limits<std::uint64_t>::max();
  const std::size_t max_line = options.max_line_bytes > 0 ? options.max_line_bytes
                                                          : std::numeric_limits<std::size_t>::max();

  std::vector<char> buffer(CHUNK_BYTES + PADDING);
  std::size_t begin = 0;  // start of the line being assembled
  std::size_t end = 0;    // end of the data read
  std::size_t scan = 0;   // where to look for the next line end
  bool skipping = false;  // inside a line already counted as too long

  // Answers false when the reader must stop.
  const auto handle_line = [&](std::size_t from, std::size_t to) -> bool {
    std::string_view line(buffer.data() + from, to - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) return true;
    ++stats.lines;
    if (line.size() > max_line) {
      ++stats.bad_lines;
      return true;
    }
    return on_line(line, buffer.size() - from);
  };

  for (;;) {
    // Hand on every complete line in the buffer.
    while (scan < end) {
      const void* found = std::memchr(buffer.data() + scan, '\n', end - scan);
      if (found == nullptr) {
        scan = end;
        break;
      }
      const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      const bool was_skipping = skipping;
      skipping = false;
      const std::size_t from = begin;
      begin = scan = newline + 1;
      if (!was_skipping && !handle_line(from, newline)) return;
    }
    // A partial line that can no longer fit is counted now and its rest skipped.
    if (!skipping && options.max_line_bytes > 0 && end - begin > options.max_line_bytes + 1) {
      ++stats.lines;
      ++stats.bad_lines;
      skipping = true;
    }
    if (skipping) begin = scan = end;
    // Make room: keep only the partial line, at the front; grow for a long one.
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      scan -= begin;
      begin = 0;
    }
    if (end + PADDING == buffer.size()) buffer.resize(buffer.size() * 2);

    const std::uint64_t left = budget - stats.bytes_read;
    if (left == 0) {
      char probe = 0;
      if (file.read(&probe, 1) > 0) {
        stats.truncated = true;  // the partial line is cut by the cap: dropped
        return;
      }
      break;
    }
    const std::size_t room = buffer.size() - PADDING - end;
    const std::size_t got =
        file.read(buffer.data() + end, static_cast<std::size_t>(std::min<std::uint64_t>(room, left)));
    if (got == 0) break;
    end += got;
    stats.bytes_read += got;
  }
  // The last line without a line end.
  if (!skipping && end > begin) handle_line(begin, end);
}

}  // namespace

JsonlStats for_each_line(const std::filesystem::path& path, const LineVisitor& visit,
                         const JsonlOptions& options) {
  JsonlStats stats;
  read_lines(path, options, stats, [&](std::string_view line, std::size_t) {
    ++stats.records;
    return visit(line);
  });
  return stats;
}

JsonlStats for_each_json(const std::filesystem::path& path, const JsonVisitor& visit,
                         const JsonlOptions& options) {
  JsonlStats stats;
  read_lines(path, options, stats, [&](std::string_view line, std::size_t) {
    std::optional<Json> record = try_loads(line);
    if (!record || !record->is_object()) {
      ++stats.bad_lines;
      return true;
    }
    ++stats.records;
    return visit(*record);
  });
  return stats;
}

bool fast_json_available() { return simdjson_library().loaded; }

JsonlStats for_each_object(const std::filesystem::path& path, const FastObjectVisitor& visit,
                           const JsonlOptions& options) {
  JsonlStats stats;
  if (!fast_json_available()) {
    stats.fast_unavailable = true;
    return stats;
  }
  simdjson::ondemand::parser parser;
  read_lines(path, options, stats, [&](std::string_view line, std::size_t capacity) {
    try {
      simdjson::ondemand::document doc =
          parser.iterate(simdjson::padded_string_view(line.data(), line.size(), capacity));
      // On-demand parsing is lazy: walk the structure once so a torn line or text
      // after the object is refused before the visitor sees anything.
      const std::string_view whole = doc.raw_json();
      const auto used = static_cast<std::size_t>(whole.data() + whole.size() - line.data());
      if (!is_blank(line.substr(std::min(used, line.size())))) {
        ++stats.bad_lines;
        return true;
      }
      doc.rewind();
      simdjson::ondemand::object record = doc.get_object();
      const bool go_on = visit(record);
      ++stats.records;
      return go_on;
    } catch (const simdjson::simdjson_error&) {
      ++stats.bad_lines;
      return true;
    }
  });
  return stats;
}

}  // namespace trelbo::core
