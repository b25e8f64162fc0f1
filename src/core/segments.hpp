#pragma once
// A store of lines read in pieces, cut into its lines as it arrives.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/jsonl.hpp"

namespace trelbo::core {

// Hands each stretch of bytes between two line breaks ("\n", "\r" or "\r\n") to
// visit(segment, its line number, too_long); the text after the last break is the
// last one. Each byte is looked at once however the pieces cut the lines, and a
// line past STORE_LINE_MAX_BYTES is dropped while it is read: it comes as an empty
// segment with too_long set, so the reader can name it. The other breaks of
// py_splitlines never straddle these, so splitting each segment with it gives the
// lines of the whole text; and as the breaks are ASCII, the segments are all UTF-8
// exactly when the text is.
class SegmentSplitter {
 public:
  // Whether py_splitlines could find another break in a segment: only a byte it
  // breaks at (\v \f \x1c-\x1e) or a non-ASCII byte can begin one. Most segments
  // are one line of ASCII and need no second look.
  static bool may_break_again(std::string_view segment) {
    return std::any_of(segment.begin(), segment.end(), [](char c) {
      const unsigned char u = static_cast<unsigned char>(c);
      return u == 0x0b || u == 0x0c || (u >= 0x1c && u <= 0x1e) || u >= 0x80;
    });
  }

  template <class Visit>
  void feed(std::string_view bytes, bool at_end, Visit&& visit) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = next_break(std::max(start, scanned_));
      if (end == std::string::npos) break;
      // A "\r" that ends what is read so far may be the first half of "\r\n".
      if (pending_[end] == '\r' && end + 1 == pending_.size() && !at_end) break;
      emit(std::string_view(pending_).substr(start, end - start), visit);
      start = end + 1;
      if (pending_[end] == '\r' && start < pending_.size() && pending_[start] == '\n') ++start;
    }
    pending_.erase(0, start);
    if (at_end) {
      emit(std::string_view(pending_), visit);
      return;
    }
    const bool held_cr = !pending_.empty() && pending_.back() == '\r';
    if (pending_.size() > STORE_LINE_MAX_BYTES) {
      // Only a "\r" that may start its line's "\r\n" is kept of a line too long to hold.
      too_long_ = true;
      pending_ = held_cr ? "\r" : "";
    }
    scanned_ = pending_.size() - (held_cr ? 1 : 0);
  }

 private:
  template <class Visit>
  void emit(std::string_view segment, Visit& visit) {
    const bool too_long = too_long_ || segment.size() > STORE_LINE_MAX_BYTES;
    visit(too_long ? std::string_view() : segment, ++line_number_, too_long);
    too_long_ = false;
  }

  // One look at each byte (find_first_of would search the set at every position).
  std::size_t next_break(std::size_t from) const {
    const char* data = pending_.data();
    for (std::size_t i = from; i < pending_.size(); ++i)
      if (data[i] == '\n' || data[i] == '\r') return i;
    return std::string::npos;
  }

  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ already looked at for a break
  bool too_long_ = false;    // the line being read is past the limit and dropped
  std::size_t line_number_ = 0;
};

}  // namespace trelbo::core
