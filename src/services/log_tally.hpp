#pragma once
// What every commit needs of the attestation log, read without reading all of it:
// the counts the post-commit notice prints, and where a search for a commit has to
// look. A folder without a project keeps every record, so the log only grows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "services/sync_core.hpp"

namespace trelbo::services {

// A log this large is skimmed. Below it the full reader takes less time than
// loading simdjson (about 1.5 ms), and the library is never loaded.
inline constexpr std::size_t LOG_SKIM_FROM_BYTES = std::size_t{192} << 10;

// The counts read_attestation_log gives, line for line the same. Each line of a
// grown log is checked whole with simdjson, reading only the members the counts
// need; a line simdjson refuses or could read differently (NaN, a lone surrogate,
// a number past 64 bits, deep nesting, white space other than blanks and tabs at
// an end) goes to the full reader, as every line of a short log does. A missing
// or unreadable log (or one that is not a regular file) counts nothing. No lock,
// never throws for content.
//
// The counts of the log's complete lines are kept beside it ("log.jsonl.counts",
// with the file's identity and a hash of the bytes before the point they reach), so
// a log that only grew since is counted from that point on: a commit's notice costs
// what was appended, not the whole history. A log replaced, cut or changed before
// that point is counted whole again.
AttestationLogCounts count_attestation_log(const std::filesystem::path& log_path);

// A log shorter than this is searched whole: that costs less than keeping an index.
inline constexpr std::uint64_t LOG_INDEX_FROM_BYTES = std::uint64_t{256} << 10;
// How much of the log's end its index leaves to the search before it takes it in.
inline constexpr std::uint64_t LOG_UNINDEXED_MAX_BYTES = std::uint64_t{256} << 10;

// Where a search of the log for `commit` has to start: no line before that byte (a
// line start) names it as logged_entry reads the lines; 0 when that is not known.
// A grown log keeps beside it ("log.jsonl.commits") a filter of the names its lines
// hold, up to a point kept as the counts keep theirs: it never takes a name of those
// lines for absent, so a commit it answers no for can only be in the lines appended
// since, which the search then reads. It answers for full commit hashes only, is
// brought up to the log's end once that part grows past a few hundred lines, and is
// made again from the whole log when the log was replaced, cut or changed before its
// point (an index file that is a link is not read). Best effort, no lock.
std::uint64_t log_search_start(const std::filesystem::path& log_path, std::string_view commit);
// Makes that index for a log just replaced by `text`, under the log's lock: a rewrite
// (a synced mark after each upload, an attached attestation) already holds the whole
// log, so the lookups after it need not read it all again.
void index_replaced_log(const std::filesystem::path& log_path, std::string_view text);

}  // namespace trelbo::services
