#pragma once
// Sets (or, with nullopt, unsets) one environment variable for a scope and puts the
// previous value back afterwards.
#include <optional>
#include <string>

#include "core/env.hpp"

namespace trelbo::support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), previous_(core::getenv_opt(name_.c_str())) {
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(previous_); }

  void set(const std::optional<std::string>& value) {
    if (value) core::setenv_value(name_.c_str(), *value);
    else core::unsetenv_value(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace trelbo::support
