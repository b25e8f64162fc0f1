#pragma once
// What a failed run leaves on standard output: nothing for people (their lines go
// to standard error), and with --json the one error document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace trelbo::support {

inline ::testing::AssertionResult failed_run_output(const std::vector<std::string>& args, const std::string& out,
                                                    int exit_code) {
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  if (!json) {
    if (out.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "standard output is not empty: " << out;
  }
  const std::optional<core::Json> document = core::try_loads(out);
  if (!document || !document->is_object() || !document->contains("error"))
    return ::testing::AssertionFailure() << "no error document: " << out;
  if ((*document)["v"] != 1 || (*document)["error"]["exit_code"] != exit_code)
    return ::testing::AssertionFailure() << "not the error document of status " << exit_code << ": " << out;
  if (std::count(out.begin(), out.end(), '\n') != 1) return ::testing::AssertionFailure() << "not one line: " << out;
  return ::testing::AssertionSuccess();
}

}  // namespace trelbo::support
