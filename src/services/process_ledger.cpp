#include "services/process_ledger.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "agents/registry.hpp"
#include "agents/session_finder.hpp"
#include "core/change_slug.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json_canonical.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/segments.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "paths.hpp"
#include "tools/io_helpers.hpp"
#include "utils/sidecar_lock.hpp"

namespace trelbo::services {

namespace {

// The longest pointer key whose file name (".active-" and the key), and the name of
// the temporary file that replaces it (26 bytes longer), still fit the 255-byte
// name limit of common file systems.
constexpr std::size_t POINTER_KEY_MAX_CHARS = 128;
constexpr std::size_t POINTER_KEY_MAX_BYTES = 255 - 26;
constexpr std::string_view POINTER_PREFIX = ".active-";
// An ad-hoc slug is reserved by creating this file beside the ledgers, so that two
// sessions binding at the same moment never share one change.
constexpr std::string_view RESERVATION_PREFIX = ".reserved-";
constexpr std::size_t HASH_CHUNK = 1 << 16;
constexpr std::size_t LEDGER_CHUNK = 1 << 18;

const core::Logger& logger() {
  static const core::Logger log = core::get_logger("trelbo.services.process_ledger");
  return log;
}

[[noreturn]] void throw_fs_error(const std::string& what, const fs::path& path,
                                 std::error_code code) {
  throw fs::filesystem_error(what, path, code);
}

// A ledger that is not a regular file (a FIFO, a device) is left alone, and the
// person whose hook meets it is told why, once.
void warn_if_refused(const fs::path& path, const std::error_code& error) {
  if (core::is_not_regular(error)) logger().warning_once(core::refusal_line(path, error));
}

// Streaming SHA-256, for referenced files that need not fit in memory.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
      throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(DIGITS[digest[i] >> 4]);
      out.push_back(DIGITS[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Python's truth value of a JSON value.
bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  const Json* found = core::find(object, key);
  return found ? *found : null_value;
}

// What one segment holds: each of its lines (Python's splitlines) that is a JSON
// object goes to take(record, its text when the value model does not keep it and
// keep_texts); false when the segment holds something else. A stretch of bytes that
// is not UTF-8 is passed over on its own, so one bad byte costs one record, never
// the ledger.
template <class Take>
bool read_segment(std::string_view segment, bool keep_texts, Take&& take) {
  bool readable = true;
  auto one_line = [&](std::string_view line) {
    std::string text = core::py_strip(line);
    if (text.empty()) return;
    auto value = core::try_loads(text);
    if (!value || !value->is_object()) {
      readable = false;
      return;
    }
    take(std::move(*value), keep_texts && core::needs_text_canonical(text) ? std::move(text) : std::string());
  };
  // Most segments are one line of ASCII: only one holding other bytes needs the
  // UTF-8 check and may hold another Unicode line break to split at.
  if (!core::SegmentSplitter::may_break_again(segment)) {
    one_line(segment);
    return readable;
  }
  if (!core::is_valid_utf8(segment)) return false;
  for (const std::string& line : core::py_splitlines(segment)) one_line(line);
  return readable;
}

std::vector<Json> parse_ledger(std::string_view bytes) {
  std::vector<Json> records;
  core::SegmentSplitter splitter;
  splitter.feed(bytes, true, [&](std::string_view segment, std::size_t, bool) {
    read_segment(segment, false, [&](Json&& record, std::string&&) { records.push_back(std::move(record)); });
  });
  return records;
}

std::string provenance_list() {
  std::string out;
  for (const std::string& level : PROVENANCE_LEVELS) {
    if (!out.empty()) out += ", ";
    out += level;
  }
  return out;
}

void require_valid_slug(std::string_view slug) {
  if (!is_valid_slug(slug)) throw LedgerValidationError("invalid slug: " + core::py_repr(slug));
}

// SHA-256 of a referenced file, read in chunks through a handle confined to the
// repository: a link swapped in after the path check cannot lead outside, and a
// FIFO or device is refused instead of blocking the hook.
std::string file_sha256(const fs::path& file, const fs::path& canonical_root) {
  tools::ConfinedFile handle = tools::ConfinedFile::open(file, canonical_root);
  using Status = tools::ConfinedFile::Status;
  switch (handle.status()) {
    case Status::ok:
      break;
    case Status::is_directory:
      throw_fs_error("cannot hash a directory", file,
                     std::make_error_code(std::errc::is_a_directory));
    case Status::not_regular:
      throw_fs_error("not a regular file", file, std::make_error_code(std::errc::invalid_argument));
    case Status::outside:
      throw_fs_error("file lies outside the repository", file,
                     std::make_error_code(std::errc::permission_denied));
    default:
      throw_fs_error("cannot read file", file,
                     handle.error() ? handle.error() : std::make_error_code(std::errc::io_error));
  }
  Sha256 sha;
  std::uint64_t offset = 0;
  for (;;) {
    auto chunk = handle.read_at(offset, HASH_CHUNK);
    if (!chunk) {
      throw_fs_error("cannot read file", file,
                     handle.error() ? handle.error() : std::make_error_code(std::errc::io_error));
    }
    if (chunk->empty()) break;
    sha.update(*chunk);
    offset += chunk->size();
  }
  return sha.hex();
}

// --- Exit values of test runs -----------------------------------------------------------

Json exit_reported(const Json& milestone) { return member_or_null(evidence_of(milestone), "exit"); }

bool exit_says_passed(const Json& milestone) {
  const Json v = exit_reported(milestone);
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (core::py_len(text) > 32) return true;
    return core::py_int_is_zero(text).value_or(true);
  }
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return true;  // not a number and the infinities mean nothing
    return std::trunc(d) == 0.0;
  }
  return true;  // lists and maps cannot be read as an exit status
}

// --- Session pointers ----------------------------------------------------------------

const core::Regex& pointer_key_char_re() {
  static const core::Regex re(R"([^\w-])");
  return re;
}

std::string fold_pointer_key(const SessionIdentity& identity) {
  const std::u32string text = core::to_u32(identity.provider + "-" + identity.session_id);
  std::u32string folded;
  for (char32_t c : text) {
    if (folded.size() == POINTER_KEY_MAX_CHARS) break;
    folded.push_back(core::py_isalnum(c) || c == U'-' || c == U'_' ? c : U'-');
  }
  std::string key = core::to_utf8(folded);
  // The pointer's file name must also be a valid name for the paths component and
  // fit the name limit; neither ever bites a key made of ASCII letters and digits.
  if (!paths::is_pointer_key(key)) key = pointer_key_char_re().replace_all(key, "-");
  while (key.size() > POINTER_KEY_MAX_BYTES) {
    std::u32string chars = core::to_u32(key);
    chars.pop_back();
    key = core::to_utf8(chars);
  }
  return key;
}

std::optional<Json> read_pointer_file(const fs::path& path) {
  try {
    const auto text = core::read_file(path);
    if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
    Json parsed = core::yaml_load(*text);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path reservation_path(const fs::path& repo_root, std::string_view slug) {
  return paths::ledger_dir(repo_root) / (std::string(RESERVATION_PREFIX) + std::string(slug));
}

// Creates the reservation of a slug; false when another process holds it already.
bool reserve(const fs::path& file) {
#ifdef _WIN32
  std::FILE* handle = _wfopen(file.c_str(), L"wx");
#else
  std::FILE* handle = std::fopen(file.c_str(), "wx");
#endif
  if (handle) {
    std::fclose(handle);
    return true;
  }
  const int cause = errno;
  if (cause == EEXIST) return false;
  throw_fs_error("cannot reserve an ad-hoc slug", file,
                 std::error_code(cause, std::generic_category()));
}

// Reservations of earlier days can never be minted again; drop them.
void drop_old_reservations(const fs::path& dir, std::string_view today_prefix) {
  std::vector<fs::path> old;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (core::starts_with(name, RESERVATION_PREFIX) &&
        !core::starts_with(std::string_view(name).substr(RESERVATION_PREFIX.size()),
                           today_prefix)) {
      old.push_back(it->path());
    }
  }
  for (const fs::path& file : old) core::remove_file(file);
}

}  // namespace

// --- Records and the chain ------------------------------------------------------------

bool is_valid_slug(std::string_view slug) { return core::is_change_slug(slug); }

std::string canonical_text(const Json& record) {
  Json copy = Json::object();
  for (const auto& item : record.items()) {
    if (item.key() != "hash") copy[item.key()] = item.value();
  }
  return core::dumps_canonical(copy);
}

std::string record_hash(const Json& record) { return core::sha256_hex(canonical_text(record)); }

std::string utc_now() { return core::format_utc(core::now()); }

std::optional<std::string> detect_agent() {
  try {
    const agents::AdapterPtr adapter = agents::detect_active_agent();
    if (!adapter) return std::nullopt;
    return adapter->name();
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<Json> read(const fs::path& repo_root, std::string_view slug) {
  if (!is_valid_slug(slug)) return {};
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::error_code error;
  const auto bytes = core::read_file(path, 0, &error);
  if (!bytes) {
    warn_if_refused(path, error);
    throw_fs_error("cannot read ledger", path, error ? error : std::make_error_code(std::errc::io_error));
  }
  return parse_ledger(*bytes);
}

Json append(const fs::path& repo_root, std::string_view slug, std::string_view event,
            const Json& data, const AppendOptions& options) {
  require_valid_slug(slug);
  if (!PROVENANCE_LEVELS.contains(options.provenance)) {
    throw LedgerValidationError("unknown provenance " + core::py_repr(options.provenance) +
                                " (valid: " + provenance_list() + ")");
  }
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  // Fail open: evidence is recorded even when the lock cannot be had in time; an
  // interleaved append then shows as a break in the chain.
  return utils::locked(path, [&](bool /*acquired*/) {
    const std::vector<Json> records = read(repo_root, slug);
    const Json* previous = records.empty() ? nullptr : &records.back();
    const bool has_previous = previous != nullptr && !previous->empty();

    long long seq = static_cast<long long>(records.size()) + 1;
    if (has_previous) {
      const Json& last_seq = member_or_null(*previous, "seq");
      if (last_seq.is_number_integer()) seq = last_seq.get<long long>() + 1;
    }
    Json prev_hash = std::string(GENESIS);
    if (has_previous) {
      const Json& last_hash = member_or_null(*previous, "hash");
      if (!is_empty_value(last_hash)) prev_hash = last_hash;
    }
    Json agent = nullptr;
    if (options.agent && !options.agent->empty()) {
      agent = *options.agent;
    } else if (auto detected = detect_agent()) {
      agent = *detected;
    }

    Json record = Json::object();
    record["seq"] = seq;
    record["ts"] = utc_now();
    record["session_id"] = options.session_id ? Json(*options.session_id) : Json(nullptr);
    record["agent"] = std::move(agent);
    record["event"] = std::string(event);
    record["data"] = data;
    record["provenance"] = options.provenance;
    record["prev_hash"] = std::move(prev_hash);
    record["hash"] = record_hash(record);
    const std::string line = core::dumps_compact(record);

    std::error_code error;
    if (!core::make_dirs(path.parent_path())) {
      throw_fs_error("cannot create the ledger directory", path.parent_path(),
                     std::make_error_code(std::errc::io_error));
    }
    if (!core::append_line(path, line, 0644, &error)) {
      warn_if_refused(path, error);
      // A change minted for this record and holding none is let go again, so that
      // no reservation or session binding outlives the mark that failed.
      if (records.empty() && core::exists(reservation_path(repo_root, slug))) clear_pointers_for_slug(repo_root, slug);
      throw_fs_error("cannot append to ledger", path, error);
    }
    // From its first record on, the ledger file itself keeps the slug from being
    // minted again: the reservation has done its work.
    if (records.empty()) core::remove_file(reservation_path(repo_root, slug));
    return record;
  });
}

namespace {

// A line holding what the value model does not keep as Python does (a lone
// surrogate escape, a very long integer) is hashed over the canonical text of
// the line itself, as the Python that may have written it did.
std::string stored_hash(const Json& record, const std::string& text) {
  if (text.empty()) return record_hash(record);
  try {
    return core::sha256_hex(core::canonical_text_of(text, "hash"));
  } catch (const core::JsonError&) {
    return record_hash(record);
  }
}

// The chain check, one record at a time: each record must carry the next seq, the
// hash of the one before and its own hash.
class ChainWalk {
 public:
  template <class HashOf>
  void step(const Json& record, const HashOf& hash_of) {
    if (!result_.ok) return;
    const Json& seq = member_or_null(record, "seq");
    bool seq_ok = false;
    if (seq.is_number_integer()) seq_ok = seq.get<long long>() == expected_seq_;
    if (seq.is_number_float()) seq_ok = seq.get<double>() == static_cast<double>(expected_seq_);
    const Json& prev = member_or_null(record, "prev_hash");
    const Json& hash = member_or_null(record, "hash");
    const bool ok = seq_ok && prev.is_string() && prev.get_ref<const std::string&>() == expected_prev_ &&
                    record.is_object() && hash.is_string() && hash.get_ref<const std::string&>() == hash_of();
    if (!ok) {
      result_ = {false, seq.is_number_integer() ? seq.get<long long>() : expected_seq_};
      return;
    }
    expected_prev_ = hash.get<std::string>();
    expected_seq_ += 1;
  }
  const ChainCheck& result() const { return result_; }

 private:
  std::string expected_prev_{GENESIS};
  long long expected_seq_ = 1;
  ChainCheck result_;
};

template <class HashOf>
ChainCheck verify_records(const std::vector<Json>& records, const HashOf& hash_of) {
  ChainWalk walk;
  for (std::size_t index = 0; index < records.size() && walk.result().ok; ++index)
    walk.step(records[index], [&] { return hash_of(index); });
  return walk.result();
}

}  // namespace

ChainCheck verify_chain(const std::vector<Json>& records) {
  return verify_records(records, [&](std::size_t index) { return record_hash(records[index]); });
}

StoredChain walk_stored_ledger(const fs::path& repo_root, std::string_view slug, const LedgerWalk& options) {
  StoredChain chain;
  if (!is_valid_slug(slug)) return chain;
  const fs::path path = paths::ledger_jsonl(repo_root, slug);
  std::error_code ec;
  if (!fs::exists(path, ec)) return chain;
  ChainWalk walk;
  core::SegmentSplitter splitter;
  auto take_segment = [&](std::string_view segment, std::size_t line_number, bool too_long) {
    const bool readable = !too_long && read_segment(segment, options.verify, [&](Json&& record, std::string&& text) {
      if (options.verify) walk.step(record, [&] { return stored_hash(record, text); });
      if (options.each) options.each(chain.records, record);
      ++chain.records;
      chain.last = std::move(record);
    });
    if (!readable) chain.unreadable_lines.push_back(line_number);
  };
  // In pieces, so the memory the check takes does not grow with the ledger; what is
  // appended meanwhile is left for the next look.
  const std::error_code why = core::for_each_file_piece(path, 0, LEDGER_CHUNK, [&](std::string_view piece, bool) {
    splitter.feed(piece, false, take_segment);
    return true;
  });
  if (why) {
    warn_if_refused(path, why);
    throw_fs_error("cannot read ledger", path, why);
  }
  splitter.feed({}, true, take_segment);
  chain.check = walk.result();
  return chain;
}

// --- Milestones ------------------------------------------------------------------------

Json milestone_data(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
  if (!MILESTONE_KINDS.contains(kind)) {
    std::string valid;
    for (const std::string& each : MILESTONE_KINDS) valid += (valid.empty() ? "" : ", ") + each;
    throw LedgerValidationError("unknown milestone kind " + core::py_repr(kind) +
                                " (valid: " + valid + ")");
  }
  Json data = Json::object();
  data["kind"] = std::string(kind);

  if (options.ref) {
    const tools::SafePath safe = tools::resolve_safe_path(*options.ref, repo_root);
    if (!safe.ok()) throw LedgerValidationError("invalid ref: " + safe.error);
    std::error_code ec;
    if (!fs::exists(*safe.path, ec))
      throw LedgerValidationError("ref does not exist: " + *options.ref);
    data["ref"] = *options.ref;
    data["ref_hash"] = file_sha256(*safe.path, safe.root);
  }

  if (options.round) {
    long long previous = 0;
    for (const Json& record : read(repo_root, slug)) {
      const Json& stored = member_or_null(record, "data");
      // A hand-edited record whose data is no map counts as no data, as it does
      // for the milestone rows.
      if (!stored.is_object()) continue;
      const Json& round = member_or_null(stored, "round");
      if (member_or_null(stored, "kind") == "review-round" && round.is_number_integer()) {
        previous = std::max(previous, round.get<long long>());
      }
    }
    if (kind == "review-round" && *options.round <= previous) {
      throw LedgerValidationError("review round must be monotonic: got " +
                                  std::to_string(*options.round) + ", last was " +
                                  std::to_string(previous));
    }
    data["round"] = *options.round;
  }

  if (options.evidence && !is_empty_value(*options.evidence)) data["evidence"] = *options.evidence;
  return data;
}

Json mark_milestone(const fs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
  const Json data = milestone_data(repo_root, slug, kind, options);
  return append(repo_root, slug, "milestone", data,
                AppendOptions{.agent = options.agent,
                              .session_id = options.session_id,
                              .provenance = options.provenance});
}

Json evidence_of(const Json& milestone) {
  const Json& evidence = member_or_null(milestone, "evidence");
  return evidence.is_object() ? evidence : Json::object();
}

namespace {

// A record as its milestone row (see milestones), or nullopt when it is none.
std::optional<Json> milestone_row(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  if (member_or_null(record, "event") != "milestone") return std::nullopt;
  const Json& data = member_or_null(record, "data");
  if (data.is_object()) {
    const Json* kind = core::find(data, "kind");
    if (kind && !kind->is_string() && !kind->is_null()) {
      logger().debug("Ledger record seq=" + core::py_str_json_form(member_or_null(record, "seq")) +
                     " dropped: non-string kind");
      return std::nullopt;
    }
  } else if (!data.is_null()) {
    logger().debug("Ledger record seq=" + core::py_str_json_form(member_or_null(record, "seq")) +
                   " dropped: data is not an object");
    return std::nullopt;
  }
  Json row = data.is_object() ? data : Json::object();
  row["evidence"] = evidence_of(row);
  row["ts"] = member_or_null(record, "ts");
  row["seq"] = member_or_null(record, "seq");
  row["session_id"] = member_or_null(record, "session_id");
  const Json* provenance = core::find(record, "provenance");
  row["provenance"] = provenance ? *provenance : Json(std::string(DEFAULT_PROVENANCE));
  return row;
}

}  // namespace

std::vector<Json> milestones(const std::vector<Json>& records) {
  std::vector<Json> rows;
  for (const Json& record : records) {
    if (std::optional<Json> row = milestone_row(record)) rows.push_back(std::move(*row));
  }
  return rows;
}

bool is_sealed(const fs::path& repo_root, std::string_view slug) {
  for (const Json& row : milestones(read(repo_root, slug))) {
    if (member_or_null(row, "kind") == "sealed") return true;
  }
  return false;
}

std::vector<std::string> in_flight_slugs(const fs::path& repo_root) {
  std::set<std::string> candidates;
  std::error_code ec;
  const fs::path changes = paths::changes_dir(repo_root);
  if (core::is_dir(changes)) {
    for (fs::directory_iterator it(changes, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!core::starts_with(name, ".") && core::is_dir(it->path())) candidates.insert(name);
    }
  }
  const fs::path ledgers = paths::ledger_dir(repo_root);
  if (core::is_dir(ledgers)) {
    ec.clear();
    for (fs::directory_iterator it(ledgers, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (core::ends_with(name, ".jsonl") && core::is_file(it->path())) {
        candidates.insert(name.substr(0, name.size() - 6));
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& name : candidates) {
    if (is_valid_slug(name) && !is_sealed(repo_root, name)) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<fs::path, std::string>> unreadable_ledgers(const fs::path& repo_root) {
  std::vector<std::pair<fs::path, std::string>> found;
  const fs::path ledgers = paths::ledger_dir(repo_root);
  if (!core::is_dir(ledgers)) return found;
  std::error_code ec;
  for (fs::directory_iterator it(ledgers, ec), end; !ec && it != end; it.increment(ec)) {
    if (!core::ends_with(it->path().filename().string(), ".jsonl")) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || S_ISREG(info.st_mode)) continue;
    found.emplace_back(it->path(), core::not_regular_error(info.st_mode).message());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// --- Crediting and the process section --------------------------------------------------

bool is_credited(const Json& milestone) {
  if (!milestone.is_object()) return false;
  const Json& kind = member_or_null(milestone, "kind");
  if (is_empty_value(kind)) return false;
  if (kind != "tests-run") return true;
  if (member_or_null(milestone, "provenance") == "harness") return false;
  return exit_says_passed(milestone);
}

std::string why_uncredited(const Json& milestone) {
  if (is_credited(milestone)) return "";
  if (member_or_null(milestone, "kind") != "tests-run") return "it did not meet the evidence bar";
  if (member_or_null(milestone, "provenance") == "harness") {
    return "it was auto-marked by a hook that guessed from the command text, which trelbo no "
           "longer treats as evidence";
  }
  return "it reported a failing exit (" + core::py_str_json_form(exit_reported(milestone)) + ")";
}

std::set<std::string> credited_kinds(const std::vector<Json>& ms) {
  std::set<std::string> kinds;
  for (const Json& row : ms) {
    if (!row.is_object() || !is_credited(row)) continue;
    const Json& kind = member_or_null(row, "kind");
    kinds.insert(kind.is_string() ? kind.get<std::string>() : core::dumps_compact(kind));
  }
  return kinds;
}

std::vector<Json> uncredited(const std::vector<Json>& ms, std::string_view kind) {
  std::vector<Json> out;
  for (const Json& row : ms) {
    if (row.is_object() && member_or_null(row, "kind") == kind && !is_credited(row))
      out.push_back(row);
  }
  return out;
}

namespace {

// The parts of the process section, folded in one milestone row at a time.
class ProcessFold {
 public:
  explicit ProcessFold(bool lists) : lists_(lists) {}

  void take(const Json& row) {
    const Json& kind = member_or_null(row, "kind");
    const Json evidence = evidence_of(row);
    if (kind == "tests-run" && lists_ && is_credited(row)) {
      const Json& cmd = member_or_null(evidence, "cmd");
      Json entry = Json::object();
      entry["cmd"] = is_empty_value(cmd) ? member_or_null(row, "cmd") : cmd;
      const Json* exit = core::find(evidence, "exit");
      entry["exit"] = exit ? *exit : member_or_null(row, "exit");
      entry["ts"] = member_or_null(row, "ts");
      tests_.push_back(std::move(entry));
    }
    if (kind == "review-round") ++review_rounds_;
    if (kind == "spec-approved") {
      Json entry = Json::object();
      entry["path"] = member_or_null(row, "ref");
      entry["hash"] = member_or_null(row, "ref_hash");
      entry["approved_at"] = member_or_null(row, "ts");
      const Json& source = member_or_null(evidence, "source");
      if (!is_empty_value(source)) entry["source"] = source;
      spec_ = std::move(entry);
    }
    if (!lists_) return;
    Json shown = Json::object();
    for (const auto& item : row.items()) {
      if (item.key() != "session_id" && !item.value().is_null()) shown[item.key()] = item.value();
    }
    listed_.push_back(std::move(shown));
  }

  Json section(std::string_view slug, const StoredChain& chain) {
    Json section = Json::object();
    section["tier"] = "milestone";
    section["slug"] = std::string(slug);
    section["ledger"] = Json::object();
    section["ledger"]["records"] = chain.records;
    section["ledger"]["head"] = chain.last ? member_or_null(*chain.last, "hash") : Json();
    section["ledger"]["chain_verified"] = chain.verified();
    section["milestones"] = std::move(listed_);
    section["review_rounds"] = review_rounds_;
    if (!tests_.empty()) section["tests"] = std::move(tests_);
    if (spec_) section["spec"] = std::move(*spec_);
    return section;
  }

 private:
  bool lists_;  // the tests and milestones, which grow with the ledger
  Json tests_ = Json::array();
  long long review_rounds_ = 0;
  std::optional<Json> spec_;
  Json listed_ = Json::array();
};

}  // namespace

std::optional<Json> derive_process_section(const fs::path& repo_root, std::string_view slug,
                                           const ProcessSectionOptions& options) {
  // One walk over the ledger in pieces, as `ledger show` takes it: each record is
  // folded in as it is read, and only the section is held.
  ProcessFold fold(options.lists);
  const StoredChain chain = walk_stored_ledger(repo_root, slug, {.verify = true, .each = [&](std::size_t, const Json& record) {
    if (std::optional<Json> row = milestone_row(record)) fold.take(*row);
  }});
  if (chain.records == 0) return std::nullopt;
  return fold.section(slug, chain);
}

// --- Session pointers and slug resolution -------------------------------------------------

std::optional<SessionIdentity> session_identity(std::optional<std::string_view> agent,
                                                std::optional<std::string_view> session_id) {
  std::string raw_agent =
      agent && !agent->empty() ? std::string(*agent) : core::getenv_or("TRELBO_AGENT");
  std::string raw_session = core::getenv_or("TRELBO_LOOP_SESSION_ID");
  if (raw_session.empty()) {
    raw_session = session_id && !session_id->empty() ? std::string(*session_id)
                                                     : core::getenv_or("TRELBO_SESSION_ID");
  }
  if (!raw_agent.empty() && raw_session.empty()) {
    raw_session = agents::native_session_id(agents::normalize_agent_name(raw_agent)).value_or("");
  }
  if (raw_agent.empty() || raw_session.empty()) return std::nullopt;
  return SessionIdentity{agents::normalize_agent_name(raw_agent), std::move(raw_session)};
}

std::string resolve_pointer_key(std::optional<std::string_view> session_id,
                                std::optional<std::string_view> agent) {
  const auto identity = session_identity(agent, session_id);
  return identity ? fold_pointer_key(*identity) : std::string("default");
}

std::optional<Json> read_pointer(const fs::path& repo_root, std::string_view key) {
  const fs::path path = paths::ledger_pointer(repo_root, key);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const auto modified = core::mtime_seconds(path);
  if (!modified) return std::nullopt;
  if (core::unix_seconds(core::now()) - *modified > POINTER_TTL_SECONDS) {
    core::remove_file(path);
    return std::nullopt;
  }
  auto pointer = read_pointer_file(path);
  if (!pointer) return std::nullopt;
  const Json& slug = member_or_null(*pointer, "slug");
  // The slug becomes a file name later on: only a valid one counts.
  if (!slug.is_string() || !is_valid_slug(slug.get_ref<const std::string&>())) return std::nullopt;
  return pointer;
}

void write_pointer(const fs::path& repo_root, std::string_view key, std::string_view slug,
                   std::optional<std::string_view> session_id) {
  require_valid_slug(slug);
  const fs::path path = paths::ledger_pointer(repo_root, key);
  Json pointer = Json::object();
  pointer["slug"] = std::string(slug);
  pointer["session_id"] = session_id ? Json(std::string(*session_id)) : Json(nullptr);
  pointer["created_at"] = utc_now();
  // Concurrent hooks read pointers: they must see the old file or the new one, never
  // a truncated one that would make them mint another slug.
  std::error_code error;
  if (!core::atomic_write(path, core::yaml_dump(pointer), core::WriteOptions{.mode = 0644},
                          &error)) {
    throw_fs_error("cannot write session pointer", path, error);
  }
}

std::string mint_adhoc_slug(const fs::path& repo_root) {
  const std::string date = core::format_utc(core::now(), "%Y%m%d");
  const std::string prefix = "adhoc-" + date + "-";
  const std::vector<std::string> flight = in_flight_slugs(repo_root);
  const std::set<std::string> taken(flight.begin(), flight.end());
  const fs::path dir = paths::ledger_dir(repo_root);
  if (!core::make_dirs(dir)) {
    throw_fs_error("cannot create the ledger directory", dir,
                   std::make_error_code(std::errc::io_error));
  }
  drop_old_reservations(dir, prefix);
  for (long long n = 1;; ++n) {
    const std::string candidate = prefix + std::to_string(n);
    if (taken.contains(candidate)) continue;
    // A sealed ledger that was not archived (a failed commit) is no longer in
    // flight but still on disk; minting its slug again would append a new change
    // after its seal.
    std::error_code ec;
    if (fs::exists(paths::ledger_jsonl(repo_root, candidate), ec)) continue;
    if (reserve(reservation_path(repo_root, candidate))) return candidate;
  }
}

namespace {

// The first binding of a session is taken under one lock beside the ledgers: the
// hooks of one session that all find it unbound at once (an agent firing several
// events together) would otherwise each open a change of their own. Under the lock
// the binding is looked for again, so only the first of them mints. The holders
// are brief, so a long wait is only ever a wait for the others of the burst.
constexpr std::string_view BINDING_LOCK = ".binding";
constexpr double BINDING_LOCK_TIMEOUT = 30.0;

std::string bind_key(const fs::path& repo_root, const std::string& key,
                     std::optional<std::string_view> session_id) {
  const fs::path dir = paths::ledger_dir(repo_root);
  if (!core::make_dirs(dir)) {
    throw_fs_error("cannot create the ledger directory", dir, std::make_error_code(std::errc::io_error));
  }
  return utils::locked(dir / std::string(BINDING_LOCK), [&](bool) {
    if (auto pointer = read_pointer(repo_root, key)) return (*pointer)["slug"].get<std::string>();
    std::string slug = mint_adhoc_slug(repo_root);
    try {
      write_pointer(repo_root, key, slug, session_id);
    } catch (...) {
      // The slug is bound to no one: its reservation goes, or it would stay for good.
      core::remove_file(reservation_path(repo_root, slug));
      throw;
    }
    return slug;
  }, BINDING_LOCK_TIMEOUT);
}

}  // namespace

std::optional<std::string> resolve_slug(const fs::path& repo_root, const ResolveOptions& options) {
  if (options.explicit_slug && !options.explicit_slug->empty()) {
    require_valid_slug(*options.explicit_slug);
    return options.explicit_slug;
  }
  const std::string key = resolve_pointer_key(options.session_id, options.agent);
  if (auto pointer = read_pointer(repo_root, key)) return (*pointer)["slug"].get<std::string>();
  if (key != "default") {
    if (auto pointer = read_pointer(repo_root, "default"))
      return (*pointer)["slug"].get<std::string>();
  }
  const std::vector<std::string> flight = in_flight_slugs(repo_root);
  if (flight.size() == 1) return flight.front();
  if (!options.allow_mint) return std::nullopt;
  return bind_key(repo_root, key,
                  options.session_id ? std::optional<std::string_view>(*options.session_id) : std::nullopt);
}

std::optional<std::string> resolve_session_slug(const fs::path& repo_root,
                                                const ResolveOptions& options) {
  if (options.explicit_slug && !options.explicit_slug->empty()) {
    require_valid_slug(*options.explicit_slug);
    return options.explicit_slug;
  }
  const auto identity = session_identity(options.agent, options.session_id);
  if (!identity) return std::nullopt;
  auto pointer = read_pointer(repo_root, fold_pointer_key(*identity));
  if (!pointer) return std::nullopt;
  return (*pointer)["slug"].get<std::string>();
}

std::optional<std::string> bind_session_slug(const fs::path& repo_root,
                                             const ResolveOptions& options) {
  const auto identity = session_identity(options.agent, options.session_id);
  if (!identity) return std::nullopt;
  return bind_key(repo_root, fold_pointer_key(*identity), identity->session_id);
}

void clear_pointers_for_slug(const fs::path& repo_root, std::string_view slug) {
  const fs::path dir = paths::ledger_dir(repo_root);
  if (!core::is_dir(dir)) return;
  std::vector<fs::path> pointers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (core::starts_with(it->path().filename().string(), POINTER_PREFIX)) {
      pointers.push_back(it->path());
    }
  }
  for (const fs::path& file : pointers) {
    const auto pointer = read_pointer_file(file);
    if (pointer && member_or_null(*pointer, "slug") == slug) core::remove_file(file);
  }
  if (is_valid_slug(slug)) core::remove_file(reservation_path(repo_root, slug));
}

}  // namespace trelbo::services
