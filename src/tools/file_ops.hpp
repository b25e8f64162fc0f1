#pragma once
// The repository file tools: bounded, path-safe reads of text files, numbered
// chunks of lines, and glob listings. Every expected failure is a failed
// ToolResult with one message quoting the caller's path as given.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/executor.hpp"
#include "tools/io_helpers.hpp"

namespace trelbo::tools::file_ops {

inline constexpr std::int64_t MAX_CHARS = 100000;
inline constexpr std::int64_t DEFAULT_MAX_LINES = 500;
// Exported for callers; read_file bounds by characters and lines instead.
inline constexpr std::uint64_t MAX_FILE_SIZE = 102400;
// Bytes past the part of a file read_file can return that are still checked for
// its encoding; nothing further on is read.
inline constexpr std::uint64_t ENCODING_LOOKAHEAD = 1048576;
inline constexpr std::array<std::string_view, 1> HIDDEN_FILE_PREFIXES = {"."};
inline constexpr std::array<std::string_view, 4> SENSITIVE_FILE_NAMES = {
    ".env", ".env.local", ".env.production", ".secrets"};
inline constexpr std::array<std::string_view, 13> IMAGE_EXTENSIONS = {
    ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".tiff", ".tif",
    ".webp", ".svg", ".ico", ".heic", ".heif", ".avif"};

// The name of file_ops' logger.
inline constexpr std::string_view LOGGER_NAME = "trelbo.tools.file_ops";

}  // namespace trelbo::tools::file_ops

namespace trelbo::tools {

struct ReadFileOptions {
  std::int64_t max_lines = file_ops::DEFAULT_MAX_LINES;
  // "utf-8" (default), "latin-1" or "ascii" (and their usual aliases); anything
  // else throws std::invalid_argument when the file is about to be decoded.
  std::string encoding = std::string(DEFAULT_ENCODING);
  // No log records at all; the result is the same.
  bool silent = false;
};

// Reads a text file below repo_root that may be served (see open_servable: a
// credential file, a private key or a file with a second hard link never is). On
// success `data` is the text (CR LF and
// lone CR turned into LF), cut to MAX_CHARS characters and then to max_lines
// lines, and `error` the truncation note or no value. Time and memory stay
// bounded whatever the file's size: only the part that can be returned is
// decoded, and the encoding is checked on that part and ENCODING_LOOKAHEAD bytes
// after it (a byte that is not UTF-8 further on goes unseen). A file that grows
// while it is read is read up to its size when opened.
ToolResult read_file(std::string_view path, const std::filesystem::path& repo_root,
                     const ReadFileOptions& options = {});

struct ChunkOptions {
  std::int64_t start_line = 1;
  std::int64_t max_lines = 100;
  std::string encoding = std::string(DEFAULT_ENCODING);
  bool silent = false;
};

// One numbered window of a file's lines with a header and ready-made calls for
// the previous and next windows.
ToolResult read_file_chunked(std::string_view path, const std::filesystem::path& repo_root,
                             const ChunkOptions& options = {});

// Regular files in the directory `path` that match the relative glob `pattern`
// ("*", "?", "[...]", "[!...]", and "**" as a whole component for any depth),
// as sorted paths relative to the repository root. Matches never leave the
// repository: ".." in the pattern is refused, and linked directories or files
// whose target lies outside the root are passed over. Protected paths (see
// is_protected_path) are never listed.
ToolResult list_files(std::string_view path, const std::filesystem::path& repo_root,
                      std::string_view pattern = "*");

// True when the last component's extension (".png" in "a.tar.png"; none in
// ".png" or "image.") is an image extension, in any letter case.
bool is_image_file(std::string_view path);

// True when the file name (last component only) begins with ".".
bool is_hidden_file(const std::filesystem::path& path);

}  // namespace trelbo::tools
