// `trelbo mcp serve` against clients that send more than any request needs: lines
// far over the cap (with and without a line feed) and huge batches.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "mcp_server/server.hpp"
#include "support/build_paths.hpp"

namespace trelbo::mcp_server {
namespace {

using core::Json;

constexpr std::size_t kMiB = 1024 * 1024;

// A ping that is valid JSON but `size` bytes long.
std::string padded_ping(int id, std::size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":")";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

std::vector<Json> serve_program(const std::string& input) {
  core::RunOptions options;
  options.input = input;
  core::RunResult result = core::run({TRELBO_BINARY, "mcp", "serve"}, options);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<Json> replies;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(core::loads(line));
  return replies;
}

TEST(McpServeHostile, LinesOverTheCapGetAParseErrorAndTheNextLineIsServed) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Json> expected_ids;  // of the answers, in order; null for the parse error
  };
  const Json parse_error = nullptr;
  const std::vector<Case> cases = {
      {"a valid request just over 8 MiB, then a ping", padded_ping(1, 8 * kMiB + 1) + "\n" + ping(2) + "\n",
       {parse_error, 2}},
      {"a request of exactly 8 MiB is still served", padded_ping(1, 8 * kMiB) + "\n" + ping(2) + "\n", {1, 2}},
      {"a ping, then 20 MiB without a line feed", ping(1) + "\n" + std::string(20 * kMiB, '['), {1, parse_error}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> replies = serve_program(c.input);
    ASSERT_EQ(replies.size(), c.expected_ids.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i]["id"], c.expected_ids[i]);
      if (c.expected_ids[i].is_null()) {
        EXPECT_EQ(replies[i]["error"]["code"], PARSE_ERROR);
      } else {
        EXPECT_EQ(replies[i]["result"], Json::object());
      }
    }
  }
}

TEST(McpServeHostile, BatchAnswersAreBounded) {
  auto batch_of = [](std::size_t n) {
    Json batch = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      batch.push_back(Json{{"jsonrpc", "2.0"}, {"id", static_cast<int>(i)}, {"method", "tools/list"}});
    return core::dumps_compact(batch);
  };
  Server& server = mcp();
  const std::string large = server.handle_line(batch_of(100'000));
  Json refused = core::loads(large);
  ASSERT_TRUE(refused.is_object()) << large.substr(0, 200);
  EXPECT_EQ(refused["error"]["code"], INVALID_REQUEST);
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_LT(large.size(), 1024u);

  Json served = core::loads(server.handle_line(batch_of(100)));
  ASSERT_TRUE(served.is_array());
  for (const Json& answer : served) EXPECT_EQ(answer["result"]["tools"], server.list_tools());
}

}  // namespace
}  // namespace trelbo::mcp_server
