#pragma once
// The run's answer to a script: what a command given --json prints on standard
// output, and the one place that makes sure it prints exactly one JSON document.
//
// A command that takes --json answers like this, with or without the flag:
//   - its exit status is the one the plain command has;
//   - with --json, standard output holds one JSON document and nothing else: the
//     versioned envelope {"v":1,"data":{...}} the command wrote, or, when it wrote
//     none, the error document {"v":1,"error":{"exit_code":N,"message":"..."}}
//     holding the errors it reported (a run that succeeded without writing one
//     still gets {"v":1,"data":null}, never nothing);
//   - every line meant for people goes to standard error instead, so a pipe into
//     a JSON reader never sees them.
//
// The parser starts the answer when it reads --json (before the command runs)
// and closes it with the run's exit status.
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace trelbo::display {

// The version every JSON document carries under "v"; within one version the
// documents only grow.
inline constexpr int JSON_CONTRACT_VERSION = 1;

// Whether this run answers in JSON.
bool json_answer_active();
// Starts the JSON answer: from now on the console's standard-output text goes to
// its standard error. `out` is where the document goes (standard output when null).
void begin_json_answer(std::ostream* out = nullptr);
// Writes the run's JSON document, one line ending in a line feed, on the answer's
// stream (standard output outside JSON mode too). In JSON mode a run writes one:
// a later document is dropped, so the reader still gets one it can parse. Throws
// std::ios_base::failure when the stream cannot take it.
void write_json_line(std::string_view line);
// A hook run (an agent reads its standard output) that recorded nothing ends
// without a document instead of the empty envelope.
void end_json_answer_quietly_when_empty();
// Notes an error the run reported (markup allowed), for the error document.
void note_json_error(std::string_view message);
// Notes a warning, the document's message when the run reported no error.
void note_json_warning(std::string_view message);
// Closes the answer: writes the error document (or the empty envelope for a
// success) when the command wrote no document, and ends JSON mode. Returns
// `exit_code` unchanged. Does nothing outside JSON mode.
int finish_json_answer(int exit_code);

}  // namespace trelbo::display
