#include "core/hook_payload.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace trelbo::core {
namespace {

TEST(HookPayload, OnlyAJsonObjectIsAPayload) {
  auto read_text = [](const std::string& text) {
    std::istringstream in(text);
    return read_hook_payload(in);
  };
  EXPECT_EQ(read_text(R"({"session_id": "s", "tool_input": {"command": "git commit"}})")["session_id"], "s");
  EXPECT_EQ(read_text("  {\"a\": 1}\n"), (Json{{"a", 1}}));
  for (std::string text : {"", "   \n", "[1, 2]", "\"text\"", "null", "42", "{broken", "{\"a\": 1} trailing"})
    EXPECT_TRUE(read_text(text).is_null()) << text;
  std::string huge = "{\"a\": \"" + std::string(17 * 1024 * 1024, 'x') + "\"}";
  EXPECT_TRUE(read_text(huge).is_null());
}

}  // namespace
}  // namespace trelbo::core
