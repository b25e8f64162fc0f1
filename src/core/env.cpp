#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace trelbo::core {

std::optional<std::string> getenv_opt(const char* name) {
  // Windows: std::getenv reads the CRT's narrow copy of the environment; a port
  // that needs non-ASCII values reads _wgetenv and converts to UTF-8 here.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string getenv_or(const char* name, const std::string& fallback) {
  auto value = getenv_opt(name);
  return value ? *value : fallback;
}

bool env_flag(const char* name) {
  const auto value = getenv_opt(name);
  if (!value) return false;
  const std::string v = py_lower(py_strip(*value));
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

void setenv_value(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unsetenv_value(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

}  // namespace trelbo::core
