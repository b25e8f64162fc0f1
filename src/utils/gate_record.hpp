#pragma once
// What trelbo wrote to its gate files, kept so that a change by any other road is
// noticed: a program the agent's shell line hides (`python3 -c "open(...)"`), an
// agent's file tool, a path in a variable. The readers of a call's words see many of
// these before they happen; this record sees every one after it.
//
// One record per repository, in its common git directory (`trelbo-gate.json`),
// outside the working trees the agents' file tools write in; what belongs to one
// working tree is kept under its git directory's name. Each gate file trelbo
// writes has an entry: the SHA-256 of the content that counts (the whole file, or a
// hook file's text through trelbo's block: lines after it run once the check has
// passed), and the file's stamp when that content was last seen. A check stats the
// file and reads it only when the stamp moved; a touch that keeps the bytes is no
// change, and bytes put back as trelbo wrote them (a checkout back) are none either.
// A file trelbo writes again while it holds a change stays changed (`carried`) until
// setup takes the files as they are: a write that starts from a changed file (a
// configuration loaded, edited and saved) would otherwise carry the change in under
// trelbo's name.
//
// Every trelbo route that writes or removes a gate file tells the record first
// (note_write, note_removed), so readers that see the old bytes or the new ones are
// both content. Nothing here prints; failures to read or write the record are
// silent (the check then has less to compare, never a false alarm).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace trelbo::utils::gate_record {

// The lines that start and end a block trelbo keeps in a hook file begin so.
inline constexpr std::string_view BLOCK_START_PREFIX = "# >>> trelbo ";
inline constexpr std::string_view BLOCK_END_PREFIX = "# <<< trelbo ";

// The record of the repository whose working tree is at repo_root; nullopt without
// a git directory.
std::optional<std::filesystem::path> record_path(const std::filesystem::path& repo_root);
// The record kept in the common git directory `common_dir`, for a caller that found it.
std::filesystem::path record_in(const std::filesystem::path& common_dir);

// The record's content: an object, empty when it is missing or unreadable. With
// `text`, the bytes read are handed back too, so a caller can tell later whether the
// record moved without keeping a copy of what it parsed.
core::Json load(const std::filesystem::path& record, std::string* text = nullptr);
// The content of a record's bytes, as load reads them.
core::Json parse(std::string_view text);
// Writes it whole, atomically; false when it could not be written.
bool save(const std::filesystem::path& record, const core::Json& content);
// Loads the record of repo_root under its lock, lets `change` edit it and saves it
// when `change` answers true. Without a git directory or the lock, nothing happens.
void update(const std::filesystem::path& repo_root, const std::function<bool(core::Json&)>& change);

// The part of a gate file's text whose change counts: all of it, but for a hook
// holding trelbo's blocks what decides whether they still run: the `#!` line, the
// blocks, and the lines before them unless each is a plain command (one that can
// neither end the script nor change what the blocks run: no exit, exec, trap,
// assignment, cd, sourcing, compound command or here-document). Lines after the
// last block run once the check has passed.
std::string counted_text(std::string_view text);
std::string content_hash(std::string_view text);

// trelbo is about to write `text` to the gate file `file` (absolute) of the working
// tree at repo_root (when empty: the nearest folder above the file holding `.git`).
void note_write(const std::filesystem::path& file, std::string_view text, const std::filesystem::path& repo_root = {});
// trelbo removed the gate file `file`: it is no longer weighed.
void note_removed(const std::filesystem::path& file, const std::filesystem::path& repo_root = {});

// trelbo was taken out of the repository: nothing of its gate is weighed there any
// more, and the record goes.
void forget(const std::filesystem::path& repo_root);

// The recorded files of `content` that differ from what trelbo wrote, or are gone:
// stats each, reads and hashes only a file whose stamp moved. Stamps of files whose
// bytes are still trelbo's are brought up to date, and a newly changed file is
// marked; `touched` says the content changed and should be saved.
struct ChangedFile {
  std::filesystem::path path;
  bool missing = false;
};
std::vector<ChangedFile> changed_files(core::Json& content, bool& touched);

// Takes `files` as they are now as trelbo's (setup, on the person's word): every
// earlier entry is dropped; a missing file is kept as missing, so that one appearing
// later is a change too.
void accept_files(core::Json& content, const std::vector<std::filesystem::path>& files);

}  // namespace trelbo::utils::gate_record
