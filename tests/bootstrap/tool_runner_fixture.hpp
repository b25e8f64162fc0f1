#pragma once
// The bootstrap tool runner over the tools' scratch tree: the fixture of the
// runner's own tests and of the tools' tests that check what reaches a peer.
#include <optional>
#include <string>

#include "bootstrap/tool_runner.hpp"
#include "core/json.hpp"
#include "tools/tool_test_support.hpp"

namespace trelbo::bootstrap::testing {

class ToolRunner : public tools::testing::ToolTest {
 protected:
  BootstrapToolRunner& runner() {
    if (!runner_) runner_.emplace(root_);
    return *runner_;
  }
  std::string call(const std::string& tool, const core::Json& args = core::Json::object(),
                   const CallLimits& limits = {}) {
    return runner().execute_tool(tool, args, limits);
  }
  std::optional<BootstrapToolRunner> runner_;
};

}  // namespace trelbo::bootstrap::testing
