#include "core/shell_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <utility>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/program_lookup.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"

namespace trelbo::core {
namespace {

// Command substitutions nest; past this depth the inner text is kept as a word only.
constexpr int MAX_SUBSTITUTION_DEPTH = 8;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that end an unquoted word.
bool is_metachar(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

bool all_digits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// What may follow `$` for the shell to expand something.
bool starts_parameter(char c) {
  return is_name_char(c) || c == '{' || c == '(' || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' ||
         c == '$' || c == '!';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct HereDocument {
  std::string delimiter;
  bool strip_tabs = false;
  std::size_t command = std::string::npos;  // index in the output, once the command is listed
  std::size_t redirection = 0;
};

class Lexer {
 public:
  Lexer(std::string_view text, int depth, std::vector<ShellCommand>& out, bool* cut = nullptr)
      : text_(text), depth_(depth), out_(out), cut_(cut) {}

  void run() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (is_blank(c)) {
        ++at_;
      } else if (c == '\\' && peek(1) == '\n') {
        at_ += 2;  // a continued line
      } else if (c == '\n') {
        ++at_;
        end_command(false);
        read_here_documents();
      } else if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if ((c == '<' || c == '>') && peek(1) == '(') {
        std::string text = process_substitution();
        command_.raw.push_back(text);
        command_.words.push_back(std::move(text));
        command_.expanded.push_back(true);
      } else if (c == '<' || c == '>' || (c == '&' && peek(1) == '>')) {
        redirection();
      } else if (c == '|') {
        // `||` runs the next command after this one; `|` and `|&` feed it this one's output.
        const bool pipe = peek(1) != '|';
        at_ += pipe && peek(1) != '&' ? 1 : 2;
        end_command(pipe);
      } else if (c == '(') {
        ++at_;
        // `echo x | (sh)`: the group reads the pipe.
        end_command(command_.words.empty() && command_.redirections.empty());
      } else if (c == ';' || c == '&' || c == ')') {
        ++at_;
        end_command(false);
      } else {
        word();
      }
    }
    end_command(false);
  }

 private:
  char peek(std::size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

  void end_command(bool pipe) {
    if (!command_.words.empty() || !command_.redirections.empty()) {
      if (pipe_source_) command_.piped_from = pipe_source_;
      const std::size_t index = out_.size();
      own_.push_back(index);
      out_.push_back(std::move(command_));
      for (HereDocument& document : here_documents_)
        if (document.command == std::string::npos) document.command = index;
      pipe_source_ = pipe ? std::optional<std::size_t>(index) : std::nullopt;
    } else if (!pipe) {
      pipe_source_.reset();
    }
    command_ = ShellCommand{};
    pending_fd_ = -1;
  }

  void word() {
    std::string text;
    word_expanded_ = false;
    const std::size_t start = at_;
    const bool quoted = read_word(text);
    // `2>&1`: digits right before a redirection name a descriptor, not a word.
    if (!quoted && all_digits(text) && (peek(0) == '<' || peek(0) == '>')) {
      pending_fd_ = text.size() < 4 ? std::stoi(text) : -1;
      return;
    }
    command_.words.push_back(std::move(text));
    command_.expanded.push_back(word_expanded_);
    // A word with braces keeps its text too: brace expansion reads it before quotes go.
    const std::string_view written = text_.substr(start, at_ - start);
    const bool braces = written.find('{') != std::string_view::npos && written.find('}') != std::string_view::npos;
    command_.raw.emplace_back(word_expanded_ || braces ? written : std::string_view());
  }

  void redirection() {
    ShellRedirection redirection;
    redirection.fd = pending_fd_;
    pending_fd_ = -1;
    const std::size_t start = at_;
    const bool input = text_[at_] == '<';
    if (text_[at_] == '&') ++at_;  // `&>file`
    ++at_;
    bool here = false;
    bool strip_tabs = false;
    if (input && peek(0) == '<' && peek(1) == '<') {
      at_ += 2;  // a here-string: its word is the input
    } else if (input && peek(0) == '<') {
      ++at_;
      here = true;
      if (peek(0) == '-') {
        ++at_;
        strip_tabs = true;
      }
    } else if (peek(0) == '>' || peek(0) == '&' || peek(0) == '|' || (input && peek(0) == '>')) {
      ++at_;
    }
    redirection.op = std::string(text_.substr(start, at_ - start));
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    if (input && peek(0) == '<' && peek(1) == '(') {
      redirection.target = process_substitution();  // `< <(...)`
      redirection.target_expanded = true;
    } else if (at_ < text_.size() && !is_metachar(text_[at_])) {
      word_expanded_ = false;
      const std::size_t target_start = at_;
      read_word(redirection.target);
      redirection.target_expanded = word_expanded_;
      if (word_expanded_) redirection.raw_target = std::string(text_.substr(target_start, at_ - target_start));
    }
    command_.redirections.push_back(std::move(redirection));
    if (here) here_documents_.push_back({command_.redirections.back().target, strip_tabs, std::string::npos,
                                         command_.redirections.size() - 1});
  }

  // The body lines of each here-document opened on the line just ended are data:
  // they go to the redirection that opened them.
  void read_here_documents() {
    for (const HereDocument& document : here_documents_) {
      std::string body;
      while (at_ < text_.size()) {
        std::size_t end = text_.find('\n', at_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(at_, end - at_);
        at_ = std::min(end + 1, text_.size());
        if (document.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == document.delimiter) break;
        body.append(line);
        body += '\n';
      }
      if (document.command < out_.size() && document.redirection < out_[document.command].redirections.size())
        out_[document.command].redirections[document.redirection].body = std::move(body);
    }
    here_documents_.clear();
  }

  // Reads one word at the cursor into `out`; answers whether any of it was quoted.
  bool read_word(std::string& out) {
    bool quoted = false;
    while (at_ < text_.size() && !is_metachar(text_[at_])) {
      const char c = text_[at_];
      if (c == '\\') {
        quoted = true;
        if (peek(1) == '\n') {
          at_ += 2;
        } else if (at_ + 1 < text_.size()) {
          out += text_[at_ + 1];
          at_ += 2;
        } else {
          out += c;
          ++at_;
        }
      } else if (c == '\'') {
        quoted = true;
        const std::size_t close = text_.find('\'', at_ + 1);
        const std::size_t end = close == std::string_view::npos ? text_.size() : close;
        out.append(text_.substr(at_ + 1, end - at_ - 1));
        at_ = std::min(end + 1, text_.size());
      } else if (c == '$' && peek(1) == '\'') {
        quoted = true;
        read_ansi_c(out);
      } else if (c == '$' && peek(1) == '"') {
        quoted = true;  // a translated string reads as a double-quoted one
        ++at_;
        read_double_quoted(out);
      } else if (c == '"') {
        quoted = true;
        read_double_quoted(out);
      } else if (c == '$' || c == '`') {
        read_expansion(out);
      } else {
        out += c;
        ++at_;
      }
    }
    return quoted;
  }

  // `$'...'`: a backslash escapes the quote, so the body ends at the first quote
  // not preceded by one.
  void read_ansi_c(std::string& out) {
    at_ += 2;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '\'') at_ += text_[at_] == '\\' ? 2 : 1;
    at_ = std::min(at_, text_.size());
    out += decode_ansi_c(text_.substr(start, at_ - start));
    if (at_ < text_.size()) ++at_;
  }

  void read_double_quoted(std::string& out) {
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_];
      if (c == '\\' && at_ + 1 < text_.size()) {
        const char next = text_[at_ + 1];
        if (next == '\n') {
          at_ += 2;
          continue;
        }
        // Inside double quotes a backslash escapes only these; before any other
        // character it stands for itself.
        if (next != '$' && next != '`' && next != '"' && next != '\\') out += c;
        out += next;
        at_ += 2;
      } else if (c == '$' || c == '`') {
        read_expansion(out);
      } else {
        out += c;
        ++at_;
      }
    }
    if (at_ < text_.size()) ++at_;
  }

  // `$(...)`, `${...}` and backquotes are kept in the word as written; the commands
  // inside a substitution run too, so they are read as commands of the line.
  void read_expansion(std::string& out) {
    const std::size_t start = at_;
    if (text_[at_] == '`') {
      word_expanded_ = true;
      std::string inner;
      ++at_;
      while (at_ < text_.size() && text_[at_] != '`') {
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
          const char next = text_[at_ + 1];
          if (next != '`' && next != '\\' && next != '$') inner += '\\';
          inner += next;
          at_ += 2;
        } else {
          inner += text_[at_++];
        }
      }
      if (at_ < text_.size()) ++at_;
      std::vector<std::size_t> own = substitute(inner);
      command_.substitutions.push_back({std::string(text_.substr(start, at_ - start)), std::move(own)});
    } else if (peek(1) == '(') {
      word_expanded_ = true;
      at_ += 2;
      const std::size_t inner_start = at_;
      skip_to_close(')', '(');
      std::vector<std::size_t> own = substitute(text_.substr(inner_start, at_ - inner_start));
      if (at_ < text_.size()) ++at_;
      command_.substitutions.push_back({std::string(text_.substr(start, at_ - start)), std::move(own)});
    } else if (peek(1) == '{') {
      word_expanded_ = true;
      at_ += 2;
      skip_to_close('}', '{');
      if (at_ < text_.size()) ++at_;
    } else {
      if (starts_parameter(peek(1))) word_expanded_ = true;
      ++at_;
    }
    out.append(text_.substr(start, at_ - start));
  }

  // Moves the cursor to the bracket that closes the one just opened, past quoted
  // text and nested pairs.
  void skip_to_close(char close, char open) {
    int depth = 1;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\\') {
        at_ += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        const std::size_t end = text_.find(c, at_ + 1);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        continue;
      }
      if (c == open) ++depth;
      if (c == close && --depth == 0) return;
      ++at_;
    }
    at_ = std::min(at_, text_.size());
  }

  // `<(...)` or `>(...)` at the cursor: the commands inside run as the line's own,
  // and the word stands for a file holding what they print, which the command
  // that holds the word records.
  std::string process_substitution() {
    const std::size_t start = at_;
    at_ += 2;
    const std::size_t inner_start = at_;
    skip_to_close(')', '(');
    const std::string_view inner = text_.substr(inner_start, at_ - inner_start);
    if (at_ < text_.size()) ++at_;
    std::string text(text_.substr(start, at_ - start));
    command_.substitutions.push_back({text, substitute(inner)});
    return text;
  }

  // Lexes a substitution's text into the list; answers the indices of its own commands.
  std::vector<std::size_t> substitute(std::string_view inner) {
    if (depth_ >= MAX_SUBSTITUTION_DEPTH) {
      if (cut_) *cut_ = true;
      return {};
    }
    Lexer lexer(inner, depth_ + 1, out_, cut_);
    lexer.run();
    return std::move(lexer.own_);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_;
  std::vector<ShellCommand>& out_;
  std::vector<std::size_t> own_;  // the indices of the commands this lexer listed itself
  bool* cut_;  // set when a substitution nests too deep to be read
  ShellCommand command_;
  std::vector<HereDocument> here_documents_;
  std::optional<std::size_t> pipe_source_;
  int pending_fd_ = -1;
  bool word_expanded_ = false;
};

}  // namespace

std::string decode_ansi_c(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\':
      case '\'':
      case '"':
      case '?': out += c; break;
      case 'c':
        if (i + 1 < body.size()) out += static_cast<char>(body[++i] & 0x1f);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        char32_t value = 0;
        std::size_t digits = 0;
        while (digits < most && i + 1 < body.size() && hex_value(body[i + 1]) >= 0) {
          value = value * 16 + static_cast<char32_t>(hex_value(body[++i]));
          ++digits;
        }
        if (digits == 0) {
          out += '\\';
          out += c;
        } else if (c == 'x') {
          out += static_cast<char>(value);
        } else {
          append_utf8(out, value);
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          for (int n = 1; n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++n)
            value = value * 8 + (body[++i] - '0');
          out += static_cast<char>(value);
        } else {
          out += '\\';
          out += c;
        }
    }
  }
  return out;
}

std::vector<ShellCommand> shell_commands(std::string_view line, bool* cut) {
  std::vector<ShellCommand> out;
  Lexer(line, 0, out, cut).run();
  return out;
}

std::vector<ShellWords> shell_simple_commands(std::string_view line) {
  std::vector<ShellWords> out;
  for (ShellCommand& command : shell_commands(line))
    if (!command.words.empty()) out.push_back(std::move(command.words));
  return out;
}

bool opens_file_for_writing(const ShellRedirection& redirection) {
  const std::string& op = redirection.op;
  const bool writes = op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>" || op == ">&";
  // `>&2`, `2>&-`: a descriptor copied, no file named; bash's `>& file` is `&> file`.
  const bool duplicates = op == ">&" && (all_digits(redirection.target) || redirection.target == "-");
  return writes && !duplicates && !redirection.target.empty();
}

std::vector<std::string> shell_redirection_targets(std::string_view line) {
  std::vector<std::string> written;
  for (ShellCommand& command : shell_commands(line))
    for (ShellRedirection& redirection : command.redirections)
      if (opens_file_for_writing(redirection)) written.push_back(std::move(redirection.target));
  return written;
}

}  // namespace trelbo::core

namespace trelbo::core {
namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Words with, for each, whether its text came through an expansion.
struct Words {
  std::vector<std::string> text;
  std::vector<bool> expanded;

  std::size_t size() const { return text.size(); }
  void replace_from(std::size_t at, Words head) {
    head.text.insert(head.text.end(), text.begin() + static_cast<std::ptrdiff_t>(at), text.end());
    head.expanded.insert(head.expanded.end(), expanded.begin() + static_cast<std::ptrdiff_t>(at), expanded.end());
    *this = std::move(head);
  }
};

Words plain_words(ShellWords text) {
  Words words;
  words.expanded.assign(text.size(), false);
  words.text = std::move(text);
  return words;
}

// The words of a text as the shell splits it, commands run together: env -S and
// an alias's value are read this way.
Words split_words(std::string_view text) {
  Words words;
  for (ShellCommand& command : shell_commands(text)) {
    words.text.insert(words.text.end(), command.words.begin(), command.words.end());
    words.expanded.insert(words.expanded.end(), command.expanded.begin(), command.expanded.end());
  }
  return words;
}

// Skips the options of a program that reads them as getopt does and stops at its
// first operand: `with_value` lists the short options that take a value (the rest
// of their word, or the next word), `long_with_value` the long ones written apart
// from theirs. When `value_of` is given, the value of that short option is kept.
std::size_t skip_getopt(const Words& words, std::size_t at, std::string_view with_value,
                        std::initializer_list<std::string_view> long_with_value = {}, char value_of = 0,
                        std::optional<std::string>* value = nullptr) {
  while (at < words.size() && words.text[at].size() > 1 && words.text[at][0] == '-') {
    const std::string& word = words.text[at++];
    if (word == "--") break;
    if (word[1] == '-') {
      if (word.find('=') == std::string::npos && one_of(std::string_view(word).substr(2), long_with_value)) ++at;
      continue;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (with_value.find(word[i]) == std::string_view::npos) continue;
      std::optional<std::string> given;
      if (i + 1 < word.size()) {
        given = word.substr(i + 1);
      } else if (at < words.size()) {
        given = words.text[at++];
      }
      if (value && word[i] == value_of) *value = given;
      break;
    }
  }
  return at;
}

bool has_short_option(const Words& words, std::size_t from, std::size_t to, char letter) {
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    const std::string& word = words.text[i];
    if (word.size() > 1 && word[0] == '-' && word[1] != '-' && word.find(letter) != std::string::npos) return true;
  }
  return false;
}

// The value of short option `value_of` where a program reads its options as GNU
// getopt does, among its operands too (`script -q /dev/null -c LINE`).
std::optional<std::string> permuted_option(const Words& words, std::string_view with_value, char value_of) {
  std::optional<std::string> value;
  for (std::size_t at = 1; at < words.size();) {
    if (words.text[at] == "--") break;
    const std::size_t next = skip_getopt(words, at, with_value, {}, value_of, &value);
    at = next == at ? at + 1 : next;
  }
  return value;
}

struct Unwrapped {
  std::vector<std::string> assignments;
  Words program;
};

// invoked_program on words that carry their expansion marks.
std::optional<Unwrapped> unwrap_program(Words words) {
  Unwrapped out;
  std::size_t at = 0;
  while (at < words.size()) {
    while (at < words.size() && is_assignment(words.text[at])) out.assignments.push_back(words.text[at++]);
    if (at >= words.size()) break;
    const std::string word = words.text[at];
    if (one_of(word, {"!", "{", "if", "then", "else", "elif", "do", "while", "until", "time", "nohup", "setsid"})) {
      at = word == "time" || word == "setsid" ? skip_getopt(words, at + 1, "") : at + 1;
    } else if (word == "env") {
      std::optional<std::string> split;
      std::size_t next = at + 1;
      // `env -S STRING` and `--split-string`: the string's words stand in its place.
      while (next < words.size()) {
        const std::string& option = words.text[next];
        if (core::starts_with(option, "--split-string=")) {
          split = option.substr(15);
          ++next;
          break;
        }
        if (option == "--split-string" && next + 1 < words.size()) {
          split = words.text[next + 1];
          next += 2;
          break;
        }
        const std::size_t after = skip_getopt(words, next, "uCS", {"unset", "chdir"}, 'S', &split);
        if (after == next || split) {
          next = after;
          break;
        }
        next = after;
        if (next < words.size() && words.text[next] == "--") break;
      }
      if (split) {
        words.replace_from(next, split_words(*split));
        at = 0;
        continue;
      }
      at = next;
    } else if (word == "builtin" || word == "busybox") {
      ++at;  // `builtin command git ...`, `busybox sh -c ...`: the next word runs
    } else if (word == "coproc") {
      // `coproc NAME { ...; }` names the coprocess before its command.
      at += at + 2 < words.size() && words.text[at + 2] == "{" ? 2 : 1;
    } else if (word == "sudo") {
      at = skip_getopt(words, at + 1, "ugChpDrtTU", {"user", "group", "host", "prompt", "chdir", "role", "type"});
    } else if (word == "exec") {
      at = skip_getopt(words, at + 1, "a");
    } else if (word == "nice") {
      at = skip_getopt(words, at + 1, "n", {"adjustment"});
    } else if (word == "timeout") {
      at = skip_getopt(words, at + 1, "ks", {"kill-after", "signal"}) + 1;  // then the duration
    } else if (word == "stdbuf") {
      at = skip_getopt(words, at + 1, "ioe", {"input", "output", "error"});
    } else if (word == "ionice") {
      const std::size_t next = skip_getopt(words, at + 1, "cnpPu", {"class", "classdata", "pid", "pgid", "uid"});
      // With a process named it sets that process's class and runs nothing.
      if (has_short_option(words, at + 1, next, 'p') || has_short_option(words, at + 1, next, 'P') ||
          has_short_option(words, at + 1, next, 'u'))
        return std::nullopt;
      at = next;
    } else if (word == "flock") {
      const std::size_t file = skip_getopt(words, at + 1, "wE", {"timeout", "conflict-exit-code"});
      if (file + 1 >= words.size()) return std::nullopt;  // `flock FD` locks a descriptor and runs nothing
      if (one_of(words.text[file + 1], {"-c", "--command"})) {
        // flock hands the string to the shell.
        if (file + 2 >= words.size()) return std::nullopt;
        Words shell = plain_words({"sh", "-c", words.text[file + 2]});
        shell.expanded[2] = words.expanded[file + 2];
        words = std::move(shell);
        at = 0;
        continue;
      }
      at = file + 1;
    } else if (word == "command") {
      std::size_t next = at + 1;
      for (; next < words.size() && words.text[next].size() > 1 && words.text[next][0] == '-'; ++next) {
        if (words.text[next] == "--") {
          ++next;
          break;
        }
        // `command -v NAME` and `-V` only say what NAME is.
        if (words.text[next].find_first_of("vV") != std::string::npos) return std::nullopt;
      }
      at = next;
    } else {
      break;
    }
  }
  if (at >= words.size()) return std::nullopt;
  out.program.text.assign(words.text.begin() + static_cast<std::ptrdiff_t>(at), words.text.end());
  out.program.expanded.assign(words.expanded.begin() + static_cast<std::ptrdiff_t>(at), words.expanded.end());
  return out;
}

}  // namespace

bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const auto name_char = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
  };
  for (std::size_t i = 0; i < equals; ++i)
    if (!name_char(word[i], i == 0)) return false;
  return true;
}

std::optional<ShellInvocation> invoked_program(const ShellWords& words) {
  std::optional<Unwrapped> unwrapped = unwrap_program(plain_words(words));
  if (!unwrapped) return std::nullopt;
  return ShellInvocation{std::move(unwrapped->assignments), std::move(unwrapped->program.text)};
}

// --- The commands a line runs ------------------------------------------------------

namespace {

// How deep shells inside shells are read, and how many commands one line may make
// the reader look at: past either, the rest is not read.
constexpr int MAX_RUN_DEPTH = 8;
constexpr std::size_t MAX_RUN_COMMANDS = 2048;
// The most text a reader keeps for a pipe's output or a file the line writes.
constexpr std::size_t MAX_KNOWN_TEXT = 256 * 1024;

std::string base_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Programs known only to print, search or describe their arguments: a `git` among
// their words is text, not a command they run.
bool only_prints_or_searches(std::string_view name) {
  return one_of(name, {"echo", "printf", "grep", "egrep", "fgrep", "rg", "ag", "ack", "man", "info", "help",
                       "whatis", "apropos", "which", "type", "whereis", "hash", "less", "more", "head", "tail",
                       "wc", "sort", "uniq", "cut", "tr", "ls", "stat", "file", "test", "[", "[[", ":", "true",
                       "false", "read", "printenv", "basename", "dirname", "realpath", "readlink", "git", "alias",
                       "unalias", "export", "declare", "typeset", "local", "readonly", "unset", "set", "diff",
                       "cmp", "jq", "tldr", "cd", "pushd", "history", "complete"});
}

// Programs whose operands are only files they read, write, pack, link or remove:
// an operand of theirs names a file, never a shell line, whatever text it is made
// of (`cp a "$(cat dest)"`, `tar -czf "$(date +%F).tgz" src`). Some have options
// that run a program or a line they are given (`tar -I CMD`, `--to-command`,
// `rsync -e`, `scp -S`, `zip -TT`, `install --strip-program`): named, in short letters or
// long names, they make every word of the call read as any program's.
struct FileOperandProgram {
  std::string_view name;
  std::string_view running_letters;  // short options, alone or in a bundle
  std::array<std::string_view, 7> running_names = {};
};
constexpr std::array<FileOperandProgram, 43> FILE_OPERAND_PROGRAMS = {{
    {"cp", ""}, {"mv", ""}, {"ln", ""}, {"link", ""}, {"install", "", {"--strip-program"}}, {"chmod", ""},
    {"chown", ""}, {"chgrp", ""}, {"rm", ""}, {"rmdir", ""}, {"unlink", ""}, {"mkdir", ""}, {"mkfifo", ""},
    {"touch", ""}, {"truncate", ""}, {"shred", ""}, {"du", ""}, {"dd", ""}, {"md5sum", ""}, {"sha1sum", ""},
    {"sha224sum", ""}, {"sha256sum", ""}, {"sha384sum", ""}, {"sha512sum", ""}, {"b2sum", ""}, {"cksum", ""},
    {"sum", ""}, {"nl", ""}, {"od", ""}, {"tac", ""}, {"strings", ""}, {"gzip", ""}, {"gunzip", ""},
    {"bzip2", ""}, {"bunzip2", ""}, {"xz", ""}, {"unxz", ""}, {"zstd", ""}, {"unzip", ""},
    {"tar", "IF",
     {"--use-compress-program", "--to-command", "--info-script", "--new-volume-script", "--rsh-command", "--rmt-command",
      "--checkpoint-action"}},
    {"zip", "T", {"--unzip-command"}},
    {"rsync", "e", {"--rsh", "--rsync-path"}},
    {"scp", "FSo"},
}};

// Whether the program at `at` takes only files for operands and runs nothing it is
// given.
bool operands_are_only_files(const std::vector<std::string>& args, std::size_t at) {
  const std::string name = base_name(args[at]);
  const auto entry = std::find_if(FILE_OPERAND_PROGRAMS.begin(), FILE_OPERAND_PROGRAMS.end(),
                                  [&](const FileOperandProgram& program) { return program.name == name; });
  if (entry == FILE_OPERAND_PROGRAMS.end()) return false;
  for (std::size_t i = at + 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string& word = args[i];
    // tar's first word may bundle its letters without a dash (`tar czIf ...`).
    const bool bundle = (word.size() > 1 && word[0] == '-' && word[1] != '-') || (name == "tar" && i == at + 1);
    if (bundle && word.find_first_of(entry->running_letters) != std::string::npos) return false;
    for (std::string_view running : entry->running_names)
      if (running.size() > 2 && word.starts_with(running)) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 8> SHELLS = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "busybox-sh"};

bool is_shell(std::string_view program) {
  const std::string name = base_name(program);
  return std::find(SHELLS.begin(), SHELLS.end(), name) != SHELLS.end();
}

// The name a file written or run by the line is known by: `./s.sh` and `s.sh` are one.
std::string file_key(std::string_view path) {
  std::string key = std::filesystem::path(path).lexically_normal().generic_string();
  return key.empty() ? std::string(path) : key;
}

// The escapes echo and printf decode in their text (dash's echo decodes them always).
std::string decode_echo_escapes(std::string_view text, bool* stop = nullptr) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[i + 1];
    if (c == 'c') {
      if (stop) *stop = true;
      break;
    }
    if (c == '0' || (c >= '1' && c <= '7')) {
      int value = 0;
      std::size_t j = i + 1 + (c == '0' ? 1 : 0);
      for (int n = 0; n < 3 && j < text.size() && text[j] >= '0' && text[j] <= '7'; ++n, ++j)
        value = value * 8 + (text[j] - '0');
      out += static_cast<char>(value);
      i = j - 1;
      continue;
    }
    out += decode_ansi_c(text.substr(i, 2));
    ++i;
  }
  return out;
}

// printf's output for a format and its arguments; the format is used again while
// arguments are left, as printf does.
std::string printf_output(const std::string& format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  do {
    const std::size_t before = next;
    for (std::size_t i = 0; i < format.size() && out.size() < MAX_KNOWN_TEXT; ++i) {
      const char c = format[i];
      if (c == '\\') {
        std::size_t end = i + 2;
        if (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '7')
          while (end < format.size() && end < i + 4 && format[end] >= '0' && format[end] <= '7') ++end;
        out += decode_echo_escapes(std::string_view(format).substr(i, end - i));
        i = end - 1;
      } else if (c == '%' && i + 1 < format.size()) {
        std::size_t j = i + 1;
        while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size()) break;
        const char conversion = format[j];
        i = j;
        if (conversion == '%') {
          out += '%';
          continue;
        }
        const std::string arg = next < args.size() ? args[next++] : std::string();
        out += conversion == 'b' ? decode_echo_escapes(arg) : arg;
      } else {
        out += c;
      }
    }
    if (next == before) break;
  } while (next < args.size() && out.size() < MAX_KNOWN_TEXT);
  return out;
}

// The variables, exports and aliases of one shell as the line changes them.
struct ShellState {
  std::map<std::string, std::string, std::less<>> variables;
  std::vector<std::string> exported;  // names, in the order they were exported
  bool export_all = false;            // `set -a`
  std::map<std::string, std::string, std::less<>> aliases;
  // $0, $1, ... when the line says what they are: a shell it runs with arguments, `set --`.
  std::optional<std::vector<std::string>> positional;
  // Where the shell stands, relative to where the line starts (or absolute): `cd`
  // moves it, and a file the line runs is read from there.
  std::filesystem::path cwd;
  // What is known of a variable the line assigns a value the reader cannot compute
  // (`d=$(x)/hooks` is UNKNOWN_PART + "/hooks"): `variables` keeps its text as written.
  std::map<std::string, std::string, std::less<>> unresolved;
  // Whether the shell expands braces (`-{q,n}`): bash, zsh and ksh do, dash and ash do not.
  bool braces = true;
  bool xtrace = false;  // `set -x`: PS4 is expanded before each command
  std::optional<std::string> traced_prompt;  // the PS4 already read

  // A variable the shell was started with is exported already: assigning it (`HOME=x;
  // git commit`) changes what the commands after it see.
  void assign(const std::string& assignment, bool exporting) {
    const std::size_t equals = assignment.find('=');
    const std::string name = assignment.substr(0, equals);
    variables[name] = assignment.substr(equals + 1);
    if (exporting || export_all || getenv_opt(name.c_str())) export_name(name);
  }
  void export_name(const std::string& name) {
    if (std::find(exported.begin(), exported.end(), name) == exported.end()) exported.push_back(name);
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (const std::string& name : exported) {
      const auto found = variables.find(name);
      if (found != variables.end()) out.push_back(name + "=" + found->second);
    }
    return out;
  }
  // A shell started by this one sees the exported variables only.
  ShellState child(const std::vector<std::string>& assignments) const {
    ShellState child;
    child.cwd = cwd;
    child.braces = braces;
    for (const std::string& assignment : environment()) child.assign(assignment, true);
    for (const std::string& assignment : assignments) child.assign(assignment, true);
    return child;
  }
};

// The text a command substitution's output may stand for that the reader could not
// work out: `$(...)`, backquotes, `<(...)` left as written.
bool holds_substitution(std::string_view word) {
  return word.find("$(") != std::string_view::npos || word.find('`') != std::string_view::npos ||
         word.starts_with("<(");
}

// A word a program may hand a shell as a line: it holds a blank or a separator.
bool reads_as_shell_line(std::string_view word) {
  return word.find_first_of(" \t\n;&|") != std::string_view::npos;
}

// What a word hands its program: a long option's value (`--to-command=LINE`,
// `--call=LINE`) is the text the program may run, not the option's name with it.
std::string_view handed_value(std::string_view word) {
  if (!word.starts_with("--")) return word;
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || word.find_first_of(" \t\n;&|") < equals) return word;
  return word.substr(equals + 1);
}

std::string shell_quote(std::string_view word) { return "'" + replace_all(word, "'", "'\\''") + "'"; }

// The start of a text, to name it in a sentence.
std::string excerpt(std::string_view text) {
  constexpr std::size_t MOST = 60;
  std::string out(text.substr(0, MOST));
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return text.size() > MOST ? out + "…" : out;
}

bool decodes(const std::vector<std::string>& args) {
  return std::any_of(args.begin() + 1, args.end(), [](const std::string& arg) {
    return arg == "--decode" || (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('d') != std::string::npos);
  });
}

// What base64 decodes its text to; characters outside the alphabet are passed over, as `base64 -di` does.
std::string base64_decoded(std::string_view text) {
  std::string out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+' || c == '-') value = 62;
    else if (c == '/' || c == '_') value = 63;
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned int>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// --- Build files ---------------------------------------------------------------------

// One command of a cmake file: its name and its arguments, quoting undone and
// unquoted lists split at `;` (`${...}` is kept as written).
bool has_word(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

struct CMakeCommand {
  std::string name;
  std::vector<std::string> args;
};

// The length of a bracket opening `[[`, `[=[`, ... at `at`, or 0.
std::size_t cmake_bracket(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return 0;
  std::size_t i = at + 1;
  while (i < text.size() && text[i] == '=') ++i;
  return i < text.size() && text[i] == '[' ? i + 1 - at : 0;
}

// Reads the bracket text opening at `at` (of `open` characters); moves `at` past it.
std::string cmake_bracket_text(std::string_view text, std::size_t& at, std::size_t open) {
  const std::string close = "]" + std::string(open - 2, '=') + "]";
  const std::size_t body = at + open;
  const std::size_t end = text.find(close, body);
  at = end == std::string_view::npos ? text.size() : end + close.size();
  return std::string(text.substr(body, (end == std::string_view::npos ? text.size() : end) - body));
}

std::vector<CMakeCommand> cmake_commands(std::string_view text) {
  std::vector<CMakeCommand> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '#') {
      if (const std::size_t open = cmake_bracket(text, at + 1)) {
        ++at;
        cmake_bracket_text(text, at, open);
      } else {
        while (at < text.size() && text[at] != '\n') ++at;
      }
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') {
      ++at;
      continue;
    }
    CMakeCommand command;
    while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) command.name += text[at++];
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at >= text.size() || text[at] != '(') continue;
    ++at;
    int depth = 0;
    while (at < text.size()) {
      const char d = text[at];
      if (d == ')' && depth == 0) {
        ++at;
        break;
      }
      if (is_blank(d) || d == '\n' || d == '\r') {
        ++at;
      } else if (d == '#') {
        if (const std::size_t open = cmake_bracket(text, at + 1)) {
          ++at;
          cmake_bracket_text(text, at, open);
        } else {
          while (at < text.size() && text[at] != '\n') ++at;
        }
      } else if (d == '(' || d == ')') {
        depth += d == '(' ? 1 : -1;
        command.args.emplace_back(1, d);
        ++at;
      } else if (const std::size_t open = cmake_bracket(text, at)) {
        command.args.push_back(cmake_bracket_text(text, at, open));
      } else if (d == '"') {
        std::string arg;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
          if (text[at] == '\\' && at + 1 < text.size()) {
            const char e = text[++at];
            arg += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          } else {
            arg += text[at];
          }
        }
        ++at;
        command.args.push_back(std::move(arg));
      } else {
        std::string arg;
        while (at < text.size() && !is_blank(text[at]) && text[at] != '\n' && text[at] != '(' && text[at] != ')' &&
               text[at] != '"' && text[at] != '#') {
          if (text[at] == '\\' && at + 1 < text.size()) ++at;
          arg += text[at++];
        }
        for (const std::string& item : py_split(arg, ";"))
          if (!item.empty()) command.args.push_back(item);
      }
    }
    out.push_back(std::move(command));
  }
  return out;
}

// The programs a cmake command runs: each COMMAND's words up to the next keyword;
// add_custom_target's first command may stand after its name without the keyword.
std::vector<std::vector<std::string>> cmake_command_lists(const std::vector<std::string>& args, bool target) {
  static constexpr std::array<std::string_view, 40> KEYWORDS = {
      "COMMAND", "WORKING_DIRECTORY", "TIMEOUT", "RESULT_VARIABLE", "RESULTS_VARIABLE", "OUTPUT_VARIABLE",
      "ERROR_VARIABLE", "INPUT_FILE", "OUTPUT_FILE", "ERROR_FILE", "OUTPUT_QUIET", "ERROR_QUIET", "COMMAND_ECHO",
      "OUTPUT_STRIP_TRAILING_WHITESPACE", "ERROR_STRIP_TRAILING_WHITESPACE", "ENCODING", "ECHO_OUTPUT_VARIABLE",
      "ECHO_ERROR_VARIABLE", "COMMAND_ERROR_IS_FATAL", "OUTPUT", "DEPENDS", "BYPRODUCTS", "COMMENT", "VERBATIM",
      "USES_TERMINAL", "ALL", "SOURCES", "JOB_POOL", "JOB_SERVER_AWARE", "APPEND", "DEPFILE", "IMPLICIT_DEPENDS",
      "MAIN_DEPENDENCY", "COMMAND_EXPAND_LISTS", "TARGET", "PRE_BUILD", "PRE_LINK", "POST_BUILD", "CODEGEN",
      "DEPENDS_EXPLICIT_ONLY"};
  const auto keyword = [](const std::string& word) {
    return std::find(KEYWORDS.begin(), KEYWORDS.end(), word) != KEYWORDS.end();
  };
  std::vector<std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  for (std::size_t i = target ? 1 : 0; i < args.size(); ++i) {
    if (args[i] == "COMMAND") {
      current = &out.emplace_back();
    } else if (keyword(args[i])) {
      current = nullptr;
    } else if (current) {
      current->push_back(args[i]);
    } else if (target && out.empty()) {
      current = &out.emplace_back();
      current->push_back(args[i]);
    }
  }
  std::erase_if(out, [](const std::vector<std::string>& words) { return words.empty(); });
  return out;
}

// A ninja text with its variables spelled out, as ninja evaluates a binding:
// `$name`, `${name}`, `$$`, `$ `, `$:` and `$` before a line's end.
std::string ninja_expand(std::string_view text, const std::function<std::string(const std::string&)>& value) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == '$' || next == ' ' || next == ':') {
      out += next;
    } else if (next == '\n') {
      while (i + 1 < text.size() && is_blank(text[i + 1])) ++i;
    } else if (next == '{') {
      const std::size_t close = text.find('}', i);
      if (close == std::string_view::npos) break;
      out += value(std::string(text.substr(i + 1, close - i - 1)));
      i = close;
    } else {
      std::size_t end = i;
      while (end < text.size() && (is_name_char(text[end]) || text[end] == '-')) ++end;
      out += value(std::string(text.substr(i, end - i)));
      i = end - 1;
    }
  }
  return out;
}

// A ninja file's lines, one continued with `$` at its end joined to the next.
std::vector<std::string> ninja_lines(std::string_view text) {
  std::vector<std::string> out;
  bool continued = false;
  for (std::string_view piece : py_splitlines(text)) {
    std::size_t dollars = 0;
    while (dollars < piece.size() && piece[piece.size() - 1 - dollars] == '$') ++dollars;
    std::string part = continued ? py_strip(piece) : std::string(piece);
    if (continued) out.back() += part;
    else out.push_back(part);
    continued = dollars % 2 == 1;
    if (continued) out.back().pop_back();
  }
  return out;
}

// The commands ninja runs for the goals (the `default` targets, or every edge, when
// none is named) and what they depend on, one a line.
std::string ninja_commands(const std::string& text, const std::vector<std::string>& named) {
  using Bindings = std::map<std::string, std::string, std::less<>>;
  struct Edge {
    std::string rule;
    std::vector<std::string> outputs, inputs;
    Bindings bindings;
  };
  Bindings top;
  std::map<std::string, Bindings, std::less<>> rules;
  std::vector<Edge> edges;
  std::vector<std::string> defaults;
  Bindings* scope = nullptr;  // the rule or edge the indented lines below belong to
  for (const std::string& ninja_line : ninja_lines(text)) {
    if (py_strip(ninja_line).empty() || py_strip(ninja_line).starts_with("#")) continue;
    const bool indented = is_blank(ninja_line.front());
    const std::string trimmed = py_strip(ninja_line);
    const std::size_t equals = trimmed.find('=');
    if (indented && scope && equals != std::string::npos) {
      (*scope)[py_strip(trimmed.substr(0, equals))] = py_strip(trimmed.substr(equals + 1));
      continue;
    }
    scope = nullptr;
    const auto lookup = [&](const std::string& name) {
      const auto found = top.find(name);
      return found == top.end() ? std::string() : found->second;
    };
    if (trimmed.starts_with("rule ")) {
      scope = &rules[py_strip(trimmed.substr(5))];
    } else if (trimmed.starts_with("build ")) {
      const std::size_t colon = trimmed.find(':', 6);
      if (colon == std::string::npos) continue;
      Edge edge;
      for (const std::string& word : py_split_ws(ninja_expand(trimmed.substr(6, colon - 6), lookup)))
        if (word != "|" && word != "|@") edge.outputs.push_back(word);
      std::vector<std::string> rest = py_split_ws(ninja_expand(trimmed.substr(colon + 1), lookup));
      if (rest.empty()) continue;
      edge.rule = rest.front();
      for (std::size_t i = 1; i < rest.size(); ++i)
        if (rest[i] != "|" && rest[i] != "||" && rest[i] != "|@") edge.inputs.push_back(rest[i]);
      edges.push_back(std::move(edge));
      scope = &edges.back().bindings;
    } else if (trimmed.starts_with("default ")) {
      for (const std::string& word : py_split_ws(ninja_expand(trimmed.substr(8), lookup))) defaults.push_back(word);
    } else if (!indented && equals != std::string::npos && !trimmed.starts_with("pool ")) {
      top[py_strip(trimmed.substr(0, equals))] = ninja_expand(py_strip(trimmed.substr(equals + 1)), lookup);
    }
  }
  // A variable of an edge's command: the edge's own, $in and $out, the rule's, the file's.
  const std::function<std::string(const Edge&, const std::string&, int)> edge_value =
      [&](const Edge& edge, const std::string& name, int nesting) -> std::string {
    if (nesting > 16) return {};
    if (name == "in") return join(edge.inputs, " ");
    if (name == "out") return join(edge.outputs, " ");
    const auto expand = [&](const std::string& value) {
      return ninja_expand(value, [&](const std::string& inner) { return edge_value(edge, inner, nesting + 1); });
    };
    if (const auto found = edge.bindings.find(name); found != edge.bindings.end()) return expand(found->second);
    if (const auto rule = rules.find(edge.rule); rule != rules.end())
      if (const auto found = rule->second.find(name); found != rule->second.end()) return expand(found->second);
    const auto found = top.find(name);
    return found == top.end() ? std::string() : found->second;
  };
  std::vector<std::string> goals = !named.empty() ? named : defaults;
  std::vector<const Edge*> chosen;
  if (goals.empty()) {
    for (const Edge& edge : edges) chosen.push_back(&edge);
  } else {
    std::vector<std::string> done;
    while (!goals.empty() && done.size() < 4096) {
      const std::string goal = goals.back();
      goals.pop_back();
      if (std::find(done.begin(), done.end(), goal) != done.end()) continue;
      done.push_back(goal);
      for (const Edge& edge : edges) {
        if (std::find(edge.outputs.begin(), edge.outputs.end(), goal) == edge.outputs.end()) continue;
        if (std::find(chosen.begin(), chosen.end(), &edge) == chosen.end()) chosen.push_back(&edge);
        goals.insert(goals.end(), edge.inputs.begin(), edge.inputs.end());
      }
    }
  }
  std::string out;
  for (const Edge* edge : chosen)
    if (edge->rule != "phony") out += edge_value(*edge, "command", 0) + "\n";
  return out;
}

// The Go files go generate reads: those of a folder, or of every folder below it
// but those go passes over (testdata, vendor, names starting with `.` or `_`), up
// to a fixed number.
struct GoFiles {
  static constexpr std::size_t MOST = 4096;
  std::vector<std::filesystem::path> files;
  bool cut = false;

  void add(const std::filesystem::path& file) {
    if (files.size() >= MOST) cut = true;
    else files.push_back(file);
  }
  void folder(const std::filesystem::path& root, bool below) {
    std::error_code error;
    std::filesystem::directory_iterator it(root, error);
    for (const std::filesystem::directory_iterator end; !error && it != end && !cut; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || name.starts_with("_")) continue;
      std::error_code kind;
      if (it->is_directory(kind)) {
        if (below && name != "testdata" && name != "vendor") folder(it->path(), true);
      } else if (name.ends_with(".go")) {
        add(it->path());
      }
    }
  }
};

// The commands of a Go file's `//go:generate` lines, each as the words go splits
// it into (spaces, and double-quoted strings as Go reads them); `-command NAME`
// lines name an alias the later lines may use.
std::vector<std::vector<std::string>> go_directives(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::map<std::string, std::vector<std::string>, std::less<>> aliases;
  for (std::string_view go_line : py_splitlines(text)) {
    if (!go_line.starts_with("//go:generate ") && !go_line.starts_with("//go:generate\t")) continue;
    std::vector<std::string> words;
    std::string_view rest = go_line.substr(14);
    while (!rest.empty()) {
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::string word;
      if (rest.front() == '"') {
        std::size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
          if (rest[i] == '\\' && i + 1 < rest.size()) {
            const char e = rest[++i];
            word += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            word += rest[i];
          }
        }
        rest.remove_prefix(std::min(i + 1, rest.size()));
      } else {
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        word = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      words.push_back(std::move(word));
    }
    if (words.empty()) continue;
    if (words.front() == "-command" && words.size() > 2) {
      aliases[words[1]] = std::vector<std::string>(words.begin() + 2, words.end());
      continue;
    }
    if (const auto alias = aliases.find(words.front()); alias != aliases.end()) {
      std::vector<std::string> expanded = alias->second;
      expanded.insert(expanded.end(), words.begin() + 1, words.end());
      words = std::move(expanded);
    }
    out.push_back(std::move(words));
  }
  return out;
}

// How a shell was started, for the start-up files it reads and the prompts it shows.
struct ShellStart {
  bool interactive = false;  // -i
  bool login = false;        // -l, --login
  bool norc = false;
  bool noprofile = false;
  bool posix = false;
  bool xtrace = false;                // -x, -o xtrace
  std::optional<std::string> rcfile;  // --rcfile FILE, --init-file FILE

  void short_option(char letter) {
    if (letter == 'i') interactive = true;
    if (letter == 'l') login = true;
    if (letter == 'x') xtrace = true;
  }
  // A long option at `at`; one that takes the next word moves `at` past it.
  void long_option(const std::string& word, const std::string* next, std::size_t& at) {
    if (word == "--login") login = true;
    if (word == "--norc") norc = true;
    if (word == "--noprofile") noprofile = true;
    if (word == "--posix") posix = true;
    if ((word == "--rcfile" || word == "--init-file") && next) {
      rcfile = *next;
      ++at;
    }
  }
};

// --- Brace expansion ---------------------------------------------------------------

// The most words one word's braces may make before the reader keeps it as written.
constexpr std::size_t MAX_BRACE_WORDS = 256;

// Where the quoted part, escape or `${...}`/`$(...)` that starts at `at` ends: the
// text inside it is no brace of the word's own.
std::size_t past_quoted(std::string_view raw, std::size_t at) {
  const char c = raw[at];
  if (c == '\\') return std::min(at + 2, raw.size());
  if (c == '\'') {
    const std::size_t close = raw.find('\'', at + 1);
    return close == std::string_view::npos ? raw.size() : close + 1;
  }
  if (c == '"') {
    for (std::size_t i = at + 1; i < raw.size(); ++i) {
      if (raw[i] == '\\') ++i;
      else if (raw[i] == '"') return i + 1;
    }
    return raw.size();
  }
  if (c == '$' && at + 1 < raw.size() && (raw[at + 1] == '{' || raw[at + 1] == '(' || raw[at + 1] == '\'')) {
    if (raw[at + 1] == '\'') {
      std::size_t i = at + 2;
      while (i < raw.size() && raw[i] != '\'') i += raw[i] == '\\' ? 2 : 1;
      return std::min(i + 1, raw.size());
    }
    const char open = raw[at + 1];
    const char close = open == '{' ? '}' : ')';
    int depth = 0;
    for (std::size_t i = at + 1; i < raw.size(); ++i) {
      if (raw[i] == '\\') ++i;
      else if (raw[i] == '\'' || raw[i] == '"') i = past_quoted(raw, i) - 1;
      else if (raw[i] == open) ++depth;
      else if (raw[i] == close && --depth == 0) return i + 1;
    }
    return raw.size();
  }
  return at + 1;
}

bool quoting_starts(std::string_view raw, std::size_t at) {
  const char c = raw[at];
  return c == '\\' || c == '\'' || c == '"' ||
         (c == '$' && at + 1 < raw.size() && (raw[at + 1] == '{' || raw[at + 1] == '(' || raw[at + 1] == '\''));
}

// The words of a sequence `x..y[..step]` (numbers or single letters), or nothing.
std::optional<std::vector<std::string>> brace_sequence(std::string_view body) {
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t dots = body.find(".."); dots != std::string_view::npos; dots = body.find("..", from)) {
      out.emplace_back(body.substr(from, dots - from));
      from = dots + 2;
    }
    out.emplace_back(body.substr(from));
    return out;
  }();
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  const auto number = [](const std::string& text) -> std::optional<long> {
    const std::size_t digits = text.starts_with("-") || text.starts_with("+") ? 1 : 0;
    if (text.size() <= digits || text.size() > 9 || !all_digits(std::string_view(text).substr(digits)))
      return std::nullopt;
    return std::stol(text);
  };
  long step = 1;
  if (parts.size() == 3) {
    const std::optional<long> given = number(parts[2]);
    if (!given) return std::nullopt;
    step = *given == 0 ? 1 : std::labs(*given);
  }
  std::optional<long> from = number(parts[0]);
  std::optional<long> to = number(parts[1]);
  const bool letters = !from && parts[0].size() == 1 && parts[1].size() == 1 && std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
                       std::isalpha(static_cast<unsigned char>(parts[1][0]));
  if (letters) {
    from = parts[0][0];
    to = parts[1][0];
  }
  if (!from || !to) return std::nullopt;
  std::vector<std::string> out;
  const long direction = *to >= *from ? 1 : -1;
  for (long value = *from; direction > 0 ? value <= *to : value >= *to; value += direction * step) {
    if (out.size() >= MAX_BRACE_WORDS) return std::nullopt;
    out.push_back(letters ? std::string(1, static_cast<char>(value)) : std::to_string(value));
  }
  return out;
}

// The alternatives of the braces opening at `open`, and where they close: a list
// with a comma outside quotes and inner braces, or a sequence; nothing when the
// braces hold neither (`{}`, `{a}`, an unclosed one), which bash leaves as written.
std::optional<std::pair<std::vector<std::string>, std::size_t>> brace_alternatives(std::string_view raw,
                                                                                   std::size_t open) {
  std::vector<std::string> items;
  std::size_t item_start = open + 1;
  int depth = 0;
  for (std::size_t i = open + 1; i < raw.size();) {
    if (quoting_starts(raw, i)) {
      i = past_quoted(raw, i);
      continue;
    }
    const char c = raw[i];
    if (c == '{') ++depth;
    if (c == '}' && depth-- == 0) {
      if (items.empty()) {
        if (std::optional<std::vector<std::string>> sequence = brace_sequence(raw.substr(open + 1, i - open - 1)))
          return std::pair{std::move(*sequence), i};
        return std::nullopt;
      }
      items.emplace_back(raw.substr(item_start, i - item_start));
      return std::pair{std::move(items), i};
    }
    if (c == ',' && depth == 0) {
      items.emplace_back(raw.substr(item_start, i - item_start));
      item_start = i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

// Bash's brace expansion of a word as written, quotes kept for the expansions after
// it: `-{q,n}` is `-q -n`, `x{1..3}` is `x1 x2 x3`. A word with no braces to expand,
// or one that would make more than MAX_BRACE_WORDS words, is answered as it is.
std::vector<std::string> brace_expansion(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    if (quoting_starts(raw, i)) {
      i = past_quoted(raw, i);
      continue;
    }
    if (raw[i] != '{') {
      ++i;
      continue;
    }
    const auto alternatives = brace_alternatives(raw, i);
    if (!alternatives) {
      ++i;
      continue;
    }
    const std::string_view before = raw.substr(0, i);
    const std::string_view after = raw.substr(alternatives->second + 1);
    std::vector<std::string> out;
    for (const std::string& item : alternatives->first) {
      for (std::string& word : brace_expansion(std::string(before) + item + std::string(after))) {
        if (out.size() >= MAX_BRACE_WORDS) return {std::string(raw)};
        out.push_back(std::move(word));
      }
    }
    return out;
  }
  return {std::string(raw)};
}

// The shape of the path mktemp prints: the template's last run of at least three
// X's (`tmp.XXXXXXXXXX` when none is given) is letters and digits, UNKNOWN_NAME, and
// the folder is the one GNU mktemp puts it in. `tmpdir` is TMPDIR's value, nothing
// where the caller's may be any. Nothing for a call that fails or is not read.
std::optional<std::string> mktemp_path_shape(const Words& program, const std::optional<std::string>& tmpdir) {
  std::optional<std::string> dir, template_word;
  std::string suffix;
  bool in_dir = false, single_name = false;  // -p/--tmpdir or no template; -t
  for (std::size_t i = 1; i < program.size(); ++i) {
    const std::string& word = program.text[i];
    if (program.expanded[i]) return std::nullopt;
    const auto folder_after = [&](std::size_t at) {
      in_dir = true;
      if (at < word.size()) dir = word.substr(at);
      else if (++i < program.size()) dir = program.expanded[i] ? std::string(1, UNKNOWN_PART) : program.text[i];
    };
    if (word == "--tmpdir" || word.starts_with("--tmpdir=")) {
      in_dir = true;
      if (word.size() > 9) dir = word.substr(9);
    } else if (word.starts_with("--suffix=")) {
      suffix = word.substr(9);
    } else if (word.starts_with("--")) {
      if (!one_of(word, {"--directory", "--dry-run", "--quiet"})) return std::nullopt;
    } else if (word.size() > 1 && word[0] == '-') {
      if (word.find_first_not_of("dqutp", 1) != std::string::npos) return std::nullopt;
      if (word.find('t') != std::string::npos) single_name = in_dir = true;
      if (const std::size_t p = word.find('p'); p != std::string::npos) folder_after(p + 1);
    } else if (template_word) {
      return std::nullopt;
    } else {
      template_word = word;
    }
  }
  if (!template_word) {
    template_word = "tmp.XXXXXXXXXX";
    in_dir = true;
  }
  const std::size_t from = template_word->find_last_not_of('X') + 1;
  if (template_word->size() - from < 3 || (in_dir && template_word->starts_with("/")) ||
      (single_name && template_word->find('/') != std::string::npos))
    return std::nullopt;
  const std::string name = template_word->substr(0, from) + UNKNOWN_NAME + suffix;
  if (!in_dir) return name;
  // TMPDIR, else /tmp, unless a folder is given; with -t TMPDIR comes before the folder.
  const std::string unknown(1, UNKNOWN_PART);
  const std::string environment = !tmpdir ? unknown : tmpdir->empty() ? "/tmp" : *tmpdir;
  const bool given = dir && !dir->empty();
  std::string folder = given ? *dir : environment;
  if (single_name && (!tmpdir || !tmpdir->empty())) folder = !tmpdir ? unknown : *tmpdir;
  return folder + "/" + name;
}

class Reader {
 public:
  Reader(const std::function<void(const RunCommand&)>& visit, const ReadOptions& options)
      : visit_(visit), start_(options.start), known_output_(options.known_output) {}

  // The first limit the reading stopped at, in words: "it runs more than 2048 commands".
  std::optional<std::string> limit;

  void line(std::string_view text, ShellState& state, int depth) {
    if (depth > MAX_RUN_DEPTH) return stop("it nests shells, `eval`s and runners more than " +
                                           std::to_string(MAX_RUN_DEPTH) + " deep");
    // A script this large may be one the reader kept only the start of.
    if (depth > 0 && text.size() >= MAX_KNOWN_TEXT)
      return stop("it hands a shell a script of more than " + std::to_string(MAX_KNOWN_TEXT) + " bytes");
    bool cut = false;
    const std::vector<ShellCommand> commands = shell_commands(text, &cut);
    if (cut) stop("it nests command substitutions more than " + std::to_string(MAX_SUBSTITUTION_DEPTH) + " deep");
    std::vector<std::optional<std::string>> outputs(commands.size());
    std::vector<std::optional<std::string>> output_shapes(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!budget_left()) return stop("it runs more than " + std::to_string(MAX_RUN_COMMANDS) + " commands");
      const ShellCommand& command = commands[i];
      record_substitutions(commands, i, outputs, output_shapes);
      std::optional<std::string> input = input_of(command, outputs);
      outputs[i] = simple_command(command, std::move(input), state, depth);
      if (!outputs[i]) output_shapes[i] = printed_path_shape(command, state);
      record_writes(command, outputs[i], state);
    }
  }

 private:
  bool budget_left() const { return visited_ < MAX_RUN_COMMANDS; }

  void stop(std::string why) {
    if (!limit) limit = std::move(why);
  }

  // The files the command's redirections open for writing, each expansion resolved
  // where the line spells it out, and each part it cannot as UNKNOWN_PART.
  std::vector<std::string> written_files(const ShellCommand& command, const ShellState& state) const {
    std::vector<std::string> out;
    for (const ShellRedirection& redirection : command.redirections) {
      if (!opens_file_for_writing(redirection)) continue;
      std::optional<std::vector<std::string>> fields;
      if (redirection.target_expanded) fields = expand_word(redirection.raw_target, state, false, UNKNOWN_PART);
      out.push_back(fields && fields->size() == 1 ? fields->front() : redirection.target);
    }
    return out;
  }

  void visit_writes(const ShellCommand& command, const ShellState& state, int depth) {
    if (!budget_left()) return;
    ++visited_;
    RunCommand visited;
    visited.environment = state.environment();
    visited.written = &command;
    visited.depth = depth;
    visited.writes = written_files(command, state);
    visit_(visited);
  }

  // Text the line makes as it runs (a command's output this reader cannot work out)
  // handed to something that runs it: what runs is not read.
  void unreadable(const std::string& runner, std::string_view text) {
    stop("it hands " + runner + " text made only as it runs (`" + excerpt(text) + "`)");
  }

  // The word at `at` is an expansion the reader could not resolve that stands for a
  // command's output, or holds words a runner read from an input it cannot know.
  static bool made_when_run(const Words& words, std::size_t at) {
    return at < words.size() && words.expanded[at] &&
           (holds_substitution(words.text[at]) || words.text[at].find(RUNTIME_INPUT) != std::string::npos);
  }

  // A program word made only as the line runs (`"$(cat f)"`, `$(cat f)`) is text
  // handed on to run, whatever wrapper runs it. One followed by a plain word is
  // judged by that word, as `$(which git) commit` is.
  void program_made_when_run(const Words& program) {
    if (made_when_run(program, 0) && (program.size() == 1 || program.expanded[1]))
      unreadable("a program", program.text[0]);
  }

  // The file's text for a shell that runs it: one the line wrote, else the file on
  // disk, read from where the shell stands, when it is text (a program file or a
  // script in another language is not read) and within the size the reader keeps.
  std::optional<std::string> runnable_text(std::string_view path, const ShellState& state) {
    if (std::optional<std::string> written = file_text(path)) return written;
    if (start_.empty() || path.empty()) return std::nullopt;
    std::filesystem::path file(path);
    if (file.is_relative()) file = start_ / state.cwd / file;
    std::optional<std::string> head = read_prefix(file, 512);
    if (!head || head->find('\0') != std::string::npos) return std::nullopt;
    if (head->starts_with("#!")) {
      const std::string interpreter = head->substr(2, head->find('\n') - 2);
      if (!std::any_of(SHELLS.begin(), SHELLS.end(), [&](std::string_view shell) {
            return interpreter.ends_with("/" + std::string(shell)) || interpreter.ends_with(" " + std::string(shell));
          }))
        return std::nullopt;
    }
    std::optional<std::string> text = read_file(file, MAX_KNOWN_TEXT);
    if (!text) stop("it runs a file of more than " + std::to_string(MAX_KNOWN_TEXT) + " bytes (`" + excerpt(path) + "`)");
    return text;
  }

  // The text of a file the line wrote whose name is `name`, in whatever folder.
  std::optional<std::string> written_program(const std::string& name) const {
    for (const auto& [path, text] : files_)
      if (base_name(path) == name) return text;
    return std::nullopt;
  }

  void read_file_on_disk(std::string_view path, ShellState& state, int depth) {
    if (std::optional<std::string> text = runnable_text(path, state)) line(*text, state, depth + 1);
  }

  // The text base64 is given: its file operand, else its input.
  std::optional<std::string> operand_or_input(const std::vector<std::string>& args, const std::optional<std::string>& input) const {
    for (std::size_t i = 1; i < args.size(); ++i)
      if (!args[i].starts_with("-")) return file_text(args[i]);
    return input;
  }

  // What the command reads on its standard input, when the line says it.
  std::optional<std::string> input_of(const ShellCommand& command,
                                      const std::vector<std::optional<std::string>>& outputs) const {
    std::optional<std::string> input;
    if (command.piped_from && *command.piped_from < outputs.size()) input = outputs[*command.piped_from];
    for (const ShellRedirection& redirection : command.redirections) {
      if (redirection.fd > 0) continue;
      if (redirection.op == "<<" || redirection.op == "<<-") input = redirection.body;
      if (redirection.op == "<<<") input = redirection.target + "\n";
      if (redirection.op == "<") input = known_text(redirection.target, std::nullopt);
    }
    return input;
  }

  // The text a command reads from the file a word names: a process substitution's
  // output, the standard input for /dev/stdin, or a file the line wrote.
  std::optional<std::string> known_text(const std::string& word, const std::optional<std::string>& input) const {
    if (word == "/dev/stdin" || word == "/dev/fd/0") return input;
    if (const auto found = substituted_.find(word); found != substituted_.end()) return found->second;
    return file_text(word);
  }

  // What each process substitution of the command prints, from the outputs of its
  // own commands that feed no pipe and write to no file.
  // A substitution of one command whose output is not known but whose shape is
  // (`$(mktemp)`) is known by that shape where the parts of a path are weighed.
  void record_substitutions(const std::vector<ShellCommand>& commands, std::size_t at,
                            const std::vector<std::optional<std::string>>& outputs,
                            const std::vector<std::optional<std::string>>& output_shapes) {
    for (const ShellSubstitution& substitution : commands[at].substitutions) {
      const bool one = substitution.commands.size() == 1 && substitution.commands.front() < output_shapes.size();
      if (one && output_shapes[substitution.commands.front()])
        substituted_shapes_[substitution.text] = *output_shapes[substitution.commands.front()];
      else
        substituted_shapes_.erase(substitution.text);
      std::optional<std::string> text = std::string();
      for (std::size_t index : substitution.commands) {
        const bool piped = std::any_of(substitution.commands.begin(), substitution.commands.end(),
                                       [&](std::size_t other) { return commands[other].piped_from == index; });
        const bool to_file = std::any_of(commands[index].redirections.begin(), commands[index].redirections.end(),
                                         [](const ShellRedirection& r) { return r.fd <= 1 && opens_file_for_writing(r); });
        if (piped || to_file) continue;
        if (!outputs[index]) text.reset();
        if (!text) break;
        *text += *outputs[index];
      }
      substituted_[substitution.text] = std::move(text);
    }
  }

  std::optional<std::string> file_text(std::string_view path) const {
    const auto found = files_.find(file_key(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }

  // A file the line writes with `>` or `>>` from a command whose output is known
  // holds that output; one written from anything else is no longer known.
  void record_writes(const ShellCommand& command, const std::optional<std::string>& output, const ShellState& state) {
    for (const ShellRedirection& redirection : command.redirections) {
      const bool stdout_file = (redirection.fd == -1 || redirection.fd == 1) &&
                               one_of(redirection.op, {">", ">|", ">>", "&>", "&>>"});
      if (!stdout_file || redirection.target.empty()) continue;
      // `> "$HOME/.bashrc"`: a target whose expansion the line spells out is that file.
      std::optional<std::vector<std::string>> resolved;
      if (redirection.target_expanded) resolved = expand_word(redirection.raw_target, state, false);
      const bool known = !redirection.target_expanded || (resolved && resolved->size() == 1);
      // One it does not is known by its text as written (`$HOME/.bashrc`), as a later
      // command spelling it alike names it.
      const std::string key = file_key(redirection.target_expanded && known ? resolved->front() : redirection.target);
      const bool append = redirection.op == ">>" || redirection.op == "&>>";
      if (!output) {
        files_.erase(key);
        continue;
      }
      std::string& text = files_[key];
      if (!append) text.clear();
      if (text.size() < MAX_KNOWN_TEXT) text += *output;
    }
  }

  // Reads one simple command: the shell's own builtins that change what later
  // commands get, then the program it runs; answers the command's output when
  // the line says what it is.
  std::optional<std::string> simple_command(const ShellCommand& command, std::optional<std::string> input,
                                            ShellState& state, int depth) {
    if (command.words.empty()) {
      // A command of redirections alone runs nothing, but opens the files it names.
      if (!command.redirections.empty()) visit_writes(command, state, depth);
      return std::nullopt;
    }
    prompt_transformations(command, state, depth);
    Words words = resolved_words(command, state);
    note_unresolved(command, state);
    apply_builtins(words, state);
    trace_prompt(state, depth);
    expand_alias(words, state);
    return run(std::move(words), command, std::move(input), state, depth);
  }

  // The command's words with the expansions the line spells out resolved: variables
  // it assigns, positional parameters it hands over, `$(...)` whose output it says,
  // unquoted results split at IFS, the program word's too (`IFS=,; c=git,commit;
  // $c`). A word this cannot resolve stays marked as an expansion.
  Words resolved_words(const ShellCommand& command, const ShellState& state) const {
    Words out;
    std::size_t program_at = 0;
    while (program_at < command.words.size() && is_assignment(command.words[program_at]) &&
           !command.expanded[program_at])
      ++program_at;
    for (std::size_t i = 0; i < command.words.size(); ++i) {
      const bool assignment = i < program_at || (is_assignment(command.words[i]) && i <= program_at);
      if (!assignment && state.braces && brace_words(command.raw[i], state, !assignment, out)) continue;
      std::optional<std::vector<std::string>> fields;
      // A process substitution's word names the file its output is read from.
      const bool file_word = command.raw[i].starts_with("<(") || command.raw[i].starts_with(">(");
      if (command.expanded[i] && i < command.raw.size() && !file_word)
        fields = expand_word(command.raw[i], state, !assignment);
      if (!fields) {
        out.text.push_back(command.words[i]);
        out.expanded.push_back(command.expanded[i]);
        continue;
      }
      for (std::string& field : *fields) {
        out.text.push_back(std::move(field));
        out.expanded.push_back(false);
      }
    }
    return out;
  }

  // What is known of each word the reader cannot compute, kept by its text for the
  // command the word reaches once wrappers and aliases are read through: a path the
  // line writes to may still be known to be no gate file (`"$TMPDIR/out.txt"`).
  // The same text met again with another shape knows nothing.
  // `for NAME in WORDS`: the variable is each word in turn, one the reader cannot
  // list (a glob, an expansion) among them, so it is known by what they all share:
  // `*.md` by its `.md`, `src/a.c src/b.c` by `src/` and `.c`.
  static void note_loop_variable(const ShellCommand& command, ShellState& state) {
    const ShellWords& words = command.words;
    if (words.size() < 4 || words[0] != "for" || words[2] != "in") return;
    std::string prefix, suffix;
    bool one_value = true;
    for (std::size_t i = 3; i < words.size(); ++i) {
      std::string word = words[i];
      if (command.expanded[i]) word = std::string(1, UNKNOWN_PART);
      if (const std::size_t glob = word.find_first_of("*?["); glob != std::string::npos) {
        const std::size_t last = word.find_last_of("*?]");
        word = word.substr(0, glob) + UNKNOWN_PART + word.substr(last + 1);
      }
      if (i == 3) {
        prefix = suffix = word;
        continue;
      }
      one_value = one_value && word == prefix;
      std::size_t same = 0;
      while (same < prefix.size() && same < word.size() && prefix[same] == word[same]) ++same;
      prefix.resize(same);
      same = 0;
      while (same < suffix.size() && same < word.size() && suffix[suffix.size() - 1 - same] == word[word.size() - 1 - same])
        ++same;
      suffix = suffix.substr(suffix.size() - same);
    }
    state.unresolved[words[1]] = one_value && prefix.find(UNKNOWN_PART) == std::string::npos
                                     ? prefix
                                     : prefix.substr(0, prefix.find(UNKNOWN_PART)) + UNKNOWN_PART +
                                           suffix.substr(suffix.rfind(UNKNOWN_PART) == std::string::npos
                                                             ? 0
                                                             : suffix.rfind(UNKNOWN_PART) + 1);
  }

  // The shape of the path a command prints when it is one the reader can tell but
  // not spell out: mktemp's fresh name, in the folder it makes it in. Nothing for
  // every other command, or a mktemp whose words the reader cannot compute.
  std::optional<std::string> printed_path_shape(const ShellCommand& command, const ShellState& state) const {
    if (std::none_of(command.words.begin(), command.words.end(),
                     [](const std::string& word) { return base_name(word) == "mktemp"; }))
      return std::nullopt;
    std::optional<Unwrapped> unwrapped = unwrap_program(resolved_words(command, state));
    if (!unwrapped || base_name(unwrapped->program.text.front()) != "mktemp") return std::nullopt;
    // TMPDIR as the line exports it; one it leaves to the caller may be any folder.
    std::optional<std::string> tmpdir;
    for (const std::string& variable : state.environment())
      if (variable.starts_with("TMPDIR=")) tmpdir = variable.substr(7);
    if (state.unresolved.contains("TMPDIR")) tmpdir.reset();
    for (const std::string& assignment : unwrapped->assignments)
      if (assignment.starts_with("TMPDIR=")) tmpdir = assignment.substr(7);
    if (tmpdir && tmpdir->find_first_of("$`") != std::string::npos) tmpdir.reset();
    return mktemp_path_shape(unwrapped->program, tmpdir);
  }

  // An assignment's value the reader cannot compute is known by its shape from then on.
  void note_unresolved(const ShellCommand& command, ShellState& state) {
    note_loop_variable(command, state);
    const bool assigns = std::all_of(command.words.begin(), command.words.end(), is_assignment) ||
                         one_of(command.words.front(), {"export", "declare", "typeset", "local", "readonly"});
    for (std::size_t i = 0; i < command.words.size() && i < command.raw.size(); ++i) {
      const bool assignment = assigns && is_assignment(command.words[i]);
      if (assignment) state.unresolved.erase(command.words[i].substr(0, command.words[i].find('=')));
      if (!command.expanded[i] || command.raw[i].starts_with("<(") || command.raw[i].starts_with(">(")) continue;
      const std::optional<std::vector<std::string>> shape = expand_word(command.raw[i], state, false, UNKNOWN_PART);
      if (!shape || shape->size() != 1 || shape->front().find_first_of(UNKNOWN_PARTS) == std::string::npos) continue;
      const std::string& known = shape->front();
      if (assignment && known.find('=') != std::string::npos)
        state.unresolved[known.substr(0, known.find('='))] = known.substr(known.find('=') + 1);
      // Kept by the text the command gets: a variable holding an unresolved value
      // gives its text as written (`h=$(x); cp a "$h/pre-commit"`).
      const std::optional<std::vector<std::string>> text = expand_word(command.raw[i], state, false);
      const std::string& key = text && text->size() == 1 ? text->front() : command.words[i];
      const auto [at, added] = unresolved_.try_emplace(key, known);
      if (!added && at->second != known) at->second = std::string(1, UNKNOWN_PART);
    }
  }

  // Per program word: what is known of it when it is an expansion the reader could
  // not compute, empty otherwise.
  std::vector<std::string> unresolved_shapes(const Words& program) const {
    std::vector<std::string> out(program.size());
    for (std::size_t i = 0; i < program.size(); ++i) {
      if (!program.expanded[i] && program.text[i].find_first_of("$`") == std::string::npos) continue;
      if (const auto found = unresolved_.find(program.text[i]); found != unresolved_.end()) out[i] = found->second;
      else if (program.expanded[i] && program.text[i].find_first_of("$`") != std::string::npos)
        out[i] = std::string(1, UNKNOWN_PART);
    }
    return out;
  }

  // A word whose braces expand, as the words it makes, each expanded in turn (one
  // the reader cannot resolve is kept as written, marked); false when it has none.
  bool brace_words(const std::string& raw, const ShellState& state, bool split, Words& out) const {
    if (raw.find('{') == std::string::npos) return false;
    const std::vector<std::string> words = brace_expansion(raw);
    if (words.size() < 2) return false;
    for (const std::string& word : words) {
      std::optional<std::vector<std::string>> fields = expand_word(word, state, split);
      if (!fields) {
        out.text.push_back(word);
        out.expanded.push_back(true);
        continue;
      }
      for (std::string& field : *fields) {
        out.text.push_back(std::move(field));
        out.expanded.push_back(false);
      }
    }
    return true;
  }

  // The value of `$NAME`, `${NAME}` and its `:-` `-` `:=` `=` `:+` `+` forms, `$0`...,
  // `$#`, `$*`, `$@` (one field each, when `fields` is given); nothing when unknown.
  std::optional<std::string> parameter(std::string_view body, const ShellState& state,
                                       std::vector<std::string>* fields) const {
    std::size_t name_end = 0;
    while (name_end < body.size() && is_name_char(body[name_end])) ++name_end;
    if (name_end == 0 && !body.empty() && std::string_view("@*#").find(body[0]) != std::string_view::npos) name_end = 1;
    const std::string_view name = body.substr(0, name_end);
    const std::string_view rest = body.substr(name_end);
    std::optional<std::string> value;
    if (name == "@" || name == "*" || name == "#") {
      if (!state.positional) return std::nullopt;
      const std::vector<std::string> given(state.positional->begin() + 1, state.positional->end());
      if (name == "#") return std::to_string(given.size());
      if (fields && name == "@") *fields = given;
      return join(given, " ");
    }
    if (!name.empty() && all_digits(name)) {
      const std::size_t index = static_cast<std::size_t>(std::stoul(std::string(name.substr(0, 6))));
      if (!state.positional) return std::nullopt;
      if (index < state.positional->size()) value = (*state.positional)[index];
      else value = std::string();
    } else if (!name.empty()) {
      if (const auto found = state.variables.find(name); found != state.variables.end()) value = found->second;
    } else {
      return std::nullopt;
    }
    if (rest.empty()) return value;
    const bool colon = rest[0] == ':';
    const std::string_view op = rest.substr(colon ? 1 : 0, 1);
    const std::string word(rest.substr(colon ? 2 : 1));
    const bool unset_or_empty = !value || (colon && value->empty());
    // A variable the line leaves unset may still come from the caller: the line's
    // own default is what it says.
    if (op == "-" || op == "=") return unset_or_empty ? std::optional(word) : value;
    if (op == "+") return !value ? std::nullopt : unset_or_empty ? std::optional(std::string()) : std::optional(word);
    return std::nullopt;
  }

  // The fields a word's written text expands to; nothing when any part is unknown,
  // unless `unknown` is given: then each part the reader cannot compute stands as
  // that character, and what the line spells out around it is kept.
  std::optional<std::vector<std::string>> expand_word(std::string_view raw, const ShellState& state, bool split,
                                                      char unknown = 0) const {
    std::vector<std::string> fields;
    std::string current;
    bool started = false;  // a quote or a character makes a field even when empty
    const std::string ifs = [&] {
      const auto found = state.variables.find("IFS");
      return found == state.variables.end() ? std::string(" \t\n") : found->second;
    }();
    const auto add_split = [&](const std::string& value) {
      if (!split) {
        current += value;
        started = started || !value.empty();
        return;
      }
      for (char c : value) {
        if (ifs.find(c) == std::string::npos) {
          current += c;
          started = true;
        } else if (started) {
          fields.push_back(std::move(current));
          current.clear();
          started = false;
        }
      }
    };
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size();) {
      const char c = raw[i];
      if (!quoted && c == '\'' ) {
        const std::size_t close = raw.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        current.append(raw.substr(i + 1, close - i - 1));
        started = true;
        i = close + 1;
      } else if (!quoted && c == '$' && i + 1 < raw.size() && raw[i + 1] == '\'') {
        std::size_t end = i + 2;
        while (end < raw.size() && raw[end] != '\'') end += raw[end] == '\\' ? 2 : 1;
        if (end >= raw.size()) return std::nullopt;
        current += decode_ansi_c(raw.substr(i + 2, end - i - 2));
        started = true;
        i = end + 1;
      } else if (c == '"') {
        quoted = !quoted;
        started = true;
        ++i;
      } else if (c == '\\' && i + 1 < raw.size()) {
        const char next = raw[i + 1];
        if (quoted && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) current += c;
        current += next;
        started = true;
        i += 2;
      } else if (c == '$' || c == '`') {
        const std::size_t end = expansion_end(raw, i);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view whole = raw.substr(i, end - i);
        std::optional<std::string> value;
        std::vector<std::string> each;
        if (whole.starts_with("$((")) {
          if (!unknown) return std::nullopt;
          value = std::string(1, unknown);
        } else if (whole.starts_with("$(") || c == '`') {
          const auto found = substituted_.find(whole);
          if (found == substituted_.end() || !found->second) {
            if (!unknown) return std::nullopt;
            const auto shape = substituted_shapes_.find(whole);
            value = shape == substituted_shapes_.end() ? std::string(1, unknown) : shape->second;
          } else {
            value = *found->second;
            while (!value->empty() && value->back() == '\n') value->pop_back();
          }
        } else if (whole.size() == 1) {
          value = "$";
        } else {
          const std::string_view body =
              whole[1] == '{' ? whole.substr(2, whole.size() - 3) : whole.substr(1);
          value = parameter(body, state, quoted && (body == "@") ? &each : nullptr);
          if (unknown)
            if (const auto shape = state.unresolved.find(body); shape != state.unresolved.end()) value = shape->second;
          if (!value && !unknown) return std::nullopt;
          if (!value) {
            value = std::string(1, unknown);
            each = {*value};
          }
        }
        if (quoted && whole.find('@') != std::string_view::npos && (whole == "$@" || whole == "${@}")) {
          // "$@": one field per parameter, the text around it joined to the first and last.
          for (std::size_t k = 0; k < each.size(); ++k) {
            current += each[k];
            if (k + 1 < each.size()) {
              fields.push_back(std::move(current));
              current.clear();
            }
          }
          started = started ? true : !each.empty();
          if (each.empty() && current.empty() && fields.empty()) started = false;
        } else if (quoted) {
          current += *value;
          started = true;
        } else {
          add_split(*value);
        }
        i = end;
      } else {
        current += c;
        started = true;
        ++i;
      }
    }
    if (started || !current.empty()) fields.push_back(std::move(current));
    return fields;
  }

  // Where the expansion that starts at `at` ends: `$NAME`, `$1`, `${...}`, `$(...)`,
  // backquotes; npos when it does not close.
  static std::size_t expansion_end(std::string_view raw, std::size_t at) {
    if (raw[at] == '`') {
      for (std::size_t i = at + 1; i < raw.size(); ++i) {
        if (raw[i] == '\\') ++i;
        else if (raw[i] == '`') return i + 1;
      }
      return std::string_view::npos;
    }
    if (at + 1 >= raw.size()) return at + 1;
    const char next = raw[at + 1];
    if (next == '(' || next == '{') {
      const char close = next == '(' ? ')' : '}';
      int depth = 0;
      for (std::size_t i = at + 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\') {
          ++i;
        } else if (c == '\'' || (c == '"' && next == '(')) {
          const std::size_t end = raw.find(c, i + 1);
          if (end == std::string_view::npos) return end;
          i = end;
        } else if (c == next) {
          ++depth;
        } else if (c == close && --depth == 0) {
          return i + 1;
        }
      }
      return std::string_view::npos;
    }
    if (next >= '0' && next <= '9') return at + 2;
    if (std::string_view("@*#?$!-").find(next) != std::string_view::npos) return at + 2;
    std::size_t end = at + 1;
    while (end < raw.size() && is_name_char(raw[end])) ++end;
    return end;
  }

  static void apply_builtins(const Words& words, ShellState& state) {
    const std::vector<std::string>& text = words.text;
    if (std::all_of(text.begin(), text.end(), [](const std::string& word) { return is_assignment(word); })) {
      for (const std::string& word : text) state.assign(word, false);
      return;
    }
    const std::string& name = text.front();
    if (one_of(name, {"export", "declare", "typeset", "local", "readonly"})) {
      const bool exporting = name == "export" || has_short_option(words, 1, words.size(), 'x');
      for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i].starts_with("-")) continue;
        if (is_assignment(text[i])) {
          state.assign(text[i], exporting);
        } else if (exporting) {
          state.export_name(text[i]);
        }
      }
    } else if (name == "set") {
      for (std::size_t i = 1; i < text.size(); ++i) {
        const std::string& option = text[i];
        if (option == "--" || option == "-") {
          std::vector<std::string> given{state.positional ? state.positional->front() : std::string("sh")};
          given.insert(given.end(), text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.end());
          state.positional = std::move(given);
          break;
        }
        if (option == "-o" && i + 1 < text.size() && text[i + 1] == "allexport") state.export_all = true;
        if (option == "+o" && i + 1 < text.size() && text[i + 1] == "allexport") state.export_all = false;
        if (option.size() > 1 && option[0] == '-' && option.find('a') != std::string::npos) state.export_all = true;
        if (option.size() > 1 && (option[0] == '-' || option[0] == '+') && option != "-o" && option != "+o" &&
            option.find('x') != std::string::npos)
          state.xtrace = option[0] == '-';
        if ((option == "-o" || option == "+o") && i + 1 < text.size() && text[i + 1] == "xtrace")
          state.xtrace = option == "-o";
        if (option.size() > 1 && option[0] == '+' && option.find('a') != std::string::npos) state.export_all = false;
      }
    } else if ((name == "cd" || name == "pushd") && text.size() > 1 && !words.expanded.back() &&
               !text.back().starts_with("-")) {
      const std::filesystem::path to(text.back());
      state.cwd = (to.is_absolute() ? to : state.cwd / to).lexically_normal();
    } else if (name == "alias") {
      for (std::size_t i = 1; i < text.size(); ++i) {
        const std::size_t equals = text[i].find('=');
        if (equals != std::string::npos && equals > 0) state.aliases[text[i].substr(0, equals)] = text[i].substr(equals + 1);
      }
    } else if (name == "unalias") {
      for (std::size_t i = 1; i < text.size(); ++i) state.aliases.erase(text[i]);
    }
  }

  // A shell alias defined earlier in the line stands for its value; the words it
  // brings are marked as expansions, since whether the shell expands it depends on
  // the shell and on where the definition stands.
  static void expand_alias(Words& words, const ShellState& state) {
    std::size_t at = 0;
    while (at < words.size() && is_assignment(words.text[at])) ++at;
    // Once: the value's own first word is not looked up again.
    if (at >= words.size() || words.expanded[at]) return;
    const auto found = state.aliases.find(words.text[at]);
    if (found == state.aliases.end()) return;
    Words value = split_words(found->second);
    if (value.text.empty()) return;
    value.expanded.assign(value.size(), true);
    Words head{{words.text.begin(), words.text.begin() + static_cast<std::ptrdiff_t>(at)},
               {words.expanded.begin(), words.expanded.begin() + static_cast<std::ptrdiff_t>(at)}};
    head.text.insert(head.text.end(), value.text.begin(), value.text.end());
    head.expanded.insert(head.expanded.end(), value.expanded.begin(), value.expanded.end());
    words.replace_from(at + 1, std::move(head));
  }

  std::optional<std::string> run(Words words, const ShellCommand& written, std::optional<std::string> input,
                                 ShellState& state, int depth) {
    std::optional<Unwrapped> unwrapped = unwrap_program(std::move(words));
    if (!unwrapped) {
      // `exec 3> file`, `x=1 > file`: no program, but the files are opened all the same.
      if (!written.redirections.empty()) visit_writes(written, state, depth);
      return std::nullopt;
    }
    if (!budget_left()) {
      stop("it runs more than " + std::to_string(MAX_RUN_COMMANDS) + " commands");
      return std::nullopt;
    }
    ++visited_;
    RunCommand visited;
    visited.environment = state.environment();
    visited.environment.insert(visited.environment.end(), unwrapped->assignments.begin(),
                               unwrapped->assignments.end());
    visited.program = unwrapped->program.text;
    visited.expanded = unwrapped->program.expanded;
    visited.unresolved = unresolved_shapes(unwrapped->program);
    visited.written = &written;
    visited.depth = depth;
    visited.writes = written_files(written, state);
    visited.cwd = state.cwd;
    visit_(visited);
    program_made_when_run(unwrapped->program);
    program_on_the_lines_path(unwrapped->program, unwrapped->assignments, state, depth);
    return read_through(unwrapped->program, unwrapped->assignments, written, std::move(input), state, depth);
  }

  // The commands a program runs from its arguments or its input, read in turn; and
  // the output of the programs whose output the line spells out.
  std::optional<std::string> read_through(const Words& program, const std::vector<std::string>& assignments,
                                          const ShellCommand& written, std::optional<std::string> input,
                                          ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    const std::string name = base_name(args.front());
    if (known_output_ && std::find(program.expanded.begin(), program.expanded.end(), true) == program.expanded.end())
      if (std::optional<std::string> printed = known_output_(args)) return printed;
    if (is_shell(args.front())) {
      shell(program, assignments, std::move(input), &written, state, depth);
    } else if (name == "eval" && args.size() > 1) {
      for (std::size_t i = 1; i < args.size(); ++i)
        if (made_when_run(program, i)) unreadable("`eval`", args[i]);
      line(join({args.begin() + 1, args.end()}, " "), state, depth + 1);
    } else if ((name == "." || name == "source") && args.size() > 1) {
      if (std::optional<std::string> script = known_text(args[1], input)) line(*script, state, depth + 1);
      else if (made_when_run(program, 1)) unreadable("`" + name + "`", args[1]);
      else read_file_on_disk(args[1], state, depth);
    } else if (name == "git") {
      git_dashed_external(program, assignments, state, depth);
      git_runs(program, state, depth);
    } else if (name == "base64" && decodes(args)) {
      if (std::optional<std::string> text = operand_or_input(args, input)) return base64_decoded(*text);
    } else if (name == "script" || name == "su") {
      std::optional<std::string> command;
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (core::starts_with(args[i], "--command=")) command = args[i].substr(10);
        if (args[i] == "--command" && i + 1 < args.size()) command = args[i + 1];
      }
      if (!command) command = permuted_option(program, name == "script" ? "cEmoTBIO" : "cgGsw", 'c');
      if (command) {
        ShellState child = state.child(assignments);
        line(*command, child, depth + 1);
      }
    } else if (name == "tmux") {
      tmux(program, 1, state, depth);
    } else if (name == "cmake" && !has_word(args, "-E")) {
      cmake(program, state, depth);
    } else if (name == "ninja" || name == "samu") {
      ninja(program, state, depth);
    } else if (name == "go" && args.size() > 1 && args[1] == "generate") {
      go(program, state, depth);
    } else if (name == "at" || name == "batch") {
      scheduled(program, input, written, state, depth);
    } else if (name == "just") {
      just(program, state, depth);
    } else if (name == "task" || name == "go-task") {
      task(program, state, depth);
    } else if (name == "xargs") {
      xargs(program, written, input, state, depth);
    } else if (name == "find") {
      find_exec(program, written, state, depth);
    } else if (name == "trap" && args.size() > 2) {
      // The action runs later, on the signals named after it.
      const std::size_t action = args[1] == "--" ? 2 : 1;
      if (action + 1 < args.size() && !args[action].starts_with("-")) line(args[action], state, depth + 1);
    } else if (name == "make" || name == "gmake") {
      make(program, assignments, input, written, state, depth);
    } else if (one_of(name, {"npm", "pnpm", "yarn", "bun"})) {
      package_script(program, assignments, written, state, depth);
    } else if (args.front().find('/') != std::string::npos && runnable_text(args.front(), state)) {
      ShellState child = state.child(assignments);
      line(*runnable_text(args.front(), state), child, depth + 1);
    } else if (name == "echo") {
      std::size_t at = 1;
      bool newline = true;
      while (at < args.size() && args[at].size() > 1 && args[at][0] == '-' &&
             args[at].find_first_not_of("neE", 1) == std::string::npos) {
        if (args[at].find('n') != std::string::npos) newline = false;
        ++at;
      }
      bool stop = false;
      std::string out = decode_echo_escapes(join({args.begin() + static_cast<std::ptrdiff_t>(at), args.end()}, " "), &stop);
      if (newline && !stop) out += '\n';
      return out;
    } else if (name == "printf" && args.size() > 1) {
      std::size_t at = 1;
      if (args[at] == "--") ++at;
      if (at >= args.size()) return std::nullopt;
      return printf_output(args[at], {args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end()});
    } else if (name == "cat" || name == "tee") {
      return cat_or_tee(name == "tee", args, std::move(input));
    } else if (!only_prints_or_searches(name)) {
      commands_in_arguments(program, written, state, depth, operands_are_only_files(args, 0));
    }
    return std::nullopt;
  }

  // A program this reader does not know may run its arguments as a command
  // (`chronic`, `parallel`, `strace -f`, `/usr/bin/time -p`), or one of them as a
  // shell line (`watch 'git ...'`, `npx -c '...'`, `parallel ::: '...'`, sed's `e`
  // command): the words from a git program word on are read as the command it runs,
  // and each argument that reads as a shell line is read as one. Past a program
  // that only prints (`parallel echo git ...`) the rest is its text, and past one
  // whose operands are only files (`parallel cp ...`) they are its files. With
  // `files_only`, the program's own operands are passed over and its options read.
  void commands_in_arguments(const Words& program, const ShellCommand& written, ShellState& state, int depth,
                             bool files_only = false) {
    bool options_over = false;
    for (std::size_t i = 1; i < program.size(); ++i) {
      if (files_only) {
        if (!options_over && !program.expanded[i] && program.text[i] == "--") options_over = true;
        if (options_over || !program.text[i].starts_with("-")) continue;
      }
      if (program.expanded[i]) {
        if (made_when_run(program, i) && reads_as_shell_line(program.text[i])) unreadable("a program", program.text[i]);
        continue;
      }
      const std::string& word = program.text[i];
      if (reads_as_shell_line(word)) {
        ShellState child = state.child({});
        line(std::string(handed_value(word)), child, depth + 1);
        continue;
      }
      const std::string name = base_name(word);
      if (name != "git" && (only_prints_or_searches(name) || operands_are_only_files(program.text, i))) return;
      if (name != "git" || i + 1 >= program.size()) continue;
      Words command;
      command.text.assign(program.text.begin() + static_cast<std::ptrdiff_t>(i), program.text.end());
      command.expanded.assign(program.expanded.begin() + static_cast<std::ptrdiff_t>(i), program.expanded.end());
      run(std::move(command), written, std::nullopt, state, depth + 1);
      return;
    }
  }

  // git runs commands it is handed: `bisect run CMD ARGS`, `submodule foreach
  // LINE`, `rebase -x LINE`, `filter-branch --*-filter LINE`, `difftool -x CMD`.
  void git_runs(const Words& program, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    const std::size_t at = git_subcommand_at(args);
    if (at >= args.size()) return;
    const std::string& subcommand = args[at];
    const auto read_from = [&](std::size_t first) {
      if (first >= args.size()) return;
      for (std::size_t i = first; i < args.size(); ++i)
        if (made_when_run(program, i)) unreadable("git", args[i]);
      ShellState child = state.child({});
      std::vector<std::string> quoted;
      for (std::size_t i = first; i < args.size(); ++i) quoted.push_back(i == first ? args[i] : shell_quote(args[i]));
      line(join(quoted, " "), child, depth + 1);
    };
    if (subcommand == "bisect" && at + 1 < args.size() && args[at + 1] == "run") return read_from(at + 2);
    if (subcommand == "submodule") {
      std::size_t i = at + 1;
      while (i < args.size() && args[i] != "foreach") ++i;
      for (++i; i < args.size() && args[i].starts_with("-"); ++i) {}
      return read_from(i);
    }
    const bool filters = subcommand == "filter-branch";
    if (!filters && !one_of(subcommand, {"rebase", "difftool"})) return;
    for (std::size_t i = at + 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      std::optional<std::string> command;
      const std::size_t equals = arg.find('=');
      const std::string option = arg.substr(0, equals);
      const bool runs = filters ? option.starts_with("--") && option.ends_with("-filter")
                                : one_of(option, {"-x", "--exec", "--extcmd"});
      if (runs && equals != std::string::npos) command = arg.substr(equals + 1);
      else if (runs && i + 1 < args.size()) command = args[++i];
      else if (!filters && arg.size() > 2 && arg.starts_with("-x")) command = arg.substr(2);
      if (!command) continue;
      if (made_when_run(program, i)) unreadable("git", *command);
      ShellState child = state.child({});
      line(*command, child, depth + 1);
    }
  }

  // --- Programs found on a search path -------------------------------------------

  // Where git's subcommand stands among its words, past the global options; and the
  // folder `--exec-path=` names, when `exec_path` is given and the line names one.
  static std::size_t git_subcommand_at(const std::vector<std::string>& args,
                                       std::optional<std::string>* exec_path = nullptr) {
    std::size_t at = 1;
    while (at < args.size() && args[at].starts_with("-")) {
      if (exec_path && args[at].starts_with("--exec-path=")) *exec_path = args[at].substr(12);
      if (one_of(args[at], {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env"})) ++at;
      ++at;
    }
    return at;
  }

  // The value the line gives a variable in the program's environment: the command's
  // own assignment, else one made earlier in the line; nothing when the line leaves
  // it as the caller has it.
  static std::optional<std::string> line_value(std::string_view name, const std::vector<std::string>& assignments,
                                               const ShellState& state) {
    for (auto it = assignments.rbegin(); it != assignments.rend(); ++it)
      if (it->size() > name.size() && it->starts_with(name) && (*it)[name.size()] == '=')
        return it->substr(name.size() + 1);
    if (const auto found = state.variables.find(name); found != state.variables.end()) return found->second;
    return std::nullopt;
  }

  // The folders a search path names, in order, as the line spells them: `$PATH`
  // stands for the caller's, `$PWD` and `$(pwd)` for where the shell stands, `~` and `$HOME` for
  // the caller's home, an empty entry for the current folder. A folder named through
  // any other expansion cannot be looked in, and is passed over.
  static std::vector<std::string> search_folders(std::string_view value, const ShellState& state) {
    const std::string here = state.cwd.empty() ? "." : state.cwd.generic_string();
    const std::string home = getenv_or("HOME");
    std::vector<std::string> out;
    for (std::string folder : py_split(value, ":")) {
      if (folder == "$PATH" || folder == "${PATH}") {
        for (const std::string& caller : py_split(getenv_or("PATH"), ":")) out.push_back(caller.empty() ? "." : caller);
        continue;
      }
      for (const auto& [spelled, meant] :
           {std::pair<std::string_view, const std::string&>{"$PWD", here}, {"${PWD}", here}, {"$(pwd)", here},
            {"`pwd`", here}, {"$HOME", home}, {"${HOME}", home}, {"~", home}})
        if (folder.starts_with(spelled) && (folder.size() == spelled.size() || folder[spelled.size()] == '/'))
          folder = meant + folder.substr(spelled.size());
      if (folder.find_first_of("$`") != std::string::npos) continue;
      out.push_back(folder.empty() ? "." : folder);
    }
    return out;
  }

  // A program a search path finds: its path, and its text when the line wrote it.
  struct FoundProgram {
    std::string path;
    std::optional<std::string> written;
  };

  // The first of the folders that holds the program: a file the line wrote there, or
  // an executable file on disk (looked for only when the reader reads the disk).
  std::optional<FoundProgram> find_program(const std::string& name, const std::vector<std::string>& folders,
                                           const ShellState& state) const {
    for (const std::string& folder : folders) {
      const std::string path = folder + "/" + name;
      if (std::optional<std::string> text = file_text(path)) return FoundProgram{path, std::move(text)};
      if (start_.empty()) continue;
      const std::filesystem::path on_disk = std::filesystem::path(folder).is_relative()
                                                ? start_ / state.cwd / folder
                                                : std::filesystem::path(folder);
      if (std::optional<std::filesystem::path> found = which(name, on_disk.string()))
        return FoundProgram{found->string(), std::nullopt};
    }
    return std::nullopt;
  }

  // Runs a program found on a search path with its arguments ($0 first) as the shell
  // runs a script: the text the line wrote into it, else the file when it is a shell
  // script the reader keeps whole (one too large is a limit; a compiled program or
  // one in another language is not read). One the reader cannot open is a limit too.
  void run_found_program(const FoundProgram& found, std::vector<std::string> arguments,
                         const std::vector<std::string>& assignments, ShellState& state, int depth) {
    std::optional<std::string> text = found.written;
    if (!text && !read_prefix(found.path, 1))
      return stop("it runs a program trelbo could not read (`" + excerpt(found.path) + "`)");
    if (!text) text = runnable_text(found.path, state);
    if (!text) return;
    ShellState child = state.child(assignments);
    child.positional = std::move(arguments);
    line(*text, child, depth + 1);
  }

  // git runs a subcommand that is none of its own as the program `git-NAME`, an
  // alias's name too (the program wins over the alias): one the line wrote, else the
  // first in the exec path (`--exec-path`, GIT_EXEC_PATH) and then on PATH. One in
  // git's own exec path is git's; any other is read as it would run. Only a name git
  // does not know sends the reader to the disk.
  void git_dashed_external(const Words& program, const std::vector<std::string>& assignments, ShellState& state,
                           int depth) {
    const std::vector<std::string>& args = program.text;
    std::optional<std::string> exec_path = line_value("GIT_EXEC_PATH", assignments, state);
    const std::size_t at = git_subcommand_at(args, &exec_path);
    if (at >= args.size() || program.expanded[at]) return;
    const std::string& subcommand = args[at];
    if (subcommand.empty() || subcommand.find('/') != std::string::npos) return;
    if (is_git_command(subcommand) && !(exec_path && git_may_run_as_script(subcommand))) return;
    const std::string name = "git-" + subcommand;
    std::vector<std::string> arguments(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    arguments.front() = name;
    if (std::optional<std::string> written = written_program(name))
      return run_found_program({name, std::move(written)}, std::move(arguments), {}, state, depth);
    std::vector<std::string> folders;
    if (exec_path) {
      folders = search_folders(*exec_path, state);
    } else if (const std::optional<std::filesystem::path> own = git_own_exec_path()) {
      if (which(name, own->string())) return;
    }
    const std::vector<std::string> path = search_folders(line_value("PATH", assignments, state).value_or("$PATH"), state);
    folders.insert(folders.end(), path.begin(), path.end());
    if (std::optional<FoundProgram> found = find_program(name, folders, state))
      run_found_program(*found, std::move(arguments), {}, state, depth);
  }

  // A line that sets PATH may have a program word name another program than the
  // caller's (`PATH=./bin:$PATH git commit`, `export PATH=...; make`): the one that
  // PATH finds first, where it is not the caller's, is read as it would run.
  void program_on_the_lines_path(const Words& program, const std::vector<std::string>& assignments,
                                 ShellState& state, int depth) {
    const std::string& word = program.text.front();
    if (program.expanded.front() || word.find('/') != std::string::npos || is_shell_builtin(word)) return;
    const std::optional<std::string> path = line_value("PATH", assignments, state);
    if (!path) return;
    const std::optional<FoundProgram> found = find_program(word, search_folders(*path, state), state);
    if (!found) return;
    if (!found->written) {
      const std::optional<std::filesystem::path> callers = which(word);
      if (callers && real_path(*callers) == real_path(found->path)) return;
    }
    std::vector<std::string> arguments = program.text;
    arguments.front() = found->path;
    run_found_program(*found, std::move(arguments), assignments, state, depth);
  }

  // npm, pnpm, yarn and bun run a package's scripts with the shell: `run NAME`
  // (with its `pre` and `post` scripts), `test`, `start`, a name alone for yarn,
  // pnpm and bun; from package.json where the line wrote it or set the script
  // (`npm pkg set scripts.NAME=...`), else on disk, in `--prefix`'s folder.
  void package_script(const Words& program, const std::vector<std::string>& assignments, const ShellCommand& written,
                      ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    std::filesystem::path folder;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (one_of(arg, {"--prefix", "-C", "--cwd", "--dir"}) && i + 1 < args.size()) folder = args[++i];
      else if (arg.starts_with("--prefix=") || arg.starts_with("--cwd=") || arg.starts_with("--dir="))
        folder = arg.substr(arg.find('=') + 1);
      else if (!arg.starts_with("-")) operands.push_back(arg);
    }
    commands_in_arguments(program, written, state, depth);
    if (operands.empty()) return;
    const std::string key = file_key((folder / "package.json").string());
    if (operands[0] == "pkg" && operands.size() > 2 && operands[1] == "set") {
      for (std::size_t i = 2; i < operands.size(); ++i) {
        const std::size_t equals = operands[i].find('=');
        if (operands[i].starts_with("scripts.") && equals != std::string::npos)
          set_scripts_[key][operands[i].substr(8, equals - 8)] = operands[i].substr(equals + 1);
      }
      return;
    }
    std::string script;
    if (one_of(operands[0], {"run", "run-script", "rum", "urn"}) && operands.size() > 1) script = operands[1];
    else if (one_of(operands[0], {"test", "t", "tst", "start", "stop", "restart"})) script = operands[0].starts_with("t") ? "test" : operands[0];
    else if (base_name(args.front()) != "npm" && !one_of(operands[0], {"install", "add", "exec", "dlx", "x", "i", "remove"}))
      script = operands[0];
    if (script.empty()) return;
    ShellState child = state.child(assignments);
    for (const std::string& name : {"pre" + script, script, "post" + script})
      if (std::optional<std::string> text = package_script_text(key, folder, name, state)) line(*text, child, depth + 1);
  }

  std::optional<std::string> package_script_text(const std::string& key, const std::filesystem::path& folder,
                                                 const std::string& name, const ShellState& state) {
    if (const auto set = set_scripts_.find(key); set != set_scripts_.end())
      if (const auto found = set->second.find(name); found != set->second.end()) return found->second;
    std::optional<std::string> text = file_text(key);
    if (!text && !start_.empty()) text = read_file(start_ / state.cwd / folder / "package.json", MAX_KNOWN_TEXT);
    if (!text) return std::nullopt;
    const std::optional<Json> package = try_loads(*text);
    if (!package || !package->is_object()) return std::nullopt;
    const auto scripts = package->find("scripts");
    if (scripts == package->end() || !scripts->is_object()) return std::nullopt;
    const auto found = scripts->find(name);
    if (found == scripts->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }

  // make runs each recipe line of the makefile it reads with the shell: a makefile
  // the line wrote is read as the lines of its recipes.
  void make(const Words& program, const std::vector<std::string>& assignments, const std::optional<std::string>& input,
            const ShellCommand& written, ShellState& state, int depth) {
    std::optional<std::string> file;
    std::optional<std::string> folder;
    std::string evaluated;  // `--eval` text, read as makefile lines before the file's
    for (std::size_t i = 1; i < program.size(); ++i) {
      const std::string& word = program.text[i];
      const bool next = i + 1 < program.size();
      if (word.starts_with("--eval=")) evaluated += word.substr(7) + "\n";
      else if (word == "-E" && next) evaluated += program.text[++i] + "\n";
      else if ((word == "-f" || word == "--file" || word == "--makefile") && next) file = program.text[++i];
      else if (word.starts_with("--file=") || word.starts_with("--makefile=")) file = word.substr(word.find('=') + 1);
      else if (word.starts_with("-f") && word.size() > 2) file = word.substr(2);
      else if ((word == "-C" || word == "--directory") && next) folder = program.text[++i];
      else if (word.starts_with("--directory=")) folder = word.substr(12);
      else if (word.starts_with("-C") && word.size() > 2) folder = word.substr(2);
    }
    const std::string base = folder ? *folder + "/" : std::string();
    std::optional<std::string> text;
    if (file && (*file == "-" || *file == "/dev/stdin")) {
      text = input;
      if (!text && fed(&written)) unreadable("make", "-");
    } else if (file) {
      text = runnable_text(file->starts_with("/") ? *file : base + *file, state);
    }
    for (const char* name : {"GNUmakefile", "makefile", "Makefile"})
      if (!file && !text) text = runnable_text(base + name, state);
    text = evaluated + text.value_or("");
    std::vector<std::string> goals;
    for (std::size_t i = 1; i < program.size(); ++i) {
      const std::string& word = program.text[i];
      if (one_of(word, {"-f", "--file", "--makefile", "-C", "--directory", "-E", "-I", "-o", "-W", "-j", "-l"})) ++i;
      else if (!word.starts_with("-") && word.find('=') == std::string::npos) goals.push_back(word);
    }
    const std::string recipes = make_recipes(*text, goals);
    if (recipes.empty()) return;
    ShellState child = state.child(assignments);
    line(recipes, child, depth + 1);
  }

  // The recipe lines make runs for the goals (the first target when none is named)
  // and the prerequisites they need, as the shell gets them; every recipe of the
  // makefile when a goal has no rule this reading finds (a pattern rule, a variable).
  static std::string make_recipes(const std::string& text, std::vector<std::string> goals) {
    std::map<std::string, std::pair<std::vector<std::string>, std::string>, std::less<>> rules;  // prerequisites, recipe
    std::string first;
    std::string all;
    std::vector<std::string> current;
    for (std::string_view recipe_line : py_splitlines(text)) {
      if (!recipe_line.starts_with("\t")) {
        current.clear();
        const std::size_t colon = recipe_line.find(':');
        if (colon == std::string_view::npos || recipe_line.substr(colon).starts_with(":=") ||
            recipe_line.substr(0, colon).find('=') != std::string_view::npos)
          continue;
        // `target: prerequisites ; recipe` holds its first recipe line.
        std::string_view rest = recipe_line.substr(colon + 1);
        std::optional<std::string_view> inline_recipe;
        if (const std::size_t semicolon = rest.find(';'); semicolon != std::string_view::npos) {
          inline_recipe = rest.substr(semicolon + 1);
          rest = rest.substr(0, semicolon);
        }
        for (const std::string& target : py_split_ws(recipe_line.substr(0, colon))) {
          if (first.empty() && !target.starts_with(".")) first = target;
          current.push_back(target);
          for (const std::string& prerequisite : py_split_ws(rest))
            rules[target].first.push_back(prerequisite);
        }
        if (!inline_recipe) continue;
        recipe_line = *inline_recipe;
      }
      recipe_line.remove_prefix(std::min(recipe_line.find_first_not_of("\t@+- "), recipe_line.size()));
      const std::string shell_line = replace_all(recipe_line, "$$", "$") + "\n";
      all += shell_line;
      for (const std::string& target : current) rules[target].second += shell_line;
    }
    if (goals.empty() && !first.empty()) goals.push_back(first);
    std::string out;
    std::vector<std::string> done;
    while (!goals.empty() && done.size() < 256) {
      const std::string goal = goals.back();
      goals.pop_back();
      if (std::find(done.begin(), done.end(), goal) != done.end()) continue;
      done.push_back(goal);
      const auto rule = rules.find(goal);
      if (rule == rules.end()) {
        // A source file needs no rule; any other goal is made by a rule this reading
        // does not follow (a pattern rule, one a variable names).
        if (goal.find_first_of("./") == std::string::npos) return all;
        continue;
      }
      out += rule->second.second;
      goals.insert(goals.end(), rule->second.first.begin(), rule->second.first.end());
    }
    return out;
  }

  // --- Build files: cmake, ninja, go generate -------------------------------------

  // A build file a tool reads, as the line wrote it or as it is on disk from where
  // the line stands, within the size the reader keeps; nothing for one that is not
  // text or not there.
  std::optional<std::string> build_file_text(const std::string& path, const ShellState& state) {
    if (std::optional<std::string> written = file_text(path)) return written;
    if (start_.empty() || path.empty()) return std::nullopt;
    std::filesystem::path file(path);
    if (file.is_relative()) file = start_ / state.cwd / file;
    if (!is_file(file)) return std::nullopt;
    std::optional<std::string> text = read_file(file, MAX_KNOWN_TEXT);
    if (!text) stop("it runs a file of more than " + std::to_string(MAX_KNOWN_TEXT) + " bytes (`" + excerpt(path) + "`)");
    if (text && text->find('\0') != std::string::npos) return std::nullopt;
    return text;
  }

  // Words a tool runs as a program, read as the shell line that runs them.
  void run_words(const std::vector<std::string>& words, ShellState& state, int depth) {
    if (words.empty()) return;
    std::vector<std::string> quoted;
    for (const std::string& word : words) quoted.push_back(shell_quote(word));
    ShellState child = state.child({});
    line(join(quoted, " "), child, depth + 1);
  }

  // cmake runs `execute_process` commands while it configures or runs a script
  // (`-P FILE`, `-S DIR`, `-B DIR`, a source folder), and the commands of
  // `add_custom_command`/`add_custom_target` when it builds (`--build DIR`), read
  // from the CMakeLists.txt of the folder a build folder was configured from.
  void cmake(const Words& program, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    std::optional<std::string> script, source, build, built;
    cmake_variables_.clear();
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const bool next = i + 1 < args.size();
      // `-D NAME[:TYPE]=VALUE`
      const std::string definition = arg == "-D" && next ? args[i + 1] : arg.starts_with("-D") ? arg.substr(2) : "";
      if (const std::size_t equals = definition.find('='); equals != std::string::npos)
        cmake_variables_[definition.substr(0, std::min(definition.find(':'), equals))] = definition.substr(equals + 1);
      if (arg == "-E" || arg == "--version" || arg == "--help" || arg == "--install" || arg == "--open") return;
      if (arg == "-P" && next) script = args[++i];
      else if (arg == "--build" && next) built = args[++i];
      else if (arg == "-S" && next) source = args[++i];
      else if (arg == "-B" && next) build = args[++i];
      else if (arg.starts_with("-S") && arg.size() > 2) source = arg.substr(2);
      else if (arg.starts_with("-B") && arg.size() > 2) build = arg.substr(2);
      else if (one_of(arg, {"-D", "-U", "-C", "-G", "-T", "-A", "--preset", "--target", "-t", "-j", "--parallel",
                            "--config"}) && next)
        ++i;
      else if (!arg.starts_with("-") && !built && !source) source = arg;
    }
    if (script) return cmake_file(*script, false, state, depth, 0);
    if (built) {
      std::optional<std::string> from = configured_from(*built, state);
      if (from) cmake_file(*from + "/CMakeLists.txt", true, state, depth, 0);
      return;
    }
    if (!source && !build) return;
    const std::string folder = source.value_or(".");
    if (build) configured_[file_key(*build)] = folder;
    cmake_file(folder + "/CMakeLists.txt", false, state, depth, 0);
  }

  // The source folder a build folder was configured from: by the line, else as its
  // CMakeCache.txt says.
  std::optional<std::string> configured_from(const std::string& build, const ShellState& state) {
    if (const auto found = configured_.find(file_key(build)); found != configured_.end()) return found->second;
    const std::optional<std::string> cache = build_file_text(build + "/CMakeCache.txt", state);
    if (!cache) return std::nullopt;
    constexpr std::string_view KEY = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string_view cache_line : py_splitlines(*cache))
      if (cache_line.starts_with(KEY)) return std::string(cache_line.substr(KEY.size()));
    return std::nullopt;
  }

  // One cmake file's commands that run programs, with the files it includes and
  // the folders it adds, up to a fixed number of files.
  void cmake_file(const std::string& path, bool building, ShellState& state, int depth, int files) {
    if (files >= 64) return stop("it has cmake read more than 64 files");
    const std::optional<std::string> text = build_file_text(path, state);
    if (!text) return;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const auto inside = [&](const std::string& name) { return folder.empty() || name.starts_with("/") ? name : folder + "/" + name; };
    for (CMakeCommand command : cmake_commands(*text)) {
      const std::string name = py_lower(command.name);
      command.args = cmake_substituted(command.args);
      if (name == "set" && !command.args.empty()) {
        std::vector<std::string> values(command.args.begin() + 1, command.args.end());
        std::erase_if(values, [](const std::string& value) { return value == "PARENT_SCOPE"; });
        if (const auto cache = std::find(values.begin(), values.end(), "CACHE"); cache != values.end())
          values.erase(cache, values.end());
        cmake_variables_[command.args[0]] = join(values, ";");
      } else if (name == "include" && !command.args.empty() && command.args[0].find_first_of("/.") != std::string::npos)
        cmake_file(inside(command.args[0]), building, state, depth, files + 1);
      else if (name == "add_subdirectory" && !command.args.empty())
        cmake_file(inside(command.args[0]) + "/CMakeLists.txt", building, state, depth, files + 1);
      else if (name == "execute_process" && !building)
        for (const std::vector<std::string>& words : cmake_command_lists(command.args, false)) run_words(words, state, depth);
      else if ((name == "add_custom_command" || name == "add_custom_target") && building)
        for (const std::vector<std::string>& words : cmake_command_lists(command.args, name == "add_custom_target"))
          run_words(words, state, depth);
      else if (name == "exec_program" && !building && !command.args.empty())
        cmake_exec_program(command.args, state, depth);
    }
  }

  // Arguments with the `${NAME}` of the variables the line or the file set spelled
  // out, a list's items each an argument (an unknown one is kept as written).
  std::vector<std::string> cmake_substituted(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (const std::string& arg : args) {
      std::string text = arg;
      for (int round = 0; round < 8 && text.find("${") != std::string::npos; ++round) {
        const std::size_t open = text.rfind("${");
        const std::size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        const auto found = cmake_variables_.find(std::string_view(text).substr(open + 2, close - open - 2));
        if (found == cmake_variables_.end()) break;
        text.replace(open, close - open + 1, found->second);
      }
      if (text == arg) {
        out.push_back(arg);
        continue;
      }
      for (const std::string& item : py_split(text, ";"))
        if (!item.empty()) out.push_back(item);
    }
    return out;
  }

  void cmake_exec_program(const std::vector<std::string>& args, ShellState& state, int depth) {
    std::string text = shell_quote(args[0]);
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "ARGS") text += " " + args[i + 1];
    ShellState child = state.child({});
    line(text, child, depth + 1);
  }

  // ninja runs the command of each edge that builds the targets it is asked for
  // (the `default` ones, or every one, when none is named), from `build.ninja` or
  // the file `-f` names, in `-C`'s folder; a tool (`-t`) or a dry run (`-n`) runs none.
  void ninja(const Words& program, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    std::string folder;
    std::string file = "build.ninja";
    std::vector<std::string> goals;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const bool next = i + 1 < args.size();
      if (arg == "-t" || arg == "-n" || arg == "--version" || arg == "-h" || arg == "--help" ||
          arg.starts_with("-t") || arg == "--dry-run")
        return;
      if (arg == "-C" && next) folder = args[++i] + "/";
      else if (arg == "-f" && next) file = args[++i];
      else if (one_of(arg, {"-j", "-k", "-l", "-d", "-w"}) && next) ++i;
      else if (arg.starts_with("-C") && arg.size() > 2) folder = arg.substr(2) + "/";
      else if (arg.starts_with("-f") && arg.size() > 2) file = arg.substr(2);
      else if (!arg.starts_with("-")) goals.push_back(arg);
    }
    // A folder cmake generated the file in builds what its sources say: their custom
    // commands, read as `cmake --build` reads them (the generated file is large).
    if (file == "build.ninja")
      if (std::optional<std::string> from = configured_from(folder.empty() ? "." : folder.substr(0, folder.size() - 1), state))
        return cmake_file(*from + "/CMakeLists.txt", true, state, depth, 0);
    const std::string path = file.starts_with("/") ? file : folder + file;
    std::string text;
    if (!ninja_text(path, folder, state, text, 0)) return;
    const std::string commands = ninja_commands(text, goals);
    if (commands.empty()) return;
    ShellState child = state.child({});
    line(commands, child, depth + 1);
  }

  // A ninja file's text with the files it includes and the subninjas it names in
  // their places, up to a fixed number of files.
  bool ninja_text(const std::string& path, const std::string& folder, const ShellState& state, std::string& out,
                  int files) {
    if (files >= 64) {
      stop("it has ninja read more than 64 files");
      return false;
    }
    const std::optional<std::string> text = build_file_text(path, state);
    if (!text) return false;
    for (std::string_view file_line : py_splitlines(*text)) {
      if (file_line.starts_with("include ") || file_line.starts_with("subninja ")) {
        const std::string named = py_strip(file_line.substr(file_line.find(' ')));
        ninja_text(named.starts_with("/") ? named : folder + named, folder, state, out, files + 1);
        continue;
      }
      out.append(file_line);
      out += '\n';
    }
    return true;
  }

  // go generate runs the `//go:generate` lines of the Go files of the packages it
  // is given (the folder it runs in when none is; `./...` for every folder below),
  // each as the program its words name; `-n` runs none.
  void go(const Words& program, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    if (args.size() < 2 || args[1] != "generate") return;
    std::vector<std::string> packages;
    for (std::size_t i = 2; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "-n") return;
      if (one_of(arg, {"-run", "-skip", "-tags", "-mod", "-C", "-modfile", "-overlay", "-pgo"}) && i + 1 < args.size()) ++i;
      else if (!arg.starts_with("-")) packages.push_back(arg);
    }
    if (packages.empty()) packages.emplace_back(".");
    GoFiles found;
    std::vector<std::string> written;  // the Go files the line wrote there
    for (const std::string& package : packages) {
      if (package.ends_with(".go")) {
        if (file_text(package)) written.push_back(file_key(package));
        else if (!start_.empty()) found.add(start_ / state.cwd / package);
        continue;
      }
      const bool below = package == "..." || package.ends_with("/...");
      // An import path (`example.com/x`) names a folder the module decides: not read.
      if (!package.starts_with(".") && !package.starts_with("/")) continue;
      std::string folder = file_key(below ? package.substr(0, package.size() - 3) : package);
      if (folder.empty() || folder == "./") folder = ".";
      for (const auto& [path, text] : files_) {
        const std::string parent = file_key(std::filesystem::path(path).parent_path().string());
        const std::string in = parent.empty() ? "." : parent;
        if (path.ends_with(".go") && (in == folder || (below && (folder == "." || in.starts_with(folder + "/")))))
          written.push_back(path);
      }
      if (!start_.empty()) found.folder(start_ / state.cwd / (folder.empty() ? "." : folder), below);
    }
    if (found.cut) stop("it runs go generate over more than " + std::to_string(GoFiles::MOST) + " files");
    for (const std::string& path : written)
      for (const std::vector<std::string>& words : go_directives(*file_text(path))) run_words(words, state, depth);
    for (const std::filesystem::path& file : found.files) {
      if (!start_.empty() && has_word(written, file_key(file.lexically_relative(start_ / state.cwd).string()))) continue;
      const std::optional<std::string> text = read_file(file, MAX_KNOWN_TEXT);
      if (!text) {
        stop("it runs go generate over a file of more than " + std::to_string(MAX_KNOWN_TEXT) + " bytes");
        continue;
      }
      for (const std::vector<std::string>& words : go_directives(*text)) run_words(words, state, depth);
    }
  }

  // just runs a justfile's recipes with the shell, as make runs a makefile's: the
  // recipe named (the first when none is) and those it depends on. The justfile is
  // read as the makefile it reads like: a recipe's parameters left out, its
  // indented lines its recipe.
  void just(const Words& program, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    std::optional<std::string> file;
    std::string folder;
    std::vector<std::string> goals;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const bool next = i + 1 < args.size();
      if (one_of(arg, {"--list", "-l", "--summary", "--show", "-s", "--dry-run", "-n", "--version", "-V", "--help",
                       "-h", "--evaluate", "--dump", "--fmt", "--choose", "--edit", "-e", "--init", "--variables"}))
        return;
      if ((arg == "-f" || arg == "--justfile") && next) file = args[++i];
      else if ((arg == "-d" || arg == "--working-directory") && next) folder = args[++i] + "/";
      else if (one_of(arg, {"--set", "--shell", "--shell-arg", "--dotenv-filename", "--dotenv-path", "--color",
                            "--command-color", "--chooser", "--list-heading", "--list-prefix"}) && next)
        i += arg == "--set" ? 2 : 1;
      else if (!arg.starts_with("-") && !is_assignment(arg)) goals.push_back(arg);
    }
    std::optional<std::string> text;
    if (file) text = build_file_text(*file, state);
    for (const char* name : {"justfile", "Justfile", ".justfile", "JUSTFILE"})
      if (!file && !text) text = build_file_text(folder + name, state);
    if (!text) return;
    std::string makefile;
    for (std::string_view just_line : py_splitlines(*text)) {
      if (just_line.starts_with(" ") || just_line.starts_with("\t")) {
        makefile += "\t" + py_strip(just_line) + "\n";
        continue;
      }
      // `[@]name param='x' +rest: dep (dep2 arg)`: the target and what it needs.
      const std::size_t colon = just_line.find(':');
      if (colon == std::string_view::npos || just_line.substr(colon).starts_with(":=") || just_line.starts_with("#") ||
          just_line.starts_with("[") || just_line.starts_with("set ") || just_line.starts_with("alias "))
        continue;
      const std::vector<std::string> head = py_split_ws(just_line.substr(0, colon));
      if (head.empty()) continue;
      std::string target = head.front();
      if (target.starts_with("@")) target.erase(0, 1);
      std::string dependencies;
      for (const std::string& word : py_split_ws(just_line.substr(colon + 1)))
        if (!word.starts_with("#")) dependencies += " " + py_strip_chars(word, "()");
      makefile += target + ":" + dependencies + "\n";
    }
    // A recipe's own arguments follow its name: only the first word names a recipe for sure.
    if (goals.size() > 1) goals.resize(1);
    const std::string recipes = make_recipes(makefile, goals);
    if (recipes.empty()) return;
    ShellState child = state.child({});
    line(recipes, child, depth + 1);
  }

  // task (go-task) runs the `cmds` of a Taskfile's tasks with its shell: the tasks
  // named (`default` when none is), the tasks their `deps` and `task:` steps call.
  void task(const Words& program, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    std::optional<std::string> file;
    std::string folder;
    std::vector<std::string> goals;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const bool next = i + 1 < args.size();
      if (arg == "--") break;
      if (one_of(arg, {"--list", "-l", "--list-all", "-a", "--summary", "--dry", "-n", "--version", "--help", "-h",
                       "--init", "-i", "--status"}))
        return;
      if ((arg == "-t" || arg == "--taskfile") && next) file = args[++i];
      else if ((arg == "-d" || arg == "--dir") && next) folder = args[++i] + "/";
      else if (!arg.starts_with("-") && !is_assignment(arg)) goals.push_back(arg);
    }
    std::optional<std::string> text;
    if (file) text = build_file_text(*file, state);
    for (const char* name : {"Taskfile.yml", "taskfile.yml", "Taskfile.yaml", "taskfile.yaml", "Taskfile.dist.yml",
                             "taskfile.dist.yml", "Taskfile.dist.yaml", "taskfile.dist.yaml"})
      if (!file && !text) text = build_file_text(folder + name, state);
    if (!text) return;
    Json document;
    try {
      document = yaml_load(*text);
    } catch (const std::exception&) {
      return;
    }
    const Json* tasks = document.is_object() ? find(document, "tasks") : nullptr;
    if (!tasks || !tasks->is_object()) return;
    if (goals.empty()) goals.emplace_back("default");
    std::string commands;
    std::vector<std::string> done;
    while (!goals.empty() && done.size() < 256) {
      const std::string goal = goals.back();
      goals.pop_back();
      if (has_word(done, goal)) continue;
      done.push_back(goal);
      const Json* found = find(*tasks, goal);
      if (!found) continue;
      task_steps(*found, commands, goals);
    }
    if (commands.empty()) return;
    ShellState child = state.child({});
    line(commands, child, depth + 1);
  }

  // One task's commands, and the tasks it calls, from its shorthand forms (a string,
  // a list) or its `cmds` and `deps`.
  static void task_steps(const Json& task, std::string& commands, std::vector<std::string>& calls) {
    const auto step = [&](const Json& item) {
      if (item.is_string()) commands += item.get<std::string>() + "\n";
      if (!item.is_object()) return;
      if (const Json* cmd = find(item, "cmd"); cmd && cmd->is_string()) commands += cmd->get<std::string>() + "\n";
      if (const Json* called = find(item, "task"); called && called->is_string()) calls.push_back(called->get<std::string>());
    };
    if (task.is_string()) return step(task);
    if (task.is_array()) {
      for (const Json& item : task) step(item);
      return;
    }
    if (!task.is_object()) return;
    if (const Json* cmds = find(task, "cmds"); cmds && cmds->is_array())
      for (const Json& item : *cmds) step(item);
    if (const Json* cmd = find(task, "cmd"); cmd && cmd->is_string()) commands += cmd->get<std::string>() + "\n";
    if (const Json* deps = find(task, "deps"); deps && deps->is_array())
      for (const Json& item : *deps) {
        if (item.is_string()) calls.push_back(item.get<std::string>());
        else if (item.is_object()) step(item);
      }
  }

  std::optional<std::string> cat_or_tee(bool tee, const std::vector<std::string>& args,
                                        std::optional<std::string> input) {
    std::string out;
    bool any = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].size() > 1 && args[i][0] == '-') continue;
      if (tee) {
        if (input) files_[file_key(args[i])] = input->substr(0, MAX_KNOWN_TEXT);
        else files_.erase(file_key(args[i]));
        continue;
      }
      any = true;
      std::optional<std::string> text = args[i] == "-" ? input : file_text(args[i]);
      if (!text) return std::nullopt;
      out += *text;
    }
    if (tee || !any) return input;
    return out;
  }

  // A start-up file's path with a leading `$PWD` (where the line stands) or `~`,
  // `$HOME` (the caller's home, which the line did not set) spelled out.
  std::string placed(const std::string& path, const ShellState& state) const {
    for (const char* name : {"$PWD", "${PWD}"})
      if (path.starts_with(name) && !start_.empty())
        return std::filesystem::path((start_ / state.cwd).string() + path.substr(std::string_view(name).size()))
            .lexically_normal()
            .string();
    if (state.variables.find("HOME") == state.variables.end())
      for (const char* name : {"~", "$HOME", "${HOME}"})
        if (path.starts_with(name) && getenv_opt("HOME"))
          return *getenv_opt("HOME") + path.substr(std::string_view(name).size());
    return path;
  }

  // The start-up files a shell reads before its commands, in the order it reads
  // them, each with whether the line named it (BASH_ENV, ENV, --rcfile): a named one
  // is a file the line runs, read where it is; one the shell finds in HOME by itself
  // is read only when the line wrote it, since what is there already is the person's
  // own set-up.
  std::vector<std::pair<std::string, bool>> start_up_files(std::string_view shell_word, const ShellStart& start,
                                                           const ShellState& child) const {
    const std::string name = base_name(shell_word);
    const auto variable = [&](const char* key) -> std::optional<std::string> {
      const auto found = child.variables.find(key);
      if (found == child.variables.end() || found->second.empty()) return std::nullopt;
      return placed(found->second, child);
    };
    const std::string home = variable("HOME").value_or(getenv_opt("HOME").value_or("~"));
    std::vector<std::pair<std::string, bool>> files;
    const auto in_home = [&](std::string_view folder, std::initializer_list<const char*> names) {
      for (const char* file : names) files.emplace_back(std::string(folder) + "/" + file, false);
    };
    if (name == "zsh") {
      const std::string folder = variable("ZDOTDIR").value_or(home);
      in_home(folder, {".zshenv"});
      if (start.login) in_home(folder, {".zprofile"});
      if (start.interactive) in_home(folder, {".zshrc"});
      if (start.login) in_home(folder, {".zlogin"});
    } else if (name == "bash" && !start.posix) {
      if (start.login && !start.noprofile) in_home(home, {".bash_profile", ".bash_login", ".profile"});
      if (start.interactive && !start.login && start.rcfile) files.emplace_back(*start.rcfile, true);
      else if (start.interactive && !start.login && !start.norc) in_home(home, {".bashrc"});
      if (!start.interactive)
        if (std::optional<std::string> env = variable("BASH_ENV")) files.emplace_back(*env, true);
    } else {
      if (start.login) in_home(home, {".profile"});
      if (start.interactive)
        if (std::optional<std::string> env = variable("ENV")) files.emplace_back(*env, true);
    }
    return files;
  }

  // The text of a start-up file as the line wrote it, under any spelling of the
  // folder it is in (`~/.bashrc`, `$HOME/.bashrc`, the path from where the line starts).
  std::optional<std::string> written_text_at(const std::string& path) const {
    if (std::optional<std::string> text = file_text(path)) return text;
    const std::optional<std::string> home = getenv_opt("HOME");
    if (home && !home->empty() && path.starts_with(*home + "/")) {
      const std::string rest = path.substr(home->size());
      for (const char* spelling : {"~", "$HOME", "${HOME}"})
        if (std::optional<std::string> text = file_text(spelling + rest)) return text;
    }
    if (!start_.empty() && std::filesystem::path(path).is_absolute()) {
      const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(start_);
      if (!relative.empty() && !relative.string().starts_with("..")) return file_text(relative.string());
    }
    return std::nullopt;
  }

  // What a shell runs before its own commands: its start-up files into its own
  // state (their aliases and exports hold for what follows), then, when it is
  // interactive, the prompt it shows and PROMPT_COMMAND; with -x, PS4 too.
  void start_up(std::string_view shell_word, const ShellStart& start, ShellState& child, int depth) {
    const std::string name = base_name(shell_word);
    child.braces = !one_of(name, {"dash", "ash", "busybox-sh"});
    child.xtrace = start.xtrace;
    for (const auto& [path, named] : start_up_files(shell_word, start, child)) {
      std::optional<std::string> text = written_text_at(path);
      if (!text && named) text = runnable_text(path, child);
      if (text) line(*text, child, depth + 1);
    }
    if (start.interactive) {
      if (const auto command = child.variables.find("PROMPT_COMMAND"); command != child.variables.end())
        line(command->second, child, depth + 1);
      for (const char* prompt : {"PS0", "PS1", "PS2"})
        if (const auto found = child.variables.find(prompt); found != child.variables.end())
          prompt_text(found->second, child, depth);
    }
    trace_prompt(child, depth);
  }

  // A prompt string is expanded as a double-quoted word is: the commands its
  // substitutions hold run.
  void prompt_text(const std::string& prompt, ShellState& state, int depth) {
    if (prompt.find_first_of("$`") == std::string::npos) return;
    line(": \"" + replace_all(prompt, "\"", "\\\"") + "\"", state, depth + 1);
  }

  // With xtrace on, PS4 is expanded before each command: read once per value.
  void trace_prompt(ShellState& state, int depth) {
    if (!state.xtrace) return;
    const auto found = state.variables.find("PS4");
    if (found == state.variables.end() || state.traced_prompt == found->second) return;
    state.traced_prompt = found->second;
    const std::string prompt = found->second;
    prompt_text(prompt, state, depth);
  }

  // `${NAME@P}` expands NAME's value as a prompt.
  void prompt_transformations(const ShellCommand& command, ShellState& state, int depth) {
    for (const std::string& raw : command.raw) {
      for (std::size_t at = raw.find("${"); at != std::string::npos; at = raw.find("${", at + 2)) {
        const std::size_t close = raw.find('}', at);
        if (close == std::string::npos) break;
        const std::string_view body = std::string_view(raw).substr(at + 2, close - at - 2);
        if (!body.ends_with("@P")) continue;
        const auto found = state.variables.find(body.substr(0, body.size() - 2));
        if (found != state.variables.end()) prompt_text(std::string(found->second), state, depth);
      }
    }
  }

  // tmux runs a sequence of its own commands, cut at `;` words: those that start a
  // program run their arguments as a shell line (new-session, new-window,
  // split-window, respawn-pane, run-shell, if-shell's condition, display-popup,
  // pipe-pane) with the variables `-e` gives; send-keys types its keys into a
  // pane's shell, which runs them; if-shell holds tmux commands of its own (a key's
  // binding runs only when the person presses it); a format's `#(LINE)` in any other runs LINE; a file of
  // tmux commands (`-f FILE`, source-file) is read as they are.
  void tmux(const Words& program, std::size_t at, ShellState& state, int depth) {
    // tmux's own options before its first command; `-c LINE` runs a shell line.
    while (at < program.size() && program.text[at].starts_with("-") && program.text[at] != "--") {
      const std::string& option = program.text[at++];
      if (option == "-c" && at < program.size()) {
        ShellState child = state.child({});
        line(program.text[at], child, depth + 1);
      }
      if (option == "-f" && at < program.size()) tmux_file(program.text[at], state, depth);
      if (option.size() == 2 && std::string_view("cfLST").find(option[1]) != std::string_view::npos) ++at;
    }
    std::vector<std::string> command;
    for (; at <= program.size(); ++at) {
      if (at < program.size() && program.text[at] != ";" && !(program.text[at].ends_with("\\;"))) {
        command.push_back(program.text[at]);
        continue;
      }
      if (at < program.size() && program.text[at].size() > 2) command.push_back(program.text[at].substr(0, program.text[at].size() - 2));
      if (!command.empty()) tmux_command(command, state, depth);
      command.clear();
    }
  }

  void tmux_command(const std::vector<std::string>& command, ShellState& state, int depth) {
    const std::string& name = command.front();
    const bool keys = one_of(name, {"send-keys", "send"});
    // if-shell CONDITION COMMAND [ELSE].
    const bool nested = one_of(name, {"if-shell", "if"});
    // A key's binding or a confirmation runs only when the person presses the key.
    if (one_of(name, {"bind-key", "bind", "confirm-before", "confirm"})) return;
    std::vector<std::string> environment;
    std::vector<std::string> operands;
    bool literal = false;
    for (std::size_t i = 1; i < command.size(); ++i) {
      const std::string& word = command[i];
      if (!operands.empty() || !word.starts_with("-") || word.size() < 2) {
        operands.push_back(word);
        continue;
      }
      if (word == "--") {
        operands.insert(operands.end(), command.begin() + static_cast<std::ptrdiff_t>(i) + 1, command.end());
        break;
      }
      // The options with a value, those of the commands that start programs and send-keys.
      const char letter = word.back();
      if (keys && word.find('l') != std::string::npos) literal = true;
      const bool with_value = tmux_values(name).find(letter) != std::string_view::npos;
      if (!with_value || i + 1 >= command.size()) continue;
      if (letter == 'e') environment.push_back(command[i + 1]);
      ++i;
    }
    if (operands.empty()) return;
    ShellState child = state.child(environment);
    if (keys) return line(typed_keys(operands, literal), child, depth + 1);
    if (name == "source-file" || name == "source") {
      for (const std::string& file : operands) tmux_file(file, state, depth);
      return;
    }
    if (nested) {
      line(operands.front(), child, depth + 1);
      for (std::size_t i = 1; i < operands.size(); ++i) {
        Words inner = split_words(operands[i]);
        inner.text.insert(inner.text.begin(), "tmux");
        inner.expanded.insert(inner.expanded.begin(), false);
        tmux(inner, 1, state, depth + 1);
      }
      return;
    }
    if (!one_of(name, {"new-session", "new", "new-window", "neww", "split-window", "splitw", "respawn-pane",
                       "respawnp", "respawn-window", "respawnw", "run-shell", "run", "display-popup", "popup",
                       "pipe-pane", "pipep"})) {
      // Any other command's text may hold a format's `#(LINE)`, which tmux runs.
      for (const std::string& operand : operands)
        for (std::size_t open = operand.find("#("); open != std::string::npos; open = operand.find("#(", open + 2))
          line(operand.substr(open + 2, operand.find(')', open) - open - 2), child, depth + 1);
      return;
    }
    std::vector<std::string> quoted;
    for (const std::string& operand : operands) quoted.push_back(operands.size() == 1 ? operand : shell_quote(operand));
    line(join(quoted, " "), child, depth + 1);
  }

  // A file of tmux commands, one a line.
  void tmux_file(const std::string& path, ShellState& state, int depth) {
    if (depth >= MAX_RUN_DEPTH) return stop("it nests shells, `eval`s and runners more than " + std::to_string(MAX_RUN_DEPTH) + " deep");
    const std::optional<std::string> text = build_file_text(path, state);
    if (!text) return;
    for (std::string_view tmux_line : py_splitlines(*text)) {
      Words commands = split_words(tmux_line);
      if (commands.text.empty()) continue;
      commands.text.insert(commands.text.begin(), "tmux");
      commands.expanded.insert(commands.expanded.begin(), false);
      tmux(commands, 1, state, depth + 1);
    }
  }

  // at and batch run, later, the shell lines they read: their input, or `-f FILE`.
  void scheduled(const Words& program, const std::optional<std::string>& input, const ShellCommand& written,
                 ShellState& state, int depth) {
    const std::optional<std::string> file = permuted_option(program, "fqt", 'f');
    const std::optional<std::string> text = file ? runnable_text(*file, state) : input;
    if (!text && !file && fed(&written)) return unreadable("`" + base_name(program.text.front()) + "`", "its standard input");
    if (!text) return;
    ShellState child = state.child({});
    line(*text, child, depth + 1);
  }

  // The options of a tmux command that take a value.
  static std::string_view tmux_values(std::string_view name) {
    if (name == "send-keys" || name == "send") return "cNt";
    if (name == "run-shell" || name == "run") return "cdt";
    if (name == "new-session" || name == "new") return "cefFnstxy";
    if (name == "new-window" || name == "neww") return "cenFt";
    if (name == "split-window" || name == "splitw") return "celpFt";
    if (name == "display-popup" || name == "popup") return "bcdehHsStTwxy";
    return "cet";
  }

  // The text send-keys types: each argument a key's name (Enter, Space, Tab, C-m,
  // C-j) or the characters it holds; with -l, characters only.
  static std::string typed_keys(const std::vector<std::string>& operands, bool literal) {
    std::string out;
    for (const std::string& key : operands) {
      if (!literal && one_of(key, {"Enter", "C-m", "C-j", "KPEnter", "^M", "^J"})) out += '\n';
      else if (!literal && one_of(key, {"Space"})) out += ' ';
      else if (!literal && one_of(key, {"Tab", "C-i", "^I"})) out += '\t';
      else if (!literal && (key.starts_with("C-") || key.starts_with("M-") || key.starts_with("^")) && key.size() > 1) out += '\n';
      else out += key;
    }
    return out;
  }

  // `sh -c STRING`, `sh FILE`, or a shell reading its input.
  void shell(const Words& program, const std::vector<std::string>& assignments, std::optional<std::string> input,
             const ShellCommand* written, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    bool command_string = false;
    bool reads_input = false;
    ShellStart start;
    std::size_t at = 1;
    for (; at < args.size(); ++at) {
      const std::string& word = args[at];
      if (word == "--" || word == "-") {
        ++at;
        break;
      }
      if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
      if (word[1] == '-') {
        start.long_option(word, at + 1 < args.size() ? &args[at + 1] : nullptr, at);
        continue;
      }
      for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] == 'c' && word[0] == '-') command_string = true;
        if (word[i] == 's' && word[0] == '-') reads_input = true;
        if (word[0] == '-') start.short_option(word[i]);
        // -o NAME and -O NAME take the next word.
        if ((word[i] == 'o' || word[i] == 'O') && i + 1 == word.size()) {
          if (++at < args.size() && args[at] == "xtrace") start.xtrace = word[0] == '-';
        }
      }
    }
    ShellState child = state.child(assignments);
    start_up(args.front(), start, child, depth);
    // What follows the command string is $0, $1, ...; after a script, $1, ...; a
    // shell reading its input takes them all as $1, ...
    const auto from = [&](std::size_t first, std::optional<std::string> zero) {
      std::vector<std::string> given;
      if (zero) given.push_back(*zero);
      given.insert(given.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(first, args.size())), args.end());
      if (given.empty()) given.push_back(args.front());
      child.positional = std::move(given);
    };
    if (command_string && made_when_run(program, at)) unreadable("a shell", args[at]);
    if (command_string) {
      from(at + 1, std::nullopt);
      if (at < args.size()) line(args[at], child, depth + 1);
      return;
    }
    if (!reads_input && at < args.size()) {
      from(at, std::nullopt);
      std::optional<std::string> script = known_text(args[at], input);
      if (!script && made_when_run(program, at)) unreadable("a shell", args[at]);
      if (!script) script = runnable_text(args[at], state);
      if (script) line(*script, child, depth + 1);
      return;
    }
    from(at, args.front());
    if (!input) input = redirected_file(written, state);
    if (input) line(*input, child, depth + 1);
    else if (fed(written)) unreadable("a shell", "its standard input");
  }

  // The file a command's `<` redirection names, as a shell reading it would run it.
  std::optional<std::string> redirected_file(const ShellCommand* written, const ShellState& state) {
    if (!written) return std::nullopt;
    for (const ShellRedirection& redirection : written->redirections)
      if (redirection.fd <= 0 && redirection.op == "<" && !redirection.target_expanded)
        return runnable_text(redirection.target, state);
    return std::nullopt;
  }

  // Whether the command reads a pipe or a redirection rather than the terminal.
  static bool fed(const ShellCommand* written) {
    if (!written) return false;
    if (written->piped_from) return true;
    return std::any_of(written->redirections.begin(), written->redirections.end(), [](const ShellRedirection& r) {
      return r.fd <= 0 && (r.op == "<" || r.op == "<<" || r.op == "<<-" || r.op == "<<<");
    });
  }

  // xargs runs its command with the words it reads appended (or put in place of
  // `-I`'s text); with no command it runs echo.
  void xargs(const Words& program, const ShellCommand& written, const std::optional<std::string>& input,
             ShellState& state, int depth) {
    std::optional<std::string> replace;
    std::size_t at = skip_getopt(program, 1, "aEIdLnsP",
                                 {"arg-file", "delimiter", "max-lines", "max-args", "max-chars", "max-procs",
                                  "process-slot-var"},
                                 'I', &replace);
    for (std::size_t i = 1; i < at; ++i) {
      const std::string& word = program.text[i];
      if (core::starts_with(word, "--replace") || (word.size() > 1 && word[0] == '-' && word[1] == 'i')) replace = "{}";
    }
    Words command;
    command.text.assign(program.text.begin() + static_cast<std::ptrdiff_t>(at), program.text.end());
    command.expanded.assign(program.expanded.begin() + static_cast<std::ptrdiff_t>(at), program.expanded.end());
    if (command.text.empty()) command = plain_words({"echo"});
    if (replace && !replace->empty()) {
      // Each input line takes the place of the text in the words that hold it.
      const std::string first = input ? input->substr(0, input->find('\n')) : std::string();
      for (std::size_t i = 0; i < command.size(); ++i) {
        if (command.text[i].find(*replace) == std::string::npos) continue;
        if (input) {
          command.text[i] = replace_all(command.text[i], *replace, first);
        } else {
          command.text[i] = replace_all(command.text[i], *replace, RUNTIME_INPUT);
          command.expanded[i] = true;
        }
      }
    } else if (input) {
      Words items = split_words(*input);
      command.text.insert(command.text.end(), items.text.begin(), items.text.end());
      command.expanded.insert(command.expanded.end(), items.expanded.begin(), items.expanded.end());
    } else {
      // Input the line does not spell out comes after the words written: a flag
      // among those is given as written, whatever follows.
      command.text.emplace_back(RUNTIME_INPUT);
      command.expanded.push_back(true);
    }
    run(std::move(command), written, std::nullopt, state, depth + 1);
  }

  // Each `-exec`, `-execdir`, `-ok` or `-okdir` runs the words up to `;`, or to a
  // `+` right after `{}`.
  void find_exec(const Words& program, const ShellCommand& written, ShellState& state, int depth) {
    const std::vector<std::string>& args = program.text;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (!one_of(args[i], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      Words command;
      std::size_t j = i + 1;
      for (; j < args.size(); ++j) {
        if (args[j] == ";" || (args[j] == "+" && j > i + 1 && args[j - 1] == "{}")) break;
        command.text.push_back(args[j]);
        command.expanded.push_back(program.expanded[j]);
      }
      if (!command.text.empty()) run(std::move(command), written, std::nullopt, state, depth + 1);
      i = j;
    }
  }

  const std::function<void(const RunCommand&)>& visit_;
  std::map<std::string, std::string, std::less<>> files_;  // what the line wrote into each file it names
  // The package scripts the line set, by the package.json they went to.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> set_scripts_;
  // The source folder of each build folder the line configured with cmake.
  std::map<std::string, std::string, std::less<>> configured_;
  // The variables cmake's `-D` and the files' `set` give, while one cmake is read.
  std::map<std::string, std::string, std::less<>> cmake_variables_;
  std::filesystem::path start_;  // where the line starts; empty: no file on disk is read
  const std::function<std::optional<std::string>(const ShellWords&)>& known_output_;
  // What each process substitution read so far prints, by its text; nothing when unknown.
  std::map<std::string, std::optional<std::string>, std::less<>> substituted_;
  std::map<std::string, std::string, std::less<>> unresolved_;  // what is known of each word it cannot compute
  // The shape of each command substitution's output the reader cannot spell out but
  // can shape (`$(mktemp -d)`), by its text.
  std::map<std::string, std::string, std::less<>> substituted_shapes_;
  std::size_t visited_ = 0;
};

}  // namespace

std::optional<std::string> visit_run_commands(std::string_view line,
                                              const std::function<void(const RunCommand&)>& visit,
                                              const ReadOptions& options) {
  ShellState state;
  Reader reader(visit, options);
  reader.line(line, state, 0);
  return std::move(reader.limit);
}

}  // namespace trelbo::core
