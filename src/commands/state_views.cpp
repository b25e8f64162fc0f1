#include "commands/state_views.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/socket_client.hpp"
#include "config/local_config.hpp"
#include "config/settings.hpp"
#include "cli.hpp"
#include "commands/change_paths.hpp"
#include "commands/cockpit_contract.hpp"
#include "commands/display_helpers.hpp"
#include "commands/state_impact.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/clock.hpp"
#include "core/process.hpp"
#include "core/repo_root.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "core/yaml.hpp"
#include "display/output.hpp"
#include "mcp_server/server.hpp"
#include "paths.hpp"
#include "protocol/http_client.hpp"
#include "services/context_store.hpp"
#include "services/map_index.hpp"
#include "services/shared.hpp"
#include "utils/state_delta.hpp"

namespace trelbo::commands {

namespace fs = std::filesystem;
namespace wd = services::watch_data;
using core::Json;

void register_mcp_impact_tool() {
  mcp_server::mcp().set_handler("get_impact", [](const Json& arguments) {
    const std::optional<fs::path> root = core::find_repo_root();
    if (!root) return mcp_server::ToolResult{"not inside a git repository", true};
    // Agents name files relative to the root or absolute; the map keys are relative.
    std::vector<std::string> files;
    for (const Json& file : arguments.at("files")) {
      files.push_back(_normalize_filepath(file.get<std::string>(), *root));
    }
    const wd::Impact impact = wd::impact_for_files(*root, files);
    return mcp_server::ToolResult{core::dumps_indented(impact.to_json(), 2, false, false)};
  });
}

// --- Cached documents -----------------------------------------------------------------

namespace {

// Ends the run for a missing or broken map, naming the remedy.
[[noreturn]] void exit_for_map(const fs::path& map_path) {
  std::cerr << (core::exists(map_path)
                    ? "Error: trelbomap at " + map_path.string() +
                          " is corrupt or unparseable.\nRun 'trelbo sync' to regenerate the cache.\n"
                    : "Error: trelbomap not found at " + map_path.string() + "\n" +
                          cache_fill_remedy(core::find_repo_root().value_or(fs::current_path()), false) + "\n");
  std::cerr.flush();
  throw cli::Exit{1};
}

}  // namespace

LoadedCache load_map_or_exit(const fs::path& cache_dir, const CacheNeeds& needs) {
  namespace map_index = services::map_index;
  const fs::path map_path = cache_dir / "trelbomap.yaml";
  LoadedCache cache;
  // The file index kept beside the map spares parsing the map again (or, while
  // its stamp holds, reading it) while it is unchanged; views that show the map's
  // entries read the map itself.
  std::optional<map_index::IndexedMap> indexed;
  if (!needs.map_document) indexed = map_index::read_index_if_unchanged(map_path);
  if (!indexed) {
    const std::optional<map_index::MapText> text = map_index::read_map(map_path);
    if (!text) exit_for_map(map_path);
    if (!needs.map_document) indexed = map_index::read_index_for(map_path, *text);
    if (!indexed) {
      std::optional<Json> map = wd::yaml_mapping_of(text->text);
      if (!map) exit_for_map(map_path);
      cache.file_to_elements = wd::build_file_to_elements(*map);
      map_index::write_index(map_path, text->text, *map, cache.file_to_elements, text->settled_stamp);
      if (needs.map_document) cache.map = std::move(map);
    }
  }
  if (indexed) cache.file_to_elements = std::move(indexed->files);
  std::optional<Json> rules = wd::load_yaml_safe(cache_dir / "trelborules.yaml");
  cache.has_rules = rules.has_value();
  if (needs.state) cache.state_data = wd::load_yaml_safe(cache_dir / "trelbostate.yaml");
  if (rules && !rules->empty()) {
    if (needs.rules_index) {
      cache.file_to_rules = wd::build_file_to_rules(*rules, cache.file_to_elements);
    } else {
      cache.rules = std::move(rules);
    }
  }
  return cache;
}

void index_rules_for(LoadedCache& cache, const std::vector<std::string>& paths) {
  if (!cache.rules) return;
  cache.file_to_rules = wd::build_file_to_rules_for(*cache.rules, cache.file_to_elements, paths);
  cache.rules.reset();
}

namespace {

// The map for the entry and category views: nothing when it is missing, empty or no
// mapping; a warning first when it is not YAML.
std::optional<Json> load_map_data(const std::optional<fs::path>& cache_dir) {
  if (!cache_dir) return std::nullopt;
  const fs::path map_path = *cache_dir / "trelbomap.yaml";
  if (!core::exists(map_path)) return std::nullopt;
  const std::optional<std::string> text = core::read_file(map_path);
  if (!text) return std::nullopt;
  try {
    Json document = core::yaml_load(*text);
    if (document.is_object() && !document.empty()) return document;
  } catch (const std::exception&) {
    display::warning("Map cache is corrupt. Run [bold]trelbo sync[/bold] to refresh.");
  }
  return std::nullopt;
}

display::SectionOptions green_section() { return {.color = "green", .is_markdown = false, .markup = true}; }

// --- state show: system context --------------------------------------------------------

std::optional<std::string> extract_system_name(const fs::path& cache_dir) {
  const std::optional<std::string> text = core::read_file(cache_dir / "system-context.md");
  if (!text) return std::nullopt;
  for (const std::string& line : core::py_splitlines(core::universal_newlines(*text))) {
    if (core::starts_with(line, "# System: ")) return core::py_strip(std::string_view(line).substr(10));
  }
  return std::nullopt;
}

void show_system_context(const fs::path& cache_dir) {
  const fs::path context_path = cache_dir / "system-context.md";
  if (!core::exists(context_path)) {
    display::info("No system context cached. This project may not be part of a system.");
    display::info("Run [bold]trelbo sync[/bold] to fetch system context.");
    return;
  }
  const std::optional<std::string> read = core::read_file(context_path);
  if (!read) {
    display::error("Failed to read system context cache.");
    throw cli::Exit{1};
  }
  const std::string context = core::universal_newlines(*read);
  if (core::py_strip(context).empty()) {
    display::info("System context cache is empty. Run [bold]trelbo sync[/bold] to refresh.");
    return;
  }
  std::string document = context;
  if (const std::optional<std::string> mappings = core::read_file(cache_dir / "system-mappings.yaml")) {
    const std::string stripped = core::py_strip(core::universal_newlines(*mappings));
    if (!stripped.empty()) {
      document = core::py_rstrip(context) + "\n\n## Cross-Project Mappings\n\n```yaml\n" + stripped + "\n```\n";
    }
  }
  display::markdown(document);
}

// --- state show: overview ---------------------------------------------------------------

std::string meta_field(const Json& meta, const char* key) {
  const Json* value = core::find(meta, key);
  return value ? escaped_text(*value) : "?";
}

std::string count_line(const std::string& key, std::size_t count, const char* one, const char* many) {
  return "  [bold]" + core::escape_markup(key) + "[/bold] (" + std::to_string(count) + " " + (count == 1 ? one : many) +
         ")";
}

void show_overview(const Json& data, const std::optional<fs::path>& cache_dir) {
  const Json* meta_value = core::find(data, "metadata");
  // A metadata value that is no mapping shows as unknown fields, not a crash.
  const Json meta = meta_value && meta_value->is_object() ? *meta_value : Json::object();
  const Json* commit = core::find(meta, "commit_sha");
  const std::string commit_text = commit ? core::escape_markup(core::py_prefix(core::py_str(*commit), 8)) : "?";
  std::vector<std::string> lines = {"[bold]Version[/bold]: " + meta_field(meta, "version") +
                                        "  [bold]Serial[/bold]: " + meta_field(meta, "serial") +
                                        "  [bold]Commit[/bold]: " + commit_text,
                                    ""};
  for (const auto& [key, value] : data.items()) {
    if (key == "metadata") continue;
    if (value.is_object() && key == "data_model") {
      const Json* entities = core::find(value, "entities");
      const std::size_t count = entities && entities->is_structured() ? entities->size() : 0;
      lines.push_back(count_line(key, count, "entity", "entities"));
    } else if (value.is_structured()) {
      lines.push_back(count_line(key, value.size(), "entry", "entries"));
    } else {
      lines.push_back("  [bold]" + core::escape_markup(key) + "[/bold]");
    }
  }
  if (cache_dir) {
    const std::optional<std::string> system = extract_system_name(*cache_dir);
    if (system && !system->empty()) {
      lines.emplace_back();
      lines.push_back("[dim]Part of system:[/dim] [bold]" + core::escape_markup(*system) + "[/bold]");
      lines.push_back("[dim]Run [bold]trelbo state show --system[/bold] for cross-project context.[/dim]");
    }
  }
  display::section_display("Project State", core::join(lines, "\n"), green_section());
}

// --- state show: category ----------------------------------------------------------------

void show_category(const Json& data, const std::string& category, bool verbose, const fs::path& cache_dir) {
  const Json* value = core::find(data, category);
  if (!value || value->is_null()) {
    std::vector<std::string> available;
    // A category without a value is absent, and so not offered either.
    for (const auto& [key, entry] : data.items()) {
      if (key != "metadata" && !entry.is_null()) available.push_back(core::escape_markup(key));
    }
    display::error("Unknown category: " + core::escape_markup(category));
    display::info("Available categories: " + core::join(available, ", "));
    throw cli::Exit{1};
  }
  const std::optional<Json> map_data = verbose ? load_map_data(cache_dir) : std::nullopt;
  const Json* metadata = core::find(data, "metadata");
  Json subset = Json::object({{"metadata", metadata ? *metadata : Json::object()}});
  if (category != "metadata") subset[category] = *value;
  display::section_display("State: " + core::escape_markup(category),
                           format_declarative_state(subset, map_data, !verbose), green_section());
}

// A category the view cannot show fails the command, as the plain view does; the
// record says why.
[[noreturn]] void unavailable_category(const std::string& category, const char* reason) {
  emit(StateCategoryData({{"available", false}, {"category", category}, {"reason", reason}}));
  throw cli::Exit{1};
}

void show_category_json(const std::string& category) {
  const fs::path root = core::get_repo_root();
  services::context_store::StateCategory read = services::context_store::read_state_category(root, category);
  if (!read.cache_present) {
    using services::context_store::HydrateOutcome;
    HydrateOutcome outcome = HydrateOutcome::missing;
    try {
      // A cockpit polls this record: a slow platform gets the hook's short budget,
      // not the full request time-out.
      const protocol::NetworkBudget budget(protocol::HOOK_NETWORK_BUDGET);
      outcome = services::context_store::hydrate_declarative_document(root, "trelbostate");
    } catch (const std::exception&) {
      // No analysis to show either way; the record says so.
    }
    if (outcome == HydrateOutcome::fetched) read = services::context_store::read_state_category(root, category);
    if (outcome == HydrateOutcome::unreachable) unavailable_category(category, "unreachable");
  }
  if (!read.cache_present) unavailable_category(category, "no_analysis");
  // A scalar has no place in the record's data: it is no category the cockpit can
  // show, so it reads as unknown rather than failing the one line. A value that is
  // there is still shown by the plain view, which succeeds; an absent one fails it.
  if (!read.value.is_structured()) {
    if (read.value.is_null()) unavailable_category(category, "unknown_category");
    emit(StateCategoryData({{"available", false}, {"category", category}, {"reason", "unknown_category"}}));
    return;
  }
  emit(StateCategoryData({{"available", true}, {"category", category}, {"data", read.value}}));
}

// --- state show: entry -------------------------------------------------------------------

void append_map_evidence(std::vector<std::string>& lines, const Json& map_data, const std::string& entry_path) {
  std::vector<std::string> keys;
  for (const auto& [key, unused] : map_data.items()) {
    if (key != "metadata" && (key == entry_path || core::starts_with(key, entry_path + "."))) keys.push_back(key);
  }
  lines.emplace_back();
  if (keys.empty()) {
    lines.push_back("[dim]No file evidence in map for this entry.[/dim]");
    return;
  }
  lines.push_back("[bold]evidence[/bold]");
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (key != entry_path) lines.push_back("  [bold]" + core::escape_markup(key) + "[/bold]");
    const Json* files = core::find(map_data, key);
    if (!files || !files->is_array()) continue;
    for (const Json& file : *files) lines.push_back("    " + format_file_entry(file));
  }
}

void show_entry(const Json& data, const std::string& entry_path, bool verbose, const fs::path& cache_dir) {
  const Json* value = wd::resolve_dot_path(data, entry_path);
  if (!value) {
    display::error("Entry not found: " + core::escape_markup(entry_path));
    display::info("Use [bold]trelbo state show[/bold] to see available top-level keys.");
    throw cli::Exit{1};
  }
  std::vector<std::string> lines = {"[bold]" + core::escape_markup(entry_path) + "[/bold]", ""};
  if (value->is_object()) {
    render_dict(lines, *value, 2);
  } else if (value->is_array()) {
    for (const Json& item : *value) lines.push_back("  \u2022 " + escaped_text(item));
  } else {
    lines.push_back("  " + escaped_text(*value));
  }
  if (verbose) {
    if (const std::optional<Json> map_data = load_map_data(cache_dir); map_data && !map_data->empty()) {
      append_map_evidence(lines, *map_data, entry_path);
    }
  }
  display::section_display("Entry: " + core::escape_markup(entry_path), core::join(lines, "\n"), green_section());
}

// --- state show -------------------------------------------------------------------------

struct ShowOptions {
  std::string category;
  std::string entry;
  bool verbose = false;
  bool system = false;
  bool as_json = false;
};

Json load_state_or_exit(const fs::path& cache_dir) {
  const fs::path state_path = cache_dir / "trelbostate.yaml";
  if (!core::exists(state_path)) {
    display::error("No project state found. Run [bold]trelbo state bootstrap --help[/bold] to get started.");
    throw cli::Exit{1};
  }
  Json data;
  try {
    const std::optional<std::string> text = core::read_file(state_path);
    if (!text) throw core::YamlError("unreadable");
    data = core::yaml_load(*text);
  } catch (const std::exception&) {
    display::error("State cache is corrupt. Run [bold]trelbo sync[/bold] to refresh.");
    throw cli::Exit{1};
  }
  if (!data.is_object()) {
    display::error("State cache is empty or corrupt. Run [bold]trelbo sync[/bold] to refresh.");
    throw cli::Exit{1};
  }
  return data;
}

void show(const ShowOptions& options) {
  if (options.as_json) {
    if (options.category.empty() || !options.entry.empty() || options.verbose || options.system) {
      throw cli::UsageError("--json requires -c/--category and is not combinable with -e, -v, or --system.");
    }
    show_category_json(options.category);
    return;
  }
  const SyncedCache cache = require_synced_cache();
  if (options.system) {
    if (!options.category.empty() || !options.entry.empty() || options.verbose) {
      display::error("--system cannot be combined with -c, -e, or -v.");
      throw cli::Exit{1};
    }
    show_system_context(cache.cache_dir);
    return;
  }
  const Json data = load_state_or_exit(cache.cache_dir);
  if (!options.entry.empty()) {
    show_entry(data, options.entry, options.verbose, cache.cache_dir);
  } else if (!options.category.empty()) {
    show_category(data, options.category, options.verbose, cache.cache_dir);
  } else {
    show_overview(data, cache.cache_dir);
  }
}

// --- state lookup / context ---------------------------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::stable_sort(items.begin(), items.end());
  return items;
}

std::string element_line(const std::string& dot_path) {
  return "[cyan]\u2726[/cyan] [bold]" + core::escape_markup(wd::get_element_display_name(dot_path)) + "[/bold] [dim](" +
         core::escape_markup(dot_path) + ")[/dim]";
}

void lookup(const std::string& filepath, const std::string& fmt) {
  const fs::path root = core::get_repo_root();
  // Only the map is shown: no rules index, no state document.
  // Left for the process's exit to reclaim, as state impact does.
  const LoadedCache& cache = *new LoadedCache(
      load_map_or_exit(paths::platform_dir(root), {.rules_index = false, .state = false, .map_document = fmt != "brief"}));
  const std::string rel = _normalize_filepath(filepath, root);
  const std::vector<std::string> elements = sorted(wd::lookup_elements(rel, cache.file_to_elements));
  if (elements.empty()) {
    std::cout << rel << ": not tracked in map\n";
    return;
  }
  if (fmt == "brief") {
    for (const std::string& element : elements) std::cout << element << "\n";
    return;
  }
  const Json& map = *cache.map;
  display::Console& console = display::make_console();
  for (const std::string& element : elements) {
    console.print(element_line(element));
    const Json* entries = core::find(map, element);
    if (!entries || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const Json* file = core::find(entry, "file");
      if (!file || !file->is_string() || file->get<std::string>() != rel) continue;
      if (const Json* methods = core::find(entry, "methods"); methods && methods->is_array() && !methods->empty()) {
        std::vector<std::string> names;
        for (const Json& method : *methods) names.push_back(escaped_text(method));
        console.print("  methods: " + core::join(names, ", "));
      }
      if (const Json* role = core::find(entry, "role"); role && core::py_truthy(*role)) {
        console.print("  role: " + escaped_text(*role));
      }
    }
  }
}

void print_facts(display::Console& console, const Json& facts) {
  if (facts.is_array()) {
    for (const Json& fact : facts) console.print("    [dim]" + escaped_text(fact) + "[/dim]");
  } else if (facts.is_object()) {
    for (const auto& [key, value] : facts.items()) {
      console.print("    [dim]" + core::escape_markup(key) + ": " + escaped_text(value) + "[/dim]");
    }
  }
}

void context(const std::string& filepath) {
  const fs::path root = core::get_repo_root();
  // Left for the process's exit to reclaim, as state impact does.
  LoadedCache& cache = *new LoadedCache(load_map_or_exit(paths::platform_dir(root), {.rules_index = false}));
  const std::string rel = _normalize_filepath(filepath, root);
  index_rules_for(cache, {rel});
  // A file that exists where the path says is named whole: it never borrows the
  // elements of a deeper file with the same name.
  std::error_code missing;
  const wd::PathForm form = fs::exists(root / rel, missing) ? wd::PathForm::whole : wd::PathForm::as_typed;
  std::vector<std::string> elements = sorted(wd::lookup_elements(rel, cache.file_to_elements, form));
  // A map may name one file twice under an element: each element is listed once.
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  display::Console& console = display::make_console();
  if (elements.empty()) {
    console.print("[dim]" + core::escape_markup(rel) + ": not tracked in map[/dim]");
    return;
  }
  console.print("[bold]" + core::escape_markup(rel) + "[/bold]");
  console.print();
  console.print("[bold]Elements:[/bold]");
  for (const std::string& element : elements) {
    console.print("  " + element_line(element));
    if (!cache.state_data || cache.state_data->empty()) continue;
    const Json* entry = wd::resolve_dot_path(*cache.state_data, element);
    if (!entry || !entry->is_object()) continue;
    if (const Json* facts = core::find(*entry, "facts")) print_facts(console, *facts);
  }
  const std::vector<wd::RuleInfo>* stored = cache.file_to_rules.find(rel);
  if (!stored || stored->empty()) return;
  std::vector<wd::RuleInfo> rules = *stored;
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  console.print();
  console.print("[bold]Rules:[/bold]");
  for (const wd::RuleInfo& rule : rules) {
    console.print("  [yellow]" + core::escape_markup(core::py_upper(rule.type)) + ":[/yellow] " +
                  core::escape_markup(rule.label));
  }
}

// --- state diff ---------------------------------------------------------------------------

// The commit a ref names, or nullopt. The ref is a revision, never an option, and
// git reads it only after --end-of-options.
std::optional<std::string> resolve_commit(const fs::path& cwd, const std::string& ref) {
  const core::RunResult result =
      core::run_git(cwd, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"});
  if (!result.ok()) return std::nullopt;
  const std::string sha = core::py_strip(result.out);
  return sha.empty() ? std::nullopt : std::optional<std::string>(sha);
}

std::optional<std::string> git_show(const fs::path& cwd, const std::string& sha, const std::string& path) {
  const core::RunResult result = core::run_git(cwd, {"show", sha + ":" + path});
  if (!result.ok()) return std::nullopt;
  return core::decode_utf8_replace(result.out);
}

std::optional<std::string> committed_state(const fs::path& cwd, const std::string& ref) {
  const std::optional<std::string> sha = resolve_commit(cwd, ref);
  if (!sha) return std::nullopt;
  std::optional<std::string> text = git_show(cwd, *sha, ".trelbostate");
  if (!text || text->empty()) text = git_show(cwd, *sha, ".trelbo/cache/state.yaml");
  return text;
}

void refuse_option_like(const std::string& ref, const std::string& option) {
  if (!ref.empty() && ref.front() == '-') {
    throw cli::BadParameter("a git ref cannot begin with '-'.", option);
  }
}

Json parse_state_at(const std::string& text, const std::string& ref) {
  Json document;
  try {
    document = core::yaml_load(text);
  } catch (const std::exception&) {
    display::error("Invalid state at ref '" + core::escape_markup(ref) + "': not valid YAML");
    throw cli::Exit{1};
  }
  if (!document.is_object()) {
    display::error("Invalid state at ref '" + core::escape_markup(ref) + "': expected YAML mapping, got " +
                   std::string(core::py_type_name(document)));
    throw cli::Exit{1};
  }
  return document;
}

void diff_cmd(const std::string& from_ref, const std::string& to_ref, const std::string& fmt) {
  refuse_option_like(from_ref, "--from");
  refuse_option_like(to_ref, "--to");
  const fs::path cwd = fs::current_path();
  if (!core::run_git(cwd, {"--version"}).started) {
    display::error("git could not be run; state diff reads the state from git history.");
    throw cli::Exit{1};
  }
  const std::optional<std::string> old_text = committed_state(cwd, from_ref);
  const std::optional<std::string> new_text = committed_state(cwd, to_ref);
  for (const auto& [text, ref] : {std::pair{&old_text, &from_ref}, std::pair{&new_text, &to_ref}}) {
    if (!*text || (*text)->empty()) {
      display::error("No .trelbostate found at ref '" + core::escape_markup(*ref) + "'");
      throw cli::Exit{1};
    }
  }
  const Json old_state = parse_state_at(*old_text, from_ref);
  const Json new_state = parse_state_at(*new_text, to_ref);
  const Json delta = utils::compute_state_delta(old_state, new_state);
  if (delta.empty()) {
    display::info("No differences found.");
    return;
  }
  if (fmt == "json") {
    std::cout << core::dumps_indented(delta, 2, false, true) << "\n";
  } else {
    std::cout << core::yaml_dump(delta, {.sort_keys = true, .default_flow_style = false}) << "\n";
  }
  std::cout.flush();
}

// --- state bootstrap ------------------------------------------------------------------

constexpr std::array<const char*, 3> STATE_FILES = {"trelbostate.yaml", "trelbomap.yaml", "trelborules.yaml"};

// The three documents as they were before the run: which existed, and the bytes of
// those that could be read.
struct DocumentSnapshot {
  std::map<std::string, std::string> bytes;
  std::set<std::string> existed;
};

DocumentSnapshot snapshot_documents(const fs::path& platform) {
  DocumentSnapshot snapshot;
  for (const char* name : STATE_FILES) {
    if (!core::exists(platform / name)) continue;
    snapshot.existed.insert(name);
    if (std::optional<std::string> bytes = core::read_file(platform / name)) snapshot.bytes[name] = std::move(*bytes);
  }
  return snapshot;
}

// Puts the documents back as they were: what the run created goes, what existed
// gets its old bytes back (each through a temporary file and one rename). A
// document that existed but could not be read is left as it is. True when at
// least one old document was written back.
bool restore_documents(const fs::path& platform, const DocumentSnapshot& snapshot) {
  bool restored = false;
  for (const char* name : STATE_FILES) {
    if (!snapshot.existed.count(name)) {
      core::remove_file(platform / name);
    } else if (auto kept = snapshot.bytes.find(name); kept != snapshot.bytes.end()) {
      restored = core::atomic_write(platform / name, kept->second) || restored;
    }
  }
  return restored;
}

std::int64_t project_number(const Json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_string()) {
    try {
      return std::stoll(id.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  throw cli::Failure("the linked project id " + core::py_str(id) + " is not a number");
}

void show_existing_state(const fs::path& state_path) {
  display::warning("State already exists. Use [bold]--refresh[/bold] to re-analyze.");
  display::info("Current state:");
  const std::optional<Json> state = wd::load_yaml_safe(state_path);
  if (!state) return;
  std::vector<std::string> categories;
  for (const auto& [key, unused] : state->items()) {
    if (key != "metadata") categories.push_back(core::escape_markup(key));
  }
  display::info("  Categories: " + core::join(categories, ", "));
}

void record_bootstrap(const fs::path& root, Json config) {
  std::int64_t serial = 0;
  if (const Json* previous = core::find(config, "state_bootstrap"); previous && previous->is_object()) {
    // A serial of another kind counts as none, rather than failing a finished run.
    if (const Json* value = core::find(*previous, "serial"); value && value->is_number_integer()) {
      serial = value->get<std::int64_t>();
    }
  }
  if (!config.is_object()) config = Json::object();
  config["state_bootstrap"] = Json::object(
      {{"method", "websocket"}, {"completed_at", core::format_utc(core::now())}, {"serial", serial + 1}});
  config::save_local_config(root, config);
}

void bootstrap_cmd(bool refresh) {
  const fs::path root = core::get_repo_root();
  const Json config = config::load_local_config(root);
  const std::int64_t project_id = project_number(require_project(config, "Bootstrap", true));
  const services::ApiContext api = services::resolve_api_context(root);
  if (!api.api_key || api.api_key->empty()) {
    display::error(services::no_key_message(services::NO_KEY_FOUND));
    throw cli::Exit{1};
  }
  const fs::path platform = paths::platform_dir(root);
  if (core::exists(platform / "trelbostate.yaml") && !refresh) {
    show_existing_state(platform / "trelbostate.yaml");
    return;
  }
  // Every document is kept whatever the flags, so a failed or cancelled run
  // never loses one it did not write.
  const DocumentSnapshot snapshot = snapshot_documents(platform);
  display::Console& console = display::make_console();
  bootstrap::BootstrapOutcome outcome;
  {
    const core::InterruptCatcher interrupt;
    bootstrap::BootstrapOptions options;
    options.repo_root = root;
    options.project_id = project_id;
    options.api_url = api.api_url;
    options.api_key = *api.api_key;
    options.websocket_hosts = config::Settings::load().websocket_hosts;
    options.refresh = refresh;
    options.on_line = [&](std::string_view markup) { console.print(markup); };
    options.cancelled = [&] { return interrupt.interrupted(); };
    try {
      outcome = bootstrap::run_bootstrap(options);
    } catch (const std::exception& e) {
      display::error(core::escape_markup(e.what()));
      outcome.end = bootstrap::BootstrapEnd::session_failed;
    }
    if (interrupt.interrupted()) outcome.end = bootstrap::BootstrapEnd::cancelled;
  }
  if (outcome.end == bootstrap::BootstrapEnd::cancelled) {
    display::error("Bootstrap cancelled.");
    if (restore_documents(platform, snapshot)) display::info("Restored previous state files.");
    throw cli::Exit{cli::INTERRUPT_EXIT_CODE};
  }
  if (outcome.completed) {
    record_bootstrap(root, config);
    // The agent says whether the platform kept what it wrote; the warning above
    // names what it did not keep.
    if (outcome.persisted) display::info("State saved locally and synced to trelbo servers.");
    else display::info("State saved locally, but not synced to trelbo servers.");
    display::info("Run [bold]trelbo state show[/bold] to review the generated state.");
    display::info("Run [bold]trelbo sync[/bold] on other machines to pull this state.");
    return;
  }
  if (restore_documents(platform, snapshot)) {
    display::error("Bootstrap failed. Previous state has been restored.");
  } else {
    display::error("Bootstrap failed. Check the errors above and try again.");
  }
  throw cli::Exit{1};
}

constexpr const char* BOOTSTRAP_HELP =
    "Generate project state by analyzing the local codebase.\n"
    "\n"
    "An agent explores your codebase via tool calls proxied over WebSocket.\n"
    "No local LLM key needed \u2014 you see every file accessed in real time.\n"
    "\n"
    "Connect your GitHub repository on the trelbo web app to have the state\n"
    "generated automatically on every merged pull request.\n"
    "\n"
    "Examples:\n"
    "    trelbo state bootstrap             # First-time state generation\n"
    "    trelbo state bootstrap --refresh   # Re-analyze to update existing state";

// --- Help texts ---------------------------------------------------------------------------

constexpr const char* GROUP_HELP =
    "Navigate project state.\n"
    "\n"
    "Examples:\n"
    "    trelbo state show                               # List top-level keys\n"
    "    trelbo state show -c architecture               # Architecture summary\n"
    "    trelbo state show -c architecture -v            # Full details + evidence\n"
    "    trelbo state show -e architecture.api-server    # Drill into a single entry\n"
    "    trelbo state show --system                      # Cross-project system context\n"
    "    trelbo state impact                             # Impact of uncommitted changes\n"
    "    trelbo state impact --file plan.md              # Impact of a plan file\n"
    "    trelbo state impact --live                      # Live file watcher\n"
    "    trelbo state lookup -f <path>                   # File \u2192 elements (for hooks)\n"
    "    trelbo state context -f <path>                  # File \u2192 elements + facts + rules";

constexpr const char* SHOW_HELP =
    "Display project state from the local cache.\n"
    "\n"
    "With no flags, lists top-level keys and entry counts.\n"
    "Use -c to show a category summary (slugs, types, descriptions).\n"
    "Use -e for dot-notation navigation (e.g. -e architecture lists keys,\n"
    "-e architecture.api-server drills into a single entry).\n"
    "Add -v to show full details including facts, relationships, and file evidence.\n"
    "Use --system to show cross-project system context.";

constexpr const char* LOOKUP_HELP =
    "Look up which architecture elements a file belongs to.\n"
    "\n"
    "Brief format (default) outputs one dot-path per line \u2014 ideal for\n"
    "PostToolUse hooks that need machine-readable output.\n"
    "Full format shows element names, methods, and roles.\n"
    "\n"
    "Hook example (Claude Code PostToolUse for Write/Edit):\n"
    "  trelbo state lookup -f \"$FILE_PATH\"";

constexpr const char* CONTEXT_HELP =
    "Show full architecture context for a file.\n"
    "\n"
    "Displays elements, applicable rules, and facts from the architecture\n"
    "state. Designed for PreToolUse hooks that want to provide context\n"
    "before an agent edits a file.\n"
    "\n"
    "Hook example (Claude Code PreToolUse for Write/Edit):\n"
    "  trelbo state context -f \"$FILE_PATH\"";

constexpr const char* DIFF_HELP =
    "Show diff between two .trelbostate versions.\n"
    "\n"
    "Examples:\n"
    "    trelbo state diff                          # HEAD~1 vs HEAD\n"
    "    trelbo state diff --from main --to HEAD    # branch comparison\n"
    "    trelbo state diff --format json            # JSON output";

}  // namespace

void register_state(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "state", GROUP_HELP);
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });

  auto show_options = std::make_shared<ShowOptions>();
  CLI::App* show_cmd = group->add_subcommand("show", SHOW_HELP);
  show_cmd->add_option("-c,--category", show_options->category,
                       "Show a specific top-level category (e.g. architecture, tech_stack)");
  show_cmd->add_option("-e,--entry", show_options->entry,
                       "Dot-notation path into the state tree (e.g. architecture.api-server)");
  show_cmd->add_flag("-v,--verbose", show_options->verbose, "Show full details (facts, relationships, evidence)");
  show_cmd->add_flag("-s,--system", show_options->system, "Show cross-project system context");
  show_cmd->add_flag("--json", show_options->as_json,
                     "Emit the versioned state-category contract for -c (for tooling).");
  show_cmd->callback([show_options] { show(*show_options); });

  auto lookup_file = std::make_shared<std::string>();
  auto lookup_format = std::make_shared<std::string>("brief");
  CLI::App* lookup_cmd = group->add_subcommand("lookup", LOOKUP_HELP);
  lookup_cmd->add_option("-f,--file", *lookup_file, "File path to look up.")->required();
  lookup_cmd->add_option("--format", *lookup_format, "Output format.")->check(cli::choice({"brief", "full"}));
  lookup_cmd->callback([lookup_file, lookup_format] { lookup(*lookup_file, *lookup_format); });

  auto context_file = std::make_shared<std::string>();
  CLI::App* context_cmd = group->add_subcommand("context", CONTEXT_HELP);
  context_cmd->add_option("-f,--file", *context_file, "File path to look up.")->required();
  context_cmd->callback([context_file] { context(*context_file); });

  register_state_impact(*group);

  auto from_ref = std::make_shared<std::string>("HEAD~1");
  auto to_ref = std::make_shared<std::string>("HEAD");
  auto diff_format = std::make_shared<std::string>("yaml");
  CLI::App* diff = group->add_subcommand("diff", DIFF_HELP);
  diff->add_option("--from", *from_ref, "Git ref for the old state (default: HEAD~1)");
  diff->add_option("--to", *to_ref, "Git ref for the new state (default: HEAD)");
  diff->add_option("--format", *diff_format, "Output format")->check(cli::choice({"yaml", "json"}));
  diff->callback([from_ref, to_ref, diff_format] { diff_cmd(*from_ref, *to_ref, *diff_format); });

  auto refresh = std::make_shared<bool>(false);
  CLI::App* bootstrap = group->add_subcommand("bootstrap", BOOTSTRAP_HELP);
  bootstrap->add_flag("--refresh", *refresh, "Re-run bootstrap on existing state to update/enrich.");
  bootstrap->callback([refresh] { bootstrap_cmd(*refresh); });
}

}  // namespace trelbo::commands
