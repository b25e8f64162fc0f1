#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>

#include "build_info.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "core/undo_record.hpp"
#include "display/json_answer.hpp"
#include "display/output.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace trelbo::cli {
namespace {

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += "'" + item + "'";
  }
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool parse_integer(const std::string& text, long long& value) {
  if (text.empty()) return false;
  std::size_t used = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size();
}

// "--days" for options, "FEATURE_SLUG" for positionals: how errors name a parameter.
std::string display_name(const CLI::Option& option) {
  if (option.get_positional()) return option.get_name(true, false);
  std::string longest;
  for (const auto& name : option.get_lnames()) {
    if (name.size() > longest.size()) longest = name;
  }
  if (!longest.empty()) return "--" + longest;
  if (!option.get_snames().empty()) return "-" + option.get_snames().front();
  return option.get_name();
}

// Click's option column: "-n, --name TEXT".
std::string option_signature(const CLI::Option& option) {
  std::string out;
  for (const auto& s : option.get_snames()) out += (out.empty() ? "-" : ", -") + s;
  for (const auto& l : option.get_lnames()) out += (out.empty() ? "--" : ", --") + l;
  std::string type = option.get_type_name();
  // "TEXT:[a|b]", "INT:INTEGER": a value check names the type people see.
  if (auto colon = type.rfind(':'); colon != std::string::npos) type = type.substr(colon + 1);
  if (option.get_type_size() != 0 && !type.empty()) out += " " + type;
  return out;
}

// Click's help width: the terminal's columns capped at 80, less a margin of 2,
// never under 50.
int help_width() { return std::max(std::min(display::console().width(), 80) - 2, 50); }

// The pieces a line may break between, as Python's textwrap cuts them: words,
// and within a word after a hyphen that joins two letters.
std::vector<std::string> wrap_chunks(const std::string& paragraph) {
  std::vector<std::string> chunks;
  std::istringstream split(paragraph);
  for (std::string word; split >> word;) {
    std::size_t start = 0;
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
      if (word[i] == '-' && std::isalpha(static_cast<unsigned char>(word[i - 1])) &&
          std::isalpha(static_cast<unsigned char>(word[i + 1]))) {
        chunks.push_back(word.substr(start, i + 1 - start));
        start = i + 1;
      }
    }
    chunks.push_back(word.substr(start) + " ");
  }
  return chunks;
}

// Click's wrap_text with preserve_paragraphs: each paragraph refilled to width,
// paragraphs apart by one blank line.
std::vector<std::string> wrap_paragraphs(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find("\n\n", at);
    std::string paragraph = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!lines.empty()) lines.emplace_back();
    std::string line;
    for (const auto& chunk : wrap_chunks(paragraph)) {
      bool joined = chunk.back() != ' ';  // a hyphen piece runs into the next one
      std::string bare = joined ? chunk : chunk.substr(0, chunk.size() - 1);
      if (!line.empty() && core::py_len(line) + core::py_len(bare) > width) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
        line.clear();
      }
      line += joined ? bare : bare + " ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  width = std::min<std::size_t>(width, 30);
  std::string out;
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    if (right.empty()) {
      out += "\n";
      continue;
    }
    if (left.size() > width) {
      out += "\n" + std::string(width + 4, ' ');
    } else {
      out += std::string(width - left.size() + 2, ' ');
    }
    // Click refills the help into what is left of the width; continuation
    // lines keep the column.
    const std::size_t first_col = width + 2;
    const std::size_t text_width = static_cast<std::size_t>(std::max<long>(help_width() - long(first_col) - 2, 10));
    std::vector<std::string> lines = wrap_paragraphs(right, text_width);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += lines[i].empty() ? "" : std::string(first_col + 2, ' ');
      out += lines[i] + "\n";
    }
    if (lines.empty()) out += "\n";
  }
  return out;
}

bool is_hidden(const CLI::App& app) { return app.get_group().empty(); }

// A command's line in its group's listing, as Click shortens it: the first
// paragraph up to its first sentence end, or cut at a word with "..." when it
// would pass the limit.
namespace {

// Words that end in a full stop without ending the sentence.
bool is_abbreviation(std::string_view word) {
  while (!word.empty() && word.front() == '(') word.remove_prefix(1);
  static constexpr std::string_view ABBREVIATIONS[] = {"e.g.", "i.e.", "incl.", "vs.", "cf.", "approx.", "esp.",
                                                       "resp."};
  const std::string lowered = core::py_lower(word);
  for (std::string_view abbreviation : ABBREVIATIONS)
    if (lowered == abbreviation) return true;
  return false;
}

// How many parentheses the first `count` words leave open.
int open_parentheses(const std::vector<std::string>& words, std::size_t count) {
  int open = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (char c : words[i]) open += c == '(' ? 1 : c == ')' ? -1 : 0;
  }
  return open;
}

}  // namespace

std::string short_help(const std::string& help, std::size_t limit) {
  std::string paragraph = help.substr(0, help.find("\n\n"));
  std::istringstream split(paragraph);
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  if (!words.empty() && words.front() == "\b") words.erase(words.begin());
  auto joined = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? " " : "") + words[i];
    return out;
  };
  std::size_t total = 0;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    total += words[i].size() + (i > 0 ? 1 : 0);
    if (total > limit) break;
    const bool sentence_end =
        words[i].back() == '.' && !is_abbreviation(words[i]) && open_parentheses(words, i + 1) <= 0;
    if (sentence_end) return joined(i + 1);
    if (total == limit && i + 1 != words.size()) break;
  }
  if (i == words.size()) return joined(words.size());
  total += 3;
  while (i > 0) {
    total -= words[i].size() + 1;
    if (total <= limit) break;
    --i;
  }
  // The cut never leaves a parenthesis open or an abbreviation as its last word.
  while (i > 0 && (open_parentheses(words, i) > 0 || is_abbreviation(words[i - 1]))) --i;
  return joined(i) + "...";
}

std::string usage_line(const CLI::App& app) {
  std::string line = "Usage: " + command_path(app) + " [OPTIONS]";
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    std::string name = opt->get_name(true, false);
    bool many = opt->get_items_expected_max() > 1;
    line += " " + (opt->get_required() ? name : "[" + name + "]") + (many ? "..." : "");
  }
  if (!app.get_subcommands([](const CLI::App* sub) { return !is_hidden(*sub); }).empty()) {
    line += " COMMAND [ARGS]...";
  }
  return line;
}

class ClickFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out = usage_line(*app) + "\n";
    std::string description = app->get_description();
    if (!description.empty()) {
      out += "\n";
      std::istringstream lines(description);
      for (std::string line; std::getline(lines, line);) out += line.empty() ? "\n" : "  " + line + "\n";
    }
    std::vector<std::pair<std::string, std::string>> options;
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional() || opt->get_group().empty()) continue;
      if (opt->get_name() == "--help") continue;
      std::string help = opt->get_description();
      // Options declared with a shown default say it, as Click's show_default does.
      if (!opt->get_default_str().empty()) help += (help.empty() ? "[default: " : "  [default: ") + opt->get_default_str() + "]";
      options.emplace_back(option_signature(*opt), help);
    }
    options.emplace_back("--help", "Show this message and exit.");
    out += "\nOptions:\n" + two_columns(options);
    std::vector<std::pair<std::string, std::string>> commands;
    std::vector<const CLI::App*> listed = app->get_subcommands([](const CLI::App* s) { return !is_hidden(*s); });
    // Commands are listed by name, as Click lists them.
    std::sort(listed.begin(), listed.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    std::size_t longest_name = 0;
    for (const CLI::App* sub : listed) longest_name = std::max(longest_name, sub->get_name().size());
    const std::size_t limit = static_cast<std::size_t>(std::max<long>(help_width() - 6 - long(longest_name), 0));
    for (const CLI::App* sub : listed) commands.emplace_back(sub->get_name(), short_help(sub->get_description(), limit));
    if (!commands.empty()) out += "\nCommands:\n" + two_columns(commands);
    return out;
  }
};

// The deepest command the parser reached: the context a usage error is reported in.
const CLI::App& deepest_parsed(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (sub->parsed()) return deepest_parsed(*sub);
  }
  return app;
}

const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->check_name(name) || display_name(*opt) == name || opt->get_name() == name) return opt;
  }
  return nullptr;
}

// Rewrites the parser's own messages in the wording of the help screens.
std::string usage_message(const CLI::ParseError& error, const CLI::App& context) {
  std::string message = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    std::string rest = message.substr(message.find(": ") + 2);
    std::istringstream words(rest);
    std::vector<std::string> extras;
    for (std::string w; words >> w;) extras.push_back(w);
    // The parser lists what it could not place last-first.
    std::reverse(extras.begin(), extras.end());
    for (const auto& word : extras) {
      if (word.size() > 1 && word[0] == '-') return "No such option: " + word.substr(0, word.find('='));
    }
    if (!extras.empty() && !context.get_subcommands({}).empty()) {
      return "No such command '" + extras.front() + "'.";
    }
    std::string joined;
    for (const auto& w : extras) joined += (joined.empty() ? "" : " ") + w;
    return std::string(extras.size() > 1 ? "Got unexpected extra arguments (" : "Got unexpected extra argument (") +
           joined + ")";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error)) {
    auto at = message.find(" is required");
    if (at != std::string::npos) {
      std::string name = message.substr(0, at);
      const CLI::Option* opt = find_option(context, name);
      if (opt && opt->get_positional()) return "Missing argument '" + display_name(*opt) + "'.";
      if (opt) return "Missing option '" + display_name(*opt) + "'.";
    }
    if (message.find("subcommand") != std::string::npos) return "Missing command.";
    return message;
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) || dynamic_cast<const CLI::ConversionError*>(&error)) {
    auto colon = message.find(": ");
    if (colon != std::string::npos) {
      std::string name = message.substr(0, colon);
      const CLI::Option* opt = find_option(context, name);
      return "Invalid value for '" + (opt ? display_name(*opt) : name) + "': " + message.substr(colon + 2);
    }
    return message;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    auto colon = message.find(':');
    std::string name = colon == std::string::npos ? "" : message.substr(0, colon);
    const CLI::Option* opt = find_option(context, name);
    if (opt && !opt->get_positional()) return "Option '" + display_name(*opt) + "' requires an argument.";
    return message;
  }
  return message;
}

// A usage error can stop the parser before it reached --json: the answer still
// follows the flag when it was given.
void answer_json_if_given(const CLI::App& context) {
  const CLI::Option* json = context.get_option_no_throw("--json");
  if (json && json->count() > 0) display::begin_json_answer();
}

void print_usage_error(std::ostream& err, const CLI::App& context, const std::string& message) {
  answer_json_if_given(context);
  err << usage_line(context) << "\n"
      << "Try '" << command_path(context) << " --help' for help.\n\nError: " << message << "\n";
  err.flush();
  display::note_json_error(core::escape_markup(message));
}

// A prompt or live view may have turned echo off: the terminal gets it back first.
// A run stopped between its questions gives back what it wrote.
extern "C" void on_interrupt(int) {
  core::restore_saved_terminal();
  core::give_back_open_record();
  _exit(INTERRUPT_EXIT_CODE);
}

}  // namespace

CLI::Validator integer() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        long long parsed = 0;
        if (parse_integer(value, parsed)) return {};
        return "'" + value + "' is not a valid integer.";
      },
      "INTEGER");
}

CLI::Validator int_range(long long low, long long high) {
  std::string range = std::to_string(low) + "<=x<=" + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& value) -> std::string {
        long long parsed = 0;
        if (!parse_integer(value, parsed)) return "'" + value + "' is not a valid integer range.";
        if (parsed < low || parsed > high) return value + " is not in the range " + range + ".";
        return {};
      },
      "INTEGER RANGE");
}

CLI::Validator positive_id(std::string what) {
  return CLI::Validator(
      [what](std::string& value) -> std::string {
        long long parsed = 0;
        if (parse_integer(value, parsed) && parsed >= 1) return {};
        return "'" + value + "' is not " + what + " (a whole number from 1).";
      },
      "INTEGER");
}

CLI::Validator choice(std::vector<std::string> choices, bool case_sensitive) {
  std::string type = "[";
  for (const auto& c : choices) type += (type.size() > 1 ? "|" : "") + c;
  type += "]";
  return CLI::Validator(
      [choices, case_sensitive](std::string& value) -> std::string {
        for (const auto& c : choices) {
          if (value == c || (!case_sensitive && lower_ascii(value) == lower_ascii(c))) {
            value = c;
            return {};
          }
        }
        return "'" + value + "' is not one of " + quoted_list(choices) + ".";
      },
      type);
}

CLI::Validator existing_directory() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(value, error);
        if (!std::filesystem::exists(status)) return "Directory " + core::py_repr(value) + " does not exist.";
        if (!std::filesystem::is_directory(status)) return "Directory " + core::py_repr(value) + " is a file.";
        return {};
      },
      "DIRECTORY");
}

CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help) {
  CLI::App* group = parent.add_subcommand(name, help);
  group->require_subcommand(0, 1);
  return group;
}

void run_default_when_bare(CLI::App& group, std::function<void()> run_default) {
  CLI::App* self = &group;
  group.callback([self, run_default = std::move(run_default)] {
    if (self->get_subcommands().empty()) run_default();
  });
}

void hide(CLI::App& command) { command.group(""); }
void hide(CLI::Option& option) { option.group(""); }

std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* up = app.get_parent(); up; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return path;
}

std::vector<std::string> command_paths(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::App* sub : app.get_subcommands({})) {
    std::string name = sub->get_name();
    out.push_back(name);
    for (const auto& below : command_paths(*sub)) out.push_back(name + " " + below);
  }
  return out;
}

namespace {

// A repeatable option takes exactly one value each time it is given, as Click's
// multiple=True options do: the value is kept as typed ("[edge]" stays a tag
// with brackets instead of being read as a list) and a following word is an
// argument, not a second value.
void one_value_per_occurrence(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_positional() || option->get_type_size_max() != 1) continue;
    if (option->get_expected_max() > 1) {
      option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    option->allow_extra_args(false);
  }
  for (CLI::App* sub : app.get_subcommands({})) one_value_per_occurrence(*sub);
}

// Every command that takes --json answers through the one JSON answer: reading
// the flag starts it, before the command's body runs, so whatever the body prints
// for people leaves standard output to the document.
void answer_json_when_asked(CLI::App& app) {
  if (CLI::Option* json = app.get_option_no_throw("--json")) {
    json->each([](const std::string&) { display::begin_json_answer(); });
  }
  for (CLI::App* sub : app.get_subcommands({})) answer_json_when_asked(*sub);
}

}  // namespace

namespace {

void prepare_root(CLI::App& root) {
  root.name("trelbo");
  root.formatter(std::make_shared<ClickFormatter>());
  root.set_help_flag("--help", "Show this message and exit.");
  root.set_version_flag("--version", version_line(), "Show the version and exit.");
  root.require_subcommand(0, 1);
}

}  // namespace

void build_listing_root(CLI::App& root, const CommandTable& table) {
  prepare_root(root);
  for (const CommandGroup& group : table.groups) root.add_subcommand(std::string(group.name), std::string(group.summary));
}

void build_root(CLI::App& root, const CommandTable& table) {
  prepare_root(root);
  for (const CommandGroup& group : table.groups) group.attach(root);
  one_value_per_occurrence(root);
  answer_json_when_asked(root);
}

namespace {

// The root with only the group the run's first argument names (all that run can
// reach), else with every group.
void build_root_for(CLI::App& root, const CommandTable& table, std::string_view first_argument) {
  for (const CommandGroup& group : table.groups) {
    if (group.name != first_argument) continue;
    prepare_root(root);
    group.attach(root);
    one_value_per_occurrence(root);
    answer_json_when_asked(root);
    return;
  }
  build_root(root, table);
}

}  // namespace

namespace {

int run_parsed(CLI::App& root, int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    root.parse(argc, argv);
    if (argc < 2) {
      out << root.help();
      return 0;
    }
  } catch (const CLI::CallForHelp&) {
    out << deepest_parsed(root).help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App& context = deepest_parsed(root);
    print_usage_error(err, context, usage_message(e, context));
    return USAGE_EXIT_CODE;
  } catch (const BadParameter& e) {
    std::string message = e.param.empty() ? std::string("Invalid value: ") + e.what()
                                          : "Invalid value for '" + e.param + "': " + e.what();
    print_usage_error(err, deepest_parsed(root), message);
    return USAGE_EXIT_CODE;
  } catch (const UsageError& e) {
    print_usage_error(err, deepest_parsed(root), e.what());
    return USAGE_EXIT_CODE;
  } catch (const Exit& e) {
    out.flush();
    return e.code;
  } catch (const Failure& e) {
    out.flush();
    err << "Error: " << core::strip_control(e.what()) << "\n";
    display::note_json_error(core::escape_markup(core::strip_control(e.what())));
    return 1;
  } catch (const std::exception& e) {
    // A failure no command body caught: say what it was instead of aborting.
    out.flush();
    err << "Error: " << e.what() << "\n";
    display::note_json_error(core::escape_markup(core::strip_control(e.what())));
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace

int run_app(CLI::App& root, int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const int exit_code = run_parsed(root, argc, argv, out, err);
  return display::finish_json_answer(exit_code);
}

int main_entry(int argc, char** argv, const CommandTable& table) {
  // The version line needs no command tree at all.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << version_line() << "\n";
    return 0;
  }
  std::signal(SIGINT, on_interrupt);
  mark_trelbo_program();
  for (const FastPath fast_path : table.fast_paths) fast_path(argc, argv);  // ends the process when it ran its hook
  CLI::App root{"trelbo connects your repositories, your coding agents and your team's platform."};
  // A hook runs one command: attaching every group would cost most of its start-up.
  // The root listing needs only each group's name and summary.
  const bool root_listing = argc == 1 || (argc == 2 && std::string_view(argv[1]) == "--help");
  if (root_listing) build_listing_root(root, table);
  else build_root_for(root, table, argc >= 2 ? std::string_view(argv[1]) : std::string_view());
  return run_app(root, argc, argv, std::cout, std::cerr);
}

}  // namespace trelbo::cli
