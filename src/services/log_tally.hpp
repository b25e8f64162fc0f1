#pragma once
// The counts of the attestation log, read without building its records: what the
// post-commit notice needs on every commit of a folder without a project, where
// the log only grows.
#include <cstddef>
#include <filesystem>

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

}  // namespace trelbo::services
