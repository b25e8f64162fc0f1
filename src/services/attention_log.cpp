#include "services/attention_log.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/segments.hpp"
#include "core/text.hpp"
#include "paths.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services::attention_log {

namespace fs = std::filesystem;

namespace {

// uuid.uuid4().hex: 122 random bits with the version and variant bits set.
std::string uuid4_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : bytes) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

core::Json optional_text(const std::optional<std::string>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

core::Json append(const fs::path& repo_root, const AppendOptions& options) {
  bool known = std::find(KINDS.begin(), KINDS.end(), options.kind) != KINDS.end();
  core::Json record = core::Json::object();
  record["id"] = uuid4_hex();
  record["session_id"] = optional_text(options.session_id);
  record["agent"] = optional_text(options.agent);
  record["kind"] = known ? options.kind : std::string(KINDS[0]);
  record["text"] = core::py_prefix(options.text, TEXT_CAP);
  record["created_at"] = core::format_utc(core::now());

  fs::path file = paths::attention_jsonl(repo_root);
  if (!core::make_dirs(file.parent_path())) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "cannot create " + file.parent_path().string());
  }
  std::string line = core::dumps_compact(record);
  utils::locked(file, [&](bool /*acquired*/) {
    std::error_code error;
    if (!core::append_line(file, line, 0644, &error)) {
      throw std::system_error(error ? error : std::make_error_code(std::errc::io_error),
                              "cannot append to " + file.string());
    }
  });
  return record;
}

namespace {

constexpr std::size_t PIECE_BYTES = 1 << 18;

// Every segment of the file between line breaks (see core::SegmentSplitter).
template <class Visit>
void for_each_segment(const fs::path& file, Visit&& visit) {
  core::SegmentSplitter splitter;
  const std::error_code error = core::for_each_file_piece(file, 0, PIECE_BYTES, [&](std::string_view piece, bool) {
    splitter.feed(piece, false, visit);
    return true;
  });
  if (error) throw std::runtime_error("cannot read " + file.string());
  splitter.feed({}, true, visit);
}

}  // namespace

void for_each_record(const fs::path& repo_root, const std::function<void(const core::Json&)>& visit) {
  const fs::path file = paths::attention_jsonl(repo_root);
  if (!core::exists(file)) return;
  // Two passes, neither holding the file: the first refuses a file that is not UTF-8
  // before anything is shown, the second hands over the records.
  for_each_segment(file, [&](std::string_view segment, std::size_t, bool) {
    if (!core::is_valid_utf8(segment)) throw std::runtime_error(file.string() + " is not valid UTF-8");
  });
  auto one_line = [&](std::string_view raw) {
    const std::string line = core::py_strip(raw);
    if (line.empty()) return;
    auto value = core::try_loads(line);
    if (value && value->is_object()) visit(*value);
  };
  // A line too long for a record comes empty and is passed over like a blank one.
  for_each_segment(file, [&](std::string_view segment, std::size_t, bool) {
    if (!core::SegmentSplitter::may_break_again(segment)) return one_line(segment);
    for (const std::string& line : core::py_splitlines(segment)) one_line(line);
  });
}

core::Json read(const fs::path& repo_root) {
  core::Json records = core::Json::array();
  for_each_record(repo_root, [&](const core::Json& record) { records.push_back(record); });
  return records;
}

}  // namespace trelbo::services::attention_log
