#include "core/env.hpp"

#include <gtest/gtest.h>

namespace trelbo::core {
namespace {

constexpr const char* kVar = "TRELBO_ENV_TEST_FLAG";

TEST(Env, FlagTruthiness) {
  unsetenv_value(kVar);
  EXPECT_FALSE(env_flag(kVar));
  EXPECT_FALSE(getenv_opt(kVar).has_value());
  EXPECT_EQ(getenv_or(kVar, "fallback"), "fallback");

  struct Case {
    const char* value;
    bool truthy;
  };
  const Case cases[] = {
      {"", false},    {"0", false},     {"false", false}, {"FALSE", false}, {"No", false},
      {"off", false}, {" off\n", false}, {"  ", false},    {"1", true},      {"true", true},
      {"yes", true},  {"on", true},      {"00", true},     {"anything", true},
  };
  for (const auto& c : cases) {
    setenv_value(kVar, c.value);
    EXPECT_EQ(env_flag(kVar), c.truthy) << '"' << c.value << '"';
  }
  setenv_value(kVar, "");
  EXPECT_EQ(getenv_opt(kVar), "");  // set but empty is not unset
  unsetenv_value(kVar);
}

}  // namespace
}  // namespace trelbo::core
