#pragma once
// What a run changed on disk, kept so that a run stopped half-way can put it back.
//
// While an UndoRecord is open, the file-system seam notes each path it is about to
// change for the first time, with what stood there: a file's bytes and mode, a
// link's target, a folder's mode, or nothing at all (a folder made then goes with
// everything later put in it). give_back() restores every noted path, newest first,
// and writes one line on standard error naming what it put back. It calls only the
// operating system on data prepared while the run wrote, so the handler of a signal
// that ends the process may call it too (give_back_open_record): Ctrl+C at a
// question leaves the files as the run found them.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace trelbo::core {

class UndoRecord {
 public:
  // `heading` starts the line give_back writes; `shown` names a path on it (an empty
  // name leaves that path off the line, not out of the record). One record is open
  // at a time: while another is, this one notes nothing.
  UndoRecord(std::string heading, std::function<std::string(const std::filesystem::path&)> shown);
  // Closes the record; what was changed stays.
  ~UndoRecord();
  UndoRecord(const UndoRecord&) = delete;
  UndoRecord& operator=(const UndoRecord&) = delete;

  // Puts back every noted path that differs from what was noted, writes the line
  // naming them (none when nothing differed) and closes the record. True when
  // anything was put back.
  bool give_back() noexcept;
  // Closes the record early, keeping the changes.
  void keep() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The seam calls these before it acts; they cost one atomic load while no record is
// open. note_change: before `path` is written, replaced, appended to, removed or
// given another mode (`named` false keeps it off the line: a lock file).
// note_new_folders: before the folders up to `path` are made; the first missing one
// is noted as absent. note_temporary: the temporary file a write is filling before
// it is renamed into place (nullptr once done), removed should the record be given
// back in between.
void note_change(const std::filesystem::path& path, bool named = true);
void note_new_folders(const std::filesystem::path& path);
void note_temporary(const char* path) noexcept;

// Gives back the open record, if any. Async-signal-safe: for the handlers of the
// signals that end the process.
void give_back_open_record() noexcept;

}  // namespace trelbo::core
