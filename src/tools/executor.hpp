#pragma once
// The answer every repository tool gives. Callers tell success by `success` alone:
// a successful read_file may still carry its truncation note in `error`.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trelbo::tools {

struct ToolResult {
  // No data (failures), one text (file, chunk and git tools) or a list of texts
  // (list_files, grep).
  using Data = std::variant<std::monostate, std::string, std::vector<std::string>>;

  bool success = false;
  Data data;
  std::optional<std::string> error;

  static ToolResult ok(std::string text, std::optional<std::string> note = std::nullopt) {
    return ToolResult{true, Data{std::move(text)}, std::move(note)};
  }
  static ToolResult ok(std::vector<std::string> items) {
    return ToolResult{true, Data{std::move(items)}, std::nullopt};
  }
  static ToolResult fail(std::string message) {
    return ToolResult{false, Data{}, std::move(message)};
  }

  bool has_data() const { return !std::holds_alternative<std::monostate>(data); }
  // The text data; empty when the data is absent or a list.
  const std::string& text() const {
    static const std::string empty;
    const auto* value = std::get_if<std::string>(&data);
    return value ? *value : empty;
  }
  // The list data; empty when the data is absent or a text.
  const std::vector<std::string>& items() const {
    static const std::vector<std::string> empty;
    const auto* value = std::get_if<std::vector<std::string>>(&data);
    return value ? *value : empty;
  }
};

}  // namespace trelbo::tools
