/*
 * Turns one session's JSON into terminal text, section by section, and writes it to the Console it
 * is given. render_session_panel is the entry point: it either prints a reason why no view exists
 * and stops, or prints a heading and passes parts of the same JSON to the section renderers in a
 * fixed order. Small readers such as count_of, given_text and list_or_empty replace values of an
 * unexpected type with a default, so most sections shrink or vanish when their data is absent.
 * Text taken from the JSON goes through core::escape_markup before it is joined to the tags
 * written here, and cutting or padding comes before that escape. No state is kept between calls
 * apart from constant function-local statics.
 */
#include "display/session_panel.hpp"

#include <algorithm>
#include <cmath>

#include "core/json_member.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"

namespace trelbo::display::session_panel {

namespace {

using core::map_or_empty;
using core::member;

constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view EM_DASH = "\u2014";
// Column width that milestone_lines pads each kind to, so the evidence after it lines up from row
// to row.
constexpr std::size_t KIND_WIDTH = 14;
constexpr std::size_t SHA_SHOWN = 7;

// A count as the panels read it: an integer as it is, a float cut toward zero,
// anything else (absent included) 0.
long long count_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Casting a double outside the range of long long is undefined, so NaN, infinities and
    // magnitudes above 9.2e18, just under 2^63, become 0 first. Within range the fraction is
    // dropped: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return 0;
    return static_cast<long long>(std::trunc(number));
  }
  return 0;
}

// The text of a value that counts as absent when null or empty.
std::optional<std::string> given_text(const Json& value) {
  if (!core::py_truthy(value)) return std::nullopt;
  return core::py_str(value);
}

// Returns a reference either to the argument or to one shared empty array, so nothing is copied
// and callers can loop without a type test. The argument must outlive the reference, so do not
// pass a temporary.
const Json& list_or_empty(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// The number of staged files an element's value records.
std::size_t size_of(const Json& value) {
  // The type test matters because size() on a JSON number or string is 1, which would count a
  // scalar as one file.
  return value.is_array() || value.is_object() ? value.size() : 0;
}

std::string plural(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// The result must end with "[/dim]": render_files inserts more text just before that closing tag.
std::string more_line(std::size_t hidden, std::string_view noun = "") {
  return "  [dim]" + std::string(ELLIPSIS) + " and " + std::to_string(hidden) + " more" +
         (noun.empty() ? "" : " " + std::string(noun)) + "[/dim]";
}

// "MM-DD HH:MM" of a stored UTC timestamp of the usual form, else the text whole.
std::string when_of(const Json& ts) {
  const std::string text = given_text(ts).value_or("");
  // Only the length decides whether the text is sliced. "2030-05-06T07:08:09Z" gives "05-06
  // 07:08"; a shorter text is shown whole, and an empty one as "?".
  if (core::py_len(text) >= 16) return core::py_slice(text, 5, 10) + " " + core::py_slice(text, 11, 16);
  return text.empty() ? "?" : text;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& unavailable_hints() {
  static const std::vector<std::pair<std::string, std::string>> hints = {
      {"no-agent", "No coding agent detected \u2014 run this from inside an agent session."},
      {"unsupported", "session transcripts are not parsed for this agent"},
      {"store-missing", "no session store for this workspace"},
      {"session-missing", "no session found for this workspace"},
      {"store-busy", "the agent is writing to its session store \u2014 try again in a moment"},
      {"parse-error", "the session transcript could not be parsed"},
      {"session-too-large", "the session transcript is larger than 50 MB"},
  };
  return hints;
}

// The match is exact. An unknown reason gives nullopt, which lets render_session_panel fall back
// to the raw reason text.
std::optional<std::string> hint_for(std::string_view reason) {
  for (const auto& [key, hint] : unavailable_hints()) {
    if (key == reason) return hint;
  }
  return std::nullopt;
}

// Gives the tools and makeup tables one look. Only header_style differs from the Table defaults;
// the other settings repeat them.
Table new_table(const std::vector<ColumnSpec>& columns) {
  Table table;
  table.show_header = true;
  table.header_style = "bold cyan";
  table.padding_left = 1;
  table.padding_right = 1;
  for (const ColumnSpec& column : columns) table.add_column(column.header, column.options);
  return table;
}

// Strips first, so leading blank lines cannot make the first line empty, then keeps that line
// alone. With limit 5, "abcdefg" becomes "abcde…", so a cut result is one character longer than
// the limit. Later lines are dropped without an ellipsis. The result is not escaped: callers
// escape it afterwards, because cutting escaped text could split an escape.
std::string clip(std::optional<std::string_view> text, std::size_t limit) {
  const std::string stripped = core::py_strip(text.value_or(""));
  if (stripped.empty()) return {};
  const std::vector<std::string> lines = core::py_splitlines(stripped);
  const std::string line = lines.empty() ? std::string() : lines.front();
  if (core::py_len(line) <= limit) return line;
  return core::py_prefix(line, limit) + std::string(ELLIPSIS);
}

// A missing or zero total gives a dash, which also avoids dividing by zero. Halves round to the
// even number: 1 of 8 is 12.5 and shows 12%, 3 of 8 is 37.5 and shows 38%. Each share is rounded
// alone, so a column need not add up to 100: three equal shares show 33% each.
std::string share(long long value, std::optional<long long> total) {
  if (!total || *total == 0) return std::string(EM_DASH);
  const double percent = 100.0 * static_cast<double>(value) / static_cast<double>(*total);
  return std::to_string(static_cast<long long>(core::round_half_even(percent))) + "%";
}

// Returns nullopt for anything but a non-empty array, so the caller can leave out the heading too.
// The total is summed in a first pass because each row's share needs it.
std::optional<Table> tools_table(const Json& trace) {
  if (!trace.is_array() || trace.empty()) return std::nullopt;
  // Pointers into trace, so sorting moves no JSON values; they are valid only while trace is alive
  // and unchanged.
  std::vector<const Json*> rows;
  long long total = 0;
  for (const Json& row : trace) {
    rows.push_back(&row);
    total += count_of(member(row, "count"));
  }
  // Highest count first. The stable sort keeps tools with equal counts in the order of the trace,
  // so the output is repeatable.
  std::stable_sort(rows.begin(), rows.end(), [](const Json* a, const Json* b) {
    return count_of(member(*a, "count")) > count_of(member(*b, "count"));
  });
  Table table = new_table({{"Tool", {.style = "bold"}},
                           {"Calls", {.justify = Justify::right}},
                           {"Share", {.justify = Justify::right}}});
  for (const Json* row : rows) {
    const long long count = count_of(member(*row, "count"));
    table.add_row({core::escape_markup(given_text(member(*row, "tool")).value_or("?")), core::group_thousands(count),
                   share(count, total)});
  }
  return table;
}

// Rows stay in the order given, unlike those of tools_table. A nullopt result makes render_context
// print its fallback line instead.
std::optional<Table> makeup_table(const Json& makeup) {
  const Json& rows = list_or_empty(member(makeup, "rows"));
  if (rows.empty()) return std::nullopt;
  long long total = 0;
  for (const Json& row : rows) total += count_of(member(row, "tokens"));
  Table table = new_table({{"Category", {.style = "bold"}},
                           {"Tokens", {.justify = Justify::right}},
                           {"Share", {.justify = Justify::right}},
                           {"Confidence", {}}});
  for (const Json& row : rows) {
    std::string category = core::py_str(member(row, "label"));
    // Only null hides the count, so a zero is still shown: label "Files" with count 0 reads "Files
    // (0)".
    if (const Json& count = member(row, "count"); !count.is_null()) category += " (" + core::py_str(count) + ")";
    const long long tokens = count_of(member(row, "tokens"));
    table.add_row({core::escape_markup(category), core::group_thousands(tokens), share(tokens, total),
                   core::escape_markup(given_text(member(row, "confidence")).value_or(""))});
  }
  table.add_row({"[dim]static prefix[/dim]", "[bold]" + core::group_thousands(total) + "[/bold]", "", ""});
  return table;
}

// Joins the pairs as "a=1 · b=2". Values are clipped before they are escaped; keys are escaped but
// shown at full length. An empty result tells milestone_lines to add nothing.
std::string format_evidence(const Json& evidence) {
  if (!evidence.is_object() || evidence.empty()) return {};
  std::vector<std::string> entries;
  for (const auto& item : evidence.items()) {
    entries.push_back(core::escape_markup(item.key()) + "=" + core::escape_markup(clip(core::py_str(item.value()), MAX_EVIDENCE_VALUE)));
  }
  return core::join(entries, " \u00b7 ");
}

std::vector<std::string> milestone_lines(const Json& milestones) {
  const Json& rows = list_or_empty(milestones);
  // Keeps the last rows, so the start index is the surplus over the limit. The comparison comes
  // first because an unsigned subtraction would wrap to a huge index on a short list.
  const std::size_t first = rows.size() > MAX_MILESTONES_SHOWN ? rows.size() - MAX_MILESTONES_SHOWN : 0;
  std::vector<std::string> lines;
  for (std::size_t i = first; i < rows.size(); ++i) {
    const Json& row = rows[i];
    // The kind is padded before it is escaped, so backslashes added by the escape do not use up
    // column width.
    std::string line = "  [dim]" + core::escape_markup(when_of(member(row, "ts"))) + "[/dim]  " +
                       core::escape_markup(pad_right(given_text(member(row, "kind")).value_or("?"), KIND_WIDTH));
    if (const std::string evidence = format_evidence(member(row, "evidence")); !evidence.empty()) {
      line += " [dim]" + evidence + "[/dim]";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Steps and the change section are independent: either one is enough for the heading, and steps
// alone end before the change line.
void render_process(const Json& facts, const Json& process, Console& target) {
  const Json& steps = list_or_empty(member(facts, "steps"));
  const Json& section = map_or_empty(process);
  if (steps.empty() && section.empty()) return;
  target.print("\n[bold]Process[/bold]");
  for (const Json& step : steps) {
    const Json& text = member(step, "text");
    target.print("  " + (text.is_null() ? std::string() : core::escape_markup(core::py_str(text))));
  }
  if (section.empty()) return;
  target.print("  [dim]change:[/dim] " + core::escape_markup(core::py_str(member(section, "slug"))));
  const Json& milestones = list_or_empty(member(section, "milestones"));
  // Uses the same limit as milestone_lines, so this number is exactly how many rows that function
  // skips. It is printed first because the hidden rows come before the shown ones.
  if (milestones.size() > MAX_MILESTONES_SHOWN) {
    target.print("  [dim]" + std::string(ELLIPSIS) + " " + std::to_string(milestones.size() - MAX_MILESTONES_SHOWN) +
                 " earlier " + std::string(EM_DASH) + " see `trelbo ledger show`[/dim]");
  }
  // These lines are finished markup with their values already escaped; escaping them again would
  // print the tags as text.
  for (const std::string& line : milestone_lines(milestones)) target.print(line);
}

void render_files(const Json& facts, Console& target) {
  const Json& files = list_or_empty(member(facts, "written_files"));
  if (files.empty()) return;
  target.print("\n[bold]Files written[/bold] [dim](via file tools " + std::string(EM_DASH) +
               " shell edits are not counted)[/dim]");
  for (std::size_t i = 0; i < files.size() && i < MAX_FILES_SHOWN; ++i) {
    const Json& change = member(files[i], "change");
    const Json& path = member(files[i], "path");
    target.print("  [dim]" + core::escape_markup(change.is_null() ? "?" : core::py_str(change)) + "[/dim]  " +
                 core::escape_markup(path.is_null() ? "?" : core::py_str(path)));
  }
  // The list may be capped: the hidden count is of every path written, and the cap
  // is named where the list stops short of them.
  const Json& total_value = member(facts, "written_files_total");
  // The sign is checked before the unsigned read, as a negative number would turn into a huge one.
  // Taking the larger value ignores a recorded total that is smaller than the list itself.
  const std::size_t total = total_value.is_number_integer() && total_value.get<long long>() > 0
                                ? std::max(files.size(), total_value.get<std::size_t>())
                                : files.size();
  if (total <= MAX_FILES_SHOWN) return;
  // Subtracts the rows really printed. If the limit were 10, a list of 30 with a total of 45 would
  // give "35 more" and the note that the list keeps the first 30.
  std::string line = more_line(total - std::min(files.size(), MAX_FILES_SHOWN));
  if (total > files.size()) {
    // Inserted in front of the closing tag so that the note is dimmed along with the rest of the
    // line.
    line.insert(line.size() - std::string_view("[/dim]").size(),
                " (the list keeps the first " + std::to_string(files.size()) + ")");
  }
  target.print(line);
}

void render_shipped(const Json& shipped, Console& target) {
  const Json& items = list_or_empty(shipped);
  if (items.empty()) return;
  target.print("\n[bold]Shipped[/bold] [dim]" + plural(items.size(), "commit") + "[/dim]");
  for (std::size_t i = 0; i < items.size() && i < MAX_COMMITS_SHOWN; ++i) {
    const Json& item = items[i];
    const std::string sha = core::py_prefix(given_text(member(item, "sha")).value_or(""), SHA_SHOWN);
    std::string tag;
    // The tag carries its own leading space, so a commit without a slug leaves no gap.
    if (const auto slug = given_text(member(item, "slug"))) tag = " [dim]" + core::escape_markup(*slug) + "[/dim]";
    const std::string summary = clip(given_text(member(item, "summary")).value_or(""), MAX_SUMMARY);
    target.print("  [bold]" + core::escape_markup(sha) + "[/bold]" + tag + "  " + core::escape_markup(summary));
  }
  if (items.size() > MAX_COMMITS_SHOWN) target.print(more_line(items.size() - MAX_COMMITS_SHOWN));
}

// An empty or non-object impact prints nothing, but any other one prints the heading, even with "0
// files".
void render_impact(const Json& impact, Console& target) {
  if (!impact.is_object() || impact.empty()) return;
  const Json& staged = list_or_empty(member(impact, "staged_files"));
  target.print("\n[bold]Staged impact[/bold] [dim]" + plural(staged.size(), "file") + "[/dim]");
  const Json& elements = map_or_empty(member(impact, "affected_elements"));
  std::size_t shown = 0;
  for (const auto& item : elements.items()) {
    // The counter is compared before it is raised, so exactly MAX_ELEMENTS_SHOWN elements are
    // printed before the loop stops.
    if (shown++ == MAX_ELEMENTS_SHOWN) break;
    target.print("  [dim]element[/dim] " + core::escape_markup(item.key()) + " [dim](" + std::to_string(size_of(item.value())) +
                 ")[/dim]");
  }
  if (elements.size() > MAX_ELEMENTS_SHOWN) target.print(more_line(elements.size() - MAX_ELEMENTS_SHOWN, "elements"));
  const Json& rules = map_or_empty(member(impact, "applicable_rules"));
  if (!rules.empty()) target.print("  [dim]rules in play:[/dim] " + std::to_string(rules.size()));
  // Without a map nothing can be placed: say how to get one.
  const Json& unmapped = list_or_empty(member(impact, "unmapped_files"));
  // Anything other than JSON true counts as having no map, so the hint also appears when has_map
  // is of another type.
  if (!unmapped.empty() && member(impact, "has_map") != true) {
    target.print("  [dim]" + std::to_string(unmapped.size()) + " file(s) not mapped " + std::string(EM_DASH) +
                 " run `trelbo sync` for a blast radius[/dim]");
  }
}

void render_context(const Json& data, const Json& facts, Console& target) {
  const Json& window_map = map_or_empty(member(facts, "context_window"));
  const long long used = count_of(member(window_map, "used"));
  const long long window = count_of(member(window_map, "window"));
  std::string occupancy = "occupancy unknown";
  // Both numbers are needed for a percentage: 50000 used of 200000 gives 25%. With no window size
  // only the used count is shown, and a used count of 0 reads as unknown even when the window is
  // known.
  if (used != 0 && window != 0) {
    occupancy = core::group_thousands(used) + " / " + core::group_thousands(window) + " used (" + share(used, window) +
                ")";
  } else if (used != 0) {
    occupancy = core::group_thousands(used) + " used";
  }
  target.print("\n[bold]Context[/bold]  [dim]" + occupancy + "[/dim]");
  if (const std::optional<Table> table = makeup_table(member(facts, "prefix_makeup"))) {
    target.print(*table);
    return;
  }
  target.print("  [dim]no static-prefix anchor for " + core::escape_markup(core::py_str(member(data, "agent"))) + " " +
               std::string(EM_DASH) + " breakdown unavailable[/dim]");
}

// Only JSON true in "available" opens the full view. Otherwise the message is the known hint, else
// the raw reason, else "unknown", and it names the agent when there is one.
void render_session_panel(const Json& data, Console& target) {
  if (member(data, "available") != true) {
    const std::string reason = given_text(member(data, "reason")).value_or("");
    const std::string hint = hint_for(reason).value_or(reason.empty() ? "unknown" : reason);
    if (const auto agent = given_text(member(data, "agent"))) {
      target.print("Session view is not available for " + core::escape_markup(*agent) + ": " + core::escape_markup(hint));
    } else {
      target.print(core::escape_markup(hint));
    }
    return;
  }
  command_header("session show", target);
  const Json& facts = map_or_empty(member(data, "facts"));
  target.print("[bold]" + core::escape_markup(core::py_str(member(data, "agent"))) + "[/bold] " + std::string(GLINT) + " " +
               core::escape_markup(core::py_str(member(data, "session_id"))) + " [dim](" +
               core::escape_markup(core::py_str(member(data, "session_source"))) + ")[/dim]");
  render_context(data, facts, target);
  // The table is built before its heading is printed, so an empty trace leaves no lone "Tools"
  // title.
  if (const std::optional<Table> tools = tools_table(member(facts, "trace"))) {
    target.print("\n[bold]Tools[/bold]");
    target.print(*tools);
  }
  render_files(facts, target);
  render_shipped(member(data, "shipped"), target);
  render_impact(member(data, "impact"), target);
  render_process(facts, member(data, "process"), target);
}

}  // namespace trelbo::display::session_panel
