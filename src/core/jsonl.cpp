#include "core/jsonl.hpp"

#include "core/fs.hpp"

#include <simdjson.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/cpus.hpp"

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

constexpr std::size_t CHUNK_BYTES = std::size_t{256} << 10;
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
      : fd_(-1) {
    struct stat info {};
    fd_ = core::open_regular_for_reading(path, &info);
    size_ = fd_ >= 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size_when_opened() const { return size_; }
  // Bytes read at offset, 0 at the end or on an error. Safe from several threads.
  std::size_t read_at(char* into, std::size_t size, std::uint64_t offset) const {
    for (;;) {
      const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

// The memory a line reader reads into: its chunk, and the line running over chunk
// ends. A thread that reads several parts of a file keeps one for all of them, so
// each part does not map (and fault in) its own.
struct ReadBuffers {
  std::unique_ptr<char[]> chunk;
  std::size_t chunk_capacity = 0;
  std::vector<char> carry;  // the line running over chunk ends, then PADDING bytes
};

// Bytes of the file with PADDING readable bytes after them. Sized to the file and
// not cleared: a hook reading a small file touches no more memory than it reads.
struct Chunk {
  char* bytes = nullptr;
  std::size_t room = 0;      // bytes that may be read into it
  std::size_t size = 0;      // bytes it holds
  std::uint64_t offset = 0;  // where in the file they come from
  const char* readable_end() const { return bytes + room + PADDING; }
};

// Hands out a file's bytes from an offset on, chunk by chunk, up to the byte
// budget's end.
class ChunkReader {
 public:
  ChunkReader(const FileHandle& file, std::uint64_t from, std::uint64_t budget_end, ReadBuffers& buffers)
      : file_(file), buffers_(buffers), offset_(from), budget_end_(budget_end) {
    // No bigger than what is to be read (the file may still grow).
    const std::uint64_t expected = file.size_when_opened() - std::min(from, file.size_when_opened());
    chunk_.room = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, 4096, CHUNK_BYTES));
  }

  // The next chunk, or nullptr at the end.
  const Chunk* next() {
    if (at_end_) return nullptr;
    fill();
    return chunk_.size > 0 ? &chunk_ : nullptr;
  }

  std::uint64_t end_offset() const { return offset_; }
  // Final once next() has answered nullptr.
  bool truncated() const { return truncated_; }

 private:
  // Reads until the chunk is full, the file ends or the budget is spent. At the
  // budget, one more byte tells a cut file from one that ends there.
  void fill() {
    if (!chunk_.bytes) {
      if (buffers_.chunk_capacity < chunk_.room + PADDING) {
        buffers_.chunk.reset(new char[chunk_.room + PADDING]);
        buffers_.chunk_capacity = chunk_.room + PADDING;
      }
      chunk_.bytes = buffers_.chunk.get();
    }
    chunk_.size = 0;
    chunk_.offset = offset_;
    while (chunk_.size < chunk_.room && !at_end_) {
      if (offset_ >= budget_end_) {
        char probe = 0;
        truncated_ = file_.read_at(&probe, 1, offset_) > 0;
        at_end_ = true;
        break;
      }
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.room - chunk_.size, budget_end_ - offset_));
      const std::size_t got = file_.read_at(chunk_.bytes + chunk_.size, want, offset_);
      at_end_ = got == 0;
      chunk_.size += got;
      offset_ += got;
    }
    std::memset(chunk_.bytes + chunk_.size, 0, chunk_.room + PADDING - chunk_.size);
  }

  const FileHandle& file_;
  ReadBuffers& buffers_;
  Chunk chunk_;
  std::uint64_t offset_;
  const std::uint64_t budget_end_;
  bool truncated_ = false;
  bool at_end_ = false;
};

// The lines a reader hands on: those starting at or after `begin` and before `end`
// (the first line starts at 0, every other one after a "\n").
struct LineRange {
  std::uint64_t begin = 0;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
};

// Calls on_line(line, readable) for each non-blank line of the range, without its
// line end; readable is the number of bytes that may be read from line.data() on
// (at least line.size() + PADDING). An on_line that takes a third argument is also
// told where in the file the line starts. Lines inside a chunk are handed where they lie;
// a line that runs over a chunk's end is gathered in a buffer of its own. on_line
// answers false to stop. Counts lines, long lines (as bad) and bytes into stats;
// on_line counts records and its own bad lines.
template <typename OnLine>
void read_lines(const FileHandle& file, const LineRange& range, const JsonlOptions& options,
                JsonlStats& stats, ReadBuffers& buffers, OnLine&& on_line) {
  const std::uint64_t budget_end =
      options.max_bytes > 0 ? options.max_bytes : std::numeric_limits<std::uint64_t>::max();
  const std::size_t max_line = options.max_line_bytes > 0 ? options.max_line_bytes
                                                          : std::numeric_limits<std::size_t>::max();
  // A range after the first starts one byte early: a "\n" there means a line starts
  // right at `begin`; otherwise the line running into the range is a neighbour's.
  const std::uint64_t from = range.begin > 0 ? range.begin - 1 : 0;
  ChunkReader reader(file, from, budget_end, buffers);
  std::vector<char>& carry = buffers.carry;
  std::size_t carried = 0;
  std::uint64_t carried_from = 0;  // where the gathered line starts in the file
  bool seeking = range.begin > 0;  // inside the line running into the range
  bool skipping = false;           // inside a line already counted as too long

  // Answers false when the reader must stop.
  const auto handle_line = [&](const char* data, std::size_t size, std::size_t readable,
                                std::uint64_t offset) -> bool {
    std::string_view line(data, size);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) return true;
    ++stats.lines;
    if (line.size() > max_line) {
      ++stats.bad_lines;
      return true;
    }
    if constexpr (std::is_invocable_v<OnLine&, std::string_view, std::size_t, std::uint64_t>) {
      return on_line(line, readable, offset);
    } else {
      return on_line(line, readable);
    }
  };
  const auto gather = [&](const char* data, std::size_t size, std::uint64_t offset) {
    if (carried == 0) carried_from = offset;
    if (carry.size() < carried + size + PADDING) carry.resize(std::max(carried + size + PADDING, carry.size() * 2));
    std::memcpy(carry.data() + carried, data, size);
    carried += size;
  };
  const auto finish = [&] {
    stats.bytes_read = reader.end_offset() - from;
    stats.truncated = reader.truncated();
  };

  while (const Chunk* chunk = reader.next()) {
    const char* const base = chunk->bytes;
    const char* at = base;
    const char* const end = base + chunk->size;
    while (at < end) {
      if (!seeking && !skipping && carried == 0 &&
          chunk->offset + static_cast<std::uint64_t>(at - base) >= range.end) {
        return finish();
      }
      const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      if (newline == nullptr) {
        // No line starts in the range before its end: the rest is a neighbour's.
        if (seeking && chunk->offset + chunk->size + 1 >= range.end) return finish();
        if (seeking || skipping) break;
        gather(at, static_cast<std::size_t>(end - at), chunk->offset + static_cast<std::uint64_t>(at - base));
        // A partial line that can no longer fit is counted now and its rest skipped.
        if (options.max_line_bytes > 0 && carried > options.max_line_bytes + 1) {
          ++stats.lines;
          ++stats.bad_lines;
          skipping = true;
          carried = 0;
        }
        break;
      }
      const auto length = static_cast<std::size_t>(newline - at);
      bool go_on = true;
      if (seeking || skipping) {
        seeking = skipping = false;
      } else if (carried > 0) {
        gather(at, length, 0);
        go_on = handle_line(carry.data(), carried, carry.size(), carried_from);
        carried = 0;
      } else {
        go_on = handle_line(at, length, static_cast<std::size_t>(chunk->readable_end() - at),
                            chunk->offset + static_cast<std::uint64_t>(at - base));
      }
      if (!go_on) return finish();
      at = newline + 1;
    }
  }
  finish();
  // The last line without a line end; a line the byte cap cuts is dropped.
  if (!stats.truncated && !seeking && !skipping && carried > 0)
    handle_line(carry.data(), carried, carry.size(), carried_from);
}

template <typename OnLine>
void read_lines(const std::filesystem::path& path, const JsonlOptions& options, JsonlStats& stats,
                OnLine&& on_line) {
  FileHandle file(path);
  if (!file.is_open()) {
    stats.open_failed = true;
    return;
  }
  ReadBuffers buffers;
  read_lines(file, LineRange{}, options, stats, buffers, on_line);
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

JsonlStats for_each_padded_line(const std::filesystem::path& path, const PaddedLineVisitor& visit,
                                const JsonlOptions& options) {
  JsonlStats stats;
  read_lines(path, options, stats, [&](std::string_view line, std::size_t readable) {
    ++stats.records;
    return visit(line, readable);
  });
  return stats;
}

namespace {

// The stats of a file read in parts: counts summed, the end's bytes and cut.
JsonlStats sum_of_parts(const std::vector<JsonlStats>& stats) {
  JsonlStats total;
  for (const JsonlStats& part : stats) {
    total.lines += part.lines;
    total.records += part.records;
    total.bad_lines += part.bad_lines;
  }
  total.bytes_read = stats.back().bytes_read;
  total.truncated = stats.back().truncated;
  return total;
}

}  // namespace

JsonlStats for_each_padded_line_split(const std::filesystem::path& path, const SplitOptions& split,
                                      const SplitLineVisitor& visit, const PartDone& part_done,
                                      const JsonlOptions& options) {
  JsonlStats total;
  FileHandle file(path);
  if (!file.is_open()) {
    total.open_failed = true;
    return total;
  }
  const std::size_t parts = std::max<std::size_t>(split.parts, 1);
  const std::uint64_t size =
      options.max_bytes > 0 ? std::min(file.size_when_opened(), options.max_bytes) : file.size_when_opened();
  std::vector<JsonlStats> stats(parts);
  std::vector<std::exception_ptr> failures(parts);

  std::mutex mutex;
  std::condition_variable part_read;
  std::condition_variable room;  // a part was handed on: readers may take more
  std::vector<bool> read(parts, false);
  std::size_t next_part = 0;
  std::size_t handed_on = 0;  // parts given to part_done
  bool stopping = false;
  const std::size_t readers = std::min(split.threads, parts);
  // Readers stay at most this many parts ahead of part_done, so that the results
  // waiting to be used (the caller's memory) stay bounded however fast they read.
  const std::size_t ahead = 2 * std::max<std::size_t>(readers, 1);

  const auto read_part = [&](std::size_t part, ReadBuffers& buffers) {
    try {
      LineRange range;
      range.begin = size * part / parts;
      if (part + 1 < parts) range.end = size * (part + 1) / parts;  // the last part reads on to the end
      read_lines(file, range, options, stats[part], buffers,
                 [&](std::string_view line, std::size_t readable, std::uint64_t offset) {
                   ++stats[part].records;
                   return visit(part, line, readable, offset);
                 });
      if (part + 1 == parts) stats[part].bytes_read += range.begin > 0 ? range.begin - 1 : 0;
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  // Parts are taken in file order, so they tend to be done in that order too.
  const auto work = [&] {
    ReadBuffers buffers;
    for (;;) {
      std::size_t part = 0;
      {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return stopping || next_part == parts || next_part < handed_on + ahead; });
        if (stopping || next_part == parts) return;
        part = next_part++;
      }
      read_part(part, buffers);
      {
        std::lock_guard lock(mutex);
        read[part] = true;
      }
      part_read.notify_all();
    }
  };

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: fewer readers, or none
    }
  }
  if (threads.empty()) {
    // No reader threads (none asked for, or none to be had): each part is read,
    // then handed on, on this thread.
    ReadBuffers buffers;
    for (std::size_t part = 0; part < parts; ++part) {
      read_part(part, buffers);
      if (failures[part]) std::rethrow_exception(failures[part]);
      part_done(part);
    }
    return sum_of_parts(stats);
  }
  std::exception_ptr failure;
  for (std::size_t part = 0; part < parts && !failure; ++part) {
    {
      std::unique_lock lock(mutex);
      part_read.wait(lock, [&] { return read[part]; });
    }
    failure = failures[part];
    if (failure) break;
    try {
      part_done(part);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      handed_on = part + 1;
    }
    room.notify_all();
  }
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  room.notify_all();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
  return sum_of_parts(stats);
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

std::optional<std::string> read_bytes_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t size) {
  FileHandle file(path);
  if (!file.is_open()) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const std::size_t read = file.read_at(bytes.data() + got, size - got, offset + got);
    if (read == 0) return std::nullopt;
    got += read;
  }
  return bytes;
}

std::error_code for_each_file_piece(const std::filesystem::path& path, std::uint64_t from, std::size_t piece_bytes,
                                    const std::function<bool(std::string_view piece, bool last)>& visit) {
  // A one-byte cap opens and checks the file without reading a store of size.
  std::error_code why;
  if (!read_file(path, 1, &why) && why != std::errc::file_too_large)
    return why ? why : std::make_error_code(std::errc::io_error);
  const std::uint64_t size = core::file_size(path).value_or(0);
  for (std::uint64_t offset = from; offset < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, size - offset));
    const std::optional<std::string> piece = read_bytes_at(path, offset, want);
    if (!piece) return std::make_error_code(std::errc::io_error);
    offset += want;
    if (!visit(*piece, offset >= size)) break;
  }
  return {};
}

SplitOptions split_for_size(std::uintmax_t size) {
  SplitOptions split;
  const std::size_t cpus = usable_cpus();
  // On one CPU a split only adds the cost of keeping each part's results.
  if (size < (std::uintmax_t{4} << 20) || cpus < 2) return split;
  split.parts = static_cast<std::size_t>(std::min<std::uintmax_t>(size >> 21, 32));
  // The calling thread applies the parts as they come: it is one of the CPUs.
  split.threads = std::min<std::size_t>({cpus - 1, 8, split.parts});
  return split;
}

bool fast_json_available() { return simdjson_library().loaded; }

bool within_json_depth(std::string_view text) {
  std::size_t opening = 0;
  for (const char c : text) opening += static_cast<std::size_t>(c == '[') + static_cast<std::size_t>(c == '{');
  if (opening <= JSON_MAX_DEPTH) return true;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > JSON_MAX_DEPTH) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

JsonlStats for_each_object(const std::filesystem::path& path, const FastObjectVisitor& visit,
                           const JsonlOptions& options) {
  JsonlStats stats;
  if (!fast_json_available()) {
    stats.fast_unavailable = true;
    return stats;
  }
  simdjson::ondemand::parser parser;
  read_lines(path, options, stats, [&](std::string_view line, std::size_t capacity) {
    if (!within_json_depth(line)) {
      ++stats.bad_lines;
      return true;
    }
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
