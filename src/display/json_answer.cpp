/*
 * Keeps one state for the whole process, which decides what reaches the JSON stream. Starting the
 * answer resets that state and diverts the console; messages noted after that are stored as plain
 * text, and a write that succeeds marks the document as done. Closing reads those marks to choose
 * between nothing, the empty envelope and the error document, then ends the diversion and clears
 * the state.
 */
#include "display/json_answer.hpp"

#include <iostream>
#include <vector>

#include "core/markup.hpp"
#include "core/text.hpp"
#include "display/output.hpp"

namespace trelbo::display {
namespace {

struct JsonAnswer {
  bool active = false;
  bool written = false;
  bool quiet_when_empty = false;
  std::ostream* out = nullptr;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;  // said when no error was
};

JsonAnswer& answer() {
  static JsonAnswer state;
  return state;
}

std::ostream& answer_stream() { return answer().out ? *answer().out : std::cout; }

std::string error_document(int exit_code) {
  std::string message;
  const std::vector<std::string>& said = answer().errors.empty() ? answer().warnings : answer().errors;
  for (const std::string& line : said) message += (message.empty() ? "" : "\n") + line;
  core::Json document = core::Json::object();
  document["v"] = JSON_CONTRACT_VERSION;
  document["error"] = {{"exit_code", exit_code}, {"message", message}};
  return core::dumps_compact(document) + "\n";
}

}  // namespace

bool json_answer_active() { return answer().active; }

void begin_json_answer(std::ostream* out) {
  if (answer().active) return;
  // Replacing the whole state also clears quiet_when_empty, so the quiet ending has to be asked
  // for after this call.
  answer() = JsonAnswer{.active = true, .out = out};
  console().divert_output_to_err(true);
}

void write_json_line(std::string_view line) {
  JsonAnswer& state = answer();
  // Outside JSON mode repeated lines pass, since `written` alone does not stop them.
  if (state.active && state.written) return;
  std::ostream& out = answer_stream();
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) throw std::ios_base::failure("could not write the JSON answer");
  // Set only once the flush has succeeded, so after a throw finish_json_answer still tries to
  // write a document.
  state.written = true;
}

void end_json_answer_quietly_when_empty() { answer().quiet_when_empty = true; }

void note_json_error(std::string_view message) {
  if (!answer().active) return;
  answer().errors.push_back(core::markup_to_plain(message));
}

void note_json_warning(std::string_view message) {
  if (!answer().active) return;
  answer().warnings.push_back(core::markup_to_plain(message));
}

int finish_json_answer(int exit_code) {
  JsonAnswer& state = answer();
  if (!state.active) return exit_code;
  if (!state.written && !(exit_code == 0 && state.quiet_when_empty)) {
    const std::string line = exit_code == 0 ? "{\"v\":" + std::to_string(JSON_CONTRACT_VERSION) + ",\"data\":null}\n"
                                            : error_document(exit_code);
    std::ostream& out = answer_stream();
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  }
  console().divert_output_to_err(false);
  // The reset comes last because error_document and answer_stream read this state.
  state = JsonAnswer{};
  return exit_code;
}

}  // namespace trelbo::display
