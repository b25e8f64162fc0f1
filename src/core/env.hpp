#pragma once
// Environment variables, read through one place.
#include <optional>
#include <string>

namespace trelbo::core {

// The variable's value, or nullopt when unset.
std::optional<std::string> getenv_opt(const char* name);
// The value, or fallback when unset.
std::string getenv_or(const char* name, const std::string& fallback = "");
// Truthiness of a flag variable: set and not one of "", "0", "false", "no", "off"
// (case-insensitive, surrounding white space ignored).
bool env_flag(const char* name);
void setenv_value(const char* name, const std::string& value);
void unsetenv_value(const char* name);

}  // namespace trelbo::core
