#pragma once
// The human view of one agent session behind `trelbo session show`: the identity
// line, the context window and its static-prefix makeup, the tool histogram, the
// files written, the commits shipped, the staged impact and the process timeline.
//
// Everything here takes the record the command already gathered (the map form of
// SessionShowData) and only lays it out; nothing reads a file. Every value taken
// from the record (transcript text, paths, slugs, summaries, evidence) goes into
// the console's markup escaped, so a bracketed word in it prints as written and
// control characters never reach the terminal.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "display/output.hpp"

namespace trelbo::display::session_panel {

using core::Json;

// How many rows of each panel are shown, and how long one clipped value may get.
inline constexpr std::size_t MAX_MILESTONES_SHOWN = 12;  // the most recent ones
inline constexpr std::size_t MAX_EVIDENCE_VALUE = 40;
inline constexpr std::size_t MAX_FILES_SHOWN = 5;
inline constexpr std::size_t MAX_COMMITS_SHOWN = 8;
inline constexpr std::size_t MAX_ELEMENTS_SHOWN = 6;
inline constexpr std::size_t MAX_SUMMARY = 72;

// Why a view is unavailable -> the hint printed in its place, in this order:
// no-agent, unsupported, store-missing, session-missing, store-busy, parse-error,
// session-too-large.
const std::vector<std::pair<std::string, std::string>>& unavailable_hints();
// The hint of a reason, or nullopt for a reason without one.
std::optional<std::string> hint_for(std::string_view reason);

// One column of a view table: its header and the renderer's column options.
struct ColumnSpec {
  std::string header;
  ColumnOptions options = {};
};

// An empty table in the view's house style: a header row in bold cyan, one
// character of padding left and right; one column per entry of `columns`, in order.
Table new_table(const std::vector<ColumnSpec>& columns);

// The first line of the stripped text, cut to `limit` characters (code points)
// with "…" added when it is longer; the empty text for an absent or blank one.
std::string clip(std::optional<std::string_view> text, std::size_t limit);
// value as a whole percentage of total ("25%", halves to even, no cap at 100), or
// "—" when total is zero or absent.
std::string share(long long value, std::optional<long long> total);

// The tool histogram of a trace (busiest first, ties in trace order), or nullopt
// for an empty trace.
std::optional<Table> tools_table(const Json& trace);
// The static-prefix makeup by category with a closing total row, or nullopt when
// the makeup has no rows.
std::optional<Table> makeup_table(const Json& makeup);

// One line per milestone, the last MAX_MILESTONES_SHOWN of them, oldest first.
std::vector<std::string> milestone_lines(const Json& milestones);
// An evidence map as "key=value · key=value", each value clipped to
// MAX_EVIDENCE_VALUE (as markup: keys and values escaped); "" for an empty or
// non-map evidence.
std::string format_evidence(const Json& evidence);

// The panels, each printing nothing for an empty input.
void render_process(const Json& facts, const Json& process, Console& target = console());
void render_files(const Json& facts, Console& target = console());
void render_shipped(const Json& shipped, Console& target = console());
void render_impact(const Json& impact, Console& target = console());
void render_context(const Json& data, const Json& facts, Console& target = console());

// The whole view of a gathered record (SessionShowData's map form), or the one
// line saying why there is none.
void render_session_panel(const Json& data, Console& target = console());

}  // namespace trelbo::display::session_panel
