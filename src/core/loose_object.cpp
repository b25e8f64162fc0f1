#include "core/loose_object.hpp"

#include <algorithm>

#include <boost/beast/zlib/inflate_stream.hpp>

#include "core/fs.hpp"

namespace trelbo::core {

namespace {

namespace zlib = boost::beast::zlib;

// The header "<type> <size>\0" is short; a longer one is no object of git's.
constexpr std::size_t kMaxHeaderBytes = 32;
// A loose file is never much larger than its content; this bounds the read of one
// that is not what its name says.
constexpr std::uint64_t kMaxFileBytes = 64 * 1024 * 1024;

// The zlib stream's two-byte header (deflate, a window git's zlib can read, no preset
// dictionary, the check bits right), after which the deflate data starts.
bool zlib_header(std::string_view data) {
  if (data.size() < 2) return false;
  const auto method = static_cast<unsigned char>(data[0]);
  const auto flags = static_cast<unsigned char>(data[1]);
  return (method & 0x0f) == 8 && (method >> 4) <= 7 && (flags & 0x20) == 0 && (method * 256 + flags) % 31 == 0;
}

// Up to `wanted` bytes of the deflate data's output; nullopt when it is not deflate.
std::optional<std::string> inflate_start(std::string_view deflated, std::size_t wanted) {
  zlib::inflate_stream stream;
  stream.reset(15);
  std::string out(wanted, '\0');
  zlib::z_params params;
  params.next_in = deflated.data();
  params.avail_in = deflated.size();
  params.next_out = out.data();
  params.avail_out = out.size();
  boost::beast::error_code error;
  while (params.avail_out > 0) {
    const std::size_t before = params.total_out;
    stream.write(params, zlib::Flush::sync, error);
    if (error == zlib::error::end_of_stream) break;
    if (error == zlib::error::need_buffers && params.avail_in == 0) return std::nullopt;  // cut short
    if (error && error != zlib::error::need_buffers) return std::nullopt;
    if (params.total_out == before && params.avail_in == 0) return std::nullopt;
    error = {};
  }
  out.resize(params.total_out);
  return out;
}

}  // namespace

std::optional<LooseObject> read_loose_object(const std::filesystem::path& objects_dir, std::string_view name,
                                             std::size_t max_bytes) {
  if (name.size() < 4 || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> file =
      read_file(objects_dir / std::string(name.substr(0, 2)) / std::string(name.substr(2)), kMaxFileBytes);
  if (!file || !zlib_header(*file)) return std::nullopt;
  std::optional<std::string> text = inflate_start(std::string_view(*file).substr(2), max_bytes + kMaxHeaderBytes);
  if (!text) return std::nullopt;
  const std::size_t space = text->find(' ');
  const std::size_t end = text->find('\0');
  if (space == std::string::npos || end == std::string::npos || space > end || end > kMaxHeaderBytes) return std::nullopt;
  LooseObject object;
  object.type = text->substr(0, space);
  const std::string_view size = std::string_view(*text).substr(space + 1, end - space - 1);
  if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  for (char digit : size) object.size = object.size * 10 + static_cast<std::size_t>(digit - '0');
  object.start = text->substr(end + 1, std::min(max_bytes, object.size));
  // The whole content was asked for and the stream ended early: not git's file.
  if (object.start.size() < std::min(max_bytes, object.size)) return std::nullopt;
  return object;
}

}  // namespace trelbo::core
