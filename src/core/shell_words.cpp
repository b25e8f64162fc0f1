#include "core/shell_words.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>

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

struct HereDocument {
  std::string delimiter;
  bool strip_tabs = false;
};

class Lexer {
 public:
  Lexer(std::string_view text, int depth, std::vector<ShellWords>& out, std::vector<std::string>* written = nullptr)
      : text_(text), depth_(depth), out_(out), written_(written) {}

  void run() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (is_blank(c)) {
        ++at_;
      } else if (c == '\\' && peek(1) == '\n') {
        at_ += 2;  // a continued line
      } else if (c == '\n') {
        ++at_;
        end_command();
        skip_here_documents();
      } else if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (c == '<' || c == '>' || (c == '&' && peek(1) == '>')) {
        redirection();
      } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        ++at_;
        end_command();
      } else {
        word();
      }
    }
    end_command();
  }

 private:
  char peek(std::size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }

  void end_command() {
    if (!command_.empty()) out_.push_back(std::move(command_));
    command_.clear();
  }

  void word() {
    std::string text;
    const bool quoted = read_word(text);
    // `2>&1`: digits right before a redirection name a descriptor, not a word.
    if (!quoted && all_digits(text) && (peek(0) == '<' || peek(0) == '>')) return;
    command_.push_back(std::move(text));
  }

  void redirection() {
    const bool input = text_[at_] == '<';
    bool writes = !input;
    if (text_[at_] == '&') ++at_;  // `&>file`
    ++at_;
    bool here = false;
    bool strip_tabs = false;
    bool duplicates = false;  // `>&2`, `<&0`: a descriptor copied, unless a file is named
    if (input && peek(0) == '<') {
      ++at_;
      here = true;
      if (peek(0) == '-') {
        ++at_;
        strip_tabs = true;
      }
    } else if (peek(0) == '>' || peek(0) == '&' || peek(0) == '|' || (input && peek(0) == '>')) {
      duplicates = peek(0) == '&';
      if (input && peek(0) == '>') writes = true;  // `<>file` opens it for writing too
      ++at_;
    }
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    if (at_ >= text_.size() || is_metachar(text_[at_])) return;
    std::string target;
    read_word(target);
    if (here) {
      here_documents_.push_back({std::move(target), strip_tabs});
    } else if (writes && written_ && !(duplicates && (all_digits(target) || target == "-"))) {
      written_->push_back(std::move(target));
    }
  }

  // The body lines of each here-document opened on the line just ended are data.
  void skip_here_documents() {
    for (const HereDocument& document : here_documents_) {
      while (at_ < text_.size()) {
        std::size_t end = text_.find('\n', at_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(at_, end - at_);
        at_ = std::min(end + 1, text_.size());
        if (document.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == document.delimiter) break;
      }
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
      substitute(inner);
    } else if (peek(1) == '(') {
      at_ += 2;
      const std::size_t inner_start = at_;
      skip_to_close(')', '(');
      substitute(text_.substr(inner_start, at_ - inner_start));
      if (at_ < text_.size()) ++at_;
    } else if (peek(1) == '{') {
      at_ += 2;
      skip_to_close('}', '{');
      if (at_ < text_.size()) ++at_;
    } else {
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

  void substitute(std::string_view inner) {
    if (depth_ >= MAX_SUBSTITUTION_DEPTH) return;
    Lexer(inner, depth_ + 1, out_, written_).run();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int depth_;
  std::vector<ShellWords>& out_;
  std::vector<std::string>* written_;
  ShellWords command_;
  std::vector<HereDocument> here_documents_;
};

}  // namespace

std::vector<ShellWords> shell_simple_commands(std::string_view line) {
  std::vector<ShellWords> out;
  Lexer(line, 0, out).run();
  return out;
}

std::vector<std::string> shell_redirection_targets(std::string_view line) {
  std::vector<ShellWords> commands;
  std::vector<std::string> written;
  Lexer(line, 0, commands, &written).run();
  return written;
}

}  // namespace trelbo::core

namespace trelbo::core {
namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Skips a wrapper's options from `at`; `with_value` lists the short options that take
// the next word (or the rest of their own word) as their value.
std::size_t skip_options(const ShellWords& words, std::size_t at, std::string_view with_value) {
  while (at < words.size() && words[at].size() > 1 && words[at][0] == '-') {
    const std::string& word = words[at++];
    if (word == "--") break;
    if (word[1] == '-') {
      // A long option's value is written `--name=value` by the wrappers' users; the
      // few that take a separate word are spelled out below by the callers.
      continue;
    }
    const char letter = word[1];
    if (with_value.find(letter) != std::string_view::npos && word.size() == 2) ++at;
  }
  return at;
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
  ShellInvocation out;
  std::size_t at = 0;
  const auto take_assignments = [&] {
    while (at < words.size() && is_assignment(words[at])) out.assignments.push_back(words[at++]);
  };
  while (at < words.size()) {
    take_assignments();
    if (at >= words.size()) break;
    const std::string& word = words[at];
    if (one_of(word, {"!", "{", "if", "then", "else", "elif", "do", "while", "until", "time", "nohup"})) {
      ++at;
      if (word == "time") at = skip_options(words, at, "");
    } else if (word == "env") {
      at = skip_options(words, at + 1, "uCS");
    } else if (word == "sudo") {
      at = skip_options(words, at + 1, "ugChpDrtTU");
    } else if (word == "exec") {
      at = skip_options(words, at + 1, "a");
    } else if (word == "nice") {
      at = skip_options(words, at + 1, "n");
    } else if (word == "command") {
      std::size_t next = at + 1;
      for (; next < words.size() && words[next].size() > 1 && words[next][0] == '-'; ++next) {
        if (words[next] == "--") {
          ++next;
          break;
        }
        // `command -v NAME` and `-V` only say what NAME is.
        if (words[next].find_first_of("vV") != std::string::npos) return std::nullopt;
      }
      at = next;
    } else {
      break;
    }
  }
  if (at >= words.size()) return std::nullopt;
  out.program.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return out;
}

}  // namespace trelbo::core
