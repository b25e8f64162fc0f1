#include "agents/registry.hpp"

#include <mutex>
#include <utility>

#include "core/env.hpp"
#include "core/text.hpp"

namespace trelbo::agents {

namespace {

// The adapters, one line each, in detection order (see iter_adapters). An adapter
// module that lands uncomments its line; the blank lines keep those edits apart.
const std::vector<AdapterFactory>& factories() {
  static const std::vector<AdapterFactory> list = {
      make_claude_code_adapter,

      make_cursor_adapter,

      make_devin_adapter,

      make_opencode_adapter,

      make_aider_adapter,

      make_gemini_cli_adapter,

      make_codex_cli_adapter,
  };
  return list;
}

std::shared_ptr<const std::vector<AdapterPtr>> build_registered() {
  auto adapters = std::make_shared<std::vector<AdapterPtr>>();
  for (AdapterFactory make : factories())
    if (AdapterPtr adapter = make()) adapters->push_back(std::move(adapter));
  return adapters;
}

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const std::vector<AdapterPtr>>& override_list() {
  static std::shared_ptr<const std::vector<AdapterPtr>> list;
  return list;
}

std::shared_ptr<const std::vector<AdapterPtr>> current() {
  {
    std::lock_guard<std::mutex> guard(override_mutex());
    if (override_list()) return override_list();
  }
  static const std::shared_ptr<const std::vector<AdapterPtr>> registered = build_registered();
  return registered;
}

struct Alias {
  std::string_view from;
  std::string_view to;
};

constexpr Alias kAliases[] = {
    {"codex", "codex-cli"},         {"codexcli", "codex-cli"},    {"openai-codex", "codex-cli"},
    {"claude", "claude-code"},      {"claudecode", "claude-code"}, {"gemini", "gemini-cli"},
    {"geminicli", "gemini-cli"},    {"open-code", "opencode"},    {"cursor-agent", "cursor"},
    {"devin-cli", "devin"},         {"aider-chat", "aider"},
};

std::string safe_name(const AgentAdapter& adapter) {
  try {
    return adapter.name();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<AdapterPtr> iter_adapters() { return *current(); }

std::string normalize_agent_name(std::string_view name) {
  std::string text = core::py_lower(core::py_strip(name));
  for (char& c : text)
    if (c == '_' || c == ' ') c = '-';
  for (const Alias& alias : kAliases)
    if (text == alias.from) return std::string(alias.to);
  return text;
}

AdapterPtr get_adapter_by_name(std::string_view name) {
  const std::string wanted = normalize_agent_name(name);
  if (wanted.empty()) return nullptr;
  for (const AdapterPtr& adapter : *current())
    if (adapter && safe_name(*adapter) == wanted) return adapter;
  return nullptr;
}

AdapterPtr detect_active_agent() {
  if (auto named = core::getenv_opt("TRELBO_AGENT"); named && !core::py_strip(*named).empty())
    if (AdapterPtr adapter = get_adapter_by_name(*named)) return adapter;
  for (const AdapterPtr& adapter : *current())
    if (adapter && adapter->detect()) return adapter;
  return nullptr;
}

std::string detect_source_agent_name() {
  AdapterPtr adapter = detect_active_agent();
  std::string name = adapter ? safe_name(*adapter) : std::string();
  return name.empty() ? "unknown" : name;
}

ScopedAdapters::ScopedAdapters(std::vector<AdapterPtr> adapters) {
  auto list = std::make_shared<const std::vector<AdapterPtr>>(std::move(adapters));
  std::lock_guard<std::mutex> guard(override_mutex());
  previous_ = override_list();
  override_list() = std::move(list);
}

ScopedAdapters::~ScopedAdapters() {
  std::lock_guard<std::mutex> guard(override_mutex());
  override_list() = previous_;
}

}  // namespace trelbo::agents
