#include "commands/doc_views.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "config/local_config.hpp"
#include "core/json_member.hpp"
#include "commands/cockpit_contract.hpp"
#include "config/personal_layer.hpp"
#include "core/fs.hpp"
#include "core/repo_root.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "paths.hpp"
#include "services/context_merge.hpp"
#include "protocol/http_client.hpp"
#include "services/context_store.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

namespace trelbo::commands {
namespace doc_views {
namespace {

namespace fs = std::filesystem;
using core::Json;

using core::member;

// One doc file as a row. The personal tree's parser reads the front matter, so a
// "---" inside a line never ends it; a text that is not UTF-8 is read with
// replacement characters rather than lost.
Json doc_row(const std::string& slug, const std::string& raw) {
  const std::string text = core::universal_newlines(core::decode_utf8_replace(raw));
  const config::FrontMatter split = config::split_front_matter(text);
  const Json& front = split.metadata;
  Json metadata = Json::object();
  metadata["name"] = front.contains("name") ? front["name"] : Json(slug);
  metadata["description"] = front.contains("description") ? front["description"] : Json("");
  return Json{{"contextType", "doc:" + slug}, {"content", split.body}, {"metadata", std::move(metadata)}};
}

}  // namespace

std::optional<Json> read_docs_from_cache(const fs::path& cache_dir) {
  const fs::path dir = cache_dir / "docs";
  std::error_code error;
  if (!fs::is_directory(dir, error)) return std::nullopt;
  const std::vector<fs::path> files = core::files_with_suffix(dir, ".md");
  Json rows = Json::array();
  for (const fs::path& file : files) {
    // A file that cannot be read (a FIFO, a link out of the repository) is passed over.
    const std::optional<std::string> raw = core::read_file(file);
    if (!raw) continue;
    const std::string name = file.filename().string();
    rows.push_back(doc_row(name.substr(0, name.size() - 3), *raw));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

std::optional<Json> find_doc_by_slug(const Json& docs, const std::string& name) {
  for (const Json& row : docs) {
    const Json& type = member(row, "contextType");
    if ((type.is_null() ? std::string() : core::py_str(type)) == "doc:" + name) return row;
    const Json& metadata = member(row, "metadata");
    if (const Json& doc_name = member(metadata, "name"); doc_name.is_string() && doc_name == name) return row;
  }
  return std::nullopt;
}

}  // namespace doc_views

namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* GROUP_HELP =
    "View unstructured docs (reference content synced from the platform).\n"
    "\n"
    "Examples:\n"
    "    trelbo docs show           # List all docs\n"
    "    trelbo docs show <name>    # Print one doc's content to stdout\n"
    "    trelbo docs show --json    # Machine-readable list";

struct ShowArgs {
  std::optional<std::string> name;
  bool as_json = false;
  bool project_scope = false;
};

void print_line(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

void print_items(const Json& items) { emit_data(Json{{"items", items}}); }

void display_docs_list(const Json& docs) {
  std::vector<std::string> lines;
  for (const Json& row : docs) {
    const Json& metadata = core::py_truthy(doc_views::member(row, "metadata")) ? row["metadata"] : Json::object();
    const std::string type = row.contains("contextType") ? core::py_str(row["contextType"]) : "?";
    const std::string slug = core::starts_with(type, "doc:") ? type.substr(4) : type;
    const std::string name = metadata.is_object() && metadata.contains("name") ? core::py_str(metadata["name"]) : slug;
    std::string line = "  [bold]" + core::escape_markup(name) + "[/bold] [dim](" + core::escape_markup(slug) + ")[/dim]";
    const Json& description = doc_views::member(metadata, "description");
    if (!description.is_null() && !core::py_str(description).empty()) {
      line += "  [dim]\u2014 " + core::escape_markup(core::py_str(description)) + "[/dim]";
    }
    lines.push_back(line);
  }
  display::section_display("Docs", core::join(lines, "\n"), {.is_markdown = false, .markup = true});
}

void show_canonical_doc_json(const std::string& name) {
  const std::optional<fs::path> root = core::find_repo_root();
  // A doc it cannot show fails the command, as a NAME no doc matches does.
  auto missing = [&](const char* reason) {
    emit(CanonicalDocData::from_map({{"available", false}, {"name", name}, {"reason", reason}}));
    throw cli::Exit{1};
  };
  if (!root) missing("no_project");
  services::context_store::CachedDocument doc = services::context_store::read_cached_canonical_doc(*root, name);
  if (!doc.content) {
    // A polled record: a slow platform gets the hook's short budget.
    const protocol::NetworkBudget budget(protocol::HOOK_NETWORK_BUDGET);
    if (services::context_store::hydrate_canonical_docs_cache(*root, name))
      doc = services::context_store::read_cached_canonical_doc(*root, name);
  }
  if (!doc.content) {
    const Json config = config::load_local_config(*root);
    const bool linked = !config.empty() && core::py_truthy(doc_views::member(config, "project_id"));
    missing(linked ? "not_found" : "no_project");
  }
  emit(CanonicalDocData::from_map(
      {{"available", true}, {"name", name}, {"content", *doc.content}, {"updated_at", *doc.updated_at}}));
}

void show(const ShowArgs& args) {
  const bool named = args.name && !args.name->empty();
  if (args.project_scope) {
    if (!named) throw cli::UsageError("--project requires NAME.");
    if (!args.as_json) throw cli::UsageError("--project currently requires --json.");
    show_canonical_doc_json(*args.name);
    return;
  }
  const Json personal = config::load_personal_docs();
  Json repo = Json::array();
  if (const std::optional<fs::path> root = core::find_repo_root()) {
    if (auto cached = doc_views::read_docs_from_cache(paths::platform_dir(*root))) repo = std::move(*cached);
  }
  Json docs = services::context_merge::merge_docs(personal, repo);
  if (!docs.is_array()) docs = Json::array();

  if (named) {
    const std::optional<Json> found = doc_views::find_doc_by_slug(docs, *args.name);
    if (!found) {
      display::error("Doc not found: " + core::escape_markup(*args.name));
      display::info("Run [bold]trelbo docs show[/bold] to list available docs.");
      throw cli::Exit{1};
    }
    if (args.as_json) {
      print_items(Json::array({*found}));
    } else {
      // The content as it is: no markup, only what could drive the terminal removed.
      const Json& content = doc_views::member(*found, "content");
      print_line(core::strip_control(content.is_null() ? "" : core::py_str(content)));
    }
    return;
  }
  if (args.as_json) {
    print_items(docs);
  } else if (docs.empty()) {
    display::info("No docs found.");
  } else {
    display_docs_list(docs);
  }
}

}  // namespace

void register_docs(CLI::App& root) {
  CLI::App* group = cli::add_group(root, "docs", GROUP_HELP);
  cli::run_default_when_bare(*group, [] { throw CLI::CallForHelp(); });
  auto args = std::make_shared<ShowArgs>();
  CLI::App* show_cmd = group->add_subcommand("show", "List all docs, or print one doc's content by NAME (slug).");
  show_cmd->add_option("NAME", args->name);
  show_cmd->add_flag("--json", args->as_json, "Machine-readable JSON ({items}) for agents/piping.");
  show_cmd->add_flag("--project", args->project_scope,
                     "Look up NAME as a project-scoped canonical document (architecture, data_trace, "
                     "data_model_catalog, api_catalog, technical_glossary) instead of a personal/guidance doc. "
                     "Requires NAME and --json.");
  show_cmd->callback([args] { show(*args); });
}

}  // namespace trelbo::commands
