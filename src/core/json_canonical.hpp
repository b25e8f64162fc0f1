#pragma once
// The canonical text of a stored JSON text, computed from the text itself:
// json.dumps(json.loads(text), sort_keys=True, separators=(",", ":")).
//
// The value model cannot hold everything Python reads: an unpaired surrogate
// escape ("\udce9", which os.fsdecode gives for an undecodable file-name byte)
// and integers beyond 64 bits. Hashes over records written by Python cover
// those as Python keeps them, so checking such a record needs its text: here
// lone surrogates stay their escapes, integers keep every digit, and keys sort
// by code point, lone surrogates among them.
#include <string>
#include <string_view>

namespace trelbo::core {

// The canonical text of `text` (one JSON value, as json.loads reads it). When
// the value is an object, its top-level member `dropped_key` (if any) is left
// out, the way a record's hash leaves out the hash itself. Throws JsonError for
// text json.loads refuses.
std::string canonical_text_of(std::string_view text, std::string_view dropped_key = {});

// True when the text holds something the value model does not keep as Python
// does (a surrogate escape, or an integer past what it holds exactly: 20 digits
// or more, or 19 after a minus sign below INT64_MIN), so that only
// canonical_text_of gives its canonical text.
bool needs_text_canonical(std::string_view text);

}  // namespace trelbo::core
